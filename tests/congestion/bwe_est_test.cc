// Bandwidth estimator: feedback intake, its length checks, round-trip statistics and outputs.
#include <gtest/gtest.h>

#include <vector>

#include "zeltu_bw_est.h"
#include "tests/congestion/bcm_writer.h"

namespace {

// Feeds hand-encoded back-channel messages to a bandwidth estimator and checks what intake leaves
// in its back channel and what the output calls then return. Each test builds its own estimator
// through Est, which destroys it at scope end, so no state passes between tests. Messages go in
// through Feed; a round-trip sample also needs the frame's send time recorded first, which Rtt
// does. Rates are configured in bits per second, while the back channel and the target hold
// kilobits. The address of this variable only fills the channel pointer in the configuration.
int g_ch;

struct Est {
  ZeltuBwEst *e;
  // Limits are 50 and 6500 kbps, each given as a flag and a value. The start rate is a parameter
  // because the output test checks that it comes back unchanged.
  explicit Est(ZeltuCcVersion v = ZeltuCcVer_1, int64_t start_bps = 500000) {
    ZeltuBwEstConfig c{};
    c.uid = 7;
    c.ch = &g_ch;
    c.cc_version = v;
    c.constraints.min_data_rate = {true, 50000};
    c.constraints.max_data_rate = {true, 6500000};
    c.constraints.starting_rate = {true, start_bps};
    e = ZeltuBwEst_Create(&c);
  }
  ~Est() { ZeltuBwEst_Destroy(e); }
  // The message only points into b, so the bytes must outlive the call. The result is the
  // estimator's own verdict, which lets the refusal tests use the same path. Messages that begin
  // with 0xA0 are sent with uri 5, the 0xAA ones with 0.
  bool Feed(const std::vector<uint8_t> &b, int64_t at, int uri = 0) {
    ZeltuFeedback m{};
    m.time = at;
    m.uid = 7;
    m.uri = uri;
    m.payload_values = b.data();
    m.payload_len = (uint32_t)b.size();
    return ZeltuBwEst_SetFeedbackMsg(e, &m);
  }
  // One round-trip sample r through a sent frame and its good/bad report.
  void Rtt(uint32_t frame, int64_t sent, int32_t r) {
    // The send time goes in before the report, since the sample is the report's time minus this
    // one. A failed assertion below leaves only this helper, not the calling test.
    ZeltuBwEst_SetSentFrameInfo(e, frame, sent);
    ASSERT_TRUE(Feed(bcm::GoodBad(frame, {true}), sent + r));
  }
  BackChannel *bc() { return e->bc; }
};

TEST(BweIntake, LossAveragesRiseFastAndFallSlowly) {
  Est t;
  t.bc()->average_packet_loss_rate = 0.1;
  struct {
    double loss, avg, smooth;
  } steps[] = {{0.5, 0.25, 0.125}, {0.0, 0.21875, 0.171875}};
  for (auto &s : steps) {
    bcm::Bandwidth r;
    r.kbps = 300;
    r.loss = s.loss;
    ASSERT_TRUE(t.Feed(bcm::BandwidthReport(r), 5000));
    EXPECT_DOUBLE_EQ(t.bc()->packet_loss_rate_send, s.loss);
    EXPECT_DOUBLE_EQ(t.bc()->average_packet_loss_rate, s.avg);
    EXPECT_NEAR(t.bc()->average_packet_loss_rate_smooth, s.smooth, 1e-7);
  }
  EXPECT_EQ(t.bc()->bandwidth_send, 300u);
  EXPECT_TRUE(t.bc()->bwe_active);
  EXPECT_TRUE(t.bc()->b_bandwidth_send);
}

// The sign flips on intake, so a growing queue (negative delay) reads as a positive indicator. The
// baseline keeps the lowest value seen, starting from 0: it drops to -25 at the second step and
// stays there when the indicator climbs back to 10.
TEST(BweIntake, IndicatorIsNegatedAccumulatedDelayWithItsBaseline) {
  Est t;
  struct {
    int32_t acc_delay, want, base;
  } steps[] = {{-40, 40, 0}, {25, -25, -25}, {-10, 10, -25}};
  for (auto &s : steps) {
    bcm::Bandwidth r;
    r.kbps = 100;
    r.indicator = -7;
    r.acc_delay = s.acc_delay;
    ASSERT_TRUE(t.Feed(bcm::BandwidthReport(r), 1000));
    EXPECT_EQ(t.bc()->accumulated_indicator_send, s.want);
    EXPECT_EQ(t.bc()->accumulated_indicator_base_send, s.base);
    EXPECT_EQ(t.bc()->indicator_send, -7);
  }
}

TEST(BweIntake, AfterFecLossOfOnePercentOrLessClearsItsAverage) {
  Est t;
  bcm::Bandwidth r;
  r.kbps = 100;
  r.loss_after_fec = 0.25;
  ASSERT_TRUE(t.Feed(bcm::BandwidthReport(r), 1000));
  EXPECT_DOUBLE_EQ(t.bc()->average_packet_loss_rate_after_fec, 0.25 * 3 / 8);
  // The writer truncates 0.01 to 327/32768, about 0.00998, so the decoded loss falls just under
  // one percent and the average goes straight to 0 instead of decaying.
  r.loss_after_fec = 0.01;
  ASSERT_TRUE(t.Feed(bcm::BandwidthReport(r), 2000));
  EXPECT_EQ(t.bc()->average_packet_loss_rate_after_fec, 0);
}

// Fifteen samples leave the averages at their initial 0 and -1, and the sixteenth fills both. The
// samples are 10 ms, yet the local minimum reads 15, its lower clamp, while the current and
// average values stay unclamped.
TEST(BweIntake, SixteenthRoundTripGivesFirstAveragesAndMinimumIsClamped) {
  Est t;
  for (uint32_t i = 0; i < 15; i++) t.Rtt(i, 1000 + i * 100, 10);
  EXPECT_EQ(t.bc()->avg_round_trip_delay, 0);
  EXPECT_EQ(t.bc()->global_round_trip_delay, -1);
  t.Rtt(15, 3000, 10);
  EXPECT_EQ(t.bc()->avg_round_trip_delay, 10);
  EXPECT_EQ(t.bc()->global_round_trip_delay, 10);
  EXPECT_EQ(t.bc()->local_minimal_RTD, 15);
  EXPECT_EQ(t.bc()->local_minimal_RTD_live, 15);
  EXPECT_EQ(t.bc()->current_round_trip_delay, 10);
  EXPECT_TRUE(t.bc()->has_update_rtt);
}

// With an average of 150, both limits meet at 600, since 4 * 150 = 600. A spike of 600 exceeds
// neither and 601 exceeds both. Rtt sends no bandwidth report, so the flag checked here can only
// come from the spike.
TEST(BweIntake, RoundTripSpikeAboveSixHundredAndFourTimesAverage) {
  for (int32_t spike : {600, 601}) {
    Est t;
    // 15 samples of 120 and the spike average to 150.
    for (uint32_t i = 0; i < 16; i++) t.Rtt(i, 1000 + i * 100, 120);
    t.Rtt(16, 5000, spike);
    ASSERT_EQ(t.bc()->avg_round_trip_delay, 150);
    EXPECT_EQ(t.bc()->b_bandwidth_send, spike == 601) << spike;
  }
}

// Frame 3 has a recorded send time, so a sample would be possible, but no frame in the report is
// decodable. The end frame still advances to 1 + 3 - 1 = 3, and the message still counts as
// activity.
TEST(BweIntake, AllZeroGoodBadTakesNoSampleButMovesTheFrames) {
  Est t;
  ZeltuBwEst_SetSentFrameInfo(t.e, 3, 1000);
  ASSERT_TRUE(t.Feed(bcm::GoodBad(1, {false, false, false}), 1200));
  EXPECT_EQ(t.bc()->round_trip_count, 0);
  EXPECT_FALSE(t.bc()->has_update_rtt);
  EXPECT_EQ(t.bc()->prev_processed_end_frame_number, 3u);
  EXPECT_TRUE(t.bc()->bcm_active);
  EXPECT_EQ(t.bc()->last_good_bad_msg_time, 1200);
}

TEST(BweIntake, HeaderLengthBeyondThePayloadIsReadOnlyToItsEnd) {
  Est t;
  // Rate and one loss sub-field, but the header claims 200 bytes.
  std::vector<uint8_t> b = {0xAA, 0xAA, 4, 200, 0, 0x01, 0x2C, 0x0B, 0x40, 0x00};
  ASSERT_TRUE(t.Feed(b, 1000));
  EXPECT_EQ(t.bc()->bandwidth_send, 300u);
  EXPECT_DOUBLE_EQ(t.bc()->packet_loss_rate_send, 0.5);
}

// The bytes after the three-byte start are a timestamp, the rate, tag 5 and a loss of 8192/32768 =
// 0.25. A second message with timestamp 7 is accepted yet leaves the rate at 300; timestamp 8
// brings in 500.
TEST(BweIntake, VersionOneBandwidthRepeatIsIgnoredWhileARateIsKnown) {
  Est t;
  auto v1 = [](uint16_t ts, uint16_t kbps) {
    std::vector<uint8_t> b = {0xA0, 0, 0};
    bcm::put16(b, ts);
    bcm::put16(b, kbps);
    b.push_back(5);  // version 1 tags are the sub-type itself
    bcm::put16(b, 8192);
    return b;
  };
  ASSERT_TRUE(t.Feed(v1(7, 300), 1000, 5));
  EXPECT_EQ(t.bc()->bandwidth_send, 300u);
  EXPECT_DOUBLE_EQ(t.bc()->packet_loss_rate_send, 0.25);
  ASSERT_TRUE(t.Feed(v1(7, 500), 2000, 5));
  EXPECT_EQ(t.bc()->bandwidth_send, 300u);
  ASSERT_TRUE(t.Feed(v1(8, 500), 3000, 5));
  EXPECT_EQ(t.bc()->bandwidth_send, 500u);
}

// Each message stops short of a field its type needs, or has an unknown type, uri or version. The
// third case, for example, announces 16 frames but carries one byte of flags where two are needed.
// Refusal must leave the activity flags and the rate untouched.
TEST(BweIntake, ShortOrUnknownMessagesAreRefusedBeforeAnyFieldIsRead) {
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    int uri;
  } cases[] = {
      {"v0 header cut", {0xAA, 0xAA, 8, 0}, 0},
      {"v0 good/bad without frame number", {0xAA, 0xAA, 8, 3, 0, 1, 0, 0}, 0},
      {"v0 good/bad flags missing", {0xAA, 0xAA, 8, 7, 0, 16, 0, 0, 0, 1, 0xFF}, 0},
      {"v0 bandwidth without rate", {0xAA, 0xAA, 4, 1, 0, 1}, 0},
      {"v0 unknown type", {0xAA, 0xAA, 5, 2, 0, 1, 2}, 0},
      {"v1 bandwidth without rate", {0xA0, 0, 0, 0, 1, 2}, 5},
      {"v1 too short", {0xA0, 0, 0, 1}, 5},
      {"v1 unknown uri", {0xA0, 0, 0, 0, 1, 0, 2}, 3},
      {"unknown version", {0x12, 0x34, 4, 2, 0, 1, 2}, 0},
      {"one byte", {0xAA}, 0},
  };
  // A fresh estimator for each case keeps an earlier message from setting the flags checked here.
  for (auto &c : cases) {
    Est t;
    EXPECT_FALSE(t.Feed(c.bytes, 1000, c.uri)) << c.name;
    EXPECT_FALSE(t.bc()->bcm_active) << c.name;
    EXPECT_FALSE(t.bc()->bwe_active) << c.name;
    EXPECT_EQ(t.bc()->bandwidth_send, 0u) << c.name;
  }
  Est t;
  ZeltuFeedback empty{};
  EXPECT_FALSE(ZeltuBwEst_SetFeedbackMsg(t.e, &empty));
  EXPECT_FALSE(ZeltuBwEst_SetFeedbackMsg(t.e, nullptr));
}

