/* bex_rtt_stats.h: the round-trip-time estimator fed by acknowledgements.
 * Any thread; a record is used by one thread at a time. */
#ifndef BEX_RTT_STATS_H
#define BEX_RTT_STATS_H

#include <stdint.h>

#include "bex_base.h"
#include "kosu_time.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Samples above this are not round trips of a live connection and are ignored; keeping
 * them out also keeps the smoothing arithmetic far from overflow. */
#define RTT_STATS_MAX_SAMPLE_MS (3600LL * 1000)

typedef struct rtt_sample {
  int64_t rtt;
  kosu_ts_t time;
} rtt_sample_t;

typedef struct rtt_stats {
  int64_t latest_rtt_;
  int64_t min_rtt_;      /* 0: none yet */
  int64_t smoothed_rtt_; /* 0: no sample yet */
  int64_t mean_deviation_;
  int64_t initial_rtt_us_;
  int64_t initial_rtt_ms_;
  rtt_sample_t new_min_rtt_;
  uint32_t num_min_rtt_samples_remaining_;
  int64_t recent_min_rtt_window_;
  rtt_sample_t recent_min_rtt_, half_window_rtt_, quarter_window_rtt_;
  kosu_ts_t last_update_time_;
} rtt_stats_t;

rtt_stats_t *rtt_stats_create(void);
void rtt_stats_destroy(rtt_stats_t *stats);
/* send_delta: ms from sending to the acknowledgement; ack_delay: the peer's reported delay. */
void rtt_stats_update_rtt(rtt_stats_t *stats, int64_t send_delta, int64_t ack_delay,
                          const kosu_ts_t *now);
int64_t rtt_stats_smoothed_or_initial_rtt(const rtt_stats_t *stats);
void rtt_stats_set_initial_rtt_ms(rtt_stats_t *stats, int64_t initial_rtt_ms);

#ifdef __cplusplus
}
#endif

#endif /* BEX_RTT_STATS_H */
