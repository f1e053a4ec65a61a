/* Input objects: synchronous ones run each call on their queue while the
 * caller waits; asynchronous ones queue one processing call per waiting
 * record and run the records in order.
 *
 * An asynchronous input's mutex guards its waiting list, count and curr_tq
 * with its usage (processing calls queued and not yet finished), so curr_tq
 * stays while any is outstanding. User functions run without it. */

#include <errno.h>
#include <string.h>

#include "kernel/mpq_internal.h"
#include "kernel/mpq_pool.h"
#include "kernel/refobj.h"
#include "kosu_input.h"
#include "kosu_log.h"
#include "kosu_mm.h"
#include "kosu_mpq_pool.h"
#include "kernel/kosu_lock_internal.h"

namespace {

// Both bits sit in i_flags, which only the constructor writes, so the code tests them without
// taking the mutex.
constexpr uint32_t kSync = 0x80000000u;
constexpr uint32_t kFixedQ = 0x40000000u;
constexpr uintptr_t kMaxArgs = KOSU_MPQ_MAX_ARGS;

struct input_op {
  input_op *next;
  kosu_input_func_t f;
  uintptr_t argc;
  uintptr_t argv[];
};

/* One record for both kinds; the asynchronous fields stay unused in a
 * synchronous input. */
struct input {
  // Must stay the first member: the code casts between refobj and input pointers in both
  // directions.
  struct refobj base;
  uint32_t i_flags;
  kosu_mpq_t input_q;
  kosu_mpq_t curr_tq;
  uint32_t curr_tq_usage;
  k_lock_t lock;
  uintptr_t waitings_max;
  input_op *head;
  input_op *tail;
  uintptr_t count;
};

int fail(int err) {
  errno = err;
  return -1;
}

struct lock_guard {
  explicit lock_guard(input *in) : l(&in->lock) { k_lock_lock(l); }
  ~lock_guard() { k_lock_unlock(l); }
  k_lock_t *l;
};

// Call it with the mutex held; only the destructor goes without. The record then belongs to the
// caller, who runs and frees it. Emptying the list also clears tail, otherwise the next append
// would link onto a freed record.
input_op *pop_locked(input *in) {
  input_op *op = in->head;
  if (!op) return nullptr;
  in->head = op->next;
  if (!in->head) in->tail = nullptr;
  in->count--;
  return op;
}

// Reads waitings_max and then the queue id, in the order and types kosu_input_create passes them.
// A waitings_max of 0 makes the input synchronous; a valid queue id pins it to that queue. The
// list pointers and counters are not set here, so the object must arrive zeroed.
int input_ctor(struct refobj *robj, void *arg, kosu_ref_dtor_t dtor, int modify_async,
               int rdlock_recursive, int caller_free, va_list args) {
  int r = refobj_ctor(robj, arg, dtor, modify_async, rdlock_recursive, caller_free, args);
  if (r < 0) return r;
  auto *in = reinterpret_cast<input *>(robj);
  in->waitings_max = va_arg(args, uintptr_t);
  kosu_mpq_t q = va_arg(args, kosu_mpq_t);
  in->i_flags = in->waitings_max == 0 ? kSync : 0;
  in->input_q = -1;
  in->curr_tq = -1;
  if (KOSU_ID_VALID(q)) {
    in->i_flags |= kFixedQ;
    in->input_q = q;
  }
  k_lock_init(&in->lock);
  return 0;
}

// Records still waiting go to their functions with KOSU_REFOBJ_GONE and 1 as the second argument,
// so each function can still release what its words own.
void input_dtor(struct refobj *robj) {
  auto *in = reinterpret_cast<input *>(robj);
  while (input_op *op = pop_locked(in)) {
    op->f(KOSU_REFOBJ_GONE, 1, op->argc, op->argv);
    kosu_free(op);
  }
  k_lock_destroy(&in->lock);
  refobj_dtor(robj);
}

const struct refobj_type sync_input_type_obj = {sizeof(input), input_ctor, input_dtor};
const struct refobj_type async_input_type_obj = {sizeof(input), input_ctor, input_dtor};

bool is_input(const struct refobj *robj) {
  return robj->type == &sync_input_type_obj || robj->type == &async_input_type_obj;
}

// On success the caller holds a reference and the read lock, and gives both back through
// input_put. An unknown id, another object type and a refused read lock all end as EINVAL with
// nothing held.
input *input_get(kosu_ref_t id) {
  struct refobj *robj = refobj_get(id);
  if (!robj || !is_input(robj)) {
    if (robj) refobj_put(robj);
    errno = EINVAL;
    return nullptr;
  }
  if (refobj_rdlock(robj) < 0) {
    refobj_put(robj);
    errno = EINVAL;
    return nullptr;
  }
  return reinterpret_cast<input *>(robj);
}

void input_put(input *in) {
  refobj_rdunlock(&in->base);
  refobj_put(&in->base);
}

void reset_frame() {
  mp_queue *q = mpq_this_q();
  if (!q) return;
  kosu_ts_t now = kosu_tick_now();
  mpq_reset_task_frame(q, &now);
}

/* A synchronous call, on its caller's stack: the caller waits, so its words stay valid and
 * all 64 of them fit (a queue call carries no more than 64 words, f included). */
struct sync_call {
  kosu_input_func_t f;
  uintptr_t argc;
  uintptr_t *argv;
};

/* Synchronous: argv[0] the caller's sync_call. */
void sync_input_process(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t, uintptr_t *argv) {
  const auto *c = reinterpret_cast<const sync_call *>(argv[0]);
  c->f(robj == nullptr ? KOSU_REFOBJ_GONE : robj, 0, c->argc, c->argv);
  reset_frame();
}

// Each call takes whatever record is at the head, so the order follows the list. After
// kosu_input_remove_waitings_head a call may find the list empty and then only does its
// accounting. A destroyed input is left alone, as its destructor finishes the records.
void async_input_process(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t, uintptr_t *) {
  if (robj == KOSU_REFOBJ_GONE || robj == nullptr) return;
  auto *in = reinterpret_cast<input *>(robj);
  input_op *op;
  {
    lock_guard g(in);
    op = pop_locked(in);
  }
  if (op) {
    op->f(robj, 0, op->argc, op->argv);
    reset_frame();
    kosu_free(op);
  }
  if (in->i_flags & kFixedQ) return;
  lock_guard g(in);
  // Counting down after the user function has returned keeps curr_tq set while it runs, so new
  // records go to the same queue and cannot overtake it. With two calls outstanding the usage goes
  // 2, 1, 0, and only at 0 may the next record choose another queue.
  if (--in->curr_tq_usage == 0) in->curr_tq = -1;
}

void read_words(uintptr_t argc, va_list args, uintptr_t *words) {
  for (uintptr_t i = 0; i < argc; i++) words[i] = va_arg(args, uintptr_t);
}

}  // namespace

