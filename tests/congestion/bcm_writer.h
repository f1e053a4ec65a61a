// Test-side writer of back-channel messages, byte by byte from the format's tables, so the
// estimator's reader is checked against an encoding it does not share.
#ifndef TESTS_CONGESTION_BCM_WRITER_H
#define TESTS_CONGESTION_BCM_WRITER_H

#include <stdint.h>

#include <vector>

namespace bcm {

inline void put16(std::vector<uint8_t> &b, uint32_t v) {
  b.push_back((uint8_t)(v >> 8));
  b.push_back((uint8_t)v);
}
inline void put32(std::vector<uint8_t> &b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xffff);
}
inline uint32_t frac(double f) { return f > 0 && f < 1 ? (uint32_t)(f * 32768) : 0; }

// Good/bad-picture report: n frames from first, decodable[i] for frame first + i.
inline std::vector<uint8_t> GoodBad(uint32_t first, const std::vector<bool> &decodable,
                                    uint16_t wait_ms = 0) {
  uint32_t n = (uint32_t)decodable.size();
  uint32_t B = (n + 14) / 8;
  std::vector<uint8_t> b = {0xAA, 0xAA, 8, (uint8_t)(B + 7), 0};
  b.push_back((uint8_t)n);
  put32(b, first);
  std::vector<uint8_t> bits(B, 0);
  for (uint32_t i = 0; i < n; i++)
    if (decodable[i]) bits[i / 8] |= (uint8_t)(0x80 >> (i % 8));
  b.insert(b.end(), bits.begin(), bits.end());
  put16(b, wait_ms);
  return b;
}

struct Bandwidth {
  uint32_t kbps = 0;
  double loss = 0;
  uint32_t max_gap = 0, most_gap = 0, most_gap_cnt = 0;
  int32_t indicator = 0;
  int32_t acc_delay = 0;  // receiver's accumulated delay: negative when the queue grows
  double loss_after_fec = 0, raw = 0, after_arq = 0;
  double burst = 0;
};

// The 39-byte bandwidth report as a receiver writes it.
inline std::vector<uint8_t> BandwidthReport(const Bandwidth &r) {
  std::vector<uint8_t> b = {0xAA, 0xAA, 4, 34, 0};
  put16(b, r.kbps & 0xffff);
  b.push_back(0x0B);
  put16(b, frac(r.loss));
  b.push_back(0x0D);
  b.push_back((uint8_t)r.max_gap);
  b.push_back((uint8_t)r.most_gap);
  b.push_back((uint8_t)r.most_gap_cnt);
  b.push_back(0x0F);
  put32(b, (uint32_t)r.indicator + 0x80000000u);
  put32(b, (uint32_t)r.acc_delay + 0x80000000u);
  b.push_back(0x1F);
  put16(b, frac(r.loss_after_fec));
  b.push_back(0x23);
  put16(b, frac(r.raw));
  put16(b, frac(r.after_arq));
  put16(b, frac(r.loss_after_fec));
  b.push_back(0x1B);
  b.push_back(0);
  b.push_back(0x21);
  put16(b, (uint32_t)(r.burst * 32768) & 0xffff);
  b.push_back(0);
  return b;
}

}  // namespace bcm

#endif
