/*
 * sm4.h: the SM4 block cipher (GB/T 32907) with the byte order the channel's peers
 * use: key and blocks are read and written as four little-endian 32-bit words.
 * Any thread; a key schedule is used by one thread at a time.
 */
#ifndef SM4_H
#define SM4_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "rtc_crypt_comm.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum SM4_CIPHER_MODE {
  SM4_CIPHER_MODE_ECB = 1,
  SM4_CIPHER_MODE_CBC = 2, /* accepted by init, refused by encrypt and decrypt */
} SM4_CIPHER_MODE;

#define SM4_BLOCK_SIZE 16
#define SM4_KEY_SIZE 16

typedef struct sm4_context {
  crypto_type_e type; /* CRYPTO_TYPE_SM4 */
  uint8_t key[SM4_KEY_SIZE];
  bool padding; /* PKCS #7 */
  uint32_t RK[32];
  SM4_CIPHER_MODE mode;
  bool inited;
} sm4_context_t;

sm4_context_t *sm4_context_create(void);
void sm4_context_destroy(sm4_context_t *self);

/* 0, or -1 for a NULL context or key. Uses the first min(key_length, 16) key bytes. */
int sm4_init_context(sm4_context_t *context, const uint8_t *key, int key_length,
                     SM4_CIPHER_MODE mode, bool padding);

/* -1 for length <= 0; encryption: 1 to 16 bytes of padding; decryption: 16. */
int sm4_padding_len(int length, bool isEncryption);

/* Ciphertext length, or -1. With padding the output is a whole block longer when
 * plain_length is a multiple of 16. */
int sm4_encrypt(const sm4_context_t *context, const uint8_t *plain_text, int plain_length,
                uint8_t *cipher_text, int cipher_length);

/* Plaintext length, or -1 for a bad length or bad padding. Never writes more than the
 * plaintext length to plain_text. */
int sm4_decrypt(const sm4_context_t *context, const uint8_t *cipher_text, int cipher_length,
                uint8_t *plain_text, int plain_length);

/* One block; words as read little-endian from the bytes. */
void sm4_one_enc(const sm4_context_t *contxt, uint32_t *input, uint32_t *output);

/* The 16-byte SM4 key of a channel from its password: the nibbles of a 64-bit
 * h = h * 31 + (int8_t)b hash, low byte first, high nibble first. */
void sm4_key_from_password(const uint8_t *password, size_t length, uint8_t key[SM4_KEY_SIZE]);

#ifdef __cplusplus
}
#endif

#endif /* SM4_H */
