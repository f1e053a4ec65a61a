// The receive-quality analyzer's figures for known loss and late patterns, ring growth and
// slide; the sequence loss and jitter calculators.
#include <gtest/gtest.h>

#include "recv_analyzer.h"

namespace {

struct Analyzer {
  net_rcv_analyzer_t *a = net_rcv_analyzer_new();
  ~Analyzer() { net_rcv_analyzer_del(&a); }
};

TEST(NetRcvAnalyzer, LossAndLatePatterns) {
  struct Case {
    const char *name;
    int expected;    // sequence numbers 0 .. expected-1
    int lost_every;  // every n-th not received (0: none)
    int late_every;  // every n-th received with this much more transit
    int late_ms;
    bool retrans_late;  // late ones came as retransmissions
    uint16_t bar;
    uint8_t lost_bar, lost_400, lost_800, lost_2000, orig_400;
  } cases[] = {
      {"10pct-lost", 100, 10, 0, 0, false, 400, 10, 10, 10, 10, 10},
      // 20 late and their 20 successors.
      {"late-500", 100, 0, 5, 500, false, 400, 40, 40, 0, 0, 40},
      // 10 retransmitted late ones (never originals) and 10 original successors.
      {"late-900-retrans", 100, 0, 10, 900, true, 200, 20, 20, 20, 0, 20},
      // 10 lost, 50 late, 50 successors of 200.
      {"late-2500-bar", 200, 20, 4, 2500, false, 100, 55, 55, 55, 55, 55},
      {"800-of-1000-lost", 1000, 0, 0, 0, false, 400, 80, 80, 80, 80, 80},
  };
  for (const Case &c : cases) {
    Analyzer an;
    int received = 0;
    for (int s = 0; s < c.expected; s++) {
      const bool lost = c.name == std::string("800-of-1000-lost")
                            ? (s % 5 != 0 && s != c.expected - 1)
                            : (c.lost_every && s % c.lost_every == c.lost_every - 1);
      if (lost) continue;
      // A late packet and its successor each differ by late_ms in transit from their
      // predecessor; mark only the late one by choosing the arrival clock.
      const bool late = c.late_every && s % c.late_every == 1;
      const uint16_t sent = (uint16_t)(20 * s);
      const uint16_t arrive = (uint16_t)(20 * s + 50 + (late ? c.late_ms : 0));
      ASSERT_EQ(
          1, net_rcv_analyzer_update(an.a, (uint16_t)s, sent, arrive, !(late && c.retrans_late)));
      received++;
    }
    const net_rcv_quality_matrix_t *m = net_rcv_analyzer_analyze(an.a, c.bar);
    ASSERT_NE(nullptr, m) << c.name;
    (void)received;
    // The packet after a late one also shows the change of transit: late patterns count
    // twice.
    EXPECT_EQ(c.lost_bar, m->lost_bar) << c.name;
    EXPECT_EQ(c.lost_400, m->lost_400) << c.name;
    EXPECT_EQ(c.lost_800, m->lost_800) << c.name;
    EXPECT_EQ(c.lost_2000, m->lost_2000) << c.name;
    EXPECT_EQ(c.orig_400, m->lost_orig_400) << c.name;
    EXPECT_EQ(1u, an.a->n_matrix_calculated);
    EXPECT_EQ(nullptr, net_rcv_analyzer_analyze(an.a, c.bar)) << "the window was consumed";
  }
}

TEST(NetRcvAnalyzer, JitterPercentilesDuplicatesOutdated) {
  Analyzer an;
  // Ten packets, the transit changing by 0, 10, 20, ... 90 ms from one to the next.
  int transit = 0;
  for (int s = 0; s < 10; s++) {
    transit += 10 * s;
    EXPECT_EQ(1, net_rcv_analyzer_update(an.a, (uint16_t)(100 + s), (uint16_t)(20 * s),
                                         (uint16_t)(20 * s + transit), 1));
  }
  EXPECT_EQ(0, net_rcv_analyzer_update(an.a, 105, 0, 0, 1));
  EXPECT_EQ(1, an.a->n_duplicated);
  EXPECT_EQ(0, net_rcv_analyzer_update(an.a, 99, 0, 0, 1));
  EXPECT_EQ(1, an.a->n_outdated);
  EXPECT_EQ(10, an.a->n_pkts_received);
  const net_rcv_quality_matrix_t *m = net_rcv_analyzer_analyze(an.a, 400);
  ASSERT_NE(nullptr, m);
  // k10 = 1, k5 = 0: all three are the largest change.
  EXPECT_EQ(90, m->jitter_100);
  EXPECT_EQ(90, m->jitter_90);
  EXPECT_EQ(90, m->jitter_95);
  EXPECT_EQ(0, m->lost_400);
  // 40 packets of changes 0..39 ms: k10 = 4, k5 = 2.
  transit = 0;
  for (int s = 0; s < 40; s++) {
    transit += s;
    net_rcv_analyzer_update(an.a, (uint16_t)(200 + s), (uint16_t)(20 * s),
                            (uint16_t)(20 * s + transit), 1);
  }
  m = net_rcv_analyzer_analyze(an.a, 400);
  EXPECT_EQ(39, m->jitter_100);
  EXPECT_EQ(36, m->jitter_90);
  EXPECT_EQ(38, m->jitter_95);
}

TEST(NetRcvAnalyzer, RingGrowsThenSlides) {
  Analyzer an;
  EXPECT_EQ(1024, an.a->capacity);
  net_rcv_analyzer_update(an.a, 10, 0, 0, 1);
  net_rcv_analyzer_update(an.a, 11, 0, 0, 1);
  net_rcv_analyzer_update(an.a, 3010, 0, 0, 1);  // a jump of 3000: 2048, then 4096
  EXPECT_EQ(4096, an.a->capacity);
  EXPECT_EQ(3, an.a->n_pkts_received);
  EXPECT_EQ(0, net_rcv_analyzer_update(an.a, 11, 0, 0, 1)) << "earlier words kept";
  net_rcv_analyzer_update(an.a, 16000, 0, 0, 1);
  EXPECT_EQ(16384, an.a->capacity);
  EXPECT_EQ(0, an.a->n_pkts_skipped);
  // After seq_max and also before seq_min (more than half the space past it): outdated,
  // the window untouched.
  EXPECT_EQ(0, net_rcv_analyzer_update(an.a, 36000, 0, 0, 1));
  EXPECT_EQ(1, an.a->n_outdated);
  EXPECT_EQ(10, an.a->seq_min);
  EXPECT_EQ(16000, an.a->seq_max);
  EXPECT_EQ(4, an.a->n_pkts_received);
  // 14000 further: the ring cannot grow, the window slides by the jump and drops the oldest.
  EXPECT_EQ(1, net_rcv_analyzer_update(an.a, 30000, 0, 0, 1));
  EXPECT_EQ(16384, an.a->capacity);
  EXPECT_EQ(1, an.a->n_pkts_skipped);
  EXPECT_EQ(14010, an.a->seq_min);
  EXPECT_EQ(30000, an.a->seq_max);
  EXPECT_EQ(2, an.a->n_pkts_received);  // 16000 and 30000
  // 16000 further still: slid by the jump, past 30000 too.
  EXPECT_EQ(1, net_rcv_analyzer_update(an.a, 46000, 0, 0, 1));
  EXPECT_EQ(2, an.a->n_pkts_skipped);
  EXPECT_EQ(46000, an.a->seq_max);
  EXPECT_EQ(1, an.a->n_pkts_received);
  EXPECT_LT((uint16_t)(an.a->seq_max - an.a->seq_min), 16384);
  // Across the 16-bit wrap.
  Analyzer w;
  net_rcv_analyzer_update(w.a, 65530, 0, 0, 1);
  EXPECT_EQ(1, net_rcv_analyzer_update(w.a, 4, 0, 0, 1));
  const net_rcv_quality_matrix_t *m = net_rcv_analyzer_analyze(w.a, 400);
  EXPECT_EQ(82, m->lost_400);  // 11 expected, 2 received: ceil(900 / 11)
}

TEST(SeqLostCalculator, Windows) {
  seq_lost_calculator_t c{};
  EXPECT_EQ(100, seq_lost_calculator_analyze(&c));
  for (uint16_t s : {1, 2, 4, 5}) seq_lost_calculator_update(&c, s);
  EXPECT_EQ(5, c.n_expected);
  EXPECT_EQ(4, c.n_received);
  EXPECT_EQ(20, seq_lost_calculator_analyze(&c));
  EXPECT_EQ(100, seq_lost_calculator_analyze(&c));
  for (uint16_t s : {65534, 65535, 0, 1, 0, 65000}) seq_lost_calculator_update(&c, s);
  EXPECT_EQ(4, c.n_expected);
  EXPECT_EQ(4, c.n_received);  // the repeated 0 fills the window, 65000 is before it
  EXPECT_EQ(0, seq_lost_calculator_analyze(&c));
  seq_lost_calculator_update(&c, 0);
  for (int s = 1; s < 1000; s++)
    if (s % 5 == 0 || s == 999) seq_lost_calculator_update(&c, (uint16_t)s);
  EXPECT_EQ(80, seq_lost_calculator_analyze(&c));
  // A very long window is halved rather than overflowing.
  for (int s = 0; s < 20000; s += 2) seq_lost_calculator_update(&c, (uint16_t)s);
  EXPECT_LT(c.n_expected, 16384);
  EXPECT_EQ(50, seq_lost_calculator_analyze(&c));
}

TEST(JitterCalculator, InterarrivalEstimate) {
  jitter_calculator_t j{};
  kosu_ts_t now = 5000;
  jitter_calculator_update(&j, 100, &now);
  EXPECT_EQ(0, j.j);
  for (int i = 1; i <= 5; i++) {
    now += 20;
    jitter_calculator_update(&j, (uint16_t)(100 + 20 * i), &now);
    EXPECT_EQ(0, j.j);
  }
  now += 52;  // 32 ms late
  jitter_calculator_update(&j, 220, &now);
  EXPECT_EQ(2, j.j);
  now += 8;  // back on time: D = 12, j += (12 - 2) / 16 = 0
  jitter_calculator_update(&j, 240, &now);
  EXPECT_EQ(2, j.j);
  // The sender's clock wraps at 16 bits.
  jitter_calculator_t w{};
  now = 100;
  jitter_calculator_update(&w, 65530, &now);
  now += 20;
  jitter_calculator_update(&w, 14, &now);
  EXPECT_EQ(0, w.j);
}

}  // namespace
