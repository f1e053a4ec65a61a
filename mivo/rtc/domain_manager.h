/*
 * domain_manager.h: domain-limit mode, where a server IP handed out by a server is used only
 * after "a-b-c-d" + the network's edge-domain suffix resolves. The owner is called with the
 * address it asked about (not a resolved one) each time the name resolves. Service thread only.
 */
#ifndef DOMAIN_MANAGER_H
#define DOMAIN_MANAGER_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_list.h"
#include "kosu_mpq_timer.h"
#include "kosu_socket.h"
#include "rtc_list.h"
#include "rtc_service.h"
#include "wev_base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DOMAIN_MANAGER_MAX_REQS 3
#define DOMAIN_MANAGER_TIMER_MS 300000
#define DOMAIN_MANAGER_NAME_MAX 63

typedef void (*domain_manager_callback)(void *context, const kosu_sk_addr_t *addr,
                                        wev_ticket_t *ticket);

typedef struct dm_req_ctx {
  struct list_head node;
  uint32_t req_id;
  kosu_sk_addr_t addr;
  wev_ticket_t ticket;
} dm_req_ctx_t;

typedef struct domain_manager {
  char *tag;
  void *context;
  rtc_service_t *service;
  domain_manager_callback callback;
  rtc_list_t dns_reqs; /* dm_req_ctx_t */
  kosu_timer_t timer_id;
} domain_manager_t;

domain_manager_t *domain_manager_create(rtc_service_t *service, const char *tag, void *context,
                                        domain_manager_callback callback);
void domain_manager_destroy(domain_manager_t *handle);
/* 0 once the look-up is started, or -1 (logged) for bad arguments or a failed start. */
int domain_manager_resolve(domain_manager_t *handle, const kosu_sk_addr_t *sk_addr,
                           wev_ticket_t *ticket);
void domain_manager_renew_ticket(domain_manager_t *handle, wev_ticket_t *ticket);
void domain_manager_on_timer(kosu_timer_t timer, const kosu_ts_t *now_p, uintptr_t argc,
                             uintptr_t *argv);

/* The host name for an IP text: 0, or -1 when it would not fit DOMAIN_MANAGER_NAME_MAX. */
int domain_manager_name_of(const char *ip_text, char *out, size_t out_size);

#ifdef __cplusplus
}
#endif

#endif /* DOMAIN_MANAGER_H */
