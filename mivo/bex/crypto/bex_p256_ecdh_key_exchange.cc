// ECDH on P-256 through mbedtls, seeded from the OS's secure random source.
#include "bex_p256_ecdh_key_exchange.h"

#include <mbedtls/error.h>
#include <mbedtls/platform_util.h>
#include <string.h>

#include "bex_tag.h"
#include "mbedtls_context.h"
#include "kosu_mm.h"
#include "rtc_log.h"

// Creates a P-256 key pair, publishes its public point and combines the private half with a peer's
// point into a 32-byte shared secret. One record holds the entropy source, the random generator
// seeded from it and the ECDH context, and the later steps draw on the earlier ones. Callers use
// the function pointers in base, and the same key pair serves every shared-key call until destroy
// wipes the record.
static void log_mbedtls(const char *what, int ret) {
  char text[101];
  mbedtls_strerror(ret, text, sizeof(text));
  RTC_LOGE(LM_BEX, "%s failed, ret=%04x/%s\n", what, (unsigned)-ret, text);
}

key_exchange_t *create_key_exchange(bex_tag_t type) {
  if (type == BEX_TAG_P256) return p256_ecdh_ike_create();
  RTC_LOGE(LM_BEX, "Unknown key exchange method: %u\n", type);
  return nullptr;
}

key_exchange_t *p256_ecdh_ike_create(void) {
  p256_ecdh_ike_t *self = (p256_ecdh_ike_t *)kosu_calloc(1, sizeof(*self));
  self->base.obj_type = BEX_TAG_P256;
  self->base.destroy = p256_ecdh_ike_destroy;
  self->base.calculate_shared_key = p256_ecdh_ike_cal_shared_key;
  self->base.public_value = p256_ecdh_ike_public_value;
  // All three contexts are initialised before the first step that can fail, so the fail path can
  // hand a half-built record to destroy.
  mbedtls_entropy_init(&self->entropy);
  mbedtls_ctr_drbg_init(&self->ctr_drbg);
  mbedtls_ecdh_init(&self->ecdh);
  // mbedtls writes a TLS key-exchange block here: 3 bytes naming the curve, 1 length byte and the
  // 65-byte point, 69 in all. The point therefore starts at params + 4.
  uint8_t params[69];
  size_t olen = 0;
  // The generator keeps the pointer to entropy for reseeding, so both must live equally long;
  // sharing the record ensures that.
  int ret =
      mbedtls_ctr_drbg_seed(&self->ctr_drbg, mbedtls_entropy_func_mivo, &self->entropy, nullptr, 0);
  if (ret != 0) {
    log_mbedtls("ctr_drbg_seed", ret);
    goto fail;
  }
  ret = mbedtls_ecdh_setup(&self->ecdh, MBEDTLS_ECP_DP_SECP256R1);
  if (ret != 0) {
    log_mbedtls("ecdh_setup", ret);
    goto fail;
  }
  ret = mbedtls_ecdh_make_params(&self->ecdh, &olen, params, sizeof(params),
                                 mbedtls_ctr_drbg_random, &self->ctr_drbg);
  if (ret != 0 || olen != sizeof(params) || params[3] != P256_PUBLIC_VALUE_SIZE) {
    RTC_LOGE(LM_BEX, "ecdh_make_params failed, olen=%zu ret=%04x\n", olen, (unsigned)-ret);
    goto fail;
  }
  memcpy(self->public_key_, params + 4, P256_PUBLIC_VALUE_SIZE);
  // pub_val_ points into this record, so what public_value returns is valid only until destroy.
  kosu_dynamic_array_init_with(&self->pub_val_, self->public_key_, P256_PUBLIC_VALUE_SIZE);
  self->pub_val_.allocated = 0;  // a view
  RTC_LOGI(LM_BEX, "p256_ecdh key_excahnge create success\n");
  return &self->base;
fail:
  RTC_LOGE(LM_BEX, "p256_ecdh key_excahnge create failed\n");
  p256_ecdh_ike_destroy(&self->base);
  return nullptr;
}

bool p256_ecdh_ike_cal_shared_key(key_exchange_t *base, const wev_string_t *peer_public_value,
                                  wev_string_t *shared_key) {
  p256_ecdh_ike_t *self = (p256_ecdh_ike_t *)base;
  if (!self || !shared_key || !peer_public_value ||
      peer_public_value->count != P256_PUBLIC_VALUE_SIZE || !peer_public_value->values) {
    RTC_LOGE(LM_BEX, "Peer public value is invalid\n");
    return false;
  }
  // mbedtls_ecdh_read_public expects the TLS form, a length byte before the point, so the 65 bytes
  // from the peer are passed as 66.
  uint8_t point[1 + P256_PUBLIC_VALUE_SIZE];
  point[0] = P256_PUBLIC_VALUE_SIZE;
  memcpy(point + 1, peer_public_value->values, P256_PUBLIC_VALUE_SIZE);
  int ret = mbedtls_ecdh_read_public(&self->ecdh, point, sizeof(point));
  if (ret != 0) {
    log_mbedtls("ecdh_read_public", ret);
    return false;
  }
  uint8_t secret[32];
  size_t olen = 0;
  ret = mbedtls_ecdh_calc_secret(&self->ecdh, &olen, secret, sizeof(secret),
                                 mbedtls_ctr_drbg_random, &self->ctr_drbg);
  if (ret != 0 || olen != sizeof(secret)) {
    log_mbedtls("ecdh_calc_secret", ret);
    mbedtls_platform_zeroize(secret, sizeof(secret));
    return false;
  }
  // The caller gets its own copy, so the stack copy can be wiped at once.
  bex_bytes_assign(shared_key, secret, sizeof(secret));
  mbedtls_platform_zeroize(secret, sizeof(secret));
  return true;
}

const wev_string_t *p256_ecdh_ike_public_value(const key_exchange_t *base) {
  return base ? &((const p256_ecdh_ike_t *)base)->pub_val_ : nullptr;
}

void p256_ecdh_ike_destroy(key_exchange_t *base) {
  p256_ecdh_ike_t *self = (p256_ecdh_ike_t *)base;
  if (!self) return;
  // The contexts are freed before the wipe, because zeroing the record first would lose the
  // pointers to their own allocations.
  mbedtls_ecdh_free(&self->ecdh);
  mbedtls_ctr_drbg_free(&self->ctr_drbg);
  mbedtls_entropy_free(&self->entropy);
  mbedtls_platform_zeroize(self, sizeof(*self));
  kosu_free(self);
}