extern "C" {

kosu_ref_t kosu_input_create(void *arg, kosu_ref_dtor_t dtor, uintptr_t waitings_max,
                             kosu_mpq_t input_q) {
  const refobj_type *type = waitings_max == 0 ? &sync_input_type_obj : &async_input_type_obj;
  struct refobj *robj = refobj_create(type, arg, dtor, 0, 1, 1, waitings_max, input_q);
  return robj ? robj->obj_id : -1;
}

int kosu_input_destroy(kosu_ref_t input_id) { return refobj_destroy_or_defer(input_id); }

int kosu_input_exec_argv(kosu_ref_t input_id, const char *f_name, kosu_input_func_t f,
                         uintptr_t argc, uintptr_t *argv) {
  if (argc > kMaxArgs) return fail(E2BIG);
  if (!f) return fail(EINVAL);
  input *in = input_get(input_id);
  if (!in) return -1;
  int r;
  int err = 0;
  if (in->i_flags & kSync) {
    sync_call c{f, argc, argv};
    uintptr_t word = reinterpret_cast<uintptr_t>(&c);
    // The caller waits: the input's read lock must not be held meanwhile,
    // or a destroy on the serving thread would wait for this caller.
    kosu_mpq_t q = in->input_q;
    bool fixed_q = (in->i_flags & kFixedQ) != 0;
    input_put(in);
    if (fixed_q) {
      r = kosu_mpq_call_argv(q, input_id, f_name, sync_input_process, 1, &word);
    } else {
      kosu_mpq_t used =
          kosu_mpqp_call_argv(kosu_genp, input_id, f_name, sync_input_process, 1, &word);
      r = KOSU_ID_VALID(used) ? 0 : -1;
    }
    return r;
  }
  {
    lock_guard g(in);
    // A running record has already been popped and no longer counts. With waitings_max 2, a third
    // waiting record gets EBUSY until the first one starts.
    if (in->count >= in->waitings_max) {
      err = EBUSY;
    } else {
      kosu_mpq_t target;
      kosu_mpq_t hold = -1;
      if (in->i_flags & kFixedQ) {
        target = in->input_q;
        KOSU_BUG_ON(!KOSU_ID_VALID(target));
      } else if (KOSU_ID_VALID(in->curr_tq)) {
        target = in->curr_tq;
      } else {
        // The chosen queue is held until the processing call has been posted, and released on
        // failure too.
        hold = genp_best_q_get();
        target = hold;
      }
      // Never wait for room under the lock: the serving thread takes it.
      r = KOSU_ID_VALID(target) ? mpq_queue_no_fail_argv(target, -1, input_id, f_name,
                                                         async_input_process, 0, nullptr)
                                : -errno;
      if (r < 0) {
        err = -r;
      } else {
        if (!(in->i_flags & kFixedQ)) {
          in->curr_tq = target;
          in->curr_tq_usage++;
        }
        // The processing call is queued before its record exists. It may start at once on another
        // thread, but it blocks on the mutex held here until the record is linked. Queuing first
        // means a refusal leaves no record to undo.
        auto *op =
            static_cast<input_op *>(kosu_calloc(1, sizeof(input_op) + argc * sizeof(uintptr_t)));
        op->f = f;
        op->argc = argc;
        // This caller does not wait, so its words are copied into the record.
        if (argc) memcpy(op->argv, argv, argc * sizeof(uintptr_t));
        if (in->tail)
          in->tail->next = op;
        else
          in->head = op;
        in->tail = op;
        in->count++;
      }
      if (KOSU_ID_VALID(hold)) mpqp_best_q_put(hold);
    }
  }
  input_put(in);
  return err ? fail(err) : 0;
}

int kosu_input_exec_args(kosu_ref_t input_id, const char *f_name, kosu_input_func_t f,
                         uintptr_t argc, va_list args) {
  // Checked before any word is read, since the array below holds just kMaxArgs entries.
  if (argc > kMaxArgs) return fail(E2BIG);
  uintptr_t words[kMaxArgs];
  read_words(argc, args, words);
  return kosu_input_exec_argv(input_id, f_name, f, argc, words);
}

int kosu_input_exec(kosu_ref_t input_id, const char *f_name, kosu_input_func_t f, uintptr_t argc,
                    ...) {
  va_list ap;
  va_start(ap, argc);
  int r = kosu_input_exec_args(input_id, f_name, f, argc, ap);
  va_end(ap);
  return r;
}

int kosu_input_waitings_count(kosu_ref_t input_id) {
  input *in = input_get(input_id);
  if (!in) return -1;
  int n = -1;
  if (!(in->i_flags & kSync)) {
    lock_guard g(in);
    n = static_cast<int>(in->count);
  }
  input_put(in);
  return n < 0 ? fail(EINVAL) : n;
}

// Cancels the oldest waiting record: its function runs on the calling thread with 1 as the second
// argument, outside the mutex. The processing call queued for it stays queued and keeps its share
// of curr_tq_usage.
int kosu_input_remove_waitings_head(kosu_ref_t input_id) {
  input *in = input_get(input_id);
  if (!in) return -1;
  if (in->i_flags & kSync) {
    input_put(in);
    return fail(EINVAL);
  }
  input_op *op;
  {
    lock_guard g(in);
    op = pop_locked(in);
  }
  if (op) {
    op->f(&in->base, 1, op->argc, op->argv);
    kosu_free(op);
  }
  input_put(in);
  return op ? 0 : fail(ENOENT);
}

}  // extern "C"
