/*
 * ap_client_pending.h: the peer-to-peer, messaging and user-account calls the access-point
 * replies lead to, until those layers bring their own headers. Failing definitions are in
 * ap_client_pending.cc; the layer that builds each one deletes its stand-in. The account
 * client's answer is declared with the client (user_account_cli.h).
 */
#ifndef AP_CLIENT_PENDING_H
#define AP_CLIENT_PENDING_H

#include <stdint.h>

#include "kosu_socket.h"
#include "kosu_time.h"
#include "service/rtc_service.h"
#include "user_account_cli.h"
#include "wev/wev_ap.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* AP_CLIENT_PENDING_H */
