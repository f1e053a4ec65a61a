/*
 * opus_interface.h: a thin wrapper over libopus (ZeltuRtcOpus_): encoder and decoder
 * instances with the DTX bookkeeping, concealment and the packet queries.
 * Any thread; an instance is used by one thread at a time.
 */
#ifndef OPUS_INTERFACE_H
#define OPUS_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OpusEncoder OpusEncoder;
typedef struct OpusDecoder OpusDecoder;

typedef struct ZeltuRtcOpusEncInst {
  OpusEncoder *encoder;
  int in_dtx_mode;
} ZeltuRtcOpusEncInst;
typedef ZeltuRtcOpusEncInst OpusEncInst;

typedef struct ZeltuRtcOpusDecInst {
  OpusDecoder *decoder;
  int prev_decoded_samples; /* per channel, of the last good decode */
  int channels;
  int in_dtx_mode;
} ZeltuRtcOpusDecInst;
typedef ZeltuRtcOpusDecInst OpusDecInst;

#define ZELTU_OPUS_MAX_ENCODE_SAMPLES 2880 /* 60 ms at 48 kHz */
#define ZELTU_OPUS_MAX_FRAME_SAMPLES 5760  /* 120 ms at 48 kHz */

int16_t ZeltuRtcOpus_EncoderCreate(ZeltuRtcOpusEncInst **inst, int32_t sample_rate,
                                   int32_t channels, int32_t application);
int16_t ZeltuRtcOpus_EncoderFree(ZeltuRtcOpusEncInst *inst);
/* Bytes of the packet, 0 for a DTX frame that need not be sent, -1 on failure. */
int ZeltuRtcOpus_Encode(ZeltuRtcOpusEncInst *inst, const int16_t *audio_in, size_t samples,
                        size_t length_encoded_buffer, uint8_t *encoded);
int16_t ZeltuRtcOpus_SetBitRate(ZeltuRtcOpusEncInst *inst, int32_t rate);
int16_t ZeltuRtcOpus_SetComplexity(ZeltuRtcOpusEncInst *inst, int32_t complexity);
int16_t ZeltuRtcOpus_DisableDtx(ZeltuRtcOpusEncInst *inst);
int16_t ZeltuRtcOpus_EnableDtx(ZeltuRtcOpusEncInst *inst);
/* OPUS_AUTO, OPUS_SIGNAL_VOICE or OPUS_SIGNAL_MUSIC. */
int16_t ZeltuRtcOpus_SetSignalType(ZeltuRtcOpusEncInst *inst, int32_t type);
/* An OPUS_FRAMESIZE_* value. */
int16_t ZeltuRtcOpus_SetFrameLength(ZeltuRtcOpusEncInst *inst, int32_t length);
/* Expected loss in percent, 0..100. */
int16_t ZeltuRtcOpus_SetPacketLossRate(ZeltuRtcOpusEncInst *inst, int32_t loss_rate);
/* The highest audio frequency the receiver plays, in Hz: the encoder's widest band. */
int16_t ZeltuRtcOpus_SetMaxPlaybackRate(ZeltuRtcOpusEncInst *inst, int32_t frequency_hz);
int16_t ZeltuRtcOpus_EnableFec(ZeltuRtcOpusEncInst *inst);
int16_t ZeltuRtcOpus_DisableFec(ZeltuRtcOpusEncInst *inst);

int16_t ZeltuRtcOpus_DecoderCreate(ZeltuRtcOpusDecInst **inst, int32_t sample_rate, int channels);
int16_t ZeltuRtcOpus_DecoderFree(ZeltuRtcOpusDecInst *inst);
/* Back to the state of a new decoder; 0, or negative on failure. */
int16_t ZeltuRtcOpus_DecoderInit(ZeltuRtcOpusDecInst *inst);
/* The channel count, or -1 for NULL. */
int ZeltuRtcOpus_DecoderChannels(ZeltuRtcOpusDecInst *inst);
/* Samples per channel decoded into `decoded`, which holds max_samples per channel; -1 on
 * failure or when the frame would not fit. */
int ZeltuRtcOpus_Decode(ZeltuRtcOpusDecInst *inst, const uint8_t *encoded, size_t encoded_bytes,
                        int16_t *decoded, int max_samples, int16_t *audio_type);
/* As ZeltuRtcOpus_Decode, for frames that were lost. */
int ZeltuRtcOpus_DecodePlc(ZeltuRtcOpusDecInst *inst, int16_t *decoded, int max_samples,
                           int number_of_lost_frames);
/* The frame before this packet, rebuilt from the packet's in-band FEC data: samples per
 * channel decoded (at the decoder's rate), 0 when the packet has none, -1 on failure or when
 * the frame would not fit max_samples. */
int ZeltuRtcOpus_DecodeFec(ZeltuRtcOpusDecInst *inst, const uint8_t *encoded, size_t encoded_bytes,
                           int16_t *decoded, int max_samples, int16_t *audio_type);
/* 1 or 0. */
int ZeltuRtcOpus_PacketHasFec(const uint8_t *payload, size_t payload_length_bytes);
/* Samples per channel the packet (or its FEC) holds, 0 when unknown or out of range. */
int ZeltuRtcOpus_DurationEst(ZeltuRtcOpusDecInst *inst, const uint8_t *payload,
                             size_t payload_length_bytes);
int ZeltuRtcOpus_FecDurationEst(const uint8_t *payload, size_t payload_length_bytes);

#ifdef __cplusplus
}
#endif

#endif /* OPUS_INTERFACE_H */
