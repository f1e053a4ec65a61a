/* Queue timers: every timer belongs to one queue and is changed only on that
 * queue's thread; other threads reach it by a synchronous call. */

#include <errno.h>
#include <limits.h>
#include <string.h>

#include "kernel/id_table.h"
#include "kernel/mpq_internal.h"
#include "kosu_log.h"
#include "kosu_mm.h"

namespace {

/* Room for well over 100,000 pending timers: 17 slot bits, so the slot's
 * top two bits sit under a 14-bit generation. */
constexpr uint32_t kTimerGrowLimit = 131008;
kosu::IdTable<timer_node, kTimerGrowLimit, 17> g_timers;
static_assert(decltype(g_timers)::kMaxSlots == 131016, "timer table size");

constexpr kosu_ts_t kNeverArmed = ~static_cast<kosu_ts_t>(0);
constexpr uint32_t kHeapArity = 4;
constexpr uint32_t kHeapMinCap = 16;

enum TimerOp : uintptr_t { kOpResched, kOpReschedOneshot, kOpCancel, kOpKill };

bool is_oneshot(uintptr_t interval) { return interval == KOSU_TIMER_ONESHOT; }
bool bad_periodic(uintptr_t interval) {
  /* 0 would re-arm at the same instant and spin the queue. */
  return static_cast<intptr_t>(interval) <= 0;
}

void set_interval(timer_node *t, uintptr_t v) {
  __atomic_store_n(&t->interval, v, __ATOMIC_RELAXED);
}
void set_armed(timer_node *t, int v) { __atomic_store_n(&t->armed, v, __ATOMIC_RELAXED); }

bool ent_less(const timer_heap_ent &a, const timer_heap_ent &b) {
  return a.expire < b.expire || (a.expire == b.expire && a.seq < b.seq);
}

void heap_place(timer_base *b, uint32_t i, const timer_heap_ent &e) {
  b->heap[i] = e;
  e.t->heap_idx = i;
}

void sift_up(timer_base *b, uint32_t i, timer_heap_ent e) {
  while (i > 0) {
    uint32_t parent = (i - 1) / kHeapArity;
    if (!ent_less(e, b->heap[parent])) break;
    heap_place(b, i, b->heap[parent]);
    i = parent;
  }
  heap_place(b, i, e);
}

void sift_down(timer_base *b, uint32_t i, timer_heap_ent e) {
  for (;;) {
    uint32_t c = i * kHeapArity + 1;
    if (c >= b->count) break;
    uint32_t end = c + kHeapArity < b->count ? c + kHeapArity : b->count;
    uint32_t m = c;
    for (uint32_t k = c + 1; k < end; k++)
      if (ent_less(b->heap[k], b->heap[m])) m = k;
    if (!ent_less(b->heap[m], e)) break;
    heap_place(b, i, b->heap[m]);
    i = m;
  }
  heap_place(b, i, e);
}

/* Room for n timers in the heap, so arming never allocates. Shrinks when
 * the queue keeps far fewer timers than it once had. False when the heap
 * could not grow (a failed shrink keeps the old room). */
bool heap_reserve(timer_base *b, uint32_t n) {
  uint32_t cap = b->cap;
  if (n > cap)
    cap = cap < kHeapMinCap ? kHeapMinCap : cap * 2;
  else if (cap > kHeapMinCap && n < cap / 4)
    cap /= 2;
  else
    return true;
  if (cap < n) cap = n;
  void *heap = kosu_realloc(b->heap, cap * sizeof(timer_heap_ent));
  if (!heap) return n <= b->cap;
  b->heap = static_cast<timer_heap_ent *>(heap);
  b->cap = cap;
  return true;
}

/* After every timer with the same expiry, so equal expiries fire in the
 * order they were armed. */
void insert_timer(mp_queue *q, timer_node *t) {
  timer_base *b = &q->timer_base;
  KOSU_BUG_ON(b->count >= b->cap);
  timer_heap_ent e = {t->expire_time, b->seq++, t};
  sift_up(b, b->count++, e);
  set_armed(t, 1);
}

void disarm(mp_queue *q, timer_node *t) {
  uint32_t i = t->heap_idx;
  if (i == TIMER_UNARMED) return;
  timer_base *b = &q->timer_base;
  t->heap_idx = TIMER_UNARMED;
  timer_heap_ent last = b->heap[--b->count];
  if (i != b->count) {
    if (i > 0 && ent_less(last, b->heap[(i - 1) / kHeapArity]))
      sift_up(b, i, last);
    else
      sift_down(b, i, last);
  }
  set_armed(t, 0);
}

/* 0 or a negative errno; *id_out receives the id. */
int create_on(mp_queue *q, uintptr_t interval, kosu_timer_func_t func, kosu_obj_dtor_t dtor,
              uintptr_t argc, const uintptr_t *argv, timer_node **out) {
  if (!heap_reserve(&q->timer_base, static_cast<uint32_t>(q->timer_count) + 1)) return -ENOMEM;
  auto *t = static_cast<timer_node *>(kosu_malloc(sizeof(timer_node) + argc * sizeof(uintptr_t)));
  memset(t, 0, sizeof(*t));
  t->heap_idx = TIMER_UNARMED;
  t->usage = 1;
  t->q = q->qid;
  t->interval = interval;
  t->expire_time = kNeverArmed;
  t->func = func;
  t->dtor = dtor;
  t->argc = argc;
  t->argv = reinterpret_cast<uintptr_t *>(t + 1);
  if (argc) memcpy(t->argv, argv, argc * sizeof(uintptr_t));
  int err = g_timers.insert(t, [](timer_node *o, int id) { o->obj_id = id; });
  if (err) {
    kosu_free(t);
    return err;
  }
  list_add_tail(&t->node, &q->timers);
  q->timer_count++;
  *out = t;
  return 0;
}

/* expire 0: relative (now + interval for a periodic timer, never for a
 * one-shot one); otherwise an absolute one-shot expiry. */
void arm(mp_queue *q, timer_node *t, kosu_ts_t expire) {
  disarm(q, t);
  if (expire) {
    set_interval(t, KOSU_TIMER_ONESHOT);
    t->expire_time = expire;
  } else if (is_oneshot(t->interval)) {
    t->expire_time = kNeverArmed;
  } else {
    t->expire_time = kosu_tick_now() + t->interval;
  }
  insert_timer(q, t);
}

int kill_on_q(mp_queue *q, timer_node *t) {
  if (!g_timers.clear_slot(t->obj_id, t)) return -EINVAL;
  disarm(q, t);
  list_del(&t->node);
  q->timer_count--;
  heap_reserve(&q->timer_base, static_cast<uint32_t>(q->timer_count));
  timer_put(t); /* the table's reference */
  return 0;
}

struct CreateReq {
  uintptr_t interval;
  kosu_ts_t expire;
  bool set;
  kosu_timer_func_t func;
  kosu_obj_dtor_t dtor;
  uintptr_t argc;
  const uintptr_t *argv;
  int err;
  kosu_timer_t id;
};

void do_create(mp_queue *q, CreateReq *r) {
  timer_node *t = nullptr;
  r->err = create_on(q, r->interval, r->func, r->dtor, r->argc, r->argv, &t);
  if (r->err) return;
  if (r->set) arm(q, t, r->expire);
  r->id = t->obj_id;
}

void create_on_q_f(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  mp_queue *q = mpq_this_q();
  do_create(q, reinterpret_cast<CreateReq *>(argv[0]));
}

kosu_timer_t finish(int err, kosu_timer_t id) {
  if (err) {
    errno = -err;
    return -1;
  }
  return id;
}

/* Common path of every creation form: checks, then creation on the current
 * queue directly or on qid by a synchronous call. */
kosu_timer_t create_common(bool on_q, kosu_mpq_t qid, CreateReq *r, va_list args) {
  if (!r->func) return finish(-EINVAL, -1);
  if (r->argc > KOSU_MPQ_MAX_ARGS) return finish(-E2BIG, -1);
  uintptr_t words[KOSU_MPQ_MAX_ARGS];
  for (uintptr_t i = 0; i < r->argc; i++) words[i] = va_arg(args, uintptr_t);
  r->argv = words;
  r->err = 0;
  r->id = -1;
  if (!on_q) {
    mp_queue *q = mpq_current_q();
    if (!q) return finish(-EINVAL, -1);
    do_create(q, r);
    return finish(r->err, r->id);
  }
  mp_queue *q = mpq_get_or_self(qid);
  if (!q) return finish(-EINVAL, -1);
  uintptr_t w = reinterpret_cast<uintptr_t>(r);
  int cr = __mpq_call_argv(q, -1, "kosu_timer_create", create_on_q_f, 1, &w);
  mpq_put_unless_self(q);
  if (cr < 0) return finish(cr, -1);
  return finish(r->err, r->id);
}

struct OpReq {
  timer_node *t;
  TimerOp op;
  uintptr_t interval;
  kosu_ts_t expire;
  int err;
};

void op_apply(mp_queue *q, OpReq *r) {
  timer_node *t = r->t;
  switch (r->op) {
    case kOpResched:
      if (static_cast<intptr_t>(r->interval) < 0) {
        if (is_oneshot(t->interval)) {
          r->err = -EINVAL;
          return;
        }
      } else {
        set_interval(t, r->interval);
      }
      arm(q, t, 0);
      break;
    case kOpReschedOneshot:
      arm(q, t, r->expire);
      break;
    case kOpCancel:
      disarm(q, t);
      break;
    case kOpKill:
      r->err = kill_on_q(q, t);
      break;
  }
}

void op_on_q_f(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  op_apply(mpq_this_q(), reinterpret_cast<OpReq *>(argv[0]));
}

int timer_op(kosu_timer_t id, TimerOp op, uintptr_t interval, kosu_ts_t expire) {
  timer_node *t = timer_get(id);
  if (!t) return finish(-ENOENT, -1);
  mp_queue *q = mpq_get_or_self(t->q);
  if (!q) {
    timer_put(t);
    return finish(-EINVAL, -1);
  }
  OpReq r = {t, op, interval, expire, 0};
  int cr = 0;
  if (q == mpq_this_q() && !mpq_perf_hooked()) {
    /* On the owner itself the synchronous call would run inline and only
     * add a time stamp and an empty task frame: the operation runs no
     * caller code (the dtor can only run at the put below). With a perf
     * hook installed it keeps its report. */
    op_apply(q, &r);
  } else {
    uintptr_t w = reinterpret_cast<uintptr_t>(&r);
    cr = __mpq_call_argv(q, -1, "kosu_timer_op", op_on_q_f, 1, &w);
  }
  mpq_put_unless_self(q);
  timer_put(t);
  if (cr < 0) return finish(cr, -1);
  return finish(r.err, 0);
}

/* A timer whose slack ran out with no other wake-up (the wait only made it late) fires
 * on time for this many firings before it tries the slack again; sooner once the queue is
 * woken for work this often within one interval: traffic is back, and its wake-ups would
 * carry the timer instead of waking the queue for it alone. */
constexpr uint32_t kSlackRetryFirings = 250;
constexpr uint32_t kSlackRetryWakes = 2;

bool slack_long(const timer_node *t, uint32_t slack) {
  return slack && !is_oneshot(t->interval) && t->interval >= 2 * static_cast<uintptr_t>(slack);
}
bool slack_ok(const timer_node *t, uint32_t slack) { return slack_long(t, slack) && !t->slack_off; }

/* The latest wake-up that still serves every armed timer: a timer that takes the slack
 * by its expiry plus the slack, any other by its expiry. Only entries due before the
 * bound are visited; a heap entry is never due before its parent. */
kosu_ts_t slack_wake(const timer_base *b, uint32_t slack) {
  const timer_heap_ent &first = b->heap[0];
  kosu_ts_t wake = first.expire + (slack_ok(first.t, slack) ? slack : 0);
  if (wake == first.expire) return wake;
  uint32_t stack[64];
  uint32_t n = 0;
  for (uint32_t c = 1; c <= kHeapArity && c < b->count; c++) stack[n++] = c;
  while (n) {
    uint32_t i = stack[--n];
    const timer_heap_ent &e = b->heap[i];
    if (e.expire >= wake) continue;
    kosu_ts_t w = e.expire + (slack_ok(e.t, slack) ? slack : 0);
    if (w < wake) wake = w;
    for (uint32_t c = i * kHeapArity + 1; c <= i * kHeapArity + kHeapArity && c < b->count; c++) {
      if (n == sizeof(stack) / sizeof(stack[0])) return first.expire;
      stack[n++] = c;
    }
  }
  return wake;
}

}  // namespace

