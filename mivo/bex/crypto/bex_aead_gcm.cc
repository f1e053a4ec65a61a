// One keyed AES-GCM context per direction: keyed once, then one call per packet.
#include "bex_aead_gcm.h"

#include <mbedtls/error.h>
#include <mbedtls/platform_util.h>
#include <string.h>

#include "bex_base.h"
#include "rtc_log.h"

// Seals and opens packets under one keyed GCM context, building a 12-byte nonce for each packet
// from the stored prefix and the packet number. bex_gcm_init must come first, then bex_gcm_set_key
// and bex_gcm_set_nonce_prefix; sealing and opening refuse an unkeyed context. bex_gcm_set_key
// also decides whether packets go through the AES-NI routines or mbedtls, and both paths share the
// nonce and the layout, ciphertext followed by a 12-byte tag. As the nonce depends only on prefix
// and packet number, a caller must not seal two different packets with the same number under one
// key and prefix.
void bex_aead_make_nonce(const uint8_t iv[BEX_AEAD_NONCE_SIZE], uint64_t packet_number,
                         uint8_t nonce[BEX_AEAD_NONCE_SIZE]) {
  memcpy(nonce, iv, 4);
  bex_store_u64(nonce + 4, packet_number);
}

// mbedtls errors are negative, so the sign is flipped before the hex print:
// MBEDTLS_ERR_GCM_AUTH_FAILED, -0x0012, shows as 0012.
void bex_aead_log_failure(const char *step, int ret) {
  char text[101];
  mbedtls_strerror(ret, text, sizeof(text));
  RTC_LOGE(LM_BEX, "%s failed, ret=%04x/%s\n", step, (unsigned)-ret, text);
}

// Doubles as the test for a supported mode: bex_gcm_init rejects whatever maps to NONE, so a CBC
// or CCM cipher that mbedtls knows by name is still refused.
static mbedtls_cipher_id_t block_cipher_of(mbedtls_cipher_type_t type) {
  switch (type) {
    case MBEDTLS_CIPHER_AES_128_GCM:
    case MBEDTLS_CIPHER_AES_192_GCM:
    case MBEDTLS_CIPHER_AES_256_GCM:
      return MBEDTLS_CIPHER_ID_AES;
    case MBEDTLS_CIPHER_CAMELLIA_128_GCM:
    case MBEDTLS_CIPHER_CAMELLIA_192_GCM:
    case MBEDTLS_CIPHER_CAMELLIA_256_GCM:
      return MBEDTLS_CIPHER_ID_CAMELLIA;
    default:
      return MBEDTLS_CIPHER_ID_NONE;
  }
}

bool bex_gcm_init(bex_gcm_t *g, const char *cipher_name) {
  // Zeroing also clears keyed_, so the context refuses packets until bex_gcm_set_key succeeds.
  memset(g, 0, sizeof(*g));
  const mbedtls_cipher_info_t *info =
      cipher_name ? mbedtls_cipher_info_from_string(cipher_name) : nullptr;
  if (!info || block_cipher_of(info->type) == MBEDTLS_CIPHER_ID_NONE) {
    RTC_LOGE(LM_BEX, "cipher_info_from_string failed\n");
    return false;
  }
  g->cipher_info = info;
  g->key_size_ = info->key_bitlen / 8;
  g->nonce_size_ = info->iv_size;
  g->auth_tag_size_ = BEX_AEAD_TAG_SIZE;
  // Guards the fixed arrays: key_ holds 32 bytes and nonces are built as exactly 12. AES-128-GCM
  // passes with 128 / 8 = 16 key bytes.
  if (g->key_size_ > BEX_AEAD_KEY_MAX || g->nonce_size_ != BEX_AEAD_NONCE_SIZE) {
    RTC_LOGE(LM_BEX, "create failed\n");
    return false;
  }
  mbedtls_gcm_init(&g->gcm_);
  return true;
}

void bex_gcm_free(bex_gcm_t *g) {
  mbedtls_gcm_free(&g->gcm_);
  mbedtls_platform_zeroize(g, sizeof(*g));
}

void bex_gcm_bind_views(bex_gcm_t *g, wev_string_t *key_str, wev_string_t *iv_str) {
  // The views point into g, so g has to stay in place and outlive them. A key set later shows
  // through, because bex_gcm_set_key writes to the same bytes.
  kosu_dynamic_array_init_with(key_str, g->key_, (uint16_t)g->key_size_);
  kosu_dynamic_array_init_with(iv_str, g->iv_, (uint16_t)g->nonce_size_);
  key_str->allocated = iv_str->allocated = 0;  // views, not owned
}

bool bex_gcm_set_key(bex_gcm_t *g, const uint8_t *key, size_t len) {
  if (!key) {
    RTC_LOGE(LM_BEX, "Check param null\n");
    return false;
  }
  if (len != g->key_size_) {
    RTC_LOGE(LM_BEX, "Check key size failed, %u\n", (unsigned)len);
    return false;
  }
  memcpy(g->key_, key, len);
  // Cleared before the key schedule is touched, so a failed rekey leaves a context that refuses
  // packets.
  g->keyed_ = false;
  int ret = mbedtls_gcm_setkey(&g->gcm_, block_cipher_of(g->cipher_info->type), g->key_,
                               (unsigned)len * 8);
  if (ret != 0) {
    bex_aead_log_failure("cipher_setkey", ret);
    return false;
  }
  // The key length alone would not do as a test, since Camellia-128 also takes 16 bytes and the
  // fast routines compute AES only.
  g->use_fast_ = block_cipher_of(g->cipher_info->type) == MBEDTLS_CIPHER_ID_AES && len == 16 &&
                 bex_gcm_aesni_available();
  if (g->use_fast_) bex_gcm_aesni_set_key(&g->fast_, g->key_);
  g->keyed_ = true;
  return true;
}

