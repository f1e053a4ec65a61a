// Receiver feedback: good/bad-picture and bandwidth reports written here and read back by the
// sender's estimator, the decode-result windows (repeats, skips, old and far frames), the
// measurement window, the loss figures of a known loss pattern, and the detector's bound.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "zeltu_bw_est.h"
#include "zeltu_bcm_stat.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Sent {
  uint16_t uri;
  Bytes msg;
};
void capture(void *ctx, uint16_t uri, const uint8_t *m, size_t len) {
  static_cast<std::vector<Sent> *>(ctx)->push_back({uri, Bytes(m, m + len)});
}

class Feedback : public ::testing::Test {
 protected:
  void SetUp() override {
    ZeltuBcmStatisticsConfig cfg = {nullptr, capture, &sent_};
    s_ = ZeltuBcmStat_Create(&cfg);
    ASSERT_NE(s_, nullptr);
    ZeltuBwEstConfig ec{};
    ec.cid = 1;
    ec.uid = 2;
    ec.cc_version = ZeltuCcVer_1;
    ec.ch = &fake_ch_;  // only passed back to the rate callback, which is unset
    est_ = ZeltuBwEst_Create(&ec);
    ASSERT_NE(est_, nullptr);
  }
  void TearDown() override {
    ZeltuBcmStat_Destroy(s_);
    ZeltuBwEst_Destroy(est_);
  }
  bool feed_reader(const Sent &m) {
    ZeltuFeedback fb{};
    fb.time = 5000;
    fb.cid = 1;
    fb.uid = 2;
    fb.uri = m.uri;
    fb.payload_values = m.msg.data();
    fb.payload_len = (uint32_t)m.msg.size();
    return ZeltuBwEst_SetFeedbackMsg(est_, &fb);
  }
  // n, first frame and the n + 5 bits of a good/bad-picture report.
  static void parse(const Bytes &m, uint32_t *n, uint32_t *first, std::vector<int> *bits) {
    *n = m[5];
    *first = (uint32_t)m[6] << 24 | m[7] << 16 | m[8] << 8 | m[9];
    bits->clear();
    for (uint32_t i = 0; i < *n + 7; i++) bits->push_back((m[10 + i / 8] >> (7 - i % 8)) & 1);
  }
  std::vector<Sent> sent_;
  ZeltuBcmStatistics *s_ = nullptr;
  ZeltuBwEst *est_ = nullptr;
  int fake_ch_ = 0;
};

TEST(FeedbackWriter, GoodBadPicLayoutAndSizes) {
  const uint8_t bits[69] = {1, 0, 1};
  uint8_t out[32];
  // n = 1: 13 bytes; n = 64: 21 bytes; outside 1..64 or too little room: nothing.
  ASSERT_EQ(ZeltuBcm_WriteGoodBadPic(out, sizeof(out), 1, 0x01020304, bits, 0x1234), 13u);
  EXPECT_EQ(Bytes(out, out + 13),
            (Bytes{0xAA, 0xAA, 0x08, 0x08, 0x00, 1, 1, 2, 3, 4, 0xA0, 0x12, 0x34}));
  EXPECT_EQ(ZeltuBcm_WriteGoodBadPic(out, sizeof(out), 64, 0, bits, 0), 21u);
  EXPECT_EQ(out[3], 9 + 7);
  EXPECT_EQ(ZeltuBcm_WriteGoodBadPic(out, sizeof(out), 0, 0, bits, 0), 0u);
  EXPECT_EQ(ZeltuBcm_WriteGoodBadPic(out, sizeof(out), 65, 0, bits, 0), 0u);
  EXPECT_EQ(ZeltuBcm_WriteGoodBadPic(out, 12, 1, 0, bits, 0), 0u);
}

TEST(FeedbackWriter, BandwidthLayout) {
  ZeltuBcmBandwidthReport r{};
  r.kbps = 70000;  // modulo 65536
  r.loss = 0.25;
  r.max_burst = 300;
  r.most_often_burst = 2;
  r.most_often_burst_count = 7;
  r.indicator = -3;
  r.accumulated_delay = 12;
  r.loss_after_fec = 1.0;  // exactly 1: written as 0
  r.loss_raw = 0.5;
  r.loss_after_arq = 0.125;
  r.burst_loss_rate = 2.5;  // not clamped
  uint8_t out[39];
  ASSERT_EQ(ZeltuBcm_WriteBandwidth(out, sizeof(out), &r), 39u);
  const Bytes want = {0xAA, 0xAA, 0x04, 34,   0,    0x11, 0x70, 0x0B, 0x20, 0x00, 0x0D, 0x2C, 2,
                      7,    0x0F, 0x7F, 0xFF, 0xFF, 0xFD, 0x80, 0x00, 0x00, 0x0C, 0x1F, 0,    0,
                      0x23, 0x40, 0x00, 0x10, 0x00, 0,    0,    0x1B, 0,    0x21, 0x40, 0x00, 0};
  EXPECT_EQ(Bytes(out, out + 39), want);
}