extern "C" {

void k_timer_init(void) { g_timers.init(); }

void mpq_init_timers(struct mp_queue *q) {
  memset(&q->timer_base, 0, sizeof(q->timer_base));
  INIT_LIST_HEAD(&q->timers);
  q->timer_count = 0;
}

void mpq_fini_timers(struct mp_queue *q) {
  while (!list_empty(&q->timers)) {
    timer_node *t = list_first_entry(&q->timers, timer_node, node);
    if (kill_on_q(q, t) < 0) {
      /* Not in the table any more: unlink so the sweep ends. */
      disarm(q, t);
      list_del_init(&t->node);
    }
  }
  q->timer_count = 0;
  kosu_free(q->timer_base.heap);
  memset(&q->timer_base, 0, sizeof(q->timer_base));
}

int mpq_timers_timeout_ms(struct mp_queue *q) {
  const timer_base *b = &q->timer_base;
  if (!b->count) return -1;
  kosu_ts_t now = kosu_tick_now();
  int64_t d = static_cast<int64_t>(b->heap[0].expire - now);
  if (d <= 0) return 0;
  if (q->timer_slack_ms) d = static_cast<int64_t>(slack_wake(b, q->timer_slack_ms) - now);
  return d > INT_MAX ? INT_MAX : static_cast<int>(d);
}

int kosu_mpq_set_timer_slack(uintptr_t slack_ms) {
  mp_queue *q = __this_q;
  if (!q || slack_ms > 1000) return finish(-EINVAL, -1);
  q->timer_slack_ms = static_cast<uint32_t>(slack_ms);
  return 0;
}

int __check_and_run_timers(struct mp_queue *q) {
  kosu_ts_t now = kosu_tick_now();
  int n = 0;
  timer_node *t;
  timer_base *b = &q->timer_base;
  while (b->count && static_cast<int64_t>(now - b->heap[0].expire) >= 0) {
    t = b->heap[0].t;
    n++;
    if (slack_long(t, q->timer_slack_ms)) {
      if (t->slack_off)
        t->slack_off = q->woken_by_work - t->wakes_seen >= kSlackRetryWakes ? 0 : t->slack_off - 1;
      else if (now - b->heap[0].expire >= q->timer_slack_ms)
        t->slack_off = kSlackRetryFirings;
      t->wakes_seen = q->woken_by_work;
    }
    disarm(q, t);
    if (!is_oneshot(t->interval)) {
      /* Re-armed before its callback; a timer that fell behind fires again
       * in this pass, once per missed interval. */
      t->expire_time += kosu_tick_now() + t->interval - now;
      insert_timer(q, t);
    }
    /* Held across the callback, which may kill its own timer. */
    __atomic_add_fetch(&t->usage, 1, __ATOMIC_SEQ_CST);
    t->func(t->obj_id, &now, t->argc, t->argv);
    mpq_reset_task_frame(q, &now);
    timer_put(t);
  }
  return n;
}

struct timer_node *timer_get(kosu_timer_t id) {
  return g_timers.find(
      id, [](timer_node *t) { return t->obj_id; },
      [](timer_node *t) { __atomic_add_fetch(&t->usage, 1, __ATOMIC_SEQ_CST); });
}

void timer_put(struct timer_node *t) {
  if (__atomic_sub_fetch(&t->usage, 1, __ATOMIC_SEQ_CST) != 0) return;
  if (t->dtor) t->dtor(t->argc, t->argv);
  g_timers.release_slot(t->obj_id);
  kosu_free(t);
}

kosu_timer_t kosu_mpq_create_timer(uintptr_t interval, kosu_timer_func_t func, kosu_obj_dtor_t dtor,
                                   uintptr_t argc, ...) {
  if (bad_periodic(interval)) return finish(-EINVAL, -1);
  CreateReq r{interval, 0, false, func, dtor, argc, nullptr, 0, -1};
  va_list args;
  va_start(args, argc);
  kosu_timer_t id = create_common(false, -1, &r, args);
  va_end(args);
  return id;
}

kosu_timer_t kosu_mpq_create_timer_on_q(kosu_mpq_t qid, uintptr_t interval, kosu_timer_func_t func,
                                        kosu_obj_dtor_t dtor, uintptr_t argc, ...) {
  if (bad_periodic(interval)) return finish(-EINVAL, -1);
  CreateReq r{interval, 0, false, func, dtor, argc, nullptr, 0, -1};
  va_list args;
  va_start(args, argc);
  kosu_timer_t id = create_common(true, qid, &r, args);
  va_end(args);
  return id;
}

kosu_timer_t kosu_mpq_create_oneshot_timer(kosu_timer_func_t func, kosu_obj_dtor_t dtor,
                                           uintptr_t argc, ...) {
  CreateReq r{KOSU_TIMER_ONESHOT, 0, false, func, dtor, argc, nullptr, 0, -1};
  va_list args;
  va_start(args, argc);
  kosu_timer_t id = create_common(false, -1, &r, args);
  va_end(args);
  return id;
}

kosu_timer_t kosu_mpq_create_oneshot_timer_on_q(kosu_mpq_t qid, kosu_timer_func_t func,
                                                kosu_obj_dtor_t dtor, uintptr_t argc, ...) {
  CreateReq r{KOSU_TIMER_ONESHOT, 0, false, func, dtor, argc, nullptr, 0, -1};
  va_list args;
  va_start(args, argc);
  kosu_timer_t id = create_common(true, qid, &r, args);
  va_end(args);
  return id;
}

kosu_timer_t kosu_mpq_set_timer(uintptr_t interval, kosu_timer_func_t func, kosu_obj_dtor_t dtor,
                                uintptr_t argc, ...) {
  if (bad_periodic(interval)) return finish(-EINVAL, -1);
  CreateReq r{interval, 0, true, func, dtor, argc, nullptr, 0, -1};
  va_list args;
  va_start(args, argc);
  kosu_timer_t id = create_common(false, -1, &r, args);
  va_end(args);
  return id;
}

kosu_timer_t kosu_mpq_set_timer_on_q(kosu_mpq_t qid, uintptr_t interval, kosu_timer_func_t func,
                                     kosu_obj_dtor_t dtor, uintptr_t argc, ...) {
  if (bad_periodic(interval)) return finish(-EINVAL, -1);
  CreateReq r{interval, 0, true, func, dtor, argc, nullptr, 0, -1};
  va_list args;
  va_start(args, argc);
  kosu_timer_t id = create_common(true, qid, &r, args);
  va_end(args);
  return id;
}

kosu_timer_t kosu_mpq_set_oneshot_timer(kosu_ts_t expire_time, kosu_timer_func_t func,
                                        kosu_obj_dtor_t dtor, uintptr_t argc, ...) {
  if (expire_time == 0) return finish(-EINVAL, -1);
  CreateReq r{KOSU_TIMER_ONESHOT, expire_time, true, func, dtor, argc, nullptr, 0, -1};
  va_list args;
  va_start(args, argc);
  kosu_timer_t id = create_common(false, -1, &r, args);
  va_end(args);
  return id;
}

/* expire_time 0 arms the timer at the all-ones expiry, which sorts last and
 * is due as soon as it is the first armed timer. */
kosu_timer_t kosu_mpq_set_oneshot_timer_on_q(kosu_mpq_t qid, kosu_ts_t expire_time,
                                             kosu_timer_func_t func, kosu_obj_dtor_t dtor,
                                             uintptr_t argc, ...) {
  CreateReq r{KOSU_TIMER_ONESHOT, expire_time, true, func, dtor, argc, nullptr, 0, -1};
  va_list args;
  va_start(args, argc);
  kosu_timer_t id = create_common(true, qid, &r, args);
  va_end(args);
  return id;
}

/* Any negative interval keeps the stored one. */
int kosu_mpq_resched_timer(kosu_timer_t id, uintptr_t interval) {
  if (interval == 0) return finish(-EINVAL, -1);
  return timer_op(id, kOpResched, interval, 0);
}

int kosu_mpq_resched_oneshot_timer(kosu_timer_t id, kosu_ts_t expire_time) {
  if (expire_time == 0) return finish(-EINVAL, -1);
  return timer_op(id, kOpReschedOneshot, 0, expire_time);
}

int kosu_mpq_cancel_timer(kosu_timer_t id) { return timer_op(id, kOpCancel, 0, 0); }
int kosu_mpq_kill_timer(kosu_timer_t id) { return timer_op(id, kOpKill, 0, 0); }

int kosu_mpq_timer_interval(kosu_timer_t id, uintptr_t *interval_p) {
  timer_node *t = timer_get(id);
  if (!t) return finish(-ENOENT, -1);
  if (interval_p) *interval_p = __atomic_load_n(&t->interval, __ATOMIC_RELAXED);
  timer_put(t);
  return 0;
}

int kosu_mpq_timer_active(kosu_timer_t id, int *active_p) {
  timer_node *t = timer_get(id);
  if (!t) return finish(-ENOENT, -1);
  if (active_p) *active_p = __atomic_load_n(&t->armed, __ATOMIC_RELAXED);
  timer_put(t);
  return 0;
}

int kosu_mpq_timer_arg(kosu_timer_t id, uintptr_t n, uintptr_t *arg_p) {
  timer_node *t = timer_get(id);
  if (!t) return finish(-ENOENT, -1);
  int err = 0;
  if (n >= t->argc)
    err = -EINVAL;
  else if (arg_p)
    *arg_p = t->argv[n];
  timer_put(t);
  return finish(err, 0);
}

}  // extern "C"
