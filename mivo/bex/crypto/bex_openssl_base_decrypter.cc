// AES-GCM packet opening with a 12-byte tag; one keyed context, reset per packet.
#include "bex/crypto/bex_openssl_base_decrypter.h"

#include <mbedtls/error.h>
#include <mbedtls/platform_util.h>
#include <string.h>

#include "bex/base/bex_base.h"
#include "kosu_mm.h"
#include "rtc_log.h"

static OpensslBaseDecrypter *self_of(const CrypterInterface *c) {
  return (OpensslBaseDecrypter *)(void *)const_cast<CrypterInterface *>(c);
}

static void dec_destroy(CrypterInterface *c) {
  OpensslBaseDecrypter *self = self_of(c);
  mbedtls_cipher_free(&self->ctx_);
  mbedtls_platform_zeroize(self, sizeof(*self));
  kosu_free(self);
}

static bool dec_set_key(CrypterInterface *c, const uint8_t *key, size_t len) {
  OpensslBaseDecrypter *self = self_of(c);
  if (!key) {
    RTC_LOGE(LM_BEX, "Check param null\n");
    return false;
  }
  if (len != self->key_size_) {
    RTC_LOGE(LM_BEX, "Check key size failed, %u\n", (unsigned)len);
    return false;
  }
  memcpy(self->key_, key, len);
  mbedtls_cipher_free(&self->ctx_);
  mbedtls_cipher_init(&self->ctx_);
  self->keyed_ = false;
  int ret = mbedtls_cipher_setup(&self->ctx_, self->cipher_info);
  if (ret == 0)
    ret = mbedtls_cipher_setkey(&self->ctx_, self->key_, (int)(len * 8), MBEDTLS_DECRYPT);
  if (ret != 0) {
    bex_aead_log_failure("cipher_setkey", ret);
    return false;
  }
  self->keyed_ = true;
  return true;
}

static bool dec_set_nonce_prefix(CrypterInterface *c, const uint8_t *prefix, size_t len) {
  OpensslBaseDecrypter *self = self_of(c);
  if (!prefix || len != self->nonce_size_ - 4) {
    RTC_LOGE(LM_BEX, "Check nonce_prefix size failed, %u\n", (unsigned)len);
    return false;
  }
  memcpy(self->iv_, prefix, len);
  return true;
}

static bool dec_set_iv(CrypterInterface *, const uint8_t *, size_t) { return false; }
static bool dec_set_hp_key(CrypterInterface *, const uint8_t *, size_t) { return true; }
static size_t dec_key_size(const CrypterInterface *c) { return self_of(c)->key_size_; }
static size_t dec_iv_size(const CrypterInterface *c) { return self_of(c)->nonce_size_; }
static const wev_string_t *dec_get_key(const CrypterInterface *c) { return &c->key_str_; }
static const wev_string_t *dec_get_iv(const CrypterInterface *c) { return &c->iv_str_; }

static bool dec_hp_mask(DecrypterInterface *, const uint8_t *, size_t, uint8_t *) { return false; }
static bool dec_set_preliminary_key(DecrypterInterface *, const uint8_t *, size_t) { return true; }
static bool dec_set_diversification_nonce(DecrypterInterface *, const uint8_t *, size_t) {
  return true;
}

