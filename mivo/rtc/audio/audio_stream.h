/*
 * audio_stream.h: an audio stream of a channel (its own sending stream) or of a remote user:
 * the window of frames indexed by sequence number, retransmission timer pairs, codec
 * objects, receive-quality analyzers and statistics, and the table of calls through which it
 * meets its owner (the channel). Service thread only.
 */
#ifndef AUDIO_STREAM_H
#define AUDIO_STREAM_H

#include <stdbool.h>
#include <stdint.h>

#include "audio_codec.h"
#include "audio_jitter.h"
#include "audio_mixer.h"
#include "kosu_marshalling.h"
#include "kosu_time.h"
#include "recv_analyzer.h"
#include "recv_ssrc.h"
#include "zeltu_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AUDIO_SEQ_NONE 0xFFFFFFFFu

typedef struct audio_packet {
  uint32_t ts;         /* RTP-clock timestamp */
  kosu_ts_t queued_ts; /* local ms when queued */
  uint16_t sent_ts;    /* low 16 bits of the sender's ms clock */
  uint16_t seq;
  uint8_t codec;             /* AUDIO_PACKET_TYPE */
  kosu_dynamic_bytes_t data; /* empty: a free slot */
} audio_packet;
typedef audio_packet audio_packet_t;

typedef struct rtc_timer_counter_pair {
  kosu_ts_t at;
  int n;
} rtc_timer_counter_pair_t;

/* Sequence-indexed frame window: frame s lives in slot s mod capacity. */
typedef struct rtc_audio_frames {
  uint16_t count;
  uint16_t min_seq, max_seq; /* valid when count > 0 */
  uint16_t min_ts, max_ts;
  uint16_t max_cnt;
  int capacity;
  audio_packet *audio_frames;
  rtc_timer_counter_pair_t *tc_pairs;
  /* A bit per slot, set while it may hold a frame: the searches for the next and previous
   * frame and the emptying skip 64 free slots a word. */
  uint64_t *held;
} rtc_audio_frames_t;

typedef struct audio_xfer_stat {
  uint64_t n_xfer_bytes;
  uint64_t n_xfer_origin_bytes;
  uint64_t n_xfer_retran_bytes;
} audio_xfer_stat_t;

typedef struct audio_stream_stat {
  audio_xfer_stat_t xfer;
  uint32_t n_xfer_frames;
  uint32_t n_overlapped_frames;
  uint32_t n_window_resets;        /* frames too far from the window to keep it */
  uint32_t n_foreign_ssrc_dropped; /* frames of a stray ssrc while the stream's own flowed */
  uint32_t n_ahead_dropped;        /* frames numbered further ahead than the sender can count */
  uint32_t n_retrans_sent, n_retrans_recv;
  uint32_t n_retrans_req_sent, n_retrans_req_recv;
  uint32_t pkt_bytes_max;
  uint32_t n_frames_to_user, n_bytes_to_user;
  audio_xfer_stat_t xfer_6s_base;          /* xfer at the last 6-second snapshot */
  audio_xfer_stat_t xfer_1s_base;          /* xfer at the last one-second update */
  uint16_t kbps, kbps_origin, kbps_retran; /* of the last second */
  kosu_ts_t last_freeze_statistic_at;
  uint32_t freeze_time_2s_cal;
  uint32_t freeze_time_80ms, freeze_time_200ms, freeze_count_80ms, freeze_count_200ms;
  uint32_t freeze_time_80ms_last, freeze_time_200ms_last;
  uint32_t freeze_count_80ms_last, freeze_count_200ms_last;
  uint32_t downlink_process_total_cost_ms;
  uint32_t downlink_frame_total;
  uint32_t peer_uplink_cost_ms;
} audio_stream_stat_t;

typedef struct audio_codec_inst_opt {
  bool is_set;
  audio_codec_inst_t value;
} audio_codec_inst_opt_t;

typedef struct user_audio_stream user_audio_stream;

/* The owner's settings a stream reads when it needs them. */
typedef struct audio_stream_settings {
  audio_codec_option_t codec_opt; /* the encoder's; its rate is the rate Opus is decoded at */
  bool decode;                    /* hand PCM, else the payload as it came */
  bool jitter_buffer;
  bool ai_qos;
  audio_mixer_t *mixer; /* NULL: no mixing */
} audio_stream_settings_t;

/* The owner's side of a stream, filled by the channel; owner is its context. */
typedef struct audio_stream_ops {
  void (*settings)(void *owner, audio_stream_settings_t *out);
  /* An error event for the application. */
  void (*on_error)(void *owner, int code, const char *text);
  /* One frame for the application; data is the callee's to kosu_free. queued: when its
   * packet was queued, NULL for a frame of the jitter buffer. */
  void (*deliver)(void *owner, user_audio_stream *stream, audio_data_type_e type, uint16_t sent_ts,
                  void *data, size_t len, kosu_ts_t now, const kosu_ts_t *queued);
} audio_stream_ops_t;

