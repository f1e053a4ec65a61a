// The test network's edge server reporting a video sender's uplink (uri 115): the reports
// it sends back are read by the client's uplink estimator as the real ones would be.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "send_side_congestion_controller.h"
#include "zeltu_bw_est.h"
#include "dek_emu.h"
#include "tests/testnet/testnet_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}
void put16(Bytes &b, uint16_t v) {
  b.push_back((uint8_t)v);
  b.push_back((uint8_t)(v >> 8));
}

// uri 148 from (cid, uid): packet seq of frame frame_seq (n_pkts packets), payload_len bytes.
Bytes video(uint32_t cid, uint32_t uid, uint16_t seq, uint16_t sent_ts, uint32_t frame_seq,
            uint16_t n_pkts, uint16_t payload_len) {
  Bytes b;
  put16(b, 0);
  put16(b, 1);
  put16(b, 148);
  put32(b, cid);
  put32(b, uid);
  put16(b, seq);
  put16(b, sent_ts);
  put32(b, frame_seq);
  put16(b, n_pkts);
  put16(b, 0);     // subseq
  b.push_back(0);  // video_type
  b.push_back(2);  // codec
  b.push_back(0);  // flags
  b.push_back(0);  // protocol_version
  put32(b, 0);     // reserved: no extension
  put16(b, payload_len);
  b.insert(b.end(), payload_len, 0x5a);
  b[0] = (uint8_t)b.size();
  b[1] = (uint8_t)(b.size() >> 8);
  return b;
}

int g_ch;

class Uplink : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_ = dek_emu_create();
    Bytes l1 = testnet_test::login(7, 1001), l2 = testnet_test::login(7, 1002);
    dek_emu_input(emu_, "127.0.0.1", 5001, l1.data(), l1.size(), kStart, outs_, 16);
    dek_emu_input(emu_, "127.0.0.1", 5002, l2.data(), l2.size(), kStart, outs_, 16);
    ZeltuBwEstConfig c{};
    c.ch = &g_ch;
    c.cc_version = ZeltuCcVer_1;
    est_ = ZeltuBwEst_Create(&c);
  }
  void TearDown() override {
    ZeltuBwEst_Destroy(est_);
    dek_emu_destroy(emu_);
  }
  // Sends datagram b from port at now; hands every uri-115 report to port 5001 to the
  // uplink estimator; the number of reports.
  int Send(uint16_t port, const Bytes &b, uint64_t now) {
    size_t n = dek_emu_input(emu_, "127.0.0.1", port, b.data(), b.size(), now, outs_, 16);
    int reports = 0;
    for (size_t i = 0; i < n; i++) {
      const uint8_t *d = outs_[i].data;
      if (outs_[i].len < 16 || d[4] != 115 || d[5] != 0) continue;
      EXPECT_EQ(outs_[i].port, 5001);
      EXPECT_EQ(d[6] | d[7] << 8, 7);       // cid
      EXPECT_EQ(d[10] | d[11] << 8, 1001);  // uid: the sender itself
      uint16_t len = (uint16_t)(d[14] | d[15] << 8);
      EXPECT_EQ(16u + len, outs_[i].len);
      ZeltuFeedback m{};
      m.time = (int64_t)now;
      m.payload_values = d + 16;
      m.payload_len = len;
      EXPECT_TRUE(ZeltuBwEst_SetFeedbackMsg(est_, &m));
      reports++;
    }
    return reports;
  }

  static constexpr uint64_t kStart = 1000000;
  dek_emu_t *emu_ = nullptr;
  dek_emu_out_t outs_[16];
  ZeltuBwEst *est_ = nullptr;
};

TEST_F(Uplink, ReportsRateRoundTripAndLossAsTheEstimatorReadsThem) {
  // 30 frames a second of 3 packets, every 10th packet lost on the way in.
  const uint16_t kPayload = 1000;
  const size_t kBody = video(7, 1001, 0, 0, 0, 3, kPayload).size() - 6;
  uint16_t seq = 0;
  int reports = 0;
  for (uint32_t f = 0; f < 75; f++) {
    uint64_t now = kStart + f * 33;
    ZeltuBwEst_SetSentFrameInfo(est_, f, (int64_t)now - 40);  // sent 40 ms before arrival
    for (uint16_t k = 0; k < 3; k++, seq++) {
      if (seq % 10 == 9 && f % 2 == 0) continue;  // whole frames stay decodable every other one
      reports += Send(5001, video(7, 1001, seq, (uint16_t)(now - 40), f, 3, kPayload), now);
    }
  }
  BackChannel *bc = est_->bc;
  EXPECT_GE(reports, 40);
  EXPECT_TRUE(bc->bwe_active);
  EXPECT_TRUE(bc->bcm_active);
  // 90 packets of kBody bytes a second, less the lost ones.
  uint32_t want = (uint32_t)(kBody * 8 * 90 / 1000);
  EXPECT_NEAR(bc->bandwidth_send, want * 0.96, want * 0.06);
  EXPECT_GT(bc->packet_loss_rate_send, 0.01);
  EXPECT_LT(bc->packet_loss_rate_send, 0.1);
  EXPECT_EQ(bc->current_round_trip_delay, 40);
  EXPECT_EQ(bc->round_trip_count, 16);
  EXPECT_EQ(bc->avg_round_trip_delay, 40);
}

