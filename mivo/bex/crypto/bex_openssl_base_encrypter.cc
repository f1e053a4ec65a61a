// AES-GCM packet sealing with a 12-byte tag; one keyed context, reset per packet.
#include "bex/crypto/bex_openssl_base_encrypter.h"

#include <mbedtls/error.h>
#include <mbedtls/platform_util.h>
#include <string.h>

#include "bex/base/bex_base.h"
#include "kosu_mm.h"
#include "rtc_log.h"

void bex_aead_make_nonce(const uint8_t iv[BEX_AEAD_NONCE_SIZE], uint64_t packet_number,
                         uint8_t nonce[BEX_AEAD_NONCE_SIZE]) {
  memcpy(nonce, iv, 4);
  bex_store_u64(nonce + 4, packet_number);
}

void bex_aead_log_failure(const char *step, int ret) {
  char text[101];
  mbedtls_strerror(ret, text, sizeof(text));
  RTC_LOGE(LM_BEX, "%s failed, ret=%04x/%s\n", step, (unsigned)-ret, text);
}

static OpensslBaseEncrypter *self_of(const CrypterInterface *c) {
  return (OpensslBaseEncrypter *)(void *)const_cast<CrypterInterface *>(c);
}

static void enc_destroy(CrypterInterface *c) {
  OpensslBaseEncrypter *self = self_of(c);
  mbedtls_cipher_free(&self->ctx_);
  mbedtls_platform_zeroize(self, sizeof(*self));
  kosu_free(self);
}

static bool enc_set_key(CrypterInterface *c, const uint8_t *key, size_t len) {
  OpensslBaseEncrypter *self = self_of(c);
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
    ret = mbedtls_cipher_setkey(&self->ctx_, self->key_, (int)(len * 8), MBEDTLS_ENCRYPT);
  if (ret != 0) {
    bex_aead_log_failure("cipher_setkey", ret);
    return false;
  }
  self->keyed_ = true;
  return true;
}

static bool enc_set_nonce_prefix(CrypterInterface *c, const uint8_t *prefix, size_t len) {
  OpensslBaseEncrypter *self = self_of(c);
  if (!prefix || len != self->nonce_size_ - 4) {
    RTC_LOGE(LM_BEX, "Check nonce_prefix size failed, %u\n", (unsigned)len);
    return false;
  }
  memcpy(self->iv_, prefix, len);
  return true;
}

static bool enc_set_iv(CrypterInterface *, const uint8_t *, size_t) { return false; }
static bool enc_set_hp_key(CrypterInterface *, const uint8_t *, size_t) { return true; }
static size_t enc_key_size(const CrypterInterface *c) { return self_of(c)->key_size_; }
static size_t enc_iv_size(const CrypterInterface *c) { return self_of(c)->nonce_size_; }
static const wev_string_t *enc_get_key(const CrypterInterface *c) { return &c->key_str_; }
static const wev_string_t *enc_get_iv(const CrypterInterface *c) { return &c->iv_str_; }

static size_t enc_nonce_prefix_size(const EncrypterInterface *e) {
  return self_of(&e->base)->nonce_size_ - 4;
}

static size_t enc_max_plaintext(const EncrypterInterface *e, size_t n) {
  size_t tag = self_of(&e->base)->auth_tag_size_;
  return n > tag ? n - tag : 0;
}

static size_t enc_ciphertext_size(const EncrypterInterface *e, size_t n) {
  return n + self_of(&e->base)->auth_tag_size_;
}

static bool enc_hp_mask(EncrypterInterface *, const uint8_t *, size_t, uint8_t *) { return false; }

static bool enc_encrypt(EncrypterInterface *e, uint64_t packet_number, const uint8_t *ad,
                        size_t ad_len, const uint8_t *plaintext, size_t plaintext_len,
                        uint8_t *output, size_t *output_length, size_t max_output_length) {
  OpensslBaseEncrypter *self = self_of(&e->base);
  if (!ad || (!plaintext && plaintext_len) || !output || !output_length) {
    RTC_LOGE(LM_BEX, "Check param null\n");
    return false;
  }
  size_t ciphertext_size = plaintext_len + self->auth_tag_size_;
  if (ciphertext_size > max_output_length) {
    RTC_LOGE(LM_BEX, "size error, ciphertext_size=%zu max_output_length=%zu\n", ciphertext_size,
             max_output_length);
    return false;
  }
  // Never seal with an unkeyed context: that would send what looks protected but is not.
  if (!self->keyed_) {
    RTC_LOGE(LM_BEX, "cipher not keyed\n");
    return false;
  }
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
  if ((ret = mbedtls_cipher_update(&self->ctx_, plaintext, plaintext_len, output, &olen)) != 0) {
    bex_aead_log_failure("cipher_update", ret);
    return false;
  }
  if ((ret = mbedtls_cipher_finish(&self->ctx_, output + olen, &flen)) != 0) {
    bex_aead_log_failure("cipher_finish", ret);
    return false;
  }
  olen += flen;
  if ((ret = mbedtls_cipher_write_tag(&self->ctx_, output + olen, self->auth_tag_size_)) != 0) {
    bex_aead_log_failure("cipher_write_tag", ret);
    return false;
  }
  *output_length = olen + self->auth_tag_size_;
  return true;
}

EncrypterInterface *OpensslBaseEncrypter_create(const char *cipher_name) {
  const mbedtls_cipher_info_t *info =
      cipher_name ? mbedtls_cipher_info_from_string(cipher_name) : nullptr;
  if (!info) {
    RTC_LOGE(LM_BEX, "cipher_info_from_string failed\n");
    return nullptr;
  }
  OpensslBaseEncrypter *self = (OpensslBaseEncrypter *)kosu_calloc(1, sizeof(*self));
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
  c->destroy = enc_destroy;
  c->set_key = enc_set_key;
  c->set_nonce_prefix = enc_set_nonce_prefix;
  c->set_iv = enc_set_iv;
  c->set_header_protection_key = enc_set_hp_key;
  c->get_key_size = enc_key_size;
  c->get_iv_size = enc_iv_size;
  c->get_key = enc_get_key;
  c->get_iv = enc_get_iv;
  self->base.encrypt_packet = enc_encrypt;
  self->base.generate_headr_protection_mask = enc_hp_mask;
  self->base.get_nonce_prefix_size = enc_nonce_prefix_size;
  self->base.get_max_plaintext_size = enc_max_plaintext;
  self->base.get_ciphertext_size = enc_ciphertext_size;
  RTC_LOGI(LM_BEX, "create success\n");
  return &self->base;
}
