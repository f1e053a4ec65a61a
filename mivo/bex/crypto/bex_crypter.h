/* bex_crypter.h: the packet-protection interface: encrypter, decrypter and the pair a
 * connection holds (one for its own direction, one for the peer's).
 * Any thread; a record is used by one thread at a time. */
#ifndef BEX_CRYPTER_H
#define BEX_CRYPTER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bex_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CrypterInterface CrypterInterface;
typedef struct EncrypterInterface EncrypterInterface;
typedef struct DecrypterInterface DecrypterInterface;

struct CrypterInterface {
  wev_string_t key_str_; /* views of the implementation's key and IV bytes */
  wev_string_t iv_str_;
  void (*destroy)(CrypterInterface *self);
  bool (*set_key)(CrypterInterface *self, const uint8_t *key, size_t len);
  bool (*set_nonce_prefix)(CrypterInterface *self, const uint8_t *prefix, size_t len);
  bool (*set_iv)(CrypterInterface *self, const uint8_t *iv, size_t len);
  bool (*set_header_protection_key)(CrypterInterface *self, const uint8_t *key, size_t len);
  size_t (*get_key_size)(const CrypterInterface *self);
  size_t (*get_iv_size)(const CrypterInterface *self);
  const wev_string_t *(*get_key)(const CrypterInterface *self);
  const wev_string_t *(*get_iv)(const CrypterInterface *self);
};

/* output may equal plaintext (in place); false on any failure, output then unusable. */
struct EncrypterInterface {
  CrypterInterface base;
  bool (*encrypt_packet)(EncrypterInterface *self, uint64_t packet_number, const uint8_t *ad,
                         size_t ad_len, const uint8_t *plaintext, size_t plaintext_len,
                         uint8_t *output, size_t *output_length, size_t max_output_length);
  bool (*generate_headr_protection_mask)(EncrypterInterface *self, const uint8_t *sample,
                                         size_t len, uint8_t *mask);
  size_t (*get_nonce_prefix_size)(const EncrypterInterface *self);
  size_t (*get_max_plaintext_size)(const EncrypterInterface *self, size_t ciphertext_size);
  size_t (*get_ciphertext_size)(const EncrypterInterface *self, size_t plaintext_size);
};

/* Opens and authenticates; a failed tag check is a failure like any other. */
struct DecrypterInterface {
  CrypterInterface base;
  bool (*set_preliminary_key)(DecrypterInterface *self, const uint8_t *key, size_t len);
  bool (*set_diversification_nonce)(DecrypterInterface *self, const uint8_t *nonce, size_t len);
  bool (*decrypt_packet)(DecrypterInterface *self, uint64_t packet_number, const uint8_t *ad,
                         size_t ad_len, const uint8_t *ciphertext, size_t ciphertext_len,
                         uint8_t *output, size_t *output_length, size_t max_output_length);
  bool (*generate_header_protection_mask)(DecrypterInterface *self, const uint8_t *sample,
                                          size_t len, uint8_t *mask);
};

/* A missing member means that direction travels in clear. The holder owns both. */
typedef struct crypter_pair {
  EncrypterInterface *encrypter;
  DecrypterInterface *decrypter;
} crypter_pair_t;

crypter_pair_t *crypter_pair_create(void);
void crypter_pair_destroy(crypter_pair_t *pair);
void encrypter_interface_destroy(EncrypterInterface *encrypter);
void decrypter_interface_destroy(DecrypterInterface *decrypter);

#ifdef __cplusplus
}
#endif

#endif /* BEX_CRYPTER_H */
