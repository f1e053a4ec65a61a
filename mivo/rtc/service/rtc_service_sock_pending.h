/*
 * rtc_service_sock_pending.h: the messaging manager record the service sockets read; it is
 * the messaging manager's own header now.
 */
#ifndef RTC_SERVICE_SOCK_PENDING_H
#define RTC_SERVICE_SOCK_PENDING_H

#include "rtc_user.h" /* struct rtc_user */
#include "rtm_manager.h"
#include "user_account_mgr.h"

#endif /* RTC_SERVICE_SOCK_PENDING_H */
