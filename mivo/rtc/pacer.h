/*
 * pacer.h: the video pacer of a channel. Built by the media pipeline; until then nothing can
 * be created (media_pending.cc).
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

/* Called for every packet sent (the channel's channel_xfer_video_packet). */
typedef void (*video_paced_send_f)(void *context, struct PVideoData4 *pkt, uint8_t stream_id,
                                   bool end_of_frame, bool is_media);

typedef struct paced_sender_stats {
  uint32_t avg_delay;
} paced_sender_stats_t;

video_paced_sender_t *video_paced_sender_create(video_paced_send_f send, void *context,
                                                uint32_t bps);
void video_paced_sender_destroy(video_paced_sender_t *pacer);
void video_paced_sender_send(video_paced_sender_t *pacer, const kosu_ts_t *now_p);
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
