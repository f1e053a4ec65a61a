/*
 * Implements pools of worker queues that grow on demand and share calls among their members. A
 * call first reserves the least loaded queue, growing the pool if even that one is busy, then
 * posts to it and gives the reservation back. The pool's lock guards the entry table, whose live
 * queues sit packed at the front, so growth appends and single shrinking takes the last one. The
 * pool's memory is reference counted, because queue threads can outlive the owner's handle. Four
 * built-in pools are set up by k_mpqp_init, which must run before the calls that rely on their
 * global handles.
 */
#include "kernel/mpq_pool.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "kernel/mpq_internal.h"
#include "kosu_lock.h"
#include "kosu_log.h"
#include "kosu_mm.h"
#include "kosu_mpq_timer.h"
#include "kosu_utils.h"
#include "kernel/kosu_lock_internal.h"

namespace {

constexpr uintptr_t kIdleCheckMs = 1000;
constexpr int kNameMax = 15;

// While an entry is live, usage equals 1 + holders + reserved, so usage - reserved - 1 is the
// number of kosu_mpq_alloc holders. A usage of 1 means nobody depends on the queue, which is what
// kosu_mpqp_shrink requires.
struct pool_entry {
  kosu_mpq_t q;      /* -1 when empty */
  uint32_t usage;    /* 1 for the pool, +1 per holder (kosu_mpq_alloc) or reservation */
  uint32_t reserved; /* choices not yet given back; never counted in the queue's own
                        call count, so a queue of maximum 1 takes its first call */
};

// Kept per queue, not per pool: idle_counter is the run of consecutive checks that found no work,
// and last_exec_funcs_count is the executed-call total seen by the previous check.
struct mpqp_q_idle_stat {
  int idle_counter;
  uint64_t last_exec_funcs_count;
};

// Releases the lock on every return path, including the early error returns. Copying is deleted
// because a second copy would unlock twice.
class lock_guard {
 public:
  explicit lock_guard(k_lock_t *l) : l_(l) { k_lock_lock(l_); }
  ~lock_guard() { k_lock_unlock(l_); }
  lock_guard(const lock_guard &) = delete;
  lock_guard &operator=(const lock_guard &) = delete;

 private:
  k_lock_t *l_;
};

// Sets errno and yields -1, which serves both as the int error result and as an invalid queue id.
int fail(int err) {
  errno = err;
  return -1;
}

}  // namespace

struct mpq_pool {
  int pool_size;
  k_lock_t lock;
  pool_entry *pool_entries;
  // Entries 0 to q_count - 1 are live, and those from q_count up to pool_size hold -1. Read and
  // written under lock.
  int q_count;
  int q_pri;
  int q_max;
  // Number of idle checks before the pool shrinks. A negative value means no idle timer is set,
  // and pool_new rejects zero.
  int q_max_idles;
  uint32_t q_flags;
  char qp_name[kNameMax + 1];
  kosu_mpq_init_t q_init;
  kosu_mpq_fini_t q_fini;
  void *q_arg;
  // Set for the pools made by k_mpqp_init; kosu_mpqp_destroy ignores them.
  int builtin;
  /* 1 for the owner, +1 per queue whose init ran: a pool destroyed without
   * waiting stays until its last queue has run its fini. */
  kosu_atomic_t refs;
};

extern "C" {
kosu_mpqp_t kosu_cpup;
kosu_mpqp_t kosu_gpup;
kosu_mpqp_t kosu_genp;
kosu_mpqp_t kosu_ltwp;
}

