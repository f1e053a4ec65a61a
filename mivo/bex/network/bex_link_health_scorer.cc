// Jitter percentiles and the link health score: a utility of rate against jitter growth and
// loss, plus points for low jitter and low loss.
#include "bex_link_health_scorer.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>

#include "kosu_mm.h"
#include "rtc_log.h"

// Turns delay samples into jitter percentiles and rates each direction of a connection from 0 to
// 5. An update that is due blends four percentiles into one weighted jitter, compares it with that
// of the update before, and scores traffic, jitter growth, jitter level and loss. The score also
// feeds a windowed minimum, and the excellent and bad tests add the two, so a link must do well
// both now and over the window. The first update stores a baseline without scoring, and calls
// closer together than update_interval_ are ignored.
static void check(const void *p) {
  if (p) return;
  RTC_LOG_SHORT(RTC_LOG_ERROR, "Check (%s) error\n", "scorer");
  abort();
}

// Limits from above only; the callers pass distances from the smallest sample, which are not
// negative.
static int capped(int64_t v) { return (int)(v > LINK_JITTER_CAP ? LINK_JITTER_CAP : v); }

jitter_stats_t link_jitter_compute(int32_t *a, size_t n) {
  jitter_stats_t j = {};
  if (n <= 1 || !a) {
    RTC_LOGD(LM_BEX, "Jitter count[%u]\n", (unsigned)n);
    return j;
  }
  // Sorting puts the minimum at a[0], and jitter is the distance above it, so an offset common to
  // the samples drops out.
  std::sort(a, a + n);
  int64_t m = a[0];
  auto at = [&](float f) {
    // The rank f * n, counted from one, is cut down to an index: 20 samples at 0.8 give 15, the
    // 16th smallest. With two samples the three lower percentiles land on the minimum and are 0.
    float idx = f * (float)n - 1.0f;
    size_t i = idx < 0 ? 0 : (size_t)idx;
    return capped((int64_t)a[i < n ? i : n - 1] - m);
  };
  j.valid = true;
  j.jitter100 = capped((int64_t)a[n - 1] - m);
  j.jitter95 = at(0.95f);
  j.jitter90 = at(0.9f);
  j.jitter80 = at(0.8f);
  return j;
}

void link_health_scorer_init(link_health_scorer_t *s) {
  check(s);
  *s = {};
  s->update_interval_ = 500;
  windowed_filter_init(&s->min_uplink_score_, 60000, min_filter_uint32_f);
  windowed_filter_init(&s->min_downlink_score_, 60000, min_filter_uint32_f);
}

link_health_scorer_t *link_health_scorer_create(void) {
  link_health_scorer_t *s = (link_health_scorer_t *)kosu_malloc(sizeof(*s));
  link_health_scorer_init(s);
  return s;
}

void link_health_scorer_destroy(link_health_scorer_t *s) { kosu_free(s); }

template <typename J>
static int32_t weighted(const J &j100, const J &j95, const J &j90, const J &j80) {
  // jitter100 answers for the whole set. The weights add up to 1: 100, 60, 40 and 20 give 20 + 30
  // + 8 + 2 = 60.
  if (!j100.is_set) return 0;
  return (int32_t)(0.2f * (float)j100.value + 0.5f * (float)j95.value + 0.2f * (float)j90.value +
                   0.1f * (float)j80.value);
}

static uint32_t score(int32_t j, int32_t p, float x, float loss, bool jitter_set, int32_t j100,
                      bool rate_known) {
  // Widened: a hostile peer's jitters must not overflow the sum.
  int64_t sum = (int64_t)p + j;
  // Growth relative to the sum, damped by 50 so that tiny jitters don't look like a surge: 1 to 3
  // gives 2/54, about 0.04, while 100 to 150 gives 50/300, about 0.17.
  float g = sum > 0 ? (float)((int64_t)j - p) / (float)(sum + 50) : 0.0f;
  // Falling jitter earns nothing extra, as a negative g counts as 0. With x = 2, g = 0.1 and no
  // loss, u is about 1.87 - 1.0 = 0.87, enough for the point below.
  float u = rate_known
                ? (float)pow((double)x, 0.9) - 5.0f * std::max(g, 0.0f) * x - 11.35f * loss * x
                : 0.0f;
  // At most 1 + 2 + 2 = 5. Unset jitter gets no points, whereas an unset loss ratio arrives as 0
  // and gets its two.
  return (u > 0.5f ? 1u : 0u) + (jitter_set && j100 <= 49 ? 2u : 0u) + (loss < 0.01f ? 2u : 0u);
}

