/*
 * video_stream.h: a video stream of a channel or of a remote user, its frame queue and
 * receive statistics, and the table of calls through which it meets its owner (the channel).
 * Service thread only.
 */
#ifndef VIDEO_STREAM_H
#define VIDEO_STREAM_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_time.h"
#include "rtc_common.h"
#include "recv_analyzer.h"
#include "recv_ssrc.h"
#include "audio_stream.h"
#include "kosu_marshalling.h"
#include "video_codec.h"
#include "zeltu_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

struct PVideoData4;

#define VIDEO_FRAMES_Q_SLOTS 128
#define VIDEO_FRAMES_Q_POSITIONS 8192
/* Most packets one frame may claim: a quarter of the position table, so a frame can never
 * wrap onto its own positions. */
#define VIDEO_FRAME_PKTS_MAX 2048
#define VIDEO_SEQ_UNSET 0xFFFFFFFFu
/* Packet tables (the entries and status records of a frame) a stream keeps from deleted frames
 * for the next ones, each of room for VIDEO_SPARE_PKTS packets: no heap call per frame up to
 * that size. */
#define VIDEO_SPARE_TABLES 8
#define VIDEO_SPARE_PKTS 64
/* A receiving stream's small tables also hold the payloads of frames of up to VIDEO_SLOT_PKTS
 * packets, one slot of VIDEO_SLOT_BYTES each (the largest packet a sender makes, in whole cache
 * lines): a borrowed payload is copied once into its slot, with no buffer per packet. */
#define VIDEO_SLOT_PKTS 32
#define VIDEO_SLOT_BYTES 1216
/* Packet buffers a stream keeps for reuse instead of freeing them. */
#define VIDEO_PKT_POOL 32

typedef struct video_packet_status {
  uint8_t is_received;
  uint8_t rexfer_cnt;
  uint16_t sent_ts;
} video_packet_status_t;

/* A frame slot of a stream's queue (free while n_pkts_total is 0). pkts entries of a queued
 * frame own their bytes (allocated set) or point into the frame's slots (allocated 0); those of
 * a parsed or FEC-rebuilt copy borrow them. */
typedef struct video_frame {
  uint32_t ts_ms;
  kosu_ts_t queued_ts;
  uint32_t frame_seq;
  uint16_t n_pkts_total;
  uint16_t n_pkts_media;
  uint16_t n_pkts_received;
  uint16_t n_pkts_received_media;
  uint16_t n_pkts_received_fec;
  uint16_t n_pkts_fec;
  uint16_t protocol_version;
  uint8_t is_key_frame;
  uint8_t is_complete;
  uint8_t codec; /* VIDEO_PACKET_TYPE */
  uint8_t payload_type;
  uint8_t rsfec_payload_type;
  uint16_t ts; /* sender timestamp */
  uint32_t reserved;
  uint16_t first_pkt_seq;
  uint16_t min_seq;
  uint16_t max_seq;
  uint16_t min_rtp_seq;
  uint16_t max_rtp_seq;
  uint16_t rtp_timestamp; /* high half of the RTP timestamp */
  kosu_dynamic_bytes_t *pkts;
  video_packet_status_t *pkts_status;
  uint8_t rexfer_cnt;
  uint8_t *slots;        /* NULL, or a queued frame's payload slots (VIDEO_SLOT_BYTES apart) */
  uint16_t n_pkts_owned; /* entries of a frame with slots that own their bytes instead */
} video_frame;

typedef struct rtc_video_frames {
  uint16_t count;
  uint16_t min_ts;
  uint16_t max_ts;
  uint32_t min_frame_seq;
  uint32_t max_frame_seq;
  rtc_timer_counter_pair_t pkt_tc_pairs[VIDEO_FRAMES_Q_POSITIONS];
  int16_t pkt_frame_pos[VIDEO_FRAMES_Q_POSITIONS];
  video_frame video_frames[VIDEO_FRAMES_Q_SLOTS];
} rtc_video_frames_t;