namespace {

/* Set on a pool queue's thread once its init took a pool reference. */
thread_local mpq_pool *t_pool_ref;

// Whoever drops the last reference frees the pool, so the caller must not touch qp afterwards.
// With two running queues refs is 3: a destroy without waiting leaves 2, and the second queue's
// fini brings it to 0.
void pool_unref(mpq_pool *qp) {
  if (!kosu_atomic_dec_and_test(&qp->refs)) return;
  k_lock_destroy(&qp->lock);
  kosu_free(qp->pool_entries);
  kosu_free(qp);
}

void idle_stat_free(uintptr_t, uintptr_t *argv) { kosu_free(reinterpret_cast<void *>(argv[0])); }

// Runs on a pool queue's own thread. The pool stays valid here because that thread took a
// reference in pool_q_init.
void idle_check(kosu_timer_t, const kosu_ts_t *, uintptr_t, uintptr_t *argv) {
  auto *st = reinterpret_cast<mpqp_q_idle_stat *>(argv[0]);
  auto *qp = reinterpret_cast<mpq_pool *>(argv[1]);
  /* Already being ended: a catch-up check must not end another queue. */
  if (kosu_mpq_this_destroyed()) return;
  uint64_t funcs = 0;
  kosu_mpq_exec_counters(&funcs, nullptr, nullptr);
  int queued = kosu_mpq_queued_count(kosu_mpq_this());
  // Idle means that no call ran since the last check and none is waiting; a negative count from a
  // failed lookup is treated as none. One busy check restarts the run from zero.
  if (funcs == st->last_exec_funcs_count && queued <= 0)
    st->idle_counter++;
  else
    st->idle_counter = 0;
  st->last_exec_funcs_count = funcs;
  // With q_max_idles 3, the third idle check in a row tries to remove one queue and the sixth ends
  // them all. It passes wait 0 because this thread belongs to one of the queues being ended.
  if (st->idle_counter == 2 * qp->q_max_idles)
    kosu_mpqp_shrink_all(qp, 0);
  else if (st->idle_counter == qp->q_max_idles)
    kosu_mpqp_shrink(qp);
}

/* On the new queue's thread, while its creator holds the pool lock: must not
 * take that lock. */
int pool_q_init(void *arg) {
  auto *qp = static_cast<mpq_pool *>(arg);
  // The reference is taken, and noted in t_pool_ref, before the steps that can fail, so that
  // pool_q_fini can tell whether this thread has one to return.
  kosu_atomic_inc(&qp->refs);
  t_pool_ref = qp;
  if (qp->q_max_idles > 0) {
    auto *st = static_cast<mpqp_q_idle_stat *>(kosu_calloc(1, sizeof(mpqp_q_idle_stat)));
    kosu_timer_t t =
        kosu_mpq_set_timer(kIdleCheckMs, idle_check, idle_stat_free, 2,
                           reinterpret_cast<uintptr_t>(st), reinterpret_cast<uintptr_t>(qp));
    // Without a timer nothing else would release the idle record, so it is freed here and the
    // queue's init fails.
    if (!KOSU_ID_VALID(t)) {
      kosu_free(st);
      return -1;
    }
  }
  return qp->q_init ? qp->q_init(qp->q_arg) : 0;
}

void pool_q_fini(void *arg) {
  auto *qp = static_cast<mpq_pool *>(arg);
  // The user's fini runs first, while the pool is certain to exist; the unref below may free it.
  if (qp->q_fini) qp->q_fini(qp->q_arg);
  if (t_pool_ref == qp) {
    t_pool_ref = nullptr;
    pool_unref(qp);
  }
}

/* Under the pool lock; blocks until the new thread has run its init, and that
 * thread takes the queue table's lock meanwhile. Hence the order: pool lock,
 * then table lock; no one may take a pool lock while holding the table's.
 * The entry index, or -1 with errno. */
int create_add_mpq_locked(mpq_pool *qp) {
  // Callers make sure that q_count is below pool_size, so idx is a free slot. It also numbers the
  // queue's name: the first queue of pool "GENP" is "GENP.0".
  int idx = qp->q_count;
  KOSU_BUG_ON(KOSU_ID_VALID(qp->pool_entries[idx].q));
  char name[32];
  snprintf(name, sizeof(name), "%s.%d", qp->qp_name, idx);
  kosu_mpq_t id = __mpq_create(qp->q_flags | KOSU_MPQ_F_SYSTEM, qp->q_pri, qp->q_max, name,
                               pool_q_init, pool_q_fini, qp);
  if (!KOSU_ID_VALID(id)) return -1;
  qp->pool_entries[idx] = pool_entry{id, 1, 0};
  qp->q_count++;
  return idx;
}

// Load is the waiting calls plus the reservations. Counting reservations keeps several threads
// that choose at the same moment from all seeing the same queue as idle before their calls arrive.
int entry_load(const pool_entry &e) {
  int n = kosu_mpq_queued_count(e.q);
  if (n < 0) n = 0;
  return n + static_cast<int>(e.reserved);
}

/* The least busy queue, growing the pool while the least busy one is busy;
 * reserved until best_q_put. */
kosu_mpq_t best_q_get(mpq_pool *qp) {
  lock_guard g(&qp->lock);
  int best;
  if (qp->q_count == 0) {
    best = create_add_mpq_locked(qp);
    if (best < 0) return -1;
  } else {
    best = 0;
    int best_load = entry_load(qp->pool_entries[0]);
    // The scan stops at the first queue with load 0, since nothing can beat it. With loads 2, 1, 3
    // it picks index 1, and as that load is still above 0 the pool grows if it has room. On a tie
    // the lower index wins.
    for (int i = 1; i < qp->q_count && best_load > 0; i++) {
      int l = entry_load(qp->pool_entries[i]);
      if (l < best_load) {
        best = i;
        best_load = l;
      }
    }
    if (best_load > 0 && qp->q_count < qp->pool_size) {
      // Failing to grow is not an error here, because the busy queue already chosen can still take
      // the call. The caller's errno is therefore restored.
      int saved = errno;
      int idx = create_add_mpq_locked(qp);
      if (idx >= 0) best = idx;
      errno = saved;
    }
  }
  pool_entry &e = qp->pool_entries[best];
  // Raising usage along with reserved keeps kosu_mpqp_shrink from removing the queue before the
  // caller has posted to it. Each successful get needs one best_q_put.
  e.usage++;
  e.reserved++;
  return e.q;
}

// Looks the queue up by id, not index, as the table may have changed since the get. If
// kosu_mpqp_shrink_all has already dropped the queue, nothing matches and nothing needs undoing.
void best_q_put(mpq_pool *qp, kosu_mpq_t qid) {
  lock_guard g(&qp->lock);
  for (int i = 0; i < qp->q_count; i++) {
    pool_entry &e = qp->pool_entries[i];
    if (e.q == qid) {
      if (e.reserved > 0) {
        e.reserved--;
        e.usage--;
      }
      return;
    }
  }
}

// A queue that has already left the table is skipped. The reference from __mpq_get keeps the
// object usable during the destroy and is given back after it.
void destroy_q(kosu_mpq_t qid) {
  struct mp_queue *q = __mpq_get(qid);
  if (!q) return;
  __mpq_destroy(q);
  mpq_put(q);
}

// Callers check argc against KOSU_MPQ_MAX_ARGS first, because words is a fixed array of that size.
// Each variadic argument must really be passed as a uintptr_t; a plain int would be read wrongly
// where the widths differ.
void read_words(uintptr_t argc, va_list args, uintptr_t *words) {
  for (uintptr_t i = 0; i < argc; i++) words[i] = va_arg(args, uintptr_t);
}

/* The tail barrier: one shared record, freed by the queue that arrives last. */
struct tail_rec {
  kosu_atomic_t pending;
  kosu_mpq_t dq;
  char *f_name;
  kosu_mpq_func_argv_t f;
  uintptr_t argc;
  uintptr_t argv[];
};

// Each pool queue runs this once and all but the last return at once: with three queues pending
// goes 3, 2, 1, 0 and the third does the work. That one invokes f on the spot and then, if a dq
// was given, posts f there as well.
void pool_tail_barrier(const kosu_ts_t *queued_ts, kosu_refobj_t robj, uintptr_t, uintptr_t *argv) {
  auto *t = reinterpret_cast<tail_rec *>(argv[0]);
  if (!kosu_atomic_dec_and_test(&t->pending)) return;
  struct mp_queue *q = mpq_this_q();
  auto invoke = [&](kosu_refobj_t guard, kosu_mpq_t dq) {
    // There is no current queue when the posting thread itself counts down a missed share from
    // outside any queue, so f is then called directly.
    if (q)
      q_invoke_f(q, queued_ts, guard, dq, t->f_name, reinterpret_cast<void *>(t->f), t->argc,
                 t->argv);
    else
      t->f(queued_ts, guard, t->argc, t->argv);
  };
  invoke(robj, t->dq);
  // If dq cannot take the call, f is still invoked here with KOSU_REFOBJ_GONE, so it learns that
  // the second step will not happen. When robj is already KOSU_REFOBJ_GONE, the dq step is left
  // out.
  if (KOSU_ID_VALID(t->dq) && robj != KOSU_REFOBJ_GONE) {
    kosu_ref_t ref = robj ? kosu_refobj_id(robj) : -1;
    if (mpq_queue_no_fail_argv(t->dq, -1, ref, t->f_name, t->f, t->argc, t->argv) < 0)
      invoke(KOSU_REFOBJ_GONE, -1);
  }
  kosu_free(t->f_name);
  kosu_free(t);
}

// Builds an empty pool and starts no thread; the first use creates the first queue. Returns null
// with EINVAL when a limit is broken. Names are cut to 15 characters.
mpq_pool *pool_new(int pool_size, int pri, int max, int max_idles, int flags, const char *name,
                   kosu_mpq_init_t init, kosu_mpq_fini_t fini, void *arg) {
  if (pool_size < 1 || pool_size > KOSU_MPQP_SIZE_MAX || max < 1 || max > KOSU_MPQ_MAX_CALLS ||
      max_idles == 0 || max_idles > KOSU_MPQP_MAX_IDLES_MAX) {
    errno = EINVAL;
    return nullptr;
  }
  auto *qp = static_cast<mpq_pool *>(kosu_calloc(1, sizeof(mpq_pool)));
  qp->pool_size = pool_size;
  k_lock_init(&qp->lock);
  qp->pool_entries = static_cast<pool_entry *>(kosu_calloc(pool_size, sizeof(pool_entry)));
  // Zeroed memory is not the empty state: free slots must hold -1, which create_add_mpq_locked
  // checks before filling one.
  for (int i = 0; i < pool_size; i++) qp->pool_entries[i] = pool_entry{-1, 0, 0};
  qp->q_pri = pri;
  qp->q_max = max;
  qp->q_max_idles = max_idles;
  qp->q_flags = static_cast<uint32_t>(flags);
  snprintf(qp->qp_name, sizeof(qp->qp_name), "%s", name ? name : "");
  qp->q_init = init;
  qp->q_fini = fini;
  qp->q_arg = arg;
  qp->refs = 1;
  return qp;
}

}  // namespace

extern "C" {

kosu_mpqp_t kosu_mpqp_create(int pool_size, int pri, int max, int max_idles, int flags,
                             const char *name, kosu_mpq_init_t init, kosu_mpq_fini_t fini,
                             void *arg) {
  return pool_new(pool_size, pri, max, max_idles, flags, name, init, fini, arg);
}

// Ends the queues, then drops the owner's reference, so the handle is dead to the caller even with
// wait 0. Null and built-in pools are ignored.
void kosu_mpqp_destroy(kosu_mpqp_t qp, int wait) {
  if (!qp || qp->builtin) return;
  kosu_mpqp_shrink_all(qp, wait);
  pool_unref(qp);
}

int mpqp_queue_count(kosu_mpqp_t qp) {
  if (!qp) return fail(EINVAL);
  lock_guard g(&qp->lock);
  return qp->q_count;
}

// Returns the id of the queue that took the call, or -1 with errno.
kosu_mpq_t kosu_mpqp_queue_argv(kosu_mpqp_t qp, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                                kosu_mpq_func_argv_t f, uintptr_t argc, uintptr_t *argv) {
  if (!qp) return fail(EINVAL);
  if (argc > KOSU_MPQ_MAX_ARGS) return fail(E2BIG);
  kosu_mpq_t qid = best_q_get(qp);
  if (!KOSU_ID_VALID(qid)) return -1;
  int r = kosu_mpq_queue_argv(qid, dq, ref, f_name, f, argc, argv);
  // errno is saved before best_q_put, whose locking could overwrite it. The reservation is
  // returned after posting, so the call is briefly counted twice instead of not at all.
  int err = errno;
  best_q_put(qp, qid);
  if (r < 0) return fail(err);
  return qid;
}

kosu_mpq_t kosu_mpqp_queue_args(kosu_mpqp_t qp, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                                kosu_mpq_func_argv_t f, uintptr_t argc, va_list args) {
  if (argc > KOSU_MPQ_MAX_ARGS) return fail(E2BIG);
  uintptr_t words[KOSU_MPQ_MAX_ARGS];
  read_words(argc, args, words);
  return kosu_mpqp_queue_argv(qp, dq, ref, f_name, f, argc, words);
}

kosu_mpq_t kosu_mpqp_queue(kosu_mpqp_t qp, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                           kosu_mpq_func_argv_t f, uintptr_t argc, ...) {
  va_list ap;
  va_start(ap, argc);
  kosu_mpq_t r = kosu_mpqp_queue_args(qp, dq, ref, f_name, f, argc, ap);
  va_end(ap);
  return r;
}

kosu_mpq_t kosu_mpqp_queue_data(kosu_mpqp_t qp, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                                kosu_mpq_func_data_t f, size_t len, void *data) {
  if (!qp) return fail(EINVAL);
  if (len > KOSU_MPQ_MAX_DATA) return fail(EMSGSIZE);
  kosu_mpq_t qid = best_q_get(qp);
  if (!KOSU_ID_VALID(qid)) return -1;
  int r = kosu_mpq_queue_data(qid, dq, ref, f_name, f, len, data);
  int err = errno;
  best_q_put(qp, qid);
  if (r < 0) return fail(err);
  return qid;
}

kosu_mpq_t kosu_mpqp_call_argv(kosu_mpqp_t qp, kosu_ref_t ref, const char *f_name,
                               kosu_mpq_func_argv_t f, uintptr_t argc, uintptr_t *argv) {
  if (!qp) return fail(EINVAL);
  if (argc > KOSU_MPQ_MAX_ARGS) return fail(E2BIG);
  kosu_mpq_t qid = best_q_get(qp);
  if (!KOSU_ID_VALID(qid)) return -1;
  // The reservation lasts until kosu_mpq_call_argv returns, so for that time the queue looks
  // busier to other choosers and kosu_mpqp_shrink cannot take it.
  int r = kosu_mpq_call_argv(qid, ref, f_name, f, argc, argv);
  int err = errno;
  best_q_put(qp, qid);
  if (r < 0) return fail(err);
  return qid;
}

kosu_mpq_t kosu_mpqp_call_args(kosu_mpqp_t qp, kosu_ref_t ref, const char *f_name,
                               kosu_mpq_func_argv_t f, uintptr_t argc, va_list args) {
  if (argc > KOSU_MPQ_MAX_ARGS) return fail(E2BIG);
  uintptr_t words[KOSU_MPQ_MAX_ARGS];
  read_words(argc, args, words);
  return kosu_mpqp_call_argv(qp, ref, f_name, f, argc, words);
}

kosu_mpq_t kosu_mpqp_call(kosu_mpqp_t qp, kosu_ref_t ref, const char *f_name,
                          kosu_mpq_func_argv_t f, uintptr_t argc, ...) {
  va_list ap;
  va_start(ap, argc);
  kosu_mpq_t r = kosu_mpqp_call_args(qp, ref, f_name, f, argc, ap);
  va_end(ap);
  return r;
}

kosu_mpq_t kosu_mpqp_call_data(kosu_mpqp_t qp, kosu_ref_t ref, const char *f_name,
                               kosu_mpq_func_data_t f, size_t len, void *data) {
  if (!qp) return fail(EINVAL);
  if (len > KOSU_MPQ_MAX_DATA) return fail(EMSGSIZE);
  kosu_mpq_t qid = best_q_get(qp);
  if (!KOSU_ID_VALID(qid)) return -1;
  int r = kosu_mpq_call_data(qid, ref, f_name, f, len, data);
  int err = errno;
  best_q_put(qp, qid);
  if (r < 0) return fail(err);
  return qid;
}

// Arranges for f to run once every queue now in the pool has reached its barrier call. Returns 0,
// or -1 with errno if nothing was posted.
int kosu_mpqp_pool_tail_queue_argv(kosu_mpqp_t qp, kosu_mpq_t dq, kosu_ref_t ref,
                                   const char *f_name, kosu_mpq_func_argv_t f, uintptr_t argc,
                                   uintptr_t *argv) {
  if (!qp) return fail(EINVAL);
  if (argc > KOSU_MPQ_MAX_ARGS) return fail(E2BIG);
  auto *t = static_cast<tail_rec *>(kosu_malloc(sizeof(tail_rec) + argc * sizeof(uintptr_t)));
  t->dq = dq;
  // The name and arguments are copied into the record because the barrier can run after this
  // function returns, when the caller's array, such as words in the variadic wrapper, is gone.
  t->f_name = kosu_strdup(f_name ? f_name : "");
  t->f = f;
  t->argc = argc;
  if (argc) memcpy(t->argv, argv, argc * sizeof(uintptr_t));

  int missed = 0;
  {
    lock_guard g(&qp->lock);
    // An empty pool gets one queue, so that the barrier has somewhere to run.
    if (qp->q_count == 0 && create_add_mpq_locked(qp) < 0) {
      int err = errno;
      kosu_free(t->f_name);
      kosu_free(t);
      return fail(err);
    }
    int n = qp->q_count;
    // Must be set to the full count before the first post: a queue may run its barrier at once,
    // and a smaller count would let it free the record early. Holding the lock keeps the set of
    // queues fixed meanwhile.
    t->pending = n;
    uintptr_t w = reinterpret_cast<uintptr_t>(t);
    for (int i = 0; i < n; i++)
      if (mpq_queue_no_fail_argv(qp->pool_entries[i].q, -1, ref, "____pool_tail_barrier",
                                 pool_tail_barrier, 1, &w) < 0)
        missed++;
  }
  /* A pool queue is alive while it is in the table; should one have vanished,
   * its share of the barrier is counted down here, outside the lock. */
  for (int i = 0; i < missed; i++) {
    kosu_ts_t now = kosu_tick_now();
    uintptr_t w = reinterpret_cast<uintptr_t>(t);
    pool_tail_barrier(&now, KOSU_REFOBJ_GONE, 1, &w);
  }
  return 0;
}

int kosu_mpqp_pool_tail_queue_args(kosu_mpqp_t qp, kosu_mpq_t dq, kosu_ref_t ref,
                                   const char *f_name, kosu_mpq_func_argv_t f, uintptr_t argc,
                                   va_list args) {
  if (argc > KOSU_MPQ_MAX_ARGS) return fail(E2BIG);
  uintptr_t words[KOSU_MPQ_MAX_ARGS];
  read_words(argc, args, words);
  return kosu_mpqp_pool_tail_queue_argv(qp, dq, ref, f_name, f, argc, words);
}

int kosu_mpqp_pool_tail_queue(kosu_mpqp_t qp, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                              kosu_mpq_func_argv_t f, uintptr_t argc, ...) {
  va_list ap;
  va_start(ap, argc);
  int r = kosu_mpqp_pool_tail_queue_args(qp, dq, ref, f_name, f, argc, ap);
  va_end(ap);
  return r;
}

// Removes the last queue if nobody holds or has reserved it. Fails with EPERM otherwise, even if
// an earlier queue is free, and also when fewer than two queues remain.
int kosu_mpqp_shrink(kosu_mpqp_t qp) {
  if (!qp) return fail(EINVAL);
  kosu_mpq_t qid;
  {
    lock_guard g(&qp->lock);
    if (qp->q_count < 2) return fail(EPERM);
    pool_entry &e = qp->pool_entries[qp->q_count - 1];
    KOSU_BUG_ON(e.usage == 0);
    if (e.usage != 1) return fail(EPERM);
    // The entry is cleared under the lock, so no one can choose the queue any more, and the queue
    // is ended after the lock is released.
    qid = e.q;
    e = pool_entry{-1, 0, 0};
    qp->q_count--;
  }
  destroy_q(qid);
  return 0;
}

// Empties the pool whatever the usage counts say, so ids held from kosu_mpq_alloc stop being
// valid. The pool itself stays usable and grows again on the next call.
int kosu_mpqp_shrink_all(kosu_mpqp_t qp, int wait) {
  if (!qp) return fail(EINVAL);
  struct end_wait {
    struct q_wait_entry w;
    int registered;
  };
  end_wait *waits = nullptr;
  int n;
  {
    lock_guard g(&qp->lock);
    n = qp->q_count;
    if (wait && n > 0) waits = static_cast<end_wait *>(kosu_calloc(n, sizeof(end_wait)));
    struct mp_queue *self = mpq_this_q();
    for (int i = 0; i < n; i++) {
      pool_entry &e = qp->pool_entries[i];
      struct mp_queue *q = __mpq_get(e.q);
      e = pool_entry{-1, 0, 0};
      if (!q) continue;
      /* A pool queue ending its own pool cannot wait for itself. */
      if (waits && q != self) {
        // Registering before the destroy makes sure the queue's end cannot slip by unnoticed.
        mpq_wait_register(q, &waits[i].w);
        waits[i].registered = 1;
      }
      __mpq_destroy(q);
      mpq_put(q);
    }
    qp->q_count = 0;
  }
  // Waiting happens outside the pool lock, since a queue that is finishing may be running a call
  // that needs this lock and could then never end.
  if (waits) {
    for (int i = 0; i < n; i++)
      if (waits[i].registered) mpq_wait_finish(&waits[i].w);
    kosu_free(waits);
  }
  return 0;
}

// Hands out a queue of kosu_genp for longer use, chosen by lowest usage and not by waiting calls.
// Pair it with kosu_mpq_free.
kosu_mpq_t kosu_mpq_alloc(void) {
  mpq_pool *qp = kosu_genp;
  if (!qp) return fail(EINVAL);
  lock_guard g(&qp->lock);
  int best;
  if (qp->q_count == 0) {
    best = create_add_mpq_locked(qp);
    if (best < 0) return -1;
  } else {
    best = 0;
    for (int i = 1; i < qp->q_count; i++)
      if (qp->pool_entries[i].usage < qp->pool_entries[best].usage) best = i;
    const pool_entry &b = qp->pool_entries[best];
    // Grows only if the chosen queue already has a holder; reservations are temporary and do not
    // count. Usage 3 with 2 reserved gives 1, so the queue is shared as it is, while usage 2 with
    // none reserved gives 2 and asks for a new one.
    if (b.usage - b.reserved > 1 && qp->q_count < qp->pool_size) {
      int saved = errno;
      int idx = create_add_mpq_locked(qp);
      if (idx >= 0) best = idx;
      errno = saved;
    }
  }
  qp->pool_entries[best].usage++;
  return qp->pool_entries[best].q;
}

int kosu_mpq_free(kosu_mpq_t qid) {
  mpq_pool *qp = kosu_genp;
  if (!qp || !KOSU_ID_VALID(qid)) return fail(EINVAL);
  lock_guard g(&qp->lock);
  for (int i = 0; i < qp->q_count; i++) {
    pool_entry &e = qp->pool_entries[i];
    if (e.q != qid) continue;
    // Refuses to give back a share nobody allocated: usage 2 with 1 reserved leaves 1, the pool's
    // own, and the result is EPERM. An id not in the pool gives EINVAL.
    if (e.usage - e.reserved < 2) return fail(EPERM);
    e.usage--;
    return 0;
  }
  return fail(EINVAL);
}

kosu_mpq_t genp_best_q_get(void) {
  if (!kosu_genp) return fail(EINVAL);
  return best_q_get(kosu_genp);
}

// Counterpart of genp_best_q_get; it searches kosu_genp alone, so it does nothing for queues of
// other pools.
void mpqp_best_q_put(kosu_mpq_t qid) {
  if (kosu_genp) best_q_put(kosu_genp, qid);
}

int genp_queue_no_fail_argv(kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                            kosu_mpq_func_argv_t f, uintptr_t argc, uintptr_t *argv) {
  if (argc > KOSU_MPQ_MAX_ARGS) return fail(E2BIG);
  kosu_mpq_t qid = genp_best_q_get();
  if (!KOSU_ID_VALID(qid)) return -1;
  int r = mpq_queue_no_fail_argv(qid, dq, ref, f_name, f, argc, argv);
  best_q_put(kosu_genp, qid);
  // The error arrives as a negative errno value in r, so nothing has to be saved across
  // best_q_put. Success is 0, not the queue id.
  return r < 0 ? fail(-r) : 0;
}

int mpqp_queue_no_fail_argv(kosu_mpqp_t qp, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                            kosu_mpq_func_argv_t f, uintptr_t argc, uintptr_t *argv) {
  if (!qp) return fail(EINVAL);
  if (argc > KOSU_MPQ_MAX_ARGS) return fail(E2BIG);
  kosu_mpq_t qid = best_q_get(qp);
  if (!KOSU_ID_VALID(qid)) return -1;
  int r = mpq_queue_no_fail_argv(qid, dq, ref, f_name, f, argc, argv);
  best_q_put(qp, qid);
  return r < 0 ? fail(-r) : 0;
}

/* Waits for the pool threads to end: the SDK's teardown returns only once its threads are
 * gone. */
void mpqp_shrink_pools(void) {
  kosu_mpqp_t pools[] = {kosu_cpup, kosu_gpup, kosu_genp, kosu_ltwp};
  for (kosu_mpqp_t qp : pools)
    if (qp) kosu_mpqp_shrink_all(qp, 1);
}

void k_mpqp_init(void) {
  long n = kosu_processors_count();
  // A count that is unknown or above the limit falls back to 1 and is not clamped. With 8
  // processors, and if the limit allows, the sizes are 8, 8, 16 and 4.
  int ncpu = (n <= 0 || n > KOSU_MPQP_SIZE_MAX) ? 1 : static_cast<int>(n);
  struct pool_def {
    kosu_mpqp_t *handle;
    const char *name;
    int size, pri, max, max_idles, flags;
  };
  // A max_idles of -1 leaves the first three pools without idle checks; the last one starts
  // shrinking after 3.
  const pool_def pools[] = {
      {&kosu_cpup, "CPUP", ncpu, 3, 10000, -1, 0},
      {&kosu_gpup, "GPUP", ncpu, 3, 10000, -1, 0},
      {&kosu_genp, "GENP", 2 * ncpu > KOSU_MPQP_SIZE_MAX ? KOSU_MPQP_SIZE_MAX : 2 * ncpu, 3, 10000,
       -1, 0},
      {&kosu_ltwp, "LTWP", 4, 0, 100, 3, static_cast<int>(KOSU_MPQ_F_EVENT)},
  };
  for (const pool_def &s : pools) {
    mpq_pool *qp =
        pool_new(s.size, s.pri, s.max, s.max_idles, s.flags, s.name, nullptr, nullptr, nullptr);
    if (!qp) kosu_panic("queue pool %s: %d\n", s.name, errno);
    // Marked before the handle is published, so kosu_mpqp_destroy cannot act on a built-in pool
    // through it.
    qp->builtin = 1;
    *s.handle = qp;
  }
  mpq_set_shrink_pools_hook(mpqp_shrink_pools);
}

}  // extern "C"
