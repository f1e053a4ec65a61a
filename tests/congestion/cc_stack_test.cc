// Congestion-control stack: combining per-user estimates, applying them to the channel, the
// application's bounds at run time and the estimators' lifecycle.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "control_handler.h"
#include "network_controller.h"
#include "send_side_congestion_controller.h"
#include "tests/congestion/bcm_writer.h"
#include "tests/rtc/test_log_capture.h"

namespace {

// Stands in for the channel on the far side of the ops table: the stack reads its answers from
// here and its decisions land in applied, in call order, as pairs of bit/s and FEC level. The
// clock starts well above 0, which the stack takes as "never", and moves when a test moves it.
struct Channel {
  bool uplink = true;
  std::set<uint32_t> online;
  std::vector<std::pair<uint32_t, uint8_t>> applied;
  int64_t now = 100000;
  bool fec_enable = true;
  int fec_ratio = -1;
};

// Filled by position, so the entries must stay in the order cc_channel_ops_t declares them. The
// lambdas capture nothing, as they must to become plain function pointers; the state comes in
// through the context pointer, which therefore has to be a Channel.
const cc_channel_ops_t kOps = {
    nullptr,
    [](void *c) { return ((Channel *)c)->uplink; },
    nullptr,
    nullptr,
    [](void *c, uint32_t uid) { return ((Channel *)c)->online.count(uid) > 0; },
    [](void *c, bool *en, int *r) {
      *en = ((Channel *)c)->fec_enable;
      *r = ((Channel *)c)->fec_ratio;
    },
    [](void *c, uint32_t bps, uint8_t fec) {
      ((Channel *)c)->applied.push_back({bps, fec});
    },
    [](void *c) { return ((Channel *)c)->now; },
};

// Drives the network controller directly, below the public entry points. The controller keeps a
// pointer to ch, so a Stack must not be copied; the destructor body frees the controller while ch
// still exists.
struct Stack {
  Channel ch;
  ZeltuCcNetworkController *nc;
  explicit Stack(int64_t max_bps = 6564000, bool uplink = true) {
    ch.uplink = uplink;
    NetworkControllerConfig c{};
    c.type = CONGESTION_CONTROLLER_TYPE_ZELTU_CC;
    c.context = &ch;
    c.ops = &kOps;
    c.constraints.min_data_rate = {true, 50000};
    c.constraints.max_data_rate = {true, max_bps};
    c.constraints.starting_rate = {true, 500000};
    nc = ZeltuCcNetworkController_Create(&c);
  }
  ~Stack() { ZeltuCcNetworkController_Destroy(nc); }
  // Plants a remote estimator with a finished estimate instead of feeding it reports. Its channel
  // id is 1, and later lookups must pass 1 as well, since another id resets the estimator. Setting
  // bcm_active makes it count in the combination.
  ZeltuBwEst *Remote(uint32_t uid, int32_t kbps, uint8_t fec = 0) {
    ch.online.insert(uid);
    ZeltuBwEst *e = ZeltuCcNetworkController__AddZeltuBwEst(nc, 1, uid);
    SetEst(e, kbps, fec);
    e->bc->bcm_active = true;
    return e;
  }
  ZeltuBwEst *Uplink() { return ZeltuCcNetworkController__FindZeltuBwEst(nc, 0, 0); }
  // Takes kbit/s, while the combined result is in bit/s: 700 here is expected back as 700000.
  static void SetEst(ZeltuBwEst *e, int32_t kbps, uint8_t fec) {
    e->target_bitrate_ = kbps;
    e->target_fec_level_ = fec;
    e->bc->congestion_reached = true;  // report every change
  }
  // The time is passed in and does not touch ch.now; the default equals the channel's starting
  // clock.
  NetworkControlUpdate Trigger(int64_t at = 100000) {
    NetworkControlUpdate u{};
    ZeltuCcNetworkController__MaybeTriggerOnNetworkChanged(nc, &u, at);
    return u;
  }
};

TEST(CcCombine, UplinkBelowTheBestRemoteWinsElseTheBestRemote) {
  struct {
    int32_t uplink_kbps;
    int64_t want;
  } cases[] = {{700, 700000}, {900, 800000}, {0, 800000}};
  // With remotes at 800 and 600, the best remote is 800. An uplink of 700 is below it and wins;
  // 900 is above it, so 800 stays; 0 means the uplink has no estimate and must not drag the result
  // to zero.
  for (auto &c : cases) {
    Stack s;
    s.Remote(5, 800);
    s.Remote(6, 600);
    // Without a start rate the planted value is what the uplink contributes; otherwise the 500
    // kbit/s start rate could stand in for the 0 case.
    s.Uplink()->start_kbps_ = 0;
    Stack::SetEst(s.Uplink(), c.uplink_kbps, 0);
    NetworkControlUpdate u = s.Trigger();
    ASSERT_TRUE(u.is_set) << c.uplink_kbps;
    EXPECT_EQ(u.target_rate.network_estimate.bandwidth, c.want) << c.uplink_kbps;
  }
}

TEST(CcCombine, CombinedEstimateHasAFloorAndNothingUnchangedIsReported) {
  Stack s(6564000, false);
  // 30 kbit/s lies under the configured minimum of 50000 bit/s, so the minimum is reported. The
  // second trigger sees the same values and leaves the update unset.
  s.Remote(5, 30);
  NetworkControlUpdate u = s.Trigger();
  ASSERT_TRUE(u.is_set);
  EXPECT_EQ(u.target_rate.network_estimate.bandwidth, 50000);
  EXPECT_FALSE(s.Trigger().is_set);
}

TEST(CcCombine, FecLevelOfNearBandwidthsIsTheSmallerNonZero) {
  struct {
    int32_t remote_kbps;
    uint8_t remote_fec, uplink_fec, want;
  } cases[] = {{750, 3, 2, 2}, {750, 0, 2, 2}, {750, 3, 0, 3}, {2000, 3, 1, 1}, {600, 3, 1, 3}};
  // The uplink stays at 700. Against 750 the two are near, so the smaller non-zero level counts: 3
  // and 0 give 3 although the lower uplink has 0. Against 2000 or 600 they are not near and the
  // lower bandwidth brings its own level: 1 from the uplink, 3 from the remote at 600.
  for (auto &c : cases) {
    Stack s;
    s.Remote(5, c.remote_kbps, c.remote_fec);
    s.Uplink()->start_kbps_ = 0;
    Stack::SetEst(s.Uplink(), 700, c.uplink_fec);
    NetworkControlUpdate u = s.Trigger();
    ASSERT_TRUE(u.is_set);
    EXPECT_EQ(u.target_rate.network_estimate.fec_level, c.want) << c.remote_kbps;
  }
}

TEST(CcCombine, ClimbingUplinkKeepsItsStartRateWhenARemoteChanges) {
  Stack s;
  ZeltuBwEst *up = s.Uplink();
  up->target_bitrate_ = 49;  // first recompute done, climbing towards the start rate
  // The remote's 800 is above the 500 start rate, so the uplink decides the result; had its raw 49
  // been used, the floor of 50000 would come out.
  ZeltuBwEst *r = s.Remote(5, 800);
  NetworkControlUpdate u = s.Trigger();
  ASSERT_TRUE(u.is_set);
  EXPECT_EQ(u.target_rate.network_estimate.bandwidth, 500000);  // not the floor
  // Its unchanged climbing value must not leak into later combinations either.
  Stack::SetEst(r, 850, 0);
  u = s.Trigger();
  ASSERT_TRUE(u.is_set);
  EXPECT_EQ(u.target_rate.network_estimate.bandwidth, 500000);
}

TEST(CcCombine, SilentRemoteStopsContributingAfterFourSeconds) {
  Stack s(6564000, false);
  ZeltuBwEst *a = s.Remote(5, 900);
  s.Remote(6, 400);
  a->bc->last_good_bad_msg_time = 100000;
  // The silence is exactly 4000 ms here and still tolerated; one millisecond later, at 104001, it
  // is 4001 and the remote drops out.
  ASSERT_EQ(s.Trigger(104000).target_rate.network_estimate.bandwidth, 900000);
  ZeltuBwEst *b = ZeltuCcNetworkController__FindZeltuBwEst(s.nc, 1, 6);
  // User 6 is refreshed to the trigger time so that it survives the same check, and its estimate
  // changes to give the trigger something new to report.
  b->bc->last_good_bad_msg_time = 104001;
  Stack::SetEst(b, 450, 0);
  NetworkControlUpdate u = s.Trigger(104001);
  EXPECT_FALSE(a->bc->bcm_active);
  ASSERT_TRUE(u.is_set);
  EXPECT_EQ(u.target_rate.network_estimate.bandwidth, 450000);
}

TEST(CcLifecycle, NewChannelIdResetsTheEstimator) {
  Stack s;
  ZeltuBwEst *e = s.Remote(5, 900);
  EXPECT_EQ(ZeltuCcNetworkController__FindZeltuBwEst(s.nc, 1, 5), e);
  EXPECT_EQ(e->target_bitrate_, 900);
  // The lookup is not a pure read: a different channel id keeps the same object but clears its
  // estimate and stores the new id.
  EXPECT_EQ(ZeltuCcNetworkController__FindZeltuBwEst(s.nc, 2, 5), e);
  EXPECT_EQ(e->cid, 2u);
  EXPECT_EQ(e->target_bitrate_, 0);
}

TEST(CcLifecycle, OnlyOnlineUsersGetEstimatorsCappedAndFreedWhenTheyLeave) {
  Stack s(6564000, false);
  std::vector<uint8_t> b = bcm::GoodBad(1, {true});
  auto feed = [&](uint32_t uid) {
    ZeltuFeedback m{};
    m.time = 100000;
    m.cid = 1;
    m.uid = uid;
    m.payload_values = b.data();
    m.payload_len = (uint32_t)b.size();
    s.nc->interface.OnZeltuFeedback((NetworkControllerInterface *)s.nc, &m);
  };
  feed(99);  // not in the channel
  EXPECT_EQ(s.nc->zeltu_bwe_list_.count, 0u);
  // All these users are online, so the cap alone can refuse the last five.
  for (uint32_t uid = 1; uid <= ZELTU_CC_MAX_REMOTE_ESTIMATORS + 5; uid++) {
    s.ch.online.insert(uid);
    feed(uid);
  }
  EXPECT_EQ(s.nc->zeltu_bwe_list_.count, (uint32_t)ZELTU_CC_MAX_REMOTE_ESTIMATORS);
  s.nc->interface.OnUserLeft((NetworkControllerInterface *)s.nc, 3);
  EXPECT_EQ(s.nc->zeltu_bwe_list_.count, (uint32_t)ZELTU_CC_MAX_REMOTE_ESTIMATORS - 1);
  EXPECT_EQ(ZeltuCcNetworkController__FindZeltuBwEst(s.nc, 1, 3), nullptr);
  s.nc->interface.OnUserLeft((NetworkControllerInterface *)s.nc, 3);  // logged, nothing else
}

// A receiver's first feedback often comes before its presence, its last after it left:
// ignored without a warning or an error line (a healthy session writes neither).
TEST(CcLifecycle, FeedbackOfAUserNotOnlineIsIgnoredQuietly) {
  // Declared before the stack so that warnings from creating it are captured too.
  rtc_test::LogCapture log(RTC_LOG_WARNING);
  Stack s(6564000, false);
  std::vector<uint8_t> b = bcm::GoodBad(1, {true});
  ZeltuFeedback m{};
  m.time = 100000;
  m.cid = 1;
  m.uid = 42;
  m.payload_values = b.data();
  m.payload_len = (uint32_t)b.size();
  s.nc->interface.OnZeltuFeedback((NetworkControllerInterface *)s.nc, &m);
  EXPECT_EQ(s.nc->zeltu_bwe_list_.count, 0u);
  EXPECT_EQ(log.All(), "");
}

TEST(CcHandler, SameRateWithNewFecReappliesAndZeroAfterZeroDoesNothing) {
  Channel ch;
  ControlHandlerConfig hc{&ch, &kOps};
  ControlHandler *h = ControlHandler_Create(&hc);
  auto post = [&](int64_t bps, uint8_t fec) {
    NetworkControlUpdate u{};
    u.is_set = true;
    u.target_rate.network_estimate.bandwidth = bps;
    u.target_rate.network_estimate.fec_level = fec;
    ControlHandler_PostUpdates(h, &u);
  };
  // Nothing has been applied yet, so a zero rate is no change, whatever its FEC level.
  post(0, 2);
  EXPECT_TRUE(ch.applied.empty());
  post(800000, 2);
  post(800000, 2);
  post(800000, 3);
  ch.fec_ratio = 4;  // a fixed ratio wins over the estimate's
  post(700000, 3);
  // Disabling FEC beats the fixed ratio of 4, which is still set: the last entry has level 0.
  ch.fec_enable = false;
  post(600000, 3);
  std::vector<std::pair<uint32_t, uint8_t>> want = {
      {800000, 2}, {800000, 3}, {700000, 4}, {600000, 0}};
  EXPECT_EQ(ch.applied, want);
  ControlHandler_Destroy(h);
}

// Drives the whole stack through its public entry points with encoded reports, so estimates come
// from the real estimators. User 5 is online from the start, otherwise its reports would be
// ignored.
struct Ssc {
  Channel ch;
  SendSideCongestionController *cc;
  explicit Ssc(int max_bps, bool uplink = false) {
    ch.uplink = uplink;
    ch.online = {5};
    SendSideCongestionControllerConfig cfg{};
    cfg.type = 0;
    cfg.context = &ch;
    cfg.is_set = true;
    cfg.start_bps = 500000;
    cfg.start_bps_is_set = true;
    cfg.min_bps = 50000;
    cfg.min_bps_is_set = true;
    cfg.max_bps = max_bps;
    cfg.max_bps_is_set = true;
    cfg.ops = &kOps;
    cc = SendSideCongestionController_Create(&cfg);
  }
  ~Ssc() { SendSideCongestionController_Destroy(cc); }
  // A bandwidth report from user 5 of a received rate of kbps.
  void Report(uint32_t kbps) {
    bcm::Bandwidth r;
    r.kbps = kbps;
    std::vector<uint8_t> b = bcm::BandwidthReport(r);
    ZeltuFeedback m{};
    m.time = ch.now;
    m.cid = 1;
    m.uid = 5;
    m.payload_values = b.data();
    m.payload_len = (uint32_t)b.size();
    // A failed assertion returns from this method alone, before the clock moves, and the calling
    // test carries on.
    ASSERT_EQ(SendSideCongestionController_OnZeltuFeedback(cc, &m), 0);
    ch.now += 1000;
  }
};

TEST(CcBounds, EstimateAboveTheMaximumIsClampedAndARaisedMaximumTakesEffect) {
  Ssc s(1000000);
  // 1400 kbit/s is above the 1000000 bit/s maximum, so the applied rate must sit exactly on the
  // bound.
  for (int i = 0; i < 4; i++) s.Report(1400);
  ASSERT_FALSE(s.ch.applied.empty());
  EXPECT_EQ(s.ch.applied.back().first, 1000000u);  // clamped, not dropped
  SendSideCongestionController_SetBweBitrates(s.cc, 0, 50000, 3000000);
  for (int i = 0; i < 4; i++) s.Report(2000);
  EXPECT_GT(s.ch.applied.back().first, 1000000u);
  EXPECT_LE(s.ch.applied.back().first, 3000000u);
}

// The edge server's good/bad reports alone keep the uplink estimator climbing from its first
// recompute; a remote user's reports meanwhile must not pull the rate down to that value.
TEST(CcCombine, ClimbingUplinkOfRealReportsNeverPullsTheRateToTheFloor) {
  Ssc s(6564000, true);
  for (uint32_t frame = 0; frame < 10; frame++) {
    std::vector<uint8_t> gb = bcm::GoodBad(frame, {true});
    // Channel and user id stay 0, which addresses the uplink estimator, as in Stack::Uplink.
    ZeltuFeedback m{};
    m.time = s.ch.now;
    m.payload_values = gb.data();
    m.payload_len = (uint32_t)gb.size();
    ASSERT_EQ(SendSideCongestionController_OnZeltuFeedback(s.cc, &m), 0);
    s.ch.now -= 500;
    s.Report(800);  // a second on
  }
  ASSERT_FALSE(s.ch.applied.empty());
  // Every applied rate is checked, as a brief dip would be hidden by looking at the last one.
  for (const auto &a : s.ch.applied) EXPECT_GE(a.first, 500000u);
}

TEST(CcEntryPoints, MissingArgumentsAreRefused) {
  EXPECT_EQ(SendSideCongestionController_OnZeltuFeedback(nullptr, nullptr), -1);
  EXPECT_EQ(SendSideCongestionController_Create(nullptr), nullptr);
  SendSideCongestionControllerConfig cfg{};
  EXPECT_EQ(SendSideCongestionController_Create(&cfg), nullptr);  // no channel
  // Any non-null pointer serves as context here, because creation is expected to fail on the type.
  cfg.context = &cfg;
  cfg.type = CONGESTION_CONTROLLER_TYPE_REMB;
  EXPECT_EQ(SendSideCongestionController_Create(&cfg), nullptr);  // no implementation
  Ssc s(1000000);
  EXPECT_EQ(SendSideCongestionController_OnZeltuFeedback(s.cc, nullptr), -1);
  // None of these calls carries a usable estimate: they must run through, also for an unknown user
  // or a null controller, and leave the channel's rate alone.
  SendSideCongestionController_Reset(s.cc);
  SendSideCongestionController_RemoveUser(s.cc, 42);
  SendSideCongestionController_OnBexNetworkParametersReceived(s.cc, 1000000, 10, 0.1f);
  SendSideCongestionController_OnRecvPacket(nullptr, RecvPacket{});
  SendSideCongestionController_OnRecvPacket(s.cc, RecvPacket{1, 5, s.ch.now, 7});
  EXPECT_TRUE(s.ch.applied.empty());
}

}  // namespace