static bool dec_decrypt(DecrypterInterface *e, uint64_t packet_number, const uint8_t *ad,
                        size_t ad_len, const uint8_t *ciphertext, size_t ciphertext_len,
                        uint8_t *output, size_t *output_length, size_t max_output_length) {
  OpensslBaseDecrypter *self = self_of(&e->base);
  if (!ad || !ciphertext || (!output && ciphertext_len > BEX_AEAD_TAG_SIZE) || !output_length) {
    RTC_LOGE(LM_BEX, "Check param null\n");
    return false;
  }
  if (ciphertext_len < self->auth_tag_size_ ||
      ciphertext_len - self->auth_tag_size_ > max_output_length) {
    RTC_LOGE(LM_BEX, "size error, ciphertext_size=%zu max_output_length=%zu\n", ciphertext_len,
             max_output_length);
    return false;
  }
  if (!self->keyed_) {
    RTC_LOGE(LM_BEX, "cipher not keyed\n");
    return false;
  }
  size_t body = ciphertext_len - self->auth_tag_size_;
  // The tag is read after the body is written, so keep it apart for in-place opening.
  uint8_t tag[BEX_AEAD_TAG_SIZE];
  memcpy(tag, ciphertext + body, self->auth_tag_size_);
  uint8_t nonce[BEX_AEAD_NONCE_SIZE];
  bex_aead_make_nonce(self->iv_, packet_number, nonce);
  size_t olen = 0, flen = 0;
  int ret;
  if ((ret = mbedtls_cipher_reset(&self->ctx_)) != 0 ||
      (ret = mbedtls_cipher_set_iv(&self->ctx_, nonce, sizeof(nonce))) != 0) {
    bex_aead_log_failure("cipher_set_iv", ret);
    return false;
  }
  if ((ret = mbedtls_cipher_update_ad(&self->ctx_, ad, ad_len)) != 0) {
    bex_aead_log_failure("cipher_update_ad", ret);
    return false;
  }
  if ((ret = mbedtls_cipher_update(&self->ctx_, ciphertext, body, output, &olen)) != 0) {
    bex_aead_log_failure("cipher_update", ret);
    return false;
  }
  if ((ret = mbedtls_cipher_finish(&self->ctx_, output + olen, &flen)) != 0) {
    bex_aead_log_failure("cipher_finish", ret);
    return false;
  }
  if ((ret = mbedtls_cipher_check_tag(&self->ctx_, tag, self->auth_tag_size_)) != 0) {
    bex_aead_log_failure("cipher_check_tag", ret);
    return false;
  }
  *output_length = olen + flen;
  return true;
}

DecrypterInterface *OpensslBaseDecrypter_create(const char *cipher_name) {
  const mbedtls_cipher_info_t *info =
      cipher_name ? mbedtls_cipher_info_from_string(cipher_name) : nullptr;
  if (!info) {
    RTC_LOGE(LM_BEX, "cipher_info_from_string failed\n");
    return nullptr;
  }
  OpensslBaseDecrypter *self = (OpensslBaseDecrypter *)kosu_calloc(1, sizeof(*self));
  self->cipher_info = info;
  self->key_size_ = info->key_bitlen / 8;
  self->nonce_size_ = info->iv_size;
  self->auth_tag_size_ = BEX_AEAD_TAG_SIZE;
  if (self->key_size_ > BEX_AEAD_KEY_MAX || self->nonce_size_ != BEX_AEAD_NONCE_SIZE) {
    kosu_free(self);
    RTC_LOGE(LM_BEX, "create failed\n");
    return nullptr;
  }
  mbedtls_cipher_init(&self->ctx_);
  if (mbedtls_cipher_setup(&self->ctx_, info) != 0) {
    mbedtls_cipher_free(&self->ctx_);
    kosu_free(self);
    RTC_LOGE(LM_BEX, "create failed\n");
    return nullptr;
  }
  CrypterInterface *c = &self->base.base;
  kosu_dynamic_array_init_with(&c->key_str_, self->key_, (uint16_t)self->key_size_);
  kosu_dynamic_array_init_with(&c->iv_str_, self->iv_, (uint16_t)self->nonce_size_);
  c->key_str_.allocated = c->iv_str_.allocated = 0;  // views, not owned
  c->destroy = dec_destroy;
  c->set_key = dec_set_key;
  c->set_nonce_prefix = dec_set_nonce_prefix;
  c->set_iv = dec_set_iv;
  c->set_header_protection_key = dec_set_hp_key;
  c->get_key_size = dec_key_size;
  c->get_iv_size = dec_iv_size;
  c->get_key = dec_get_key;
  c->get_iv = dec_get_iv;
  self->base.set_preliminary_key = dec_set_preliminary_key;
  self->base.set_diversification_nonce = dec_set_diversification_nonce;
  self->base.decrypt_packet = dec_decrypt;
  self->base.generate_header_protection_mask = dec_hp_mask;
  RTC_LOGI(LM_BEX, "create success\n");
  return &self->base;
}
