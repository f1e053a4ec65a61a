/*
 * pacer.h: the video pacer of a channel: a bounded ring of packets drained in 20 ms slots at
 * 2.5 times the target rate. Service thread only.
 */
#ifndef PACER_H
#define PACER_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_marshalling.h"
#include "kosu_time.h"
#include "rtp_packet.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct video_paced_sender video_paced_sender_t;
struct PVideoData4;

/* Called for every packet released (the channel's channel_xfer_video_packet); with is_drop
 * the packet is to be discarded. */
typedef void (*video_paced_send_f)(void *context, uint8_t stream_id, struct PVideoData4 *req,
                                   uint8_t is_end_of_frame, uint8_t is_media, uint8_t is_drop,
                                   const kosu_ts_t *now);
/* Reports an error event (code, text) for the pacer's owner; may be NULL. */
typedef void (*video_paced_error_f)(void *context, int code, const char *text);

#define VIDEO_PACER_RING 480
#define VIDEO_PACER_SLOT_MS 20
#define VIDEO_PACER_TIMEOUT_MS 1000
#define VIDEO_PACER_NO_BWE_BPS 104857600u

typedef struct paced_sender_stats {
  int64_t avg_delay;
} paced_sender_stats_t;

/* Settings the pacer takes at creation (the global private configuration's by default). */
typedef struct video_paced_sender_config {
  bool enable;
  bool drop_mode;
  bool accelerate_key_frame;
  bool bandwidth_est; /* false: the rate passed is ignored */
} video_paced_sender_config_t;

/* With the global private configuration's settings; the rate counts only with bandwidth_est
 * (the owner estimates its bandwidth). */
video_paced_sender_t *video_paced_sender_create(video_paced_send_f send,
                                                video_paced_error_f on_error, void *context,
                                                uint32_t bps, bool bandwidth_est);
video_paced_sender_t *video_paced_sender_create_with(video_paced_send_f send,
                                                     video_paced_error_f on_error, void *context,
                                                     uint32_t bps,
                                                     const video_paced_sender_config_t *cfg);
void video_paced_sender_update_bw(video_paced_sender_t *pacer, uint32_t bps);
uint32_t video_paced_sender_queued(const video_paced_sender_t *pacer);
void video_paced_sender_destroy(video_paced_sender_t *pacer);
void video_paced_sender_send(video_paced_sender_t *pacer, const kosu_ts_t *now_p);
/* Sends everything queued at once; in drop mode discards it instead. */
void video_paced_sender_flush(video_paced_sender_t *pacer, const kosu_ts_t *now_p);
/* The caller frees its packets and info afterwards. */
uint8_t video_paced_sender_income_frame(video_paced_sender_t *pacer, kosu_dynamic_bytes_t *pkts,
                                        uint16_t n, rtc_video_snd_frm_info_t *info,
                                        const kosu_ts_t *now);
void video_paced_sender_get_statistics(video_paced_sender_t *pacer, paced_sender_stats_t *out);
void video_paced_sender_get_video_frame_stats(video_paced_sender_t *pacer, uint32_t *uplink_ms);

#ifdef __cplusplus
}
#endif

#endif /* PACER_H */
