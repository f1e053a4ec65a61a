// Link metrics: jitter percentiles and the link health scores.
#include <gtest/gtest.h>

#include "bex_link_health_scorer.h"

namespace {

TEST(BexLinkJitter, Percentiles) {
  int32_t a[] = {10, 0, 30, 20};
  jitter_stats_t j = link_jitter_compute(a, 4);
  EXPECT_TRUE(j.valid);
  EXPECT_EQ(j.jitter100, 30);
  EXPECT_EQ(j.jitter95, 20);
  EXPECT_EQ(j.jitter90, 20);
  EXPECT_EQ(j.jitter80, 20);
  int32_t one[] = {5};
  EXPECT_FALSE(link_jitter_compute(one, 1).valid);
  int32_t far[] = {-70000 / 2, 70000 / 2};
  EXPECT_EQ(link_jitter_compute(far, 2).jitter100, 65535);
  int32_t extremes[] = {INT32_MIN, INT32_MAX};  // no overflow in the difference
  EXPECT_EQ(link_jitter_compute(extremes, 2).jitter100, 65535);
  std::vector<int32_t> hundred(100);
  for (int i = 0; i < 100; i++) hundred[i] = 99 - i;
  jitter_stats_t h = link_jitter_compute(hundred.data(), 100);
  EXPECT_EQ(h.jitter95, 94);
  EXPECT_EQ(h.jitter90, 89);
  EXPECT_EQ(h.jitter80, 79);
}

TEST(BexLinkHealth, ScoresAndWindowedMinimum) {
  connection_stats_t st;
  connection_stats_init(&st, true);
  link_health_scorer_t *s = link_health_scorer_create();
  link_health_scorer_update(s, 1000, &st);  // first call only takes the jitters
  EXPECT_EQ(s->uplink_score_, 0u);
  link_health_scorer_update(s, 1200, &st);  // before the interval: nothing
  EXPECT_EQ(s->uplink_score_, 0u);
  link_health_scorer_update(s, 1500, &st);
  EXPECT_EQ(s->uplink_score_, 2u);  // no traffic, no loss
  EXPECT_EQ(s->downlink_score_, 2u);
  EXPECT_TRUE(link_health_scorer_is_link_bad(s, LinkHealthScorer_UpLink));
  // 4 Mbit/s up, low steady jitter, no loss: 5 points.
  st.total_sent = 4'000'000;
  st.uplink_jitter100 = {true, 20};
  st.uplink_jitter95 = {true, 10};
  st.uplink_jitter90 = {true, 10};
  st.uplink_jitter80 = {true, 10};
  st.lost_ratio = {true, 0.0f};
  for (bex_time_t t = 2000; t <= 4000; t += 500) link_health_scorer_update(s, t, &st);
  EXPECT_EQ(s->uplink_score_, 5u);
  // The minimum still holds the 2 of the quiet start: not excellent yet.
  EXPECT_FALSE(link_health_scorer_is_link_excellent(s, LinkHealthScorer_UpLink));
  for (bex_time_t t = 4500; t <= 66000; t += 500) link_health_scorer_update(s, t, &st);
  EXPECT_TRUE(link_health_scorer_is_link_excellent(s, LinkHealthScorer_UpLink));
  // Heavy loss costs the loss points and the utility.
  st.lost_ratio = {true, 0.3f};
  link_health_scorer_update(s, 66500, &st);
  EXPECT_EQ(s->uplink_score_, 2u);
  // Hostile peer values do not overflow the gradient.
  st.downlink_jitter100 = {true, INT32_MAX};
  st.downlink_jitter95 = {true, INT32_MAX};
  st.peer_total_sent = {true, 8'000'000};
  link_health_scorer_update(s, 67000, &st);
  EXPECT_LE(s->downlink_score_, 5u);
  link_health_scorer_destroy(s);
  connection_stats_fini(&st);
}

}  // namespace
