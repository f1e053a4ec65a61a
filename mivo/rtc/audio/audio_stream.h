/*
 * audio_stream.h: an audio stream of a channel (its own sending stream) or of a remote user,
 * with its packet ring, jitter buffer and the channel's mixer. Built by the media pipeline;
 * until then every call fails (media_pending.cc).
 */
#ifndef AUDIO_STREAM_H
#define AUDIO_STREAM_H

#include <stdbool.h>
#include <stdint.h>

#include "audio/audio_codec.h"
#include "kosu_marshalling.h"
#include "kosu_time.h"
#include "service/rtc_service.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rtc_user rtc_user_t;
typedef struct rtc_user rtc_user;

typedef struct audio_packet {
  uint16_t seq;
  uint32_t sent_ts; /* ms, 32 bits */
  uint8_t codec;
  uint16_t ts;
  kosu_dynamic_bytes_t data;
} audio_packet;

/* Sequence-indexed packet ring. */
typedef struct rtc_audio_frames {
  uint32_t count;
  int32_t min_seq;
  int32_t max_seq;
  uint32_t capacity;
  audio_packet **pkts;
} rtc_audio_frames_t;

typedef struct audio_stream_stat {
  uint32_t downlink_process_total_cost_ms;
  uint32_t downlink_frame_total;
} audio_stream_stat_t;

typedef struct audio_jitter audio_jitter_t;
typedef struct audio_mixer audio_mixer_t;

typedef struct user_audio_stream {
  rtc_user_t *user; /* NULL for the channel's own sending stream */
  rtc_channel_t *ch;
  rtc_audio_frames_t audio_frames_q;
  int32_t frm_seq;
  int32_t received_seq_max;
  uint16_t pkt_seq;
  uint32_t ssrc;
  audio_stream_stat_t stat;
  audio_jitter_t *jitter;
} user_audio_stream;
typedef user_audio_stream user_audio_stream_t;

typedef struct audio_pcm_param {
  int sample_rate;
  int channel_number;
  int samples_per_frame;
  int bytes_per_frame;
} audio_pcm_param_t;

void audio_stream_init(user_audio_stream *stream, rtc_channel_t *ch, rtc_user_t *user,
                       const kosu_ts_t *now_p);
void audio_stream_reset(user_audio_stream *stream, bool reset_seq);
void audio_stream_cleanup(user_audio_stream *stream);
int audio_stream_init_decoder(user_audio_stream *stream);
void audio_stream_init_jitter_buffer(user_audio_stream *stream);
audio_packet *audio_stream_insert_audio_packet2(user_audio_stream *stream, audio_packet *pkt);
int audio_stream_remove_packet(user_audio_stream *stream, audio_packet *pkt);
audio_packet *audio_frames_q_get_min_seq_packet(rtc_audio_frames_t *q);
void audio_packet_delete(audio_packet *pkt);

bool audio_jitter_is_full(audio_jitter_t *jitter);
bool audio_jitter_is_empty(audio_jitter_t *jitter);
void audio_jitter_statistics(audio_jitter_t *jitter, kosu_ts_t queued_ts);
/* NULL, 0 marks a gap. */
int audio_jitter_push_frame(audio_jitter_t *jitter, const char *pcm, uint32_t len);
/* 0 with a frame, 2 with silence while the buffer fills. */
int audio_jitter_get_frame(audio_jitter_t *jitter, char *out, int size);
void audio_jitter_destory(audio_jitter_t *jitter);

audio_mixer_t *audio_mixer_create(audio_pcm_param_t *param);
void audio_mixer_destroy(audio_mixer_t *mixer);
void audio_mixer_reset(audio_mixer_t *mixer);
void audio_mixer_domix(audio_mixer_t *mixer, int16_t *pcm, int samples, int rate);
void audio_mixer_limit(audio_mixer_t *mixer);

#ifdef __cplusplus
}
#endif

#endif /* AUDIO_STREAM_H */
