/* Queued and synchronous calls: appending with back-pressure, running a
 * turn's calls with their reference-object guards and done queues, inline
 * calls on the caller's own queue, and the running-call context. */

#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "kernel/mpq_internal.h"
#include "kernel/refobj.h"
#include "kosu_log.h"
#include "kosu_mm.h"
#include "kosu_utils.h"
#include "kernel/kosu_lock_internal.h"

namespace {

kosu_perf_f_t g_perf;

constexpr size_t round8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

kosu_perf_f_t perf_hook() { return __atomic_load_n(&g_perf, __ATOMIC_ACQUIRE); }

bool cache_sized(const q_func_obj *c) { return c->alloc_size == MPQ_CALL_CACHE_SIZE; }

/* A synchronous caller spins this long for the result before it sleeps:
 * a short call comes back well within it, and the caller is blocked
 * anyway. Not on a single processor, where the spin only delays the queue. */
constexpr uint64_t kCallSpinNs = 20000;
thread_local uint32_t t_call_word;

void call_wait(uint32_t *w, bool spin) {
  if (spin) {
    uint64_t start = 0;
    for (uint32_t i = 0;; i++) {
      if (__atomic_load_n(w, __ATOMIC_ACQUIRE) == MPQ_CALL_DONE) return;
      if ((i & 63) == 63) {
        uint64_t now = mpq_spin_clock_ns();
        if (!start)
          start = now;
        else if (now - start > kCallSpinNs)
          break;
      }
      mpq_cpu_relax();
    }
  }
  uint32_t expect = MPQ_CALL_PENDING;
  if (!__atomic_compare_exchange_n(w, &expect, MPQ_CALL_SLEEPING, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE))
    return; /* done meanwhile */
  while (__atomic_load_n(w, __ATOMIC_ACQUIRE) != MPQ_CALL_DONE)
    mpq_os_word_wait(w, MPQ_CALL_SLEEPING);
}

/* Objects in the cache or on their way to it (cache_taken is read without
 * the senders' lock, so this may run high for a moment, never low). */
uint32_t cache_held(mp_queue *q) {
  return q->cache_handed + static_cast<uint32_t>(q->spent_count) -
         q->cache_taken.load(std::memory_order_relaxed);
}

void spent_return(mp_queue *q);

/* Keeps a spent object for the cache (queue thread only). The bound is
 * checked against the last look at cache_taken, which can only run high:
 * the line the senders write for every call is read again only near the
 * bound, not for every call run. */
void spent_add(mp_queue *q, q_func_obj *c) {
  if (!cache_sized(c)) {
    kosu_free(c);
    return;
  }
  if (q->cache_handed + static_cast<uint32_t>(q->spent_count) - q->taken_seen >=
      MPQ_CALL_CACHE_MAX) {
    q->taken_seen = q->cache_taken.load(std::memory_order_relaxed);
    if (cache_held(q) >= MPQ_CALL_CACHE_MAX) {
      kosu_free(c);
      return;
    }
  }
  c->next = q->spent_head;
  if (!q->spent_head) q->spent_tail = c;
  q->spent_head = c;
  /* Senders refill the queue while a long batch runs: they get the spent
   * objects in chunks rather than allocate while the batch lasts. */
  if (++q->spent_count >= MPQ_CALL_SPENT_CHUNK) spent_return(q);
}

/* Hands the spent objects to the senders without their lock: a sender only
 * ever takes the whole returned chain, so the push cannot race a pop of a
 * single node (no ABA). */
void spent_return(mp_queue *q) {
  if (!q->spent_head) return;
  q_func_obj *old = q->free_returned.load(std::memory_order_relaxed);
  do {
    q->spent_tail->next = old;
  } while (!q->free_returned.compare_exchange_weak(old, q->spent_head, std::memory_order_release,
                                                   std::memory_order_relaxed));
  q->cache_handed += static_cast<uint32_t>(q->spent_count);
  q->spent_head = q->spent_tail = nullptr;
  q->spent_count = 0;
}

/* How far down the senders' free list its objects are fetched ahead: a
 * miss takes several calls' time. */
constexpr int kCacheAhead = 6;

void prefetch_call_obj(const q_func_obj *c) {
  mpq_prefetch_write(c);
  mpq_prefetch_write(reinterpret_cast<const char *>(c) + 64);
}

/* Under q->lock: a cached object, or NULL. */
q_func_obj *cache_take_locked(mp_queue *q) {
  q_func_obj *c = q->free_calls;
  if (!c) {
    c = q->free_returned.exchange(nullptr, std::memory_order_acquire);
    if (!c) return nullptr;
    q_func_obj *a = c;
    prefetch_call_obj(a);
    for (int i = 0; i < kCacheAhead && a->next; i++) {
      a = a->next;
      prefetch_call_obj(a);
    }
    q->free_ahead = a;
  }
  /* free_ahead is at or past c: it moves one step per object taken, its
   * line fetched kCacheAhead takes ago. */
  if (q->free_ahead == c) {
    q->free_ahead = c->next;
  } else if (q_func_obj *a = q->free_ahead->next) {
    prefetch_call_obj(a);
    q->free_ahead = a;
  }
  __atomic_store_n(&q->free_calls, c->next, __ATOMIC_RELAXED);
  q->cache_taken.store(q->cache_taken.load(std::memory_order_relaxed) + 1,
                       std::memory_order_relaxed);
  return c;
}

/* Under q->lock: gives back an object that could not be queued. */
void cache_untake_locked(mp_queue *q, q_func_obj *c) {
  c->next = q->free_calls;
  __atomic_store_n(&q->free_calls, c, __ATOMIC_RELAXED);
  if (!q->free_ahead) q->free_ahead = c;
  q->cache_taken.store(q->cache_taken.load(std::memory_order_relaxed) - 1,
                       std::memory_order_relaxed);
}

/* Under q->lock: an upper bound of the queued calls, exact when it reaches
 * the limit. */
uint32_t queued_locked(mp_queue *q) {
  uint32_t n = q->added_count.load(std::memory_order_relaxed) - q->done_seen;
  if (n < static_cast<uint32_t>(q->q_max)) return n;
  q->done_seen = q->done_count.load(std::memory_order_seq_cst);
  return q->added_count.load(std::memory_order_relaxed) - q->done_seen;
}

void free_chain(q_func_obj *c) {
  while (c) {
    q_func_obj *next = c->next;
    kosu_free(c);
    c = next;
  }
}

/* The body of q_invoke_f, inlined where the queue runs its calls. */
inline __attribute__((always_inline)) void invoke_f(mp_queue *q, const kosu_ts_t *queued_ts,
                                                    kosu_refobj_t guard, kosu_mpq_t done_qid,
                                                    const char *f_name, void *f, uintptr_t raw_argc,
                                                    uintptr_t *argv) {
  kosu_mpq_t saved_dq = q->run_func_done_qid;
  refobj_stack_node *saved_robj = q->run_func_refobj;
  uintptr_t saved_argc = q->run_func_argc;
  uintptr_t *saved_argv = q->run_func_argv;
  refobj_stack_node node = {guard, saved_robj};
  q->run_func_done_qid = done_qid;
  q->run_func_refobj = &node;
  q->run_func_argc = raw_argc;
  q->run_func_argv = argv;

  kosu_ts_t start = perf_hook() ? kosu_tick_us() : 0;
  if (raw_argc & MPQ_DATA_FORM_BIT)
    reinterpret_cast<kosu_mpq_func_data_t>(f)(queued_ts, guard, raw_argc & ~MPQ_DATA_FORM_BIT,
                                              argv);
  else
    reinterpret_cast<kosu_mpq_func_argv_t>(f)(queued_ts, guard, raw_argc, argv);
  kosu_perf_f_t perf = perf_hook();
  if (perf) {
    kosu_ts_t now = kosu_tick_us();
    perf(f_name, guard == KOSU_REFOBJ_GONE, static_cast<uint32_t>(start - *queued_ts * 1000),
         static_cast<uint32_t>(now - start));
  }

  q->run_func_done_qid = saved_dq;
  q->run_func_refobj = saved_robj;
  q->run_func_argc = saved_argc;
  q->run_func_argv = saved_argv;
}

/* As mpq_reset_task_frame, with the calls left out for a frame that holds
 * nothing to release (the common case). */
inline void reset_frame(mp_queue *q, const kosu_ts_t *queued_ts) {
  mpq_stack *f = q->q_stack_curr;
  if (f->prepare_calls || f->resume_calls) {
    mpq_reset_task_frame(q, queued_ts);
    return;
  }
  f->err_stack_id = MPQ_STACK_ID_NONE;
  f->task_exec_err = 0;
  f->prepare_calls_count = 0;
  f->task_exec_count = 0;
}

/* Each wait gets one wake-up: a sender that has been woken but not yet run
 * finds more room when it does, instead of this thread taking the lock for
 * every call meanwhile. */
void wake_room_waiters(mp_queue *q) {
  uint32_t gen = q->wait_q_gen.load(std::memory_order_acquire);
  if (gen == q->woken_gen) return;
  mpq_lock(&q->lock);
  q->room_word.store(q->room_word.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  mpq_os_word_wake_some(reinterpret_cast<uint32_t *>(&q->room_word),
                        gen - q->woken_gen == 1 ? 1 : INT_MAX);
  mpq_unlock(&q->lock);
  q->woken_gen = gen;
}

void run_one(mp_queue *q, q_func_obj *c) {
  kosu_refobj_t guard = KOSU_ID_VALID(c->ref) ? mpq_invoke_refobj_get(c->ref) : nullptr;
  invoke_f(q, &c->queued_ts, guard, c->done_qid, c->f_name, c->f, c->argc, c->argv);
  if (guard) mpq_invoke_refobj_put(guard);
  if (KOSU_ID_VALID(c->done_qid) && guard != KOSU_REFOBJ_GONE) {
    mp_queue *dq = __mpq_get(c->done_qid);
    if (dq) {
      size_t len = (c->argc & MPQ_DATA_FORM_BIT) ? (c->argc & ~MPQ_DATA_FORM_BIT)
                                                 : c->argc * sizeof(uintptr_t);
      mpq_add_call(dq, MPQ_ADD_NO_FAIL, -1, c->ref, c->f_name, c->f, c->argc, c->argv, len);
      mpq_put(dq);
    } else {
      /* The done queue is gone: one more run here lets f release its words. */
      q_invoke_f(q, &c->queued_ts, KOSU_REFOBJ_GONE, -1, c->f_name, c->f, c->argc, c->argv);
    }
  }
  reset_frame(q, &c->queued_ts);
  uint32_t *sync = c->sync_obj;
  q->last_sync = sync != nullptr;
  if (!sync) spent_add(q, c);
  /* Only this thread writes done_count: a plain store, with no fence per
   * call (the turn's end has one, see room_check). */
  q->done_count.store(q->done_count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  if (sync) mpq_call_post(sync);
  /* A waiting sender is woken once an eighth of the queue is free (or at
   * the turn's end), not for each slot: woken for one, it would fill it and
   * wait again, a sleep and a wake-up per call. */
  if (q->wait_q_count.load(std::memory_order_acquire) > 0) {
    uint32_t queued = q->added_count.load(std::memory_order_relaxed) -
                      q->done_count.load(std::memory_order_relaxed);
    uint32_t chunk = q->q_max >= 8 ? static_cast<uint32_t>(q->q_max) / 8 : 1;
    if (queued + chunk <= static_cast<uint32_t>(q->q_max)) wake_room_waiters(q);
  }
}

/* At a turn's end: the fence and the load pair with the waiting sender's
 * wait_q_count increment and reload of done_count (both seq_cst), so either
 * the sender sees the room made in the turn or this thread sees it waiting. */
void room_check(mp_queue *q) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (q->wait_q_count.load(std::memory_order_acquire) > 0) wake_room_waiters(q);
}

/* A synchronous call on the caller's own queue: runs at once in a fresh task
 * frame, with its own running-call context. */
void invoke_inline(mp_queue *q, kosu_ref_t ref, const char *f_name, void *f, uintptr_t raw_argc,
                   uintptr_t *argv) {
  kosu_ts_t ts = kosu_tick_now();
  mpq_stack frame;
  memset(&frame, 0, sizeof(frame));
  frame.stack_id = q->q_stack_curr->stack_id;
  frame.err_stack_id = MPQ_STACK_ID_NONE;
  mpq_stack *saved = q->q_stack_curr;
  q->q_stack_curr = &frame;
  kosu_refobj_t guard = mpq_invoke_refobj_get(ref);
  q_invoke_f(q, &ts, guard, -1, f_name, f, raw_argc, argv);
  mpq_invoke_refobj_put(guard);
  mpq_reset_task_frame(q, &ts);
  q->q_stack_curr = saved;
}

/* The forms below are thin layers over mpq_add_call: inlined into each
 * public entry, so a queued call pays one call frame, not five. */
#define MPQ_FORM inline __attribute__((always_inline))

MPQ_FORM int add_or_invoke(mp_queue *q, bool sync, kosu_mpq_t dq, kosu_ref_t ref,
                           const char *f_name, void *f, uintptr_t raw_argc, const void *src,
                           size_t len) {
  KOSU_BUG_ON(sync && KOSU_ID_VALID(dq));
  if (sync && q == __this_q) {
    invoke_inline(q, ref, f_name, f, raw_argc,
                  const_cast<uintptr_t *>(static_cast<const uintptr_t *>(src)));
    return 0;
  }
  return mpq_add_call(q, sync ? MPQ_ADD_SYNC : MPQ_ADD_ASYNC, dq, ref, f_name, f, raw_argc, src,
                      len);
}

MPQ_FORM int check_words(const void *f, uintptr_t argc, const uintptr_t *argv) {
  if (argc > KOSU_MPQ_MAX_ARGS) return -E2BIG;
  if (!f || (argc && !argv)) return -EINVAL;
  return 0;
}

int check_data(const void *f, size_t len, const void *data) {
  if (len > KOSU_MPQ_MAX_DATA) return -EMSGSIZE;
  if (!f || (len && !data)) return -EINVAL;
  return 0;
}

int fail(int err) {
  errno = -err;
  return -1;
}

enum class Kind { Queue, TryQueue, QuietQueue, Call, Run };

/* The id forms. Queue forms always look the target up; call and run forms
 * use the caller's own queue directly. */
MPQ_FORM int by_id(Kind kind, kosu_mpq_t qid, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                   void *f, uintptr_t raw_argc, const void *src, size_t len) {
  const bool queue = kind == Kind::Queue || kind == Kind::TryQueue || kind == Kind::QuietQueue;
  mp_queue *q = queue ? __mpq_get(qid) : mpq_get_or_self(qid);
  if (!q) return fail(-EINVAL);
  bool sync = kind == Kind::Call || (kind == Kind::Run && q == __this_q);
  int r = kind == Kind::TryQueue || kind == Kind::QuietQueue
              ? mpq_add_call(q, kind == Kind::TryQueue ? MPQ_ADD_TRY : MPQ_ADD_QUIET, dq, ref,
                             f_name, f, raw_argc, src, len)
              : add_or_invoke(q, sync, dq, ref, f_name, f, raw_argc, src, len);
  if (queue)
    mpq_put(q);
  else
    mpq_put_unless_self(q);
  return r < 0 ? fail(r) : 0;
}

MPQ_FORM int by_id_argv(Kind kind, kosu_mpq_t qid, kosu_mpq_t dq, kosu_ref_t ref,
                        const char *f_name, kosu_mpq_func_argv_t f, uintptr_t argc,
                        uintptr_t *argv) {
  int err = check_words(reinterpret_cast<void *>(f), argc, argv);
  if (err) return fail(err);
  return by_id(kind, qid, dq, ref, f_name, reinterpret_cast<void *>(f), argc, argv,
               argc * sizeof(uintptr_t));
}

MPQ_FORM int by_id_args(Kind kind, kosu_mpq_t qid, kosu_mpq_t dq, kosu_ref_t ref,
                        const char *f_name, kosu_mpq_func_argv_t f, uintptr_t argc, va_list args) {
  if (argc > KOSU_MPQ_MAX_ARGS) return fail(-E2BIG);
  uintptr_t words[KOSU_MPQ_MAX_ARGS];
  for (uintptr_t i = 0; i < argc; i++) words[i] = va_arg(args, uintptr_t);
  return by_id_argv(kind, qid, dq, ref, f_name, f, argc, words);
}

MPQ_FORM int by_id_data(Kind kind, kosu_mpq_t qid, kosu_mpq_t dq, kosu_ref_t ref,
                        const char *f_name, kosu_mpq_func_data_t f, size_t len, void *data) {
  int err = check_data(reinterpret_cast<void *>(f), len, data);
  if (err) return fail(err);
  return by_id(kind, qid, dq, ref, f_name, reinterpret_cast<void *>(f), len | MPQ_DATA_FORM_BIT,
               data, len);
}

int ptr_argv(mp_queue *q, bool sync, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
             kosu_mpq_func_argv_t f, uintptr_t argc, uintptr_t *argv) {
  int err = check_words(reinterpret_cast<void *>(f), argc, argv);
  if (err) return err;
  return add_or_invoke(q, sync, dq, ref, f_name, reinterpret_cast<void *>(f), argc, argv,
                       argc * sizeof(uintptr_t));
}

}  // namespace

extern "C" {

int mpq_add_call(struct mp_queue *q, int mode, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                 void *f, uintptr_t raw_argc, const void *src, size_t len) {
  mp_queue *self = __this_q;
  if (self && KOSU_ID_VALID(dq) && dq == self->qid && mpq_exiting(self)) return -EPERM;

  q_func_obj sync_call;
  uint32_t *sync = nullptr;
  q_func_obj *c = nullptr;
  /* Stamped before the lock, which covers the cache, the room check, the
   * count and the push. */
  kosu_ts_t now = kosu_tick_now_stamp();
  /* Header, copied words or block, then the name: one allocation, or a
   * cached object when the call fits the common size. Only the perf hook
   * reads the name, and it can be installed only while no queue exists, so
   * without it the copy is left out. */
  size_t body = round8(len);
  size_t nlen = mode != MPQ_ADD_SYNC && f_name && perf_hook() ? strlen(f_name) + 1 : 0;
  size_t total = sizeof(q_func_obj) + body + nlen;
  bool cacheable = mode != MPQ_ADD_SYNC && total <= MPQ_CALL_CACHE_SIZE;
  /* The call is filled and pushed under the lock, so an object that must be
   * allocated is allocated before it. */
  q_func_obj *fresh = nullptr;
  if (mode != MPQ_ADD_SYNC && !cacheable) {
    fresh = static_cast<q_func_obj *>(kosu_malloc(total));
    fresh->alloc_size = static_cast<uint32_t>(total);
  }

  mpq_lock(&q->lock);
  if (cacheable) c = cache_take_locked(q);
  int err = 0;
  if (mode != MPQ_ADD_NO_FAIL) {
    while (queued_locked(q) >= static_cast<uint32_t>(q->q_max)) {
      if ((mpq_flags(q) & KOSU_MPQ_F_NOWAIT) || mode == MPQ_ADD_TRY) { /* flags: under q->lock */
        err = -EAGAIN;
        break;
      }
      /* Only this thread could make room on its own queue, so waiting would
       * never end: the call goes in beyond the limit instead. */
      if (q == self) break;
      if (self && mpq_terminated(self)) {
        err = -EINTR;
        break;
      }
      q->wait_q_gen.store(q->wait_q_gen.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
      q->wait_q_count.fetch_add(1, std::memory_order_seq_cst);
      q->done_seen = q->done_count.load(std::memory_order_seq_cst);
      if (q->added_count.load(std::memory_order_relaxed) - q->done_seen <
          static_cast<uint32_t>(q->q_max)) {
        q->wait_q_count.fetch_sub(1, std::memory_order_seq_cst);
        break;
      }
      uint32_t room = q->room_word.load(std::memory_order_relaxed);
      mpq_unlock(&q->lock);
      /* The queue may be asleep on a kick this thread still holds. */
      if (self && self->held_kick_n) mpq_kicks_flush(self);
      mpq_os_word_wait(reinterpret_cast<uint32_t *>(&q->room_word), room);
      mpq_lock(&q->lock);
      q->wait_q_count.fetch_sub(1, std::memory_order_seq_cst);
    }
  }
  if (err) {
    if (c) cache_untake_locked(q, c);
    mpq_unlock(&q->lock);
    kosu_free(fresh);
    return err;
  }
  /* Counted before the call is visible, so the queued number never drops
   * below zero. */
  q->added_count.store(q->added_count.load(std::memory_order_relaxed) + 1,
                       std::memory_order_relaxed);
  if (mode == MPQ_ADD_SYNC) {
    c = &sync_call;
    sync = &t_call_word;
    __atomic_store_n(sync, MPQ_CALL_PENDING, __ATOMIC_RELAXED);
  } else if (!c && !fresh) {
    /* The cache ran dry: the allocation is not made under the lock, the
     * call (already counted) is pushed in a second turn. */
    mpq_unlock(&q->lock);
    fresh = static_cast<q_func_obj *>(kosu_malloc(MPQ_CALL_CACHE_SIZE));
    fresh->alloc_size = MPQ_CALL_CACHE_SIZE;
    mpq_lock(&q->lock);
  }
  if (!c) c = fresh;
  if (sync) {
    c->f_name = f_name;
    c->argv = const_cast<uintptr_t *>(static_cast<const uintptr_t *>(src));
    c->sync_obj = sync;
    c->alloc_size = 0;
  } else {
    c->argv = reinterpret_cast<uintptr_t *>(c + 1);
    if (raw_argc & MPQ_DATA_FORM_BIT) {
      if (len) memcpy(c->argv, src, len);
    } else {
      /* A few words: a loop, not a call. */
      const uintptr_t *w = static_cast<const uintptr_t *>(src);
      for (uintptr_t i = 0; i < raw_argc; i++) c->argv[i] = w[i];
    }
    if (nlen) {
      char *name = reinterpret_cast<char *>(c->argv) + body;
      memcpy(name, f_name, nlen);
      c->f_name = name;
    } else {
      c->f_name = nullptr;
    }
    c->sync_obj = nullptr;
  }
  c->done_qid = dq;
  c->ref = ref;
  c->f = f;
  c->argc = raw_argc;
  c->queued_ts = now;

  /* A sender's calls are pushed in its order (under `lock`, which orders the
   * push before a later look of the queue's thread, and need_kicking, raised
   * before that look, before this load); the queue's thread takes the whole
   * stack and reverses it. */
  c->next = q->head.load(std::memory_order_relaxed);
  q->head.store(c, std::memory_order_relaxed);
  const bool kick =
      q != self && mode != MPQ_ADD_QUIET && q->need_kicking.load(std::memory_order_relaxed);
  mpq_unlock(&q->lock);

  /* A synchronous call is waited for: its kick is never held, nor the others then. */
  if (kick && (sync || mpq_kick_or_hold(self, q))) mpq_kick_asleep(q);
  if (sync && self && self->held_kick_n) mpq_kicks_flush(self);
  /* On the processor where the queue's thread last ran, a spin would only
   * keep it from running the call. */
  if (sync)
    call_wait(sync,
              mpq_spin_allowed() && q->loop_cpu.load(std::memory_order_relaxed) != sched_getcpu());
  return 0;
}

/* glibc's adaptive mutex spins about this long before it sleeps. */
constexpr int kLockSpins = 100;

void mpq_lock_contended(std::atomic<uint32_t> *w) {
  if (mpq_spin_allowed()) {
    for (int i = 0; i < kLockSpins; i++) {
      uint32_t v = w->load(std::memory_order_relaxed);
      if (v == 0 &&
          w->compare_exchange_weak(v, 1, std::memory_order_acquire, std::memory_order_relaxed))
        return;
      if (v == 2) break;
      mpq_cpu_relax();
    }
  }
  /* 2 from here on: whoever leaves the lock then wakes a sleeper. */
  while (w->exchange(2, std::memory_order_acquire) != 0)
    mpq_os_word_wait(reinterpret_cast<uint32_t *>(w), 2);
}

void mpq_call_post(uint32_t *w) {
  if (__atomic_exchange_n(w, MPQ_CALL_DONE, __ATOMIC_ACQ_REL) == MPQ_CALL_SLEEPING)
    mpq_os_word_wake(w);
}

int mpq_spin_allowed(void) {
  static const bool multi = kosu_processors_count() > 1;
  return multi;
}

uint64_t mpq_spin_clock_ns(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

/* On q's own thread. */
void mpq_call_release(struct mp_queue *q, struct q_func_obj *c) { spent_add(q, c); }

void mpq_call_cache_fini(struct mp_queue *q) {
  free_chain(q->free_calls);
  q->free_calls = nullptr;
  q->free_ahead = nullptr;
  free_chain(q->free_returned);
  q->free_returned.store(nullptr, std::memory_order_relaxed);
  free_chain(q->spent_head);
  q->spent_head = q->spent_tail = nullptr;
  q->spent_count = 0;
}

int mpq_call_cache_over(struct mp_queue *q) { return cache_held(q) > MPQ_CALL_CACHE_KEEP; }

void mpq_call_cache_trim(struct mp_queue *q) {
  while (q->spent_head && cache_held(q) > MPQ_CALL_CACHE_KEEP) {
    q_func_obj *c = q->spent_head;
    q->spent_head = c->next;
    if (!q->spent_head) q->spent_tail = nullptr;
    q->spent_count--;
    kosu_free(c);
  }
  if (cache_held(q) <= MPQ_CALL_CACHE_KEEP) return;
  /* Senders take the returned chain only as a whole, so it can be taken
   * back, cut, and the rest handed out again. */
  q_func_obj *c = q->free_returned.exchange(nullptr, std::memory_order_acquire);
  while (c && cache_held(q) > MPQ_CALL_CACHE_KEEP) {
    q_func_obj *next = c->next;
    kosu_free(c);
    q->cache_handed--;
    c = next;
  }
  while (c) {
    q_func_obj *next = c->next;
    c->next = q->spent_head;
    if (!q->spent_head) q->spent_tail = c;
    q->spent_head = c;
    q->spent_count++;
    q->cache_handed--;
    c = next;
  }
  spent_return(q);
  if (cache_held(q) <= MPQ_CALL_CACHE_KEEP) return;
  /* A sender may have taken the whole returned chain just before: cut the
   * senders' list too, so a burst's objects do not stay for good. */
  mpq_lock(&q->lock);
  q_func_obj *f = q->free_calls;
  while (f && cache_held(q) > MPQ_CALL_CACHE_KEEP) {
    q_func_obj *next = f->next;
    kosu_free(f);
    q->cache_handed--;
    f = next;
  }
  __atomic_store_n(&q->free_calls, f, __ATOMIC_RELAXED);
  q->free_ahead = f; /* at the new head: the one it pointed to may be gone */
  mpq_unlock(&q->lock);
}

struct q_func_obj *mpq_take_calls(struct mp_queue *q) {
  mpq_lock(&q->lock);
  q_func_obj *c = q->head.load(std::memory_order_relaxed);
  q->head.store(nullptr, std::memory_order_relaxed);
  mpq_unlock(&q->lock);
  q_func_obj *fifo = nullptr;
  while (c) {
    q_func_obj *next = c->next;
    c->next = fifo;
    fifo = c;
    c = next;
  }
  return fifo;
}

/* The calls of one turn, and the spent objects back to the senders at its
 * end. */
int __check_and_call_funcs(struct mp_queue *q) {
  if (!mpq_has_calls(q)) return 0;
  q_func_obj *c = mpq_take_calls(q);
  int n = 0;
  while (c) {
    q_func_obj *next = c->next;
    if (next) __builtin_prefetch(next);
    run_one(q, c);
    n++;
    c = next;
  }
  room_check(q);
  spent_return(q);
  return n;
}

kosu_refobj_t mpq_invoke_refobj_get(kosu_ref_t ref) {
  if (!KOSU_ID_VALID(ref)) return nullptr;
  struct refobj *robj = refobj_get(ref);
  if (!robj) return KOSU_REFOBJ_GONE;
  bool locked = !(refobj_flags(robj) & REFOBJ_F_MODIFY_ASYNC);
  if (locked) k_rwlock_rdlock(&robj->stop_lock);
  if (refobj_flags(robj) & REFOBJ_F_DESTROYED) {
    if (locked) k_rwlock_rdunlock(&robj->stop_lock);
    refobj_put(robj);
    return KOSU_REFOBJ_GONE;
  }
  return robj;
}

void mpq_invoke_refobj_put(kosu_refobj_t robj) {
  if (!robj || robj == KOSU_REFOBJ_GONE) return;
  if (!(refobj_flags(robj) & REFOBJ_F_MODIFY_ASYNC)) k_rwlock_rdunlock(&robj->stop_lock);
  refobj_put(robj);
}

void q_invoke_f(struct mp_queue *q, const kosu_ts_t *queued_ts, kosu_refobj_t guard,
                kosu_mpq_t done_qid, const char *f_name, void *f, uintptr_t raw_argc,
                uintptr_t *argv) {
  invoke_f(q, queued_ts, guard, done_qid, f_name, f, raw_argc, argv);
}

int mpq_perf_hooked(void) { return perf_hook() != nullptr; }

void mpq_perf_report(const char *f_name, int free_only, kosu_ts_t queued_ms, kosu_ts_t start_us) {
  kosu_perf_f_t perf = perf_hook();
  if (!perf) return;
  kosu_ts_t now = kosu_tick_us();
  perf(f_name, free_only, static_cast<uint32_t>(start_us - queued_ms * 1000),
       static_cast<uint32_t>(now - start_us));
}

int refobj_on_this_q(kosu_refobj_t robj) {
  mp_queue *q = __this_q;
  if (!q) return 0;
  for (refobj_stack_node *n = q->run_func_refobj; n; n = n->prev)
    if (n->robj == robj) return 1;
  return 0;
}

int kosu_perf_set_callback(kosu_perf_f_t f) {
  if (mpq_table_count() != 0) {
    errno = EPERM;
    return -1;
  }
  __atomic_store_n(&g_perf, f, __ATOMIC_RELEASE);
  return 0;
}

/* Public id forms. */
int kosu_mpq_queue(kosu_mpq_t tq, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                   kosu_mpq_func_argv_t f, uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = by_id_args(Kind::Queue, tq, dq, ref, f_name, f, argc, args);
  va_end(args);
  return r;
}
int kosu_mpq_queue_args(kosu_mpq_t tq, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                        kosu_mpq_func_argv_t f, uintptr_t argc, va_list args) {
  return by_id_args(Kind::Queue, tq, dq, ref, f_name, f, argc, args);
}
int kosu_mpq_try_queue_args(kosu_mpq_t tq, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                            kosu_mpq_func_argv_t f, uintptr_t argc, va_list args) {
  return by_id_args(Kind::TryQueue, tq, dq, ref, f_name, f, argc, args);
}
int kosu_mpq_queue_argv(kosu_mpq_t tq, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                        kosu_mpq_func_argv_t f, uintptr_t argc, uintptr_t *argv) {
  return by_id_argv(Kind::Queue, tq, dq, ref, f_name, f, argc, argv);
}
int kosu_mpq_queue_data(kosu_mpq_t tq, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                        kosu_mpq_func_data_t f, size_t len, void *data) {
  return by_id_data(Kind::Queue, tq, dq, ref, f_name, f, len, data);
}
int kosu_mpq_queue_data_quiet(kosu_mpq_t tq, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                              kosu_mpq_func_data_t f, size_t len, void *data) {
  return by_id_data(Kind::QuietQueue, tq, dq, ref, f_name, f, len, data);
}

int kosu_mpq_call(kosu_mpq_t qid, kosu_ref_t ref, const char *f_name, kosu_mpq_func_argv_t f,
                  uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = by_id_args(Kind::Call, qid, -1, ref, f_name, f, argc, args);
  va_end(args);
  return r;
}
int kosu_mpq_call_args(kosu_mpq_t qid, kosu_ref_t ref, const char *f_name, kosu_mpq_func_argv_t f,
                       uintptr_t argc, va_list args) {
  return by_id_args(Kind::Call, qid, -1, ref, f_name, f, argc, args);
}
int kosu_mpq_call_argv(kosu_mpq_t qid, kosu_ref_t ref, const char *f_name, kosu_mpq_func_argv_t f,
                       uintptr_t argc, uintptr_t *argv) {
  return by_id_argv(Kind::Call, qid, -1, ref, f_name, f, argc, argv);
}
int kosu_mpq_call_data(kosu_mpq_t qid, kosu_ref_t ref, const char *f_name, kosu_mpq_func_data_t f,
                       size_t len, void *data) {
  return by_id_data(Kind::Call, qid, -1, ref, f_name, f, len, data);
}

namespace {

/* Runs f on the caller's thread when q lends itself right now (see mpq_internal.h). */
bool lend_run(mp_queue *q, kosu_ref_t ref, const char *f_name, kosu_mpq_func_argv_t f,
              uintptr_t argc, uintptr_t *words) {
  if (!(mpq_flags(q) & KOSU_MPQ_F_LEND) || !k_lock_trylock(&q->park_lock)) return false;
  /* Queued calls go first, as they would on the queue's thread. */
  if (!q->parked.load(std::memory_order_relaxed) || mpq_terminated(q) || mpq_has_calls(q)) {
    k_lock_unlock(&q->park_lock);
    return false;
  }
  const uint32_t timers = q->timer_base.count;
  const kosu_ts_t next = timers ? q->timer_base.heap[0].expire : 0;
  __this_q = q;
  invoke_inline(q, ref, f_name, reinterpret_cast<void *>(f), argc, words);
  __this_q = nullptr;
  q->exec_funcs_count++;
  /* The sleeping thread's timeout was taken from the timers as they were. */
  const bool sooner = q->timer_base.count &&
                      (!timers || static_cast<int64_t>(q->timer_base.heap[0].expire - next) < 0);
  const bool wake = sooner || mpq_has_calls(q);
  k_lock_unlock(&q->park_lock);
  if (wake) mp_kick_q(q);
  return true;
}

int here_args(bool sync, kosu_mpq_t qid, kosu_ref_t ref, const char *f_name, kosu_mpq_func_argv_t f,
              uintptr_t argc, va_list args) {
  if (argc > KOSU_MPQ_MAX_ARGS) return fail(-E2BIG);
  uintptr_t words[KOSU_MPQ_MAX_ARGS];
  for (uintptr_t i = 0; i < argc; i++) words[i] = va_arg(args, uintptr_t);
  int err = check_words(reinterpret_cast<void *>(f), argc, words);
  if (err) return fail(err);
  if (__this_q)
    return by_id_argv(sync ? Kind::Call : Kind::Queue, qid, -1, ref, f_name, f, argc, words);
  mp_queue *q = __mpq_get(qid);
  if (!q) return fail(-EINVAL);
  int r = lend_run(q, ref, f_name, f, argc, words)
              ? 0
              : add_or_invoke(q, sync, -1, ref, f_name, reinterpret_cast<void *>(f), argc, words,
                              argc * sizeof(uintptr_t));
  mpq_put(q);
  return r < 0 ? fail(r) : 0;
}

}  // namespace

int kosu_mpq_call_here_args(kosu_mpq_t qid, kosu_ref_t ref, const char *f_name,
                            kosu_mpq_func_argv_t f, uintptr_t argc, va_list args) {
  return here_args(true, qid, ref, f_name, f, argc, args);
}

int kosu_mpq_queue_here_args(kosu_mpq_t qid, kosu_ref_t ref, const char *f_name,
                             kosu_mpq_func_argv_t f, uintptr_t argc, va_list args) {
  return here_args(false, qid, ref, f_name, f, argc, args);
}

int kosu_mpq_run(kosu_mpq_t qid, kosu_ref_t ref, const char *f_name, kosu_mpq_func_argv_t f,
                 uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = by_id_args(Kind::Run, qid, -1, ref, f_name, f, argc, args);
  va_end(args);
  return r;
}
int kosu_mpq_run_args(kosu_mpq_t qid, kosu_ref_t ref, const char *f_name, kosu_mpq_func_argv_t f,
                      uintptr_t argc, va_list args) {
  return by_id_args(Kind::Run, qid, -1, ref, f_name, f, argc, args);
}
int kosu_mpq_run_argv(kosu_mpq_t qid, kosu_ref_t ref, const char *f_name, kosu_mpq_func_argv_t f,
                      uintptr_t argc, uintptr_t *argv) {
  return by_id_argv(Kind::Run, qid, -1, ref, f_name, f, argc, argv);
}
int kosu_mpq_run_data(kosu_mpq_t qid, kosu_ref_t ref, const char *f_name, kosu_mpq_func_data_t f,
                      size_t len, void *data) {
  return by_id_data(Kind::Run, qid, -1, ref, f_name, f, len, data);
}

/* Queue-pointer forms. */
int __mpq_queue_argv(struct mp_queue *q, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                     kosu_mpq_func_argv_t f, uintptr_t argc, uintptr_t *argv) {
  return ptr_argv(q, false, dq, ref, f_name, f, argc, argv);
}
int __mpq_call_argv(struct mp_queue *q, kosu_ref_t ref, const char *f_name, kosu_mpq_func_argv_t f,
                    uintptr_t argc, uintptr_t *argv) {
  return ptr_argv(q, true, -1, ref, f_name, f, argc, argv);
}

int __mpq_queue_no_fail_argv(struct mp_queue *q, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                             kosu_mpq_func_argv_t f, uintptr_t argc, uintptr_t *argv) {
  int err = check_words(reinterpret_cast<void *>(f), argc, argv);
  if (err) return err;
  return mpq_add_call(q, MPQ_ADD_NO_FAIL, dq, ref, f_name, reinterpret_cast<void *>(f), argc, argv,
                      argc * sizeof(uintptr_t));
}

int mpq_queue_no_fail_argv(kosu_mpq_t tq, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                           kosu_mpq_func_argv_t f, uintptr_t argc, uintptr_t *argv) {
  mp_queue *q = __mpq_get(tq);
  if (!q) return -ESRCH;
  int r = __mpq_queue_no_fail_argv(q, dq, ref, f_name, f, argc, argv);
  mpq_put(q);
  return r;
}

/* Inside a running call. */
int kosu_mpq_run_func_arg(uintptr_t n, uintptr_t *arg) {
  mp_queue *q = __this_q;
  if (!q) return fail(-EINVAL);
  if (!q->run_func_refobj) return fail(-EPERM);
  if (q->run_func_argc & MPQ_DATA_FORM_BIT) return fail(-EINVAL);
  if (n >= q->run_func_argc) return fail(-ENOENT);
  if (arg) *arg = q->run_func_argv[n];
  return 0;
}

int kosu_mpq_run_func_data(size_t *len_p, void **data_p) {
  mp_queue *q = __this_q;
  if (!q) return fail(-EINVAL);
  if (!q->run_func_refobj) return fail(-EPERM);
  if (!(q->run_func_argc & MPQ_DATA_FORM_BIT)) return fail(-EINVAL);
  if (len_p) *len_p = q->run_func_argc & ~MPQ_DATA_FORM_BIT;
  if (data_p) *data_p = q->run_func_argv;
  return 0;
}

kosu_mpq_t kosu_mpq_run_func_done_qid(void) {
  mp_queue *q = __this_q;
  return q ? q->run_func_done_qid : -1;
}

int kosu_mpq_running_refobj(kosu_refobj_t robj) {
  if (!robj || robj == KOSU_REFOBJ_GONE) return 0;
  return refobj_on_this_q(robj);
}

void *kosu_mpq_get_q_arg(void) {
  mp_queue *q = __this_q;
  if (!q) {
    errno = EINVAL;
    return nullptr;
  }
  return q->q_arg;
}

int kosu_mpq_set_q_arg(void *arg) {
  mp_queue *q = __this_q;
  if (!q) return fail(-EINVAL);
  q->q_arg = arg;
  return 0;
}

int kosu_mpq_last_costs(kosu_ts_t *load_p, kosu_ts_t *idle_p) {
  mp_queue *q = __this_q;
  if (!q) return fail(-EINVAL);
  if (load_p) *load_p = q->last_load_us;
  if (idle_p) *idle_p = q->last_idle_us;
  return 0;
}

int kosu_mpq_exec_counters(uint64_t *funcs, uint64_t *timers, uint64_t *fds) {
  mp_queue *q = __this_q;
  if (!q) return fail(-EINVAL);
  if (funcs) *funcs = q->exec_funcs_count;
  if (timers) *timers = q->exec_timers_count;
  if (fds) *fds = q->exec_fds_count;
  return 0;
}

int kosu_mpq_this_destroyed(void) {
  mp_queue *q = __this_q;
  return q ? mpq_terminated(q) : 1;
}

}  // extern "C"
