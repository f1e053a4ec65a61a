/* bex_p256_ecdh_key_exchange.h: ECDH on P-256 with a key pair generated at creation.
 * Any thread; a record is used by one thread at a time. */
#ifndef BEX_P256_ECDH_KEY_EXCHANGE_H
#define BEX_P256_ECDH_KEY_EXCHANGE_H

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/entropy.h>

#include "bex_key_exchange.h"

#ifdef __cplusplus
extern "C" {
#endif

#define P256_PUBLIC_VALUE_SIZE 65

typedef struct p256_ecdh_ike {
  key_exchange_t base;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context ctr_drbg;
  mbedtls_ecdh_context ecdh;
  uint8_t public_key_[P256_PUBLIC_VALUE_SIZE]; /* 04 X Y */
  wev_string_t pub_val_;                       /* view of public_key_ */
} p256_ecdh_ike_t;

key_exchange_t *p256_ecdh_ike_create(void);
bool p256_ecdh_ike_cal_shared_key(key_exchange_t *self, const wev_string_t *peer_public_value,
                                  wev_string_t *shared_key);
const wev_string_t *p256_ecdh_ike_public_value(const key_exchange_t *self);
void p256_ecdh_ike_destroy(key_exchange_t *self);

#ifdef __cplusplus
}
#endif

#endif /* BEX_P256_ECDH_KEY_EXCHANGE_H */