TEST_F(Feedback, DecodeResultsRoundTripThroughTheReader) {
  const kosu_ts_t now = 1000;
  const struct {
    uint32_t frame;
    bool decodable;
    uint32_t n, first;  // of the report sent
  } steps[] = {
      {100, true, 1, 100},                        // first result: itself
      {101, true, 1, 101},                        // consecutive
      {102, false, 1, 102}, {104, true, 2, 103},  // 103 skipped: its bit is 0
      {104, true, 1, 104},                        // repeated: restarts
      {200, true, 1, 200},                        // more than 64 ahead: restarts
      {264, true, 64, 201}, {90, true, 1, 90},    // older: restarts, never reports 200 frames
  };
  for (const auto &st : steps) {
    sent_.clear();
    ZeltuBcmStat_OnDecodeResult(s_, st.frame, 10, 12, st.decodable, 7, &now);
    ASSERT_EQ(sent_.size(), 1u) << st.frame;
    ASSERT_EQ(sent_[0].uri, kBcmFeedbackGoodBad);
    uint32_t n, first;
    std::vector<int> bits;
    parse(sent_[0].msg, &n, &first, &bits);
    EXPECT_EQ(n, st.n) << st.frame;
    EXPECT_EQ(first, st.first) << st.frame;
    EXPECT_EQ(bits[n - 1], st.decodable ? 1 : 0);
    for (uint32_t i = 0; i + 1 < n; i++) EXPECT_EQ(bits[i], 0) << "not decoded: " << first + i;
    EXPECT_TRUE(feed_reader(sent_[0]));
    if (st.frame < 104) continue;  // the reader keeps its window over a step back
    EXPECT_EQ(est_->bc->prev_processed_end_frame_number, st.frame);
    for (uint32_t i = 0; i < n; i++)
      EXPECT_EQ(est_->bc->good_bad_info_buffer[i], (uint32_t)bits[i]);
  }
}

TEST_F(Feedback, RepeatBitsCarryTheFiveNewestEarlierResults) {
  const kosu_ts_t now = 1000;
  const bool pattern[] = {true, false, true, true, false, false, true};
  for (uint32_t i = 0; i < 7; i++)
    ZeltuBcmStat_OnDecodeResult(s_, 10 + i, 0, 0, pattern[i], 0, &now);
  ASSERT_EQ(sent_.size(), 7u);
  uint32_t n, first;
  std::vector<int> bits;
  parse(sent_.back().msg, &n, &first, &bits);
  ASSERT_EQ(n, 1u);
  // Frame 16's bit, then 15, 14, 13, 12, 11 (newest first), then two zero bits.
  EXPECT_EQ(bits, (std::vector<int>{1, 0, 0, 1, 1, 0, 0, 0}));
}

