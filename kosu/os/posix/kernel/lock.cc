// Mutexes and raw read-write locks that panic when a lock call fails.
#include "kosu_lock.h"

#include "kosu_log.h"
#include "kernel/kosu_lock_internal.h"

namespace {

// A lock that fails leaves the caller's invariants unguarded: stop at once.
inline void check(int err, const char *op) {
  // The pthread calls return their error number instead of setting errno, so err is what gets
  // reported.
  if (__builtin_expect(err != 0, 0)) kosu_panic("%s failed: %d\n", op, err);
}

}  // namespace

extern "C" {

void k_lock_init(k_lock_t *lock) { check(pthread_mutex_init(lock, NULL), "k_lock_init"); }

void k_lock_init_recursive(k_lock_t *lock) {
  pthread_mutexattr_t attr;
  check(pthread_mutexattr_init(&attr), "k_lock_init_recursive");
  // The owning thread may lock again without deadlock, but must unlock as many times before
  // another thread can get in.
  check(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE), "k_lock_init_recursive");
  check(pthread_mutex_init(lock, &attr), "k_lock_init_recursive");
  pthread_mutexattr_destroy(&attr);
}

void k_lock_lock(k_lock_t *lock) { check(pthread_mutex_lock(lock), "k_lock_lock"); }
// Returns 1 when the lock was taken. A busy lock is an expected outcome here, so failure gives 0
// rather than a panic.
int k_lock_trylock(k_lock_t *lock) { return pthread_mutex_trylock(lock) == 0; }
void k_lock_unlock(k_lock_t *lock) { check(pthread_mutex_unlock(lock), "k_lock_unlock"); }
void k_lock_destroy(k_lock_t *lock) { check(pthread_mutex_destroy(lock), "k_lock_destroy"); }

void k_raw_rwlock_init(k_raw_rwlock_t *rw) {
  check(pthread_rwlock_init(rw, NULL), "k_raw_rwlock_init");
}
void k_raw_rwlock_rdlock(k_raw_rwlock_t *rw) {
  check(pthread_rwlock_rdlock(rw), "k_raw_rwlock_rdlock");
}
// Gives 0 on any failure, as k_lock_trylock does, so the caller must not unlock after a 0.
int k_raw_rwlock_tryrdlock(k_raw_rwlock_t *rw) { return pthread_rwlock_tryrdlock(rw) == 0; }
void k_raw_rwlock_wrlock(k_raw_rwlock_t *rw) {
  check(pthread_rwlock_wrlock(rw), "k_raw_rwlock_wrlock");
}
int k_raw_rwlock_trywrlock(k_raw_rwlock_t *rw) { return pthread_rwlock_trywrlock(rw) == 0; }
void k_raw_rwlock_rdunlock(k_raw_rwlock_t *rw) {
  // Pthreads has a single unlock for readers and writers; the two wrappers differ only in the name
  // a panic reports.
  check(pthread_rwlock_unlock(rw), "k_raw_rwlock_rdunlock");
}
void k_raw_rwlock_wrunlock(k_raw_rwlock_t *rw) {
  check(pthread_rwlock_unlock(rw), "k_raw_rwlock_wrunlock");
}
void k_raw_rwlock_destroy(k_raw_rwlock_t *rw) {
  check(pthread_rwlock_destroy(rw), "k_raw_rwlock_destroy");
}

}  // extern "C"
