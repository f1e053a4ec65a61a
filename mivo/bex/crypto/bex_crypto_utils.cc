// Nonces, cipher factories and the derivation of a connection's keys.
#include "bex_crypto_utils.h"

#include <mbedtls/platform_util.h>
#include <string.h>

#include "bex_random.h"
#include "bex_tag.h"
#include "bex_hkdf.h"
#include "bex_openssl_base_decrypter.h"
#include "bex_openssl_base_encrypter.h"
#include "kosu_mm.h"
#include "rtc_log.h"

// Turns a shared secret and two nonces into a keyed encrypter and decrypter.
// crypto_utils_derive_keys makes both objects through the factories, asks the encrypter how long
// keys and prefixes are, runs the HKDF for those lengths and hands the client half to the
// encrypter and the server half to the decrypter. On any failure it leaves the pair empty. AESG is
// the one algorithm tag the factories accept.
EncrypterInterface *create_encrypter_interface(bex_tag_t algorithm) {
  if (algorithm == BEX_TAG_AESG) return OpensslBaseEncrypter_create("AES-128-GCM");
  RTC_LOGE(LM_BEX, "Unsupported algorithm: %u\n", algorithm);
  return nullptr;
}

DecrypterInterface *create_decrypter_interface(bex_tag_t algorithm) {
  if (algorithm == BEX_TAG_AESG) return OpensslBaseDecrypter_create("AES-128-GCM");
  RTC_LOGE(LM_BEX, "Unsupported algorithm: %u\n", algorithm);
  return nullptr;
}

bool crypto_utils_generate_nonce(kosu_ts_t now, const wev_string_t *orbit, wev_string_t *nonce) {
  (void)now;
  if (!nonce) return false;
  uint8_t buf[BEX_NONCE_SIZE];
  size_t off = 0;
  // An orbit of any other length is ignored and all 32 bytes are random; with 8 bytes of orbit, 32
  // - 8 = 24 random bytes follow.
  if (orbit && orbit->count == 8) {
    memcpy(buf, orbit->values, 8);
    off = 8;
  }
  if (!rand_bytes(buf + off, sizeof(buf) - off)) {
    RTC_LOGE(LM_BEX, "Alloc for nonce failed\n");
    return false;
  }
  bex_bytes_assign(nonce, buf, sizeof(buf));
  return true;
}

// The slices are later passed on as bare pointers with the expected length, so a short or absent
// one has to be caught here.
static bool slice_ok(const wev_bytes_t *b, size_t len) { return b->count == len && b->values; }

