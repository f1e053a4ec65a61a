/* Message queues: ids, flags, creation, and queued and synchronous calls.
 * Any thread: calls are posted to the target queue, or run inline on one's own. */
#ifndef KOSU_MPQ_H
#define KOSU_MPQ_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "kosu_refobj.h"
#include "kosu_time.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Queue ids: generation << 16 | slot. A valid id never has bit 15 set; test
 * that bit (a valid id is negative once the generation passes 0x7FFF). */
typedef int kosu_mpq_t;

#define KOSU_ID_NONE_BIT 0x8000
#define KOSU_ID_VALID(id) ((((unsigned)(id)) & KOSU_ID_NONE_BIT) == 0)

#define KOSU_MPQ_MAX_ARGS 64
#define KOSU_MPQ_MAX_DATA 8192
#define KOSU_MPQ_MAX_CALLS 1000000

/* Queue flags. */
#define KOSU_MPQ_F_NOWAIT 0x1u /* full queue: sender fails with EAGAIN */
#define KOSU_MPQ_F_EVENT 0x2u  /* sleeps on an event, serves no descriptors */
#define KOSU_MPQ_F_LEND 0x4u   /* callers may borrow the sleeping queue: kosu_mpq_call_here */
#define KOSU_MPQ_F_SYSTEM 0x80000000u /* refused by kosu_mpq_destroy(_wait) */

typedef void (*kosu_mpq_func_argv_t)(const kosu_ts_t *queued_ts_p, kosu_refobj_t robj,
                                     uintptr_t argc, uintptr_t *argv);
typedef void (*kosu_mpq_func_data_t)(const kosu_ts_t *queued_ts_p, kosu_refobj_t robj, size_t len,
                                     void *data);
typedef int (*kosu_mpq_init_t)(void *arg);
typedef void (*kosu_mpq_fini_t)(void *arg);
typedef void (*kosu_perf_f_t)(const char *f_name, int free_only, uint32_t queued_us,
                              uint32_t exec_us);

/* Creation and identity. */
kosu_mpq_t kosu_mpq_create(int pri, int max, const char *name, kosu_mpq_init_t init,
                           kosu_mpq_fini_t fini, void *arg);
kosu_mpq_t kosu_mpq_create_flags(int flags, int pri, int max, const char *name,
                                 kosu_mpq_init_t init, kosu_mpq_fini_t fini, void *arg);
kosu_mpq_t kosu_mpq_this(void);
/* Binds a thread-less queue object to a thread without a queue. It is
 * served only while its thread runs kosu_mpq_loop (which returns once the
 * queue is destroyed); if the thread ends without that, the queue ends with
 * it (its queued calls run then). kosu_mpq_loop does nothing on a queue
 * that has a thread of its own. */
kosu_mpq_t kosu_mpq_current(void);
void kosu_mpq_loop(void);
int kosu_mpq_get_flags(kosu_mpq_t qid);
int kosu_mpq_change_flags(kosu_mpq_t qid, int bit_op, int bits);
int kosu_mpq_queued_count(kosu_mpq_t qid);
int kosu_perf_set_callback(kosu_perf_f_t f);

/* Asynchronous: (target, done queue or -1, ref or -1, name, f, ...). */
int kosu_mpq_queue(kosu_mpq_t tq, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                   kosu_mpq_func_argv_t f, uintptr_t argc, ...);
int kosu_mpq_queue_args(kosu_mpq_t tq, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                        kosu_mpq_func_argv_t f, uintptr_t argc, va_list args);
int kosu_mpq_queue_argv(kosu_mpq_t tq, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                        kosu_mpq_func_argv_t f, uintptr_t argc, uintptr_t *argv);
/* As kosu_mpq_queue_args, but a full target queue fails at once (-1, EAGAIN) instead of
 * waiting for room: for senders that the target's thread may itself be waiting on. */
int kosu_mpq_try_queue_args(kosu_mpq_t tq, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                            kosu_mpq_func_argv_t f, uintptr_t argc, va_list args);
int kosu_mpq_queue_data(kosu_mpq_t tq, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                        kosu_mpq_func_data_t f, size_t len, void *data);
/* As kosu_mpq_queue_data, but a sleeping target is not woken: the caller wakes it with
 * kosu_mpq_wake once what must go out first has gone (until then the call waits for the target's
 * next wake-up of its own). */
int kosu_mpq_queue_data_quiet(kosu_mpq_t tq, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                              kosu_mpq_func_data_t f, size_t len, void *data);
/* Wakes qid when it sleeps, for calls queued quietly. 0, or -1 with errno (EINVAL: no queue). */
int kosu_mpq_wake(kosu_mpq_t qid);

