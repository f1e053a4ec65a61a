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

struct p2p_controller;

/* Peer-to-peer path: a STUN-like server with its ticket text. */
int p2p_controller_add_stun_addr(struct p2p_controller *ctrl, const kosu_sk_addr_t *addr,
                                 const wev_string_t *ticket);

#ifdef __cplusplus
}
#endif

#endif /* AP_CLIENT_PENDING_H */
