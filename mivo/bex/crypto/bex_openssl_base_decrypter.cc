// AES-GCM packet opening with a 12-byte tag over one keyed context.
#include "bex/crypto/bex_openssl_base_decrypter.h"

#include "kosu_mm.h"
#include "rtc_log.h"

static bex_gcm_t *gcm_of(const CrypterInterface *c) {
  return &((OpensslBaseDecrypter *)(void *)const_cast<CrypterInterface *>(c))->gcm_;
}

static void dec_destroy(CrypterInterface *c) {
  bex_gcm_free(gcm_of(c));
  kosu_free(c);
}

static bool dec_set_key(CrypterInterface *c, const uint8_t *key, size_t len) {
  return bex_gcm_set_key(gcm_of(c), key, len);
}
static bool dec_set_nonce_prefix(CrypterInterface *c, const uint8_t *prefix, size_t len) {
  return bex_gcm_set_nonce_prefix(gcm_of(c), prefix, len);
}
static bool dec_set_iv(CrypterInterface *, const uint8_t *, size_t) { return false; }
static bool dec_set_hp_key(CrypterInterface *, const uint8_t *, size_t) { return true; }
static size_t dec_key_size(const CrypterInterface *c) { return gcm_of(c)->key_size_; }
static size_t dec_iv_size(const CrypterInterface *c) { return gcm_of(c)->nonce_size_; }
static const wev_string_t *dec_get_key(const CrypterInterface *c) { return &c->key_str_; }
static const wev_string_t *dec_get_iv(const CrypterInterface *c) { return &c->iv_str_; }
static bool dec_hp_mask(DecrypterInterface *, const uint8_t *, size_t, uint8_t *) { return false; }
static bool dec_set_preliminary_key(DecrypterInterface *, const uint8_t *, size_t) { return true; }
static bool dec_set_diversification_nonce(DecrypterInterface *, const uint8_t *, size_t) {
  return true;
}

static bool dec_decrypt(DecrypterInterface *d, uint64_t packet_number, const uint8_t *ad,
                        size_t ad_len, const uint8_t *ciphertext, size_t ciphertext_len,
                        uint8_t *output, size_t *output_length, size_t max_output_length) {
  return bex_gcm_open(gcm_of(&d->base), packet_number, ad, ad_len, ciphertext, ciphertext_len,
                      output, output_length, max_output_length);
}

DecrypterInterface *OpensslBaseDecrypter_create(const char *cipher_name) {
  OpensslBaseDecrypter *self = (OpensslBaseDecrypter *)kosu_calloc(1, sizeof(*self));
  if (!self) return nullptr;
  if (!bex_gcm_init(&self->gcm_, cipher_name)) {
    kosu_free(self);
    return nullptr;
  }
  CrypterInterface *c = &self->base.base;
  bex_gcm_bind_views(&self->gcm_, &c->key_str_, &c->iv_str_);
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
