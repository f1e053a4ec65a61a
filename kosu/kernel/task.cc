/* Tasks: pool operations completed in submission order on one queue, opa
 * operations completed by a signal, exclusive operations, and the prepare
 * and resume calls of a queue thread's task frame.
 *
 * Locking: the task mutex (recursive: exclusive functions run under it and
 * may submit) guards every list and counter of the task; it is released
 * around the done and free calls of operations. Frames belong to their
 * queue thread; a resume record is shared by a frame and the operations it
 * submitted, its usage and task_count are atomic. */

#include "kernel/task.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "kernel/mpq_pool.h"
#include "kernel/refobj.h"
#include "kosu_log.h"
#include "kosu_mm.h"
#include "kosu_mpq_pool.h"
#include "kosu_mpq_timer.h"
#include "kosu_rbtree.h"
#include "kernel/kosu_lock_internal.h"

namespace {

// The low 16 bits of f_type hold the task type and the flags below sit in the top bits, so both
// share one word. A new type value must fit under this mask, and a new flag must stay above it.
constexpr uint32_t kTypeMask = 0xFFFFu;
constexpr uint32_t kSerial = 0x80000000u;
constexpr uint32_t kFixedQ = 0x40000000u;
constexpr uint32_t kResume = 0x20000000u;
constexpr uintptr_t kMaxArgs = KOSU_MPQ_MAX_ARGS;
// These words are placed before the caller's arguments when a pool operation is queued, so
// argument 0 of the operation is word 5. Changing this count means changing the fixed indexes
// argv[0] to argv[4] in the pool operation functions as well.
constexpr uintptr_t kOpHead = 5; /* phase, name, f, seq, resume record */
constexpr uintptr_t kOpaWaitingMonitor = 3;
constexpr uintptr_t kOpaMonitorMs = 600;

/* Sequence numbers are compared through the sign of their difference. */
inline bool seq_before(uintptr_t a, uintptr_t b) { return static_cast<intptr_t>(a - b) < 0; }

// Intrusive list: push overwrites the node's next pointer, so a node can be in one fifo at a time.
// The fifo does not allocate or free; whoever pops a node owns it. Locking is left to the caller.
template <typename T>
struct fifo {
  T *head = nullptr;
  T *tail = nullptr;
  uint32_t count = 0;
  void push(T *n) {
    n->next = nullptr;
    if (tail)
      tail->next = n;
    else
      head = n;
    tail = n;
    count++;
  }
  T *pop() {
    T *n = head;
    if (!n) return nullptr;
    head = n->next;
    // Without this, the next push would link its node behind one that has already been popped, and
    // head would stay null.
    if (!head) tail = nullptr;
    count--;
    return n;
  }
};

}  // namespace

struct resume_calls {
  // One usage belongs to the frame that created the record and one to each operation submitted
  // from it. The put that takes it to zero runs the resume functions.
  kosu_atomic_t usage;
  // Raised at submission and lowered after a done call. Operations that are refused or freed leave
  // it raised, so a value other than zero at the last put tells the resume functions that
  // something failed.
  kosu_atomic_t task_count;
  struct list_head list;
};

