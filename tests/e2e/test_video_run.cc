// Two video peers (SDK processes) and testnet in a private network namespace: H.264 frames
// built from the committed fixtures, sent by A, reach B's video callback byte-identical, in
// order and with their key flags, also with every twentieth video packet toward B dropped
// (retransmission and FEC repair them in time), and through both packet hooks, in the clear
// and encrypted; B's reports about A's video reach the report server; B joining late asks for a
// key frame and gets one; the sender's counters carry its key frames' size and codec, on
// either stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/peer_world.h"
#include "tests/e2e/video_frames.h"

namespace {

using e2e::ExpectSame;
using e2e::Frame;
using e2e::kStart;
using e2e::kWait;
using e2e::LogCount;
using e2e::milliseconds;
using e2e::Received;
using e2e::Sent;
using e2e::WaitFrames;

constexpr uint16_t kControlPort = 7997;

class World : public e2e::PeerWorld {
 public:
  World() : PeerWorld(kControlPort, 0, 6000) {}
  Peer &Start(unsigned uid, std::vector<std::string> extra, int log_level = 0) {
    Peer &p = Add(std::to_string(uid));
    std::vector<std::string> argv = {
        E2E_VIDEO_PEER_BIN, "--uid",       std::to_string(uid),      "--fixtures",
        VIDEO_FIXTURES,     "--log-level", std::to_string(log_level)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Run(p, argv);
    EXPECT_TRUE(p.c.WaitForLine("joined uid=", kStart)) << Dump(p);
    return p;
  }
};

TEST(VideoRun, FramesArriveByteIdenticalInOrder) {
  E2E_WORLD(World, w);
  World::Peer &rx = w.Start(1002, {"--send", "0"});
  World::Peer &tx = w.Start(1001, {"--frames", "45", "--fps", "15", "--key-every", "15"});
  ASSERT_TRUE(tx.c.WaitForLine("tx done", kWait)) << World::Dump(tx);
  WaitFrames(rx, 45);
  ASSERT_EQ(Received(rx).size(), 45u) << World::Dump(rx) << World::Dump(tx);
  ExpectSame(Sent(tx), Received(rx), 0);
  EXPECT_EQ(Received(rx).front().key, 1) << World::Dump(rx);
  // B reports the first packet of A's one stream once, before its first frame; A, which
  // receives no video, reports none.
  std::string stats;
  for (int i = 0; i < 50 && e2e::ReportStat(stats, "FirstVideoFrameDrawed") < 1; i++) {
    rx.c.WaitForLine("never printed", milliseconds(200));
    stats = w.Control("report-stats");
  }
  EXPECT_EQ(e2e::ReportStat(stats, "FirstVideoPacketReceived"), 1) << stats;
}

// Both peers' packet hooks wrap every packet they send and unwrap every one they receive; the
// frames arrive intact in the clear and encrypted (where the hooks see the encrypted bytes),
// also when every twentieth packet toward B is lost and comes again as a resend, which carries
// the packet as the hook left it.
class VideoHookRun : public ::testing::TestWithParam<int> {};

TEST_P(VideoHookRun, FramesThroughBothPacketHooksArriveIntact) {
  std::vector<std::string> crypto;
  if (GetParam()) crypto = {"--crypto-mode", std::to_string(GetParam()), "--crypto-key", "hooks"};
  auto with = [&](std::vector<std::string> a) {
    a.insert(a.end(), {"--hooks", "1"});
    a.insert(a.end(), crypto.begin(), crypto.end());
    return a;
  };
  E2E_WORLD(World, w);
  World::Peer &rx = w.Start(1002, with({"--send", "0"}), 7);
  ASSERT_NE(std::string::npos, w.Control("drop-every 1002 20").find("ok"));
  World::Peer &tx = w.Start(1001, with({"--frames", "30", "--fps", "15", "--key-every", "10"}));
  ASSERT_TRUE(tx.c.WaitForLine("tx done", kWait)) << World::Dump(tx);
  WaitFrames(rx, 30);
  ExpectSame(Sent(tx), Received(rx), 0);
  EXPECT_GE(LogCount(rx, "video rexfer pkt received"), 1u) << World::Dump(rx);
  EXPECT_NE(tx.c.Out().find("hook out video"), std::string::npos) << World::Dump(tx);
  EXPECT_NE(rx.c.Out().find("hook in video"), std::string::npos) << World::Dump(rx);
  EXPECT_EQ(rx.c.Out().find("sdk error"), std::string::npos) << World::Dump(rx);
}

INSTANTIATE_TEST_SUITE_P(Crypto, VideoHookRun, ::testing::Values(0, 5),
                         [](const ::testing::TestParamInfo<int> &i) {
                           return i.param ? std::string("Aes128Gcm") : std::string("Clear");
                         });

// The receiver's reports about a sender of video with FEC, as the report server got them: the
// receive quality of its stream 0 (no audio one: it sends none) and the FEC rate it gets.
TEST(VideoRun, ReceiverReportsTheStreamQualityAndTheFecRate) {
  E2E_WORLD(World, w);
  World::Peer &rx = w.Start(1002, {"--send", "0"});
  World::Peer &tx =
      w.Start(1001, {"--frames", "150", "--fps", "15", "--key-every", "30", "--fec", "2"});
  long fec_kbps = -1;
  std::string jusp;
  for (int i = 0; i < 100 && (fec_kbps <= 0 || jusp.rfind("count ", 0) != 0); i++) {
    tx.c.WaitForLine("never printed", milliseconds(200));
    if (fec_kbps <= 0) fec_kbps = w.Counter(1001, 696);
    jusp = w.Control("report-jusp 1001 3");
  }
  EXPECT_GT(fec_kbps, 0) << "remote FEC rate of 1001's video, kbit/s";
  unsigned n = 0;
  char stream[16] = "", delay[16] = "";
  ASSERT_EQ(3, sscanf(jusp.c_str(), "count %u stream %15s delay %15s", &n, stream, delay)) << jusp;
  EXPECT_GE(n, 1u);
  EXPECT_STREQ(stream, "0");
  EXPECT_STRNE(delay, "-");
  EXPECT_EQ(w.Control("report-jusp 1001 2"), "none");
  EXPECT_EQ(w.Control("report-jusp 1002 3"), "none") << "1001 receives no video";
  const std::string stats = w.Control("report-stats");
  EXPECT_NE(stats.find(" malformed 0 "), std::string::npos) << stats;
  (void)rx;
}

// FEC ratio 2: losses rebuilt from FEC packets; no FEC: losses asked for and resent.
class VideoLossRun : public ::testing::TestWithParam<int> {};

TEST_P(VideoLossRun, FivePercentLossIsRepaired) {
  const int fec = GetParam();
  E2E_WORLD(World, w);
  World::Peer &rx = w.Start(1002, {"--send", "0"}, 7);
  ASSERT_NE(std::string::npos, w.Control("drop-every 1002 20").find("ok"));
  World::Peer &tx = w.Start(
      1001, {"--frames", "60", "--fps", "15", "--key-every", "30", "--fec", std::to_string(fec)});
  ASSERT_TRUE(tx.c.WaitForLine("tx done", kWait)) << World::Dump(tx);
  WaitFrames(rx, 60);
  ExpectSame(Sent(tx), Received(rx), 0);
  unsigned relayed = 0, impaired = 0;
  ASSERT_EQ(2, sscanf(w.Control("stats").c_str(), "relayed %u impaired %u", &relayed, &impaired));
  EXPECT_GE(impaired, 5u);
  const size_t resent = LogCount(rx, "video rexfer pkt received");
  const size_t rebuilt = LogCount(rx, "fec_decode: recv:");
  if (fec) {
    EXPECT_GE(rebuilt, 1u) << World::Dump(rx);
  } else {
    EXPECT_EQ(rebuilt, 0u);
    EXPECT_GE(resent, impaired - 1) << World::Dump(rx);
  }
}

INSTANTIATE_TEST_SUITE_P(Repair, VideoLossRun, ::testing::Values(2, 0),
                         [](const ::testing::TestParamInfo<int> &i) {
                           return i.param ? std::string("Fec") : std::string("Resend");
                         });

TEST(VideoRun, LateJoinerAsksForAKeyFrameAndGetsIt) {
  E2E_WORLD(World, w);
  World::Peer &tx = w.Start(1001, {"--frames", "90", "--fps", "15", "--key-every", "0"});
  ASSERT_TRUE(tx.c.WaitForLine("tx n=20 ", kWait)) << World::Dump(tx);
  World::Peer &rx = w.Start(1002, {"--send", "0"});
  ASSERT_TRUE(tx.c.WaitForLine("keyreq uid=1002", kWait)) << World::Dump(tx) << World::Dump(rx);
  ASSERT_TRUE(tx.c.WaitForLine("tx done", kWait)) << World::Dump(tx);
  WaitFrames(rx, 1);
  const std::vector<Frame> got = Received(rx);
  ASSERT_FALSE(got.empty()) << World::Dump(rx);
  EXPECT_EQ(got.front().key, 1) << "the first frame B shows is a key frame";
  // From that key frame on B has every frame A sent.
  const std::vector<Frame> sent = Sent(tx);
  size_t from = 0;
  while (from < sent.size() && sent[from].n != got.front().n) from++;
  ASSERT_LT(from, sent.size());
  EXPECT_GT(from, 20u) << "the key frame was sent after B joined";
  WaitFrames(rx, sent.size() - from);
  ExpectSame(sent, Received(rx), from);
}

// A sender on the low stream alone: its 6-second counters give its key frames' size as the
// low stream's (917/918) and none as the high stream's.
TEST(VideoRun, LowStreamKeyFramesGiveTheLowStreamSize) {
  E2E_WORLD(World, w);
  World::Peer &tx =
      w.Start(1001, {"--frames", "150", "--fps", "15", "--key-every", "30", "--video-stream", "1"});
  for (int i = 0; i < 75 && w.Counter(0, 917) < 0; i++)
    tx.c.WaitForLine("never printed", milliseconds(200));
  EXPECT_EQ(w.Counter(0, 917), 320) << World::Dump(tx);
  EXPECT_EQ(w.Counter(0, 918), 180);
  EXPECT_EQ(w.Counter(0, 85), -1) << "no high stream";
}

// The highest target the sender reported within 30 s (stops reading once above `above`).
unsigned BestTarget(World::Peer &tx, unsigned above) {
  unsigned best = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (best <= above && std::chrono::steady_clock::now() < end) {
    tx.c.WaitForLine("tx n=449 ", milliseconds(250));  // reads the output on for a while
    const std::string &out = tx.c.Out();
    for (size_t at = out.find("target bps="); at != std::string::npos;
         at = out.find("target bps=", at + 1))
      best = std::max(best, (unsigned)strtoul(out.c_str() + at + 11, nullptr, 10));
  }
  return best;
}

// Congestion control on a free loopback link: the reports of the receiver and testnet's
// uplink reports lift the sender's target above its start rate (500 kbit/s).
TEST(VideoRun, TargetRisesAboveTheStartRate) {
  E2E_WORLD(World, w);
  World::Peer &rx = w.Start(1002, {"--send", "0"});
  World::Peer &tx = w.Start(1001, {"--frames", "450", "--fps", "15", "--key-every", "30"});
  (void)rx;
  EXPECT_GT(BestTarget(tx, 500000), 500000u) << World::Dump(tx);
  // The sender's next 6 s counter report names the controller version it follows and its
  // video rate; the receiver's report about it has the rate it got.
  for (int i = 0; i < 50 && (w.Counter(0, 748) != 1 || w.Counter(1001, 4400) <= 0); i++)
    tx.c.WaitForLine("never printed", milliseconds(200));
  EXPECT_EQ(w.Counter(0, 748), 1);
  EXPECT_EQ(w.Counter(0, 749), 0);
  EXPECT_GT(w.Counter(0, 83), 100) << "local high-stream rate in kbit/s";
  EXPECT_GT(w.Counter(1001, 4400), 100) << "received rate of 1001's video";
  // The same pass has the size and codec of the key frames the sender's application handed
  // in (the 320x180 H.264 fixture) and how many it sent: one in 30 frames at 15 fps, and one
  // for each request of the receiver.
  EXPECT_EQ(w.Counter(0, 85), 320);
  EXPECT_EQ(w.Counter(0, 86), 180);
  EXPECT_EQ(w.Counter(0, 121), 2) << "H.264";
  EXPECT_GE(w.Counter(0, 4206), 2);
  const std::string stats = w.Control("report-stats");
  EXPECT_NE(stats.find(" malformed 0 "), std::string::npos) << stats;
}

// The same with the delay-based controller chosen through the JSON parameters. That
// controller never goes above twice what the sender really sends, so the frames carry
// about 600 kbit/s.
TEST(VideoRun, DelayBasedControllerLiftsTheTargetAboveTheStartRate) {
  E2E_WORLD(World, w);
  World::Peer &rx = w.Start(1002, {"--send", "0"});
  World::Peer &tx = w.Start(1001, {"--frames", "450", "--fps", "15", "--key-every", "30", "--pad",
                                   "4500", "--params", "{\"rtc.zeltu_cc_version\":2}"});
  (void)rx;
  ASSERT_TRUE(tx.c.Out().find("params rc=0") != std::string::npos) << World::Dump(tx);
  EXPECT_GT(BestTarget(tx, 500000), 500000u) << World::Dump(tx);
  // Every estimator of the sender ran version 2 (the uplink one and the receiver's).
  EXPECT_GE(LogCount(tx, "set cc version 2"), 2u);
  EXPECT_EQ(LogCount(tx, "set cc version 1"), 0u);
}

}  // namespace
