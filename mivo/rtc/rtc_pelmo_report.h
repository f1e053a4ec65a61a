/*
 * rtc_pelmo_report.h: a channel's quality reports: each call reads the channel (and its
 * service) into the report head and the figures the report builders of pelmo_report.h take,
 * and hands them over with the time. Service thread only.
 */
#ifndef RTC_PELMO_REPORT_H
#define RTC_PELMO_REPORT_H

#include <stdint.h>

#include "kosu_socket.h"
#include "kosu_time.h"
#include "pelmo_report.h"
#include "wev_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the calls that report a channel's events and periodic figures, usable from C and C++.
   Event calls take the channel, the event's arguments and an optional time, and return nothing, so
   a caller does not learn whether a report went out. With a NULL time the clock is read for the
   report; with a NULL channel nothing is reported. The periodic calls also move the channel's own
   due time forward, so the caller just compares that time with the clock. */
typedef struct rtc_channel rtc_channel_t;

/* The channel's report head for a report at *now_p (NULL: no time, elapse -1). */
void channel_pelmo_info(rtc_channel_t *ch, const kosu_ts_t *now_p, pelmo_channel_info_t *out);

/* peer is the sender's uid, widened to 64 bits, and codec is passed on to the builder as given. */
void pelmo_report_first_audio_packet_received_event(rtc_channel_t *ch, int codec, int64_t peer,
                                                    const kosu_ts_t *now_p);
void pelmo_report_first_video_packet_received_event(rtc_channel_t *ch, int codec, int64_t peer,
                                                    const kosu_ts_t *now_p);
/* width and height are passed on as given. The last parameter is the same optional time that other
   declarations call now_p. */
void pelmo_report_first_video_frame_decoded_event(rtc_channel_t *ch, int32_t width, int32_t height,
                                                  int64_t peer, const kosu_ts_t *now);
void pelmo_report_first_video_frame_drawed_event(rtc_channel_t *ch, int32_t width, int32_t height,
                                                 int64_t peer, const kosu_ts_t *now);
void pelmo_report_first_audio_packet_sent_event(rtc_channel_t *ch, int codec, const kosu_ts_t *now);
void pelmo_report_first_video_packet_sent_event(rtc_channel_t *ch, int codec, const kosu_ts_t *now);
/* data points to a pelmo_reason_data_t. It is untyped here, so the compiler cannot catch a wrong
   record; the same holds for the calls below that take void *data. */
void pelmo_report_audio_sending_stopped_event(rtc_channel_t *ch, void *data, const kosu_ts_t *now);
void pelmo_report_video_sending_stopped_event(rtc_channel_t *ch, void *data, const kosu_ts_t *now);
/* data points to a pelmo_mute_peer_data_t. */
void pelmo_report_audio_mute_peer_status_event(rtc_channel_t *ch, void *data, const kosu_ts_t *now);
void pelmo_report_video_mute_peer_status_event(rtc_channel_t *ch, void *data, const kosu_ts_t *now);
/* data points to a pelmo_mute_all_data_t, a different record from the one of the per-peer calls
   above. */
void pelmo_report_audio_mute_all_status_event(rtc_channel_t *ch, void *data, const kosu_ts_t *now);
void pelmo_report_video_mute_all_status_event(rtc_channel_t *ch, void *data, const kosu_ts_t *now);

/* reason is handed to the builder as a pointer, so it must stay valid during the call. */
void pelmo_report_event_rdt_try_connect_peer(rtc_channel_t *ch, uint32_t peer_uid,
                                             const char *reason, const kosu_ts_t *now_p);
void pelmo_report_event_rdt_peer_connected(rtc_channel_t *ch, uint32_t peer_uid, const char *reason,
                                           const kosu_ts_t *now_p);
void pelmo_report_event_rdt_peer_disconnected(rtc_channel_t *ch, uint32_t peer_uid,
                                              const char *reason, const kosu_ts_t *now_p);

/* In the P2p calls the time comes second, before the event's own arguments, and not last as in the
   calls above. */
void pelmo_report_P2pStunLoginSuccess(rtc_channel_t *ch, const kosu_ts_t *now_p, const char *sdkip,
                                      const kosu_sk_addr_t *stun_addr);
void pelmo_report_P2pStunLoginFailed(rtc_channel_t *ch, const kosu_ts_t *now_p, const char *sdkip,
                                     const kosu_sk_addr_t *stun_addr);
void pelmo_report_P2pPeerTryTouch(rtc_channel_t *ch, const kosu_ts_t *now_p, uint32_t peer_uid,
                                  const kosu_sk_addr_t *lan, const kosu_sk_addr_t *wan);
void pelmo_report_P2pPeerConnected(rtc_channel_t *ch, const kosu_ts_t *now_p, uint32_t peer_uid,
                                   const kosu_sk_addr_t *addr);
void pelmo_report_P2pPeerDisconnected(rtc_channel_t *ch, const kosu_ts_t *now_p, uint32_t peer_uid,
                                      const char *reason);
/* label is a wev_string_t, not a C string, and is passed on by pointer. */
void pelmo_report_P2pStart(rtc_channel_t *ch, const kosu_ts_t *now_p, uint32_t threshold,
                           wev_string_t *label);
void pelmo_report_P2pStop(rtc_channel_t *ch, const kosu_ts_t *now_p, const char *reason);

void pelmo_report_session_event(rtc_channel_t *ch, const kosu_ts_t *now_p);
/* data: a pelmo_conn_event_data_t (required). */
void pelmo_report_mabe_event(rtc_channel_t *ch, void *data, const kosu_ts_t *now_p);
/* data is a pelmo_conn_event_data_t here too. With a NULL record nothing is reported, as in the
   mabe call. */
void pelmo_report_dek_event(rtc_channel_t *ch, void *data, const kosu_ts_t *now_p);
void pelmo_report_quit_event(rtc_channel_t *ch, const kosu_ts_t *now_p);
/* data points to a pelmo_peer_online_data_t; the offline call below takes a
   pelmo_peer_offline_data_t instead. */
void pelmo_report_peer_online_status_event(rtc_channel_t *ch, void *data, const kosu_ts_t *now_p);
void pelmo_report_peer_offline_status_event(rtc_channel_t *ch, void *data, const kosu_ts_t *now_p);
/* data is ignored, so NULL will do; it keeps the signature in line with the other event calls. */
void pelmo_report_renew_token_event(rtc_channel_t *ch, void *data, const kosu_ts_t *now_p);
/* The code goes by pointer and is handed on unread. */
void pelmo_report_renew_token_res_event(rtc_channel_t *ch, int32_t *res_code,
                                        const kosu_ts_t *now_p);
/* The periodic reports; each sets the channel's next time for itself. */
void pelmo_report_jusp(rtc_channel_t *ch, const kosu_ts_t *now_p);
/* Also zeroes the service's recent drop and error counts once they are reported, so calling it out
   of turn shortens the span that the next report covers. */
void pelmo_report_counters_per_6s(rtc_channel_t *ch, const kosu_ts_t *now_p);
/* Uses the same channel snapshot as the 6 s call, so the two must not overlap. */
void pelmo_report_counters_per_2s(rtc_channel_t *ch, const kosu_ts_t *now_p);

#ifdef __cplusplus
}
#endif

#endif /* RTC_PELMO_REPORT_H */
