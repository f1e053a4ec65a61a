/*
 * rtc_channel_dek.h: a channel's edge-server candidates, the dispatch of received
 * edge-server messages, the send paths and the edge-server transport's callbacks.
 * Service thread only.
 */
#ifndef RTC_CHANNEL_DEK_H
#define RTC_CHANNEL_DEK_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_psb.h"
#include "kosu_socket.h"
#include "rtc_channel.h"
#include "transport.h"
#include "dek_server.h"
#include "wev_dek_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DEK_URI_MAX 158

typedef void (*dek_packet_handler_t)(rtc_channel_t *ch, const kosu_sk_addr_t *from, kosu_psb_t *psb,
                                     const kosu_ts_t *now_p);

/* Indexed by uri - 1. */
extern const dek_packet_handler_t dek_packet_handlers[DEK_URI_MAX];

dek_server *channel_find_or_add_dek_server(rtc_channel_t *ch, const kosu_sk_addr_t *addr,
                                           const wev_ticket_t *ticket, server_type_t type);
/* The new used_dek (NULL when the list is empty). */
dek_server *channel_try_next_dek(rtc_channel_t *ch);
void channel_on_select_dek_server(rtc_channel_t *ch);
void channel_renew_dek_ticket(rtc_channel_t *ch, const wev_ticket_t *ticket);
void channel_cleanup_dek_servers(rtc_channel_t *ch);
uint16_t channel_get_dek_rtt(const rtc_channel_t *ch);
void channel_update_dek_rtt(rtc_channel_t *ch, uint16_t sample_ms);
/* The join's starting values, and the version a subscription change moves on. */
void channel_dek_reset_rtt(rtc_channel_t *ch);
void channel_dek_reset_sync_version(rtc_channel_t *ch);
void channel_dek_bump_sync_version(rtc_channel_t *ch);
/* The next token-renewal check a second after now. */
void channel_dek_arm_renew(rtc_channel_t *ch, kosu_ts_t now);
/* The edge server counts as lost once dek_timeout passes from now without a word. */
void channel_dek_rearm_timeout(rtc_channel_t *ch, kosu_ts_t now);
void channel_update_dek_stat(rtc_channel_t *ch, const PPong1_v7 *pong);
void channel_subscribe_state_sync(rtc_channel_t *ch, uint32_t version);
bool channel_can_handle_data(rtc_channel_t *ch);

void channel_handle_wev_packet(rtc_channel_t *ch, const kosu_sk_addr_t *from, kosu_psb_t *psb,
                               const kosu_ts_t *now_p, bool from_p2p);

/* Bytes sent, or -1 (no transport or edge server, or the send failed); to_peers as the
 * channel send, or the last peer send's failure. */
int ____channel_send_typed_req(rtc_channel_t *ch, uint16_t server_type, uint16_t uri,
                               const kosu_type_info_t *type, const void *msg, int stream_type);
int ____channel_send_typed_req_to_peers(rtc_channel_t *ch, uint16_t server_type, uint16_t uri,
                                        const kosu_type_info_t *type, const void *msg,
                                        int stream_type);

/* Feedback messages: reliable-data datagrams (inner uri 201) to the sender's session, the
 * rest to the media pipeline. */
void handle_PVideoRtcpFeedback_packet(rtc_channel_t *ch, const kosu_sk_addr_t *from,
                                      kosu_psb_t *psb, const kosu_ts_t *now_p);

void __channel_on_data(rtc_transport_t *transport, void *data, size_t len,
                       const kosu_sk_addr_t *from);
void __channel_on_error(rtc_transport_t *transport, TransportErrorType error);
void __channel_on_connect(rtc_transport_t *transport, int connected);
void __channel_on_network_changed(rtc_transport_t *transport, int64_t bandwidth_bps, float loss,
                                  int rtt_ms);

#ifdef __cplusplus
}
#endif

#endif /* RTC_CHANNEL_DEK_H */
