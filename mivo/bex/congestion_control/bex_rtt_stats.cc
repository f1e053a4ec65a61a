// Smoothed RTT and mean deviation over acknowledgement samples, corrected by the peer's
// acknowledgement delay.
#include "bex_rtt_stats.h"

#include <stdint.h>
#include <stdlib.h>

#include "kosu_mm.h"
#include "rtc_log.h"

// Turns acknowledgement timings into the RTT figures that loss detection and the probe timeout
// read. Each accepted sample updates the minimums from the raw time, then the latest, smoothed and
// deviation values from the time less the peer's delay. Until a first sample arrives, readers get
// the initial RTT.
rtt_stats_t *rtt_stats_create(void) {
  rtt_stats_t *s = (rtt_stats_t *)kosu_calloc(1, sizeof(*s));
  s->initial_rtt_ms_ = 100;
  s->recent_min_rtt_window_ = INT64_MAX;
  return s;
}

void rtt_stats_destroy(rtt_stats_t *stats) { kosu_free(stats); }

void rtt_stats_update_rtt(rtt_stats_t *s, int64_t send_delta, int64_t ack_delay,
                          const kosu_ts_t *now) {
  if (!s || send_delta <= 0 || send_delta == INT64_MAX || send_delta > RTT_STATS_MAX_SAMPLE_MS)
    return;
  kosu_ts_t t = now ? *now : 0;
  s->last_update_time_ = t;
  if (s->min_rtt_ == 0 || s->min_rtt_ > send_delta) s->min_rtt_ = send_delta;
  // Ties renew the timestamp, and a new minimum also replaces both younger candidates.
  if (s->recent_min_rtt_.rtt == 0 || s->recent_min_rtt_.rtt >= send_delta) {
    s->recent_min_rtt_ = s->half_window_rtt_ = s->quarter_window_rtt_ = {send_delta, t};
  } else if (s->half_window_rtt_.rtt >= send_delta) {
    s->half_window_rtt_ = s->quarter_window_rtt_ = {send_delta, t};
  } else if (s->quarter_window_rtt_.rtt >= send_delta) {
    s->quarter_window_rtt_ = {send_delta, t};
  }
  // A negative delay from the peer is no correction.
  int64_t sample = (ack_delay > 0 && send_delta > ack_delay) ? send_delta - ack_delay : send_delta;
  // A send_delta of 60 with an ack_delay of 10 gives 50; a delay of 60 or more is ignored, keeping
  // the sample positive.
  s->latest_rtt_ = sample;
  if (s->smoothed_rtt_ == 0) {
    s->smoothed_rtt_ = sample;
    s->mean_deviation_ = sample >> 1;
    return;
  }
  // The deviation needs the old average, so it comes first. From 80 and 40, a sample of 160 gives
  // a deviation of 50 and an average of 90.
  float dev = (float)llabs(s->smoothed_rtt_ - sample);
  s->mean_deviation_ = (int64_t)(0.75f * (float)s->mean_deviation_ + 0.25f * dev);
  s->smoothed_rtt_ = (int64_t)(0.875f * (float)s->smoothed_rtt_ + 0.125f * (float)sample);
  RTC_LOGD(LM_BEX, "Smoothed rtt[%llu], mean deviation[%llu]\n",
           (unsigned long long)s->smoothed_rtt_, (unsigned long long)s->mean_deviation_);
}

int64_t rtt_stats_smoothed_or_initial_rtt(const rtt_stats_t *s) {
  if (!s) return 0;
  return s->smoothed_rtt_ ? s->smoothed_rtt_ : s->initial_rtt_ms_;
}

void rtt_stats_set_initial_rtt_ms(rtt_stats_t *s, int64_t initial_rtt_ms) {
  if (!s) return;
  if (initial_rtt_ms <= 0) {
    RTC_LOGW(LM_BEX, "Attempt to set initial rtt to <= 0\n");
    return;
  }
  s->initial_rtt_ms_ = initial_rtt_ms;
}
