/* One-shot syncs: post a result, wait until it equals or differs from a value. */
#include "kosu_lock.h"
#include "kernel/kosu_lock_internal.h"

extern "C" {

void k_sync_init(k_sync_t *sync, uintptr_t result) {
  k_lock_init(&sync->mutex);
  k_cond_init(&sync->cond);
  sync->result = result;
}

void k_sync_destroy(k_sync_t *sync) {
  k_cond_destroy(&sync->cond);
  k_lock_destroy(&sync->mutex);
}

void k_sync_post(k_sync_t *sync, uintptr_t result) {
  k_lock_lock(&sync->mutex);
  // Written under the mutex the waiters test under, so a post cannot fall between a waiter's check
  // and its sleep and be missed.
  sync->result = result;
  // Waiters may wait on different values, so waking just one could pick a thread whose condition
  // still fails.
  k_cond_broadcast(&sync->cond);
  k_lock_unlock(&sync->mutex);
}

void k_sync_wait_eq(k_sync_t *sync, uintptr_t result) {
  k_lock_lock(&sync->mutex);
  while (sync->result != result) k_cond_wait(&sync->cond, &sync->mutex);
  k_lock_unlock(&sync->mutex);
}

uintptr_t k_sync_wait_ne(k_sync_t *sync, uintptr_t value) {
  k_lock_lock(&sync->mutex);
  while (sync->result == value) k_cond_wait(&sync->cond, &sync->mutex);
  // Read before the mutex is released, so the value returned is sure to differ from value.
  uintptr_t r = sync->result;
  k_lock_unlock(&sync->mutex);
  return r;
}

}  // extern "C"
