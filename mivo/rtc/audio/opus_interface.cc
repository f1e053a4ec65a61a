// The Opus wrapper over libopus: instances, settings, encode with DTX, decode and
// concealment, and the packet queries.
#include "opus_interface.h"

#include <opus/opus.h>

#include "kosu_mm.h"

// Wraps libopus encoders and decoders in heap instances that add a little state of their own. The
// encoder remembers whether it is in DTX so that repeated silence packets are reported as nothing
// to send. The decoder remembers DTX to label its output, and the length of its last output so
// that a lost frame can be concealed at the same size. Normal decoding, forward error correction
// (FEC) and concealment share that state, so calls must follow stream order. The packet queries
// read only the payload and need no instance.
int16_t ZeltuRtcOpus_EncoderCreate(ZeltuRtcOpusEncInst **inst, int32_t sample_rate,
                                   int32_t channels, int32_t application) {
  if (!inst) return -1;
  static constexpr int kApps[3] = {OPUS_APPLICATION_VOIP, OPUS_APPLICATION_AUDIO,
                                   OPUS_APPLICATION_RESTRICTED_LOWDELAY};
  // The value indexes kApps directly, so anything outside 0 to 2 has to be refused before the
  // lookup.
  if (application < 0 || application > 2) return -1;
  auto *st = static_cast<ZeltuRtcOpusEncInst *>(kosu_calloc(1, sizeof(ZeltuRtcOpusEncInst)));
  int error = OPUS_OK;
  st->encoder = opus_encoder_create(sample_rate, channels, kApps[application], &error);
  // On failure everything made so far is released and *inst is left untouched.
  if (!st->encoder || error != OPUS_OK) {
    if (st->encoder) opus_encoder_destroy(st->encoder);
    kosu_free(st);
    return -1;
  }
  *inst = st;
  return 0;
}

int16_t ZeltuRtcOpus_EncoderFree(ZeltuRtcOpusEncInst *inst) {
  if (!inst) return -1;
  // The libopus encoder goes first, because its only pointer lives in the wrapper freed next.
  opus_encoder_destroy(inst->encoder);
  kosu_free(inst);
  return 0;
}

// Returns the bytes to send, 0 when the packet should be skipped, or -1. Successive libopus
// results of 40, 1, 1, 35 come back as 40, 1, 0, 35.
int ZeltuRtcOpus_Encode(ZeltuRtcOpusEncInst *inst, const int16_t *audio_in, size_t samples,
                        size_t length_encoded_buffer, uint8_t *encoded) {
  if (!inst || !audio_in || !encoded) return -1;
  if (samples > ZELTU_OPUS_MAX_ENCODE_SAMPLES) return -1;
  // libopus takes a signed 32-bit size, so a larger buffer is simply used up to 32767 bytes.
  const opus_int32 cap = length_encoded_buffer > 32767 ? 32767 : (opus_int32)length_encoded_buffer;
  const int res = opus_encode(inst->encoder, audio_in, (int)samples, encoded, cap);
  if (res == 1) {
    // The first DTX frame after speech is sent; the ones after it carry nothing new.
    if (inst->in_dtx_mode) return 0;
    inst->in_dtx_mode = 1;
    return 1;
  }
  if (res >= 2) {
    inst->in_dtx_mode = 0;
    return res;
  }
  return -1;
}

// The value is typed opus_int32 because opus_encoder_ctl is variadic and reads exactly that type.
// libopus's own status is passed through, 0 for success, while a null instance gives -1.
static int16_t enc_ctl(ZeltuRtcOpusEncInst *inst, int request, opus_int32 v) {
  if (!inst) return -1;
  return (int16_t)opus_encoder_ctl(inst->encoder, request, v);
}

