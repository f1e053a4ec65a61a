/*
 * tick_phase.h: keeps a channel's periodic tick on the wake-ups of the audio datagrams that
 * arrive at its own period. The queue lets the tick wait a few ms past its expiry for another
 * wake-up; a stream that lands outside that window costs the service thread two wake-ups a
 * frame (a late datagram also makes the queue fire the tick on time, alone, for a while). After
 * half a second's worth of ticks that fired on their own while datagrams flowed (a tick that
 * rode a datagram takes back part of one), the tick is moved to just before the arrivals: a jittery
 * path spreads them, so it goes before the span of recent arrival phases that holds the most of
 * them. Service thread only.
 */
#ifndef TICK_PHASE_H
#define TICK_PHASE_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_time.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Ticks that fired alone while datagrams flowed before the tick is moved... */
#define TICK_PHASE_LONE_TICKS 25
/* ...each worth this many ticks that rode one: a tick that fires alone one time in eight or
 * more moves. */
#define TICK_PHASE_LONE_WEIGHT 8
/* The moved tick expires this long before the expected arrival, within the queue's slack. */
#define TICK_PHASE_LEAD_MS 3
/* Arrivals this much later than the earliest of a span still ride a tick moved before it (the
 * lead plus the span stay within the service queue's slack of 8 ms). */
#define TICK_PHASE_SPAN_MS 5
/* Recent arrival phases kept to place a moved tick. */
#define TICK_PHASE_PHASES 25
/* A stream the tick cannot ride (several senders, a jittery path) moves it at most this often. */
#define TICK_PHASE_RETRY_MS 1000

typedef struct tick_phase {
  kosu_ts_t last_arrival; /* 0: none yet */
  kosu_ts_t next_move_at; /* no move before */
  uint32_t lone;          /* lone ticks times the weight, less the ticks that rode since */
  bool wanted;            /* move on the next arrival */
  uint8_t phases[TICK_PHASE_PHASES]; /* arrival time modulo the interval, latest at `at` - 1 */
  uint8_t n_phases;
  uint8_t at;
} tick_phase_t;

/* An audio datagram arrived at now; true (with the tick's new expiry) when the tick is to move. */
bool tick_phase_on_arrival(tick_phase_t *p, kosu_ts_t now, uint32_t interval, kosu_ts_t *expire);
/* The tick fired at now. */
void tick_phase_on_tick(tick_phase_t *p, kosu_ts_t now, uint32_t interval);

#ifdef __cplusplus
}
#endif

#endif
