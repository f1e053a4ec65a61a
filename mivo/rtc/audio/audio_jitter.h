/*
 * audio_jitter.h: the per-user audio jitter buffer (adaptive start delay, speed-up, silence
 * while rebuffering) over a fixed 2 s byte ring, and the PCM frame parameters it shares with
 * the mixer.
 * Service thread only.
 */
#ifndef AUDIO_JITTER_H
#define AUDIO_JITTER_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_time.h"
#include "ringbuf/ringbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct audio_pcm_param_s {
  uint32_t sample_rate;
  uint16_t channel_num;
  uint16_t duration;    /* ms per frame */
  uint32_t sample_cnt;  /* samples per frame over all channels */
  uint32_t sample_size; /* bytes per frame */
} audio_pcm_param_t;

typedef enum jitter_decision_e {
  JITTER_NULL = 0,
  JITTER_NORMAL = 1,
  JITTER_SPEEDUP = 2,
} jitter_decision_e;

typedef enum jitter_frame_get_result_e {
  GET_NORMAL_FRAME = 0,
  GET_SPEED_FRAME = 1,
  GET_ZERO_FRAME = 2,
} jitter_frame_get_result_e;

typedef struct audio_jitter {
  uint32_t peer_uid;
  audio_pcm_param_t param;
  audio_pcm_param_t param_out;
  float di; /* smoothed inter-arrival, ms */
  float vi; /* smoothed deviation, ms */
  bool ai_mode;
  bool started;
  uint8_t estimate_num;
  uint16_t frame_cnt_inc;
  uint16_t frame_cnt_res_flag;
  uint16_t frame_cnt_res;
  uint16_t frame_cnt;          /* buffered audio in 20 ms units */
  ringbuf_handle_t audio_data; /* 100 output frames (2 s) */
  jitter_decision_e last_decision;
  kosu_ts_t last_packet_receive_ts;
  uint32_t n_dropped;      /* frames thrown away to catch up, in all */
  uint32_t drops_unlogged; /* of those, not yet in a log line */
  uint16_t drop_log_quiet; /* frames taken before the next drop line may go out */
} audio_jitter_t;

audio_jitter_t *audio_jitter_create(const audio_pcm_param_t *param, bool ai_mode,
                                    uint32_t peer_uid);
void audio_jitter_reset(audio_jitter_t *jitter);
void audio_jitter_destory(audio_jitter_t *jitter);
void audio_jitter_statistics(audio_jitter_t *jitter, kosu_ts_t queued_ts);
/* 0, or -1 for a NULL or empty frame (a loss marker) or a full ring. */
int audio_jitter_push_frame(audio_jitter_t *jitter, const char *pcm, uint32_t len);
/* A jitter_frame_get_result_e; `out` always holds `size` bytes afterwards. */
int audio_jitter_get_frame(audio_jitter_t *jitter, char *out, int size);
bool audio_jitter_is_full(const audio_jitter_t *jitter);
bool audio_jitter_is_empty(const audio_jitter_t *jitter);
bool audio_jitter_is_started(const audio_jitter_t *jitter);
/* The target delay in ms the decisions use. */
float audio_jitter_target_ms(const audio_jitter_t *jitter);

#ifdef __cplusplus
}
#endif

#endif /* AUDIO_JITTER_H */