int16_t ZeltuRtcOpus_SetBitRate(ZeltuRtcOpusEncInst *inst, int32_t rate) {
  return enc_ctl(inst, OPUS_SET_BITRATE_REQUEST, rate);
}
int16_t ZeltuRtcOpus_SetComplexity(ZeltuRtcOpusEncInst *inst, int32_t complexity) {
  return enc_ctl(inst, OPUS_SET_COMPLEXITY_REQUEST, complexity);
}
// Puts the signal hint back to automatic before turning DTX off. If the first request fails, the
// DTX setting is left as it was.
int16_t ZeltuRtcOpus_DisableDtx(ZeltuRtcOpusEncInst *inst) {
  const int16_t r = enc_ctl(inst, OPUS_SET_SIGNAL_REQUEST, OPUS_AUTO);
  return r == 0 ? enc_ctl(inst, OPUS_SET_DTX_REQUEST, 0) : r;
}
// Sets the voice hint as well as DTX, replacing any type chosen earlier through
// ZeltuRtcOpus_SetSignalType.
int16_t ZeltuRtcOpus_EnableDtx(ZeltuRtcOpusEncInst *inst) {
  const int16_t r = enc_ctl(inst, OPUS_SET_SIGNAL_REQUEST, OPUS_SIGNAL_VOICE);
  return r == 0 ? enc_ctl(inst, OPUS_SET_DTX_REQUEST, 1) : r;
}

int16_t ZeltuRtcOpus_SetSignalType(ZeltuRtcOpusEncInst *inst, int32_t type) {
  return enc_ctl(inst, OPUS_SET_SIGNAL_REQUEST, type);
}
// The length goes to libopus unchanged, so it must be one of its OPUS_FRAMESIZE constants, not a
// count of milliseconds.
int16_t ZeltuRtcOpus_SetFrameLength(ZeltuRtcOpusEncInst *inst, int32_t length) {
  return enc_ctl(inst, OPUS_SET_EXPERT_FRAME_DURATION_REQUEST, length);
}
int16_t ZeltuRtcOpus_SetPacketLossRate(ZeltuRtcOpusEncInst *inst, int32_t loss_rate) {
  return enc_ctl(inst, OPUS_SET_PACKET_LOSS_PERC_REQUEST, loss_rate);
}
// Picks the narrowest Opus bandwidth that covers the playback rate, with inclusive limits: 16000
// gives wideband, 16001 superwideband, and anything above 24000 fullband.
int16_t ZeltuRtcOpus_SetMaxPlaybackRate(ZeltuRtcOpusEncInst *inst, int32_t frequency_hz) {
  opus_int32 band = OPUS_BANDWIDTH_FULLBAND;
  if (frequency_hz <= 8000)
    band = OPUS_BANDWIDTH_NARROWBAND;
  else if (frequency_hz <= 12000)
    band = OPUS_BANDWIDTH_MEDIUMBAND;
  else if (frequency_hz <= 16000)
    band = OPUS_BANDWIDTH_WIDEBAND;
  else if (frequency_hz <= 24000)
    band = OPUS_BANDWIDTH_SUPERWIDEBAND;
  return enc_ctl(inst, OPUS_SET_MAX_BANDWIDTH_REQUEST, band);
}
// libopus adds the redundant data only when the expected loss is above zero, so
// ZeltuRtcOpus_SetPacketLossRate has to be set too.
int16_t ZeltuRtcOpus_EnableFec(ZeltuRtcOpusEncInst *inst) {
  return enc_ctl(inst, OPUS_SET_INBAND_FEC_REQUEST, 1);
}
int16_t ZeltuRtcOpus_DisableFec(ZeltuRtcOpusEncInst *inst) {
  return enc_ctl(inst, OPUS_SET_INBAND_FEC_REQUEST, 0);
}

int16_t ZeltuRtcOpus_DecoderCreate(ZeltuRtcOpusDecInst **inst, int32_t sample_rate, int channels) {
  if (!inst) return -1;
  auto *st = static_cast<ZeltuRtcOpusDecInst *>(kosu_calloc(1, sizeof(ZeltuRtcOpusDecInst)));
  int error = OPUS_OK;
  st->decoder = opus_decoder_create(sample_rate, channels, &error);
  if (!st->decoder || error != OPUS_OK) {
    if (st->decoder) opus_decoder_destroy(st->decoder);
    kosu_free(st);
    return -1;
  }
  st->channels = channels;
  // Gives concealment a length before anything has been decoded: 960 samples are 20 ms at 48 kHz.
  st->prev_decoded_samples = 960;
  st->in_dtx_mode = 0;
  *inst = st;
  return 0;
}

