/*
 * user_account_cli.h: the service-wide account client. It registers the local user's
 * accounts with the access point (uri 72, answer 73), resends unanswered queries every
 * second and remembers every account it learned a uid for. Service thread only.
 */
#ifndef USER_ACCOUNT_CLI_H
#define USER_ACCOUNT_CLI_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kosu_list.h"
#include "kosu_mpq_timer.h"
#include "rtc_list.h"
#include "rtc_service.h"
#include "user_info_map.h"
#include "wev_ap.h"

#ifdef __cplusplus
extern "C" {
#endif

#define USER_ACCOUNT_CLI_TIMER_MS 1000
/* Registrations waiting for an answer; more are refused so a silent access point cannot
 * make the list (and the resends each second) grow without bound. */
#define USER_ACCOUNT_CLI_MAX_PENDING 16
/* Longest account accepted, as the API allows. */
#define USER_ACCOUNT_NAME_MAX 255

/* What the client needs of the service; the service's own path is used unless a test gives
 * another. ctx is handed back on every call. */
typedef struct user_account_cli_ops {
  /* Sends one query to the access point; -1 when nothing could be sent. */
  int (*send)(void *ctx, const PRegisterUserNameReq *req);
  /* An account's uid became known. */
  void (*on_registered)(void *ctx, const char *uname, uint32_t uid);
} user_account_cli_ops_t;

typedef struct user_info_query_s {
  struct list_head node; /* in pending_queries */
  PRegisterUserNameReq req;
} user_info_query_t;

struct user_account_client_s {
  rtc_service_t *service;
  user_info_map_t map;        /* accounts registered by this device */
  rtc_list_t pending_queries; /* user_info_query_t, registration order */
  kosu_timer_t timer;         /* on service->timer_mgr; -1: none */
  const user_account_cli_ops_t *ops;
  void *ctx;
};
typedef struct user_account_client_s user_account_client_t;

/* NULL without the service's timer manager ("create timer failed"). */
struct user_account_client_s *user_account_cli_create(rtc_service_t *service);
struct user_account_client_s *user_account_cli_create_with_ops(rtc_service_t *service,
                                                               const user_account_cli_ops_t *ops,
                                                               void *ctx);
void user_account_cli_destroy(struct user_account_client_s *cli);
/* The uid of the account when known; else 0, after starting a registration unless one for
 * the account is pending. sid: the asking channel's session id. */
uint32_t user_account_cli_register(struct user_account_client_s *cli, const char *sid,
                                   const char *uname);
void user_account_cli_on_response(struct user_account_client_s *cli,
                                  const PRegisterUserNameRes *msg);
/* Resends every pending query (the timer's body, also driven by tests). */
void user_account_cli_on_timer(struct user_account_client_s *cli);

#ifdef __cplusplus
}
#endif

#endif /* USER_ACCOUNT_CLI_H */