void link_health_scorer_update(link_health_scorer_t *s, bex_time_t now,
                               const connection_stats_t *st) {
  check(s);
  if (!st) return;
  int32_t up =
      weighted(st->uplink_jitter100, st->uplink_jitter95, st->uplink_jitter90, st->uplink_jitter80);
  int32_t down = weighted(st->downlink_jitter100, st->downlink_jitter95, st->downlink_jitter90,
                          st->downlink_jitter80);
  // Without a baseline the first comparison would be against 0 and look like sharp growth.
  if (s->last_update_time_ < 1) {
    s->prev_uplink_weighted_jitter_ = up;
    s->prev_downlink_weighted_jitter_ = down;
    s->last_update_time_ = now;
    return;
  }
  if (now < s->last_update_time_ + s->update_interval_) return;
  RTC_LOGD(LM_BEX, "uplink_weighted_jitter: %d downlink_weighted_jitter: %d\n", up, down);
  // The integer division drops the remainder first: 1234567 becomes 1234, then 1.234.
  float up_x = (float)(uint32_t)(st->total_sent / 1000) / 1000.0f;
  float up_loss = st->lost_ratio.is_set ? st->lost_ratio.value : 0.0f;
  float down_x = (float)(uint32_t)(st->peer_total_sent.value / 1000) / 1000.0f;
  float down_loss = st->peer_lost_ratio.is_set ? st->peer_lost_ratio.value : 0.0f;
  bool down_known = st->peer_total_sent.is_set && st->peer_total_sent.value >= 1000;
  s->uplink_score_ = score(up, s->prev_uplink_weighted_jitter_, up_x, up_loss,
                           st->uplink_jitter100.is_set, st->uplink_jitter100.value, true);
  s->downlink_score_ =
      score(down, s->prev_downlink_weighted_jitter_, down_x, down_loss,
            st->downlink_jitter100.is_set, st->downlink_jitter100.value, down_known);
  // Replaced only when a score was made, so growth is measured between scored updates and not
  // between calls.
  s->prev_uplink_weighted_jitter_ = up;
  s->prev_downlink_weighted_jitter_ = down;
  windowed_filter_update(&s->min_uplink_score_, s->uplink_score_, now);
  windowed_filter_update(&s->min_downlink_score_, s->downlink_score_, now);
  s->last_update_time_ = now;
  RTC_LOGD(LM_BEX, "Uplink: <%u, %u>, Downlink: <%u, %u>\n", s->uplink_score_,
           (unsigned)s->min_uplink_score_.estimates_[0].sample, s->downlink_score_,
           (unsigned)s->min_downlink_score_.estimates_[0].sample);
}

static int64_t sum_of(const link_health_scorer_t *s, link_direction d) {
  check(s);
  return d == LinkHealthScorer_UpLink
             ? (int64_t)s->uplink_score_ + s->min_uplink_score_.estimates_[0].sample
             : (int64_t)s->downlink_score_ + s->min_downlink_score_.estimates_[0].sample;
}

bool link_health_scorer_is_link_excellent(const link_health_scorer_t *s, link_direction d) {
  // Out of 10: a score of 5 with a minimum of 4 passes, 4 with 4 does not.
  return sum_of(s, d) > 8;
}

bool link_health_scorer_is_link_bad(const link_health_scorer_t *s, link_direction d) {
  // 3 with a minimum of 2 is bad; sums from 6 to 8 are neither bad nor excellent.
  return sum_of(s, d) < 6;
}
