// zeltu_bcm_stat.cc: a remote video stream's receiver statistics, its loss detector, and the
// good/bad-picture and bandwidth reports written from them.
#include "zeltu_bcm_stat.h"

#include <string.h>

#include <map>
#include <new>

#include "kosu_mm.h"
#include "rtc_log.h"
#include "video_stream.h"
#include "wev_dek_video.h"

namespace {

// Turns the packet arrivals and decode results of one received video stream into reports for its
// sender. Arriving packets feed the loss detector and, unless they come late, an arrival window;
// once that window spans a second, its figures and the detector's go out as a bandwidth report.
// Decode results go out as good/bad-picture reports, and a decodable frame also tells the detector
// which packets were recovered without arriving. The bandwidth report consumes the detector
// entries it has settled, so both inputs share that state and the figures are taken once per
// window.
constexpr int kRing = 10;
// Slots are indexed by the distance between two received packets; distances above 511 share the
// last slot.
constexpr int kBurstSlots = 512;
constexpr int64_t kWindowMs = 1000;
// A sender's sequence numbers bound nothing by themselves: past these the detector restarts.
constexpr size_t kMaxTrackedPackets = 8192;
// Bounds the sequence-by-sequence walk of one report, which a jump in sequence numbers would
// otherwise stretch without any packets behind it.
constexpr int64_t kMaxWalk = 16384;
// A frame claiming a wider sequence range is ignored whole, so it neither adds packets nor moves
// the completed position.
constexpr uint32_t kMaxSpan = 4096;
constexpr uint32_t kNoFrame = 0xFFFFFFFFu;

struct PacketInfo {
  bool is_recovered;
  bool is_rexfered;
};

struct BurstInfo {
  bool is_set;
  uint16_t cnt;
};

// Remembers packets by unwrapped sequence number, so map order is stream order across 16-bit
// wraps. A number above the settled position with no entry is a packet that never came. In the
// positions and gaps, -1 means not set.
struct LossDetector {
  int64_t unwrapper_seq_ = -1;
  // Upper end of the range whose first-arrival loss has already been reported; the next report
  // counts from the number after it.
  int64_t last_report_seq_ = -1;
  // Last packet of the latest decodable frame. Final loss is settled only up to here, since
  // packets beyond it may still be retransmitted or recovered.
  int64_t last_complete_seq_ = -1;
  // Lower end for the final loss figures. Entries at or below it were counted and erased, so a
  // packet arriving for that range is ignored.
  int64_t prev_complete_seq_ = -1;
  std::map<int64_t, PacketInfo> incoming_packets_;
  int32_t min_gap = -1, max_gap = -1;
  BurstInfo burst_record_[kBurstSlots];

