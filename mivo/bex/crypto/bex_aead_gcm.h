/* bex_aead_gcm.h: one keyed AES-GCM packet sealer/opener shared by the encrypter and the
 * decrypter: key and nonce prefix, the per-packet nonce, and the mbedtls or AES-NI work.
 * Any thread; a record is used by one thread at a time. */
#ifndef BEX_AEAD_GCM_H
#define BEX_AEAD_GCM_H

#include <mbedtls/cipher.h>
#include <mbedtls/gcm.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bex_base.h"
#include "bex_gcm_aesni.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BEX_AEAD_TAG_SIZE 12
#define BEX_AEAD_KEY_MAX 32
#define BEX_AEAD_NONCE_SIZE 12
#define BEX_AEAD_NONCE_PREFIX_SIZE 8

typedef struct bex_gcm {
  const mbedtls_cipher_info_t *cipher_info;
  mbedtls_gcm_context gcm_; /* keyed once per set_key */
  bex_gcm_aesni_key_t fast_;
  uint8_t key_[BEX_AEAD_KEY_MAX];
  uint8_t iv_[BEX_AEAD_NONCE_SIZE];
  size_t key_size_;
  size_t auth_tag_size_;
  size_t nonce_size_;
  bool keyed_;
  bool use_fast_; /* AES-128 on a processor with AES-NI and PCLMULQDQ */
} bex_gcm_t;

/* false (with a log line) for a name mbedtls does not know as a GCM cipher. */
bool bex_gcm_init(bex_gcm_t *g, const char *cipher_name);
/* Frees and wipes the key material. */
void bex_gcm_free(bex_gcm_t *g);
bool bex_gcm_set_key(bex_gcm_t *g, const uint8_t *key, size_t len);
bool bex_gcm_set_nonce_prefix(bex_gcm_t *g, const uint8_t *prefix, size_t len);
/* output may equal plaintext; fails on an unkeyed context or a short output. */
bool bex_gcm_seal(bex_gcm_t *g, uint64_t packet_number, const uint8_t *ad, size_t ad_len,
                  const uint8_t *plaintext, size_t plaintext_len, uint8_t *output,
                  size_t *output_length, size_t max_output_length);
/* output may equal ciphertext; fails on a bad tag, a short input or output. */
bool bex_gcm_open(bex_gcm_t *g, uint64_t packet_number, const uint8_t *ad, size_t ad_len,
                  const uint8_t *ciphertext, size_t ciphertext_len, uint8_t *output,
                  size_t *output_length, size_t max_output_length);
/* Points the interface's key and IV views at the helper's bytes. */
void bex_gcm_bind_views(bex_gcm_t *g, wev_string_t *key_str, wev_string_t *iv_str);

/* The 12-byte nonce: first 4 prefix bytes, then the packet number as little-endian u64. */
void bex_aead_make_nonce(const uint8_t iv[BEX_AEAD_NONCE_SIZE], uint64_t packet_number,
                         uint8_t nonce[BEX_AEAD_NONCE_SIZE]);
/* Logs an mbedtls failure of one cipher step ("<step> failed, ret=%04x/%s"). */
void bex_aead_log_failure(const char *step, int ret);

#ifdef __cplusplus
}
#endif

#endif /* BEX_AEAD_GCM_H */
