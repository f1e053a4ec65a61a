// The congestion-control stack over the deterministic link simulator, both controller
// versions: the target follows the bottleneck up and down, and FEC follows random loss.
#include <gtest/gtest.h>
#include <stdint.h>

#include "rsfec.h"
#include "tests/congestion/link_sim.h"

namespace {

struct Scenario {
  int version;
  int64_t queue_ms;
  bool settles;  // version 2 behind a shallow buffer keeps probing: it does not settle
};

class BweSim : public ::testing::TestWithParam<Scenario> {};

TEST_P(BweSim, TargetRisesOnAFreeLinkAndBacksOffWhenItNarrows) {
  linksim::LinkConfig l;
  l.queue_ms = GetParam().queue_ms;
  linksim::Sim sim(GetParam().version, l);
  sim.Run(10000);
  uint32_t best = 0;
  for (auto &s : sim.samples()) {
    best = std::max(best, s.target_bps);
    EXPECT_LE(s.delivered_bps, 1000000u * 102 / 100);
  }
  EXPECT_GT(best, 500000u) << "never above the start rate";
  EXPECT_GT(sim.applied(), 0);
  l.bottleneck_bps = 300000;
  sim.set_link(l);
  size_t drop = sim.samples().size();
  sim.Run(20000);
  uint32_t lowest = UINT32_MAX;
  for (size_t i = drop; i < sim.samples().size(); i++)
    lowest = std::min(lowest, sim.samples()[i].target_bps);
  EXPECT_LT(lowest, 330000u);
  if (GetParam().settles) {
    EXPECT_LT(sim.target_bps(), 330000u);
  }
}

TEST_P(BweSim, FecLevelFollowsRandomLoss) {
  linksim::LinkConfig l;
  l.bottleneck_bps = 0;
  l.random_loss = 0.10;
  linksim::Sim sim(GetParam().version, l);
  sim.Run(15000);
  EXPECT_EQ(sim.fec(), fec_ratio_cal_target_native(10));
  linksim::LinkConfig clean;
  clean.bottleneck_bps = 0;
  sim.set_link(clean);
  sim.Run(30000);
  EXPECT_EQ(sim.fec(), 0);
}

TEST_P(BweSim, RunsAreDeterministic) {
  linksim::LinkConfig l;
  l.random_loss = 0.02;
  l.queue_ms = GetParam().queue_ms;
  linksim::Sim a(GetParam().version, l), b(GetParam().version, l);
  a.Run(8000);
  b.Run(8000);
  ASSERT_EQ(a.samples().size(), b.samples().size());
  for (size_t i = 0; i < a.samples().size(); i++) {
    EXPECT_EQ(a.samples()[i].target_bps, b.samples()[i].target_bps);
    EXPECT_EQ(a.samples()[i].delivered_bps, b.samples()[i].delivered_bps);
  }
}

// The receiver of the simulator repairs random loss by asking again, or rebuilds frames
// from FEC packets; with neither, every frame with a lost packet stalls the stream.
TEST(LinkSim, RetransmissionAndFecRepairRandomLoss) {
  struct {
    bool retransmit, fec_packets;
    uint32_t min_handed_on, max_handed_on;
  } cases[] = {
      {true, false, 600, 700},  // 30 frames a second for 20 s, the last few in flight
      {false, false, 0, 200},
      {false, true, 250, 700},
  };
  for (auto &c : cases) {
    linksim::LinkConfig l;
    l.bottleneck_bps = 0;
    l.random_loss = 0.05;
    l.retransmit = c.retransmit;
    l.fec_packets = c.fec_packets;
    linksim::Sim sim(1, l);
    sim.Run(20000);
    EXPECT_EQ(sim.resent() > 0, c.retransmit) << c.retransmit << c.fec_packets;
    EXPECT_EQ(sim.stalls() == 0, c.retransmit) << c.retransmit << c.fec_packets;
    EXPECT_GE(sim.frames_handed_on(), c.min_handed_on) << c.retransmit << c.fec_packets;
    EXPECT_LE(sim.frames_handed_on(), c.max_handed_on) << c.retransmit << c.fec_packets;
  }
}

// A frame rebuilt from FEC packets ends the requests for its lost packets, as
// the receiver's expected sequence moves past it; asking on would only load the link.
TEST(LinkSim, NoRequestsForFramesHandedOn) {
  for (int64_t bottleneck : {0, 1000000}) {
    linksim::LinkConfig l;
    l.bottleneck_bps = bottleneck;
    l.random_loss = 0.10;
    linksim::Sim sim(1, l);
    sim.Run(20000);
    EXPECT_GT(sim.resent(), 0u) << bottleneck;
    EXPECT_EQ(sim.asked_after_handed_on(), 0u) << bottleneck;
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, BweSim,
                         ::testing::Values(Scenario{1, 300, true}, Scenario{1, 1000, true},
                                           Scenario{2, 300, false}, Scenario{2, 1000, true}),
                         [](const auto &i) {
                           return "v" + std::to_string(i.param.version) + "_queue" +
                                  std::to_string(i.param.queue_ms) + "ms";
                         });

}  // namespace

namespace {

struct Overshoot {
  uint32_t peak_bps;
  int worst_run_s;  // longest run of seconds in which at most 7% of the frames were handed on
  int bad_s;        // seconds in which at most 7% were
};

Overshoot RunShallowQueue(int version, bool receiver_feedback, int64_t ms) {
  linksim::LinkConfig l;
  l.queue_ms = 200;
  l.receiver_feedback = receiver_feedback;
  linksim::Sim sim(version, l);
  sim.Run(ms);
  Overshoot o{0, 0, 0};
  int run = 0;
  for (const linksim::Sample &s : sim.samples()) {
    o.peak_bps = std::max(o.peak_bps, s.target_bps);
    const bool bad = s.frames_sent > 0 && s.frames_handed_on * 100 <= s.frames_sent * 7;
    run = bad ? run + 1 : 0;
    o.bad_s += bad;
    o.worst_run_s = std::max(o.worst_run_s, run);
  }
  return o;
}

}  // namespace

// With the receiver's reports withheld, only the edge server's uplink reports reach the
// sender. Behind a 200 ms drop-tail queue the standing queue then becomes version 1's
// minimum round trip (its reset on a steady high delay), after which it reads "low delay"
// and climbs by 1/64 per report whatever the loss, until its estimate passes twice the
// received rate; version 2's rate test says "increase" for any estimate below about
// 12000 x RTT / (queueing delay x weight), some 7 Mbit/s here. Both overshoot the bottleneck
// and lose nearly every frame for seconds: the rules' behaviour, pinned here. The
// receiver's own reports hold both back.
TEST(LinkSim, UplinkReportsAloneOvershootAShallowBottleneck) {
  struct {
    int version;
    bool receiver_feedback;
    uint32_t min_peak_bps, max_peak_bps;
    int min_worst_run_s, max_worst_run_s;
  } cases[] = {
      {1, false, 1500000, 2000000, 2, 5},
      {2, false, 4000000, 6564000, 15, 30},
      {1, true, 1000000, 1400000, 0, 1},
      {2, true, 1000000, 2000000, 0, 3},
  };
  for (auto &c : cases) {
    Overshoot o = RunShallowQueue(c.version, c.receiver_feedback, 30000);
    const std::string name =
        "v" + std::to_string(c.version) + (c.receiver_feedback ? " with" : " without");
    EXPECT_GE(o.peak_bps, c.min_peak_bps) << name;
    EXPECT_LE(o.peak_bps, c.max_peak_bps) << name;
    EXPECT_GE(o.worst_run_s, c.min_worst_run_s) << name;
    EXPECT_LE(o.worst_run_s, c.max_worst_run_s) << name;
  }
}
