// HKDF over SHA-224 through mbedtls, sliced client key, server key, client IV, server IV,
// subkey secret, client and server header-protection keys.
#include "bex_hkdf.h"

#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>

#include "kosu_mm.h"
#include "rtc_log.h"

// Runs HKDF once for a single block of key material and cuts it into a connection's keys, IVs and
// subkey secret. A successful mbedtls_do_hkdf leaves the whole block in output_ and a separate
// copy of each part in its slice. The record owns all these buffers, so they are released through
// hkdf_reset, which zeroes the bytes first.
static void wipe_bytes(wev_bytes_t *b) {
  if (b->values && b->count) mbedtls_platform_zeroize(b->values, b->count);
  bex_bytes_free(b);
}

hkdf_t *hkdf_create(void) {
  hkdf_t *h = (hkdf_t *)kosu_calloc(1, sizeof(*h));
  h->do_hkdf = mbedtls_do_hkdf;
  return h;
}

void hkdf_reset(hkdf_t *self) {
  if (!self) return;
  wev_bytes_t *all[] = {&self->output_,          &self->client_write_key_, &self->server_write_key_,
                        &self->client_write_iv_, &self->server_write_iv_,  &self->subkey_secret_,
                        &self->client_hp_key_,   &self->server_hp_key_};
  for (wev_bytes_t *b : all) wipe_bytes(b);
}

void hkdf_destroy(hkdf_t *self) {
  if (!self) return;
  hkdf_reset(self);
  kosu_free(self);
}

// A null or empty input still yields a real address, so mbedtls_hkdf gets a non-null pointer with
// length 0.
static const uint8_t *bytes_of(const wev_bytes_t *b) {
  static const uint8_t kEmpty[1] = {0};
  return b && b->count ? (const uint8_t *)b->values : kEmpty;
}

int mbedtls_do_hkdf(hkdf_t *self, const wev_bytes_t *secret, const wev_bytes_t *salt,
                    const wev_bytes_t *info, size_t key_bytes, size_t iv_bytes,
                    size_t subkey_secret_bytes) {
  if (!self) return -1;
  // Four key-sized parts, two IVs and the subkey secret: 16, 4 and 32 bytes give 64 + 8 + 32 =
  // 104.
  size_t material = 2 * (key_bytes + key_bytes) + iv_bytes + iv_bytes + subkey_secret_bytes;
  if (material > BEX_HKDF_MAX_MATERIAL) {
    RTC_LOGE(LM_BEX, "material_length=%zu is too big\n", material);
    return -1;
  }
  // An oversized request has already returned with the earlier keys intact; from here on they are
  // gone, even when material is 0.
  hkdf_reset(self);
  if (!material) return -1;
  uint8_t *out = (uint8_t *)kosu_malloc(material);
  int ret = mbedtls_hkdf(mbedtls_md_info_from_type(MBEDTLS_MD_SHA224), bytes_of(secret),
                         secret ? secret->count : 0, bytes_of(salt), salt ? salt->count : 0,
                         bytes_of(info), info ? info->count : 0, out, material);
  if (ret != 0) {
    RTC_LOGE(LM_BEX, "HKDF failed, ret=%04x\n", (unsigned)-ret);
    mbedtls_platform_zeroize(out, material);
    kosu_free(out);
    return -1;
  }
  // output_ takes over out, so the success path does not free it. The 8192 limit keeps the
  // uint16_t cast lossless.
  kosu_dynamic_array_init_with(&self->output_, out, (uint16_t)material);
  const uint8_t *p = out;
  struct {
    wev_bytes_t *dst;
    size_t len;
  } slices[] = {{&self->client_write_key_, key_bytes},
                {&self->server_write_key_, key_bytes},
                {&self->client_write_iv_, iv_bytes},
                {&self->server_write_iv_, iv_bytes},
                {&self->subkey_secret_, subkey_secret_bytes},
                {&self->client_hp_key_, key_bytes},
                {&self->server_hp_key_, key_bytes}};
  // The order fixes which bytes each part gets. With 16, 4 and 32, the client IV starts at 32, the
  // subkey secret at 40 and the server header-protection key at 88.
  for (auto &s : slices) {
    if (!s.len) continue;
    bex_bytes_assign(s.dst, p, s.len);
    p += s.len;
  }
  return 0;
}
