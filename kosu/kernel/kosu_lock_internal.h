/* kosu_lock_internal.h: the runtime's own lock records and calls (kosu's files and tests);
 * users hold the handles of kosu_lock.h. */
#ifndef KOSU_LOCK_INTERNAL_H
#define KOSU_LOCK_INTERNAL_H

#include <pthread.h>
#include <stdint.h>

#include "kosu_lock.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef pthread_mutex_t k_lock_t;
typedef pthread_rwlock_t k_raw_rwlock_t;
typedef pthread_cond_t k_cond_t; /* bound to CLOCK_MONOTONIC */

/* Writers hold lk for the whole write hold and poll rw in 10 us steps;
 * readers use rw alone. */
typedef struct kosu_rwlock_s {
  k_lock_t lk;
  int rd2wrlock_count; /* 1 while a reader is being upgraded */
  k_raw_rwlock_t rw;
} k_rwlock_t;

/* One-shot hand-shake: a waiter blocks until result reaches a value. */
typedef struct kosu_event_s {
  k_lock_t mutex;
  k_cond_t cond;
  uintptr_t result;
} k_sync_t;

#define K_SYNC_CALL_DONE 153
#define K_SYNC_QUEUE_GONE 456

typedef k_sync_t k_event_t;
#define K_EVENT_SET_MARK 0x5f534554u   /* "_SET": stays until reset */
#define K_EVENT_PULSE_MARK 0x50554c53u /* "PULS": consumed by one waiter */

/* Mutex and raw rwlock failures abort the process. */
void k_lock_init(k_lock_t *lock);
void k_lock_init_recursive(k_lock_t *lock);
void k_lock_lock(k_lock_t *lock);
int k_lock_trylock(k_lock_t *lock); /* 1 when acquired */
void k_lock_unlock(k_lock_t *lock);
void k_lock_destroy(k_lock_t *lock);

void k_raw_rwlock_init(k_raw_rwlock_t *rw);
void k_raw_rwlock_rdlock(k_raw_rwlock_t *rw);
int k_raw_rwlock_tryrdlock(k_raw_rwlock_t *rw);
void k_raw_rwlock_wrlock(k_raw_rwlock_t *rw);
int k_raw_rwlock_trywrlock(k_raw_rwlock_t *rw);
void k_raw_rwlock_rdunlock(k_raw_rwlock_t *rw);
void k_raw_rwlock_wrunlock(k_raw_rwlock_t *rw);
void k_raw_rwlock_destroy(k_raw_rwlock_t *rw);

void k_rwlock_init(k_rwlock_t *rwlock);
void k_rwlock_rdlock(k_rwlock_t *rwlock);
int k_rwlock_tryrdlock(k_rwlock_t *rwlock);
void k_rwlock_rdunlock(k_rwlock_t *rwlock);
void k_rwlock_wrlock(k_rwlock_t *rwlock);
int k_rwlock_trywrlock(k_rwlock_t *rwlock);
void k_rwlock_wrunlock(k_rwlock_t *rwlock);
/* Upgrade a held read lock; two upgraders at once abort. Give an upgraded
 * lock back with k_rwlock_wr2rdlock, never k_rwlock_wrunlock. */
void k_rwlock_rd2wrlock(k_rwlock_t *rwlock);
void k_rwlock_wr2rdlock(k_rwlock_t *rwlock);
void k_rwlock_destroy(k_rwlock_t *rwlock);

/* Condition failures are ignored. */
void k_cond_init(k_cond_t *cond);
void k_cond_signal(k_cond_t *cond);
void k_cond_broadcast(k_cond_t *cond);
void k_cond_wait(k_cond_t *cond, k_lock_t *lock);
int k_cond_timedwait(k_cond_t *cond, k_lock_t *lock, intptr_t timeo_ms); /* 1 woken, 0 time-out */
void k_cond_destroy(k_cond_t *cond);

void k_sync_init(k_sync_t *sync, uintptr_t result);
void k_sync_destroy(k_sync_t *sync);
/* Stores result under the mutex and wakes every waiter. */
void k_sync_post(k_sync_t *sync, uintptr_t result);
void k_sync_wait_eq(k_sync_t *sync, uintptr_t result);
/* Waits while the result equals value; returns the new result. */
uintptr_t k_sync_wait_ne(k_sync_t *sync, uintptr_t value);

void k_event_init(k_event_t *ev);
void k_event_set(k_event_t *ev);
void k_event_pulse(k_event_t *ev); /* no effect on an event that is set */
void k_event_wait(k_event_t *ev);
int k_event_timedwait(k_event_t *ev,
                      intptr_t timeo_ms); /* < 0: no limit; 1 signalled, 0 time-out */
void k_event_reset(k_event_t *ev);
void k_event_destroy(k_event_t *ev);

#ifdef __cplusplus
}
#endif

#endif /* KOSU_LOCK_INTERNAL_H */