namespace {

// Allocated in one block with its arguments, which follow the struct. The node owns f_name, a
// copy, and run_prepare_list frees both.
struct prepare_node {
  struct list_head node;
  kosu_stack_id_t stack_id;
  char *f_name;
  kosu_prepare_func_t f;
  uintptr_t argc;
  uintptr_t argv[];
};

struct resume_node {
  struct list_head node;
  kosu_stack_id_t stack_id;
  char *f_name;
  kosu_resume_func_t f;
  uintptr_t argc;
  uintptr_t argv[];
};

// An operation before dispatch. It owns its name copy, its prepare list and one usage of rc. A
// successful dispatch passes name and rc on and frees this struct; otherwise op_release or the
// submitter frees the parts.
struct task_op {
  task_op *next;
  char *f_name;
  struct list_head *prepare_calls;
  resume_calls *rc;
  kosu_ts_t queued_ts;
  kosu_task_func_t f;
  uintptr_t argc;
  uintptr_t argv[];
};

struct task_stop_op {
  task_stop_op *next;
  kosu_task_func_t stop_f;
  uintptr_t argc;
  uintptr_t argv[];
};

// Serves two trees keyed by op_seq: opa operations waiting for their signal, and completions that
// arrived before their turn. It owns f_name and one usage of rc.
struct task_sorted_op {
  kosu_rb_node rb_node;
  uintptr_t op_seq;
  char *f_name;
  resume_calls *rc;
  kosu_ts_t queued_ts;
  kosu_task_func_t f;
  uintptr_t argc;
  uintptr_t argv[];
};

struct task_seq {
  task_seq *next;
  uintptr_t seq;
};

struct task {
  // Must stay the first member: the code casts freely between refobj pointers and task pointers.
  struct refobj base;
  uint32_t f_type;
  kosu_mpq_t st_op_q;
  // Queue that receives completions while some are still queued there, or -1. Keeping to one queue
  // while curr_done_q_usage is above zero prevents completions from spreading over several
  // threads.
  kosu_mpq_t curr_done_q;
  uint32_t curr_done_q_usage;
  k_lock_t lock;
  fifo<task_op> waiting_ops;
  fifo<task_stop_op> waiting_stop_ops;
  // Number for the next dispatched operation. Zero is skipped because kosu_task_async_done_opaque
  // uses it to mean the oldest pending operation.
  uintptr_t task_op_seq;
  // Completions that came early, sorted by number, held until their number heads pending_seqs.
  kosu_rb_root done_backs;
  // Numbers in dispatch order whose completions are still to be delivered. Used by pool tasks and
  // by serial opa tasks; opa tasks without the serial flag leave it empty.
  fifo<task_seq> pending_seqs;
  /* opa */
  kosu_rb_root pending_async_ops;
  kosu_task_res_wait_t wait_f;
  kosu_mpq_t wait_f_q;
  kosu_timer_t opa_timer;
  // Queue that runs the exec calls of an opa task, or -1. It is kept while curr_opa_op_q_usage is
  // above zero, so that overlapping submissions start in order on one queue.
  kosu_mpq_t curr_opa_op_q;
  uint32_t curr_opa_op_q_usage;
};

struct lock_guard {
  explicit lock_guard(task *t) : l(&t->lock) { k_lock_lock(l); }
  ~lock_guard() { k_lock_unlock(l); }
  k_lock_t *l;
};

inline uint32_t type_of(const task *t) { return t->f_type & kTypeMask; }
inline bool is_opa(const task *t) { return type_of(t) == kosu_task_type_opa; }
inline bool fixed(const task *t) { return (t->f_type & kFixedQ) != 0; }
inline bool resumes(const task *t) { return (t->f_type & kResume) != 0; }

// Serves both insertion and lookup: an insertion supplies a node, while a lookup passes a null
// node and puts the wanted number in the variable arguments as a uintptr_t.
int sorted_cmp(kosu_rb_node *rb, kosu_rb_node *node, va_list args) {
  uintptr_t a = kosu_rb_entry(rb, task_sorted_op, rb_node)->op_seq;
  uintptr_t key =
      node ? kosu_rb_entry(node, task_sorted_op, rb_node)->op_seq : va_arg(args, uintptr_t);
  if (a == key) return 0;
  // The order survives wrap-around. The largest uintptr_t compared with 1 gives a difference of
  // -2, so it sorts first, as it should for a number handed out just before the wrap.
  return seq_before(a, key) ? -1 : 1;
}

char *name_copy(const char *f_name) { return kosu_strdup(f_name ? f_name : ""); }

int fail(int err) {
  errno = err;
  return -1;
}

/* ---- frames ---- */

mpq_stack *this_frame() {
  mp_queue *q = mpq_this_q();
  return q ? q->q_stack_curr : nullptr;
}

// Turns a caller's stack id into an offset from the queue's base, added to the current frame's id.
// With base 1000 and current id 50, a given 900 becomes 150 and a given 800 becomes 250. Smaller
// given ids thus produce larger results, and the resume code compares these results with the id of
// the failed prepare call.
kosu_stack_id_t normalise(mp_queue *q, kosu_stack_id_t given) {
  return q->q_stack_base.stack_id - given + q->q_stack_curr->stack_id;
}

/* Runs fn inside a fresh frame with id, resetting it afterwards; hook runs
 * before the reset (the frame may have gained a resume record). */
template <typename Fn, typename Hook>
void in_pushed_frame(kosu_stack_id_t id, Fn fn, Hook hook) {
  mp_queue *q = mpq_this_q();
  // Off a queue thread there is no frame to push, so fn runs bare and hook is skipped.
  if (!q) {
    fn();
    return;
  }
  mpq_stack frame;
  memset(&frame, 0, sizeof(frame));
  frame.stack_id = id;
  // Set explicitly after the memset, because the error tests compare with MPQ_STACK_ID_NONE rather
  // than with zero.
  frame.err_stack_id = MPQ_STACK_ID_NONE;
  mpq_stack *saved = q->q_stack_curr;
  // The frame lives on this function's C stack, so q_stack_curr must point back to the saved frame
  // before returning.
  q->q_stack_curr = &frame;
  fn();
  hook(&frame);
  kosu_ts_t now = kosu_tick_now();
  // The reset acts on the current frame, so it has to come before the restore; in the other order
  // the caller's frame would be reset.
  mpq_reset_task_frame(q, &now);
  q->q_stack_curr = saved;
}

void reset_this_frame(const kosu_ts_t *ts) {
  mp_queue *q = mpq_this_q();
  if (q) mpq_reset_task_frame(q, ts);
}

/* Runs a prepare list; the id of the first failing node, or NONE. The list
 * head is freed. */
uintptr_t run_prepare_list(struct list_head *list, bool free_only) {
  uintptr_t err_id = MPQ_STACK_ID_NONE;
  if (!list) return err_id;
  while (!list_empty(list)) {
    auto *n = container_of(list->next, prepare_node, node);
    list_del(&n->node);
    // After the first failure the remaining nodes are still called, but with 1 as first argument
    // so that they can release what they hold. If the second of three fails, the calls receive 0,
    // 0 and 1, and the second node's id is returned.
    bool only_free = free_only || err_id != MPQ_STACK_ID_NONE;
    int r = 0;
    in_pushed_frame(
        n->stack_id,
        [&] {
          perf_scope ps(n->f_name, only_free ? 1 : 0, kosu_tick_now());
          r = n->f(only_free ? 1 : 0, n->argc, n->argv);
        },
        [](mpq_stack *) {});
    if (!only_free && r < 0) err_id = n->stack_id;
    kosu_free(n->f_name);
    kosu_free(n);
  }
  kosu_free(list);
  return err_id;
}

resume_calls *resume_calls_new() {
  auto *rc = static_cast<resume_calls *>(kosu_calloc(1, sizeof(resume_calls)));
  // This first usage is the submitting frame's own. It keeps operations that finish early from
  // running the resume functions while the frame is still registering them.
  rc->usage = 1;
  rc->task_count = 0;
  INIT_LIST_HEAD(&rc->list);
  return rc;
}

void rc_hold(resume_calls *rc) {
  if (rc) kosu_atomic_inc(&rc->usage);
}

void rc_put(resume_calls *rc) {
  if (!rc) return;
  kosu_ts_t now = kosu_tick_now();
  resume_calls_put(rc, &now);
}

void rc_done(resume_calls *rc) {
  if (!rc) return;
  // The count must drop before the put, since the put may be the last one and then reads
  // task_count to decide whether the operations succeeded.
  kosu_atomic_dec(&rc->task_count);
  rc_put(rc);
}

/* ---- operations ---- */

task_op *op_new(const char *f_name, kosu_task_func_t f, uintptr_t argc, const uintptr_t *argv) {
  // Zeroed memory leaves prepare_calls and rc null, which is how operations on tasks without the
  // resume flag stay. The arguments are copied, so the caller's array may go out of scope.
  auto *op = static_cast<task_op *>(kosu_calloc(1, sizeof(task_op) + argc * sizeof(uintptr_t)));
  op->f_name = name_copy(f_name);
  op->queued_ts = kosu_tick_now();
  op->f = f;
  op->argc = argc;
  if (argc) memcpy(op->argv, argv, argc * sizeof(uintptr_t));
  return op;
}

/* An operation that will not run: free call and its frame's parts released. */
void op_release(kosu_refobj_t tobj, task_op *op) {
  {
    perf_scope ps(op->f_name, 1, op->queued_ts);
    op->f(tobj, kosu_task_act_free, 0, op->argc, op->argv);
  }
  kosu_ts_t now = kosu_tick_now();
  free_prepare_calls(op->prepare_calls, &now);
  // A plain put, without lowering task_count: the resume functions of the submitting frame will
  // then be called with an error.
  rc_put(op->rc);
  kosu_free(op->f_name);
  kosu_free(op);
}

void task_sync_op_do_or_done(const kosu_ts_t *queued_ts_p, kosu_refobj_t robj, uintptr_t argc,
                             uintptr_t *argv);
void task_async_op_do(const kosu_ts_t *queued_ts_p, kosu_refobj_t robj, uintptr_t argc,
                      uintptr_t *argv);

kosu_mpqp_t pool_of(uint32_t type) {
  switch (type) {
    case kosu_task_type_cpu:
      return kosu_cpup;
    case kosu_task_type_gpu:
      return kosu_gpup;
    case kosu_task_type_gen:
      return kosu_genp;
    default:
      return kosu_ltwp;
  }
}

// Steps over zero on wrap-around, because zero is not a valid operation number.
void advance_seq(task *t) {
  if (++t->task_op_seq == 0) t->task_op_seq = 1;
}

void pending_seq_push(task *t, uintptr_t seq) {
  auto *s = static_cast<task_seq *>(kosu_malloc(sizeof(task_seq)));
  s->seq = seq;
  t->pending_seqs.push(s);
}

/* Drops the last pushed pending seq (a failed dispatch). */
void pending_seq_unpush(task *t) {
  task_seq *prev = nullptr;
  // The list is singly linked, so the walk is needed to find the node before the tail. It must run
  // under the same lock hold as the push, or the tail could be another operation's number.
  for (task_seq *s = t->pending_seqs.head; s; prev = s, s = s->next) {
    if (s == t->pending_seqs.tail) {
      if (prev)
        prev->next = nullptr;
      else
        t->pending_seqs.head = nullptr;
      t->pending_seqs.tail = prev;
      t->pending_seqs.count--;
      kosu_free(s);
      return;
    }
  }
}

/* Under the lock: dispatches op (consumed on success); 0 or -errno, op
 * untouched on failure except its prepare calls. */
int dispatch_locked(task *t, task_op *op) {
  if (op->prepare_calls) {
    struct list_head *list = op->prepare_calls;
    // Detached first because run_prepare_list frees the list on success and on failure alike; a
    // later op_release must not see it again.
    op->prepare_calls = nullptr;
    uintptr_t err_id = run_prepare_list(list, false);
    if (err_id != MPQ_STACK_ID_NONE) {
      mpq_stack *fr = this_frame();
      // The failed id is left on the submitting frame, where the resume functions look it up to
      // decide whether they get an error.
      if (fr) fr->err_stack_id = err_id;
      return -ECONNABORTED;
    }
  }
  uintptr_t seq = t->task_op_seq;
  if (!is_opa(t)) {
    // The copy below fits because kosu_task_exec_argv limits argc to kMaxArgs - kOpHead.
    uintptr_t words[kMaxArgs];
    words[0] = 0;
    words[1] = reinterpret_cast<uintptr_t>(op->f_name);
    words[2] = reinterpret_cast<uintptr_t>(op->f);
    words[3] = seq;
    words[4] = reinterpret_cast<uintptr_t>(op->rc);
    memcpy(words + kOpHead, op->argv, op->argc * sizeof(uintptr_t));
    // The lock is held until the number is listed and the call is queued, so a pool thread that
    // finishes quickly waits in sync_op_done and then finds its number in place.
    pending_seq_push(t, seq);
    // Never wait for room here: the pool threads take this lock to complete.
    int r = mpqp_queue_no_fail_argv(pool_of(type_of(t)), fixed(t) ? t->st_op_q : -1, t->base.obj_id,
                                    "__task_sync_op_do_or_done", task_sync_op_do_or_done,
                                    kOpHead + op->argc, words);
    if (r < 0) {
      pending_seq_unpush(t);
      return -EPERM;
    }
    advance_seq(t);
    kosu_free(op);  // the name now travels with the call
    return 0;
  }
  auto *so = static_cast<task_sorted_op *>(
      kosu_calloc(1, sizeof(task_sorted_op) + op->argc * sizeof(uintptr_t)));
  so->op_seq = seq;
  so->f_name = op->f_name;
  so->rc = op->rc;
  so->queued_ts = op->queued_ts;
  so->f = op->f;
  so->argc = op->argc;
  memcpy(so->argv, op->argv, op->argc * sizeof(uintptr_t));
  uintptr_t w = seq;
  int r;
  // Reuse the current queue while it still has exec calls to run. With two calls outstanding a
  // third joins them; once the usage is back at zero, the next dispatch picks the best queue
  // again.
  if (KOSU_ID_VALID(t->curr_opa_op_q)) {
    r = mpq_queue_no_fail_argv(t->curr_opa_op_q, -1, t->base.obj_id, "__task_async_op_do",
                               task_async_op_do, 1, &w);
  } else {
    kosu_mpq_t q = genp_best_q_get();
    if (!KOSU_ID_VALID(q)) {
      r = -errno;
    } else {
      r = mpq_queue_no_fail_argv(q, -1, t->base.obj_id, "__task_async_op_do", task_async_op_do, 1,
                                 &w);
      if (r == 0) t->curr_opa_op_q = q;
      mpqp_best_q_put(q);
    }
  }
  if (r < 0) {
    // Name and rc still belong to op, which the caller cleans up, so just the copy is freed.
    kosu_free(so);
    return r;
  }
  t->curr_opa_op_q_usage++;
  // Inserting after queueing works because task_async_op_do needs the task lock for its lookup,
  // and that lock is held here until the node is in the tree.
  kosu_rb_insert_node(&t->pending_async_ops, &so->rb_node);
  // Serial opa operations may all be started at once; what is serialised is their completion,
  // through pending_seqs.
  if (t->f_type & kSerial) pending_seq_push(t, seq);
  advance_seq(t);
  // Name and rc now belong to the tree node.
  kosu_free(op);
  return 0;
}

void dispatch_or_release_locked(task *t, task_op *op) {
  int r = dispatch_locked(t, op);
  if (r == 0) return;
  // The free call is user code and may take other locks or call back into the task, so it runs
  // unlocked. Task state read before this function must be read again afterwards.
  k_lock_unlock(&t->lock);
  op_release(reinterpret_cast<kosu_refobj_t>(t), op);
  k_lock_lock(&t->lock);
}

/* Under the lock, once nothing is outstanding: exclusive functions first;
 * with none left, one waiting operation restarts. */
void after_completion_locked(task *t, bool none_outstanding) {
  if (none_outstanding) {
    // Each entry is popped before its call. An exclusive function that submits work while others
    // remain therefore has it parked in waiting_ops, and the last one can have its work dispatched
    // directly.
    while (task_stop_op *s = t->waiting_stop_ops.pop()) {
      perf_scope ps("__task_exclusive", 0, kosu_tick_now());
      s->stop_f(reinterpret_cast<kosu_refobj_t>(t), kosu_task_act_done, 0, s->argc, s->argv);
      kosu_free(s);
    }
  }
  // A task being destroyed leaves its waiting operations to the destructor.
  if (t->waiting_stop_ops.count == 0 && !(refobj_flags(&t->base) & REFOBJ_F_DESTROYED)) {
    // One completion restarts one operation. For a serial pool task this keeps a single operation
    // outstanding; for other tasks the rest of the backlog follows with later completions.
    task_op *op = t->waiting_ops.pop();
    if (op) dispatch_or_release_locked(t, op);
  }
}

/* Under the lock: delivers one completion (lock released around it). */
void deliver_locked(task *t, uintptr_t seq, char *f_name, resume_calls *rc,
                    const kosu_ts_t *queued_ts, kosu_task_func_t f, uintptr_t argc,
                    uintptr_t *argv) {
  // While unlocked, other threads may submit or complete operations, so callers keep the
  // operation's number at the head of pending_seqs until this returns.
  k_lock_unlock(&t->lock);
  {
    perf_scope ps(f_name, 0, *queued_ts);
    f(reinterpret_cast<kosu_refobj_t>(t), kosu_task_act_done, seq, argc, argv);
  }
  // Comes after the done call, so that resume functions run by a last put see its effects, and
  // before the frame reset, because they read the error state of this thread's frame.
  rc_done(rc);
  reset_this_frame(queued_ts);
  kosu_free(f_name);
  k_lock_lock(&t->lock);
}

/* Under the lock: delivers seq when it heads pending_seqs, then every stored
 * completion that comes next; stores it when early. */
void ordered_complete_locked(task *t, uintptr_t seq, char *f_name, resume_calls *rc,
                             const kosu_ts_t *queued_ts, kosu_task_func_t f, uintptr_t argc,
                             uintptr_t *argv) {
  task_seq *head = t->pending_seqs.head;
  KOSU_BUG_ON(head == nullptr);
  // Not its turn yet. With 5, 6 and 7 pending, a completion of 6 is stored here. When 5 completes
  // it is delivered and popped, the loop below then finds 6 at the head and delivers it, and 7
  // stays pending.
  if (seq != head->seq) {
    // A number older than the head has already been delivered, so a second completion of it is a
    // broken invariant.
    KOSU_BUG_ON(seq_before(seq, head->seq));
    auto *so = static_cast<task_sorted_op *>(
        kosu_calloc(1, sizeof(task_sorted_op) + argc * sizeof(uintptr_t)));
    so->op_seq = seq;
    so->f_name = f_name;
    so->rc = rc;
    so->queued_ts = *queued_ts;
    so->f = f;
    so->argc = argc;
    memcpy(so->argv, argv, argc * sizeof(uintptr_t));
    kosu_rb_insert_node(&t->done_backs, &so->rb_node);
    // The stored node has taken over f_name and rc; the caller must not release them.
    return;
  }
  deliver_locked(t, seq, f_name, rc, queued_ts, f, argc, argv);
  // Popped after delivery, not before. A later completion arriving on another thread during the
  // unlocked done call still sees this number at the head, stores itself, and is picked up by the
  // loop below.
  kosu_free(t->pending_seqs.pop());
  for (;;) {
    kosu_rb_node *first = kosu_rb_first(&t->done_backs);
    if (!first) break;
    auto *so = kosu_rb_entry(first, task_sorted_op, rb_node);
    head = t->pending_seqs.head;
    KOSU_BUG_ON(head == nullptr);
    // The smallest stored number is not the next one due, so a gap remains and its completion will
    // continue from here.
    if (so->op_seq != head->seq) break;
    kosu_rb_erase(&t->done_backs, first);
    deliver_locked(t, so->op_seq, so->f_name, so->rc, &so->queued_ts, so->f, so->argc, so->argv);
    kosu_free(t->pending_seqs.pop());
    kosu_free(so);
  }
}

/* The completion queue of a task without a fixed one: the one in use, or
 * the best GENP queue. Under the lock; 0 or -errno. */
int queue_to_done_q_locked(task *t, const char *f_name, kosu_mpq_func_argv_t fn, uintptr_t argc,
                           uintptr_t *argv) {
  int r;
  if (KOSU_ID_VALID(t->curr_done_q)) {
    r = mpq_queue_no_fail_argv(t->curr_done_q, -1, t->base.obj_id, f_name, fn, argc, argv);
  } else {
    kosu_mpq_t q = genp_best_q_get();
    if (!KOSU_ID_VALID(q)) return -errno;
    r = mpq_queue_no_fail_argv(q, -1, t->base.obj_id, f_name, fn, argc, argv);
    if (r == 0) t->curr_done_q = q;
    mpqp_best_q_put(q);
  }
  // Counts calls queued but not yet finished. Two completions sent to one queue make this 2, and
  // the queue is let go after both have run.
  if (r == 0) t->curr_done_q_usage++;
  return r;
}

void done_q_used_locked(task *t) {
  // Completions that did not come through the shared queue, such as those of gen tasks finished on
  // the spot, were not counted and must not lower the usage.
  if (fixed(t) || !KOSU_ID_VALID(t->curr_done_q) || kosu_mpq_this() != t->curr_done_q) return;
  if (--t->curr_done_q_usage == 0) t->curr_done_q = -1;
}

// Counterpart of the done call for a queued operation whose task is gone. The function gets
// KOSU_REFOBJ_GONE and its arguments so it can free them, and task_count stays raised to report
// the failure.
void sync_op_free(uintptr_t *argv, uintptr_t argc) {
  auto f = reinterpret_cast<kosu_task_func_t>(argv[2]);
  {
    perf_scope ps(reinterpret_cast<const char *>(argv[1]), 1, kosu_tick_now());
    f(KOSU_REFOBJ_GONE, kosu_task_act_free, argv[3], argc - kOpHead, argv + kOpHead);
  }
  rc_put(reinterpret_cast<resume_calls *>(argv[4]));
  kosu_free(reinterpret_cast<char *>(argv[1]));
}

void sync_op_done(task *t, const kosu_ts_t *queued_ts_p, uintptr_t argc, uintptr_t *argv) {
  bool async_mod = (refobj_flags(&t->base) & REFOBJ_F_MODIFY_ASYNC) != 0;
  // If the read lock is refused, the operation is freed instead of delivered, so its done call is
  // not made on such a task.
  if (async_mod && refobj_rdlock(&t->base) < 0) {
    sync_op_free(argv, argc);
    return;
  }
  {
    lock_guard g(t);
    ordered_complete_locked(
        t, argv[3], reinterpret_cast<char *>(argv[1]), reinterpret_cast<resume_calls *>(argv[4]),
        queued_ts_p, reinterpret_cast<kosu_task_func_t>(argv[2]), argc - kOpHead, argv + kOpHead);
    // The usage drops after delivery, so completions queued in the meantime still go to this same
    // queue.
    done_q_used_locked(t);
    bool none = t->pending_seqs.count == 0;
    KOSU_BUG_ON(none && kosu_rb_first(&t->done_backs) != nullptr);
    after_completion_locked(t, none);
  }
  if (async_mod) refobj_rdunlock(&t->base);
}

// Runs twice for one operation: argv[0] is 0 for the exec phase on a pool thread and 1 for the
// done phase. Both phases use the same words, so changes that exec makes to its arguments are seen
// by done.
void task_sync_op_do_or_done(const kosu_ts_t *queued_ts_p, kosu_refobj_t robj, uintptr_t argc,
                             uintptr_t *argv) {
  if (robj == KOSU_REFOBJ_GONE || robj == nullptr) {
    sync_op_free(argv, argc);
    return;
  }
  auto *t = reinterpret_cast<task *>(robj);
  if (argv[0] == 0) {
    auto f = reinterpret_cast<kosu_task_func_t>(argv[2]);
    {
      perf_scope ps(reinterpret_cast<const char *>(argv[1]), 0, *queued_ts_p);
      f(robj, kosu_task_act_exec, argv[3], argc - kOpHead, argv + kOpHead);
    }
    reset_this_frame(queued_ts_p);
    // Marks the words before they are handed on; the call that follows takes the done branch
    // because of it.
    argv[0] = 1;
    if (fixed(t)) return;  // the queue layer runs the done phase on st_op_q
    // A gen task completes on the thread that ran it. The remaining types move to a GENP queue,
    // which leaves the pool thread free for other work.
    if (type_of(t) == kosu_task_type_gen) {
      sync_op_done(t, queued_ts_p, argc, argv);
      return;
    }
    int r;
    {
      lock_guard g(t);
      r = queue_to_done_q_locked(t, "__task_sync_op_do_or_done", task_sync_op_do_or_done, argc,
                                 argv);
    }
    KOSU_BUG_ON(r < 0);  // no completion queue at all: the order cannot be kept
    return;
  }
  sync_op_done(t, queued_ts_p, argc, argv);
}

/* ---- opa ---- */

void task_async_op_wait_f(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t argc, uintptr_t *argv) {
  if (robj == KOSU_REFOBJ_GONE || robj == nullptr) return;
  auto wf = reinterpret_cast<kosu_task_res_wait_t>(argv[0]);
  // The wait function receives the operation's number followed by its arguments. That number is
  // what kosu_task_async_done_opaque accepts to complete this particular operation.
  wf(robj, argv[1], argc - 2, argv + 2);
}

void task_async_op_do(const kosu_ts_t *queued_ts_p, kosu_refobj_t robj, uintptr_t,
                      uintptr_t *argv) {
  if (robj == KOSU_REFOBJ_GONE || robj == nullptr) return;
  auto *t = reinterpret_cast<task *>(robj);
  uintptr_t seq = argv[0];
  // Two extra words in front leave room for the wait function and the number, so the arguments
  // need no second copy.
  uintptr_t words[kMaxArgs + 2];
  uintptr_t n = 0;
  kosu_task_func_t f = nullptr;
  {
    lock_guard g(t);
    kosu_rb_node *rb = kosu_find_rb_node(&t->pending_async_ops, nullptr, seq);
    // The operation may have been completed already, in which case there is nothing to run. The
    // arguments are copied out because a completion on another thread can free the node once the
    // lock is released.
    if (rb) {
      auto *so = kosu_rb_entry(rb, task_sorted_op, rb_node);
      f = so->f;
      n = so->argc;
      memcpy(words + 2, so->argv, n * sizeof(uintptr_t));
    }
  }
  if (f) {
    {
      perf_scope ps("__task_async_op_do", 0, *queued_ts_p);
      f(robj, kosu_task_act_exec, seq, n, words + 2);
    }
    reset_this_frame(queued_ts_p);
    if (t->wait_f && KOSU_ID_VALID(t->wait_f_q)) {
      words[0] = reinterpret_cast<uintptr_t>(t->wait_f);
      words[1] = seq;
      mpq_queue_no_fail_argv(t->wait_f_q, -1, t->base.obj_id, "____task_async_op_wait_f",
                             task_async_op_wait_f, n + 2, words);
    }
  }
  // Reached whether or not the operation was found, since dispatch counted the queued call either
  // way.
  lock_guard g(t);
  if (--t->curr_opa_op_q_usage == 0) t->curr_opa_op_q = -1;
}

void kill_opa_timer_locked(task *t) {
  if (KOSU_ID_VALID(t->opa_timer)) {
    kosu_mpq_kill_timer(t->opa_timer);
    t->opa_timer = -1;
  }
}

void task_async_op_done(const kosu_ts_t *queued_ts_p, kosu_refobj_t robj, uintptr_t,
                        uintptr_t *argv) {
  if (robj == KOSU_REFOBJ_GONE || robj == nullptr) return;
  auto *t = reinterpret_cast<task *>(robj);
  uintptr_t opaque = argv[0];
  lock_guard g(t);
  if (!fixed(t)) {
    // queue_to_done_q_locked counted this call on the shared queue, so it has to run there for the
    // usage to balance.
    KOSU_BUG_ON(kosu_mpq_this() != t->curr_done_q);
    if (--t->curr_done_q_usage == 0) t->curr_done_q = -1;
  }
  // Zero completes the lowest pending number, which suits resources that signal in submission
  // order; another value picks one operation by number.
  kosu_rb_node *rb = opaque ? kosu_find_rb_node(&t->pending_async_ops, nullptr, opaque)
                            : kosu_rb_first(&t->pending_async_ops);
  // A signal with no matching operation, such as a repeated one, is dropped here.
  if (!rb) return;
  kosu_rb_erase(&t->pending_async_ops, rb);
  auto *so = kosu_rb_entry(rb, task_sorted_op, rb_node);
  if (t->f_type & kSerial)
    ordered_complete_locked(t, so->op_seq, so->f_name, so->rc, &so->queued_ts, so->f, so->argc,
                            so->argv);
  else
    deliver_locked(t, so->op_seq, so->f_name, so->rc, &so->queued_ts, so->f, so->argc, so->argv);
  // The node can be freed in both cases: delivery has finished with it, or ordered_complete_locked
  // has stored its own copy. The name and rc were handed over.
  kosu_free(so);
  (void)queued_ts_p;
  bool none = t->pending_async_ops.count == 0;
  if (none) kill_opa_timer_locked(t);
  after_completion_locked(t, none);
}

// Keeps an opa backlog moving when signals are slow. One waiting operation starts per firing, even
// while exclusive functions are still waiting.
void opa_monitor(kosu_timer_t, const kosu_ts_t *, uintptr_t, uintptr_t *argv) {
  // The timer carries the object id rather than a pointer, so a firing after the task has gone
  // finds nothing and returns.
  struct refobj *robj = refobj_get(static_cast<kosu_ref_t>(argv[0]));
  if (!robj) return;
  if (refobj_rdlock(robj) == 0) {
    auto *t = reinterpret_cast<task *>(robj);
    {
      lock_guard g(t);
      task_op *op = t->waiting_ops.pop();
      if (op) dispatch_or_release_locked(t, op);
    }
    refobj_rdunlock(robj);
  }
  refobj_put(robj);
}

/* ---- object ---- */

int task_ctor(struct refobj *robj, void *arg, kosu_ref_dtor_t dtor, int modify_async,
              int rdlock_recursive, int caller_free, va_list args) {
  int r = refobj_ctor(robj, arg, dtor, modify_async, rdlock_recursive, caller_free, args);
  if (r < 0) return r;
  auto *t = reinterpret_cast<task *>(robj);
  // These reads must match kosu_task_create's trailing arguments in order and type: type, serial,
  // queue, resume, wait function.
  uint32_t type = va_arg(args, uint32_t);
  int serial = va_arg(args, int);
  kosu_mpq_t st_op_q = va_arg(args, kosu_mpq_t);
  int resume = va_arg(args, int);
  t->wait_f = va_arg(args, kosu_task_res_wait_t);
  t->f_type = type | (serial ? kSerial : 0);
  t->st_op_q = -1;
  t->curr_done_q = -1;
  if (KOSU_ID_VALID(st_op_q)) {
    // The resume flag is kept only along with a fixed queue; without a valid st_op_q the request
    // is silently ignored.
    t->f_type |= kFixedQ | (resume ? kResume : 0);
    t->st_op_q = st_op_q;
  }
  k_lock_init_recursive(&t->lock);
  t->task_op_seq = 1;
  kosu_rb_root_init(&t->done_backs, sorted_cmp);
  kosu_rb_root_init(&t->pending_async_ops, sorted_cmp);
  t->wait_f_q = -1;
  t->opa_timer = -1;
  t->curr_opa_op_q = -1;
  if (type == kosu_task_type_opa && t->wait_f) {
    t->wait_f_q = kosu_mpq_create_flags(1, 2, 10000, "AsyncObjectWait", nullptr, nullptr, nullptr);
    if (!KOSU_ID_VALID(t->wait_f_q)) {
      // Saved first because the cleanup calls may overwrite errno.
      int err = errno;
      k_lock_destroy(&t->lock);
      refobj_dtor(robj);
      return -err;
    }
  }
  return 0;
}

void free_sorted_tree(kosu_rb_root *root) {
  while (kosu_rb_node *rb = kosu_rb_first(root)) {
    kosu_rb_erase(root, rb);
    auto *so = kosu_rb_entry(rb, task_sorted_op, rb_node);
    {
      perf_scope ps(so->f_name, 1, so->queued_ts);
      // The operation's own number is passed here, so the function can tell which of several
      // started operations is being freed.
      so->f(KOSU_REFOBJ_GONE, kosu_task_act_free, so->op_seq, so->argc, so->argv);
    }
    rc_put(so->rc);
    kosu_free(so->f_name);
    kosu_free(so);
  }
}

void task_dtor(struct refobj *robj) {
  auto *t = reinterpret_cast<task *>(robj);
  while (task_stop_op *s = t->waiting_stop_ops.pop()) {
    s->stop_f(KOSU_REFOBJ_GONE, kosu_task_act_free, 0, s->argc, s->argv);
    kosu_free(s);
  }
  while (task_op *op = t->waiting_ops.pop()) op_release(KOSU_REFOBJ_GONE, op);
  if (is_opa(t)) {
    free_sorted_tree(&t->pending_async_ops);
    if (KOSU_ID_VALID(t->wait_f_q)) {
      // When the destructor runs on the wait queue's own thread, waiting for that queue to finish
      // would mean waiting for itself.
      if (kosu_mpq_this() == t->wait_f_q)
        kosu_mpq_destroy(t->wait_f_q);
      else
        kosu_mpq_destroy_wait(t->wait_f_q);
    }
    kill_opa_timer_locked(t);
  }
  while (task_seq *s = t->pending_seqs.pop()) kosu_free(s);
  free_sorted_tree(&t->done_backs);
  k_lock_destroy(&t->lock);
  refobj_dtor(robj);
}

const struct refobj_type task_type_obj = {sizeof(task), task_ctor, task_dtor};

/* The task for a caller: fixed-queue tasks are used only on their queue
 * (anything else aborts), others are read-locked. NULL with errno. */
struct task_ref {
  task *t = nullptr;
  bool locked = false;
  ~task_ref() {
    if (!t) return;
    if (locked) refobj_rdunlock(&t->base);
    refobj_put(&t->base);
  }
  bool get(kosu_ref_t id) {
    struct refobj *robj = refobj_get(id);
    if (!robj || robj->type != &task_type_obj) {
      if (robj) refobj_put(robj);
      errno = EINVAL;
      return false;
    }
    // Set before the remaining checks, so that on a failed get the destructor still drops the
    // reference taken above.
    t = reinterpret_cast<task *>(robj);
    if (fixed(t)) {
      KOSU_BUG_ON(kosu_mpq_this() != t->st_op_q);
      // No read lock is taken for a fixed-queue task: its users share one thread, and a look at
      // the destroyed flag is enough to turn callers away.
      if (refobj_flags(robj) & REFOBJ_F_DESTROYED) {
        errno = EINVAL;
        return false;
      }
      return true;
    }
    if (refobj_rdlock(robj) < 0) {
      errno = EINVAL;
      return false;
    }
    locked = true;
    return true;
  }
};

void read_words(uintptr_t argc, va_list args, uintptr_t *words) {
  for (uintptr_t i = 0; i < argc; i++) words[i] = va_arg(args, uintptr_t);
}

}  // namespace