  void Reset() {
    unwrapper_seq_ = last_report_seq_ = last_complete_seq_ = prev_complete_seq_ = -1;
    incoming_packets_.clear();
    min_gap = max_gap = -1;
    memset(burst_record_, 0, sizeof(burst_record_));
  }
  int64_t unwrap(uint16_t s) { return Uint16Unwrap(&unwrapper_seq_, s); }
  // Finds or inserts an entry. An existing entry keeps its flags, so the caller decides what a
  // second sighting means. At the cap the whole detector restarts and null comes back: the packet
  // is dropped, and callers must not go on with positions they read earlier.
  PacketInfo *node(int64_t u, bool is_recovered) {
    auto it = incoming_packets_.find(u);
    if (it != incoming_packets_.end()) return &it->second;
    if (incoming_packets_.size() >= kMaxTrackedPackets) {
      RTC_LOGW(LM_BWE, "[Vloss] %zu packets tracked, restart\n", incoming_packets_.size());
      Reset();
      return nullptr;
    }
    return &incoming_packets_.emplace(u, PacketInfo{is_recovered, false}).first->second;
  }
  void IncomingPacket(uint16_t first, uint16_t last, bool is_recovered) {
    // The 16-bit subtraction makes ranges across the wrap work: first 65534 and last 1 give 3 + 1
    // = 4 packets.
    const uint32_t span = static_cast<uint16_t>(last - first) + 1u;
    if (span > kMaxSpan) return;
    for (uint32_t k = 0; k < span; k++) {
      const auto s = static_cast<uint16_t>(first + k);
      // The baseline is the number before the first packet, so that this packet itself counts as
      // expected. With a first packet of 0 the baseline is 65535 and the packet unwraps to 65536.
      if (last_report_seq_ < 0)
        last_report_seq_ = prev_complete_seq_ = unwrap(static_cast<uint16_t>(s - 1));
      const int64_t u = unwrap(s);
      if (u <= prev_complete_seq_) continue;
      const bool existed = incoming_packets_.count(u) != 0;
      PacketInfo *p = node(u, is_recovered);
      if (!p) return;
      // A real arrival outranks an earlier recovered mark. The reverse does not happen: a
      // decodable frame marks only those packets of its range that have no entry yet.
      if (existed && !is_recovered) p->is_recovered = false;
    }
    if (is_recovered) last_complete_seq_ = unwrap(last);
  }
};

// Holds up to ten samples. push overwrites the oldest and so keeps the latest ten, while
// push_until_full keeps the first ten. Until full_ is set, position_ is also the number of
// samples.
struct Ring {
  int64_t v[kRing];
  uint32_t position_;
  bool full_;
  void clear() { memset(this, 0, sizeof(*this)); }
  void push(int64_t x) {
    v[position_] = x;
    position_ = (position_ + 1) % kRing;
    if (position_ == 0) full_ = true;
  }
  void push_until_full(int64_t x) {
    if (!full_) push(x);
  }
  // Each sample is divided by the count and rounded before it is added, so the result is
  // approximate: ten samples of 1004 give 10 * 100 = 1000. An empty ring gives 0.
  int64_t mean() const {
    const int64_t k = full_ ? kRing : position_;
    if (!k) return 0;
    int64_t sum = 0;
    for (int64_t i = 0; i < k; i++) sum += (v[i] + k / 2) / k;
    return sum;
  }
};

// Fraction with 15 fractional bits: 0.25 becomes 8192. Anything outside the open range 0 to 1,
// including 1 itself, becomes 0.
uint16_t frac16(double x) { return x > 0 && x < 1 ? static_cast<uint16_t>(x * 32768) : 0; }
void put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}
// The length counts the bytes after this 5-byte header and is written low byte first, unlike the
// payload fields, which put16 and put32 write high byte first.
void header(uint8_t *p, uint8_t type, uint16_t len) {
  p[0] = p[1] = 0xAA;
  p[2] = type & 0x7f;
  p[3] = static_cast<uint8_t>(len);
  p[4] = static_cast<uint8_t>(len >> 8);
}
// Compares modulo 65536: seq 65535 against last 2 is a distance of 3 and so older. At exactly half
// the range the numerically smaller value is the older one, the same tie rule as in Uint16Unwrap.
bool seq_older_or_same(uint16_t seq, uint16_t last) {
  const auto d = static_cast<uint16_t>(last - seq);
  return d == 0 || d < 0x8000 || (d == 0x8000 && seq < last);
}

}  // namespace

struct ZeltuBcmStatistics {
  ZeltuBcmStatisticsConfig cfg;
  int32_t min_cnt_to_send_;
  int32_t min_send_interval_;
  int64_t prev_feedback_time_;
  uint32_t prev_sent_end_frame_number_;
  int8_t prev_decode_info_head_, prev_decode_info_tail_;
  uint8_t prev_decode_info_[8];
  uint8_t decode_results_[71];
  uint16_t last_recv_seq_;
  int64_t last_recv_seq_update_time_;
  Ring arrival_time_last_array_, arrival_time_ssrc_array_;
  Ring rtp_timestamp_last_array_, rtp_timestamp_ssrc_array_;
  int64_t arrival_time_first_, arrival_time_last_;
  uint32_t rtp_timestamp_first_, rtp_timestamp_last_;
  uint16_t rtp_seq_first_, rtp_seq_last_;
  uint32_t received_bytes_;
  bool retrans_detect_enable_, use_sent_ts_enable_, report_enable_;
  int64_t unwrapper_sent_ts_;
  LossDetector loss_detector_;
};

namespace {

uint32_t remote_uid(const ZeltuBcmStatistics *s) {
  const user_video_stream *st = s->cfg.stream;
  return st && st->remote ? st->peer_uid : 0;
}

// A configured callback replaces the stream's own feedback path; the message is never sent on
// both.
void send_report(ZeltuBcmStatistics *s, uint16_t uri, const uint8_t *msg, size_t len) {
  if (s->cfg.send) {
    s->cfg.send(s->cfg.send_ctx, uri, msg, len);
    return;
  }
  video_stream_send_feedback(s->cfg.stream, uri, msg, len, 0);
}

// Walks the tracked numbers once for two overlapping ranges: those new since the last report give
// the raw loss, those completed since then give the final figures. The early returns leave the
// loss fields as the caller cleared them, and all but the restart leave the positions where they
// were, so the next report covers the range again.
void loss_figures(ZeltuBcmStatistics *s, ZeltuBcmBandwidthReport *r) {
  LossDetector &d = s->loss_detector_;
  if (d.incoming_packets_.empty()) {
    RTC_LOGW(LM_BWE, "[Vloss] incoming packets empty!\n");
    return;
  }
  const int64_t L = d.incoming_packets_.rbegin()->first;
  const int64_t expected = L - d.last_report_seq_;
  // Must be positive further down, where it divides the longest gap.
  if (expected <= 0) {
    RTC_LOGW(LM_BWE, "[Vloss] expected_packets_num is zero, last_seq %u, last_report_seq_ %u\n",
             static_cast<unsigned>(L), static_cast<unsigned>(d.last_report_seq_));
    return;
  }
  if (L - d.prev_complete_seq_ > kMaxWalk) {
    RTC_LOGW(LM_BWE, "[Vloss] %lld packets to walk, restart\n",
             static_cast<long long>(L - d.prev_complete_seq_));
    d.Reset();
    return;
  }
  d.min_gap = d.max_gap = -1;
  memset(d.burst_record_, 0, sizeof(d.burst_record_));
  uint32_t lost_raw = 0, recovered = 0, rexfer = 0, arrival = 0;
  uint32_t complete_total = 0, lost_final = 0, recovered_final = 0, rexfer_final = 0;
  int64_t g = d.prev_complete_seq_;
  for (int64_t i = d.prev_complete_seq_ + 1; i <= L; i++) {
    auto it = d.incoming_packets_.find(i);
    const PacketInfo *n = it == d.incoming_packets_.end() ? nullptr : &it->second;
    // For first-arrival loss a packet that was recovered or retransmitted counts as lost too. With
    // 5 missing, 3 recovered, 2 retransmitted and 90 plain arrivals, loss is 10 / 100 = 0.1.
    if (i > d.last_report_seq_) {
      if (!n) {
        lost_raw++;
      } else if (n->is_recovered) {
        recovered++;
        lost_raw++;
      } else if (n->is_rexfered) {
        rexfer++;
        lost_raw++;
      } else {
        arrival++;
      }
    }
    if (i <= d.last_complete_seq_) {
      complete_total++;
      if (!n) {
        lost_final++;
      } else if (n->is_recovered) {
        recovered_final++;
      } else {
        // Distance from the previous packet that really arrived, so 1 means nothing is missing
        // between them. With g at 99 and arrivals 100, 101 and 104 the gaps are 1, 1 and 3.
        // Recovered packets do not move g and thus widen the gap.
        int64_t gap = static_cast<uint16_t>(i - g);
        if (gap > kBurstSlots - 1) gap = kBurstSlots - 1;
        d.burst_record_[gap].is_set = true;
        d.burst_record_[gap].cnt++;
        if (d.min_gap < 0 || gap < d.min_gap) d.min_gap = static_cast<int32_t>(gap);
        if (gap > d.max_gap) d.max_gap = static_cast<int32_t>(gap);
        g = i;
      }
      if (n) {
        rexfer_final += n->is_rexfered;
        // Settled entries go away here, which keeps the map small. The walk goes by number and
        // looks each one up afresh, so erasing does not disturb it.
        d.incoming_packets_.erase(it);
      }
    }
  }
  r->loss = lost_raw + arrival ? static_cast<double>(lost_raw) / (lost_raw + arrival) : 0;
  if (complete_total) {
    // Each figure drops one kind of repair: with 100 completed packets, 5 missing, 3 recovered and
    // 2 retransmitted, the three values are 0.10, 0.08 and 0.05.
    r->loss_raw = static_cast<double>(lost_final + recovered_final + rexfer_final) / complete_total;
    r->loss_after_arq = static_cast<double>(lost_final + recovered_final) / complete_total;
    r->loss_after_fec = static_cast<double>(lost_final) / complete_total;
  }
  r->max_burst = d.max_gap > 0 ? static_cast<uint32_t>(d.max_gap) : 0;
  uint16_t best = 0;
  // Covers gaps from the shortest up to, but not including, the longest; on equal counts the
  // smaller gap wins. When all gaps are equal the loop does not run and both fields stay 0.
  for (int32_t gp = d.min_gap; gp >= 0 && gp < d.max_gap; gp++)
    if (d.burst_record_[gp].cnt > best) {
      best = d.burst_record_[gp].cnt;
      r->most_often_burst = static_cast<uint32_t>(gp);
    }
  r->most_often_burst_count = best;
  r->burst_loss_rate = static_cast<double>(r->max_burst) / static_cast<double>(expected);
  RTC_LOG(LM_BWE, RTC_LOG_DEBUG,
          "[Vloss-1] expected_total_num %d(%d, %d), lost_pkts_raw %d, arrival_num %d, rexfer_num "
          "%u, recovered_num %u\n",
          static_cast<int>(expected), static_cast<int>(d.last_report_seq_), static_cast<int>(L),
          lost_raw, arrival, rexfer, recovered);
  // Both positions move only after the figures are complete, because the walk above depends on the
  // old values.
  d.last_report_seq_ = L;
  d.prev_complete_seq_ = d.last_complete_seq_;
}

}  // namespace

