/* bex_openssl_base_encrypter.h: the AES-GCM encrypter over the mbedtls cipher layer. */
#ifndef BEX_OPENSSL_BASE_ENCRYPTER_H
#define BEX_OPENSSL_BASE_ENCRYPTER_H

#include <mbedtls/cipher.h>

#include "bex/crypto/bex_crypter.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BEX_AEAD_TAG_SIZE 12
#define BEX_AEAD_KEY_MAX 32
#define BEX_AEAD_NONCE_SIZE 12
#define BEX_AEAD_NONCE_PREFIX_SIZE 8

typedef struct OpensslBaseEncrypter {
  EncrypterInterface base;
  const mbedtls_cipher_info_t *cipher_info;
  mbedtls_cipher_context_t ctx_;
  uint8_t key_[BEX_AEAD_KEY_MAX];
  uint8_t iv_[BEX_AEAD_NONCE_SIZE];
  size_t key_size_;
  size_t auth_tag_size_;
  size_t nonce_size_;
  bool keyed_;
} OpensslBaseEncrypter;

/* "AES-128-GCM"; none when mbedtls has no such cipher. */
EncrypterInterface *OpensslBaseEncrypter_create(const char *cipher_name);

/* The 12-byte nonce: first 4 prefix bytes, then the packet number as little-endian u64. */
void bex_aead_make_nonce(const uint8_t iv[BEX_AEAD_NONCE_SIZE], uint64_t packet_number,
                         uint8_t nonce[BEX_AEAD_NONCE_SIZE]);
/* Logs an mbedtls failure of one cipher step ("<step> failed, ret=%04x/%s"). */
void bex_aead_log_failure(const char *step, int ret);

#ifdef __cplusplus
}
#endif

#endif /* BEX_OPENSSL_BASE_ENCRYPTER_H */
