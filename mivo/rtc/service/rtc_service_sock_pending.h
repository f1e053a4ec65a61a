/*
 * rtc_service_sock_pending.h: the messaging fields the service sockets need, until the
 * messaging layer brings its own header (and deletes this one).
 */
#ifndef RTC_SERVICE_SOCK_PENDING_H
#define RTC_SERVICE_SOCK_PENDING_H

#include <stddef.h>
#include <stdint.h>

#include "kosu_socket.h"
#include "kosu_time.h"
#include "service/rtc_service.h"
#include "rtc_user.h" /* struct rtc_user */
#include "user_account_mgr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Leading fields the service reads; the layer that builds them adds the rest after. */
struct rtm_manager {
  int try2connect_ap_cnt;
};

#ifdef __cplusplus
}
#endif

#endif /* RTC_SERVICE_SOCK_PENDING_H */