int16_t ZeltuRtcOpus_DecoderFree(ZeltuRtcOpusDecInst *inst) {
  if (!inst) return -1;
  opus_decoder_destroy(inst->decoder);
  kosu_free(inst);
  return 0;
}

// Clears the decoder's signal history and the DTX flag, but keeps the channel count and the last
// output length.
int16_t ZeltuRtcOpus_DecoderInit(ZeltuRtcOpusDecInst *inst) {
  if (!inst) return -1;
  const int r = opus_decoder_ctl(inst->decoder, OPUS_RESET_STATE);
  if (r != OPUS_OK) return (int16_t)r;
  inst->in_dtx_mode = 0;
  return 0;
}

int ZeltuRtcOpus_DecoderChannels(ZeltuRtcOpusDecInst *inst) { return inst ? inst->channels : -1; }

static int clamp_frame(int want, int max_samples) {
  if (want > ZELTU_OPUS_MAX_FRAME_SAMPLES) want = ZELTU_OPUS_MAX_FRAME_SAMPLES;
  return want < max_samples ? want : max_samples;
}

static int decode_native(ZeltuRtcOpusDecInst *inst, const uint8_t *encoded, size_t bytes,
                         int frame_size, int16_t *decoded, int16_t *audio_type, int decode_fec) {
  if (bytes > 0x7FFFFFFF) return -1;
  const int res =
      opus_decode(inst->decoder, encoded, (opus_int32)bytes, decoded, frame_size, decode_fec);
  // A failed decode returns before the DTX flag or *audio_type is touched.
  if (res <= 0) return -1;
  // A one-byte packet marks DTX, reported as type 2; a longer one ends it and reports type 0.
  if (bytes == 1) {
    inst->in_dtx_mode = 1;
    *audio_type = 2;
  } else if (bytes == 0 && inst->in_dtx_mode) {
    *audio_type = 2;
  } else {
    inst->in_dtx_mode = 0;
    *audio_type = 0;
  }
  return res;
}

// Fills in for lost frames, each taken to be as long as the last output: 3 lost frames after 960
// samples ask for 2880. The remembered length is not changed here, so a long gap does not stretch
// the next concealment.
int ZeltuRtcOpus_DecodePlc(ZeltuRtcOpusDecInst *inst, int16_t *decoded, int max_samples,
                           int number_of_lost_frames) {
  if (!inst || !decoded || number_of_lost_frames <= 0) return -1;
  const long want = (long)number_of_lost_frames * inst->prev_decoded_samples;
  // libopus conceals only in multiples of 2.5 ms, so a max_samples that cuts the length to
  // anything else makes the call fail.
  const int frame = clamp_frame(
      want > ZELTU_OPUS_MAX_FRAME_SAMPLES ? ZELTU_OPUS_MAX_FRAME_SAMPLES : (int)want, max_samples);
  if (frame <= 0) return -1;
  const int res = opus_decode(inst->decoder, nullptr, 0, decoded, frame, 0);
  return res <= 0 ? -1 : res;
}

int ZeltuRtcOpus_Decode(ZeltuRtcOpusDecInst *inst, const uint8_t *encoded, size_t encoded_bytes,
                        int16_t *decoded, int max_samples, int16_t *audio_type) {
  if (!inst || !decoded || !audio_type) return -1;
  int res;
  // No payload counts as one lost frame, and the output keeps the type of the current DTX state.
  if (encoded_bytes == 0 || !encoded) {
    res = ZeltuRtcOpus_DecodePlc(inst, decoded, max_samples, 1);
    *audio_type = inst->in_dtx_mode ? 2 : 0;
  } else {
    // libopus refuses a packet longer than the frame size it is given, so a 120 ms packet
    // never runs past a smaller buffer.
    res = decode_native(inst, encoded, encoded_bytes,
                        clamp_frame(ZELTU_OPUS_MAX_FRAME_SAMPLES, max_samples), decoded, audio_type,
                        0);
  }
  // A failure keeps the earlier length, so later concealment still has a usable size.
  if (res >= 0) inst->prev_decoded_samples = res;
  return res;
}

