/* bex_openssl_base_encrypter.h: the AES-GCM encrypter over the shared keyed-GCM helper.
 * Any thread; a record is used by one thread at a time. */
#ifndef BEX_OPENSSL_BASE_ENCRYPTER_H
#define BEX_OPENSSL_BASE_ENCRYPTER_H

#include "bex_aead_gcm.h"
#include "bex_crypter.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OpensslBaseEncrypter {
  EncrypterInterface base;
  bex_gcm_t gcm_;
} OpensslBaseEncrypter;

/* "AES-128-GCM"; none when mbedtls has no such cipher. */
EncrypterInterface *OpensslBaseEncrypter_create(const char *cipher_name);

#ifdef __cplusplus
}
#endif

#endif /* BEX_OPENSSL_BASE_ENCRYPTER_H */
