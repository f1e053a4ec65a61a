// Byte helpers shared by the reliable UDP tests.
#ifndef TESTS_BEX_TEST_UTIL_H
#define TESTS_BEX_TEST_UTIL_H

#include <stdint.h>

#include <string>
#include <vector>

#include "bex_base.h"
#include "bex_data_writer.h"

using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(const wev_bytes_t &b) {
  const uint8_t *p = static_cast<const uint8_t *>(b.values);
  return Bytes(p, p + b.count);
}

// A writer over a vector's storage; call done() for what was written.
struct VecWriter {
  Bytes buf;
  data_writer_t w;
  explicit VecWriter(size_t cap) : buf(cap) { data_writer_init_with(&w, buf.data(), cap); }
  Bytes done() const { return Bytes(buf.begin(), buf.begin() + (long)w.length_); }
};

inline std::string hex(const Bytes &b) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
    s += ' ';
  }
  return s;
}

#endif
