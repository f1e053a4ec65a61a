#include "tick_phase.h"

extern "C" {

bool tick_phase_on_arrival(tick_phase_t *p, kosu_ts_t now, uint32_t interval, kosu_ts_t *expire) {
  if (!p) return false;
  p->last_arrival = now;
  if (!p->wanted || interval <= TICK_PHASE_LEAD_MS || !expire) return false;
  p->wanted = false;
  p->lone = 0;
  p->next_move_at = now + TICK_PHASE_RETRY_MS;
  *expire = now + interval - TICK_PHASE_LEAD_MS;
  return true;
}

void tick_phase_on_tick(tick_phase_t *p, kosu_ts_t now, uint32_t interval) {
  if (!p) return;
  // A datagram read in the same wake-up has the same tick time: the tick rode it.
  const bool flowing =
      p->last_arrival && now >= p->last_arrival && now - p->last_arrival < 2 * (kosu_ts_t)interval;
  if (!flowing || now == p->last_arrival) {
    p->lone = 0;
    return;
  }
  if (++p->lone >= TICK_PHASE_LONE_TICKS && now >= p->next_move_at) p->wanted = true;
}

}  // extern "C"
