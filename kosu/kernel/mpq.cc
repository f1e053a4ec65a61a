/* Message queues: the queue table, queue creation with its thread
 * hand-shake, one turn of the loop, the wait step, teardown, destroy and
 * the main queue. The call forms live in mpq_call.cc, the system calls of
 * the wait and the kick in os/linux/kernel/mpq_wait.cc. */

#include <errno.h>
#include <limits.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kernel/id_table.h"
#include "kernel/mpq_internal.h"
#include "kernel/refobj.h"
#include "kosu_log.h"
#include "kosu_mm.h"
#include "kernel/kosu_lock_internal.h"
#include "kernel/kosu_thread_internal.h"

__thread struct mp_queue *__this_q;
uint32_t mpq_cache_trim_idle_ms = 1000;

namespace {

/* Slots a cache line apart: every look-up writes its queue's slot. */
kosu::IdTable<mp_queue, MPQ_TABLE_GROW_LIMIT, 15, MPQ_CACHE_LINE> g_queues;
using QueueSlot = decltype(g_queues)::Slot;
kosu_mpq_t g_main_qid = -1;
int g_main_atexit_done;

mpq_iofd_hooks g_iofd_hooks;
mpq_task_hooks g_task_hooks;
void (*g_shrink_pools)(void);

constexpr uintptr_t kStartPending = 123;
constexpr uint32_t kMinSpinNs = 1000;
constexpr uint32_t kMaxSpinNs = 50000;
constexpr uint32_t kSpinMaxPauses = 32;
constexpr int kGatherCalls = 16;
constexpr uint64_t kGatherNs = 1000;
constexpr uint64_t kNudgeSpinNs = 40000;
constexpr uint32_t kMainFlags = KOSU_MPQ_F_SYSTEM | KOSU_MPQ_F_NOWAIT;
constexpr int kMainMax = 100000;

void set_need_kicking(mp_queue *q, int v) { q->need_kicking.store(v, std::memory_order_seq_cst); }

/* Thread exit of a thread-less queue's thread that never ran kosu_mpq_loop
 * (or left it): the queue goes with its thread instead of leaking, so calls
 * already queued still run (here, on the exiting thread) and waiters for its
 * end are released. */
struct ThreadlessGuard {
  mp_queue *q = nullptr;
  ~ThreadlessGuard();
};
thread_local ThreadlessGuard t_threadless_guard;

void q_wait_destroy(mp_queue *q, kosu_mpq_fini_t fini, void *arg);

ThreadlessGuard::~ThreadlessGuard() {
  mp_queue *cur = __this_q;
  if (!cur || cur != q || !cur->threadless || cur->looping) return;
  cur->terminated.store(1, std::memory_order_seq_cst);
  cur->exiting.store(1, std::memory_order_seq_cst);
  q_wait_destroy(cur, nullptr, nullptr);
}

void reset_frame_fields(mpq_stack *f) {
  f->prepare_calls = nullptr;
  f->err_stack_id = MPQ_STACK_ID_NONE;
  f->task_exec_err = 0;
  f->resume_calls = nullptr;
  f->prepare_calls_count = 0;
  f->task_exec_count = 0;
}

/* Builds a queue record owned by the calling thread; NULL with errno. */
mp_queue *q_create(uint32_t flags, int max, const char *name) {
  auto *q = new (kosu_calloc(1, sizeof(mp_queue))) mp_queue();
  q->q_name = name ? kosu_strdup(name) : nullptr;
  q->q_flags.store(flags, std::memory_order_relaxed);
  q->q_max = max;
  int err = mpq_os_open(q);
  if (err < 0) {
    kosu_free(q->q_name);
    kosu_free(q);
    errno = -err;
    return nullptr;
  }
  INIT_LIST_HEAD(&q->iofds);
  q->iofd_count = 0;
  mpq_init_timers(q);
  q->thrd = k_thread_self();
  q->loop_cpu.store(-1, std::memory_order_relaxed);
  q->kick_cpu.store(-1, std::memory_order_relaxed);
  k_lock_init(&q->park_lock);
  q->run_func_done_qid = -1;
  reset_frame_fields(&q->q_stack_base);
  q->q_stack_curr = &q->q_stack_base;
  q->last_idle_ts = q->last_wake_ts = kosu_tick_us();
  err = g_queues.insert(q, [](mp_queue *o, int id) {
    o->qid = id;
    o->holds = &g_queues.slot_at(g_queues.slot_of(id))->readers;
  });
  if (err < 0) {
    k_lock_destroy(&q->park_lock);
    mpq_os_close(q);
    kosu_free(q->q_name);
    kosu_free(q);
    errno = -err;
    return nullptr;
  }
  return q;
}

/* A short spin catches the next call of a busy sender without the cost of
 * a kick and a wake-up. Its length adapts: doubled when it catches a call;
 * a spin that loses stops spinning at once (on a loaded machine it only takes
 * the processor from the sender), until a sleep turns out shorter than a spin
 * would have been. True when a call came or the queue ended. */
bool idle_spin(mp_queue *q) {
  if (!mpq_spin_allowed() || q->spin_ns == 0) return false;
  uint32_t limit = q->spin_ns < kMinSpinNs ? kMinSpinNs : q->spin_ns;
  uint64_t start = mpq_spin_clock_ns();
  /* The look at the queue head backs off: each look takes the line from
   * the senders, whose next push must then fetch it back. */
  uint32_t pauses = 1;
  for (uint32_t i = 1;; i++) {
    if (mpq_has_calls(q) || mpq_terminated(q)) {
      q->spin_ns = limit * 2 > kMaxSpinNs ? kMaxSpinNs : limit * 2;
      return true;
    }
    if ((i & 15) == 0 && mpq_spin_clock_ns() - start > limit) break;
    for (uint32_t k = 0; k < pauses; k++) mpq_cpu_relax();
    if ((i & 3) == 0 && pauses < kSpinMaxPauses) pauses *= 2;
  }
  q->spin_ns = 0;
  return false;
}

/* After a nudge that no call has followed yet: the call is on its way, and a spin of a few tens
 * of microseconds costs less than the wake-up it saves. Not on the nudger's processor: there the
 * spin only keeps the nudger from queueing the call. True when a call came or the queue ended.
 */
bool nudge_spin(mp_queue *q, bool sender_here) {
  if (!q->nudged.exchange(0, std::memory_order_relaxed) || q->last_ran > 0 || sender_here ||
      !mpq_spin_allowed())
    return false;
  q->nudge_spins.fetch_add(1, std::memory_order_relaxed);
  uint64_t start = mpq_spin_clock_ns();
  for (uint32_t i = 1;; i++) {
    if (mpq_has_calls(q) || mpq_terminated(q)) return true;
    if ((i & 15) == 0 && mpq_spin_clock_ns() - start > kNudgeSpinNs) return false;
    for (int k = 0; k < 8; k++) mpq_cpu_relax();
  }
}

void gather_pause() {
  uint64_t start = mpq_spin_clock_ns();
  do {
    for (int k = 0; k < 16; k++) mpq_cpu_relax();
  } while (mpq_spin_clock_ns() - start < kGatherNs);
}

/* After a sleep: one short enough for a spin to have caught its wake-up lets
 * the queue spin again. */
void spin_after_sleep(mp_queue *q, kosu_ts_t slept_us) {
  if (q->spin_ns == 0 && slept_us * 1000 <= kMaxSpinNs) q->spin_ns = kMinSpinNs;
}

/* A burst's call objects stay cached while calls keep coming and are cut
 * back once the queue has had none for mpq_cache_trim_idle_ms (on the real
 * clock); the wait is shortened to wake for it. The new timeout. */
int trim_when_idle(mp_queue *q, int timeout) {
  if (!mpq_call_cache_over(q)) {
    q->trim_at_ns = 0;
    return timeout;
  }
  uint64_t now = mpq_spin_clock_ns();
  uint32_t idle_ms = __atomic_load_n(&mpq_cache_trim_idle_ms, __ATOMIC_RELAXED);
  if (!q->trim_at_ns) q->trim_at_ns = now + idle_ms * 1000000ull;
  if (now >= q->trim_at_ns) {
    mpq_call_cache_trim(q);
    q->trim_at_ns = 0;
    return timeout;
  }
  uint64_t left_ms = (q->trim_at_ns - now + 999999) / 1000000;
  if (timeout < 0 || static_cast<uint64_t>(timeout) > left_ms) timeout = static_cast<int>(left_ms);
  return timeout;
}

/* The look that decides the sleep: under the senders' lock, so a sender
 * either pushed before it or reads need_kicking after it. */
bool has_calls_locked(mp_queue *q) {
  mpq_lock(&q->lock);
  bool has = q->head.load(std::memory_order_relaxed) != nullptr;
  mpq_unlock(&q->lock);
  return has;
}

/* The wait step: sleeps until a kick, a descriptor or the timeout. */
int wait_step(mp_queue *q, int timeout) {
  /* A held kick never outlasts this thread's turn. */
  if (q->held_kick_n) mpq_kicks_flush(q);
  if (mpq_terminated(q)) return 0;
  int kicks = q->kick_q_count.load(std::memory_order_seq_cst);
  if (kicks <= 0 && timeout == 0 && q->iofd_count == 0) return 0;
  /* The last kick came from this processor: the sender shares it, so a
   * spin or a pause only keeps it from running, and a sleep costs it a kick
   * for every few calls it gets in. */
  const bool sender_here = q->kick_cpu.load(std::memory_order_relaxed) == sched_getcpu();
  if (q->iofd_count == 0) {
    /* A sender streams calls (they came while the last ones ran): a moment's
     * pause before the look lets them pile up, so the head line moves once
     * per batch instead of once per call. */
    if (q->streaming && q->last_ran > 0 && q->last_ran < kGatherCalls && !q->last_sync &&
        !sender_here && mpq_spin_allowed())
      gather_pause();
    /* Taken without raising need_kicking, which every sender reads and
     * would have to fetch again. */
    q->streaming = mpq_has_calls(q);
    if (q->streaming) return 0;
  }
  if (timeout != 0 && kicks <= 0 && nudge_spin(q, sender_here)) {
    if (q->iofd_count == 0) return 0;
    timeout = 0;
  }
  if (timeout != 0 && kicks <= 0 && !sender_here && idle_spin(q)) {
    /* Descriptors still get their look between calls. */
    if (q->iofd_count == 0) return 0;
    timeout = 0;
  }
  /* Instead, while its calls stream, the processor goes to it once without
   * need_kicking raised, and what it queued meanwhile is taken in one batch
   * when this thread runs again. */
  if (timeout != 0 && kicks <= 0 && q->iofd_count == 0 && q->last_ran > 0 && !q->last_sync &&
      sender_here) {
    sched_yield();
    q->loop_cpu.store(sched_getcpu(), std::memory_order_relaxed);
    if (mpq_has_calls(q) || mpq_terminated(q)) return 0;
  }
  /* Before need_kicking goes up: whoever sees the queue asleep sees the
   * cache as the trim left it. */
  if (timeout != 0) timeout = trim_when_idle(q, timeout);
  /* Either this thread sees a new call or terminate below, or its sender
   * sees need_kicking and kicks. */
  set_need_kicking(q, 1);
  if (mpq_terminated(q)) {
    set_need_kicking(q, 0);
    return 0;
  }
  if (has_calls_locked(q)) {
    set_need_kicking(q, 0);
    if (q->kick_q_count.load(std::memory_order_seq_cst) <= 0 && q->iofd_count == 0) return 0;
    timeout = 0;
    set_need_kicking(q, 1);
  }
  kosu_ts_t now = kosu_tick_us();
  q->last_load_us = now - q->last_wake_ts;
  q->last_idle_ts = now;

  return mpq_os_wait(q, timeout);
}

void poll_loop(mp_queue *q) {
  for (;;) {
    int ran = __check_and_call_funcs(q);
    q->last_ran = ran;
    if (ran) q->trim_at_ns = 0;
    q->exec_funcs_count += static_cast<uint64_t>(ran);
    q->exec_timers_count += static_cast<uint64_t>(__check_and_run_timers(q));
    if (mpq_terminated(q)) break;
    int r = wait_step(q, mpq_timers_timeout_ms(q));
    KOSU_BUG_ON(r < 0);
    q->exec_fds_count += static_cast<uint64_t>(r);
  }
  q->exiting.store(1, std::memory_order_seq_cst);
}

/* Calls that reached the queue after its last drain (appended through its
 * own pointer while fini ran): they are not run, but their functions get the
 * guard KOSU_REFOBJ_GONE so that they release what the arguments own. */
void drain_not_run(mp_queue *q) {
  for (;;) {
    q_func_obj *c = mpq_take_calls(q);
    if (!c) return;
    while (c) {
      q_func_obj *next = c->next;
      q_invoke_f(q, &c->queued_ts, KOSU_REFOBJ_GONE, -1, c->f_name, c->f, c->argc, c->argv);
      mpq_reset_task_frame(q, &c->queued_ts);
      uint32_t *sync = c->sync_obj;
      if (!sync) mpq_call_release(q, c);
      mpq_count_done(q);
      if (sync) mpq_call_post(sync);
      c = next;
    }
  }
}

void release_waiters(q_wait_entry *w) {
  while (w) {
    q_wait_entry *next = w->next; /* w lives on the waiter's stack */
    k_sync_post(&w->sync, K_SYNC_QUEUE_GONE);
    w = next;
  }
}

/* Teardown on the queue's own thread. */
void q_wait_destroy(mp_queue *q, kosu_mpq_fini_t fini, void *arg) {
  kosu_mpq_t qid = q->qid;
  g_queues.clear_slot_nowait(qid, q);
  /* Holders of a look-up (blocked senders, synchronous callers, waiters
   * registering) get their calls in and served before anything goes. A
   * look-up of another id of this slot counts in for a moment too. */
  for (int idle = 0; __atomic_load_n(q->holds, __ATOMIC_SEQ_CST) != 0;) {
    if (__check_and_call_funcs(q) > 0)
      idle = 0;
    else if (++idle < 1000)
      sched_yield();
    else
      kosu_msleep(1);
  }
  while (__check_and_call_funcs(q) > 0) {
  }
  if (fini) fini(arg);
  drain_not_run(q);
  if (__this_q == q) __this_q = nullptr;

  mpq_call_cache_fini(q);
  if (g_iofd_hooks.fini_iofds) g_iofd_hooks.fini_iofds(q);
  mpq_fini_timers(q);
  mpq_os_close(q);
  k_lock_destroy(&q->park_lock);
  kosu_free(q->ipv6_prefix_96);

  bool was_main = qid == __atomic_load_n(&g_main_qid, __ATOMIC_SEQ_CST);
  q_wait_entry *waiters = q->destroy_wait_head;
  kosu_free(q->q_name);
  kosu_free(q);
  g_queues.release_slot(qid);
  if (was_main) {
    kosu_mpq_t expect = qid;
    __atomic_compare_exchange_n(&g_main_qid, &expect, -1, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    if (g_shrink_pools) g_shrink_pools();
  }
  release_waiters(waiters);
}

struct start_rec {
  const char *name;
  kosu_mpq_init_t init;
  kosu_mpq_fini_t fini;
  void *arg;
  uint32_t flags;
  int max;
  k_sync_t sync; /* kStartPending until the thread publishes */
  int err;
  kosu_mpq_t qid;
};

void *mpq_thread_entry(void *p) {
  auto *rec = static_cast<start_rec *>(p);
  kosu_mpq_init_t init = rec->init;
  kosu_mpq_fini_t fini = rec->fini;
  void *arg = rec->arg;
  mp_queue *q = q_create(rec->flags, rec->max, rec->name);
  if (!q) {
    rec->err = errno;
    if (fini) fini(arg);
    k_sync_post(&rec->sync, 0);
    return nullptr;
  }
  q->q_arg = arg;
  q->own_tid = k_thread_self_id();
  __this_q = q;
  int stack_mark = 0;
  q->q_stack_base.stack_id = reinterpret_cast<uintptr_t>(&stack_mark);
  if (init) {
    errno = 0;
    if (init(arg) < 0) {
      rec->err = errno ? errno : EINVAL;
      q->terminated.store(1, std::memory_order_seq_cst);
      q->exiting.store(1, std::memory_order_seq_cst);
      q_wait_destroy(q, fini, arg);
      k_sync_post(&rec->sync, 0);
      return nullptr;
    }
  }
  rec->qid = q->qid;
  k_sync_post(&rec->sync, reinterpret_cast<uintptr_t>(q));
  /* rec belongs to the creator from here on. */
  const bool lends = mpq_flags(q) & KOSU_MPQ_F_LEND;
  if (lends) k_lock_lock(&q->park_lock);
  poll_loop(q);
  /* Never parked again: a borrower from here on finds parked 0 and queues. */
  if (lends) k_lock_unlock(&q->park_lock);
  q_wait_destroy(q, fini, arg);
  return nullptr;
}

int do_wait(kosu_mpq_t qid, bool destroy, bool system_check) {
  mp_queue *q = __mpq_get(qid);
  if (!q) {
    errno = EINVAL;
    return -1;
  }
  if (q == __this_q) {
    mpq_put(q);
    errno = EBUSY;
    return -1;
  }
  if (destroy && system_check && (mpq_flags(q) & KOSU_MPQ_F_SYSTEM)) {
    mpq_put(q);
    errno = EPERM;
    return -1;
  }
  q_wait_entry w;
  mpq_wait_register(q, &w);
  if (destroy) __mpq_destroy(q);
  mpq_put(q);
  mpq_wait_finish(&w);
  return 0;
}

void main_atexit(void) { kosu_main_exit_wait(); }

}  // namespace

extern "C" {

void k_mpq_init(void) {
  g_queues.init();
  __atomic_store_n(&g_main_qid, -1, __ATOMIC_SEQ_CST);
}

void mpq_set_iofd_hooks(const struct mpq_iofd_hooks *hooks) { g_iofd_hooks = *hooks; }
const struct mpq_iofd_hooks *mpq_iofd_hooks_get(void) { return &g_iofd_hooks; }

void mpq_park(struct mp_queue *q) {
  if (!(mpq_flags(q) & KOSU_MPQ_F_LEND) || q->threadless) return;
  q->parked.store(1, std::memory_order_relaxed);
  k_lock_unlock(&q->park_lock);
}

void mpq_unpark(struct mp_queue *q) {
  if (!(mpq_flags(q) & KOSU_MPQ_F_LEND) || q->threadless) return;
  k_lock_lock(&q->park_lock);
  q->parked.store(0, std::memory_order_relaxed);
}

void mpq_woken(struct mp_queue *q, int timeout) {
  kosu_ts_t now = kosu_tick_us();
  q->last_idle_us = now - q->last_idle_ts;
  if (timeout != 0) spin_after_sleep(q, q->last_idle_us);
  q->last_wake_ts = now;
  q->loop_cpu.store(sched_getcpu(), std::memory_order_relaxed);
  set_need_kicking(q, 0);
}
void mpq_set_task_hooks(const struct mpq_task_hooks *hooks) { g_task_hooks = *hooks; }
void mpq_set_shrink_pools_hook(void (*shrink)(void)) { g_shrink_pools = shrink; }

struct mp_queue *mpq_this_q(void) {
  return __this_q;
}

struct mp_queue *mpq_current_q(void) {
  if (__this_q) return __this_q;
  mp_queue *q = q_create(0, MPQ_THREADLESS_MAX, nullptr);
  if (!q) return nullptr;
  q->threadless = 1;
  int stack_mark = 0;
  q->q_stack_base.stack_id = reinterpret_cast<uintptr_t>(&stack_mark);
  __this_q = q;
  t_threadless_guard.q = q;
  return q;
}

/* The hold is the slot's reader count itself: one atomic step each way. */
struct mp_queue *__mpq_get(kosu_mpq_t qid) {
  QueueSlot *s;
  mp_queue *q = g_queues.enter(
      qid, [](mp_queue *o) { return o->qid; }, &s);
  if (!q) g_queues.leave(s);
  return q;
}

void mpq_put(struct mp_queue *q) { __atomic_sub_fetch(q->holds, 1, __ATOMIC_RELEASE); }

struct mp_queue *mpq_get_or_self(kosu_mpq_t qid) {
  mp_queue *self = __this_q;
  if (self && KOSU_ID_VALID(qid) && self->qid == qid) return self;
  return __mpq_get(qid);
}

void mpq_put_unless_self(struct mp_queue *q) {
  if (q != __this_q) mpq_put(q);
}

void mpq_reset_task_frame(struct mp_queue *q, const kosu_ts_t *queued_ts_p) {
  mpq_stack *f = q->q_stack_curr;
  if (f->prepare_calls) {
    struct list_head *list = f->prepare_calls;
    f->prepare_calls = nullptr;
    if (g_task_hooks.free_prepare_calls) g_task_hooks.free_prepare_calls(list, queued_ts_p);
  }
  f->err_stack_id = MPQ_STACK_ID_NONE;
  f->task_exec_err = 0;
  if (f->resume_calls) {
    struct resume_calls *rc = f->resume_calls;
    f->resume_calls = nullptr;
    if (g_task_hooks.resume_calls_put) g_task_hooks.resume_calls_put(rc, queued_ts_p);
  }
  f->prepare_calls_count = 0;
  f->task_exec_count = 0;
}

kosu_mpq_t __mpq_create(uint32_t flags, int pri, int max, const char *name, kosu_mpq_init_t init,
                        kosu_mpq_fini_t fini, void *arg) {
  if (max < 1 || max > KOSU_MPQ_MAX_CALLS || pri < 0 || pri > K_THREAD_PRI_MAX) {
    errno = EINVAL;
    return -1;
  }
  start_rec rec{};
  rec.name = name;
  rec.init = init;
  rec.fini = fini;
  rec.arg = arg;
  rec.flags = flags;
  rec.max = max;
  rec.qid = -1;
  k_sync_init(&rec.sync, kStartPending);
  k_thread_t th;
  int r = k_thread_create(&th, name, pri, mpq_thread_entry, &rec);
  if (r < 0) {
    k_sync_destroy(&rec.sync);
    errno = -r;
    return -1;
  }
  uintptr_t res = k_sync_wait_ne(&rec.sync, kStartPending);
  k_sync_destroy(&rec.sync);
  if (!res) {
    errno = rec.err;
    return -1;
  }
  return rec.qid;
}

kosu_mpq_t kosu_mpq_create(int pri, int max, const char *name, kosu_mpq_init_t init,
                           kosu_mpq_fini_t fini, void *arg) {
  return __mpq_create(0, pri, max, name, init, fini, arg);
}

kosu_mpq_t kosu_mpq_create_flags(int flags, int pri, int max, const char *name,
                                 kosu_mpq_init_t init, kosu_mpq_fini_t fini, void *arg) {
  if (flags < 0 || flags > 0xFFFF) {
    errno = EINVAL;
    return -1;
  }
  return __mpq_create(static_cast<uint32_t>(flags), pri, max, name, init, fini, arg);
}

kosu_mpq_t kosu_mpq_this(void) { return __this_q ? __this_q->qid : -1; }

kosu_mpq_t kosu_mpq_current(void) {
  mp_queue *q = mpq_current_q();
  return q ? q->qid : -1;
}

/* Serves a thread-less queue until it is destroyed. A queue with a thread of
 * its own already runs its loop, so the call does nothing there (a nested
 * loop would tear the queue down under the running call). */
void kosu_mpq_loop(void) {
  mp_queue *q = __this_q;
  if (!q || !q->threadless || q->looping) return;
  q->looping = 1;
  poll_loop(q);
  q_wait_destroy(q, nullptr, nullptr);
}

int kosu_mpq_get_flags(kosu_mpq_t qid) {
  mp_queue *q = mpq_get_or_self(qid);
  if (!q) {
    errno = EINVAL;
    return -1;
  }
  int flags = static_cast<int>(mpq_flags(q));
  mpq_put_unless_self(q);
  return flags;
}

/* The event-wake-up bit and the system bit are fixed at creation: flipping
 * the first would make kicks miss a sleeping queue, the second would let a
 * pool's queue be destroyed by id. */
int kosu_mpq_change_flags(kosu_mpq_t qid, int bit_op, int bits) {
  mp_queue *q = mpq_get_or_self(qid);
  if (!q) {
    errno = EINVAL;
    return -1;
  }
  constexpr uint32_t kFixed = KOSU_MPQ_F_EVENT | KOSU_MPQ_F_SYSTEM;
  mpq_lock(&q->lock);
  uint32_t old = q->q_flags.load(std::memory_order_relaxed);
  uint32_t b = static_cast<uint32_t>(bits);
  uint32_t nv = old;
  switch (bit_op) {
    case 0:
      nv = old | b;
      break;
    case 1:
      nv = old & b;
      break;
    case 2:
      nv = old ^ b;
      break;
    default:
      break;
  }
  nv = (nv & ~kFixed) | (old & kFixed);
  q->q_flags.store(nv, std::memory_order_relaxed);
  mpq_unlock(&q->lock);
  mpq_put_unless_self(q);
  return 0;
}

int kosu_mpq_queued_count(kosu_mpq_t qid) {
  mp_queue *q = mpq_get_or_self(qid);
  if (!q) {
    errno = EINVAL;
    return -1;
  }
  int n = mpq_count_read(q);
  mpq_put_unless_self(q);
  return n;
}

/* Never called by the queue's own thread, which sees its new calls before it
 * next sleeps. */
void mp_kick_q(struct mp_queue *q) {
  /* Pairs with the loop's need_kicking store before its look at terminated
   * (both seq_cst); a sender's push pairs under the senders' lock instead. */
  if (!q->need_kicking.load(std::memory_order_seq_cst)) return;
  mpq_kick_asleep(q);
}

void mpq_kick_asleep(struct mp_queue *q) {
  /* One undrained kick already wakes the queue; more would only cost
   * system calls. */
  if (q->kick_q_count.load(std::memory_order_seq_cst) > 0) return;
  if (q->kick_q_count.fetch_add(1, std::memory_order_seq_cst) > 0) {
    q->kick_q_count.fetch_sub(1, std::memory_order_seq_cst);
    return;
  }
  q->kick_cpu.store(sched_getcpu(), std::memory_order_relaxed);
  if (mpq_os_kick(q) < 0)
    q->kick_q_count.fetch_sub(1, std::memory_order_seq_cst);
  else
    q->kicks_sent.fetch_add(1, std::memory_order_relaxed);
}

void mpq_kicks_hold(struct mp_queue *self) { self->kick_hold++; }

void mpq_kicks_release(struct mp_queue *self) {
  if (self->kick_hold > 0 && --self->kick_hold == 0) mpq_kicks_flush(self);
}

bool mpq_kick_or_hold(struct mp_queue *self, struct mp_queue *q) {
  if (!self || !self->kick_hold) return true;
  for (int i = 0; i < self->held_kick_n; i++)
    if (self->held_kicks[i] == q->qid) return false;
  if (self->held_kick_n == static_cast<int>(sizeof(self->held_kicks) / sizeof(self->held_kicks[0])))
    return true;
  self->held_kicks[self->held_kick_n++] = q->qid;
  return false;
}

/* need_kicking is loaded again (seq_cst) after the push, as for a quiet call's later wake: a
 * queue that woke meanwhile finds the call before it next sleeps. */
void mpq_kicks_flush(struct mp_queue *self) {
  const int n = self->held_kick_n;
  self->held_kick_n = 0;
  for (int i = 0; i < n; i++) {
    mp_queue *q = __mpq_get(self->held_kicks[i]);
    if (!q) continue;
    mp_kick_q(q);
    mpq_put(q);
  }
}

uint32_t mpq_kicks_sent(kosu_mpq_t qid) {
  mp_queue *q = __mpq_get(qid);
  if (!q) return 0;
  const uint32_t n = q->kicks_sent.load(std::memory_order_relaxed);
  mpq_put(q);
  return n;
}

int kosu_mpq_nudge(kosu_mpq_t qid) {
  mp_queue *q = __mpq_get(qid);
  if (!q) {
    errno = EINVAL;
    return -1;
  }
  /* Under a hold the call follows before the kick goes: no spin for it. */
  if (q != __this_q && q->need_kicking.load(std::memory_order_seq_cst) &&
      mpq_kick_or_hold(__this_q, q)) {
    q->nudged.store(1, std::memory_order_relaxed);
    mp_kick_q(q);
  }
  mpq_put(q);
  return 0;
}

int kosu_mpq_wake(kosu_mpq_t qid) {
  mp_queue *q = __mpq_get(qid);
  if (!q) {
    errno = EINVAL;
    return -1;
  }
  if (q != __this_q && mpq_kick_or_hold(__this_q, q)) mp_kick_q(q);
  mpq_put(q);
  return 0;
}

void __mpq_destroy(struct mp_queue *q) {
  q->terminated.store(1, std::memory_order_seq_cst);
  mp_queue *self = __this_q;
  if (q != self) mp_kick_q(q);
  if (self) {
    /* A sender of the destroyed queue that waits for room here must see its
     * own queue terminated (EINTR) rather than wait for this queue. */
    mpq_lock(&self->lock);
    int waiting = self->wait_q_count.load(std::memory_order_seq_cst);
    if (waiting > 0) {
      self->room_word.store(self->room_word.load(std::memory_order_relaxed) + 1,
                            std::memory_order_relaxed);
      mpq_os_word_wake_some(reinterpret_cast<uint32_t *>(&self->room_word), waiting);
    }
    mpq_unlock(&self->lock);
  }
}

void mpq_wait_register(struct mp_queue *q, struct q_wait_entry *w) {
  w->next = nullptr;
  w->w_thrd = q->thrd;
  w->w_tid = q->own_tid;
  k_sync_init(&w->sync, 0);
  mpq_lock(&q->lock);
  if (q->destroy_wait_tail)
    q->destroy_wait_tail->next = w;
  else
    q->destroy_wait_head = w;
  q->destroy_wait_tail = w;
  mpq_unlock(&q->lock);
}

void mpq_wait_finish(struct q_wait_entry *w) {
  k_sync_wait_eq(&w->sync, K_SYNC_QUEUE_GONE);
  k_sync_destroy(&w->sync);
  // The queue is gone a moment before its thread: whoever waited for the end counts threads
  // right after, so the wait lasts until the thread has left too.
  if (w->w_tid) mpq_os_wait_thread_gone(w->w_tid);
}

int kosu_mpq_destroy(kosu_mpq_t qid) {
  mp_queue *q = __mpq_get(qid);
  if (!q) {
    errno = EINVAL;
    return -1;
  }
  if (mpq_flags(q) & KOSU_MPQ_F_SYSTEM) {
    mpq_put(q);
    errno = EPERM;
    return -1;
  }
  __mpq_destroy(q);
  mpq_put(q);
  return 0;
}

int kosu_mpq_destroy_wait(kosu_mpq_t qid) { return do_wait(qid, true, true); }
int kosu_mpq_wait(kosu_mpq_t qid) { return do_wait(qid, false, false); }

/* A failed start gives the main id back, so the start may be retried. */
int kosu_main_start(int pri, kosu_mpq_init_t init, kosu_mpq_fini_t fini, void *arg) {
  kosu_mpq_t expect = -1;
  if (!__atomic_compare_exchange_n(&g_main_qid, &expect, 0, false, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST)) {
    errno = EEXIST;
    return -1;
  }
  kosu_mpq_t qid = __mpq_create(kMainFlags, pri, kMainMax, "kosu_main", init, fini, arg);
  if (!KOSU_ID_VALID(qid)) {
    int err = errno;
    __atomic_store_n(&g_main_qid, -1, __ATOMIC_SEQ_CST);
    errno = err;
    return -1;
  }
  expect = 0;
  __atomic_compare_exchange_n(&g_main_qid, &expect, qid, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  if (!__atomic_exchange_n(&g_main_atexit_done, 1, __ATOMIC_SEQ_CST)) atexit(main_atexit);
  return 0;
}

kosu_mpq_t kosu_mpq_main(void) { return __atomic_load_n(&g_main_qid, __ATOMIC_SEQ_CST); }

int kosu_main_exit(void) {
  mp_queue *q = __mpq_get(kosu_mpq_main());
  if (!q) {
    errno = EINVAL;
    return -1;
  }
  __mpq_destroy(q);
  mpq_put(q);
  return 0;
}

int kosu_main_exit_wait(void) { return do_wait(kosu_mpq_main(), true, false); }
int kosu_main_wait(void) { return do_wait(kosu_mpq_main(), false, false); }

int kosu_mpq_is_main(void) {
  mp_queue *q = __this_q;
  return (q && q->qid == kosu_mpq_main()) ? 1 : 0;
}

void kosu_shrink_resources(void) {
  if (g_shrink_pools) g_shrink_pools();
}

uint32_t mpq_table_count(void) { return g_queues.count(); }

}  // extern "C"
