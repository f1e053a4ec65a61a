/*
 * video_bits.h: the bounded bit reader and RBSP unescaping the SPS parsers share.
 * Pure functions: any thread.
 */
#ifndef VIDEO_BITS_H
#define VIDEO_BITS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus

namespace video_bits {

struct Reader {
  const uint8_t *data;
  size_t n_bits;
  size_t pos;
};

inline size_t left(const Reader &r) { return r.pos < r.n_bits ? r.n_bits - r.pos : 0; }

inline uint32_t bit(Reader &r) {
  if (r.pos >= r.n_bits) {
    r.pos++;
    return 0;
  }
  uint32_t b = (r.data[r.pos >> 3] >> (7 - (r.pos & 7))) & 1;
  r.pos++;
  return b;
}

// n bits, most significant first; 0 without moving when fewer remain.
inline uint32_t u(Reader &r, unsigned n) {
  if (n == 0 || left(r) < n) return 0;
  uint32_t v = 0;
  for (unsigned i = 0; i < n; i++) v = (v << 1) | bit(r);
  return v;
}

inline void skip(Reader &r, size_t n) { r.pos = left(r) < n ? r.n_bits : r.pos + n; }

// ue(v); at or past the end the position moves by one and the value is 0. More than 31
// leading zeros cannot be a 32-bit value: the reader is run to its end.
inline uint32_t ue(Reader &r) {
  if (r.pos >= r.n_bits) {
    r.pos++;
    return 0;
  }
  unsigned zeros = 0;
  while (r.pos < r.n_bits && bit(r) == 0) zeros++;
  if (zeros > 31) {
    r.pos = r.n_bits;
    return 0;
  }
  uint32_t v = 0;
  for (unsigned i = 0; i < zeros; i++) v = (v << 1) | bit(r);
  return (uint32_t)((1ull << zeros) - 1 + v);
}

inline int32_t se(Reader &r) {
  uint32_t k = ue(r);
  int64_t h = ((int64_t)k + 1) / 2;
  return (int32_t)((k & 1) ? h : -h);
}

// Copies src to dst (at most cap bytes) dropping each emulation-prevention 03 of 00 00 03.
inline size_t unescape(const uint8_t *src, size_t n, uint8_t *dst, size_t cap) {
  size_t o = 0;
  unsigned zeros = 0;
  for (size_t i = 0; i < n && o < cap; i++) {
    if (zeros >= 2 && src[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = src[i] == 0 ? zeros + 1 : 0;
    dst[o++] = src[i];
  }
  return o;
}

}  // namespace video_bits

#endif

#endif /* VIDEO_BITS_H */
