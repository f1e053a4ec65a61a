// Downlink two-channel audio: microphone and echo reference encoded into one frame (G.722
// nibble-interleaved, G.711 sample-interleaved), the receiver's reduction to the microphone
// half, and the optional PCM dumps of both signals.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "audio_codec.h"
#include "audio_stream.h"
#include "kosu_mm.h"
#include "rtc_log.h"

// Two signals, microphone and reference, arrive as interleaved 16-bit PCM and leave as one coded
// frame written over the same packet buffer. G.722 needs a separate encoder run for each signal
// and then mixes the two code streams by nibble, whereas G.711 is coded in one pass with the
// interleaving kept. The microphone encoder is borrowed from the sending stream, which must
// outlive this object; the reference encoder, scratch buffer and dump descriptors are owned. The
// scratch is reused within a call, so calls on one object must not overlap.
struct audio_downlink_3a {
  const user_audio_stream *mic;
  acm_encoder_t *ref_acm_encoder;
  audio_codec_type_e codec;
  uint8_t *buffer;
  uint32_t buffer_len; /* twice one configured frame of two-channel PCM */
  int mic_fd, ref_fd;  /* -1: no dump */
};

namespace {

// Dumps go to the log directory only, never through a link someone left there.
int open_dump(const char *log_dir, const char *name) {
  const char *dir = log_dir && log_dir[0] ? log_dir : ".";
  char path[512];
  const int n = snprintf(path, sizeof(path), "%s/%s", dir, name);
  // snprintf returns the length it wanted to write, so a value of 512 or more means the path was
  // cut and would name another file.
  if (n <= 0 || (size_t)n >= sizeof(path)) return -1;
  return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void dump(int fd, const uint8_t *p, size_t n) {
  // write may take only part of the data, so the rest is retried. An error ends the dump quietly
  // and encoding goes on; a descriptor of -1 writes nothing.
  while (fd >= 0 && n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= (size_t)w;
  }
}

// [mic, ref, mic, ref ...] int16 pairs into [mic ...][ref ...] in out.
void deinterleave(const uint8_t *pcm, size_t bytes, uint8_t *out) {
  // Four bytes make one pair: 1280 bytes give 320 pairs, with the reference half starting at byte
  // 640 of out. The two buffers must not overlap.
  const size_t pairs = bytes / 4;
  auto *mic = reinterpret_cast<int16_t *>(out);
  auto *ref = reinterpret_cast<int16_t *>(out + pairs * 2);
  for (size_t i = 0; i < pairs; i++) {
    int16_t m, r;
    // Copied bytewise because the PCM follows a header of arbitrary length and may not be aligned
    // for int16_t.
    memcpy(&m, pcm + 4 * i, 2);
    memcpy(&r, pcm + 4 * i + 2, 2);
    mic[i] = m;
    ref[i] = r;
  }
}

}  // namespace

extern "C" {

audio_downlink_3a_t *audio_downlink_3a_create(const user_audio_stream *mic, const char *dump_dir,
                                              const rtc_channel_options_t *options) {
  if (!options) return nullptr;
  const audio_codec_option_t &o = options->audio_codec_opt;
  const audio_codec_type_e t = o.audio_codec_type;
  if (t != AUDIO_CODEC_TYPE_G722 && t != AUDIO_CODEC_TYPE_G711A && t != AUDIO_CODEC_TYPE_G711U)
    return nullptr;
  const int channels = o.pcm_channel_num > 0 ? o.pcm_channel_num : 1;
  const int duration = o.pcm_duration > 0 ? o.pcm_duration : 20;
  // For one channel at 16000 Hz and 20 ms this is 16000 * 20 / 1000 * 4 = 1280 bytes.
  const uint64_t len =
      (uint64_t)channels * (uint64_t)o.pcm_sample_rate * (uint64_t)duration / 1000 * 4;
  if (len == 0 || len > UINT16_MAX * 2u) return nullptr;
  auto *self = static_cast<audio_downlink_3a_t *>(kosu_calloc(1, sizeof(audio_downlink_3a_t)));
  self->mic = mic;
  self->codec = t;
  // Must precede any failure exit: the zero left by calloc is a valid descriptor, which the
  // destroy call would close.
  self->mic_fd = self->ref_fd = -1;
  self->buffer_len = (uint32_t)len;
  self->buffer = static_cast<uint8_t *>(kosu_calloc(1, self->buffer_len));
  self->ref_acm_encoder = acm_encoder_create(t, o.pcm_sample_rate, o.pcm_channel_num);
  if (!self->ref_acm_encoder) {
    audio_downlink_3a_destroy(self);
    return nullptr;
  }
  // A dump that cannot be opened does not fail the creation; encoding writes dumps only when both
  // files are open.
  if (options->enable_audio_downlink_aec_pcm_dump) {
    self->mic_fd = open_dump(dump_dir, "micin.pcm");
    self->ref_fd = open_dump(dump_dir, "ref.pcm");
  }
  return self;
}

int audio_downlink_3a_destroy(audio_downlink_3a_t *self) {
  if (!self) {
    RTC_LOGE(LM_CODEC, "[Dlink] download3a handle null.\n");
    return -1;
  }
  if (self->mic_fd >= 0) close(self->mic_fd);
  if (self->ref_fd >= 0) close(self->ref_fd);
  // May be null when creation failed halfway. The microphone encoder is left alone because the
  // stream owns it.
  acm_encoder_destroy(self->ref_acm_encoder);
  kosu_free(self->buffer);
  kosu_free(self);
  return 0;
}

int audio_downlink_3a_encode(audio_downlink_3a_t *self, kosu_dynamic_bytes_t *buf, int hdr_len,
                             int align_len) {
  if (!self) {
    RTC_LOGE(LM_CODEC, "[Dlink] download3a handle null.\n");
    return -1;
  }
  if (!buf || !buf->values || hdr_len < 0 || align_len < 0 || buf->count < hdr_len + align_len)
    return -1;
  auto *bytes = static_cast<uint8_t *>(buf->values);
  // The buffer is laid out as header, alignment gap, PCM. Coded bytes are later written straight
  // after the header, over the gap.
  uint8_t *pcm = bytes + hdr_len + align_len;
  const size_t p = (size_t)(buf->count - hdr_len - align_len);
  // The scratch holds two configured frames; a longer frame would not fit in it.
  if (p == 0 || p % 4 != 0 || p > self->buffer_len) {
    RTC_LOG_RATELIMITED(LM_CODEC, RTC_LOG_ERROR, 1000, 5,
                        "[Dlink] frame of %zu bytes refused, at most %u\n", p, self->buffer_len);
    return -1;
  }
  const bool dumping = self->mic_fd >= 0 && self->ref_fd >= 0;
  acm_encoder_t *mic_enc = self->mic ? self->mic->acm_encoder : nullptr;
  if (!mic_enc) return -1;
  if (self->codec == AUDIO_CODEC_TYPE_G722) {
    deinterleave(pcm, p, self->buffer);
    // The split signals move back into the packet so that the scratch is free to receive the
    // codes.
    memcpy(pcm, self->buffer, p);
    const size_t half = p / 2;
    if (dumping) {
      dump(self->mic_fd, pcm, half);
      dump(self->ref_fd, pcm + half, half);
    }
    int n = (int)(self->buffer_len / 2);
    if (acm_encode(mic_enc, reinterpret_cast<const int16_t *>(pcm), (uint32_t)half, self->buffer,
                   &n) < 0)
      return -1;
    // Each encoder gets its own half of the scratch, and unequal code lengths are refused because
    // the loop below pairs the bytes one to one.
    int m = (int)(self->buffer_len / 2);
    if (acm_encode(self->ref_acm_encoder, reinterpret_cast<const int16_t *>(pcm + half),
                   (uint32_t)half, self->buffer + self->buffer_len / 2, &m) < 0 ||
        m != n)
      return -1;
    const uint8_t *mic = self->buffer;
    const uint8_t *ref = self->buffer + self->buffer_len / 2;
    uint8_t *o = bytes + hdr_len;
    for (int i = 0; i < n; i++) {
      // High nibbles share the first byte and low nibbles the second: mic 0xAB with ref 0xCD gives
      // 0xAC, 0xBD.
      o[2 * i] = (uint8_t)((mic[i] & 0xF0) | (ref[i] >> 4));
      o[2 * i + 1] = (uint8_t)((mic[i] << 4) | (ref[i] & 0x0F));
    }
    buf->count = (uint16_t)(hdr_len + 2 * n);
    return 0;
  }
  if (self->codec == AUDIO_CODEC_TYPE_G711A || self->codec == AUDIO_CODEC_TYPE_G711U) {
    if (dumping) {
      // Needed for the dumps alone; the encoder below reads the interleaved PCM and overwrites
      // this scratch.
      deinterleave(pcm, p, self->buffer);
      dump(self->mic_fd, self->buffer, p / 2);
      dump(self->ref_fd, self->buffer + p / 2, p / 2);
    }
    int n = (int)self->buffer_len;
    // G.711 codes each sample on its own into one byte, so mic and ref bytes stay alternating and
    // the reference encoder is not needed.
    if (acm_encode(mic_enc, reinterpret_cast<const int16_t *>(pcm), (uint32_t)p, self->buffer, &n) <
            0 ||
        n < 0 || (size_t)n > p / 2)
      return -1;
    memcpy(bytes + hdr_len, self->buffer, (size_t)n);
    buf->count = (uint16_t)(hdr_len + n);
    return 0;
  }
  RTC_LOGE(LM_CODEC, "[Dlink] download3a unsupport codec=%d.\n", (int)self->codec);
  return -1;
}

// Works in place, which is possible because each write lands at or before the bytes being read.
// Other packet types leave payload and length untouched, and an odd last byte is dropped.
void audio_downlink_3a_stereo_2_mono_process(uint8_t *payload, size_t *len, uint8_t inner) {
  if (!payload || !len) return;
  const size_t n = *len / 2;
  if (inner == AUDIO_TYPE_PCMU_2CH || inner == AUDIO_TYPE_PCMA_2CH) {
    for (size_t i = 0; i < n; i++) payload[i] = payload[2 * i];
  } else if (inner == AUDIO_TYPE_G722_2CH) {
    // Reverses the nibble mix of the encoder: 0xAC, 0xBD gives back the microphone byte 0xAB.
    for (size_t i = 0; i < n; i++)
      payload[i] = (uint8_t)((payload[2 * i] & 0xF0) | (payload[2 * i + 1] >> 4));
  } else {
    return;
  }
  *len = n;
}

void audio_downlink_3a_mono_2_stereo_process(const int16_t *mic, const int16_t *ref,
                                             size_t data_len, int16_t *out) {
  if (!mic || !ref || !out) return;
  // data_len counts the bytes of one signal, so 640 makes 320 pairs; out must not overlap the
  // inputs.
  for (size_t i = 0; i < data_len / 2; i++) {
    out[2 * i] = mic[i];
    out[2 * i + 1] = ref[i];
  }
}

}  // extern "C"
