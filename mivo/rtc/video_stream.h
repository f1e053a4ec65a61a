/*
 * video_stream.h: a video stream of a channel or of a remote user, its frame queue and
 * receive statistics, the retransmission requests and the web-client receive cache. Built
 * by the media pipeline; until then every call fails (media_pending.cc).
 */
#ifndef VIDEO_STREAM_H
#define VIDEO_STREAM_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_time.h"
#include "recv_analyzer.h"
#include "service/rtc_service.h"
#include "video/video_codec.h"
#include "zeltu_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rtc_user rtc_user_t;
typedef struct rtc_user rtc_user;
struct PVideoData4;

/* A frame of a stream's frame queue; it begins with its 32-bit time stamp in ms. */
typedef struct video_frame {
  uint32_t ts_ms;
  kosu_ts_t queued_ts;
  uint32_t frame_seq;
  uint16_t n_pkts_total;
  uint16_t n_pkts_media;
  uint16_t protocol_version;
  uint8_t is_key_frame;
  uint8_t codec; /* VIDEO_PACKET_TYPE */
  uint16_t ts;   /* sender timestamp */
  struct PVideoData4 **pkts;
} video_frame;

typedef struct rtc_video_frames {
  uint32_t count;
  int64_t min_frame_seq;
  int64_t max_frame_seq;
} rtc_video_frames_t;

typedef struct video_stream_stat {
  uint16_t n_xfer_frames;
  uint16_t n_frames_to_user;
  uint16_t n_k_frames_to_user;
  uint32_t n_bytes_to_user;
  uint32_t freeze_time_600ms;
  uint32_t freeze_time_500ms;
  uint32_t freeze_time_200ms;
  uint32_t freeze_count_600ms;
  uint32_t freeze_count_500ms;
  uint32_t freeze_count_200ms;
  uint32_t downlink_process_total_cost_ms;
  uint32_t downlink_frame_total;
} video_stream_stat_t;

typedef struct webrtc_video_cache webrtc_video_cache_t;

typedef struct user_video_stream {
  rtc_user_t *user; /* owning remote user, NULL for the channel's own stream */
  rtc_channel_t *channel;
  uint8_t stream_id;
  uint32_t width;
  uint32_t height;
  rtc_video_frames_t video_frames_q;
  webrtc_video_cache_t *video_cache_q;
  video_stream_stat_t stat;
  kosu_ts_t last_to_user_at; /* 0: nothing delivered yet */
  uint16_t last_to_user_ts;
  uint16_t last_to_user_seq;
  uint32_t latest_local_remote_ts_ratio;
  uint8_t target_ratio; /* FEC ratio of the high stream */
  seq_lost_calculator_t *lost_calculator;
  jitter_calculator_t jitter_calculator;
} user_video_stream;
typedef user_video_stream user_video_stream_t;

void video_stream_send_goodbad_pic(user_video_stream_t *stream, struct video_frame *frame,
                                   bool continuous, const kosu_ts_t *now);
void video_stream_check_send_goodbad_pic(user_video_stream *stream, const kosu_ts_t *now);

user_video_stream *video_streams_get_local(rtc_channel_t *ch, uint8_t stream_id, int create);
user_video_stream *video_streams_get(rtc_channel_t *ch, rtc_user *user,
                                     user_video_stream **streams, uint8_t stream_id, int create);
void video_streams_cleanup(user_video_stream *streams[2], bool should_free);
void video_stream_reset(user_video_stream *stream, bool reset_seq);
video_frame *video_stream_insert_video_packet(user_video_stream *stream, struct PVideoData4 *pkt,
                                              int copy, const kosu_ts_t *now);
int video_stream_remove_frame(user_video_stream *stream, video_frame *frame);
void video_stream_delete_frame(user_video_stream *stream, video_frame *frame);
video_frame *video_frames_q_get_min_seq_frame(rtc_video_frames_t *q);
/* Copies the description and packet list into out (the caller frees both). */
void video_frame_parse_payload(const video_frame *queued, video_frame *out);

void rtc_video_send_intra_request(user_video_stream *stream, const kosu_ts_t *now);
void rtc_user_send_video_rexfer_req(rtc_channel_t *ch, rtc_user_t *user,
                                    user_video_stream *stream, const kosu_ts_t *now_p);
void webrtc_user_send_video_rexfer_req(webrtc_video_cache_t *cache, const kosu_ts_t *now_p);
void webrtc_video_cache_check_deliver(webrtc_video_cache_t *cache, const kosu_ts_t *now_p);

#ifdef __cplusplus
}
#endif

#endif /* VIDEO_STREAM_H */