extern "C" {

void free_prepare_calls(struct list_head *list, const kosu_ts_t *) { run_prepare_list(list, true); }

void resume_calls_put(struct resume_calls *calls, const kosu_ts_t *) {
  // Every put but the last ends here. A null record is accepted.
  if (!calls || !kosu_atomic_dec_and_test(&calls->usage)) return;
  // Read once the last usage is gone, so no operation can still lower it. If two operations were
  // submitted and one was freed without a done call, the value is 1 and all resume functions get
  // an error.
  bool task_failed = kosu_atomic_read(&calls->task_count) != 0;
  while (!list_empty(&calls->list)) {
    auto *n = container_of(calls->list.next, resume_node, node);
    list_del(&n->node);
    mpq_stack *fr = this_frame();
    bool err = task_failed;
    if (!err && fr) {
      if (fr->err_stack_id != MPQ_STACK_ID_NONE)
        err = n->stack_id >= fr->err_stack_id;
      else
        err = fr->task_exec_err < 0;
    }
    in_pushed_frame(
        n->stack_id,
        [&] {
          perf_scope ps(n->f_name, 0, kosu_tick_now());
          n->f(err ? 1 : 0, n->argc, n->argv);
        },
        [&](mpq_stack *pushed) {
          // The resume function submitted to a resume task: the rest waits for it.
          if (pushed->resume_calls && !list_empty(&calls->list)) {
            // Moved entries go behind those the function registered itself and keep their order.
            // This list is then empty, so the outer loop ends and the old record is freed.
            struct list_head *to = &pushed->resume_calls->list;
            while (!list_empty(&calls->list)) {
              struct list_head *e = calls->list.next;
              list_del(e);
              list_add_tail(e, to);
            }
          }
        });
    kosu_free(n->f_name);
    kosu_free(n);
  }
  kosu_free(calls);
}

void k_task_init(void) {
  // Static because its address is handed to the queue layer, which may need it after this function
  // has returned.
  static const mpq_task_hooks hooks = {free_prepare_calls, resume_calls_put};
  mpq_set_task_hooks(&hooks);
}

kosu_ref_t kosu_task_create(void *arg, kosu_ref_dtor_t dtor, kosu_task_type_t type, int serial,
                            kosu_mpq_t st_op_q, int resume, kosu_task_res_wait_t wait_f) {
  uint32_t ty = static_cast<uint32_t>(type);
  // A wait function makes sense for opa tasks alone, since task_async_op_do is what calls it.
  if (ty > kosu_task_type_opa || (wait_f && ty != kosu_task_type_opa)) return fail(EINVAL);
  struct refobj *robj = refobj_create(&task_type_obj, arg, dtor, ty == kosu_task_type_ltw, 1, 1, ty,
                                      serial, st_op_q, resume, wait_f);
  return robj ? robj->obj_id : -1;
}

int kosu_task_destroy(kosu_ref_t task_id) { return refobj_destroy_or_defer(task_id); }

int kosu_task_get_type(kosu_ref_t task_id) {
  struct refobj *robj = refobj_get(task_id);
  if (!robj || robj->type != &task_type_obj) {
    if (robj) refobj_put(robj);
    return fail(EINVAL);
  }
  int ty = static_cast<int>(type_of(reinterpret_cast<task *>(robj)));
  refobj_put(robj);
  return ty;
}

// Submits one operation. The result 0 means it was dispatched or parked, and f will later get a
// done or a free call. On -1 the function is not called at all, so the arguments remain the
// caller's to release.
int kosu_task_exec_argv(kosu_ref_t task_id, const char *f_name, kosu_task_func_t f, uintptr_t argc,
                        uintptr_t *argv) {
  mp_queue *q = mpq_this_q();
  if (!q || mpq_exiting(q)) return fail(EPERM);
  if (!f) return fail(EINVAL);
  // Five words of the queue call are taken by the operation head, which lowers the limit for the
  // caller.
  if (argc > kMaxArgs - kOpHead) return fail(E2BIG);
  mpq_stack *fr = q->q_stack_curr;
  // Prepare calls have to be registered before the first operation a frame submits to a resume
  // task; adding some and then submitting again aborts.
  KOSU_BUG_ON(fr->prepare_calls_count > 0 && fr->task_exec_count > 0);
  task_ref ref;
  if (!ref.get(task_id)) return -1;
  task *t = ref.t;
  task_op *op = op_new(f_name, f, argc, argv);
  if (resumes(t)) {
    // Created with the first submission and shared by later ones. From then on
    // kosu_task_resume_argv stores functions in it instead of running them.
    if (!fr->resume_calls) fr->resume_calls = resume_calls_new();
    // The first operation takes the whole prepare list, which runs just before that operation is
    // dispatched, even if it first has to wait.
    op->prepare_calls = fr->prepare_calls;
    fr->prepare_calls = nullptr;
    fr->prepare_calls_count = 0;
    op->rc = fr->resume_calls;
    rc_hold(op->rc);
    kosu_atomic_inc(&op->rc->task_count);
  }
  int r = 0;
  {
    lock_guard g(t);
    bool outstanding = t->pending_seqs.count != 0;
    // Pool tasks that are serial hold back while one operation is outstanding. Opa tasks wait here
    // just for exclusive functions, because their serial flag concerns completion order.
    if (t->waiting_stop_ops.count > 0 || ((t->f_type & kSerial) && !is_opa(t) && outstanding)) {
      t->waiting_ops.push(op);
      // The timer starts when a fourth operation is parked and is stopped once no opa operation is
      // pending.
      if (is_opa(t) && t->waiting_ops.count > kOpaWaitingMonitor && !KOSU_ID_VALID(t->opa_timer)) {
        kosu_mpq_t mq = fixed(t) ? t->st_op_q : kosu_mpq_main();
        KOSU_BUG_ON(!KOSU_ID_VALID(mq));
        t->opa_timer = kosu_mpq_set_timer_on_q(mq, kOpaMonitorMs, opa_monitor, nullptr, 1,
                                               static_cast<uintptr_t>(t->base.obj_id));
        KOSU_BUG_ON(!KOSU_ID_VALID(t->opa_timer));
      }
    } else {
      r = dispatch_locked(t, op);
    }
  }
  if (r < 0) {
    // The operation never started: its record goes, its resume hold too.
    resume_calls *rc = op->rc;
    // The put is left for last. task_count was raised and is not lowered again, so resume
    // functions sharing this record will be told of the failure.
    op->rc = nullptr;
    kosu_ts_t now = kosu_tick_now();
    free_prepare_calls(op->prepare_calls, &now);
    kosu_free(op->f_name);
    kosu_free(op);
    rc_put(rc);
  }
  if (resumes(t)) {
    // Stored for resume functions of this frame, which use it when no prepare call has failed.
    fr->task_exec_err = r;
    if (r == 0) fr->task_exec_count++;
  }
  if (r < 0) return fail(-r);
  return 0;
}

int kosu_task_exec_args(kosu_ref_t task_id, const char *f_name, kosu_task_func_t f, uintptr_t argc,
                        va_list args) {
  // Protects the local array; the tighter limit that includes the operation head is checked in
  // kosu_task_exec_argv.
  if (argc > kMaxArgs) return fail(E2BIG);
  uintptr_t words[kMaxArgs];
  read_words(argc, args, words);
  return kosu_task_exec_argv(task_id, f_name, f, argc, words);
}

int kosu_task_exec(kosu_ref_t task_id, const char *f_name, kosu_task_func_t f, uintptr_t argc,
                   ...) {
  va_list ap;
  va_start(ap, argc);
  int r = kosu_task_exec_args(task_id, f_name, f, argc, ap);
  va_end(ap);
  return r;
}

// Runs exclusive_f at once, on the calling thread and under the task lock, when nothing is
// outstanding. Otherwise it is stored for the last completion to run. Both cases return 0, so a
// caller cannot tell from the result whether it has run.
int kosu_task_exclusive_exec_argv(kosu_ref_t task_id, kosu_task_func_t exclusive_f, uintptr_t argc,
                                  uintptr_t *argv) {
  if (!exclusive_f || argc > kMaxArgs) return fail(EINVAL);
  task_ref ref;
  if (!ref.get(task_id)) return -1;
  task *t = ref.t;
  lock_guard g(t);
  // Opa tasks are judged by the operations awaiting a signal, since without the serial flag their
  // pending_seqs stays empty.
  bool outstanding = is_opa(t) ? t->pending_async_ops.count != 0 : t->pending_seqs.count != 0;
  if (t->waiting_stop_ops.count > 0 || outstanding) {
    auto *s = static_cast<task_stop_op *>(
        kosu_calloc(1, sizeof(task_stop_op) + argc * sizeof(uintptr_t)));
    s->stop_f = exclusive_f;
    s->argc = argc;
    if (argc) memcpy(s->argv, argv, argc * sizeof(uintptr_t));
    t->waiting_stop_ops.push(s);
    return 0;
  }
  perf_scope ps("__task_exclusive", 0, kosu_tick_now());
  exclusive_f(reinterpret_cast<kosu_refobj_t>(t), kosu_task_act_done, 0, argc, argv);
  return 0;
}

int kosu_task_exclusive_exec_args(kosu_ref_t task_id, kosu_task_func_t exclusive_f, uintptr_t argc,
                                  va_list args) {
  if (argc > kMaxArgs) return fail(EINVAL);
  uintptr_t words[kMaxArgs];
  read_words(argc, args, words);
  return kosu_task_exclusive_exec_argv(task_id, exclusive_f, argc, words);
}

int kosu_task_exclusive_exec(kosu_ref_t task_id, kosu_task_func_t exclusive_f, uintptr_t argc,
                             ...) {
  va_list ap;
  va_start(ap, argc);
  int r = kosu_task_exclusive_exec_args(task_id, exclusive_f, argc, ap);
  va_end(ap);
  return r;
}

// Signals completion of an opa operation. It just queues the work, so the done call happens later
// on the completion queue. Unlike submission it does not go through task_ref, so a fixed-queue
// task can be signalled from any thread.
int kosu_task_async_done_opaque(kosu_ref_t task_id, uintptr_t opaque) {
  struct refobj *robj = refobj_get(task_id);
  if (!robj || robj->type != &task_type_obj || !is_opa(reinterpret_cast<task *>(robj))) {
    if (robj) refobj_put(robj);
    return fail(EINVAL);
  }
  auto *t = reinterpret_cast<task *>(robj);
  uintptr_t w = opaque;
  int r;
  if (fixed(t)) {
    r = mpq_queue_no_fail_argv(t->st_op_q, -1, task_id, "__task_async_op_done", task_async_op_done,
                               1, &w);
  } else {
    // Choosing and counting the shared queue changes task state and needs the lock; st_op_q is set
    // at creation and does not.
    lock_guard g(t);
    r = queue_to_done_q_locked(t, "__task_async_op_done", task_async_op_done, 1, &w);
  }
  refobj_put(robj);
  return r < 0 ? fail(-r) : 0;
}

int kosu_task_async_done(kosu_ref_t task_id) { return kosu_task_async_done_opaque(task_id, 0); }

// A snapshot: the count may have changed by the time the caller sees it. Operations already
// dispatched are not included.
int kosu_task_waiting_ops_count(kosu_ref_t task_id) {
  struct refobj *robj = refobj_get(task_id);
  if (!robj || robj->type != &task_type_obj) {
    if (robj) refobj_put(robj);
    return fail(EINVAL);
  }
  auto *t = reinterpret_cast<task *>(robj);
  int n;
  {
    lock_guard g(t);
    n = static_cast<int>(t->waiting_ops.count);
  }
  refobj_put(robj);
  return n;
}

int kosu_task_remove_waiting_ops_head(kosu_ref_t task_id) {
  task_ref ref;
  if (!ref.get(task_id)) return -1;
  task *t = ref.t;
  task_op *op;
  {
    lock_guard g(t);
    op = t->waiting_ops.pop();
  }
  if (!op) return fail(ENOENT);
  // The free call is made after the lock is released, as it runs user code.
  op_release(reinterpret_cast<kosu_refobj_t>(t), op);
  return 0;
}

// Registers f on the current frame. It runs when the frame submits to a resume task, or at the
// next resume call if no such submission was made.
int kosu_task_prepare_argv(kosu_stack_id_t stack_id, const char *f_name, kosu_prepare_func_t f,
                           uintptr_t argc, uintptr_t *argv) {
  if (argc > kMaxArgs) return fail(E2BIG);
  mp_queue *q = mpq_this_q();
  if (!q) return fail(EPERM);
  if (!f) return fail(EINVAL);
  mpq_stack *fr = q->q_stack_curr;
  if (!fr->prepare_calls) {
    fr->prepare_calls = static_cast<struct list_head *>(kosu_malloc(sizeof(struct list_head)));
    INIT_LIST_HEAD(fr->prepare_calls);
  }
  auto *n =
      static_cast<prepare_node *>(kosu_calloc(1, sizeof(prepare_node) + argc * sizeof(uintptr_t)));
  n->stack_id = normalise(q, stack_id);
  n->f_name = name_copy(f_name);
  n->f = f;
  n->argc = argc;
  if (argc) memcpy(n->argv, argv, argc * sizeof(uintptr_t));
  // Added at the tail so that prepare functions run in the order they were registered.
  list_add_tail(&n->node, fr->prepare_calls);
  fr->prepare_calls_count++;
  return 0;
}

int kosu_task_prepare_args(kosu_stack_id_t stack_id, const char *f_name, kosu_prepare_func_t f,
                           uintptr_t argc, va_list args) {
  if (argc > kMaxArgs) return fail(E2BIG);
  uintptr_t words[kMaxArgs];
  read_words(argc, args, words);
  return kosu_task_prepare_argv(stack_id, f_name, f, argc, words);
}

int kosu_task_prepare(kosu_stack_id_t stack_id, const char *f_name, kosu_prepare_func_t f,
                      uintptr_t argc, ...) {
  va_list ap;
  va_start(ap, argc);
  int r = kosu_task_prepare_args(stack_id, f_name, f, argc, ap);
  va_end(ap);
  return r;
}

int kosu_task_resume_argv(kosu_stack_id_t stack_id, const char *f_name, kosu_resume_func_t f,
                          uintptr_t argc, uintptr_t *argv) {
  if (argc > kMaxArgs) return fail(E2BIG);
  mp_queue *q = mpq_this_q();
  if (!q) return fail(EPERM);
  if (!f) return fail(EINVAL);
  mpq_stack *fr = q->q_stack_curr;
  kosu_stack_id_t id = normalise(q, stack_id);
  // Operations were submitted from this frame, so f must wait for them: it is stored and run when
  // the record's last usage is dropped.
  if (fr->resume_calls) {
    auto *n =
        static_cast<resume_node *>(kosu_calloc(1, sizeof(resume_node) + argc * sizeof(uintptr_t)));
    n->stack_id = id;
    n->f_name = name_copy(f_name);
    n->f = f;
    n->argc = argc;
    if (argc) memcpy(n->argv, argv, argc * sizeof(uintptr_t));
    list_add_tail(&n->node, &fr->resume_calls->list);
    return 0;
  }
  // Nothing was submitted, but the prepare calls still have to run before f so that it learns
  // whether they succeeded.
  if (fr->prepare_calls) {
    struct list_head *list = fr->prepare_calls;
    fr->prepare_calls = nullptr;
    fr->prepare_calls_count = 0;
    uintptr_t err_id = run_prepare_list(list, false);
    if (err_id != MPQ_STACK_ID_NONE) fr->err_stack_id = err_id;
  }
  // The same rule as in resume_calls_put: a failed prepare call counts for its own id and those
  // above it, and without one the result of the last submission decides.
  bool err = fr->err_stack_id != MPQ_STACK_ID_NONE ? id >= fr->err_stack_id : fr->task_exec_err < 0;
  in_pushed_frame(
      id,
      [&] {
        perf_scope ps(f_name ? f_name : "", 0, kosu_tick_now());
        f(err ? 1 : 0, argc, argv);
      },
      [](mpq_stack *) {});
  return 0;
}

int kosu_task_resume_args(kosu_stack_id_t stack_id, const char *f_name, kosu_resume_func_t f,
                          uintptr_t argc, va_list args) {
  if (argc > kMaxArgs) return fail(E2BIG);
  uintptr_t words[kMaxArgs];
  read_words(argc, args, words);
  return kosu_task_resume_argv(stack_id, f_name, f, argc, words);
}

int kosu_task_resume(kosu_stack_id_t stack_id, const char *f_name, kosu_resume_func_t f,
                     uintptr_t argc, ...) {
  va_list ap;
  va_start(ap, argc);
  int r = kosu_task_resume_args(stack_id, f_name, f, argc, ap);
  va_end(ap);
  return r;
}

}  // extern "C"