/* What a stream is bound to when made. */
typedef struct audio_stream_owner {
  const audio_stream_ops_t *ops; /* NULL: no settings (defaults) and nothing delivered */
  void *owner;
  uint32_t peer_uid;
  bool remote; /* a remote user's receiving stream, else the channel's own */
} audio_stream_owner_t;

struct user_audio_stream {
  bool remote;
  uint32_t peer_uid;
  const audio_stream_ops_t *ops;
  void *owner;
  uint32_t snd_seq;
  uint32_t frm_seq; /* local: last given out; remote: next expected; AUDIO_SEQ_NONE */
  uint32_t pkt_seq;
  uint32_t ssrc;
  uint32_t ts_cur;
  rtc_audio_frames_t audio_frames_q;
  audio_stream_stat_t stat;
  uint8_t codec;
  audio_codec_inst_opt_t codec_inst;
  uint16_t frame_rate, frame_interval;
  bool first_pkt_sent, first_pkt_recv;
  uint32_t ehsnr;
  kosu_ts_t last_received_at;
  uint16_t last_received_ts;
  uint16_t received_seq_max;
  kosu_ts_t last_to_user_at;
  uint16_t last_to_user_ts;
  uint32_t last_to_user_seq;
  uint32_t latest_local_remote_ts_ratio;
  kosu_ts_t next_retrans_req_should_at;
  net_rcv_analyzer_t *current_net_rcv_quality;
  net_rcv_analyzer_t *old_net_rcv_quality;
  seq_lost_calculator_t lost_calculator;
  jitter_calculator_t jitter_calculator;
  acm_encoder_t *acm_encoder;
  acm_decoder_t *acm_decoder;
  audio_jitter_t *audio_jitter;
  /* The frame last handed over (or the first one taken) and when: what a sender can have
   * numbered since is bounded from there. */
  bool ahead_base_set;
  uint16_t ahead_base_seq;
  kosu_ts_t ahead_base_at;
  recv_ssrc_t ssrc_guard;     /* survives the stream's resets */
  uint32_t n_arrival_dropped; /* frames refused or thrown away on arrival; never reset */
};
typedef user_audio_stream user_audio_stream_t;

#define AUDIO_QUEUE_CAPACITY_MAX 16384

/* The window's capacity for a configured queue size: out-of-range sizes give the default. */
int audio_stream_queue_capacity(int configured, int dflt);
/* owner may be NULL: a sending stream bound to nothing. */
void audio_stream_init(user_audio_stream *stream, const audio_stream_owner_t *owner);
/* The owner's settings, or the defaults (all off) without a table. */
void audio_stream_get_settings(const user_audio_stream *stream, audio_stream_settings_t *out);
/* Creates the window with an explicit capacity; the channel-less form the tests use. */
void audio_stream_init_window(user_audio_stream *stream, int capacity);
/* 0, or -1 (no codec set, an unsupported one, or no decoder for the jitter buffer). */
int audio_stream_init_encoder(user_audio_stream *stream);
int audio_stream_init_decoder(user_audio_stream *stream);
int audio_stream_init_jitter_buffer(user_audio_stream *stream);
void audio_stream_reset(user_audio_stream *stream, bool reset_seq);
void audio_stream_cleanup(user_audio_stream *stream);
/* Takes pkt's payload; the held slot, or NULL when refused (payload freed). */
audio_packet *audio_stream_insert_audio_packet2(user_audio_stream *stream, audio_packet *pkt);
/* 0, or -1 for NULL or a packet outside the window. */
int audio_stream_remove_packet(user_audio_stream *stream, audio_packet *pkt);
audio_packet *audio_stream_find_packet(user_audio_stream *stream, uint16_t seq);
audio_packet *audio_frames_q_find_packet(rtc_audio_frames_t *q, uint16_t seq);
audio_packet *audio_frames_q_get_min_seq_packet(rtc_audio_frames_t *q);
audio_packet *audio_frames_q_get_max_seq_packet(rtc_audio_frames_t *q);
/* The sequence number, or -1 for an empty queue. */
int audio_frames_q_get_min_seq(const rtc_audio_frames_t *q);
audio_packet *audio_frames_q_next_packet(rtc_audio_frames_t *q, const audio_packet *pkt);
audio_packet *audio_frames_q_prev_packet(rtc_audio_frames_t *q, const audio_packet *pkt);
void audio_stream_frm_seq_move_forward(user_audio_stream *stream, uint16_t seq);
void audio_stream_frm_seq_auto_forward(user_audio_stream *stream, audio_packet *pkt);
void audio_packet_delete(audio_packet *pkt);

#ifdef __cplusplus
}
#endif

#endif /* AUDIO_STREAM_H */
