/* md5.h: the MD5 message digest (RFC 1321). */
#ifndef DEMO_UTILITY_MD5_H
#define DEMO_UTILITY_MD5_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MD5_CTX {
  uint32_t count[2]; /* bits hashed, low word first */
  uint32_t state[4]; /* A, B, C, D */
  uint8_t buffer[64];
} MD5_CTX;

void MD5Init(MD5_CTX *ctx);
void MD5Update(MD5_CTX *ctx, const uint8_t *input, uint32_t len);
void MD5Final(MD5_CTX *ctx, uint8_t digest[16]);
void MD5Transform(uint32_t state[4], const uint8_t block[64]);
/* len in bytes, a multiple of 4. */
void MD5Encode(uint8_t *out, const uint32_t *in, uint32_t len);
void MD5Decode(uint32_t *out, const uint8_t *in, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif
