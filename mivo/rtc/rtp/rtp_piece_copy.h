/*
 * rtp_piece_copy.h: the copy of one packet's piece of a frame, inline where the machine has
 * AVX2; the packetizer's and its benchmark's floor's one copy.
 */
#ifndef RTP_PIECE_COPY_H
#define RTP_PIECE_COPY_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if defined(__x86_64__)
#include <immintrin.h>

__attribute__((target("avx2"))) inline __m256i rtp_piece_load(const uint8_t *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// 32 bytes a load: the first and last 32 stored as they fall, the rest to aligned stores (a
// piece starts just past the headers, off any alignment).
__attribute__((target("avx2"))) inline void rtp_piece_copy_avx2(uint8_t *d, const uint8_t *s,
                                                                size_t n) {
  if (n < 64) {
    memcpy(d, s, n);
    return;
  }
  const __m256i head = rtp_piece_load(s), tail = rtp_piece_load(s + n - 32);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(d), head);
  size_t i = 32 - ((uintptr_t)d & 31);
  for (; i + 128 <= n; i += 128) {
    const __m256i a = rtp_piece_load(s + i), b = rtp_piece_load(s + i + 32),
                  c = rtp_piece_load(s + i + 64), x = rtp_piece_load(s + i + 96);
    auto *o = reinterpret_cast<__m256i *>(d + i);
    _mm256_store_si256(o, a);
    _mm256_store_si256(o + 1, b);
    _mm256_store_si256(o + 2, c);
    _mm256_store_si256(o + 3, x);
  }
  for (; i + 32 <= n; i += 32)
    _mm256_store_si256(reinterpret_cast<__m256i *>(d + i), rtp_piece_load(s + i));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + n - 32), tail);
}
#endif

#endif
