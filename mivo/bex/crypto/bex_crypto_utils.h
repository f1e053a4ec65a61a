/* bex_crypto_utils.h: nonces, the encrypter/decrypter factories and key derivation into a
 * crypter pair.
 * Any thread; a record is used by one thread at a time. */
#ifndef BEX_CRYPTO_UTILS_H
#define BEX_CRYPTO_UTILS_H

#include <stdbool.h>

#include "bex_base.h"
#include "bex_crypter.h"
#include "kosu_time.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BEX_NONCE_SIZE 32

typedef enum diversification_mode_t {
  DIVERSIFICATION_NEVER = 0,
  DIVERSIFICATION_PENDING = 1,
  DIVERSIFICATION_NOW = 2,
} diversification_mode_t;

typedef struct diversification {
  diversification_mode_t mode_;
} diversification_t;

EncrypterInterface *create_encrypter_interface(bex_tag_t algorithm);
DecrypterInterface *create_decrypter_interface(bex_tag_t algorithm);
/* 32 bytes; an 8-byte orbit fills the first 8, the rest is secure random. */
bool crypto_utils_generate_nonce(kosu_ts_t now, const wev_string_t *orbit, wev_string_t *nonce);
/* Keys the pair's encrypter with the client keys and its decrypter with the server keys; on
 * failure both members are destroyed and cleared. */
bool crypto_utils_derive_keys(const wev_string_t *premaster_secret, bex_tag_t aead,
                              const wev_string_t *client_nonce, const wev_string_t *server_nonce,
                              const wev_string_t *pre_shared_key, const wev_string_t *hkdf_input,
                              const diversification_t *diversification, crypter_pair_t *crypters,
                              wev_string_t *subkey_secret);

#ifdef __cplusplus
}
#endif

#endif /* BEX_CRYPTO_UTILS_H */
