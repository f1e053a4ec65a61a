// Shared pieces of the account tests: the fake clock and announcement payloads.
#ifndef TESTS_ACCOUNTS_HELPERS_H
#define TESTS_ACCOUNTS_HELPERS_H

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "kosu_marshalling.h"
#include "kosu_mm.h"
#include "kosu_time.h"
#include "netc.h"
#include "wev_ap.h"
#include "wev_base.h"

namespace accounts_test {

inline std::atomic<uint64_t> g_now_ms{5000000};
inline uint64_t fake_ns() { return g_now_ms.load() * 1000000ull; }

inline std::string text(const kosu_dynamic_string_t &s) {
  return std::string(static_cast<const char *>(s.values), s.count);
}

using Pairs = std::vector<std::pair<uint32_t, std::string>>;

// The byte form of an announcement, built by hand so that malformed ones can be made too.
inline std::string raw_payload(const Pairs &pairs) {
  std::string body;
  auto le16 = [&](uint16_t v) { body.push_back(char(v & 0xff)), body.push_back(char(v >> 8)); };
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; i++) body.push_back(char((v >> (8 * i)) & 0xff));
  };
  le16(uint16_t(pairs.size()));
  for (const auto &p : pairs) {
    le32(p.first);
    le16(uint16_t(p.second.size()));
    body += p.second;
  }
  std::string out;
  const uint16_t n = uint16_t(body.size() + 2);
  out.push_back(char(n & 0xff));
  out.push_back(char(n >> 8));
  return out + body;
}

// Borrowed bytes over s (s must outlive the result).
inline kosu_dynamic_bytes_t borrow(const std::string &s) {
  kosu_dynamic_bytes_t b;
  b.count = uint16_t(s.size());
  b.allocated = 0;
  b.values = const_cast<char *>(s.data());
  return b;
}

// Reads an announcement payload back; false when unreadable.
inline bool read_pairs(const kosu_dynamic_bytes_t &payload, Pairs *out) {
  i32_str_pair_vector_t v;
  kosu_init_typed_obj(&i32_str_pair_vector_t_type, &v);
  const bool ok = netc_unmarshal(&i32_str_pair_vector_t_type, &payload, &v) == 0;
  if (ok) {
    const auto *p = static_cast<const i32_str_pair_t *>(v.values);
    for (uint16_t i = 0; i < v.count; i++) out->emplace_back(p[i].i32, text(p[i].str));
  }
  kosu_fini_typed_obj(&i32_str_pair_vector_t_type, &v);
  return ok;
}

}  // namespace accounts_test

#endif