/* Synchronous: returns after f has run (inline on the caller's own queue). */
int kosu_mpq_call(kosu_mpq_t qid, kosu_ref_t ref, const char *f_name, kosu_mpq_func_argv_t f,
                  uintptr_t argc, ...);
int kosu_mpq_call_args(kosu_mpq_t qid, kosu_ref_t ref, const char *f_name, kosu_mpq_func_argv_t f,
                       uintptr_t argc, va_list args);
int kosu_mpq_call_argv(kosu_mpq_t qid, kosu_ref_t ref, const char *f_name, kosu_mpq_func_argv_t f,
                       uintptr_t argc, uintptr_t *argv);
int kosu_mpq_call_data(kosu_mpq_t qid, kosu_ref_t ref, const char *f_name, kosu_mpq_func_data_t f,
                       size_t len, void *data);
/* As kosu_mpq_call_args, but when the queue was created with KOSU_MPQ_F_LEND, its thread is
 * asleep with nothing queued and the caller has no queue of its own, f runs on the caller's
 * thread while the queue's thread is held off: no wake-up of that thread on the way. f then sees
 * the queue as its own (kosu_mpq_this, its timers); the queue is woken afterwards when f left it
 * calls or an earlier timer. */
int kosu_mpq_call_here_args(kosu_mpq_t qid, kosu_ref_t ref, const char *f_name,
                            kosu_mpq_func_argv_t f, uintptr_t argc, va_list args);
/* The queued form of kosu_mpq_call_here_args: f runs here under the same conditions, else it
 * is queued as by kosu_mpq_queue_args (no done queue) and the caller goes on. */
int kosu_mpq_queue_here_args(kosu_mpq_t qid, kosu_ref_t ref, const char *f_name,
                             kosu_mpq_func_argv_t f, uintptr_t argc, va_list args);

/* A hint that a call to qid follows shortly: a sleeping queue wakes now and, when the call has
 * not come by then, waits for it a moment (tens of microseconds) before it sleeps again, so the
 * call's wake-up overlaps the sender's remaining work. 0, or -1 with errno (EINVAL: no queue). */
int kosu_mpq_nudge(kosu_mpq_t qid);

/* Inline on the caller's own queue, asynchronous elsewhere. */
int kosu_mpq_run(kosu_mpq_t qid, kosu_ref_t ref, const char *f_name, kosu_mpq_func_argv_t f,
                 uintptr_t argc, ...);
int kosu_mpq_run_args(kosu_mpq_t qid, kosu_ref_t ref, const char *f_name, kosu_mpq_func_argv_t f,
                      uintptr_t argc, va_list args);
int kosu_mpq_run_argv(kosu_mpq_t qid, kosu_ref_t ref, const char *f_name, kosu_mpq_func_argv_t f,
                      uintptr_t argc, uintptr_t *argv);
int kosu_mpq_run_data(kosu_mpq_t qid, kosu_ref_t ref, const char *f_name, kosu_mpq_func_data_t f,
                      size_t len, void *data);

/* Inside a running call. */
int kosu_mpq_run_func_arg(uintptr_t n, uintptr_t *arg);
int kosu_mpq_run_func_data(size_t *len_p, void **data_p);
kosu_mpq_t kosu_mpq_run_func_done_qid(void);
int kosu_mpq_running_refobj(kosu_refobj_t robj);
void *kosu_mpq_get_q_arg(void);
int kosu_mpq_set_q_arg(void *arg);
int kosu_mpq_last_costs(kosu_ts_t *load_p, kosu_ts_t *idle_p);
int kosu_mpq_exec_counters(uint64_t *funcs, uint64_t *timers, uint64_t *fds);
int kosu_mpq_this_destroyed(void);
int kosu_mpq_is_main(void);

/* Destruction. */
int kosu_mpq_destroy(kosu_mpq_t qid);
int kosu_mpq_destroy_wait(kosu_mpq_t qid);
int kosu_mpq_wait(kosu_mpq_t qid);

/* The optional main queue (system queue "kosu_main"). */
int kosu_main_start(int pri, kosu_mpq_init_t init, kosu_mpq_fini_t fini, void *arg);
kosu_mpq_t kosu_mpq_main(void);
int kosu_main_exit(void);
int kosu_main_exit_wait(void);
int kosu_main_wait(void);

void kosu_shrink_resources(void);

/* Start-up (runs from the init array; later calls do nothing) and exit check. */
void kosu_ctor(void);
void kosu_dtor(void);

#ifdef __cplusplus
}
#endif

#endif
