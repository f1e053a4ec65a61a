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
#include "rtc_user.h" /* struct rtc_user */

#ifdef __cplusplus
extern "C" {
#endif

struct user_account_manager_s;

/* Leading fields the service reads; the layer that builds them adds the rest after. */
struct rtm_manager {
  int try2connect_ap_cnt;
};

/* User accounts: remembers the local account's uid once it is known. */
int user_account_mgr_add_user(struct user_account_manager_s *mgr, const char *uname,
                              uint32_t uid);


#ifdef __cplusplus
}
#endif

#endif /* RTC_SERVICE_SOCK_PENDING_H */
