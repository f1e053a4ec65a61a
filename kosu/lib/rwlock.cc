// Read-write locks: read and write holds, try forms, upgrade and downgrade.
#include <stdlib.h>

#include "kosu_lock.h"
#include "kosu_log.h"
#include "kosu_mm.h"
#include "kosu_time.h"
#include "kernel/kosu_lock_internal.h"

namespace {

constexpr uint64_t kPollUs = 10;

// Upgraders read the mark without holding lk.
inline int upgrade_mark(const k_rwlock_t *l) {
  return __atomic_load_n(&l->rd2wrlock_count, __ATOMIC_RELAXED);
}
inline void set_upgrade_mark(k_rwlock_t *l, int v) {
  __atomic_store_n(&l->rd2wrlock_count, v, __ATOMIC_RELAXED);
}

}  // namespace

extern "C" {

void k_rwlock_init(k_rwlock_t *rwlock) {
  k_lock_init(&rwlock->lk);
  rwlock->rd2wrlock_count = 0;
  k_raw_rwlock_init(&rwlock->rw);
}

void k_rwlock_rdlock(k_rwlock_t *rwlock) { k_raw_rwlock_rdlock(&rwlock->rw); }
int k_rwlock_tryrdlock(k_rwlock_t *rwlock) { return k_raw_rwlock_tryrdlock(&rwlock->rw); }
void k_rwlock_rdunlock(k_rwlock_t *rwlock) { k_raw_rwlock_rdunlock(&rwlock->rw); }

// Writers poll rather than queue on rw, so readers are never held up behind a writer.
void k_rwlock_wrlock(k_rwlock_t *rwlock) {
  for (;;) {
    k_lock_lock(&rwlock->lk);
    if (k_raw_rwlock_trywrlock(&rwlock->rw)) return;
    k_lock_unlock(&rwlock->lk);
    kosu_usleep(kPollUs);
  }
}

int k_rwlock_trywrlock(k_rwlock_t *rwlock) {
  k_lock_lock(&rwlock->lk);
  if (k_raw_rwlock_trywrlock(&rwlock->rw)) return 1;
  k_lock_unlock(&rwlock->lk);
  return 0;
}

void k_rwlock_wrunlock(k_rwlock_t *rwlock) {
  k_raw_rwlock_wrunlock(&rwlock->rw);
  k_lock_unlock(&rwlock->lk);
}

void k_rwlock_rd2wrlock(k_rwlock_t *rwlock) {
  while (!k_lock_trylock(&rwlock->lk)) {
    // Another reader is upgrading and waits for our read hold to go: neither
    // could ever proceed.
    if (upgrade_mark(rwlock) != 0)
      kosu_panic("k_rwlock_rd2wrlock: two readers upgrading %p\n", (void *)rwlock);
    kosu_usleep(kPollUs);
  }
  set_upgrade_mark(rwlock, 1);
  k_raw_rwlock_rdunlock(&rwlock->rw);
  k_raw_rwlock_wrlock(&rwlock->rw);
}

void k_rwlock_wr2rdlock(k_rwlock_t *rwlock) {
  // Cleared before rw is released: a reader that gets in right after and
  // tries to upgrade must not mistake our finished upgrade for a deadlock.
  set_upgrade_mark(rwlock, 0);
  k_raw_rwlock_wrunlock(&rwlock->rw);
  k_raw_rwlock_rdlock(&rwlock->rw);
  k_lock_unlock(&rwlock->lk);
}

void k_rwlock_destroy(k_rwlock_t *rwlock) {
  k_raw_rwlock_destroy(&rwlock->rw);
  k_lock_destroy(&rwlock->lk);
}

kosu_rwlock_t kosu_rwlock_create(void) {
  k_rwlock_t *l = (k_rwlock_t *)kosu_malloc_impl(sizeof(*l));
  k_rwlock_init(l);
  return l;
}

void kosu_rwlock_rdlock(kosu_rwlock_t rwlock) { k_rwlock_rdlock(rwlock); }
int kosu_rwlock_tryrdlock(kosu_rwlock_t rwlock) { return k_rwlock_tryrdlock(rwlock); }
void kosu_rwlock_wrlock(kosu_rwlock_t rwlock) { k_rwlock_wrlock(rwlock); }
int kosu_rwlock_trywrlock(kosu_rwlock_t rwlock) { return k_rwlock_trywrlock(rwlock); }
void kosu_rwlock_rdunlock(kosu_rwlock_t rwlock) { k_rwlock_rdunlock(rwlock); }
void kosu_rwlock_wrunlock(kosu_rwlock_t rwlock) { k_rwlock_wrunlock(rwlock); }
void kosu_rwlock_rd2wrlock(kosu_rwlock_t rwlock) { k_rwlock_rd2wrlock(rwlock); }
void kosu_rwlock_wr2rdlock(kosu_rwlock_t rwlock) { k_rwlock_wr2rdlock(rwlock); }

void kosu_rwlock_destroy(kosu_rwlock_t rwlock) {
  if (rwlock == NULL) return;
  k_rwlock_destroy(rwlock);
  kosu_free_impl(rwlock);
}

}  // extern "C"
