/*
 * audio_codec.h: the audio codec table and options, the encoder and decoder objects (acm_)
 * that hide Opus, G.711 and G.722 behind one pair of calls, and the downlink echo-processing
 * object as the service and the channel use them.
 * Service thread, except the option checks, which the API calls on the application's thread.
 */
#ifndef AUDIO_CODEC_H
#define AUDIO_CODEC_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_marshalling.h"
#include "zeltu_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AUDIO_CODEC_INNER_UNKNOWN 254

/* The inner packet type carried in every audio frame. */
typedef enum AUDIO_PACKET_TYPE {
  AUDIO_TYPE_PCMU = 0,
  AUDIO_TYPE_PCMA = 8,
  AUDIO_TYPE_G722 = 9,
  AUDIO_TYPE_CN = 13,
  AUDIO_TYPE_AACLC3_2CH = 66,
  AUDIO_TYPE_AACLC3 = 67,
  AUDIO_TYPE_AACLC2_2CH = 68,
  AUDIO_TYPE_AACLC2 = 69,
  AUDIO_TYPE_AACLC1_2CH = 70,
  AUDIO_TYPE_AACLC1 = 71,
  AUDIO_TYPE_HEAAC2 = 72,
  AUDIO_TYPE_HEAAC2_2CH = 73,
  AUDIO_TYPE_AACLC_2CH = 74,
  AUDIO_TYPE_AACLC = 75,
  AUDIO_TYPE_HWAAC = 77,
  AUDIO_TYPE_HEAAC_2CH = 78,
  AUDIO_TYPE_HEAAC = 79,
  AUDIO_TYPE_80 = 80,
  AUDIO_TYPE_82 = 82,
  AUDIO_TYPE_SILKWB = 83,
  AUDIO_TYPE_85 = 85,
  AUDIO_TYPE_LPCNET = 90,
  AUDIO_TYPE_CNWB = 98,
  AUDIO_TYPE_CNSWB = 99,
  AUDIO_TYPE_CNFB = 100,
  AUDIO_TYPE_PCMU_2CH = 110,
  AUDIO_TYPE_PCMA_2CH = 118,
  AUDIO_TYPE_G722_2CH = 119,
  AUDIO_TYPE_OPUS = 120,
  AUDIO_TYPE_OPUSSWB = 121,
  AUDIO_TYPE_OPUSFB = 122,
  AUDIO_TYPE_GENERIC = 253,
  AUDIO_TYPE_UNKNOWN = 254,
} AUDIO_PACKET_TYPE;

/* One row of the codec table. */
typedef struct audio_codec_inst {
  uint8_t packet_type; /* AUDIO_PACKET_TYPE */
  audio_data_type_e data_type;
  int sample_rate;
  int encode_interval; /* samples per channel in 20 ms, or the AAC frame */
  int channel_number;
} audio_codec_inst;
typedef audio_codec_inst audio_codec_inst_t;

#define AUDIO_CODEC_MAP_ROWS 33
extern const audio_codec_inst_t audio_codec_map[AUDIO_CODEC_MAP_ROWS];

typedef struct audio_codec_param {
  audio_codec_type_e codec_type;
  uint8_t packet_type;
  int sample_rate;
  int channel_num;
  int bitrate;
  float min_compress_ratio; /* output sized as pcm_bytes / ratio */
} audio_codec_param_t;

typedef struct acm_encoder acm_encoder_t;
typedef struct acm_decoder acm_decoder_t;
typedef int (*acm_encode_f)(acm_encoder_t *enc, const int16_t *audio_in, uint32_t audio_in_len,
                            uint8_t *audio_out, int *audio_out_len);
typedef int (*acm_decode_f)(acm_decoder_t *dec, const uint8_t *audio_in, int16_t audio_in_len,
                            int16_t *audio_out, int *audio_out_len, bool is_frame_lost);

struct acm_encoder {
  audio_codec_param_t codec_param;
  void *encoder_ptr; /* owned codec state */
  acm_encode_f encode;
};

struct acm_decoder {
  audio_codec_param_t codec_param; /* sample_rate: the rate of the PCM handed out */
  void *decoder_ptr;               /* owned codec state */
  acm_decode_f decode;
};

typedef struct audio_downlink_3a audio_downlink_3a_t;
struct user_audio_stream;

void audio_codec_option_get_default(audio_codec_option_t *opt);
/* True for NULL; fills a zero duration (20) and channel count (1) in the record. Refuses Opus
 * frame durations the Opus encoder cannot produce. */
bool audio_codec_option_check(audio_codec_option_t *opt);
bool audio_codec_downlink_3a_options_validated(bool enable_downlink_3a,
                                               const audio_codec_option_t *opt);
bool audio_data_length_check(int frame_len, audio_data_type_e data_type,
                             const audio_codec_option_t *opt);
/* PCM for the option's encoder: true when frame_len bytes are whole samples on every channel
 * and a frame the encoder codes whole (Opus: 2.5 to 120 ms, at most 2880 samples per channel;
 * G.722: an even sample count). audio_data_length_check's truncating steps pass lengths that
 * would be cut or refused by the encoder later. */
bool audio_pcm_length_check(int frame_len, const audio_codec_option_t *opt);
uint8_t audio_codec_to_inner(audio_data_type_e type);
audio_data_type_e audio_codec_to_outer(uint8_t inner);
const audio_codec_inst *audio_codec_inst_get(uint8_t inner);
uint16_t audio_codec_get_sample_per_frame(const audio_codec_inst *inst, int duration);
uint8_t audio_codec_to_downlink_3a_inner(audio_codec_type_e type);
bool audio_codec_is_downlink_3a(uint8_t inner);
bool audio_codec_is_aac(uint8_t inner);
uint8_t audio_get_codec_type_for_encoder(audio_codec_type_e type, int sample_rate, int channels);
audio_codec_type_e audio_get_codec_type_for_decoder(uint8_t inner);

acm_encoder_t *acm_encoder_create(audio_codec_type_e codec_type, int sample_rate, int channel_num);
/* The encoded byte count (0 possible for Opus DTX) or -1; for Opus *out_len holds the capacity
 * on entry. */
int acm_encode(acm_encoder_t *enc, const int16_t *pcm, uint32_t pcm_bytes, uint8_t *out,
               int *out_len);
void acm_encoder_destroy(acm_encoder_t *enc);
acm_decoder_t *acm_decoder_create(uint8_t packet_type, int sample_rate, int channel_num);
/* PCM bytes written (also in *out_len) or -1. *out_len holds the capacity of out in bytes on
 * entry; a frame that does not fit is refused, never written past it. frame_lost conceals the
 * gap first. */
int acm_decode(acm_decoder_t *dec, const uint8_t *in, int16_t in_len, int16_t *out, int *out_len,
               bool frame_lost);
void acm_decoder_destroy(acm_decoder_t *dec);

/* mic: the sending stream whose encoder codes the microphone half; dumps go to dump_dir
 * (NULL or empty: the working directory). */
audio_downlink_3a_t *audio_downlink_3a_create(const struct user_audio_stream *mic,
                                              const char *dump_dir,
                                              const rtc_channel_options_t *options);
/* 0, or -1 for NULL (encode also for a buffer shorter than its header and alignment). */
int audio_downlink_3a_destroy(audio_downlink_3a_t *self);
int audio_downlink_3a_encode(audio_downlink_3a_t *self, kosu_dynamic_bytes_t *buf, int hdr_len,
                             int align_len);
void audio_downlink_3a_stereo_2_mono_process(uint8_t *payload, size_t *len, uint8_t inner);
/* Interleaves two signals of data_len bytes each into out (2 * data_len bytes), mic first. */
void audio_downlink_3a_mono_2_stereo_process(const int16_t *mic, const int16_t *ref,
                                             size_t data_len, int16_t *out);

#ifdef __cplusplus
}
#endif

#endif /* AUDIO_CODEC_H */
