/* bex_gcm_crypter.h: the crypter-interface calls the GCM encrypter and decrypter share, for any
 * implementation record T that holds its keyed context in a member gcm_.
 * Any thread; a record is used by one thread at a time. */
#ifndef BEX_GCM_CRYPTER_H
#define BEX_GCM_CRYPTER_H

#include "bex_aead_gcm.h"
#include "bex_crypter.h"
#include "kosu_mm.h"

template <typename T>
struct BexGcmCrypter {
  /* The interface is the first member of T (through its base), so T's record starts there. */
  static bex_gcm_t *gcm(const CrypterInterface *c) {
    return &((T *)(void *)const_cast<CrypterInterface *>(c))->gcm_;
  }
  static void destroy(CrypterInterface *c) {
    bex_gcm_free(gcm(c));
    kosu_free(c);
  }
  static bool set_key(CrypterInterface *c, const uint8_t *key, size_t len) {
    return bex_gcm_set_key(gcm(c), key, len);
  }
  static bool set_nonce_prefix(CrypterInterface *c, const uint8_t *prefix, size_t len) {
    return bex_gcm_set_nonce_prefix(gcm(c), prefix, len);
  }
  static bool set_iv(CrypterInterface *, const uint8_t *, size_t) { return false; }
  static bool set_hp_key(CrypterInterface *, const uint8_t *, size_t) { return true; }
  static size_t key_size(const CrypterInterface *c) { return gcm(c)->key_size_; }
  static size_t iv_size(const CrypterInterface *c) { return gcm(c)->nonce_size_; }
  static const wev_string_t *get_key(const CrypterInterface *c) { return &c->key_str_; }
  static const wev_string_t *get_iv(const CrypterInterface *c) { return &c->iv_str_; }

  /* Keys self's context for cipher_name and fills the shared calls of c; false (nothing to
   * free) when the cipher is not supported. */
  static bool init(T *self, CrypterInterface *c, const char *cipher_name) {
    if (!bex_gcm_init(&self->gcm_, cipher_name)) return false;
    bex_gcm_bind_views(&self->gcm_, &c->key_str_, &c->iv_str_);
    c->destroy = destroy;
    c->set_key = set_key;
    c->set_nonce_prefix = set_nonce_prefix;
    c->set_iv = set_iv;
    c->set_header_protection_key = set_hp_key;
    c->get_key_size = key_size;
    c->get_iv_size = iv_size;
    c->get_key = get_key;
    c->get_iv = get_iv;
    return true;
  }
};

#endif /* BEX_GCM_CRYPTER_H */
