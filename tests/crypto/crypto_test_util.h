// Small helpers shared by the crypto tests.
#pragma once

#include <stdint.h>
#include <string.h>

#include <mutex>

#include <string>
#include <vector>

#include "crypt_obj.h"

inline std::vector<uint8_t> hex(const char *s) {
  std::vector<uint8_t> v;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; s[i] && s[i + 1]; i += 2) {
    if (s[i] == ' ') {
      i--;
      continue;
    }
    v.push_back((uint8_t)(nib(s[i]) << 4 | nib(s[i + 1])));
  }
  return v;
}

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(seed + i * 7);
  return v;
}

// A configuration as the channel builds it for a mode.
// The binary's log lines, captured from its start (crypt_obj_test.cc sets the hook).
inline std::mutex g_log_mu;
inline std::string g_log_text;

inline int capture_log(const char *line) {
  std::lock_guard<std::mutex> g(g_log_mu);
  g_log_text += line;
  return 0;
}

inline std::string take_log() {
  std::lock_guard<std::mutex> g(g_log_mu);
  std::string s;
  s.swap(g_log_text);
  return s;
}

struct test_config {
  crypt_obj_config_t cfg{};
  std::string salt;
  explicit test_config(crypto_mode_e mode, const char *key = "secret-key",
                       const char *app = "app0123", const char *cname = "room1",
                       const char *salt_hex = "") {
    salt = salt_hex;
    cfg.enable = 1;
    cfg.mode_e = mode;
    cfg.mode_s = crypto_mode_enum_to_string(mode);
    cfg.salt = salt.c_str();
    cfg.salt_type = "HEX";
    cfg.master_keys = key;
    cfg.app_id = app;
    cfg.channel_name = cname;
  }
};

// The 64-hex-digit salt of the GCM2 tests.
inline const char *k_test_salt_hex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
