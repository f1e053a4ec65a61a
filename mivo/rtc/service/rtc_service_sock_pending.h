/*
 * rtc_service_sock_pending.h: the server-discovery, dispatch, user-account and messaging
 * calls and fields the service sockets need, until the channel and signalling layer brings
 * its own headers. Definitions that fail are in rtc_service_sock_pending.cc; the layer that
 * builds them moves these declarations into its headers and deletes both files.
 */
#ifndef RTC_SERVICE_SOCK_PENDING_H
#define RTC_SERVICE_SOCK_PENDING_H

#include <stddef.h>
#include <stdint.h>

#include "kosu_socket.h"
#include "kosu_time.h"
#include "service/rtc_service.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ap_server ap_server_t;
typedef struct mabe_client mabe_client_t;
struct user_account_manager_s;

/* Leading fields the service reads; the layer that builds them adds the rest after. */
typedef struct mabe_client_cfg {
  void *context; /* the channel */
} mabe_client_cfg_t;
struct mabe_client {
  mabe_client_cfg_t cfg_;
  rtc_transport_t *trans_; /* "mabe-" + the channel's name_id */
};
struct rtm_manager {
  int try2connect_ap_cnt;
};
struct rtc_user {
  uint32_t uid;
  rtc_channel_t *ch;
};

/* Access-point selector: addresses of the candidate in use, NULL while none is. */
ap_server_t *ap_selector_get_used(ap_selector_t *self);
const kosu_sk_addr_t *ap_selector_get_comm(ap_selector_t *self);
const kosu_sk_addr_t *ap_selector_get_mabe(ap_selector_t *self);
const kosu_sk_addr_t *ap_selector_get_pelmo_lbs(ap_selector_t *self);
ap_server_t *ap_selector_select_next(ap_selector_t *self);
void ap_selector_reinit(ap_selector_t *self);
void ap_selector_on_start_join_channel(ap_selector_t *self);

/* User accounts: remembers the local account's uid once it is known. */
int user_account_mgr_add_user(struct user_account_manager_s *mgr, const char *uname,
                              uint32_t uid);


#ifdef __cplusplus
}
#endif

#endif /* RTC_SERVICE_SOCK_PENDING_H */