bool crypto_utils_derive_keys(const wev_string_t *premaster_secret, bex_tag_t aead,
                              const wev_string_t *client_nonce, const wev_string_t *server_nonce,
                              const wev_string_t *pre_shared_key, const wev_string_t *hkdf_input,
                              const diversification_t *diversification, crypter_pair_t *crypters,
                              wev_string_t *subkey_secret) {
  if (!premaster_secret || !client_nonce || !server_nonce || !pre_shared_key || !hkdf_input ||
      !diversification || !crypters) {
    RTC_LOGE(LM_BEX, "Check param failed\n");
    return false;
  }
  bool ok = false;
  hkdf_t *hkdf = nullptr;
  wev_bytes_t ikm = {};
  // Left without initial values because the gotos below jump past the assignments.
  size_t key_len, iv_len, subkey_len;
  // Expects a pair with no members yet, as crypter_pair_create returns it: the new pointers are
  // written straight over the old ones.
  crypters->encrypter = create_encrypter_interface(aead);
  if (!crypters->encrypter) {
    RTC_LOGE(LM_BEX, "create_encrypter_interface failed\n");
    goto out;
  }
  crypters->decrypter = create_decrypter_interface(aead);
  if (!crypters->decrypter) {
    RTC_LOGE(LM_BEX, "create_decrypter_interface failed\n");
    goto out;
  }
  key_len = crypters->encrypter->base.get_key_size(&crypters->encrypter->base);
  iv_len = crypters->encrypter->get_nonce_prefix_size(crypters->encrypter);
  // A subkey is derived only on request and is as long as the premaster secret.
  subkey_len = subkey_secret ? premaster_secret->count : 0;
  // The client nonce goes first and the server nonce second. Both ends have to join them in this
  // order, or their keys differ.
  kosu_dynamic_bytes_add_data(&ikm, client_nonce->values, client_nonce->count);
  if (server_nonce->count)
    kosu_dynamic_bytes_add_data(&ikm, server_nonce->values, server_nonce->count);
  hkdf = hkdf_create();
  if (!hkdf) {
    RTC_LOGE(LM_BEX, "hkdf_create failed\n");
    goto out;
  }
  if (hkdf->do_hkdf(hkdf, premaster_secret, &ikm, hkdf_input, key_len, iv_len, subkey_len) != 0 ||
      !slice_ok(&hkdf->client_write_key_, key_len) ||
      !slice_ok(&hkdf->server_write_key_, key_len) || !slice_ok(&hkdf->client_write_iv_, iv_len) ||
      !slice_ok(&hkdf->server_write_iv_, iv_len)) {
    RTC_LOGE(LM_BEX, "do hkdf failed\n");
    goto out;
  }
  // DIVERSIFICATION_NEVER and DIVERSIFICATION_PENDING both pass and are treated alike here.
  if (diversification->mode_ == DIVERSIFICATION_NOW) {
    RTC_LOGE(LM_BEX, "Immediate diversification is only for servers.\n");
    goto out;
  }
  {
    // The inner block keeps these initialized pointers out of the scope of out, so the earlier
    // gotos may jump over them. They point into hkdf, which therefore has to live until the last
    // setter has run.
    CrypterInterface *e = &crypters->encrypter->base;
    CrypterInterface *d = &crypters->decrypter->base;
    const uint8_t *ck = (const uint8_t *)hkdf->client_write_key_.values;
    const uint8_t *sk = (const uint8_t *)hkdf->server_write_key_.values;
    const uint8_t *ci = (const uint8_t *)hkdf->client_write_iv_.values;
    const uint8_t *si = (const uint8_t *)hkdf->server_write_iv_.values;
    const uint8_t *chp = (const uint8_t *)hkdf->client_hp_key_.values;
    const uint8_t *shp = (const uint8_t *)hkdf->server_hp_key_.values;
    if (!e->set_key(e, ck, key_len)) {
      RTC_LOGE(LM_BEX, "set key for client failed\n");
      goto out;
    }
    if (!e->set_nonce_prefix(e, ci, iv_len)) {
      RTC_LOGE(LM_BEX, "set nonce_prefix for client failed\n");
      goto out;
    }
    if (!e->set_header_protection_key(e, chp, key_len)) {
      RTC_LOGE(LM_BEX, "set header_protection_key for client failed\n");
      goto out;
    }
    if (!d->set_key(d, sk, key_len)) {
      RTC_LOGE(LM_BEX, "set key for server failed\n");
      goto out;
    }
    if (!d->set_nonce_prefix(d, si, iv_len)) {
      RTC_LOGE(LM_BEX, "set nonce_prefix for server failed\n");
      goto out;
    }
    if (!d->set_header_protection_key(d, shp, key_len)) {
      RTC_LOGE(LM_BEX, "set header_protection_key for server failed\n");
      goto out;
    }
  }
  if (subkey_secret && subkey_len)
    bex_bytes_assign(subkey_secret, hkdf->subkey_secret_.values, hkdf->subkey_secret_.count);
  ok = true;
// Success and failure both pass through here; hkdf is still null if an earlier step failed.
out:
  hkdf_destroy(hkdf);
  if (ikm.values && ikm.count) mbedtls_platform_zeroize(ikm.values, ikm.count);
  bex_bytes_free(&ikm);
  if (!ok) {
    // Clearing the members after destroying them keeps a later crypter_pair_destroy from
    // destroying them twice.
    encrypter_interface_destroy(crypters->encrypter);
    decrypter_interface_destroy(crypters->decrypter);
    crypters->encrypter = nullptr;
    crypters->decrypter = nullptr;
  }
  return ok;
}
