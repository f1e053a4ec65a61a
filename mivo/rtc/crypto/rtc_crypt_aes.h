/*
 * rtc_crypt_aes.h: AES context for the channel's ECB, XTS and GCM modes over mbedtls's
 * generic cipher layer, keyed once per configuration.
 * Any thread; a context is used by one thread at a time.
 */
#ifndef RTC_CRYPT_AES_H
#define RTC_CRYPT_AES_H

#include <stdint.h>

#include <mbedtls/aes.h>
#include <mbedtls/cipher.h>

#include "rtc_crypt_comm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AES_CONTEXT_KEY_MAX 64
#define AES_CONTEXT_IV_MAX 64
#define AES_CONTEXT_TAG_LEN 16
#define AES_CONTEXT_BLOCK 16

typedef struct aes_context {
  crypto_type_e type; /* CRYPTO_TYPE_AES, CRYPTO_TYPE_AES_GCM once configured for GCM */
  crypto_kdf_e kdf;
  uint32_t keyl;
  uint32_t ivl;
  uint8_t key[AES_CONTEXT_KEY_MAX];
  uint8_t iv[AES_CONTEXT_IV_MAX]; /* the same for every packet of the channel */
  const mbedtls_cipher_info_t *cipher_info;
  mbedtls_cipher_context_t *enc_ctx;
  mbedtls_cipher_context_t *dec_ctx;
  /* ECB and XTS run on the block cipher directly: the generic layer's restart and final
   * calls cost more per packet than a packet's own blocks are worth. */
  mbedtls_aes_context ecb_enc, ecb_dec;
  mbedtls_aes_xts_context xts_enc, xts_dec;
  uint8_t ecb_pad_cipher[AES_CONTEXT_BLOCK]; /* the padding block, encrypted once per key */
  uint8_t ready;                             /* set by a successful init only */
} aes_context_t;

aes_context_t *aes_context_create(void);
void aes_context_destroy(aes_context_t *self);

/* Derives key and IV from config and keys both cipher contexts; 0 or -1. */
int aes_context_init(aes_context_t *self, crypt_obj_config_t *config);

/*
 * len_org must be a multiple of 16 (XTS: at least 16). len_cry must be at least len_org + 16
 * (room for the ECB padding block or the GCM tag). GCM always appends its tag. Returns the bytes
 * written, or -1.
 */
int aes_context_encrypt(aes_context_t *self, uint8_t *data_org, uint32_t len_org, uint8_t *data_cry,
                        uint32_t len_cry, uint8_t *data_aad, uint32_t len_aad);

/*
 * len_org must cover the output (len_cry, less the tag for GCM). GCM: the last 16 input bytes are
 * the tag, verified before success. ECB: the trailing block must be the padding block, which is
 * decrypted and counted but left in place. Returns the bytes written, or -1.
 */
int aes_context_decrypt(aes_context_t *self, uint8_t *data_cry, uint32_t len_cry, uint8_t *data_org,
                        uint32_t len_org, uint8_t *data_aad, uint32_t len_aad);

/* Keys both cipher contexts of the named mbedtls cipher with a given key and IV (the
 * derivations end here; known-answer tests start here). 0 or -1. */
int aes_context_init_raw(aes_context_t *self, const char *cipher_name, const uint8_t *key,
                         uint32_t keyl, const uint8_t *iv, uint32_t ivl);

/* 16 for an ECB context, 0 otherwise. */
int aes_padding_len(aes_context_t *self);

#ifdef __cplusplus
}
#endif

#endif /* RTC_CRYPT_AES_H */