typedef struct video_stream_stat {
  uint16_t n_xfer_frames;
  uint16_t n_key_frame;
  uint16_t n_key_req_sent;
  uint16_t n_key_req_recv;
  uint16_t n_retrans_sent;
  uint16_t n_retrans_recv;
  uint16_t n_retrans_req_sent;
  uint16_t n_retrans_req_recv;
  uint16_t n_overlapped_frames;
  uint16_t n_frames_to_user;
  uint16_t n_k_frames_to_user;
  uint32_t n_bytes_to_user;
  uint16_t n_fec_recovered_frames;
  uint16_t pkt_bytes_max;
  uint16_t frame_pkt_num_max;
  uint32_t n_xfer_bytes;
  uint32_t n_xfer_origin_bytes;
  uint32_t n_xfer_retran_bytes;
  uint32_t n_xfer_input_bytes;
  uint32_t n_xfer_origin_med_bytes;
  uint32_t n_xfer_origin_fec_bytes;
  xfer_stat_t xfer_6s_base; /* the byte counts at the last 6-second snapshot */
  xfer_stat_t xfer_1s_base; /* and at the last one-second update */
  int32_t kbps_input, kbps, kbps_origin, kbps_origin_med, kbps_origin_fec, kbps_retran;
  uint16_t media_pkg_num;
  uint16_t fec_pkg_num;
  uint32_t freeze_time_600ms;
  uint32_t freeze_time_500ms;
  uint32_t freeze_time_200ms;
  uint32_t freeze_count_600ms;
  uint32_t freeze_count_500ms;
  uint32_t freeze_count_200ms;
  uint32_t freeze_time_600ms_last, freeze_time_500ms_last, freeze_time_200ms_last;
  uint32_t freeze_count_600ms_last, freeze_count_500ms_last, freeze_count_200ms_last;
  uint32_t downlink_process_total_cost_ms;
  uint32_t downlink_frame_total;
  uint32_t peer_uplink_cost_ms;
  uint8_t percent_loss_raw;
  uint8_t percent_lost_after_arq;
  uint8_t percent_lost_after_fec;
} video_stream_stat_t;

typedef struct webrtc_video_cache webrtc_video_cache_t;
typedef struct user_video_stream user_video_stream;

/* The owner's side of a stream, filled by the channel; owner is its context. */
typedef struct video_stream_ops {
  /* One message to the stream's peers on the media path; the bytes sent, or <= 0. */
  int (*send)(void *owner, uint16_t uri, const kosu_type_info_t *type, const void *msg, int hint);
  /* The channel id and local uid a message carries. */
  void (*ids)(void *owner, uint32_t *cid, uint32_t *uid);
  /* The edge-server round trip (ms). */
  uint32_t (*rtt_ms)(void *owner);
  /* A frame of stream became deliverable: the owner pulls the peer's streams. */
  void (*frame_ready)(void *owner, user_video_stream *stream, kosu_ts_t now);
  /* One reassembled frame in order; data (size > 0 bytes) is the callee's to kosu_free. */
  void (*deliver)(void *owner, user_video_stream *stream, const struct video_frame *frame,
                  video_data_type_e codec, void *data, size_t size, kosu_ts_t now);
} video_stream_ops_t;

/* What a stream is bound to when made. */
typedef struct video_stream_owner {
  const video_stream_ops_t *ops; /* NULL: a stream that sends and reports nothing */
  void *owner;
  void *peer; /* the owner's record of the remote user, opaque here */
  uint32_t peer_uid;
  bool remote;              /* a remote user's receiving stream, else the channel's own */
  bool downlink_estimation; /* receiving stream 0 keeps the receiver statistics */
} video_stream_owner_t;

struct user_video_stream {
  bool remote;
  uint32_t peer_uid;
  const video_stream_ops_t *ops;
  void *owner;
  void *peer;
  uint32_t s_flags; /* bit 0: waiting for a key frame */
  uint8_t is_webrtc;
  uint8_t want_feedback;
  uint8_t stream_id;
  uint8_t codec;
  uint32_t ssrc;
  uint32_t width;
  uint32_t height;
  uint16_t frame_rate; /* frames per second of the last 6-second snapshot */
  uint32_t pkt_seq;    /* VIDEO_SEQ_UNSET or a 16-bit packet sequence */
  uint32_t frame_seq;
  rtc_video_frames_t video_frames_q;
  webrtc_video_cache_t *video_cache_q;
  video_stream_stat_t stat;
  int first_rcv_key_frame_seq;
  int second_rcv_key_frame_seq;
  bool first_pkt_sent;
  bool first_pkt_recv;
  uint32_t ehsnr;
  kosu_ts_t last_received_at;
  uint16_t last_received_ts;
  uint16_t received_seq_max;
  kosu_ts_t last_to_user_at; /* 0: nothing delivered yet */
  uint16_t last_to_user_ts;
  uint16_t last_to_user_seq;
  /* The order of the frames handed over: the last one's full number and when, once one has
   * been (kept over a reset that keeps the sender's numbering). */
  bool to_user_any;
  uint32_t to_user_frame_seq;
  kosu_ts_t to_user_frame_at;
  uint32_t latest_local_remote_ts_ratio;
  uint8_t target_ratio; /* FEC ratio of the high stream */
  /* Receive quality of a receiving stream: the window being filled and the one before it,
   * swapped by the voice-quality report (which makes the old one on its first pass). */
  net_rcv_analyzer_t *current_net_rcv_quality;
  net_rcv_analyzer_t *old_net_rcv_quality;
  seq_lost_calculator_t *lost_calculator;
  jitter_calculator_t jitter_calculator;
  kosu_ts_t next_idr_should_at;
  kosu_ts_t next_retrans_req_should_at;
  bool retrans_req_sent;     /* next_retrans_req_should_at holds a real time */
  recv_ssrc_t ssrc_guard;    /* survives the stream's resets */
  uint32_t n_frames_dropped; /* received frames given up, never handed over; never reset */
  /* Good/bad-picture bookkeeping: the last frames handed to the receiver statistics. */
  uint32_t last_goodbad_complete_seq;
  uint32_t last_goodbad_continuous_seq;
  bool goodbad_reported;
  kosu_ts_t next_goodbad_check_at;
  struct ZeltuBcmStatistics *bcm_stat; /* receiving stream 0 with downlink estimation */
  kosu_dynamic_bytes_t pkt_pool[VIDEO_PKT_POOL];
  uint32_t pkt_pool_n;
  kosu_dynamic_bytes_t *spare_tables[VIDEO_SPARE_TABLES];
  uint32_t spare_tables_n;
};
typedef user_video_stream user_video_stream_t;

