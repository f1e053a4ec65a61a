/* Seals and opens hostile bytes on both GCM paths (AES-NI and mbedtls) and traps where they
 * differ: sealed bytes, what opens, and what is refused. Input: one byte of header length,
 * three bytes of packet number, then the header and the body. */
#include <stdint.h>
#include <string.h>

#include <vector>

#include "bex_aead_gcm.h"

namespace {

struct Paths {
  bex_gcm_t fast, slow;
  Paths() {
    uint8_t key[16], prefix[8];
    for (int i = 0; i < 16; i++) key[i] = (uint8_t)(0x31 * i + 7);
    for (int i = 0; i < 8; i++) prefix[i] = (uint8_t)(0x5b + i);
    for (bex_gcm_t *g : {&fast, &slow}) {
      bex_gcm_init(g, "AES-128-GCM");
      bex_gcm_set_key(g, key, 16);
      bex_gcm_set_nonce_prefix(g, prefix, 8);
    }
    slow.use_fast_ = false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Paths paths;
  if (size < 4) return 0;
  size_t ad_len = data[0] % 64;
  uint64_t pn = (uint64_t)data[1] | ((uint64_t)data[2] << 8) | ((uint64_t)data[3] << 16);
  data += 4;
  size -= 4;
  if (ad_len > size || size > 4096) return 0;
  const uint8_t *ad = data;
  size_t len = size - ad_len;
  std::vector<uint8_t> a(data + ad_len, data + size), b = a;
  a.resize(len + 12 + 1);  // never empty, so the address is always valid
  b.resize(len + 12 + 1);
  size_t na = 0, nb = 0;
  bool sa = bex_gcm_seal(&paths.fast, pn, ad, ad_len, a.data(), len, a.data(), &na, len + 12);
  bool sb = bex_gcm_seal(&paths.slow, pn, ad, ad_len, b.data(), len, b.data(), &nb, len + 12);
  if (sa != sb || !sa || na != nb || memcmp(a.data(), b.data(), na) != 0) __builtin_trap();
  // Each path opens the other's packet and gets the body back.
  std::vector<uint8_t> out(len + 1);
  if (!bex_gcm_open(&paths.slow, pn, ad, ad_len, a.data(), na, out.data(), &nb, len) || nb != len ||
      memcmp(out.data(), data + ad_len, len) != 0)
    __builtin_trap();
  if (!bex_gcm_open(&paths.fast, pn, ad, ad_len, b.data(), nb + 12, b.data(), &na, len) ||
      na != len || memcmp(b.data(), data + ad_len, len) != 0)
    __builtin_trap();
  // The input itself as a sealed packet: both paths give the same answer (almost always no).
  if (len >= 12) {
    std::vector<uint8_t> x(len + 1), y(len + 1);
    bool ox = bex_gcm_open(&paths.fast, pn, ad, ad_len, data + ad_len, len, x.data(), &na, len);
    bool oy = bex_gcm_open(&paths.slow, pn, ad, ad_len, data + ad_len, len, y.data(), &nb, len);
    if (ox != oy || (ox && memcmp(x.data(), y.data(), len - 12) != 0)) __builtin_trap();
  }
  return 0;
}
