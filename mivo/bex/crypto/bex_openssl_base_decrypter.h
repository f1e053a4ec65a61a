/* bex_openssl_base_decrypter.h: the AES-GCM decrypter over the shared keyed-GCM helper.
 * Any thread; a record is used by one thread at a time. */
#ifndef BEX_OPENSSL_BASE_DECRYPTER_H
#define BEX_OPENSSL_BASE_DECRYPTER_H

#include "bex_aead_gcm.h"
#include "bex_crypter.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OpensslBaseDecrypter {
  DecrypterInterface base;
  bex_gcm_t gcm_;
} OpensslBaseDecrypter;

DecrypterInterface *OpensslBaseDecrypter_create(const char *cipher_name);

#ifdef __cplusplus
}
#endif

#endif /* BEX_OPENSSL_BASE_DECRYPTER_H */
