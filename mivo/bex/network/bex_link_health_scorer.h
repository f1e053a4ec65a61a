/* bex_link_health_scorer.h: jitter percentiles of a sample set and the uplink and downlink
 * health scores (0..5) with their 60-second minimum.
 * Any thread; a record is used by one thread at a time. */
#ifndef BEX_LINK_HEALTH_SCORER_H
#define BEX_LINK_HEALTH_SCORER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bex_connection_stats.h"
#include "bex_windowed_filter.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LINK_JITTER_CAP 65535

typedef struct jitter_stats {
  bool valid;
  int jitter100, jitter95, jitter90, jitter80;
} jitter_stats_t;

typedef enum link_direction {
  LinkHealthScorer_UpLink = 0,
  LinkHealthScorer_DownLink = 1
} link_direction;

typedef struct link_health_scorer {
  int32_t prev_uplink_weighted_jitter_;
  int32_t prev_downlink_weighted_jitter_;
  bex_time_delta_t update_interval_;
  bex_time_t last_update_time_;
  uint32_t uplink_score_;
  uint32_t downlink_score_;
  windowed_filter_t min_uplink_score_;
  windowed_filter_t min_downlink_score_;
} link_health_scorer_t;

/* Sorts samples in place; fewer than two samples give an invalid, all-zero result. */
jitter_stats_t link_jitter_compute(int32_t *samples, size_t n);

link_health_scorer_t *link_health_scorer_create(void);
void link_health_scorer_init(link_health_scorer_t *scorer);
void link_health_scorer_destroy(link_health_scorer_t *scorer);
void link_health_scorer_update(link_health_scorer_t *scorer, bex_time_t now,
                               const connection_stats_t *stats);
bool link_health_scorer_is_link_excellent(const link_health_scorer_t *scorer,
                                          link_direction direction);
bool link_health_scorer_is_link_bad(const link_health_scorer_t *scorer, link_direction direction);

#ifdef __cplusplus
}
#endif

#endif /* BEX_LINK_HEALTH_SCORER_H */
