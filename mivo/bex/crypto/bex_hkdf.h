/* bex_hkdf.h: HKDF-SHA224 key material for a connection, cut into keys and nonce prefixes.
 * Pure functions: any thread. */
#ifndef BEX_HKDF_H
#define BEX_HKDF_H

#include <stddef.h>
#include <stdint.h>

#include "bex_base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BEX_HKDF_MAX_MATERIAL 8192

typedef struct hkdf hkdf_t;
struct hkdf {
  wev_bytes_t output_; /* the whole key material */
  wev_bytes_t client_write_key_, server_write_key_, client_write_iv_, server_write_iv_,
      subkey_secret_, client_hp_key_, server_hp_key_;
  /* 0 or -1. The ECDH secret is the HKDF salt and the nonces the keying material. */
  int (*do_hkdf)(hkdf_t *self, const wev_bytes_t *secret, const wev_bytes_t *salt,
                 const wev_bytes_t *info, size_t key_bytes, size_t iv_bytes,
                 size_t subkey_secret_bytes);
};

hkdf_t *hkdf_create(void);
/* Wipes and empties the output and every slice. */
void hkdf_reset(hkdf_t *self);
void hkdf_destroy(hkdf_t *self);
/* 0 with the keys in self, or -1 (NULL, no or too much material, or the derivation
 * failed). */
int mbedtls_do_hkdf(hkdf_t *self, const wev_bytes_t *secret, const wev_bytes_t *salt,
                    const wev_bytes_t *info, size_t key_bytes, size_t iv_bytes,
                    size_t subkey_secret_bytes);

#ifdef __cplusplus
}
#endif

#endif /* BEX_HKDF_H */
