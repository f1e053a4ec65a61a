/*
 * rtc_channel_p2p.h: what a channel tells its peer-to-peer controller (who else is in it,
 * what it subscribes, its WAN address) and whether the direct path carries its sends.
 * Service thread only.
 */
#ifndef MIVO_RTC_CHANNEL_P2P_H
#define MIVO_RTC_CHANNEL_P2P_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_marshalling.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtc_channel;
struct p2p_controller_ops;

/* The table that carries a controller over its channel (the context). */
extern const struct p2p_controller_ops channel_p2p_ops;

/* More than one remote user online, or one other than uid (uid 0: any one is fine). */
bool channel_can_see_more_than_one_peer(struct rtc_channel *ch, uint32_t uid);
/* The stream bits this side takes from peer_uid. */
uint32_t channel_get_peer_sub_status(struct rtc_channel *ch, uint32_t peer_uid);
/* The local WAN address the dispatch server saw; "" when unknown. */
const char *channel_get_wanip(struct rtc_channel *ch);
bool channel_is_p2p_ready(struct rtc_channel *ch);
/* Creates the controller of a join with LAN acceleration; 0, or -1 when it failed. */
int channel_p2p_prepare(struct rtc_channel *ch);
/* Sends msg over the direct path when it is ready: its result, or -1 to use the edge. */
int channel_p2p_try_send(struct rtc_channel *ch, uint16_t server_type, uint16_t uri,
                         const kosu_type_info_t *type, const void *msg, int stream_type);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_CHANNEL_P2P_H */
