// Crypto modes: names to modes and back.
#include "rtc_crypt_comm.h"

#include <string.h>

#include "rtc_log.h"

namespace {

// Maps crypto mode values to their text names and back through one table that both functions scan
// from the top. A failed lookup is logged and comes back as nullptr or as mode 0, so callers must
// test the result before using it.
struct mode_name {
  crypto_mode_e mode;
  const char *name;
};

constexpr mode_name k_mode_names[] = {
    {AES_128_XTS, "AES-128-XTS"},   {AES_128_ECB, "AES-128-ECB"},   {AES_256_XTS, "AES-256-XTS"},
    {SM4_128_ECB, "SM4-128-ECB"},   {AES_128_GCM, "AES-128-GCM"},   {AES_256_GCM, "AES-256-GCM"},
    {AES_128_GCM2, "AES-128-GCM2"}, {AES_256_GCM2, "AES-256-GCM2"},
};

}  // namespace

const char *crypto_mode_enum_to_string(crypto_mode_e mode) {
  // Zero is caught ahead of the scan, so an unset mode and an unknown one leave different log
  // lines.
  if (mode == 0) {
    RTC_LOGE(LM_CRYPT, "Check mode(%d) error\n", (int)mode);
    return nullptr;
  }
  for (const auto &m : k_mode_names)
    if (m.mode == mode) return m.name;
  RTC_LOGE(LM_CRYPT, "Find mode(%d) failed\n", (int)mode);
  return nullptr;
}

crypto_mode_e crypto_mode_string_to_enum(const char *mode) {
  if (!mode) {
    RTC_LOGE(LM_CRYPT, "Check mode error\n");
    return (crypto_mode_e)0;
  }
  // 12 characters: the 11-character names then include their terminator, so
  // "AES-128-GCM2" is told from "AES-128-GCM".
  for (const auto &m : k_mode_names)
    if (strncmp(mode, m.name, 12) == 0) return m.mode;
  RTC_LOGE(LM_CRYPT, "Find mode(%s) failed\n", mode);
  return (crypto_mode_e)0;
}
