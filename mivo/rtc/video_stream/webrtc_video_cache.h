/*
 * webrtc_video_cache.h: the reorder cache of a receiving stream whose sender numbers frames by
 * RTP timestamp and marker only: packets ordered by sequence, grouped into frames, numbered
 * here and handed to the stream's frame queue in order.
 * Service thread only.
 */
#ifndef WEBRTC_VIDEO_CACHE_H
#define WEBRTC_VIDEO_CACHE_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_time.h"
#include "video_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

struct PVideoData4;

webrtc_video_cache_t *webrtc_video_cache_create(user_video_stream *stream);
void webrtc_video_cache_destroy(webrtc_video_cache_t *cache);
void webrtc_video_cache_reset(webrtc_video_cache_t *cache);
/* Takes the packet's payload when it keeps the packet. */
void webrtc_video_cache_process(webrtc_video_cache_t *cache, struct PVideoData4 *video,
                                bool is_retrans, const kosu_ts_t *now_p);
void webrtc_video_send_intra_request(webrtc_video_cache_t *cache, const kosu_ts_t *now_p);
void webrtc_user_send_video_rexfer_req(webrtc_video_cache_t *cache, const kosu_ts_t *now_p);
void webrtc_video_cache_check_deliver(webrtc_video_cache_t *cache, const kosu_ts_t *now_p);
/* Packets held, frames held, the next sequence expected (VIDEO_SEQ_UNSET: none). */
uint32_t webrtc_video_cache_packets(const webrtc_video_cache_t *cache);
uint32_t webrtc_video_cache_frames(const webrtc_video_cache_t *cache);
uint32_t webrtc_video_cache_expected_seq(const webrtc_video_cache_t *cache);

#ifdef __cplusplus
}
#endif

#endif /* WEBRTC_VIDEO_CACHE_H */
