/* bex_openssl_base_decrypter.h: the AES-GCM decrypter over the mbedtls cipher layer. */
#ifndef BEX_OPENSSL_BASE_DECRYPTER_H
#define BEX_OPENSSL_BASE_DECRYPTER_H

#include <mbedtls/cipher.h>

#include "bex/crypto/bex_crypter.h"
#include "bex/crypto/bex_openssl_base_encrypter.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OpensslBaseDecrypter {
  DecrypterInterface base;
  const mbedtls_cipher_info_t *cipher_info;
  mbedtls_cipher_context_t ctx_;
  uint8_t key_[BEX_AEAD_KEY_MAX];
  uint8_t iv_[BEX_AEAD_NONCE_SIZE];
  size_t key_size_;
  size_t auth_tag_size_;
  size_t nonce_size_;
  bool keyed_;
} OpensslBaseDecrypter;

DecrypterInterface *OpensslBaseDecrypter_create(const char *cipher_name);

#ifdef __cplusplus
}
#endif

#endif /* BEX_OPENSSL_BASE_DECRYPTER_H */