TEST(BweIntake, LateGoodBadFarBehindRestartsTheRecord) {
  Est t;
  ZeltuBwEst_SetSentFrameInfo(t.e, 100, 1000);
  ASSERT_TRUE(t.Feed(bcm::GoodBad(100, {true}), 1050));
  EXPECT_EQ(t.bc()->round_trip_count, 1);
  ASSERT_TRUE(t.Feed(bcm::GoodBad(60, {true}), 1100));  // 40 behind: only noted
  EXPECT_EQ(t.bc()->round_trip_count, 1);
  // Frame 100 is reported again so that the next report, for frame 50, is fifty behind the one
  // just before it.
  ASSERT_TRUE(t.Feed(bcm::GoodBad(100, {true}), 1150));
  ASSERT_TRUE(t.Feed(bcm::GoodBad(50, {true}), 1200));  // 50 behind: soft reset
  EXPECT_EQ(t.bc()->round_trip_count, 0);
  EXPECT_EQ(t.bc()->first_time_in_check_bandwidth, 1);
}

// The second argument selects the media share: all, 1/2, 0.66, 3/4 or 4/5. The result is
// truncated, as 999 * 0.66 = 659.34 gives 659.
TEST(BweOutputs, MediaShareOfTarget) {
  struct {
    uint32_t target;
    uint8_t r;
    uint32_t want;
  } cases[] = {{1000000, 0, 1000000}, {1000000, 1, 500000}, {1000000, 2, 660000},
               {1000000, 3, 750000},  {1000000, 4, 800000}, {999, 2, 659}};
  for (auto &c : cases) EXPECT_EQ(GetMediaTargetBps(c.target, c.r), c.want) << (int)c.r;
}

