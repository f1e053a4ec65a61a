/* Serial queues: a list of operations run one at a time by processing calls
 * on the dedicated queue or on one GENP queue at a time.
 *
 * The queue's mutex guards the list, count, q_max, the life counter and
 * curr_q with its usage; user functions run without it. curr_q_usage counts
 * processing calls queued and not yet finished, so curr_q stays while any
 * of them is outstanding and no two threads ever run the same queue's
 * operations. run_qop belongs to the serving thread. */

#include <errno.h>
#include <string.h>

#include "kernel/mpq_internal.h"
#include "kernel/mpq_pool.h"
#include "kernel/refobj.h"
#include "kernel/task.h"
#include "kosu_log.h"
#include "kosu_mm.h"
#include "kosu_queue.h"
#include "kernel/kosu_lock_internal.h"

namespace {

constexpr uint32_t kDedicated = 0x80000000u;
constexpr uintptr_t kMaxArgs = KOSU_MPQ_MAX_ARGS;

struct queue_op {
  struct list_head node;
  char *f_name; /* in the same allocation; NULL without a perf hook, its only reader */
  kosu_queue_func_t f;
  kosu_ts_t queued_ts;
  kosu_atomic_t usage;
  uint32_t life_id;
  uintptr_t argc;
  uintptr_t argv[];
};

struct queue {
  struct refobj base;
  uint32_t q_flags;
  kosu_mpq_t dedicated_q;
  kosu_mpq_t curr_q;
  uint32_t curr_q_usage;
  k_lock_t lock;
  uint32_t q_max;
  struct list_head queued_ops;
  uint32_t count;
  uint32_t qop_life_counter;
  queue_op *run_qop;
  /* Asynchronous processing calls queued that have not yet looked at the
   * list: a later add needs no call of its own, one of them will run it. */
  uint32_t idle_calls;
};

struct lock_guard {
  explicit lock_guard(queue *q) : l(&q->lock) { k_lock_lock(l); }
  ~lock_guard() { k_lock_unlock(l); }
  k_lock_t *l;
};

int fail(int err) {
  errno = err;
  return -1;
}

inline bool life_after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

void op_put(queue_op *op) {
  if (!kosu_atomic_dec_and_test(&op->usage)) return;
  kosu_free(op);
}

int queue_ctor(struct refobj *robj, void *arg, kosu_ref_dtor_t dtor, int modify_async,
               int rdlock_recursive, int caller_free, va_list args) {
  int r = refobj_ctor(robj, arg, dtor, modify_async, rdlock_recursive, caller_free, args);
  if (r < 0) return r;
  auto *q = reinterpret_cast<queue *>(robj);
  kosu_mpq_t qq = va_arg(args, kosu_mpq_t);
  q->dedicated_q = -1;
  q->curr_q = -1;
  if (KOSU_ID_VALID(qq)) {
    q->q_flags = kDedicated;
    q->dedicated_q = qq;
  }
  k_lock_init(&q->lock);
  q->q_max = UINT32_MAX;
  INIT_LIST_HEAD(&q->queued_ops);
  return 0;
}

void queue_dtor(struct refobj *robj) {
  auto *q = reinterpret_cast<queue *>(robj);
  while (!list_empty(&q->queued_ops)) {
    auto *op = container_of(q->queued_ops.next, queue_op, node);
    list_del(&op->node);
    op->f(KOSU_REFOBJ_GONE, 1, &op->queued_ts, op->argc, op->argv);
    op_put(op);
  }
  k_lock_destroy(&q->lock);
  refobj_dtor(robj);
}

const struct refobj_type queue_type_obj = {sizeof(queue), queue_ctor, queue_dtor};

/* The object with its read lock, or NULL with EINVAL. */
queue *queue_get(kosu_ref_t id) {
  struct refobj *robj = refobj_get(id);
  if (!robj || robj->type != &queue_type_obj) {
    if (robj) refobj_put(robj);
    errno = EINVAL;
    return nullptr;
  }
  if (refobj_rdlock(robj) < 0) {
    refobj_put(robj);
    errno = EINVAL;
    return nullptr;
  }
  return reinterpret_cast<queue *>(robj);
}

void queue_put(queue *q) {
  refobj_rdunlock(&q->base);
  refobj_put(&q->base);
}

void processing_done(queue *q) {
  if (q->q_flags & kDedicated) return;
  lock_guard g(q);
  if (--q->curr_q_usage == 0) q->curr_q = -1;
}

/* argc 1: synchronous, stop once the operation with life id argv[0] has run. */
void queue_process(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t argc, uintptr_t *argv) {
  if (robj == KOSU_REFOBJ_GONE || robj == nullptr) return;
  auto *q = reinterpret_cast<queue *>(robj);
  bool sync = argc == 1;
  uint32_t target = sync ? static_cast<uint32_t>(argv[0]) : 0;
  mp_queue *self = mpq_this_q();
  bool first = true;
  for (;;) {
    queue_op *op;
    {
      lock_guard g(q);
      if (first && !sync) q->idle_calls--;
      first = false;
      // A queue being destroyed leaves the rest to its destructor.
      if (list_empty(&q->queued_ops) || (refobj_flags(robj) & REFOBJ_F_DESTROYED)) break;
      op = container_of(q->queued_ops.next, queue_op, node);
      if (sync && life_after(op->life_id, target)) break;  // target already ran (or was cleared)
      list_del(&op->node);
      q->count--;
    }
    queue_op *saved = q->run_qop;
    q->run_qop = op;
    {
      perf_scope ps(op->f_name, 0, op->queued_ts);
      op->f(robj, 0, &op->queued_ts, op->argc, op->argv);
    }
    q->run_qop = saved;
    if (self) mpq_reset_task_frame(self, &op->queued_ts);
    bool was_target = sync && op->life_id == target;
    op_put(op);
    if (was_target) break;
  }
  processing_done(q);
}

enum class mode { add, call, run };

int submit(kosu_ref_t id, mode m, const char *f_name, kosu_queue_func_t f, uintptr_t argc,
           uintptr_t *argv) {
  if (argc > kMaxArgs) return fail(E2BIG);
  if (!f) return fail(EINVAL);
  queue *q = queue_get(id);
  if (!q) return -1;
  /* The hook can be installed only while no queue exists, so it is still
   * as here when the operation runs. */
  size_t words = argc * sizeof(uintptr_t);
  size_t nlen = mpq_perf_hooked() ? strlen(f_name ? f_name : "") + 1 : 0;
  auto *op = static_cast<queue_op *>(kosu_malloc(sizeof(queue_op) + words + nlen));
  memset(op, 0, sizeof(queue_op));
  if (nlen) {
    op->f_name = reinterpret_cast<char *>(op->argv) + words;
    memcpy(op->f_name, f_name ? f_name : "", nlen);
  }
  op->f = f;
  op->usage = 2;
  op->argc = argc;
  if (argc) memcpy(op->argv, argv, argc * sizeof(uintptr_t));

  kosu_mpq_t serving;
  kosu_mpq_t pool_hold = -1;
  bool covered = false;  // an idle processing call will run this one
  bool sync_here = false;
  {
    lock_guard g(q);
    if (q->count >= q->q_max) {
      kosu_free(op);
      queue_put(q);
      return fail(EAGAIN);
    }
    list_add_tail(&op->node, &q->queued_ops);
    q->count++;
    op->queued_ts = kosu_tick_now_stamp();
    op->life_id = q->qop_life_counter++;
    kosu_mpq_t now_serving = (q->q_flags & kDedicated) ? q->dedicated_q : q->curr_q;
    sync_here = m == mode::call ||
                (m == mode::run && KOSU_ID_VALID(now_serving) && kosu_mpq_this() == now_serving);
    if (!sync_here && q->idle_calls > 0) {
      covered = true;
      serving = -1;
    } else if (q->q_flags & kDedicated) {
      serving = q->dedicated_q;
    } else {
      if (!KOSU_ID_VALID(q->curr_q)) {
        pool_hold = genp_best_q_get();
        q->curr_q = pool_hold;
      }
      serving = q->curr_q;
      if (KOSU_ID_VALID(serving)) q->curr_q_usage++;
    }
    if (!covered && !sync_here && KOSU_ID_VALID(serving)) q->idle_calls++;
  }
  // No read lock while the call is queued or waited for: a destroy waiting
  // for it would block the processing call's own guard. The reference keeps
  // the record.
  refobj_rdunlock(&q->base);
  int r = -1;
  int err = EINVAL;
  if (covered) {
    r = 0;
  } else if (KOSU_ID_VALID(serving)) {
    if (sync_here) {
      r = kosu_mpq_call(serving, id, "__queue_process", queue_process, 1,
                        static_cast<uintptr_t>(op->life_id));
    } else {
      r = kosu_mpq_queue(serving, -1, id, "__queue_process", queue_process, 0);
      if (r < 0) {
        int e = errno;
        lock_guard g(q);
        q->idle_calls--;
        errno = e;
      }
    }
    if (r < 0 && errno) err = errno;
  }
  if (KOSU_ID_VALID(pool_hold)) mpqp_best_q_put(pool_hold);
  if (r < 0) {
    lock_guard g(q);
    if (!(q->q_flags & kDedicated) && KOSU_ID_VALID(serving) && --q->curr_q_usage == 0)
      q->curr_q = -1;
    // Still listed: no processing call took it.
    for (struct list_head *e = q->queued_ops.next; e != &q->queued_ops; e = e->next) {
      if (e == &op->node) {
        list_del(&op->node);
        q->count--;
        op_put(op);
        break;
      }
    }
  }
  op_put(op);
  refobj_put(&q->base);
  return r < 0 ? fail(err) : 0;
}

void read_words(uintptr_t argc, va_list args, uintptr_t *words) {
  for (uintptr_t i = 0; i < argc; i++) words[i] = va_arg(args, uintptr_t);
}

int submit_args(kosu_ref_t id, mode m, const char *f_name, kosu_queue_func_t f, uintptr_t argc,
                va_list args) {
  if (argc > kMaxArgs) return fail(E2BIG);
  uintptr_t words[kMaxArgs];
  read_words(argc, args, words);
  return submit(id, m, f_name, f, argc, words);
}

}  // namespace

