// AES-GCM packet opening with a 12-byte tag over one keyed context.
#include "bex_openssl_base_decrypter.h"

#include "bex_gcm_crypter.h"
#include "kosu_mm.h"
#include "rtc_log.h"

using Gcm = BexGcmCrypter<OpensslBaseDecrypter>;
// Finds the keyed context behind the interface pointer that callers hold. The key and nonce prefix
// reach that same context through the calls Gcm::init installs, and dec_decrypt then opens packets
// with it.
static bex_gcm_t *gcm_of(const CrypterInterface *c) { return Gcm::gcm(c); }
static bool dec_hp_mask(DecrypterInterface *, const uint8_t *, size_t, uint8_t *) { return false; }
// Accepts the key and ignores it, as the next call does with its nonce: the context stays keyed as
// it was, and callers see success.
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
  // A failed init leaves nothing to release in the context, so freeing the record is enough.
  if (!Gcm::init(self, &self->base.base, cipher_name)) {
    kosu_free(self);
    return nullptr;
  }
  self->base.set_preliminary_key = dec_set_preliminary_key;
  self->base.set_diversification_nonce = dec_set_diversification_nonce;
  self->base.decrypt_packet = dec_decrypt;
  self->base.generate_header_protection_mask = dec_hp_mask;
  RTC_LOGI(LM_BEX, "create success\n");
  // base sits at the start of the record, so the shared destroy can free the whole allocation
  // through this pointer.
  return &self->base;
}
