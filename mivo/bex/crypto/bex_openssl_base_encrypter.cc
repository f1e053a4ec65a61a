// AES-GCM packet sealing with a 12-byte tag over one keyed context.
#include "bex/crypto/bex_openssl_base_encrypter.h"

#include "kosu_mm.h"
#include "rtc_log.h"

static bex_gcm_t *gcm_of(const CrypterInterface *c) {
  return &((OpensslBaseEncrypter *)(void *)const_cast<CrypterInterface *>(c))->gcm_;
}

static void enc_destroy(CrypterInterface *c) {
  bex_gcm_free(gcm_of(c));
  kosu_free(c);
}

static bool enc_set_key(CrypterInterface *c, const uint8_t *key, size_t len) {
  return bex_gcm_set_key(gcm_of(c), key, len);
}
static bool enc_set_nonce_prefix(CrypterInterface *c, const uint8_t *prefix, size_t len) {
  return bex_gcm_set_nonce_prefix(gcm_of(c), prefix, len);
}
static bool enc_set_iv(CrypterInterface *, const uint8_t *, size_t) { return false; }
static bool enc_set_hp_key(CrypterInterface *, const uint8_t *, size_t) { return true; }
static size_t enc_key_size(const CrypterInterface *c) { return gcm_of(c)->key_size_; }
static size_t enc_iv_size(const CrypterInterface *c) { return gcm_of(c)->nonce_size_; }
static const wev_string_t *enc_get_key(const CrypterInterface *c) { return &c->key_str_; }
static const wev_string_t *enc_get_iv(const CrypterInterface *c) { return &c->iv_str_; }

static size_t enc_nonce_prefix_size(const EncrypterInterface *e) {
  return gcm_of(&e->base)->nonce_size_ - 4;
}
static size_t enc_max_plaintext(const EncrypterInterface *e, size_t n) {
  size_t tag = gcm_of(&e->base)->auth_tag_size_;
  return n > tag ? n - tag : 0;
}
static size_t enc_ciphertext_size(const EncrypterInterface *e, size_t n) {
  return n + gcm_of(&e->base)->auth_tag_size_;
}
static bool enc_hp_mask(EncrypterInterface *, const uint8_t *, size_t, uint8_t *) { return false; }

static bool enc_encrypt(EncrypterInterface *e, uint64_t packet_number, const uint8_t *ad,
                        size_t ad_len, const uint8_t *plaintext, size_t plaintext_len,
                        uint8_t *output, size_t *output_length, size_t max_output_length) {
  return bex_gcm_seal(gcm_of(&e->base), packet_number, ad, ad_len, plaintext, plaintext_len, output,
                      output_length, max_output_length);
}

EncrypterInterface *OpensslBaseEncrypter_create(const char *cipher_name) {
  OpensslBaseEncrypter *self = (OpensslBaseEncrypter *)kosu_calloc(1, sizeof(*self));
  if (!self) return nullptr;
  if (!bex_gcm_init(&self->gcm_, cipher_name)) {
    kosu_free(self);
    return nullptr;
  }
  CrypterInterface *c = &self->base.base;
  bex_gcm_bind_views(&self->gcm_, &c->key_str_, &c->iv_str_);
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