TEST_F(Uplink, NothingForShortVideoOrStrangers) {
  Bytes v = video(7, 1001, 1, 5, 0, 1, 10);
  Bytes cut(v.begin(), v.begin() + 6 + 17);
  cut[0] = (uint8_t)cut.size();
  cut[1] = 0;
  EXPECT_EQ(Send(5001, cut, kStart + 10), 0);
  EXPECT_EQ(Send(5009, video(7, 1001, 2, 5, 1, 1, 10), kStart + 20), 0);  // not its address
  EXPECT_EQ(Send(5001, video(8, 1001, 3, 5, 2, 1, 10), kStart + 30), 0);  // not its channel
  EXPECT_EQ(Send(5001, video(7, 1001, 4, 5, 3, 1, 10), kStart + 40), 1);  // a whole frame
}

// The uplink estimator alone (no remote user reports) in a closed loop with testnet's
// reports: the sender sends at the target it is given, and the target climbs above the
// start rate on a free uplink.
struct Loop {
  uint32_t target_bps = 500000;
  int64_t now = 1000000;
};

TEST(UplinkLoop, TargetRisesAboveTheStartRateFromTestnetReports) {
  static const cc_channel_ops_t ops = {
      nullptr,
      [](void *) { return true; },  // the uplink estimator
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      [](void *c, uint32_t bps, uint8_t) { static_cast<Loop *>(c)->target_bps = bps; },
      [](void *c) { return static_cast<Loop *>(c)->now; },
  };
  Loop loop;
  SendSideCongestionControllerConfig cfg{};
  cfg.context = &loop;
  cfg.is_set = true;
  cfg.start_bps = 500000;
  cfg.start_bps_is_set = true;
  cfg.min_bps = 50000;
  cfg.min_bps_is_set = true;
  cfg.max_bps = 2000000;
  cfg.max_bps_is_set = true;
  cfg.ops = &ops;
  SendSideCongestionController *cc = SendSideCongestionController_Create(&cfg);
  ASSERT_NE(cc, nullptr);
  dek_emu_t *emu = dek_emu_create();
  Bytes l = testnet_test::login(7, 1001);
  dek_emu_out_t outs[16];
  dek_emu_input(emu, "127.0.0.1", 5001, l.data(), l.size(), (uint64_t)loop.now, outs, 16);
  uint16_t seq = 0;
  uint32_t best = 0;
  for (uint32_t f = 0; f < 30 * 20; f++, loop.now += 33) {
    // One frame at the current target, in packets of at most 1000 payload bytes, reaching the
    // edge server 20 ms after it was sent; its reports take 20 ms back.
    uint32_t bytes = loop.target_bps / 8 / 30;
    uint16_t n = (uint16_t)((bytes + 999) / 1000);
    SendSideCongestionController_OnSentFrame(cc, SentFrame{loop.now - 40, f});
    for (uint16_t k = 0; k < n; k++, seq++) {
      uint16_t len = (uint16_t)std::min<uint32_t>(1000, bytes - k * 1000u);
      SendSideCongestionController_OnSentPacket(cc, SentPacket{loop.now - 40, seq});
      Bytes v = video(7, 1001, seq, (uint16_t)(loop.now - 40), f, n, len);
      size_t m =
          dek_emu_input(emu, "127.0.0.1", 5001, v.data(), v.size(), (uint64_t)loop.now, outs, 16);
      for (size_t i = 0; i < m; i++) {
        const uint8_t *d = outs[i].data;
        if (outs[i].len < 16 || d[4] != 115) continue;
        ZeltuFeedback fb{};
        fb.time = loop.now;
        fb.payload_values = d + 16;
        fb.payload_len = (uint32_t)(d[14] | d[15] << 8);
        ASSERT_EQ(SendSideCongestionController_OnZeltuFeedback(cc, &fb), 0);
      }
    }
    best = std::max(best, loop.target_bps);
  }
  EXPECT_GT(best, 500000u);
  EXPECT_LE(best, 2000000u);
  dek_emu_destroy(emu);
  SendSideCongestionController_Destroy(cc);
}

}  // namespace
