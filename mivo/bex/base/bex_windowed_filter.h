/* bex_windowed_filter.h: windowed min/max estimator (best three samples in a time window).
 * Any thread; a record is used by one thread at a time. */
#ifndef BEX_WINDOWED_FILTER_H
#define BEX_WINDOWED_FILTER_H

#include <stdbool.h>
#include <stdint.h>

#include "bex_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* true when the new sample is at least as good as the current estimate */
typedef bool (*windowed_filter_compare_f)(int64_t new_sample, int64_t current);

typedef struct windowed_filter_sample {
  int64_t sample;
  bex_time_t time;
} windowed_filter_sample_t;

typedef struct windowed_filter {
  bex_time_delta_t window_length_;
  int64_t zero_value_;
  windowed_filter_compare_f compare_;
  windowed_filter_sample_t estimates_[3]; /* best, second, third */
} windowed_filter_t;

bool max_filter_int32_f(int64_t new_sample, int64_t current);
bool min_filter_uint32_f(int64_t new_sample, int64_t current);
void windowed_filter_init(windowed_filter_t *filter, bex_time_delta_t window_length,
                          windowed_filter_compare_f compare);
void windowed_filter_update(windowed_filter_t *filter, int64_t new_sample, bex_time_t new_time);
void windowed_filter_reset(windowed_filter_t *filter, int64_t new_sample, bex_time_t new_time);
void windowed_filter_fini(windowed_filter_t *filter);

#ifdef __cplusplus
}
#endif

#endif /* BEX_WINDOWED_FILTER_H */
