// The client's crypto configuration advertised in its hello.
#include "bex_crypto_client_config.h"

#include "kosu_mm.h"
#include "rtc_log.h"

// Builds the client's key exchange together with the tag map that advertises it, and releases both
// as one. The nonce is not set at creation: crypto_client_config_set_nonce has to add it before
// the map is serialized into the hello, and key derivation later fails without it.
crypto_client_config_t *crypto_client_config_create(bex_tag_t key_exchange, bex_tag_t aead) {
  key_exchange_t *kx = create_key_exchange(key_exchange);
  if (!kx) {
    RTC_LOGE(LM_BEX, "Create key exchange failed\n");
    RTC_LOGE(LM_BEX, "crypto_client config create-ex failed\n");
    return nullptr;
  }
  // From here the record owns the key exchange, so one crypto_client_config_destroy cleans up
  // after a tag that fails halfway.
  crypto_client_config_t *c = (crypto_client_config_t *)kosu_calloc(1, sizeof(*c));
  c->key_exchange_ = kx;
  bex_tag_map_init(&c->cipher_config_);
  if (bex_tag_map_set_tag_uint32(&c->cipher_config_, BEX_TAG_AEAD, aead) != 0 ||
      bex_tag_map_set_tag_string(&c->cipher_config_, BEX_TAG_PUBS, kx->public_value(kx)) != 0 ||
      bex_tag_map_set_tag_uint32(&c->cipher_config_, BEX_TAG_KEXS, kx->obj_type) != 0) {
    RTC_LOGE(LM_BEX, "crypto_client config create-ex failed\n");
    crypto_client_config_destroy(c);
    return nullptr;
  }
  return c;
}

void crypto_client_config_destroy(crypto_client_config_t *config) {
  if (!config) return;
  if (config->key_exchange_) config->key_exchange_->destroy(config->key_exchange_);
  bex_tag_map_fini(&config->cipher_config_);
  kosu_free(config);
}

bool crypto_client_config_set_nonce(crypto_client_config_t *config,
                                    const wev_string_t *client_nonce) {
  if (!config || !client_nonce) {
    RTC_LOGE(LM_BEX, "Check param null\n");
    return false;
  }
  // The same entry is read back as the client nonce during key derivation.
  if (bex_tag_map_set_tag_string(&config->cipher_config_, BEX_TAG_NONC, client_nonce) != 0) {
    RTC_LOGE(LM_BEX, "bex_tag_map_set_tag_string for KNONC failed\n");
    return false;
  }
  return true;
}
