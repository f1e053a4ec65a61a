// The SDK's G.722 and G.711 under names of their own, so a test or benchmark can link them
// beside spandsp, which exports the same g722_* names.
#ifndef SDK_CODEC_SHIM_H
#define SDK_CODEC_SHIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sdk_g722_enc sdk_g722_enc;
typedef struct sdk_g722_dec sdk_g722_dec;

sdk_g722_enc *sdk_g722_enc_new(void);
void sdk_g722_enc_free(sdk_g722_enc *s);
int sdk_g722_encode_frame(sdk_g722_enc *s, uint8_t *out, const int16_t *pcm, int samples);
sdk_g722_dec *sdk_g722_dec_new(void);
void sdk_g722_dec_free(sdk_g722_dec *s);
int sdk_g722_decode_frame(sdk_g722_dec *s, int16_t *pcm, const uint8_t *in, int bytes, int lost);

unsigned char sdk_linear2alaw(int v);
int sdk_alaw2linear(unsigned char c);
unsigned char sdk_linear2ulaw(int v);
int sdk_ulaw2linear(unsigned char c);
unsigned char sdk_alaw2ulaw(unsigned char c);
unsigned char sdk_ulaw2alaw(unsigned char c);
/* The table-driven frame conversions the codec objects use. */
void sdk_g711_encode_frame(int alaw, const int16_t *pcm, int samples, uint8_t *out);
void sdk_g711_decode_frame(int alaw, const uint8_t *in, int bytes, int16_t *pcm);

#ifdef __cplusplus
}
#endif

#endif
