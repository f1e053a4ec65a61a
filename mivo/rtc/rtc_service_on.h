/*
 * rtc_service_on.h: events for the application. A raiser (service thread) copies what the event
 * carries into a self-contained record and queues it to the callback queue "RTCCB"; the
 * callback thread calls the application's function and frees the copies. A watchdog notes
 * which application function runs and since when, so that slow callbacks are logged.
 */
#ifndef RTC_SERVICE_ON_H
#define RTC_SERVICE_ON_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "rtc_packet.h"
#include "kosu_lock.h"
#include "kosu_time.h"
#include "rtc_service.h"
#include "zeltu_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CB_TIMEOUT_MS 5000
#define CB_WATCHDOG_PERIOD_MS 5000

typedef struct callback_record_s {
  kosu_lock_t lock; /* never held while application code runs */
  const char *name; /* running deliverer or hook, else NULL */
  kosu_ts_t ts;     /* monotonic ms when it started, else 0 */
} callback_record_t;

/* Watchdog lock: created by the service init (if none), destroyed by its teardown. */
void service_cb_watchdog_init(void);
void service_cb_watchdog_fini(void);
/* Marks the start and end of an application function run by a deliverer of another module. */
void service_cb_watchdog_begin(const char *name);
void service_cb_watchdog_end(const char *name);
/* The service timer's check; acts at most once every CB_WATCHDOG_PERIOD_MS. */
void service_cb_watchdog_check(const kosu_ts_t *now);

/* Raisers (service thread). ch may be NULL only where said. */
void service_on_join_channel_success(rtc_service_t *service, rtc_channel_t *ch, int elapsed);
void service_on_rejoin_channel_success(rtc_service_t *service, rtc_channel_t *ch, int elapsed);
void service_on_reconnecting(rtc_service_t *service, rtc_channel_t *ch);
void service_on_connection_lost(rtc_service_t *service, rtc_channel_t *ch);
/* ch NULL: connection 0; msg NULL: empty text. */
void service_on_error(rtc_service_t *service, rtc_channel_t *ch, int error, const char *msg);
void service_on_user_joined(rtc_service_t *service, rtc_channel_t *ch, const char *uname,
                            uint32_t uid, int elapsed);
void service_on_user_offline(rtc_service_t *service, rtc_channel_t *ch, const char *uname,
                             uint32_t uid, int reason);
void service_on_user_info_updated(rtc_service_t *service, rtc_channel_t *ch, const char *uname,
                                  uint32_t uid);
void service_on_token_privilege_will_expire(rtc_service_t *service, rtc_channel_t *ch, char *token);
void service_on_user_mute_audio(rtc_service_t *service, rtc_channel_t *ch, uint32_t muter_uid,
                                int muted);
void service_on_user_mute_video(rtc_service_t *service, rtc_channel_t *ch, uint32_t muter_uid,
                                int muted);
void service_on_mixed_audio_data(rtc_service_t *service, rtc_channel_t *ch, char *data,
                                 size_t data_len);
void service_on_target_bw_changed(rtc_service_t *service, rtc_channel_t *ch, uint32_t target_bps);
void service_on_media_ctrl_msg(rtc_service_t *service, rtc_channel_t *ch, uint32_t uid,
                               const char *payload, size_t length);
void service_on_rtc_stats(rtc_service_t *service, rtc_channel_t *ch);
void service_on_stream_message(rtc_service_t *service, rtc_channel_t *ch, uint32_t uid,
                               int stream_id, const char *data, size_t length, uint64_t sent_ts);
void service_on_rdt_state(rtc_service_t *service, rtc_channel_t *ch, uint32_t uid, int state);
/* Takes the buffer over when bytes->allocated is not 0 (then sets it to 0), else copies. */
void service_on_rdt_msg(rtc_service_t *service, rtc_channel_t *ch, uint32_t uid, int type,
                        rtc_bytes_t *bytes);

/* Received media; `data` is handed over (freed here when nothing is queued). */
struct user_audio_stream;
struct user_video_stream;
void service_on_audio_data(rtc_service_t *service, struct user_audio_stream *stream,
                           audio_data_type_e data_type, uint16_t sent_ts, void *data,
                           size_t data_len, const kosu_ts_t *now,
                           const kosu_ts_t *receive_start_ms);
void service_on_video_data(rtc_service_t *service, struct user_video_stream *stream,
                           video_data_type_e data_type, uint8_t stream_id, int is_key_frame,
                           uint32_t frame_seq, uint16_t sent_ts, const void *data, size_t data_len,
                           const kosu_ts_t *now, const kosu_ts_t *receive_start_ms);
void service_on_key_frame_gen_req(rtc_service_t *service, rtc_channel_t *ch, uint32_t requested_uid,
                                  uint8_t stream_id);

/* Packet hooks (service thread): 0 when the payload was replaced, -1 when unchanged. */
int service_on_packet_hook(rtc_channel_t *ch, bool is_in, rtc_packet_t *pkt);

/* The callback queue the deliverers run on (-1: none); set by the service init and teardown. */
void service_cb_queue_bind(kosu_mpq_t qid);
/* True on the callback thread ("RTCCB"). */
bool service_on_callback_thread(void);
/* An event follows shortly (service thread): the callback thread starts waking now. */
void service_nudge_callbacks(void);

#ifdef __cplusplus
}
#endif

#endif /* RTC_SERVICE_ON_H */