TEST_F(Feedback, BandwidthWindowAndLossFigures) {
  // 20 ms pacing, 1000 bytes per packet; packets 5 and 6 never arrive, 9 arrives resent.
  int64_t t = 10000;
  uint16_t seq = 65530;  // across the wrap
  auto frame_done = [&](uint16_t a, uint16_t b) {
    kosu_ts_t now = (kosu_ts_t)t;
    ZeltuBcmStat_OnDecodeResult(s_, a, a, b, true, 0, &now);
  };
  std::vector<Sent> bw;
  for (int i = 0; i < 60; i++, seq++, t += 20) {
    if (i == 5 || i == 6) continue;
    if (i == 9) continue;  // comes later as a retransmission
    ZeltuBcmStat_OnRecvPacket(s_, seq, (uint32_t)(t & 0xffff), 1000, t, 0);
    if (i == 11)
      ZeltuBcmStat_OnRecvPacket(s_, (uint16_t)(seq - 2), (uint32_t)(t & 0xffff), 1000, t, 1);
    for (const Sent &m : sent_)
      if (m.uri == kBcmFeedbackBandwidth) bw.push_back(m);
    sent_.clear();
    if (i == 49) {
      EXPECT_TRUE(bw.empty()) << "window of 980 ms";
      frame_done(65530, (uint16_t)(65530 + 49));  // frames up to here decodable
    }
  }
  ASSERT_EQ(bw.size(), 1u);
  const Bytes &m = bw[0].msg;
  ASSERT_EQ(m.size(), 39u);
  EXPECT_TRUE(feed_reader(bw[0]));
  const BackChannel *bc = est_->bc;
  // The sequence wrap at packet 7 discards the window; packet 8 opens the next, which ends at
  // packet 58: 49 packets and the resent one after the first, 1000 bytes each in 1000 ms.
  EXPECT_EQ(bc->bandwidth_send, 400u);
  // Raw part: packets 0..58 (59), lost 5, 6 and the resent 9. Steady pacing: indicator 0.
  EXPECT_NEAR(bc->packet_loss_rate_send, 3.0 / 59, 1.0 / 32768);
  EXPECT_EQ(bc->indicator_send, 0);
  // The decodable frame covers 0..49, so the final part counts no loss at all.
  EXPECT_EQ(bc->packet_loss_rate_after_fec_send, 0);
  EXPECT_EQ(bc->max_burst_send, 3u);  // 4 -> 7
  EXPECT_EQ(bc->most_often_burst_send, 1u);
}

// The accumulated delay once the 90 kHz send time has wrapped past 2^32 (about 13 hours of
// unwrapped send time) against the first ten packets: still the queue's growth, 100 ms.
TEST_F(Feedback, AccumulatedDelayAcrossTheNinetyKilohertzWrap) {
  uint16_t seq = 0;
  int64_t sent = 1000;
  int64_t queue = 50;  // arrival - send, ms
  auto packet = [&] {
    ZeltuBcmStat_OnRecvPacket(s_, seq++, (uint32_t)(sent & 0xffff), 1000, sent + queue, 0);
  };
  for (int i = 0; i < 12; i++, sent += 20) packet();  // fills the first-ten rings
  const int64_t wrap_ms = (int64_t)(4294967296.0 / 90) + 1;
  for (; sent < wrap_ms + 2000; sent += 30000) packet();
  queue += 100;
  sent += 20;
  for (int i = 0; i < 60; i++, sent += 20) packet();
  const Sent *last = nullptr;
  for (const Sent &m : sent_)
    if (m.uri == kBcmFeedbackBandwidth) last = &m;
  ASSERT_NE(last, nullptr);
  ASSERT_EQ(last->msg.size(), 39u);
  const Bytes &m = last->msg;
  const uint32_t field = (uint32_t)m[19] << 24 | m[20] << 16 | m[21] << 8 | m[22];
  EXPECT_EQ((int32_t)(field - 0x80000000u), -100);
}

TEST_F(Feedback, LossDetectorStaysBounded) {
  // A sender hopping its sequence numbers by 100 never grows the detector past its cap.
  int64_t t = 1;
  uint16_t seq = 0;
  for (int i = 0; i < 40000; i++, seq = (uint16_t)(seq + 100), t += 1)
    ZeltuBcmStat_OnRecvPacket(s_, seq, (uint32_t)t, 100, t, 0);
  EXPECT_LE(ZeltuBcmStat_TrackedPackets(s_), 8192u);
  // A decodable frame claiming the whole sequence space is ignored, not walked.
  kosu_ts_t now = 5;
  ZeltuBcmStat_OnDecodeResult(s_, 1, 1, 0, true, 0, &now);
  EXPECT_LE(ZeltuBcmStat_TrackedPackets(s_), 8192u);
}

TEST(FeedbackUnwrap, Sequences) {
  int64_t last = -1;
  EXPECT_EQ(Uint16Unwrap(&last, 65535), 65535);
  EXPECT_EQ(Uint16Unwrap(&last, 2), 65538);
  EXPECT_EQ(Uint16Unwrap(&last, 65534), 65534);
  last = 70000;  // past one wrap: an older number maps back below it
  EXPECT_EQ(Uint16Unwrap(&last, 65534), 65534);
  EXPECT_EQ(Uint16Unwrap(&last, 32766), 32766) << "exactly half the range back is older";
}

}  // namespace
