/* Heap-allocated locks and condition variables for the public lock calls. */
#include "kosu_lock.h"
#include "kosu_mm.h"
#include "kernel/kosu_lock_internal.h"

extern "C" {

// The caller owns the returned lock and gives it back through kosu_lock_destroy. Any non-zero
// argument selects the recursive kind.
kosu_lock_t kosu_lock_create(int recursive) {
  k_lock_t *l = (k_lock_t *)kosu_malloc_impl(sizeof(*l));
  if (recursive)
    k_lock_init_recursive(l);
  else
    k_lock_init(l);
  return l;
}

void kosu_lock_lock(kosu_lock_t lock) { k_lock_lock(lock); }
int kosu_lock_trylock(kosu_lock_t lock) { return k_lock_trylock(lock); }
void kosu_lock_unlock(kosu_lock_t lock) { k_lock_unlock(lock); }

// NULL is ignored. Otherwise the lock is torn down before its memory goes, so no thread may still
// use it.
void kosu_lock_destroy(kosu_lock_t lock) {
  if (lock == NULL) return;
  k_lock_destroy(lock);
  kosu_free_impl(lock);
}

kosu_cond_t kosu_cond_create(void) {
  k_cond_t *c = (k_cond_t *)kosu_malloc_impl(sizeof(*c));
  k_cond_init(c);
  return c;
}

void kosu_cond_signal(kosu_cond_t cond) { k_cond_signal(cond); }
void kosu_cond_broadcast(kosu_cond_t cond) { k_cond_broadcast(cond); }
void kosu_cond_wait(kosu_cond_t cond, kosu_lock_t lock) { k_cond_wait(cond, lock); }
// The result of k_cond_timedwait reaches the caller unchanged.
int kosu_cond_timedwait(kosu_cond_t cond, kosu_lock_t lock, intptr_t timeo_ms) {
  return k_cond_timedwait(cond, lock, timeo_ms);
}

// Follows the same order as kosu_lock_destroy: first the condition variable's own teardown, then
// its storage.
void kosu_cond_destroy(kosu_cond_t cond) {
  if (cond == NULL) return;
  k_cond_destroy(cond);
  kosu_free_impl(cond);
}

}  // extern "C"
