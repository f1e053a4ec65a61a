// Windowed min/max estimator after Kathleen Nichols, as BBR uses it.
#include "bex_windowed_filter.h"

#include <stdlib.h>

#include "rtc_log.h"

// Tracks a running best, largest or smallest as the compare function decides, over a time window
// while storing just three samples. Init sets the window and compare function that update relies
// on. Update lets a new sample replace the estimates it beats, falling back to reset when it beats
// the best, and promotes the younger estimates once the best grows too old. A null filter aborts
// the process.
static void check_filter(const windowed_filter_t *f) {
  if (!f) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Check (%s) error\n", "filter");
    abort();
  }
}

// Ties count as better, so an equal later sample renews the estimate's time.
bool max_filter_int32_f(int64_t new_sample, int64_t current) {
  return (int32_t)new_sample >= (int32_t)current;
}

bool min_filter_uint32_f(int64_t new_sample, int64_t current) {
  return (uint32_t)new_sample <= (uint32_t)current;
}

void windowed_filter_init(windowed_filter_t *filter, bex_time_delta_t window_length,
                          windowed_filter_compare_f compare) {
  check_filter(filter);
  filter->window_length_ = window_length;
  filter->zero_value_ = 0;
  filter->compare_ = compare;
  for (auto &e : filter->estimates_) e = {0, 0};
}

void windowed_filter_reset(windowed_filter_t *filter, int64_t new_sample, bex_time_t new_time) {
  check_filter(filter);
  for (auto &e : filter->estimates_) e = {new_sample, new_time};
}

void windowed_filter_update(windowed_filter_t *filter, int64_t new_sample, bex_time_t new_time) {
  check_filter(filter);
  windowed_filter_sample_t *e = filter->estimates_;
  bex_time_delta_t w = filter->window_length_;
  // A stored zero means no sample yet. If even the third estimate has aged out, nothing kept is
  // still valid.
  if (e[0].sample == filter->zero_value_ || filter->compare_(new_sample, e[0].sample) ||
      new_time - e[2].time > w) {
    windowed_filter_reset(filter, new_sample, new_time);
    return;
  }
  if (filter->compare_(new_sample, e[1].sample)) {
    e[1] = {new_sample, new_time};
    e[2] = e[1];
  } else if (filter->compare_(new_sample, e[2].sample)) {
    e[2] = {new_sample, new_time};
  }
  // With w = 100 and estimates from times 0, 30 and 60, a sample at 110 drops the first; the one
  // from 30 becomes best.
  if (new_time - e[0].time > w) {
    e[0] = e[1];
    e[1] = e[2];
    e[2] = {new_sample, new_time};
    if (new_time - e[0].time > w) {
      e[0] = e[1];
      e[1] = e[2];
    }
    return;
  }
  // Take a fresher runner-up, so that the expiry of the best does not leave an equally old copy.
  if (e[1].sample == e[0].sample && new_time - e[1].time > w / 4) {
    e[1] = {new_sample, new_time};
    e[2] = e[1];
    return;
  }
  if (e[2].sample == e[1].sample && new_time - e[2].time > w / 2) e[2] = {new_sample, new_time};
}

void windowed_filter_fini(windowed_filter_t *filter) { check_filter(filter); }