extern "C" {

kosu_ref_t kosu_queue_create(void *arg, kosu_ref_dtor_t dtor, kosu_mpq_t queue_q) {
  struct refobj *robj = refobj_create(&queue_type_obj, arg, dtor, 0, 1, 1, queue_q);
  return robj ? robj->obj_id : -1;
}

int kosu_queue_destroy(kosu_ref_t queue_id) { return refobj_destroy_or_defer(queue_id); }

int kosu_queue_add_argv(kosu_ref_t queue_id, const char *f_name, kosu_queue_func_t f,
                        uintptr_t argc, uintptr_t *argv) {
  return submit(queue_id, mode::add, f_name, f, argc, argv);
}
int kosu_queue_add_args(kosu_ref_t queue_id, const char *f_name, kosu_queue_func_t f,
                        uintptr_t argc, va_list args) {
  return submit_args(queue_id, mode::add, f_name, f, argc, args);
}
int kosu_queue_add(kosu_ref_t queue_id, const char *f_name, kosu_queue_func_t f, uintptr_t argc,
                   ...) {
  va_list ap;
  va_start(ap, argc);
  int r = submit_args(queue_id, mode::add, f_name, f, argc, ap);
  va_end(ap);
  return r;
}

int kosu_queue_call_argv(kosu_ref_t queue_id, const char *f_name, kosu_queue_func_t f,
                         uintptr_t argc, uintptr_t *argv) {
  return submit(queue_id, mode::call, f_name, f, argc, argv);
}
int kosu_queue_call_args(kosu_ref_t queue_id, const char *f_name, kosu_queue_func_t f,
                         uintptr_t argc, va_list args) {
  return submit_args(queue_id, mode::call, f_name, f, argc, args);
}
int kosu_queue_call(kosu_ref_t queue_id, const char *f_name, kosu_queue_func_t f, uintptr_t argc,
                    ...) {
  va_list ap;
  va_start(ap, argc);
  int r = submit_args(queue_id, mode::call, f_name, f, argc, ap);
  va_end(ap);
  return r;
}

int kosu_queue_run_argv(kosu_ref_t queue_id, const char *f_name, kosu_queue_func_t f,
                        uintptr_t argc, uintptr_t *argv) {
  return submit(queue_id, mode::run, f_name, f, argc, argv);
}
int kosu_queue_run_args(kosu_ref_t queue_id, const char *f_name, kosu_queue_func_t f,
                        uintptr_t argc, va_list args) {
  return submit_args(queue_id, mode::run, f_name, f, argc, args);
}
int kosu_queue_run(kosu_ref_t queue_id, const char *f_name, kosu_queue_func_t f, uintptr_t argc,
                   ...) {
  va_list ap;
  va_start(ap, argc);
  int r = submit_args(queue_id, mode::run, f_name, f, argc, ap);
  va_end(ap);
  return r;
}

int kosu_queue_set_max(kosu_ref_t queue_id, uint32_t max) {
  if (max == 0) return fail(EINVAL);
  queue *q = queue_get(queue_id);
  if (!q) return -1;
  {
    lock_guard g(q);
    q->q_max = max;
  }
  queue_put(q);
  return 0;
}

int kosu_queue_count(kosu_ref_t queue_id) {
  queue *q = queue_get(queue_id);
  if (!q) return -1;
  int n;
  {
    lock_guard g(q);
    n = static_cast<int>(q->count);
  }
  queue_put(q);
  return n;
}

int kosu_queue_clear(kosu_ref_t queue_id) {
  queue *q = queue_get(queue_id);
  if (!q) return -1;
  struct list_head taken;
  INIT_LIST_HEAD(&taken);
  int n;
  {
    lock_guard g(q);
    n = static_cast<int>(q->count);
    while (!list_empty(&q->queued_ops)) {
      struct list_head *e = q->queued_ops.next;
      list_del(e);
      list_add_tail(e, &taken);
    }
    q->count = 0;
  }
  while (!list_empty(&taken)) {
    auto *op = container_of(taken.next, queue_op, node);
    list_del(&op->node);
    {
      perf_scope ps(op->f_name, 1, op->queued_ts);
      op->f(&q->base, 1, &op->queued_ts, op->argc, op->argv);
    }
    op_put(op);
  }
  queue_put(q);
  return n;
}

int kosu_queue_run_func_arg(kosu_ref_t queue_id, uintptr_t n, uintptr_t *arg_p) {
  if (!mpq_this_q()) return fail(EINVAL);
  queue *q = queue_get(queue_id);
  if (!q) return -1;
  kosu_mpq_t serving;
  {
    lock_guard g(q);
    serving = (q->q_flags & kDedicated) ? q->dedicated_q : q->curr_q;
  }
  int err = 0;
  // run_qop belongs to the serving thread: read only there.
  queue_op *op = serving == kosu_mpq_this() ? q->run_qop : nullptr;
  if (!op)
    err = EPERM;
  else if (n >= op->argc)
    err = ENOENT;
  else if (arg_p)
    *arg_p = op->argv[n];
  queue_put(q);
  return err ? fail(err) : 0;
}

}  // extern "C"
