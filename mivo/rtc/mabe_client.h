/*
 * mabe_client.h: the channel-dispatch client of one channel. Sends the dispatch request
 * ("create channel and get addresses") on a UDP transport of its own to the selected access
 * point's dispatch port and turns the reply into the channel id, the uid when none was given,
 * the edge-server candidates with their tickets, and this client's WAN address, ISP, country,
 * application certificate and VID. Service thread only.
 */
#ifndef MABE_CLIENT_H
#define MABE_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include "kosu_list.h"
#include "kosu_socket.h"
#include "rtc_list.h"
#include "rtc_service.h"
#include "transport.h"
#include "wev_base.h"

#ifdef __cplusplus
extern "C" {
#endif

struct domain_manager;

typedef struct mabe_client_cfg {
  void *context; /* the channel */
} mabe_client_cfg_t;

typedef struct wanip_node {
  struct list_head node;  /* in to_ap_wanips or to_dek_wanips */
  struct list_head node2; /* in client_wanips, or self-linked */
  wev_string_t str_wanip;
} wanip_node_t;

/* cfg_ and trans_ lead: the service sockets read them. */
typedef struct mabe_client {
  mabe_client_cfg_t cfg_;
  rtc_transport_t *trans_; /* "mabe-" + the channel's name_id */
  struct domain_manager *domain_manager_;
  int multi_wanip;
  rtc_list_t to_ap_wanips;
  rtc_list_t to_dek_wanips;
  rtc_list_t client_wanips; /* through node2 */
  wev_string_t isp;         /* NUL-terminated, at most MABE_CLIENT_ISP_MAX - 1 characters */
  /* Where the last request went; a reply from anywhere else is dropped. */
  kosu_sk_addr_t req_dst;
} mabe_client_t;

#define MABE_CLIENT_ISP_MAX 256

mabe_client_t *mabe_client_create(mabe_client_cfg_t *cfg);
void mabe_client_destroy(mabe_client_t *self);
/* No country known until a dispatch reply names one. */
void mabe_client_reset_country(rtc_channel_t *ch);
/* 0 once asked, or -1 (logged) with no channel, service or server to ask. */
int mabe_client_get_dek_addr(mabe_client_t *self);
const char *mabe_client_get_wanip(mabe_client_t *self);
/* The ISP name of the last dispatch reply that named one, or NULL. */
const char *mabe_client_get_isp(mabe_client_t *self);
void mabe_client_update_local_wanip(mabe_client_t *self, rtc_list_t *list,
                                    const wev_string_t *wanip);

void __mabe_client_on_data(rtc_transport_t *transport, void *data, size_t len,
                           const kosu_sk_addr_t *from);
void __mabe_client_on_error(rtc_transport_t *transport, TransportErrorType error);
void __mabe_client_on_connect(rtc_transport_t *transport, int connected);
void _mabe_on_dm_callback(void *context, const kosu_sk_addr_t *resolved, wev_ticket_t *ticket);

#ifdef __cplusplus
}
#endif

#endif /* MABE_CLIENT_H */