// The first call reports the start rate and returns true. Later calls return false while the
// target has not fallen, but still fill the outputs. The order matters, because each call changes
// what the next one compares against.
TEST(BweOutputs, StartRateFirstThenNothingWhileClimbing) {
  Est t(ZeltuCcVer_1, 400000);
  int32_t bps;
  uint8_t loss, fec;
  int64_t rtt, jitter;
  EXPECT_TRUE(ZeltuBwEst_GetNetworkParameters(t.e, &bps, &loss, &rtt, &jitter, &fec));
  EXPECT_EQ(bps, 400000);
  // First recompute: 400 / 9 = 44, raised to the floor 62 (50 / 0.8), target 49.
  bcm::Bandwidth r;
  r.kbps = 0;
  ASSERT_TRUE(t.Feed(bcm::BandwidthReport(r), 2000));
  ZeltuBwEst_Process(t.e, 2000);
  EXPECT_EQ(t.bc()->max_video_bandwidth, 62u);
  EXPECT_EQ(t.e->target_bitrate_, 49);
  EXPECT_EQ(t.bc()->local_minimal_RTD, 20);  // reset: below the floor
  EXPECT_FALSE(ZeltuBwEst_GetNetworkParameters(t.e, &bps, &loss, &rtt, &jitter, &fec));
  EXPECT_EQ(bps, 400000);  // still the start rate while climbing
  EXPECT_EQ(t.bc()->bwe_update_cnt, 1);
  EXPECT_FALSE(ZeltuBwEst_GetNetworkParameters(t.e, &bps, &loss, &rtt, &jitter, &fec));
  EXPECT_EQ(bps, 400000);  // and when asked again unchanged
  // The first decrease is reported.
  t.e->target_bitrate_ = 40;
  // The target was set to 40 by hand, under the earlier 49, so the drop needs no simulated
  // congestion. It is reported once; the repeated call returns false.
  EXPECT_TRUE(ZeltuBwEst_GetNetworkParameters(t.e, &bps, &loss, &rtt, &jitter, &fec));
  EXPECT_TRUE(t.bc()->congestion_reached);
  EXPECT_FALSE(ZeltuBwEst_GetNetworkParameters(t.e, &bps, &loss, &rtt, &jitter, &fec));
}

}  // namespace

