/* Queued and synchronous calls: appending with back-pressure, running a
 * turn's calls with their reference-object guards and done queues, inline
 * calls on the caller's own queue, and the running-call context. */

#include <errno.h>
#include <string.h>

#include "kernel/mpq_internal.h"
#include "kernel/refobj.h"
#include "kosu_log.h"
#include "kosu_mm.h"

namespace {

kosu_perf_f_t g_perf;

constexpr size_t round8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

kosu_perf_f_t perf_hook() { return __atomic_load_n(&g_perf, __ATOMIC_ACQUIRE); }

bool cache_sized(const q_func_obj *c) {
  size_t len = (c->argc & MPQ_DATA_FORM_BIT) ? (c->argc & ~MPQ_DATA_FORM_BIT)
                                             : c->argc * sizeof(uintptr_t);
  return sizeof(q_func_obj) + round8(len) + (c->f_name ? strlen(c->f_name) + 1 : 0) <=
         MPQ_CALL_CACHE_SIZE;
}

/* Keeps a spent object for the cache (queue thread only). */
void spent_add(mp_queue *q, q_func_obj *c) {
  if (!cache_sized(c) || q->spent_count >= MPQ_CALL_CACHE_MAX) {
    kosu_free(c);
    return;
  }
  c->next = q->spent_head;
  if (!q->spent_head) q->spent_tail = c;
  q->spent_head = c;
  q->spent_count++;
}

/* Splits off, before q->lock is taken, the part of the spent objects that
 * fits the cache (the count may only have dropped since it was read). */
q_func_obj *spent_split(mp_queue *q, q_func_obj **keep_tail, int *keep_n) {
  int room = MPQ_CALL_CACHE_MAX - __atomic_load_n(&q->free_calls_count, __ATOMIC_RELAXED);
  int k = room < q->spent_count ? room : q->spent_count;
  q_func_obj *head = q->spent_head, *rest = nullptr;
  *keep_tail = nullptr;
  *keep_n = k > 0 ? k : 0;
  if (k <= 0) {
    rest = head;
    head = nullptr;
  } else {
    q_func_obj *t = head;
    for (int i = 1; i < k; i++) t = t->next;
    rest = t->next;
    t->next = nullptr;
    *keep_tail = t;
  }
  q->spent_head = head; /* the kept part, pushed by spent_push_locked */
  q->spent_tail = nullptr;
  q->spent_count = 0;
  return rest;
}

void spent_push_locked(mp_queue *q, q_func_obj *tail, int n) {
  if (!q->spent_head) return;
  tail->next = q->free_calls;
  q->free_calls = q->spent_head;
  __atomic_store_n(&q->free_calls_count, q->free_calls_count + n, __ATOMIC_RELAXED);
  q->spent_head = nullptr;
}

void free_chain(q_func_obj *c) {
  while (c) {
    q_func_obj *next = c->next;
    kosu_free(c);
    c = next;
  }
}

void run_one(mp_queue *q, q_func_obj *c) {
  kosu_refobj_t guard = mpq_invoke_refobj_get(c->ref);
  q_invoke_f(q, &c->queued_ts, guard, c->done_qid, c->f_name, c->f, c->argc, c->argv);
  mpq_invoke_refobj_put(guard);
  if (KOSU_ID_VALID(c->done_qid) && guard != KOSU_REFOBJ_GONE) {
    mp_queue *dq = __mpq_get(c->done_qid);
    if (dq) {
      size_t len = (c->argc & MPQ_DATA_FORM_BIT) ? (c->argc & ~MPQ_DATA_FORM_BIT)
                                                 : c->argc * sizeof(uintptr_t);
      mpq_add_call(dq, MPQ_ADD_NO_FAIL, -1, c->ref, c->f_name, c->f, c->argc, c->argv, len);
      __mpq_put(dq);
    } else {
      /* The done queue is gone: one more run here lets f release its words. */
      q_invoke_f(q, &c->queued_ts, KOSU_REFOBJ_GONE, -1, c->f_name, c->f, c->argc, c->argv);
    }
  }
  mpq_reset_task_frame(q, &c->queued_ts);
  k_sync_t *sync = c->sync_obj;
  if (!sync) spent_add(q, c);
  mpq_count_add(q, -1);
  if (sync) k_sync_post(sync, K_SYNC_CALL_DONE);
  /* Pairs with the sender's wait_q_count increment and recheck of count. */
  if (__atomic_load_n(&q->wait_q_count, __ATOMIC_SEQ_CST) > 0) {
    k_lock_lock(&q->lock);
    k_cond_signal(&q->wait_q);
    k_lock_unlock(&q->lock);
  }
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

int add_or_invoke(mp_queue *q, bool sync, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                  void *f, uintptr_t raw_argc, const void *src, size_t len) {
  KOSU_BUG_ON(sync && KOSU_ID_VALID(dq));
  if (sync && q == __this_q) {
    invoke_inline(q, ref, f_name, f, raw_argc, const_cast<uintptr_t *>(static_cast<const uintptr_t *>(src)));
    return 0;
  }
  return mpq_add_call(q, sync ? MPQ_ADD_SYNC : MPQ_ADD_ASYNC, dq, ref, f_name, f, raw_argc, src,
                      len);
}

int check_words(const void *f, uintptr_t argc, const uintptr_t *argv) {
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

enum class Kind { Queue, Call, Run };

/* The id forms. Queue forms always look the target up; call and run forms
 * use the caller's own queue directly. */
int by_id(Kind kind, kosu_mpq_t qid, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name, void *f,
          uintptr_t raw_argc, const void *src, size_t len) {
  mp_queue *q = kind == Kind::Queue ? __mpq_get(qid) : mpq_get_or_self(qid);
  if (!q) return fail(-EINVAL);
  bool sync = kind == Kind::Call || (kind == Kind::Run && q == __this_q);
  int r = add_or_invoke(q, sync, dq, ref, f_name, f, raw_argc, src, len);
  if (kind == Kind::Queue)
    __mpq_put(q);
  else
    mpq_put_unless_self(q);
  return r < 0 ? fail(r) : 0;
}

int by_id_argv(Kind kind, kosu_mpq_t qid, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
               kosu_mpq_func_argv_t f, uintptr_t argc, uintptr_t *argv) {
  int err = check_words(reinterpret_cast<void *>(f), argc, argv);
  if (err) return fail(err);
  return by_id(kind, qid, dq, ref, f_name, reinterpret_cast<void *>(f), argc, argv,
               argc * sizeof(uintptr_t));
}

int by_id_args(Kind kind, kosu_mpq_t qid, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
               kosu_mpq_func_argv_t f, uintptr_t argc, va_list args) {
  if (argc > KOSU_MPQ_MAX_ARGS) return fail(-E2BIG);
  uintptr_t words[KOSU_MPQ_MAX_ARGS];
  for (uintptr_t i = 0; i < argc; i++) words[i] = va_arg(args, uintptr_t);
  return by_id_argv(kind, qid, dq, ref, f_name, f, argc, words);
}

int by_id_data(Kind kind, kosu_mpq_t qid, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
               kosu_mpq_func_data_t f, size_t len, void *data) {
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

int ptr_args(mp_queue *q, bool sync, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
             kosu_mpq_func_argv_t f, uintptr_t argc, va_list args) {
  if (argc > KOSU_MPQ_MAX_ARGS) return -E2BIG;
  uintptr_t words[KOSU_MPQ_MAX_ARGS];
  for (uintptr_t i = 0; i < argc; i++) words[i] = va_arg(args, uintptr_t);
  return ptr_argv(q, sync, dq, ref, f_name, f, argc, words);
}

int ptr_data(mp_queue *q, bool sync, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
             kosu_mpq_func_data_t f, size_t len, void *data) {
  int err = check_data(reinterpret_cast<void *>(f), len, data);
  if (err) return err;
  return add_or_invoke(q, sync, dq, ref, f_name, reinterpret_cast<void *>(f),
                       len | MPQ_DATA_FORM_BIT, data, len);
}

}  // namespace

extern "C" {

int mpq_add_call(struct mp_queue *q, int mode, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                 void *f, uintptr_t raw_argc, const void *src, size_t len) {
  mp_queue *self = __this_q;
  if (self && KOSU_ID_VALID(dq) && dq == self->qid && mpq_exiting(self)) return -EPERM;

  q_func_obj sync_call;
  k_sync_t sync;
  q_func_obj *c;
  bool locked = false;
  if (mode == MPQ_ADD_SYNC) {
    c = &sync_call;
    c->f_name = f_name;
    c->argv = const_cast<uintptr_t *>(static_cast<const uintptr_t *>(src));
    k_sync_init(&sync, 0);
    c->sync_obj = &sync;
  } else {
    /* Header, copied words or block, then the name: one allocation, or a
     * cached object when the call fits the common size. */
    size_t body = round8(len);
    size_t nlen = f_name ? strlen(f_name) + 1 : 0;
    size_t total = sizeof(q_func_obj) + body + nlen;
    c = nullptr;
    if (total <= MPQ_CALL_CACHE_SIZE && __atomic_load_n(&q->free_calls_count, __ATOMIC_RELAXED) > 0) {
      k_lock_lock(&q->lock);
      locked = true;
      c = q->free_calls;
      if (c) {
        q->free_calls = c->next;
        __atomic_store_n(&q->free_calls_count, q->free_calls_count - 1, __ATOMIC_RELAXED);
      } else {
        k_lock_unlock(&q->lock);
        locked = false;
      }
    }
    if (!c)
      c = static_cast<q_func_obj *>(
          kosu_malloc(total <= MPQ_CALL_CACHE_SIZE ? MPQ_CALL_CACHE_SIZE : total));
    c->argv = reinterpret_cast<uintptr_t *>(c + 1);
    if (len) memcpy(c->argv, src, len);
    if (nlen) {
      char *name = reinterpret_cast<char *>(c->argv) + body;
      memcpy(name, f_name, nlen);
      c->f_name = name;
    } else {
      c->f_name = nullptr;
    }
    c->sync_obj = nullptr;
  }
  c->next = nullptr;
  c->done_qid = dq;
  c->ref = ref;
  c->f = f;
  c->argc = raw_argc;

  c->queued_ts = kosu_tick_now();
  int err = 0;
  if (!locked) k_lock_lock(&q->lock);
  if (mode != MPQ_ADD_NO_FAIL) {
    while (mpq_count_read(q) >= q->q_max) {
      if (q->q_flags & KOSU_MPQ_F_NOWAIT) { /* changed only under q->lock */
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
      __atomic_add_fetch(&q->wait_q_count, 1, __ATOMIC_SEQ_CST);
      if (mpq_count_read(q) < q->q_max) {
        __atomic_sub_fetch(&q->wait_q_count, 1, __ATOMIC_SEQ_CST);
        break;
      }
      k_cond_wait(&q->wait_q, &q->lock);
      __atomic_sub_fetch(&q->wait_q_count, 1, __ATOMIC_SEQ_CST);
    }
  }
  if (err) {
    if (mode != MPQ_ADD_SYNC && cache_sized(c) && q->free_calls_count < MPQ_CALL_CACHE_MAX) {
      c->next = q->free_calls;
      q->free_calls = c;
      __atomic_store_n(&q->free_calls_count, q->free_calls_count + 1, __ATOMIC_RELAXED);
      c = nullptr;
    }
    k_lock_unlock(&q->lock);
    if (mode == MPQ_ADD_SYNC)
      k_sync_destroy(&sync);
    else
      kosu_free(c);
    return err;
  }
  if (q->tail)
    q->tail->next = c;
  else
    q->head = c;
  q->tail = c;
  mpq_count_add(q, 1);
  k_lock_unlock(&q->lock);

  if (q != self) mp_kick_q(q);
  if (mode == MPQ_ADD_SYNC) {
    k_sync_wait_eq(&sync, K_SYNC_CALL_DONE);
    k_sync_destroy(&sync);
  }
  return 0;
}

/* On q's own thread. */
void mpq_call_release(struct mp_queue *q, struct q_func_obj *c) { spent_add(q, c); }

void mpq_call_cache_fini(struct mp_queue *q) {
  free_chain(q->free_calls);
  q->free_calls = nullptr;
  q->free_calls_count = 0;
  free_chain(q->spent_head);
  q->spent_head = q->spent_tail = nullptr;
  q->spent_count = 0;
}

int __check_and_call_funcs(struct mp_queue *q) {
  if (mpq_count_read(q) <= 0) return 0;
  q_func_obj *keep_tail;
  int keep_n;
  q_func_obj *rest = spent_split(q, &keep_tail, &keep_n);
  k_lock_lock(&q->lock);
  q_func_obj *c = q->head;
  q->head = q->tail = nullptr;
  spent_push_locked(q, keep_tail, keep_n);
  k_lock_unlock(&q->lock);
  free_chain(rest);
  int n = 0;
  while (c) {
    q_func_obj *next = c->next;
    run_one(q, c);
    n++;
    c = next;
  }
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
int kosu_mpq_queue_argv(kosu_mpq_t tq, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                        kosu_mpq_func_argv_t f, uintptr_t argc, uintptr_t *argv) {
  return by_id_argv(Kind::Queue, tq, dq, ref, f_name, f, argc, argv);
}
int kosu_mpq_queue_data(kosu_mpq_t tq, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                        kosu_mpq_func_data_t f, size_t len, void *data) {
  return by_id_data(Kind::Queue, tq, dq, ref, f_name, f, len, data);
}

int kosu_mpq_call(kosu_mpq_t qid, kosu_ref_t ref, const char *f_name, kosu_mpq_func_argv_t f,
                  uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = by_id_args(Kind::Call, qid, -1, ref, f_name, f, argc, args);
  va_end(args);
  return r;
}
int kosu_mpq_call_args(kosu_mpq_t qid, kosu_ref_t ref, const char *f_name,
                       kosu_mpq_func_argv_t f, uintptr_t argc, va_list args) {
  return by_id_args(Kind::Call, qid, -1, ref, f_name, f, argc, args);
}
int kosu_mpq_call_argv(kosu_mpq_t qid, kosu_ref_t ref, const char *f_name,
                       kosu_mpq_func_argv_t f, uintptr_t argc, uintptr_t *argv) {
  return by_id_argv(Kind::Call, qid, -1, ref, f_name, f, argc, argv);
}
int kosu_mpq_call_data(kosu_mpq_t qid, kosu_ref_t ref, const char *f_name,
                       kosu_mpq_func_data_t f, size_t len, void *data) {
  return by_id_data(Kind::Call, qid, -1, ref, f_name, f, len, data);
}

int kosu_mpq_run(kosu_mpq_t qid, kosu_ref_t ref, const char *f_name, kosu_mpq_func_argv_t f,
                 uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = by_id_args(Kind::Run, qid, -1, ref, f_name, f, argc, args);
  va_end(args);
  return r;
}
int kosu_mpq_run_args(kosu_mpq_t qid, kosu_ref_t ref, const char *f_name,
                      kosu_mpq_func_argv_t f, uintptr_t argc, va_list args) {
  return by_id_args(Kind::Run, qid, -1, ref, f_name, f, argc, args);
}
int kosu_mpq_run_argv(kosu_mpq_t qid, kosu_ref_t ref, const char *f_name,
                      kosu_mpq_func_argv_t f, uintptr_t argc, uintptr_t *argv) {
  return by_id_argv(Kind::Run, qid, -1, ref, f_name, f, argc, argv);
}
int kosu_mpq_run_data(kosu_mpq_t qid, kosu_ref_t ref, const char *f_name,
                      kosu_mpq_func_data_t f, size_t len, void *data) {
  return by_id_data(Kind::Run, qid, -1, ref, f_name, f, len, data);
}

/* Queue-pointer forms. */
int __mpq_queue(struct mp_queue *q, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                kosu_mpq_func_argv_t f, uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = ptr_args(q, false, dq, ref, f_name, f, argc, args);
  va_end(args);
  return r;
}
int __mpq_queue_args(struct mp_queue *q, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                     kosu_mpq_func_argv_t f, uintptr_t argc, va_list args) {
  return ptr_args(q, false, dq, ref, f_name, f, argc, args);
}
int __mpq_queue_argv(struct mp_queue *q, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                     kosu_mpq_func_argv_t f, uintptr_t argc, uintptr_t *argv) {
  return ptr_argv(q, false, dq, ref, f_name, f, argc, argv);
}
int __mpq_queue_data(struct mp_queue *q, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                     kosu_mpq_func_data_t f, size_t len, void *data) {
  return ptr_data(q, false, dq, ref, f_name, f, len, data);
}
int __mpq_call(struct mp_queue *q, kosu_ref_t ref, const char *f_name, kosu_mpq_func_argv_t f,
               uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = ptr_args(q, true, -1, ref, f_name, f, argc, args);
  va_end(args);
  return r;
}
int __mpq_call_args(struct mp_queue *q, kosu_ref_t ref, const char *f_name,
                    kosu_mpq_func_argv_t f, uintptr_t argc, va_list args) {
  return ptr_args(q, true, -1, ref, f_name, f, argc, args);
}
int __mpq_call_argv(struct mp_queue *q, kosu_ref_t ref, const char *f_name,
                    kosu_mpq_func_argv_t f, uintptr_t argc, uintptr_t *argv) {
  return ptr_argv(q, true, -1, ref, f_name, f, argc, argv);
}
int __mpq_call_data(struct mp_queue *q, kosu_ref_t ref, const char *f_name,
                    kosu_mpq_func_data_t f, size_t len, void *data) {
  return ptr_data(q, true, -1, ref, f_name, f, len, data);
}

int __mpq_queue_no_fail_argv(struct mp_queue *q, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                             kosu_mpq_func_argv_t f, uintptr_t argc, uintptr_t *argv) {
  int err = check_words(reinterpret_cast<void *>(f), argc, argv);
  if (err) return err;
  return mpq_add_call(q, MPQ_ADD_NO_FAIL, dq, ref, f_name, reinterpret_cast<void *>(f), argc,
                      argv, argc * sizeof(uintptr_t));
}

int __mpq_queue_no_fail_data(struct mp_queue *q, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                             kosu_mpq_func_data_t f, size_t len, void *data) {
  int err = check_data(reinterpret_cast<void *>(f), len, data);
  if (err) return err;
  return mpq_add_call(q, MPQ_ADD_NO_FAIL, dq, ref, f_name, reinterpret_cast<void *>(f),
                      len | MPQ_DATA_FORM_BIT, data, len);
}

int mpq_queue_no_fail_argv(kosu_mpq_t tq, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                           kosu_mpq_func_argv_t f, uintptr_t argc, uintptr_t *argv) {
  mp_queue *q = __mpq_get(tq);
  if (!q) return -ESRCH;
  int r = __mpq_queue_no_fail_argv(q, dq, ref, f_name, f, argc, argv);
  __mpq_put(q);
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
