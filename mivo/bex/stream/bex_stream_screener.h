/* bex_stream_screener.h: drops duplicate and out-of-range frames of streams that deliver in
 * arrival order.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_STREAM_SCREENER_H
#define BEX_STREAM_SCREENER_H

#include <stdbool.h>
#include <stdint.h>

#include "circular_deque/circular_deque.h"
#include "kosu_time.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct stream_screener {
  uint32_t mask_;
  kosu_ts_t last_active_tick_ms_;
  kosu_ts_t last_acked_tick_ms_;
  kosu_ts_t last_check_expired_time_;
  int dropped_streak_count_;
  uint32_t start_frames_seq_;
  circular_deque_t frames_; /* entry i: sequence number start_frames_seq_ + i */
} stream_screener_t;

stream_screener_t *stream_screener_create(uint32_t seq_mask);
/* true when seq is new and to be delivered */
bool stream_screener_add_frame(stream_screener_t *screener, uint32_t seq, kosu_ts_t now);
void stream_screener_destroy(stream_screener_t *screener);

#ifdef __cplusplus
}
#endif

#endif /* BEX_STREAM_SCREENER_H */
