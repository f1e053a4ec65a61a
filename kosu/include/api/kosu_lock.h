/* Locks: mutexes, read-write locks with upgrade, condition variables and events.
 * Any thread. */
#ifndef KOSU_LOCK_H
#define KOSU_LOCK_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Declares blocking primitives as pointer handles, each made by a create call and ended by the
   matching destroy call. Mutex and condition handles are pthread pointers, while read-write locks
   and events are opaque structs whose layout callers cannot rely on. A condition is waited on
   together with a mutex handle. */
typedef pthread_mutex_t *kosu_lock_t;
typedef struct kosu_rwlock_s *kosu_rwlock_t;
typedef pthread_cond_t *kosu_cond_t; /* bound to CLOCK_MONOTONIC */
typedef struct kosu_event_s *kosu_event_t;

/* Failures of the mutexes and rwlocks abort the process; of the conditions, are ignored. */
kosu_lock_t kosu_lock_create(int recursive);
void kosu_lock_lock(kosu_lock_t lock);
int kosu_lock_trylock(kosu_lock_t lock);
void kosu_lock_unlock(kosu_lock_t lock);
void kosu_lock_destroy(kosu_lock_t lock);

kosu_rwlock_t kosu_rwlock_create(void);
void kosu_rwlock_rdlock(kosu_rwlock_t rwlock);
int kosu_rwlock_tryrdlock(kosu_rwlock_t rwlock);
void kosu_rwlock_wrlock(kosu_rwlock_t rwlock);
int kosu_rwlock_trywrlock(kosu_rwlock_t rwlock);
void kosu_rwlock_rdunlock(kosu_rwlock_t rwlock);
void kosu_rwlock_wrunlock(kosu_rwlock_t rwlock);
void kosu_rwlock_rd2wrlock(kosu_rwlock_t rwlock);
void kosu_rwlock_wr2rdlock(kosu_rwlock_t rwlock);
void kosu_rwlock_destroy(kosu_rwlock_t rwlock);

kosu_cond_t kosu_cond_create(void);
void kosu_cond_signal(kosu_cond_t cond);
void kosu_cond_broadcast(kosu_cond_t cond);
/* As with any pthread condition, the caller holds lock and rechecks its predicate in a loop,
   because a wake-up can be spurious. A recursive lock must be held just once, or the wait leaves
   it locked. */
void kosu_cond_wait(kosu_cond_t cond, kosu_lock_t lock);
int kosu_cond_timedwait(kosu_cond_t cond, kosu_lock_t lock, intptr_t timeo_ms);
void kosu_cond_destroy(kosu_cond_t cond);

kosu_event_t kosu_event_create(void);
void kosu_event_set(kosu_event_t ev);
void kosu_event_pulse(kosu_event_t ev);
void kosu_event_wait(kosu_event_t ev);
int kosu_event_timedwait(kosu_event_t ev, intptr_t timeo_ms);
void kosu_event_reset(kosu_event_t ev);
void kosu_event_destroy(kosu_event_t ev);

#ifdef __cplusplus
}
#endif

#endif
