/*
 * tick_phase.h: keeps a channel's periodic tick on the wake-ups of the audio datagrams that
 * arrive at its own period. The queue lets the tick wait a few ms past its expiry for another
 * wake-up; a stream that lands outside that window costs the service thread two wake-ups a
 * frame (a late datagram also makes the queue fire the tick on time, alone, for a while). After
 * half a second of ticks that fired on their own while datagrams flowed, the tick is moved to
 * just before the next datagram's expected arrival. Service thread only.
 */
#ifndef TICK_PHASE_H
#define TICK_PHASE_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_time.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Ticks in a row that fired alone while datagrams flowed before the tick is moved. */
#define TICK_PHASE_LONE_TICKS 25
/* The moved tick expires this long before the expected arrival, within the queue's slack. */
#define TICK_PHASE_LEAD_MS 3
/* A stream the tick cannot ride (several senders, a jittery path) moves it at most this often. */
#define TICK_PHASE_RETRY_MS 1000

typedef struct tick_phase {
  kosu_ts_t last_arrival; /* 0: none yet */
  kosu_ts_t next_move_at; /* no move before */
  uint32_t lone;          /* ticks in a row that fired on a wake-up of their own */
  bool wanted;            /* move on the next arrival */
} tick_phase_t;

/* An audio datagram arrived at now; true (with the tick's new expiry) when the tick is to move. */
bool tick_phase_on_arrival(tick_phase_t *p, kosu_ts_t now, uint32_t interval, kosu_ts_t *expire);
/* The tick fired at now. */
void tick_phase_on_tick(tick_phase_t *p, kosu_ts_t now, uint32_t interval);

#ifdef __cplusplus
}
#endif

#endif
