/*
 * audio_mixer.h: the channel's mixer (float sum of the remote users' 20 ms frames) and the
 * fixed-curve limiter applied before the mix is delivered.
 * Service thread only.
 */
#ifndef AUDIO_MIXER_H
#define AUDIO_MIXER_H

#include <stdbool.h>
#include <stdint.h>

#include "audio_jitter.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct audio_mixer_s {
  audio_pcm_param_t param;
  bool is_mixing;
  float *mixed_buff;
  uint32_t mixed_buff_size;
  int16_t *mixed_data;
  uint32_t mixed_data_size;
} audio_mixer_t;

audio_mixer_t *audio_mixer_create(const audio_pcm_param_t *param);
void audio_mixer_destroy(audio_mixer_t *mixer);
void audio_mixer_reset(audio_mixer_t *mixer);
/* 0, or -1 when the frame's rate or size is not the mixer's (it is left out of the mix). */
int audio_mixer_domix(audio_mixer_t *mixer, const int16_t *data, uint32_t data_size,
                      int sample_rate);
void audio_mixer_limit(audio_mixer_t *mixer);
void audio_limit(float *audio_data, int size);
/* Adds audio_data into mix_buffer: 0. */
int audio_mix(float *mix_buffer, const int16_t *audio_data, int audio_data_size);
/* The gain the limiter applies to a sub-frame peak. */
float audio_limiter_gain(float level);
/* The process-wide gain at the end of the last limited frame; tests set it to 1. */
float audio_limiter_last_gain(void);
void audio_limiter_set_last_gain(float gain);

#ifdef __cplusplus
}
#endif

#endif /* AUDIO_MIXER_H */
