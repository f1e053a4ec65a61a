/*
 * audio_codec.h: the audio codec table and options, the encoder and decoder wrappers and the
 * downlink echo-processing object, as the service and the channel use them. Built by the
 * media pipeline; until then every call fails (media_pending.cc).
 */
#ifndef AUDIO_CODEC_H
#define AUDIO_CODEC_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_marshalling.h"
#include "service/rtc_service.h"
#include "zeltu_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AUDIO_CODEC_INNER_UNKNOWN 254

/* One row of the codec table. */
typedef struct audio_codec_inst {
  uint8_t packet_type; /* inner codec */
  audio_data_type_e data_type;
  int sample_rate;
  int encode_interval; /* samples per 20 ms frame */
  int channel_number;
} audio_codec_inst;

typedef struct audio_codec_param {
  uint8_t packet_type;
  float min_compress_ratio; /* output sized as pcm_bytes / ratio */
} audio_codec_param_t;

typedef struct acm_encoder {
  audio_codec_param_t codec_param;
} acm_encoder_t;

typedef struct acm_decoder {
  int sample_rate;
  int channel_number;
} acm_decoder_t;

typedef struct audio_downlink_3a audio_downlink_3a_t;
typedef struct rtc_channel_options rtc_channel_options_t;

void audio_codec_option_get_default(audio_codec_option_t *opt);
/* True for NULL; fills a zero duration (20) and channel count (1) in the record. */
bool audio_codec_option_check(audio_codec_option_t *opt);
bool audio_codec_downlink_3a_options_validated(bool enable_downlink_3a,
                                               const audio_codec_option_t *opt);
bool audio_data_length_check(int frame_len, audio_data_type_e data_type,
                             const audio_codec_option_t *opt);
uint8_t audio_codec_to_inner(audio_data_type_e type);
audio_data_type_e audio_codec_to_outer(uint8_t inner);
const audio_codec_inst *audio_codec_inst_get(uint8_t inner);
int audio_codec_get_sample_per_frame(const audio_codec_inst *inst, int duration);
uint8_t audio_codec_to_downlink_3a_inner(audio_codec_type_e type);
bool audio_codec_is_aac(uint8_t inner);

/* Negative on failure, else the encoder's result with the length in *out_len. */
int acm_encode(acm_encoder_t *enc, const int16_t *pcm, uint32_t pcm_bytes, uint8_t *out,
               int *out_len);
/* Bytes of PCM produced, <= 0 on failure; frame_lost conceals the gap first. */
int acm_decode(acm_decoder_t *dec, const uint8_t *in, int16_t in_len, char *out, int *out_len,
               bool frame_lost);

audio_downlink_3a_t *audio_downlink_3a_create(rtc_channel_t *ch, rtc_channel_options_t *options);
int audio_downlink_3a_destroy(audio_downlink_3a_t *self);
int audio_downlink_3a_encode(audio_downlink_3a_t *self, kosu_dynamic_bytes_t *buf, int hdr_len,
                             int align_len);
void audio_downlink_3a_stereo_2_mono_process(uint8_t *payload, size_t *len, uint8_t inner);

#ifdef __cplusplus
}
#endif

#endif /* AUDIO_CODEC_H */
