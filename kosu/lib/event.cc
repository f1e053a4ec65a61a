// Events: set, pulse, reset and timed waits on a mutex and condition.
#include <time.h>

#include "kosu_lock.h"
#include "kosu_mm.h"
#include "kernel/kosu_lock_internal.h"

namespace {

struct EventGuard {
  explicit EventGuard(k_event_t *e) : ev(e) { k_lock_lock(&ev->mutex); }
  ~EventGuard() { k_lock_unlock(&ev->mutex); }
  EventGuard(const EventGuard &) = delete;
  EventGuard &operator=(const EventGuard &) = delete;
  k_event_t *ev;
};

inline void consume_pulse(k_event_t *ev) {
  if (ev->result == K_EVENT_PULSE_MARK) ev->result = 0;
}

}  // namespace

extern "C" {

void k_event_init(k_event_t *ev) { k_sync_init(ev, 0); }

void k_event_set(k_event_t *ev) {
  EventGuard g(ev);
  if (ev->result != K_EVENT_SET_MARK) {
    ev->result = K_EVENT_SET_MARK;
    k_cond_broadcast(&ev->cond);
  }
}

// Only a clear event takes a pulse: a set event must stay set until reset,
// and a second pulse before a waiter runs is absorbed.
void k_event_pulse(k_event_t *ev) {
  EventGuard g(ev);
  if (ev->result == 0) {
    ev->result = K_EVENT_PULSE_MARK;
    k_cond_signal(&ev->cond);
  }
}

// Loops over spurious wake-ups: only a set or a pulse ends the wait.
void k_event_wait(k_event_t *ev) {
  EventGuard g(ev);
  while (ev->result == 0) k_cond_wait(&ev->cond, &ev->mutex);
  consume_pulse(ev);
}

int k_event_timedwait(k_event_t *ev, intptr_t timeo_ms) {
  if (timeo_ms < 0) {
    k_event_wait(ev);
    return 1;
  }
  EventGuard g(ev);
  if (ev->result == 0 && timeo_ms > 0) {
    struct timespec dl;
    clock_gettime(CLOCK_MONOTONIC, &dl);
    dl.tv_sec += (time_t)(timeo_ms / 1000);
    dl.tv_nsec += (long)(timeo_ms % 1000) * 1000000L;
    if (dl.tv_nsec >= 1000000000L) {
      dl.tv_sec += 1;
      dl.tv_nsec -= 1000000000L;
    }
    while (ev->result == 0) {
      if (pthread_cond_timedwait(&ev->cond, &ev->mutex, &dl) != 0) break;
    }
  }
  if (ev->result == 0) return 0;
  consume_pulse(ev);
  return 1;
}

void k_event_reset(k_event_t *ev) {
  EventGuard g(ev);
  ev->result = 0;
}

void k_event_destroy(k_event_t *ev) { k_sync_destroy(ev); }

kosu_event_t kosu_event_create(void) {
  k_event_t *ev = (k_event_t *)kosu_malloc_impl(sizeof(*ev));
  k_event_init(ev);
  return ev;
}

void kosu_event_set(kosu_event_t ev) { k_event_set(ev); }
void kosu_event_pulse(kosu_event_t ev) { k_event_pulse(ev); }
void kosu_event_wait(kosu_event_t ev) { k_event_wait(ev); }
int kosu_event_timedwait(kosu_event_t ev, intptr_t timeo_ms) {
  return k_event_timedwait(ev, timeo_ms);
}
void kosu_event_reset(kosu_event_t ev) { k_event_reset(ev); }

void kosu_event_destroy(kosu_event_t ev) {
  if (ev == NULL) return;
  k_event_destroy(ev);
  kosu_free_impl(ev);
}

}  // extern "C"