extern "C" {

// Extends a 16-bit value to 64 bits by taking the nearer direction from *last, which it updates.
// From 65535, value 0 gives 65536; from 65536, value 65535 steps back to 65535. A *last of -1
// means no value yet, and a null last returns v unchanged.
int64_t Uint16Unwrap(int64_t *last, uint16_t v) {
  if (!last) return v;
  if (*last == -1) {
    *last = v;
    return v;
  }
  const auto low = static_cast<uint16_t>(*last & 0xffff);
  int64_t d = static_cast<int64_t>(v) - low;
  const auto fwd = static_cast<uint16_t>(v - low);
  const bool newer = v != low && (fwd < 0x8000 || (fwd == 0x8000 && v > low));
  if (newer) {
    if (d < 0) d += 65536;
  } else if (d > 0 && *last + d > 0xFFFF) {
    d -= 65536;
  }
  *last += d;
  if (*last < 0) *last = 0;
  return *last;
}

size_t ZeltuBcm_WriteGoodBadPic(uint8_t *out, size_t cap, uint8_t n, uint32_t first,
                                const uint8_t *bits, uint16_t wait_ms) {
  if (!out || !bits || n < 1 || n > kBcmGoodBadMax) return 0;
  // Leaves room for n + 7 bits, of which n + 5 are filled. For n = 3 that is 2 bytes of bits and
  // 14 bytes in total.
  const size_t B = (n + 14u) / 8u, total = 12 + B;
  if (cap < total) return 0;
  memset(out, 0, total);
  header(out, kBcmTypeGoodBadPn, static_cast<uint16_t>(B + 7));
  out[5] = n;
  put32(out + 6, first);
  // Bits go in from the top of each byte: 0,0,1,1,1,1,1,1 becomes 0x3F. The caller's array must
  // hold n + 5 entries.
  for (uint32_t i = 0; i < n + 5u; i++)
    if (bits[i]) out[10 + i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
  put16(out + 10 + B, wait_ms);
  return total;
}

size_t ZeltuBcm_WriteBandwidth(uint8_t *out, size_t cap, const ZeltuBcmBandwidthReport *r) {
  if (!out || !r || cap < kBcmBandwidthReportLen) return 0;
  memset(out, 0, kBcmBandwidthReportLen);
  header(out, kBcmTypeBandwidth, kBcmBandwidthReportLen - 5);
  // Only 16 bits are sent, so a rate of 65536 kbps or more loses its upper part.
  put16(out + 5, r->kbps & 0xffff);
  out[7] = 0x0B;
  put16(out + 8, frac16(r->loss));
  out[10] = 0x0D;
  out[11] = static_cast<uint8_t>(r->max_burst);
  out[12] = static_cast<uint8_t>(r->most_often_burst);
  out[13] = static_cast<uint8_t>(r->most_often_burst_count);
  out[14] = 0x0F;
  // Signed values are shifted by 2^31 to travel as unsigned: 0 becomes 0x80000000 and -1 becomes
  // 0x7FFFFFFF.
  put32(out + 15, static_cast<uint32_t>(r->indicator) + 0x80000000u);
  put32(out + 19, static_cast<uint32_t>(r->accumulated_delay) + 0x80000000u);
  out[23] = 0x1F;
  put16(out + 24, frac16(r->loss_after_fec));
  out[26] = 0x23;
  put16(out + 27, frac16(r->loss_raw));
  put16(out + 29, frac16(r->loss_after_arq));
  put16(out + 31, frac16(r->loss_after_fec));
  out[33] = 0x1B;
  out[34] = 0;
  out[35] = 0x21;
  put16(out + 36, static_cast<uint32_t>(static_cast<int64_t>(r->burst_loss_rate * 32768)) & 0xffff);
  return kBcmBandwidthReportLen;
}

ZeltuBcmStatistics *ZeltuBcmStat_Create(const ZeltuBcmStatisticsConfig *config) {
  void *mem = kosu_calloc(1, sizeof(ZeltuBcmStatistics));
  if (!mem) return nullptr;
  // The detector's map needs a constructor, so the object is built in place in the allocated
  // block. Destroy has to mirror this: run the destructor, then kosu_free. The config is copied,
  // but the stream it points to is used later and must stay valid.
  auto *s = new (mem) ZeltuBcmStatistics();
  if (config) s->cfg = *config;
  ZeltuBcmStat_Reset(s);
  RTC_LOGI(LM_BWE, "ZeltuBcmStat Create success.\n");
  return s;
}

void ZeltuBcmStat_Destroy(ZeltuBcmStatistics *s) {
  if (!s) return;
  s->~ZeltuBcmStatistics();
  kosu_free(s);
}

// Returns to the state before the first packet but keeps the configuration.
void ZeltuBcmStat_Reset(ZeltuBcmStatistics *s) {
  if (!s) {
    RTC_LOGE(LM_BWE, "Check (%s) error\n", "self");
    return;
  }
  s->min_cnt_to_send_ = 1;
  s->min_send_interval_ = 0;
  s->prev_feedback_time_ = 0;
  s->prev_sent_end_frame_number_ = kNoFrame;
  s->prev_decode_info_head_ = 0;
  s->prev_decode_info_tail_ = 7;
  memset(s->prev_decode_info_, 0, sizeof(s->prev_decode_info_));
  memset(s->decode_results_, 0, sizeof(s->decode_results_));
  s->last_recv_seq_ = 0;
  // -1 marks that no packet has come yet, so the first one is never compared with last_recv_seq_.
  s->last_recv_seq_update_time_ = -1;
  s->arrival_time_last_array_.clear();
  s->arrival_time_ssrc_array_.clear();
  s->rtp_timestamp_last_array_.clear();
  s->rtp_timestamp_ssrc_array_.clear();
  s->arrival_time_first_ = s->arrival_time_last_ = 0;
  s->rtp_timestamp_first_ = s->rtp_timestamp_last_ = 0;
  s->rtp_seq_first_ = s->rtp_seq_last_ = 0;
  s->received_bytes_ = 0;
  s->retrans_detect_enable_ = s->use_sent_ts_enable_ = s->report_enable_ = true;
  s->unwrapper_sent_ts_ = -1;
  s->loss_detector_.Reset();
}

size_t ZeltuBcmStat_TrackedPackets(const ZeltuBcmStatistics *s) {
  return s ? s->loss_detector_.incoming_packets_.size() : 0;
}

void ZeltuBcmStat_OnDecodeResult(ZeltuBcmStatistics *s, uint32_t frame_num, uint16_t min_seq,
                                 uint16_t max_seq, bool decodable, uint16_t wait_time,
                                 const kosu_ts_t *now_p) {
  if (!s || !now_p) {
    RTC_LOGE(LM_BWE, "Check (%s) error\n", "self");
    return;
  }
  // Packets of a decodable frame that have not arrived by now are entered as recovered. An
  // undecodable frame adds nothing, so its gaps stay losses.
  if (decodable) s->loss_detector_.IncomingPacket(min_seq, max_seq, true);
  if (s->prev_sent_end_frame_number_ == kNoFrame) s->prev_sent_end_frame_number_ = frame_num - 1;
  // A signed distance: an older or repeated frame restarts the window, it never stands for
  // frames that were not decoded.
  const auto d = static_cast<int32_t>(frame_num - s->prev_sent_end_frame_number_);
  uint32_t n = static_cast<uint32_t>(d);
  if (d <= 0 || d > kBcmGoodBadMax) {
    s->prev_sent_end_frame_number_ = frame_num - 1;
    memset(s->prev_decode_info_, 0, sizeof(s->prev_decode_info_));
    s->prev_decode_info_head_ = 0;
    s->prev_decode_info_tail_ = 7;
    n = 1;
  }
  const uint32_t p = s->prev_sent_end_frame_number_;
  memset(s->decode_results_, 0, sizeof(s->decode_results_));
  // Only this frame's bit is set; frames skipped since the last report stay 0. After frame 100, a
  // decodable 103 gives n = 3 and the bits 0, 0, 1 for 101 to 103.
  s->decode_results_[n - 1] = decodable;
  const int64_t now = static_cast<int64_t>(*now_p);
  if (static_cast<int32_t>(n) < s->min_cnt_to_send_ ||
      static_cast<int32_t>(now - s->prev_feedback_time_) < s->min_send_interval_)
    return;
  RTC_LOG(LM_BWE, RTC_LOG_DEBUG, "[bcm] GoodbadPic: uid=%u decodable=%d %d=(%u, %u]\n",
          remote_uid(s), decodable, static_cast<int>(n), p, frame_num);
  s->prev_feedback_time_ = now;
  s->prev_sent_end_frame_number_ = frame_num;
  int8_t &head = s->prev_decode_info_head_, &tail = s->prev_decode_info_tail_;
  // Head and tail move together, tail staying one slot behind head, so this reads exactly five
  // earlier results, newest first. They fill the n + 5 bits the writer expects, and must be read
  // before the new results overwrite the ring.
  const int stop = (head + 1) % 8;
  uint32_t k = 0;
  for (int pos = (tail + 7) % 8; pos != stop && k < 7; pos = (pos + 7) % 8)
    s->decode_results_[n + k++] = s->prev_decode_info_[pos];
  const uint32_t push = n < 7 ? n : 7;
  // At most the latest seven results are stored, which is more than the five repeated next time.
  for (uint32_t i = n - push; i < n; i++) {
    head = static_cast<int8_t>((head + 1) % 8);
    s->prev_decode_info_[tail] = s->decode_results_[i];
    tail = static_cast<int8_t>((tail + 1) % 8);
  }
  uint8_t msg[12 + 10];
  const size_t len = ZeltuBcm_WriteGoodBadPic(msg, sizeof(msg), static_cast<uint8_t>(n), p + 1,
                                              s->decode_results_, wait_time);
  if (len) send_report(s, kBcmFeedbackGoodBad, msg, len);
}

void ZeltuBcmStat_OnRecvPacket(ZeltuBcmStatistics *s, uint16_t seq, uint32_t timestamp,
                               uint16_t size, int64_t now, uint8_t retrans_flag) {
  if (!s) {
    RTC_LOGE(LM_BWE, "Check (%s) error\n", "self");
    return;
  }
  LossDetector &d = s->loss_detector_;
  bool is_rexfer = false, late = false;
  if (s->last_recv_seq_update_time_ != -1 && seq_older_or_same(seq, s->last_recv_seq_)) {
    is_rexfer = retrans_flag != 0;
    // Late means over 10 ms after the newest packet, or at least 6 numbers behind it: with 100 as
    // newest, 94 is late at once. The number test is a plain subtraction and does not look across
    // a wrap.
    late = (s->last_recv_seq_update_time_ > 0 && now - s->last_recv_seq_update_time_ > 10) ||
           static_cast<int>(s->last_recv_seq_) - static_cast<int>(seq) >= 6;
  } else {
    s->last_recv_seq_ = seq;
    s->last_recv_seq_update_time_ = now;
  }
  if (s->retrans_detect_enable_ ? is_rexfer : late) {
    const int64_t u = d.unwrap(seq);
    // A range already settled has been reported and erased; adding an entry to it would never be
    // counted.
    if (u > d.prev_complete_seq_)
      if (PacketInfo *n = d.node(u, false)) n->is_rexfered = true;
  } else {
    d.IncomingPacket(seq, seq, false);
  }
  // A late packet counts for loss only; its arrival time would distort the rate and delay figures.
  if (late) return;
  const uint32_t t =
      s->use_sent_ts_enable_
          ? static_cast<uint32_t>(
                Uint16Unwrap(&s->unwrapper_sent_ts_, static_cast<uint16_t>(timestamp)) * 90)
          : timestamp;
  if (s->arrival_time_first_) {
    // A value that is numerically smaller yet newer has wrapped. The maxima and differences below
    // are plain arithmetic, so the window is dropped without a report and the next packet that is
    // not late opens another. Mere reordering, such as 98 after 100, is not a wrap.
    const bool ts_wrap =
        t < s->rtp_timestamp_last_ && !(static_cast<int32_t>(t - s->rtp_timestamp_last_) < 0);
    const bool seq_wrap =
        seq < s->rtp_seq_last_ && !(static_cast<int16_t>(seq - s->rtp_seq_last_) < 0);
    if (ts_wrap || seq_wrap) {
      s->arrival_time_first_ = 0;
      return;
    }
    s->arrival_time_last_ = now;
    if (t > s->rtp_timestamp_last_) s->rtp_timestamp_last_ = t;
    if (seq > s->rtp_seq_last_) s->rtp_seq_last_ = seq;
    // These two rings are cleared only by Reset, so they keep the stream's earliest samples across
    // windows as the reference for accumulated delay.
    s->arrival_time_ssrc_array_.push_until_full(now);
    s->rtp_timestamp_ssrc_array_.push_until_full(t);
    s->arrival_time_last_array_.push(now);
    s->rtp_timestamp_last_array_.push(t);
    s->received_bytes_ += size;
  } else {
    s->arrival_time_first_ = s->arrival_time_last_ = now;
    s->rtp_timestamp_first_ = s->rtp_timestamp_last_ = t;
    s->rtp_seq_first_ = s->rtp_seq_last_ = seq;
    // The opening packet's bytes are left out: the span starts at its arrival, so only what
    // follows belongs to the measured time.
    s->received_bytes_ = 0;
    s->arrival_time_last_array_.push(now);
    s->rtp_timestamp_last_array_.push(t);
  }
  const auto span = static_cast<uint32_t>(s->arrival_time_last_ - s->arrival_time_first_);
  // Equal timestamps keep the window open, since their difference is the divisor below.
  if (span < kWindowMs || s->rtp_timestamp_last_ == s->rtp_timestamp_first_) return;
  ZeltuBcmBandwidthReport r;
  memset(&r, 0, sizeof(r));
  const uint32_t S = s->rtp_timestamp_last_ - s->rtp_timestamp_first_;
  // Send span minus arrival span, then as a percentage of the send span. For 81000 ticks arriving
  // over 1000 ms it is -9000, giving -11: negative means packets arrive more slowly than they were
  // sent. The 64-bit magnitude keeps the multiplication by 100 from overflowing.
  const auto x = static_cast<int32_t>(S - 90u * span);
  const int64_t ax = x < 0 ? -static_cast<int64_t>(x) : x;
  r.indicator = static_cast<int32_t>((x < 0 ? -1 : 1) * (ax * 100 / S));
  // Compares the latest samples with the earliest. If sending advanced 2000 ms and arrival 2050
  // ms, the result is (180000 - 184500) / 90 = -50, so a growing queue shows as a negative value.
  const int64_t drtp = s->rtp_timestamp_last_array_.mean() - s->rtp_timestamp_ssrc_array_.mean();
  const int64_t darr = s->arrival_time_last_array_.mean() - s->arrival_time_ssrc_array_.mean();
  // In 32 bits, as the 90 kHz times themselves: once they wrap, the arrival side wraps with
  // them and the difference stays the queue's growth.
  const auto acc90 = static_cast<uint32_t>(drtp) - 90u * static_cast<uint32_t>(darr);
  r.accumulated_delay = static_cast<int32_t>(acc90) / 90;
  // Bytes times 8 over milliseconds is kbps: 125000 bytes in 1000 ms give 1000. The widening comes
  // first because the product can exceed 32 bits.
  r.kbps = static_cast<uint32_t>(static_cast<uint64_t>(s->received_bytes_) * 8000u / span / 1000u);
  if (s->report_enable_) {
    // Must run before the log, the stream statistics and the message, which all read the fields it
    // fills.
    loss_figures(s, &r);
    RTC_LOGI(LM_BWE,
             "[bcm] BandwidthEst: uid=%u bandwidth(k)=%u loss=%.4lf lost_raw=%.4lf "
             "loss_after_arq=%.4lf loss_after_fec=%.4lf\n",
             remote_uid(s), r.kbps, r.loss, r.loss_raw, r.loss_after_arq, r.loss_after_fec);
    if (user_video_stream *st = s->cfg.stream) {
      st->stat.percent_loss_raw = static_cast<uint8_t>(r.loss_raw * 100);
      st->stat.percent_lost_after_arq = static_cast<uint8_t>(r.loss_after_arq * 100);
      st->stat.percent_lost_after_fec = static_cast<uint8_t>(r.loss_after_fec * 100);
    }
    uint8_t msg[kBcmBandwidthReportLen];
    if (ZeltuBcm_WriteBandwidth(msg, sizeof(msg), &r))
      send_report(s, kBcmFeedbackBandwidth, msg, sizeof(msg));
  }
  // Zero closes the window; the next packet that is not late opens a new one.
  s->arrival_time_first_ = 0;
}

}  // extern "C"
