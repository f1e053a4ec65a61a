// Where a channel's joined tick goes against the arrivals of the audio datagrams.
#include "tick_phase.h"

namespace {

// The phase that starts the span of TICK_PHASE_SPAN_MS holding the most recent arrivals.
uint32_t busiest_span_start(const tick_phase_t *p, uint32_t interval) {
  uint32_t best = p->phases[(p->at + TICK_PHASE_PHASES - 1) % TICK_PHASE_PHASES], most = 0;
  for (uint32_t i = 0; i < p->n_phases; i++) {
    const uint32_t start = p->phases[i];
    uint32_t n = 0;
    for (uint32_t j = 0; j < p->n_phases; j++)
      if ((p->phases[j] + interval - start) % interval < TICK_PHASE_SPAN_MS) n++;
    if (n > most) most = n, best = start;
  }
  return best;
}

}  // namespace

extern "C" {

bool tick_phase_on_arrival(tick_phase_t *p, kosu_ts_t now, uint32_t interval, kosu_ts_t *expire) {
  if (!p) return false;
  p->last_arrival = now;
  // Phases fit a byte for the tick periods that can ride datagrams; longer ones keep none.
  if (interval > TICK_PHASE_LEAD_MS && interval <= UINT8_MAX) {
    p->phases[p->at] = (uint8_t)(now % interval);
    p->at = (uint8_t)((p->at + 1) % TICK_PHASE_PHASES);
    if (p->n_phases < TICK_PHASE_PHASES) p->n_phases++;
  }
  if (!p->wanted || interval <= TICK_PHASE_LEAD_MS || !expire) return false;
  p->wanted = false;
  p->lone = 0;
  p->next_move_at = now + TICK_PHASE_RETRY_MS;
  if (!p->n_phases) {
    *expire = now + interval - TICK_PHASE_LEAD_MS;
    return true;
  }
  // Due LEAD before the busiest span, between LEAD + 1 and interval + LEAD ms from now (a
  // tick moved to just past the one that fired would play two frames at once).
  const uint32_t due = (busiest_span_start(p, interval) + interval - TICK_PHASE_LEAD_MS) % interval;
  const uint32_t from = (uint32_t)((now + TICK_PHASE_LEAD_MS + 1) % interval);
  *expire = now + TICK_PHASE_LEAD_MS + 1 + (due + interval - from) % interval;
  return true;
}

void tick_phase_on_tick(tick_phase_t *p, kosu_ts_t now, uint32_t interval) {
  if (!p) return;
  // A datagram read in the same wake-up has the same tick time: the tick rode it.
  const bool flowing =
      p->last_arrival && now >= p->last_arrival && now - p->last_arrival < 2 * (kosu_ts_t)interval;
  if (!flowing) {
    p->lone = 0;
    return;
  }
  // On a jittery path lone ticks come between ones that rode: a ride only takes back part of one.
  if (now == p->last_arrival) {
    p->lone -= p->lone > 0;
    return;
  }
  p->lone += TICK_PHASE_LONE_WEIGHT;
  if (p->lone >= TICK_PHASE_LONE_TICKS * TICK_PHASE_LONE_WEIGHT && now >= p->next_move_at)
    p->wanted = true;
}

}  // extern "C"
