// The edge server's uplink measurement of one video sender and its reports to the sender.
#include "dek_uplink.h"

#include <algorithm>

namespace {

constexpr size_t kVideoBodyMin = 4 + 4 + 2 + 2 + 4 + 2;  // cid uid seq sent_ts frame_seq n_pkts
constexpr size_t kRefSamples = 10;
constexpr uint32_t kMaxFramesKept = 128;

uint32_t rd32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

void be16(std::vector<uint8_t> &b, uint32_t v) {
  b.push_back((uint8_t)(v >> 8));
  b.push_back((uint8_t)v);
}
void be32(std::vector<uint8_t> &b, uint32_t v) {
  be16(b, v >> 16);
  be16(b, v & 0xffff);
}
uint32_t frac(double f) { return f > 0 && f < 1 ? (uint32_t)(f * 32768) : 0; }

// Extends a 16-bit counter past its wrap by adding the signed 16-bit distance to the last value:
// after 65530, a 4 is 10 ahead and gives 65540. While last is negative, the value is taken as it
// is.
int64_t unwrap16(int64_t *last, uint16_t v) {
  if (*last < 0) return *last = v;
  int16_t d = (int16_t)(v - (uint16_t)*last);
  *last += d;
  return *last;
}

template <typename C>
int64_t mean(const C &c) {
  int64_t s = 0;
  for (int64_t v : c) s += v;
  return c.empty() ? 0 : s / (int64_t)c.size();
}

}  // namespace

bool dek_uplink_parse_video(const uint8_t *body, size_t len, dek_uplink_pkt_t *out) {
  if (!body || !out || len < kVideoBodyMin) return false;
  out->seq = rd16(body + 8);
  out->sent_ts = rd16(body + 10);
  out->frame_seq = rd32(body + 12);
  out->n_pkts = rd16(body + 16);
  out->size = (uint32_t)len;
  return true;
}

void DekUplink::on_packet(const dek_uplink_pkt_t &p, uint64_t now,
                          std::vector<std::vector<uint8_t>> *out) {
  int64_t seq = (int64_t)p.seq;
  if (!have_seq_) {
    have_seq_ = true;
    high_seq_ = seq;
    report_from_seq_ = seq;
  } else {
    // Only a packet ahead of the highest number moves it, across the wrap too; late and repeated
    // packets still count in received_.
    int64_t d = (int16_t)(p.seq - (uint16_t)high_seq_);
    if (d > 0) high_seq_ += d;
  }
  received_++;
  int64_t ts = unwrap16(&sent_unwrapped_, p.sent_ts);
  // A zero start means no window is open. The opening packet only marks the start and its bytes
  // stay out of the sum, so the bytes match the time that follows it.
  if (win_first_ == 0) {
    win_first_ = win_last_ = now;
    ts_first_ = ts_last_ = ts;
    win_bytes_ = 0;
  } else {
    win_last_ = now;
    ts_last_ = std::max(ts_last_, ts);
    win_bytes_ += p.size;
  }
  last_arr_.push_back((int64_t)now);
  last_ts_.push_back(ts);
  if (last_arr_.size() > kRefSamples) {
    last_arr_.pop_front();
    last_ts_.pop_front();
  }
  // Filled once with the first ten packets and then left alone, as the fixed base for the delay
  // drift in bandwidth_report.
  if (ref_arr_.size() < kRefSamples) {
    ref_arr_.push_back((int64_t)now);
    ref_ts_.push_back(ts);
  }
  // Both spans must be nonzero, since bandwidth_report divides by each.
  if (win_last_ - win_first_ >= 1000 && ts_last_ != ts_first_)
    out->push_back(bandwidth_report(now));

  uint32_t got = ++frames_[p.frame_seq];
  if (p.n_pkts && got == p.n_pkts) frame_done(p.frame_seq, true, out);
  while (frames_.size() > kMaxFramesKept) frames_.erase(frames_.begin());
}

void DekUplink::frame_done(uint32_t frame, bool decodable, std::vector<std::vector<uint8_t>> *out) {
  if (reported_any_ && (int32_t)(frame - last_reported_) <= 0) return;
  uint32_t first = reported_any_ ? last_reported_ + 1 : frame;
  // The range runs from the frame after the last reported one, and only the completed frame gets
  // its bit. With 10 reported and 13 complete, first is 11, n is 3, B is 2 and the bit is 0x20 in
  // the first byte.
  uint32_t n = frame - first + 1;
  if (n > 64) {
    first = frame;
    n = 1;
  }
  reported_any_ = true;
  last_reported_ = frame;
  uint32_t B = (n + 14) / 8;
  std::vector<uint8_t> b = {0xAA, 0xAA, 8, (uint8_t)(B + 7), 0, (uint8_t)n};
  be32(b, first);
  std::vector<uint8_t> bits(B, 0);
  if (decodable) bits[(n - 1) / 8] |= (uint8_t)(0x80 >> ((n - 1) % 8));
  b.insert(b.end(), bits.begin(), bits.end());
  be16(b, 0);
  out->push_back(std::move(b));
}

std::vector<uint8_t> DekUplink::bandwidth_report(uint64_t now) {
  (void)now;
  uint64_t span = win_last_ - win_first_;
  uint32_t kbps = (uint32_t)(win_bytes_ * 8000 / span / 1000);
  int64_t expected = high_seq_ - report_from_seq_ + 1;
  // Repeats can push received_ above expected, so the loss is held at 0. Ten expected and eight
  // received give 0.2.
  double loss = expected > 0 ? std::max(0.0, 1.0 - (double)received_ / (double)expected) : 0;
  // The indicator is the sender's span minus the arrival span, in percent of the sender's: 1000 ms
  // of sending that took 1100 ms to arrive gives -10.
  int64_t S = (ts_last_ - ts_first_) * 90, x = S - 90 * (int64_t)span;
  int32_t indicator = (int32_t)(S ? (x >= 0 ? x * 100 / S : -((-x) * 100 / S)) : 0);
  int32_t acc = (int32_t)((mean(last_ts_) - mean(ref_ts_)) - (mean(last_arr_) - mean(ref_arr_)));
  std::vector<uint8_t> b = {0xAA, 0xAA, 4, 34, 0};
  be16(b, kbps & 0xffff);
  b.push_back(0x0B);
  be16(b, frac(loss));
  b.push_back(0x0D);
  b.insert(b.end(), {0, 0, 0});
  b.push_back(0x0F);
  be32(b, (uint32_t)indicator + 0x80000000u);
  be32(b, (uint32_t)acc + 0x80000000u);
  b.push_back(0x1F);
  be16(b, frac(loss));
  b.push_back(0x23);
  be16(b, frac(loss));
  be16(b, frac(loss));
  be16(b, frac(loss));
  b.push_back(0x1B);
  b.push_back(0);
  b.push_back(0x21);
  be16(b, 0);
  b.push_back(0);
  // Closes the window, so the next packet opens a new one, and restarts the loss count just past
  // the highest number. The reference samples stay.
  win_first_ = 0;
  report_from_seq_ = high_seq_ + 1;
  received_ = 0;
  return b;
}
