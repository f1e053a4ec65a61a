/*
 * rtc_channel_broadcast.h: a channel's broadcasts to the other users through the edge server
 * (own state, mute and quit notices, media-control messages), the usage and subscription
 * reports to the edge server, and the handling of the other users' broadcasts.
 * Service thread only.
 */
#ifndef RTC_CHANNEL_BROADCAST_H
#define RTC_CHANNEL_BROADCAST_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kosu_marshalling.h"
#include "kosu_psb.h"
#include "kosu_socket.h"
#include "kosu_time.h"
#include "rtc_channel.h"
#include "rtc_user.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BROADCAST_BUF_SIZE 1280
#define BROADCAST_BUF_SIZE_EMPTY 256
#define USER_REPORT_BUF_SIZE 1024
#define BROADCAST_STATE_PERIOD_MS 3000
#define BROADCAST_STATE_FAST_MS 200
#define BROADCAST_STATE_FAST_SPAN_MS 3000
#define BILLING_PERIOD_MS 10000
#define SUBSCRIPTION_REPORT_MAX_PEERS 50

/* Inner kinds: (uri << 16) | server type. */
#define BROADCAST_KIND(server_type, uri) ((((uint32_t)(uri)) << 16) | (uint32_t)(server_type))

/* type NULL: an inner message without body. 0 when sent, -1 otherwise. */
int ____channel_send_PBroadcastPacket(rtc_channel_t *ch, uint16_t server_type, uint16_t uri,
                                      const kosu_type_info_t *type, const void *msg);
int ____channel_send_PBroadcastPacket3(rtc_channel_t *ch, uint16_t server_type, uint16_t uri,
                                       const kosu_type_info_t *type, const void *msg);
void channel_broadcast_self_state(rtc_channel_t *ch);
void channel_boradcast_audio_nosupport(rtc_channel_t *ch, const kosu_ts_t *now_p);
/* The quit notice, sent before the edge server hears the quit. */
void channel_broadcast_quit(rtc_channel_t *ch);

void channel_report_billing(rtc_channel_t *ch, const kosu_ts_t *now_p);
/* 0 when sent, -1 otherwise. */
int ____channel_send_PUserReport(rtc_channel_t *ch, uint16_t server_type, uint16_t uri,
                                 const kosu_type_info_t *type, const void *msg);
/* user NULL: without the peers' list. */
void channel_sync_user_subscripted_streams(rtc_channel_t *ch, rtc_user_t *user);

/* Edge-server uri handlers: 31 and 97. */
void handle_PBroadcastPacket_packet(rtc_channel_t *ch, const kosu_sk_addr_t *from, kosu_psb_t *psb,
                                    const kosu_ts_t *now_p);
void handle_PBroadcastPacket3_packet(rtc_channel_t *ch, const kosu_sk_addr_t *from, kosu_psb_t *psb,
                                     const kosu_ts_t *now_p);
void __handle_broadcast_packet(rtc_channel_t *ch, uint32_t sender_uid, const uint8_t *payload,
                               size_t len, const kosu_ts_t *now_p, bool proto_v3);

#ifdef __cplusplus
}
#endif

#endif /* RTC_CHANNEL_BROADCAST_H */
