/* bex_crypto_handshake_utils.h: the crypto steps of the client handshake: advertising the
 * configuration, deriving the crypter pair from the server hello, sealing early data.
 * Any thread; a record is used by one thread at a time. */
#ifndef BEX_CRYPTO_HANDSHAKE_UTILS_H
#define BEX_CRYPTO_HANDSHAKE_UTILS_H

#include <stdbool.h>

#include "bex_crypter.h"
#include "bex_key_exchange.h"
#include "bex_type.h"
#include "bex_initial_packet.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The additional data of sealed early data; both ends use it alike. */
#define BEX_EARLY_DATA_LABEL "bex early data"
#define BEX_EARLY_DATA_LABEL_LEN 14

bool crypto_handshake_utils_fill_crypto_info(bex_tag_map_t *cipher_config,
                                             initial_packet_t *packet);
/* A new pair owned by the caller, or none after one error line. */
crypter_pair_t *crypto_handshake_utils_derive_crypto_pair_for_client(key_exchange_t *key_exchange,
                                                                     bex_tag_map_t *client_config,
                                                                     initial_packet_t *server_hello,
                                                                     perspective_e perspective);
bool crypto_handshake_utils_encrypt_early_data(crypter_pair_t *pair, uint32_t packet_number,
                                               const wev_bytes_t *early_data,
                                               wev_bytes_t *out_data);
bool crypto_handshake_utils_decrypt_early_data(crypter_pair_t *pair, uint32_t packet_number,
                                               const wev_bytes_t *early_data,
                                               wev_bytes_t *out_data);

#ifdef __cplusplus
}
#endif

#endif /* BEX_CRYPTO_HANDSHAKE_UTILS_H */