bool bex_gcm_set_nonce_prefix(bex_gcm_t *g, const uint8_t *prefix, size_t len) {
  // With a 12-byte nonce the prefix has to be 12 - 4 = 8 bytes long.
  if (!prefix || len != g->nonce_size_ - 4) {
    RTC_LOGE(LM_BEX, "Check nonce_prefix size failed, %u\n", (unsigned)len);
    return false;
  }
  memcpy(g->iv_, prefix, len);
  return true;
}

bool bex_gcm_seal(bex_gcm_t *g, uint64_t packet_number, const uint8_t *ad, size_t ad_len,
                  const uint8_t *plaintext, size_t plaintext_len, uint8_t *output,
                  size_t *output_length, size_t max_output_length) {
  if (!ad || (!plaintext && plaintext_len) || !output || !output_length) {
    RTC_LOGE(LM_BEX, "Check param null\n");
    return false;
  }
  // The tag goes right behind the ciphertext, so 100 bytes of plaintext need 112 bytes of output.
  size_t ciphertext_size = plaintext_len + g->auth_tag_size_;
  if (ciphertext_size > max_output_length) {
    RTC_LOGE(LM_BEX, "size error, ciphertext_size=%zu max_output_length=%zu\n", ciphertext_size,
             max_output_length);
    return false;
  }
  // Never seal with an unkeyed context: that would send what looks protected but is not.
  if (!g->keyed_) {
    RTC_LOGE(LM_BEX, "cipher not keyed\n");
    return false;
  }
  uint8_t nonce[BEX_AEAD_NONCE_SIZE];
  bex_aead_make_nonce(g->iv_, packet_number, nonce);
  if (g->use_fast_) {
    bex_gcm_aesni_seal(&g->fast_, nonce, ad, ad_len, plaintext, plaintext_len, output,
                       output + plaintext_len, g->auth_tag_size_);
  } else {
    int ret = mbedtls_gcm_crypt_and_tag(&g->gcm_, MBEDTLS_GCM_ENCRYPT, plaintext_len, nonce,
                                        sizeof(nonce), ad, ad_len, plaintext, output,
                                        g->auth_tag_size_, output + plaintext_len);
    if (ret != 0) {
      bex_aead_log_failure("gcm_crypt_and_tag", ret);
      return false;
    }
  }
  *output_length = ciphertext_size;
  return true;
}

bool bex_gcm_open(bex_gcm_t *g, uint64_t packet_number, const uint8_t *ad, size_t ad_len,
                  const uint8_t *ciphertext, size_t ciphertext_len, uint8_t *output,
                  size_t *output_length, size_t max_output_length) {
  if (!ad || !ciphertext || (!output && ciphertext_len > g->auth_tag_size_) || !output_length) {
    RTC_LOGE(LM_BEX, "Check param null\n");
    return false;
  }
  // The first test protects the subtraction in the second from wrapping: 11 bytes are refused,
  // while 12 are a bare tag with an empty body.
  if (ciphertext_len < g->auth_tag_size_ ||
      ciphertext_len - g->auth_tag_size_ > max_output_length) {
    RTC_LOGE(LM_BEX, "size error, ciphertext_size=%zu max_output_length=%zu\n", ciphertext_len,
             max_output_length);
    return false;
  }
  if (!g->keyed_) {
    RTC_LOGE(LM_BEX, "cipher not keyed\n");
    return false;
  }
  size_t body = ciphertext_len - g->auth_tag_size_;
  // The tag may lie where the body is written when opening in place.
  uint8_t tag[BEX_AEAD_TAG_SIZE];
  memcpy(tag, ciphertext + body, g->auth_tag_size_);
  uint8_t nonce[BEX_AEAD_NONCE_SIZE];
  bex_aead_make_nonce(g->iv_, packet_number, nonce);
  uint8_t none = 0;
  uint8_t *out = output ? output : &none;  // an empty body may come without an output buffer
  if (g->use_fast_) {
    // The fast path checks the tag before it writes to out; mbedtls decrypts first and wipes the
    // output on a mismatch. Either way *output_length is set only on success.
    if (!bex_gcm_aesni_open(&g->fast_, nonce, ad, ad_len, ciphertext, body, out, tag,
                            g->auth_tag_size_)) {
      bex_aead_log_failure("gcm_auth_decrypt", MBEDTLS_ERR_GCM_AUTH_FAILED);
      return false;
    }
  } else {
    int ret = mbedtls_gcm_auth_decrypt(&g->gcm_, body, nonce, sizeof(nonce), ad, ad_len, tag,
                                       g->auth_tag_size_, ciphertext, out);
    if (ret != 0) {
      bex_aead_log_failure("gcm_auth_decrypt", ret);
      return false;
    }
  }
  *output_length = body;
  return true;
}
