// Condition variables on the monotonic clock: signal, broadcast and timed waits.
#include <time.h>

#include "kosu_lock.h"
#include "kernel/kosu_lock_internal.h"

extern "C" {

// Monotonic, so wall-clock changes never stretch or cut a timed wait.
void k_cond_init(k_cond_t *cond) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
}

void k_cond_signal(k_cond_t *cond) { pthread_cond_signal(cond); }
void k_cond_broadcast(k_cond_t *cond) { pthread_cond_broadcast(cond); }
void k_cond_wait(k_cond_t *cond, k_lock_t *lock) { pthread_cond_wait(cond, lock); }

int k_cond_timedwait(k_cond_t *cond, k_lock_t *lock, intptr_t timeo_ms) {
  if (timeo_ms < 0) timeo_ms = 0;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += (time_t)(timeo_ms / 1000);
  ts.tv_nsec += (long)(timeo_ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += ts.tv_nsec / 1000000000L;
    ts.tv_nsec %= 1000000000L;
  }
  return pthread_cond_timedwait(cond, lock, &ts) == 0;
}

void k_cond_destroy(k_cond_t *cond) { pthread_cond_destroy(cond); }

}  // extern "C"
