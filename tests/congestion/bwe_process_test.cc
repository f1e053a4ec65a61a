// Rate process known answers: indicator-based steps, the delay-based controller and the
// limited-bandwidth detection, each from a prepared estimator state.
#include <gtest/gtest.h>

#include "zeltu_bw_est.h"

namespace {

// Checks single rate decisions by writing the estimator's state directly and running one step,
// instead of replaying long feedback histories. V1 prepares the indicator-based controller and
// runs the whole process call; V2 prepares the delay-based one and either steps it alone or leaves
// the test to call a detector. Tests then overwrite the few fields that select a branch, so those
// writes must come after construction and before the step. Estimates are in kbps and times in ms.
// Many cases sit one unit either side of a limit to fix which side it belongs to.
int g_ch;

struct Est {
  ZeltuBwEst *e;
  BackChannel *bc;
  // The limits are the same 50 to 6500 kbps for both controllers; the version alone selects which
  // one runs. The bc pointer belongs to the estimator and ends with it.
  explicit Est(ZeltuCcVersion v) {
    ZeltuBwEstConfig c{};
    c.uid = 7;
    c.ch = &g_ch;
    c.cc_version = v;
    c.constraints.min_data_rate = {true, 50000};
    c.constraints.max_data_rate = {true, 6500000};
    c.constraints.starting_rate = {true, 500000};
    e = ZeltuBwEst_Create(&c);
    bc = e->bc;
  }
  ~Est() { ZeltuBwEst_Destroy(e); }
};

// A version-1 estimator past its first recompute, holding E with nothing else in play.
struct V1 : Est {
  // Previous, smoothed and current estimates all start at E, so a change in the result comes from
  // the step under test. The flags stand in for feedback that was never sent.
  V1(uint32_t E, int32_t acc) : Est(ZeltuCcVer_1) {
    bc->first_time_in_check_bandwidth = -3;
    bc->max_video_bandwidth = E;
    bc->prev_est_bw = (int32_t)E;
    bc->smoothed_bw = E;
    bc->accumulated_indicator_send = acc;
    bc->bcm_active = bc->b_bandwidth_send = true;
    bc->has_update_rtt = true;
  }
  // Returns the estimate after one recompute. The default time is a plain nonzero clock that tests
  // also compare with recorded decrease times.
  uint32_t Run(int64_t at = 50000) {
    ZeltuBwEst_Process(e, at);
    return bc->max_video_bandwidth;
  }
};

// The step depends on the indicator band. At 19 the estimate still gains twice 1000 >> 6, or 30;
// at 20 the first part shrinks to 1000 >> 7 = 7. At 79 it holds and counts the hold, and at 80 it
// falls to 920. The target is the estimate times 0.8, truncated: 1030 gives 824.
TEST(BweIndicator, LowDelayStepsByAccumulatedIndicator) {
  struct {
    int32_t acc;
    uint32_t want;
    bool hold;
  } cases[] = {{-5, 1000 + 15 + 15, false}, {19, 1030, false}, {20, 1000 + 7 + 9, false},
               {45, 1000 + 7 + 6, false},   {79, 1000, true},  {80, 920, false}};
  for (auto &c : cases) {
    V1 t(1000, c.acc);
    EXPECT_EQ(t.Run(), c.want) << c.acc;
    EXPECT_EQ(t.bc->consec_hold_for_big_acci, c.hold ? 1 : 0) << c.acc;
    EXPECT_EQ(t.e->target_bitrate_, (int32_t)(c.want * 0.8)) << c.acc;
  }
}

// Round trips of 500 and 450 against a minimum of 100 make the delay severe, but an indicator of
// 100 is too small to cut the rate. The decrease time is stamped all the same, so it does not
// prove that the estimate fell.
TEST(BweIndicator, SevereDelayWithSmallIndicatorHoldsButMarksADecrease) {
  V1 t(1000, 100);
  t.bc->current_round_trip_delay = 500;
  t.bc->avg_round_trip_delay = 450;
  t.bc->local_minimal_RTD = t.bc->local_minimal_RTD_live = 100;
  EXPECT_EQ(t.Run(60000), 1000u);
  EXPECT_EQ(t.bc->last_bw_decrease_time, 60000);
  EXPECT_TRUE(t.bc->delay_congestion);
}

TEST(BweIndicator, SevereDelayWithLargeIndicatorFallsToTheReceivedRate) {
  V1 t(1000, 300);
  t.bc->current_round_trip_delay = 500;
  t.bc->avg_round_trip_delay = 450;
  t.bc->local_minimal_RTD = t.bc->local_minimal_RTD_live = 100;
  t.bc->bandwidth_send = 700;
  EXPECT_EQ(t.Run(), 700u);
}

// The average is 300 in both runs. With a global value of 300 it is not above, and the estimate
// stays; with 299 it is, and the estimate becomes 1000 - 15 = 985.
TEST(BweIndicator, MediumDelayIsIgnoredWhileAverageIsNotAboveGlobal) {
  for (int32_t global : {300, 299}) {
    V1 t(1000, 220);
    t.bc->current_round_trip_delay = 320;
    t.bc->avg_round_trip_delay = 300;
    t.bc->global_round_trip_delay = global;
    t.bc->local_minimal_RTD = t.bc->local_minimal_RTD_live = 100;
    // Not medium: high delay that changes nothing; medium: E - E/64.
    EXPECT_EQ(t.Run(), global == 300 ? 1000u : 1000u - (1000u >> 6)) << global;
  }
}

// After 25% loss the peer should still see about 750, yet it receives 200. The estimate drops to
// twice the received rate, 400, or to the received 200 itself once the indicator passes 400.
TEST(BweIndicator, ChopWhenThePeerReceivesFarLessThanExpected) {
  for (int32_t acc : {0, 401}) {
    V1 t(1000, acc);
    t.e->bandwidth_aggressive_level_ = 1;
    t.bc->average_packet_loss_rate = 0.25;
    t.bc->bandwidth_send = 200;
    EXPECT_EQ(t.Run(), acc > 400 ? 200u : 400u) << acc;
    EXPECT_EQ(t.bc->last_bw_decrease_time, 50000);
  }
}

TEST(BweIndicator, RecentMaximumFollowsOnlyRecomputesThatDoNotLower) {
  V1 up(1000, 0);
  up.Run();
  EXPECT_EQ(up.e->recent_max_bw_, 1030);
  V1 down(1000, 90);
  down.e->recent_max_bw_ = 1200;
  down.Run();
  EXPECT_EQ(down.e->recent_max_bw_, 1200);
}

// The hold-on starts and ends inside this one run: -1 means none is active, and the end time
// equals the run's own time.
TEST(BweIndicator, HoldOnWithNoEarlierHoldEndsAtTheNextRecompute) {
  V1 t(1000, 90);
  t.bc->previous_holdon_bwe_max = 0;  // no earlier hold-on below 80 above this one
  t.Run(50000);
  EXPECT_EQ(t.bc->start_bwe_holdon_time, -1);
  EXPECT_EQ(t.bc->bwe_holdon_cnt, 0);
  EXPECT_EQ(t.bc->delock_bwe_holdon_start_time, 50000);
}

// Idle for over 60 s, the hold-on count returns to 0; a recompute that may not hold (no
// smoothing yet) has no hold-on to end, so it must not restart that idle time.
TEST(BweIndicator, IdleHoldOnCountResetsAfterSixtySeconds) {
  // The idle time is 70000 - 1000 = 69000 ms, past the 60000 limit, so the count of 3 is cleared
  // while the stored start time stays at 1000.
  V1 t(1000, 0);
  t.bc->bwe_holdon_cnt = 3;
  t.bc->delock_bwe_holdon_start_time = 1000;
  t.Run(70000);
  EXPECT_EQ(t.bc->start_bwe_holdon_time, -1);
  EXPECT_EQ(t.bc->delock_bwe_holdon_start_time, 1000);
  EXPECT_EQ(t.bc->bwe_holdon_cnt, 0);
}

// A version-2 estimator out of its first recompute, ready for the delay-based step.
struct V2 : Est {
  // A crtt of 0 means no round trip measured yet, so the smoothed and minimum values take 99999
  // instead. The send rate is set very high to keep the cap of twice that rate out of the way.
  V2(uint32_t E, int32_t crtt, int32_t base) : Est(ZeltuCcVer_2) {
    bc->first_time_in_check_bandwidth = -3;
    bc->max_video_bandwidth = E;
    bc->prev_est_bw = (int32_t)E;
    bc->current_round_trip_delay = crtt;
    bc->baseRtt = base;
    bc->srtt = bc->curMinRtt = crtt ? crtt : 99999;
    e->video_sent_br_ = 100000;
  }
  // Calls the delay step directly, so nothing else in the process can alter the result. The bounds
  // are the configured 6500 and 50 kbps divided by 0.8, the second truncated.
  uint32_t Step(int64_t at = 50000) {
    ZeltuBwEst_DelayBasedStep(e, at, 8125, 62);
    return bc->max_video_bandwidth;
  }
};

TEST(BweDelayBased, SlowStartMultipliesOnIncrease) {
  V2 t(1000, 0, 99999);
  EXPECT_EQ(t.Step(), 1800u);
  EXPECT_EQ(t.bc->safeTargetBitrate, 312u);
  EXPECT_EQ(t.bc->jump_to_CC_2, 1);
  EXPECT_EQ(t.e->bandwidth_aggressive_level_, CopaMode);
  EXPECT_TRUE(t.bc->slowStart);
}

// With the 1.8 growth seen in the test above, 800 leads to 1440, under the allowance of 1550, and
// 900 leads to 1620, over it. Only the second leaves slow start.
TEST(BweDelayBased, SlowStartEndsAboveReceivedRateAllowance) {
  // fixed 1000 with loss 0.2: the allowance is 1000 / 0.8 + 300 = 1550.
  for (uint32_t E : {800u, 900u}) {
    V2 t(E, 0, 99999);
    t.bc->bandwidth_send_fixed = 1000;
    t.bc->packet_loss_rate_send = 0.2;
    t.bc->average_packet_loss_rate = 0.1;
    t.Step();
    EXPECT_EQ(t.bc->slowStart, E == 800u) << E;
  }
}

// A base equal to the round trip means no queueing, so the estimate rises; the hugely negative
// base makes the queueing delay enormous and forces a decrease. The rise shrinks with the round
// trip: 160 at 100 ms, and at 1000 ms the computed 16 is lifted to 50.
TEST(BweDelayBased, StepChangeKnownAnswers) {
  struct Case {
    const char *name;
    uint32_t E;
    int32_t crtt, base, avg;
    double avg_loss;
    uint32_t want;
    int32_t velocity;
  } cases[] = {
      {"increase crtt 100: change 160", 1000, 100, 100, 0, 0, 1160, 1},
      {"increase crtt 1000: 16 lifted to 50", 1000, 1000, 1000, 0, 0, 1050, 1},
      {"decrease crtt 300 avg 100: change 72", 30000, 300, -1000000, 100, 0.1, 29928, 1},
      {"decrease by 300 from 500", 500, 2000, -1000000, 50, 0.1, 200, 1},
      {"decrease below 75 halves", 70, 2000, -1000000, 2000, 0.1, 10, 1},
  };
  for (auto &c : cases) {
    V2 t(c.E, c.crtt, c.base);
    t.bc->slowStart = false;
    t.bc->avg_round_trip_delay = c.avg;
    t.bc->average_packet_loss_rate = c.avg_loss;
    EXPECT_EQ(t.Step(), c.want) << c.name;
    EXPECT_EQ(t.bc->velocity, c.velocity) << c.name;
    EXPECT_FLOAT_EQ(t.bc->delta, 0.5f) << c.name;
  }
}

// Delta starts at 0.5 and doubles at the first step. At 1050 only 50 ms of the 100 ms base round
// trip have passed, so it stays; at 1101 more than 100 ms have, and it doubles again.
TEST(BweDelayBased, LossJustAboveLimitDoublesDeltaOncePerBaseRtt) {
  V2 t(1000, 100, 100);
  t.bc->slowStart = false;
  t.bc->packet_loss_rate_send = 0.195;
  struct {
    int64_t at;
    float delta;
  } steps[] = {{1000, 1.0f}, {1050, 1.0f}, {1101, 2.0f}};
  for (auto &s : steps) {
    t.Step(s.at);
    EXPECT_FLOAT_EQ(t.bc->delta, s.delta) << s.at;
  }
}

// Slow start would give 1800 here, but twice the send rate of 400 caps it at 800.
TEST(BweDelayBased, EstimateBoundedByTwiceTheSendRate) {
  V2 t(1000, 0, 99999);
  t.e->video_sent_br_ = 400;
  EXPECT_EQ(t.Step(), 800u);
}

TEST(BweDetect, RoundTripAboveTwoSecondsHandsOver) {
  for (int32_t crtt : {2000, 2001}) {
    V2 t(1000, crtt, 100);
    // The smoothed and minimum values are pinned to 100 so that only the current round trip
    // crosses the limit. Exactly 2000 does nothing; 2001 halves the estimate and switches back to
    // the other controller.
    t.bc->srtt = t.bc->curMinRtt = 100;
    t.bc->safeTargetBitrate = 312;
    ZeltuBwEst_Process(t.e, 1);  // video rate only
    DetectLimitedBandwidthDeepBuffers(t.e, 70000, 62);
    EXPECT_EQ(t.bc->isCongestion, crtt == 2001) << crtt;
    if (crtt == 2001) {
      EXPECT_EQ(t.bc->max_video_bandwidth, 500u);
      EXPECT_EQ(t.bc->jump_to_CC_1, 1);
      EXPECT_EQ(t.e->bandwidth_aggressive_level_, SingleBroadcaster);
      EXPECT_EQ(t.bc->lastCongestionTime, 70000u);
    }
  }
}

TEST(BweDetect, ShallowProbeStartConditions) {
  struct Case {
    const char *name;
    bool slow_start;
    uint32_t uid;
    bool remote_valid;
    int32_t gap;
    bool starts;
  } cases[] = {
      {"heavy loss", false, 7, false, 0, true},
      {"slow start", true, 7, false, 0, false},
      {"uplink beside remote users", false, 0, true, 0, false},
      {"uplink alone", false, 0, false, 0, true},
      {"round-trip gap above 350", false, 7, false, 351, false},
  };
  for (auto &c : cases) {
    V2 t(1000, 100, 100);
    t.e->uid = c.uid;
    t.bc->slowStart = c.slow_start;
    t.bc->remote_feedback_valid = c.remote_valid;
    // The gap is the minimum round trip minus the smoothed one, here 351 in the last case. The
    // heavy loss set below is common to all cases, so the named condition alone decides.
    t.bc->curMinRtt = 100 + c.gap;
    t.bc->srtt = 100;
    t.bc->packet_loss_rate_send = 0.9;
    t.bc->average_packet_loss_rate = 0.9;
    DetectLimitedBandwidthShallowBuffers(t.e, 50000, 62);
    EXPECT_EQ(t.bc->lock_loss_detection, c.starts) << c.name;
    if (c.starts) {
      EXPECT_EQ(t.bc->max_video_bandwidth, 600u) << c.name;  // 0.6 x prev
    }
  }
}

// After one, two and three random-loss outcomes the wait is 5, 20 and 60 s, and it grows no
// further. A probe is still barred at exactly that age and starts one millisecond later.
TEST(BweDetect, RandomLossBackOffGrowsWithConsecutiveOutcomes) {
  struct {
    int32_t count;
    uint32_t duration;
  } cases[] = {{1, 5000}, {2, 20000}, {3, 60000}, {4, 60000}};
  for (auto &c : cases) {
    for (uint32_t extra : {0u, 1u}) {
      V2 t(1000, 100, 100);
      t.bc->slowStart = false;
      t.bc->randomLossAccumulationCount = c.count;
      t.bc->lastRandomLossDetectedTime = 10000;
      t.bc->packet_loss_rate_send = t.bc->average_packet_loss_rate = 0.9;
      DetectLimitedBandwidthShallowBuffers(t.e, 10000 + c.duration + extra, 62);
      EXPECT_EQ(t.bc->lock_loss_detection, extra == 1) << c.count;
    }
  }
}

// The estimate of 2000 lies above each expected value, so the allowance decides the result. It
// starts at 1.25 times the bottleneck, 1250, is 1188 after 5 s, and equals the bottleneck from 10
// s on.
TEST(BweDetect, ShallowBottleneckAllowanceShrinksAfterDetection) {
  struct {
    uint32_t after_ms;
    uint32_t want;
  } cases[] = {{0, 1250}, {5000, 1188}, {10000, 1000}, {20000, 1000}};
  for (auto &c : cases) {
    V2 t(2000, 100, 100);
    t.bc->limitedBandwidthShallowBuffers = true;
    t.bc->lossCongestionAccumulationCount = 1;
    t.bc->lastLossCongestionDetectedTime = 100000;
    t.bc->bottleneckBW = 1000;
    t.bc->bandwidth_send = 1000;
    DetectLimitedBandwidthShallowBuffers(t.e, 100000 + c.after_ms, 62);
    EXPECT_EQ(t.bc->max_video_bandwidth, c.want) << c.after_ms;
  }
}

// Two detections hold for 2 * 45 = 90 s. Four would give 180 s but are capped at 150. The limit
// still applies at exactly the hold time and is lifted one millisecond later.
TEST(BweDetect, ShallowHoldLastsFortyFiveSecondsPerDetection) {
  struct {
    int32_t count;
    uint32_t hold;
  } cases[] = {{2, 90000}, {4, 150000}, {9, 150000}};
  for (auto &c : cases) {
    for (uint32_t extra : {0u, 1u}) {
      V2 t(2000, 100, 100);
      t.bc->limitedBandwidthShallowBuffers = true;
      t.bc->lossCongestionAccumulationCount = c.count;
      t.bc->lastLossCongestionDetectedTime = 1000;
      t.bc->bottleneckBW = 1000;
      DetectLimitedBandwidthShallowBuffers(t.e, 1000 + c.hold + extra, 62);
      EXPECT_EQ(t.bc->limitedBandwidthShallowBuffers, extra == 0) << c.count;
    }
  }
}

TEST(BweDetect, DeepProbeWaitsWhileRoundTripStaysPut) {
  V2 t(1000, 600, 100);
  t.bc->srtt = 100;
  t.bc->curMinRtt = 600;
  t.bc->bandwidth_send = 900;
  DetectLimitedBandwidthDeepBuffers(t.e, 1000, 62);
  ASSERT_TRUE(t.bc->detectLimitedBandwidthDeepBuffers);
  EXPECT_EQ(t.bc->delayDetectionTimes, 1);
  // The round trip does not change between these calls, so repeated polling must neither count
  // another detection nor declare congestion.
  for (int i = 0; i < 5; i++) DetectLimitedBandwidthDeepBuffers(t.e, 2000 + i, 62);
  EXPECT_EQ(t.bc->delayDetectionTimes, 1);
  EXPECT_FALSE(t.bc->isCongestion);
}

}  // namespace