namespace {

TEST(BweIntake, HostileFieldsStayInRange) {
  Est t;
  // Loss fields of 0xFFFF and an accumulated delay at the end of the range.
  std::vector<uint8_t> b = {0xAA, 0xAA, 4, 15, 0, 0x01, 0x00, 0x0B, 0xFF, 0xFF,
                            0x0F, 0,    0, 0,  0, 0,    0,    0,    0};
  // The loss 0xFFFF decodes to almost 2 and is clamped to 1. A raw delay of 0 means -2^31, whose
  // negation does not fit 32 bits, so the indicator is held at 2^24.
  ASSERT_TRUE(t.Feed(b, 1000));
  EXPECT_DOUBLE_EQ(t.bc()->packet_loss_rate_send, 1.0);
  EXPECT_EQ(t.bc()->accumulated_indicator_send, 1 << 24);
  // Bytes 15 to 18 hold the accumulated delay; all ones decode to 2^31 - 1, which tests the
  // opposite clamp.
  b[15] = 0xFF, b[16] = 0xFF, b[17] = 0xFF, b[18] = 0xFF;
  ASSERT_TRUE(t.Feed(b, 2000));
  EXPECT_EQ(t.bc()->accumulated_indicator_send, -(1 << 24));
  for (int i = 0; i < 5; i++) ASSERT_TRUE(t.Feed(b, 3000 + i));
  ZeltuBwEst_Process(t.e, 4000);
  int32_t bps;
  uint8_t loss, fec;
  int64_t rtt, jitter;
  ZeltuBwEst_GetNetworkParameters(t.e, &bps, &loss, &rtt, &jitter, &fec);
  EXPECT_LE(t.bc()->average_packet_loss_rate, 1.0);
  EXPECT_EQ(jitter, 0);
  // A send time from long ago gives a bounded round trip.
  ZeltuBwEst_SetSentFrameInfo(t.e, 5, 1);
  // The difference of almost 4,000,000,000 ms is beyond a signed 32-bit value, so it has to be
  // limited before it is narrowed.
  ASSERT_TRUE(t.Feed(bcm::GoodBad(5, {true}), 4000000000LL));
  EXPECT_EQ(t.bc()->current_round_trip_delay, 99999);
}

}  // namespace
