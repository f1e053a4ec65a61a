// AES-GCM packet sealing with a 12-byte tag over one keyed context.
#include "bex_openssl_base_encrypter.h"

#include "bex_gcm_crypter.h"
#include "kosu_mm.h"
#include "rtc_log.h"

using Gcm = BexGcmCrypter<OpensslBaseEncrypter>;
// Finds the keyed context behind the interface pointer that callers hold. Sealing and the size
// calls below read this one context, so the sizes they report follow the cipher chosen at
// creation.
static bex_gcm_t *gcm_of(const CrypterInterface *c) { return Gcm::gcm(c); }

static size_t enc_nonce_prefix_size(const EncrypterInterface *e) {
  return gcm_of(&e->base)->nonce_size_ - 4;
}
// Largest plaintext whose sealed form fits in n bytes. With a 12-byte tag, 1200 gives 1188; an n
// of 12 or less gives 0 instead of wrapping around.
static size_t enc_max_plaintext(const EncrypterInterface *e, size_t n) {
  size_t tag = gcm_of(&e->base)->auth_tag_size_;
  return n > tag ? n - tag : 0;
}
// The reverse of enc_max_plaintext: 1188 bytes of plaintext become 1200 with the tag.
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
  // init fails before the context holds anything to release, so only the record is freed. The
  // encrypter's own calls are filled in after it succeeds.
  if (!Gcm::init(self, &self->base.base, cipher_name)) {
    kosu_free(self);
    return nullptr;
  }
  self->base.encrypt_packet = enc_encrypt;
  self->base.generate_headr_protection_mask = enc_hp_mask;
  self->base.get_nonce_prefix_size = enc_nonce_prefix_size;
  self->base.get_max_plaintext_size = enc_max_plaintext;
  self->base.get_ciphertext_size = enc_ciphertext_size;
  RTC_LOGI(LM_BEX, "create success\n");
  return &self->base;
}