// Recovers the frame before this packet from the redundant copy inside it, so call it before
// ZeltuRtcOpus_Decode gets the same packet. It returns 0 and writes nothing when there is no such
// copy.
int ZeltuRtcOpus_DecodeFec(ZeltuRtcOpusDecInst *inst, const uint8_t *encoded, size_t encoded_bytes,
                           int16_t *decoded, int max_samples, int16_t *audio_type) {
  if (!inst || !decoded || !audio_type) return -1;
  if (ZeltuRtcOpus_PacketHasFec(encoded, encoded_bytes) != 1) return 0;
  // One frame of the packet at the decoder's own rate: counted at 48 kHz, a decoder at a
  // lower rate would get more samples than the lost frame held.
  opus_int32 rate = 48000;
  if (opus_decoder_ctl(inst->decoder, OPUS_GET_SAMPLE_RATE(&rate)) != OPUS_OK) return -1;
  // For 20 ms frames this is 320 at 16 kHz and 960 at 48 kHz.
  const int frame = opus_packet_get_samples_per_frame(encoded, rate);
  if (frame <= 0 || frame > ZELTU_OPUS_MAX_FRAME_SAMPLES || frame > max_samples) return -1;
  const int res = decode_native(inst, encoded, encoded_bytes, frame, decoded, audio_type, 1);
  if (res < 0) return -1;
  inst->prev_decoded_samples = res;
  return res;
}

int ZeltuRtcOpus_PacketHasFec(const uint8_t *payload, size_t payload_length_bytes) {
  // The top bit of the first byte marks a CELT-only packet, which has no SILK layer to carry FEC.
  if (!payload || payload_length_bytes == 0 || (payload[0] & 0x80)) return 0;
  if (payload_length_bytes > 0x7FFFFFFF) return 0;
  int ms = opus_packet_get_samples_per_frame(payload, 48000) / 48;
  if (ms < 10) ms = 10;
  int silk_frames;
  // SILK codes up to 20 ms per frame, so longer Opus frames hold two or three of them.
  switch (ms) {
    case 10:
    case 20:
      silk_frames = 1;
      break;
    case 40:
      silk_frames = 2;
      break;
    case 60:
      silk_frames = 3;
      break;
    default:
      return 0;
  }
  const unsigned char *frames[48];
  opus_int16 sizes[48];
  // Parsing finds where the first frame starts, past the header and any length bytes; 48 is the
  // most frames a packet can hold.
  if (opus_packet_parse(payload, (opus_int32)payload_length_bytes, nullptr, frames, sizes,
                        nullptr) < 0)
    return 0;
  // Below two bytes the frame has no FEC, and this also ensures that the byte read next exists.
  if (sizes[0] < 2) return 0;
  const int channels = opus_packet_get_nb_channels(payload);
  for (int n = 0; n < channels; n++) {
    // Each channel has one voice-activity bit per SILK frame, then its FEC flag, from the top bit
    // down. With one SILK frame the masks are 0x40 and 0x10; with three, 0x10 and 0x01.
    if (frames[0][0] & (0x80 >> ((n + 1) * (silk_frames + 1) - 1))) return 1;
  }
  return 0;
}

int ZeltuRtcOpus_DurationEst(ZeltuRtcOpusDecInst *, const uint8_t *payload,
                             size_t payload_length_bytes) {
  if (!payload || payload_length_bytes == 0 || payload_length_bytes > 0x7FFFFFFF) return 0;
  const int frames = opus_packet_get_nb_frames(payload, (opus_int32)payload_length_bytes);
  if (frames < 0) return 0;
  const int samples = frames * opus_packet_get_samples_per_frame(payload, 48000);
  return (samples < 120 || samples > 5760) ? 0 : samples;
}

// The redundant copy stands for one frame, so the packet's frame count is not multiplied in. The
// result is at 48 kHz, while ZeltuRtcOpus_DecodeFec counts at the decoder's rate.
int ZeltuRtcOpus_FecDurationEst(const uint8_t *payload, size_t payload_length_bytes) {
  if (ZeltuRtcOpus_PacketHasFec(payload, payload_length_bytes) != 1) return 0;
  const int samples = opus_packet_get_samples_per_frame(payload, 48000);
  return (samples < 480 || samples > 5760) ? 0 : samples;
}