void video_stream_send_goodbad_pic(user_video_stream_t *stream, struct video_frame *frame,
                                   bool continuous, const kosu_ts_t *now);
void video_stream_check_send_goodbad_pic(user_video_stream *stream, const kosu_ts_t *now);
/* One received packet for the receiver statistics (a no-op unless they run). */
void video_stream_send_bandwidth_est(user_video_stream *stream, const struct PVideoData4 *video,
                                     bool is_original, const kosu_ts_t *now);

/* streams[stream_id] (0 or 1), made and bound to owner when missing and create is set. */
user_video_stream *video_streams_get(user_video_stream **streams, uint8_t stream_id, int create,
                                     const video_stream_owner_t *owner);
void video_streams_cleanup(user_video_stream *streams[2], bool should_free);
void video_stream_reset(user_video_stream *stream, bool reset_seq);
video_frame *video_stream_insert_video_packet(user_video_stream *stream, struct PVideoData4 *pkt,
                                              int copy, const kosu_ts_t *now);
/* 0, or -1 for NULL or a frame outside the stream's window. */
int video_stream_remove_frame(user_video_stream *stream, video_frame *frame);
void video_stream_delete_frame(user_video_stream *stream, video_frame *frame);
video_frame *video_frames_q_get_min_seq_frame(rtc_video_frames_t *q);

/* owner may be NULL: a sending stream bound to nothing. */
void video_stream_init(user_video_stream *stream, uint8_t stream_id,
                       const video_stream_owner_t *owner);
bool video_frame_is_generic(const video_frame *frame);
video_frame *video_frames_q_next_frame(rtc_video_frames_t *q, const video_frame *frame);
video_frame *video_frames_q_prev_frame(rtc_video_frames_t *q, const video_frame *frame);
video_frame *video_stream_find_frame_by_pkt_seq(user_video_stream *stream, uint16_t seq);
video_frame *video_stream_try_find_frame_by_pkt_seq(user_video_stream *stream, uint16_t seq);
void video_stream_pkt_seq_move_forward(user_video_stream *stream, uint16_t seq);
void video_stream_pkt_seq_auto_forward(user_video_stream *stream, video_frame *frame,
                                       uint16_t index_start);
/* The sequences due for a retransmission request now (at most max), by the per-sequence
 * schedule; rtt_ms is the edge-server round trip. */
uint32_t video_stream_collect_rexfer_seqs(user_video_stream *stream, uint32_t rtt_ms, kosu_ts_t now,
                                          uint16_t *out, uint32_t max);
/* Whether a key frame may be asked for now; when so the stream starts waiting for one and the
 * next request is held back by the round trip. */
bool video_stream_intra_request_due(user_video_stream *stream, uint32_t rtt_ms, kosu_ts_t now);
/* Through the owner's table: one PVideoRtcpFeedback of uri to the stream's peer; the bytes
 * sent, or -1 (no table, or a sending stream). */
int video_stream_send_feedback(user_video_stream *stream, uint16_t uri, const uint8_t *payload,
                               size_t len, int hint);
uint32_t video_stream_rtt_ms(const user_video_stream *stream);

#ifdef __cplusplus
}
#endif

#endif /* VIDEO_STREAM_H */
