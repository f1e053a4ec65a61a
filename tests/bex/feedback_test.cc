// The congestion feedback manager: composition period, newest peer frame, silence and resend.
#include <gtest/gtest.h>

#include <vector>

#include "bex_congestion_feedback_manager.h"

namespace {

// Stands in for the connection: it owns the manager, the stats handed to it and the frames it
// took. The callback's result settles who frees a frame: on true it sits in taken until the
// destructor, on false it stays the manager's to destroy. The manager holds this as its context,
// so a Peer must not be copied or moved.
struct Peer {
  bool accept = true;
  std::vector<congestion_feedback_frame_t *> taken;
  connection_stats_t stats;
  congestion_feedback_manager_t *m;
  explicit Peer(kosu_ts_t start) {
    connection_stats_init(&stats, true);
    congestion_feedback_manager_config_t cfg = {this,
                                                {[](void *ctx, congestion_feedback_frame_t *f) {
                                                  Peer *p = static_cast<Peer *>(ctx);
                                                  if (p->accept) p->taken.push_back(f);
                                                  return p->accept;
                                                }},
                                                &stats,
                                                0,
                                                start};
    m = congestion_feedback_manager_create(&cfg);
  }
  // The manager was given a pointer to stats, so it has to go before they do.
  ~Peer() {
    for (auto *f : taken) congestion_feedback_frame_destroy(f);
    congestion_feedback_manager_destroy(m);
    connection_stats_fini(&stats);
  }
};

// Stands for a frame the peer composed delta ms after its start. An est_kbps of 800 goes in as 800
// * 1000 = 800'000 bit/s. The temporary stats are gone on return, and the caller destroys the
// frame.
congestion_feedback_frame_t *frame_at(uint32_t delta, uint16_t est_kbps) {
  connection_stats_t s;
  connection_stats_init(&s, true);
  s.estimated_bandwidth = (bandwidth_t)est_kbps * 1000;
  congestion_feedback_frame_t *f = congestion_feedback_frame_create(&s, delta, nullptr);
  connection_stats_fini(&s);
  return f;
}

TEST(BexCongestionFeedbackManager, ComposesEveryIntervalAndTakesTheNewest) {
  Peer p(1000);
  kosu_ts_t now = 1000 + 300;
  cfm_maybe_generate_congestion_feedback(p.m, &now);
  EXPECT_TRUE(p.taken.empty());  // not after interval + 100 yet
  now = 1301;
  cfm_maybe_generate_congestion_feedback(p.m, &now);
  ASSERT_EQ(p.taken.size(), 1u);
  // Bytes 4 to 7 of the header hold the time since the manager's start, 1301 - 1000 = 301, not the
  // clock itself.
  EXPECT_EQ(bex_load_u32(p.taken[0]->header_ + 4), 301u);
  p.accept = false;
  now = 1602;
  cfm_maybe_generate_congestion_feedback(p.m, &now);  // refused: destroyed inside
  EXPECT_EQ(p.taken.size(), 1u);
  // Only a newer frame from the peer is taken in.
  congestion_feedback_frame_t *a = frame_at(500, 800), *b = frame_at(500, 900),
                              *c = frame_at(400, 700);
  // Age is judged by delta: 500 is taken, an equal 500 and then 400 are refused, so the value
  // stays at 800'000. Taken or refused, the frames remain the test's to destroy.
  EXPECT_TRUE(cfm_on_congestion_feedback_received(p.m, a, &now));
  EXPECT_FALSE(cfm_on_congestion_feedback_received(p.m, b, &now));
  EXPECT_FALSE(cfm_on_congestion_feedback_received(p.m, c, &now));
  EXPECT_EQ(p.stats.peer_estimated_bandwidth.value, 800'000);
  // Silence for more than twice the interval clears the peer's values.
  now += 400;
  // 2002 - 1602 = 400 ms is exactly twice the 200 ms interval and still keeps the values; at 401
  // ms they are cleared.
  cfm_maybe_generate_congestion_feedback(p.m, &now);
  EXPECT_TRUE(p.stats.peer_estimated_bandwidth.is_set);
  now += 1;
  cfm_maybe_generate_congestion_feedback(p.m, &now);
  EXPECT_FALSE(p.stats.peer_estimated_bandwidth.is_set);
  for (auto *f : {a, b, c}) congestion_feedback_frame_destroy(f);
}

TEST(BexCongestionFeedbackManager, ResendsOnlyTheLatestSoon) {
  Peer p(0);
  kosu_ts_t now = 301;
  cfm_maybe_generate_congestion_feedback(p.m, &now);
  ASSERT_EQ(p.taken.size(), 1u);
  congestion_feedback_frame_t *latest = p.taken.back();
  // Taken out of the list because the resend below hands the frame over again and the test
  // destroys it by hand; left in, the destructor would free it twice.
  p.taken.pop_back();
  congestion_feedback_frame_t *old = frame_at(100, 1);
  now = 700;
  EXPECT_FALSE(cfm_on_congestion_feedback_lost(p.m, &now, old));  // not the latest
  // 700 - 301 = 399 ms is soon enough; at 802 the frame is 501 ms old. The resend at 700 does not
  // restart that age.
  EXPECT_TRUE(cfm_on_congestion_feedback_lost(p.m, &now, latest));
  EXPECT_EQ(p.taken.size(), 1u);
  p.taken.pop_back();
  now = 802;
  EXPECT_FALSE(cfm_on_congestion_feedback_lost(p.m, &now, latest));  // more than 500 ms later
  EXPECT_EQ(cfm_predict_serialized_size_at_most(p.m), 20u);
  congestion_feedback_frame_destroy(latest);
  congestion_feedback_frame_destroy(old);
}

}  // namespace
