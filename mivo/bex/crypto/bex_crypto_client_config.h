/* bex_crypto_client_config.h: the client's crypto configuration: its key exchange and the
 * AEAD, PUBS, KEXS and NONC tags it advertises.
 * Any thread; a record is used by one thread at a time. */
#ifndef BEX_CRYPTO_CLIENT_CONFIG_H
#define BEX_CRYPTO_CLIENT_CONFIG_H

#include <stdbool.h>

#include "bex_tag.h"
#include "bex_key_exchange.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct crypto_client_config {
  key_exchange_t *key_exchange_;
  bex_tag_map_t cipher_config_;
} crypto_client_config_t;

crypto_client_config_t *crypto_client_config_create(bex_tag_t key_exchange, bex_tag_t aead);
void crypto_client_config_destroy(crypto_client_config_t *config);
bool crypto_client_config_set_nonce(crypto_client_config_t *config,
                                    const wev_string_t *client_nonce);

#ifdef __cplusplus
}
#endif

#endif /* BEX_CRYPTO_CLIENT_CONFIG_H */
