/* bex_gcm_aesni.h: AES-128-GCM on the x86 AES and carry-less multiply instructions, for the
 * packet path; callers fall back to mbedtls where the processor lacks them.
 * Pure functions: any thread. */
#ifndef BEX_GCM_AESNI_H
#define BEX_GCM_AESNI_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Expanded key: 11 round keys, then H, H^2, H^3, H^4 (byte-reversed), 16 bytes each. */
typedef struct bex_gcm_aesni_key {
  uint8_t rk[11][16];
  uint8_t h[4][16];
} bex_gcm_aesni_key_t;

/* True when this build and processor can run the functions below. */
bool bex_gcm_aesni_available(void);
void bex_gcm_aesni_set_key(bex_gcm_aesni_key_t *k, const uint8_t key[16]);
/* out may equal in; tag_len 1..16. */
void bex_gcm_aesni_seal(const bex_gcm_aesni_key_t *k, const uint8_t nonce[12], const uint8_t *ad,
                        size_t ad_len, const uint8_t *in, size_t len, uint8_t *out, uint8_t *tag,
                        size_t tag_len);
/* Checks the tag before writing anything; false (out untouched) when it does not match. */
bool bex_gcm_aesni_open(const bex_gcm_aesni_key_t *k, const uint8_t nonce[12], const uint8_t *ad,
                        size_t ad_len, const uint8_t *in, size_t len, uint8_t *out,
                        const uint8_t *tag, size_t tag_len);

#ifdef __cplusplus
}
#endif

#endif /* BEX_GCM_AESNI_H */
