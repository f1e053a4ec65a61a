// The audio codec manager: encoder and decoder objects over Opus, G.711 and G.722.
#include <string.h>

#include "audio_codec.h"
#include "g711.h"
#include "g722.h"
#include "opus_interface.h"
#include "kosu_mm.h"
#include "rtc_log.h"

namespace {

// Each encoder or decoder object pairs a codec-specific state block with a function pointer chosen
// at creation, and acm_encode and acm_decode check their arguments and jump through that pointer.
// The codec kind stored in codec_param later decides how the state is freed, so it must not change
// during the object's life. Lengths are in bytes at the public calls and become samples per
// channel only where Opus needs them. State carries over from frame to frame in Opus and G.722, so
// one object should serve one stream, in order.
struct opus_encoder_t {
  ZeltuRtcOpusEncInst *encoder_inst_ptr;
};

// A non-null scratch is also the switch: opus_decode_frame resamples exactly when it is set.
struct opus_decoder_t {
  ZeltuRtcOpusDecInst *decoder_inst_ptr;
  int opus_rate;     // the rate libopus runs at; differs from the output rate when resampled
  int16_t *scratch;  // one 120 ms frame at opus_rate, only when resampling
};

// The table holds either the A-law or the µ-law mapping, fixed at creation together with the
// matching encode function.
struct g711_enc_t {
  unsigned char *table;
};

struct g711_dec_t {
  unsigned short *table;
};

// These are the only output rates libopus itself can decode to; acm_decoder_create sends other
// rates through the resampler.
bool opus_rate_supported(int rate) {
  return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

int opus_encode_frame(acm_encoder_t *enc, const int16_t *in, uint32_t in_len, uint8_t *out,
                      int *out_len) {
  auto *st = static_cast<opus_encoder_t *>(enc->encoder_ptr);
  // Bytes become samples per channel: 1280 bytes of stereo give 1280 / 2 / 2 = 320. The channel
  // count is nonzero because acm_encoder_create refuses Opus outside 1 to 2 channels.
  const size_t samples = in_len / (uint32_t)enc->codec_param.channel_num / 2;
  // A negative capacity would turn into a huge value in the size_t cast below, so it is taken as
  // zero.
  const int cap = *out_len > 0 ? *out_len : 0;
  const int r = ZeltuRtcOpus_Encode(st->encoder_inst_ptr, in, samples, (size_t)cap, out);
  // Only negative results are failures; zero bytes is a valid outcome and is returned as such.
  if (r < 0) {
    RTC_LOGE(LM_CODEC, "ZeltuRtcOpus_Encode failed\n");
    *out_len = 0;
    return -1;
  }
  *out_len = r;
  return r;
}

// The capacity in *out_len is not read, so the caller must size the output itself: 640 PCM bytes
// are 320 samples and give 160 code bytes.
int g722_encode_frame(acm_encoder_t *enc, const int16_t *in, uint32_t in_len, uint8_t *out,
                      int *out_len) {
  // One byte per two samples: an odd sample left over would need a byte the caller's
  // buffer (PCM bytes / 4) does not have, so it is dropped.
  *out_len = g722_encode(static_cast<g722_encode_state_t *>(enc->encoder_ptr), out, in,
                         (int)(in_len / 2) & ~1);
  return *out_len;
}

// The conversion takes its length in bytes, not samples, and writes one code byte per sample, so
// 320 bytes of PCM give 160. *out_len is only written, and out must have room for in_len / 2
// bytes.
int g711a_encode_frame(acm_encoder_t *enc, const int16_t *in, uint32_t in_len, uint8_t *out,
                       int *out_len) {
  pcm16_to_alaw(static_cast<g711_enc_t *>(enc->encoder_ptr)->table, (int)in_len, in, out);
  *out_len = (int)(in_len / 2);
  return *out_len;
}

int g711u_encode_frame(acm_encoder_t *enc, const int16_t *in, uint32_t in_len, uint8_t *out,
                       int *out_len) {
  pcm16_to_ulaw(static_cast<g711_enc_t *>(enc->encoder_ptr)->table, (int)in_len, in, out);
  *out_len = (int)(in_len / 2);
  return *out_len;
}

// Linear interpolation from `in_rate` to `out_rate`, interleaved; returns the samples per
// channel written, at most max_out.
int resample_linear(const int16_t *in, int n_in, int in_rate, int16_t *out, int max_out,
                    int out_rate, int channels) {
  if (n_in <= 0) return 0;
  // Multiplying before dividing keeps the precision: 960 samples from 48000 to 44100 Hz give 882.
  long n_out = (long)n_in * out_rate / in_rate;
  if (n_out > max_out) n_out = max_out;
  for (long i = 0; i < n_out; i++) {
    // Output sample i sits at input position i * in_rate / out_rate, split into a whole index k
    // and a fraction. From 48000 to 44100 Hz, i = 1 gives k = 1 and a fraction of 3900 / 44100,
    // about 0.09.
    const long num = i * (long)in_rate;
    const long k = num / out_rate;
    const float frac = (float)(num % out_rate) / (float)out_rate;
    // The last input sample has no right neighbour in this frame and nothing is kept between
    // calls, so it is paired with itself and held.
    const long k1 = k + 1 < n_in ? k + 1 : k;
    for (int c = 0; c < channels; c++) {
      const float a = in[k * channels + c], b = in[k1 * channels + c];
      // The result lies between two int16 values, so the cast cannot overflow.
      out[i * channels + c] = (int16_t)(a + (b - a) * frac);
    }
  }
  return (int)n_out;
}

int opus_decode_frame(acm_decoder_t *dec, const uint8_t *in, int16_t in_len, int16_t *out,
                      int *out_len, bool) {
  auto *st = static_cast<opus_decoder_t *>(dec->decoder_ptr);
  const int ch = dec->codec_param.channel_num;
  // Capacity arrives in bytes for all channels, while the Opus calls count samples per channel:
  // 3840 bytes of stereo are 960.
  const int cap_samples = *out_len / 2 / ch;  // per channel
  int16_t audio_type = 0;
  int n;
  if (!st->scratch) {
    n = ZeltuRtcOpus_Decode(st->decoder_inst_ptr, in, in_len > 0 ? (size_t)in_len : 0, out,
                            cap_samples, &audio_type);
  } else {
    // Decoded at 48 kHz and resampled; the scratch holds a whole 120 ms frame.
    const int m = ZeltuRtcOpus_Decode(st->decoder_inst_ptr, in, in_len > 0 ? (size_t)in_len : 0,
                                      st->scratch, ZELTU_OPUS_MAX_FRAME_SAMPLES, &audio_type);
    // This stays -1 when nothing was decoded or the result would not fit, so both cases end in the
    // common failure branch below.
    n = -1;
    if (m > 0) {
      // Same formula as in resample_linear, checked first so that an oversized frame is refused
      // whole instead of being cut by the clamp there.
      const long need = (long)m * dec->codec_param.sample_rate / st->opus_rate;
      if (need <= cap_samples)
        n = resample_linear(st->scratch, m, st->opus_rate, out, cap_samples,
                            dec->codec_param.sample_rate, ch);
    }
  }
  if (n < 0) {
    RTC_LOGE(LM_CODEC, "ZeltuRtcOpus_Decode failed\n");
    *out_len = 0;
    return -1;
  }
  *out_len = n * ch * 2;
  return *out_len;
}

int g722_decode_frame(acm_decoder_t *dec, const uint8_t *in, int16_t in_len, int16_t *out,
                      int *out_len, bool is_frame_lost) {
  const int n_in = in_len > 0 ? in_len : 0;
  // One code byte expands to two samples, or four PCM bytes, so 160 bytes need 640. The check has
  // to come first because g722_decode is given no capacity.
  if ((long)n_in * 4 > (long)*out_len) {
    RTC_LOGE(LM_CODEC, "g722 frame of %d bytes exceeds %d bytes of output\n", n_in, *out_len);
    *out_len = 0;
    return -1;
  }
  // Of the three decode functions this is the one that passes the loss flag on; the Opus and G.711
  // ones ignore it.
  const int samples = g722_decode(static_cast<g722_decode_state_t *>(dec->decoder_ptr), out, in,
                                  n_in, is_frame_lost);
  *out_len = samples * 2;
  return *out_len;
}

int g711_decode_frame(acm_decoder_t *dec, const uint8_t *in, int16_t in_len, int16_t *out,
                      int *out_len, bool) {
  const int n_in = in_len > 0 ? in_len : 0;
  // Each code byte becomes one 16-bit sample, so 160 bytes need 320 bytes of output; the table
  // lookup is not told the capacity.
  if ((long)n_in * 2 > (long)*out_len) {
    RTC_LOGE(LM_CODEC, "g711 frame of %d bytes exceeds %d bytes of output\n", n_in, *out_len);
    *out_len = 0;
    return -1;
  }
  // A-law and µ-law share the lookup; the table decides.
  alaw_to_pcm16(static_cast<g711_dec_t *>(dec->decoder_ptr)->table, n_in, in, out);
  *out_len = n_in * 2;
  return *out_len;
}

// Inner resources go before the block that points to them. A null state is accepted, which lets
// half-built encoders be destroyed, and clearing the pointer at the end makes a second call
// harmless.
void free_encoder_state(acm_encoder_t *enc) {
  if (!enc->encoder_ptr) return;
  switch (enc->codec_param.codec_type) {
    case AUDIO_CODEC_TYPE_OPUS: {
      auto *st = static_cast<opus_encoder_t *>(enc->encoder_ptr);
      // The instance may be null here, since opus_encoder_setup also comes this way when creating
      // it failed.
      if (st->encoder_inst_ptr) ZeltuRtcOpus_EncoderFree(st->encoder_inst_ptr);
      break;
    }
    case AUDIO_CODEC_TYPE_G711A:
    case AUDIO_CODEC_TYPE_G711U:
      // One release function serves both the A-law and the µ-law table.
      pcm16_alaw_table_deinit(&static_cast<g711_enc_t *>(enc->encoder_ptr)->table);
      break;
    // G.722 keeps its whole state in the block itself, so freeing that block is enough.
    default:
      break;
  }
  kosu_free(enc->encoder_ptr);
  enc->encoder_ptr = nullptr;
}

// Mirrors free_encoder_state, with the Opus resampling scratch as an extra owned buffer.
void free_decoder_state(acm_decoder_t *dec) {
  if (!dec->decoder_ptr) return;
  switch (dec->codec_param.codec_type) {
    case AUDIO_CODEC_TYPE_OPUS: {
      auto *st = static_cast<opus_decoder_t *>(dec->decoder_ptr);
      if (st->decoder_inst_ptr) ZeltuRtcOpus_DecoderFree(st->decoder_inst_ptr);
      kosu_free(st->scratch);
      break;
    }
    case AUDIO_CODEC_TYPE_G711A:
    case AUDIO_CODEC_TYPE_G711U:
      alaw_pcm16_table_deinit(&static_cast<g711_dec_t *>(dec->decoder_ptr)->table);
      break;
    default:
      break;
  }
  kosu_free(dec->decoder_ptr);
  dec->decoder_ptr = nullptr;
}

bool opus_encoder_setup(acm_encoder_t *enc, int sample_rate, int channel_num) {
  auto *st = static_cast<opus_encoder_t *>(kosu_calloc(1, sizeof(opus_encoder_t)));
  // Attached before any call can fail, so that free_encoder_state finds the block and whatever
  // instance it holds.
  enc->encoder_ptr = st;
  const char *fail = nullptr;
  // The chain stops at the first failing step and keeps its message; later settings are not tried
  // on a broken encoder.
  if (ZeltuRtcOpus_EncoderCreate(&st->encoder_inst_ptr, sample_rate == 32000 ? 16000 : sample_rate,
                                 channel_num, 0) < 0)
    fail = "Encoder create failed for Opus";
  else if (ZeltuRtcOpus_SetBitRate(st->encoder_inst_ptr, 64000) < 0)
    fail = "Setting initial bitrate failed for Opus";
  else if (ZeltuRtcOpus_DisableDtx(st->encoder_inst_ptr) < 0)
    fail = "Disable Dtx failed for Opus";
  else if (ZeltuRtcOpus_SetComplexity(st->encoder_inst_ptr, 0) < 0)
    fail = "Setting complexity failed for Opus";
  if (fail) {
    RTC_LOGE(LM_CODEC, "%s\n", fail);
    free_encoder_state(enc);
    return false;
  }
  RTC_LOGN(LM_CODEC, "audio opus_encoder initialized, sample_rate %d, channel_num %d\n",
           sample_rate, channel_num);
  // Set only on success. On failure the state is already freed and the caller is left with just
  // the outer object.
  enc->encode = opus_encode_frame;
  return true;
}

}  // namespace

// Returns an object the caller owns and releases with acm_encoder_destroy, or null for an
// unsupported codec or a failed Opus setup.
acm_encoder_t *acm_encoder_create(audio_codec_type_e codec_type, int sample_rate, int channel_num) {
  auto *enc = static_cast<acm_encoder_t *>(kosu_calloc(1, sizeof(acm_encoder_t)));
  audio_codec_param_t &p = enc->codec_param;
  p.codec_type = codec_type;
  p.packet_type = audio_get_codec_type_for_encoder(codec_type, sample_rate, channel_num);
  p.sample_rate = sample_rate;
  p.channel_num = channel_num;
  p.bitrate = 64000;
  RTC_LOGN(LM_CODEC, "codec_type=%d packet_type=%d sample_rate=%d channel_num=%d\n",
           (int)codec_type, (int)p.packet_type, sample_rate, channel_num);
  switch (codec_type) {
    case AUDIO_CODEC_TYPE_OPUS:
      // Callers size the output by this ratio, so 640 PCM bytes get 320 bytes for Opus and G.711,
      // and 160 for G.722.
      p.min_compress_ratio = 2.0f;
      if (channel_num < 1 || channel_num > 2 ||
          !opus_encoder_setup(enc, sample_rate, channel_num)) {
        // A plain free suffices: either the setup never ran or it has already released its own
        // state.
        kosu_free(enc);
        return nullptr;
      }
      break;
    case AUDIO_CODEC_TYPE_G722: {
      p.min_compress_ratio = 4.0f;
      auto *st = static_cast<g722_encode_state_t *>(kosu_calloc(1, sizeof(g722_encode_state_t)));
      g722_encode_init(st, 64000, sample_rate == 8000 ? G722_SAMPLE_RATE_8000 : 0);
      enc->encoder_ptr = st;
      enc->encode = g722_encode_frame;
      break;
    }
    case AUDIO_CODEC_TYPE_G711A:
    case AUDIO_CODEC_TYPE_G711U: {
      p.min_compress_ratio = 2.0f;
      auto *st = static_cast<g711_enc_t *>(kosu_calloc(1, sizeof(g711_enc_t)));
      if (codec_type == AUDIO_CODEC_TYPE_G711A) {
        pcm16_alaw_tableinit(&st->table);
        enc->encode = g711a_encode_frame;
      } else {
        pcm16_ulaw_tableinit(&st->table);
        enc->encode = g711u_encode_frame;
      }
      enc->encoder_ptr = st;
      break;
    }
    default:
      RTC_LOGE(LM_CODEC, "Unsupported codec type %d\n", (int)codec_type);
      acm_encoder_destroy(enc);
      return nullptr;
  }
  return enc;
}

// Lengths are not checked against the codec here. Opus alone reads *out_len as a capacity; for
// G.722 and G.711 the caller must have sized out by min_compress_ratio.
int acm_encode(acm_encoder_t *enc, const int16_t *pcm, uint32_t pcm_bytes, uint8_t *out,
               int *out_len) {
  if (!enc || !enc->encode || !pcm || !out || !out_len) return -1;
  return enc->encode(enc, pcm, pcm_bytes, out, out_len);
}

void acm_encoder_destroy(acm_encoder_t *enc) {
  if (!enc) return;
  free_encoder_state(enc);
  kosu_free(enc);
}

// The codec kind is derived from the packet type, while rate and channels are the caller's choice
// for the PCM it wants out. The caller owns the result.
acm_decoder_t *acm_decoder_create(uint8_t packet_type, int sample_rate, int channel_num) {
  auto *dec = static_cast<acm_decoder_t *>(kosu_calloc(1, sizeof(acm_decoder_t)));
  audio_codec_param_t &p = dec->codec_param;
  p.codec_type = audio_get_codec_type_for_decoder(packet_type);
  p.packet_type = packet_type;
  p.sample_rate = sample_rate;
  p.channel_num = channel_num;
  p.bitrate = 64000;
  RTC_LOGN(LM_CODEC, "codec_type=%d packet_type=%d sample_rate=%d channel_num=%d\n",
           (int)p.codec_type, (int)packet_type, sample_rate, channel_num);
  switch (p.codec_type) {
    case AUDIO_CODEC_TYPE_OPUS: {
      p.min_compress_ratio = 2.0f;
      auto *st = static_cast<opus_decoder_t *>(kosu_calloc(1, sizeof(opus_decoder_t)));
      // Attached early so that acm_decoder_destroy can release the scratch and the instance if a
      // later step fails.
      dec->decoder_ptr = st;
      const bool ok_args = channel_num >= 1 && channel_num <= 2 && sample_rate > 0;
      // A rate libopus lacks, such as 44100 or 32000, is decoded at 48000 and resampled.
      st->opus_rate = opus_rate_supported(sample_rate) ? sample_rate : 48000;
      // Bad arguments skip the allocation, so channel_num is 1 or 2 when it scales the scratch
      // size.
      if (ok_args && st->opus_rate != sample_rate) {
        RTC_LOGW(LM_CODEC, "opus decodes at %d Hz, resampled to %d Hz\n", st->opus_rate,
                 sample_rate);
        st->scratch = static_cast<int16_t *>(
            kosu_malloc(sizeof(int16_t) * ZELTU_OPUS_MAX_FRAME_SAMPLES * (size_t)channel_num));
      }
      if (!ok_args ||
          ZeltuRtcOpus_DecoderCreate(&st->decoder_inst_ptr, st->opus_rate, channel_num) < 0) {
        RTC_LOGE(LM_CODEC, "Failed to create opus decoder\n");
        acm_decoder_destroy(dec);
        return nullptr;
      }
      dec->decode = opus_decode_frame;
      break;
    }
    case AUDIO_CODEC_TYPE_G722: {
      p.min_compress_ratio = 4.0f;
      auto *st = static_cast<g722_decode_state_t *>(kosu_calloc(1, sizeof(g722_decode_state_t)));
      g722_decode_init(st, 64000, sample_rate == 8000 ? G722_SAMPLE_RATE_8000 : 0);
      dec->decoder_ptr = st;
      dec->decode = g722_decode_frame;
      break;
    }
    case AUDIO_CODEC_TYPE_G711A:
    case AUDIO_CODEC_TYPE_G711U: {
      p.min_compress_ratio = 2.0f;
      auto *st = static_cast<g711_dec_t *>(kosu_calloc(1, sizeof(g711_dec_t)));
      if (p.codec_type == AUDIO_CODEC_TYPE_G711A)
        alaw_pcm16_tableinit(&st->table);
      else
        ulaw_pcm16_tableinit(&st->table);
      dec->decoder_ptr = st;
      dec->decode = g711_decode_frame;
      break;
    }
    default:
      RTC_LOGE(LM_CODEC, "Unsupported codec type %d\n", (int)p.codec_type);
      acm_decoder_destroy(dec);
      return nullptr;
  }
  return dec;
}

int acm_decode(acm_decoder_t *dec, const uint8_t *in, int16_t in_len, int16_t *out, int *out_len,
               bool frame_lost) {
  if (!dec || !dec->decode || !out || !out_len) return -1;
  // A null input is allowed with a length of zero or less, which the decode functions treat as an
  // empty frame.
  if (in_len > 0 && !in) return -1;
  // With a capacity of zero the size checks in the decode functions refuse a frame that would
  // produce output.
  if (*out_len < 0) *out_len = 0;
  return dec->decode(dec, in, in_len, out, out_len, frame_lost);
}

void acm_decoder_destroy(acm_decoder_t *dec) {
  if (!dec) return;
  free_decoder_state(dec);
  kosu_free(dec);
}
