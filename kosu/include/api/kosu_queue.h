/* Serial queues: functions run one at a time in the order they were added.
 * Any thread; kosu_queue_run_func_arg only from inside a running operation. */
#ifndef KOSU_QUEUE_H
#define KOSU_QUEUE_H

/* Serial queues: functions run one at a time, in the order they were added,
 * on a dedicated queue or on one GENP pool queue at a time. */

#include <stdarg.h>
#include <stdint.h>

#include "kosu_mpq.h"
#include "kosu_refobj.h"

#ifdef __cplusplus
extern "C" {
#endif

/* robj is the serial queue's object, or KOSU_REFOBJ_GONE when it is being
 * destroyed; free_only set: the function was dropped and only releases its
 * arguments. */
typedef void (*kosu_queue_func_t)(kosu_refobj_t robj, int free_only, const kosu_ts_t *queued_ts_p,
                                  uintptr_t argc, uintptr_t *argv);

/* queue_q not valid: served on GENP queues. The id, or -1 with errno. */
kosu_ref_t kosu_queue_create(void *arg, kosu_ref_dtor_t dtor, kosu_mpq_t queue_q);
/* Safe from inside one of the queue's own functions: the ones not yet run
 * are then dropped (free_only) once it has returned. */
int kosu_queue_destroy(kosu_ref_t queue);

/* 0, or -1 with errno: E2BIG (above 64 arguments), EINVAL (no queue),
 * EAGAIN (q_max operations already queued), the queue layer's errno. */
int kosu_queue_add(kosu_ref_t queue, const char *f_name, kosu_queue_func_t f, uintptr_t argc, ...);
int kosu_queue_add_args(kosu_ref_t queue, const char *f_name, kosu_queue_func_t f, uintptr_t argc,
                        va_list args);
int kosu_queue_add_argv(kosu_ref_t queue, const char *f_name, kosu_queue_func_t f, uintptr_t argc,
                        uintptr_t *argv);
/* Returns once f has run. */
int kosu_queue_call(kosu_ref_t queue, const char *f_name, kosu_queue_func_t f, uintptr_t argc, ...);
int kosu_queue_call_args(kosu_ref_t queue, const char *f_name, kosu_queue_func_t f, uintptr_t argc,
                         va_list args);
int kosu_queue_call_argv(kosu_ref_t queue, const char *f_name, kosu_queue_func_t f, uintptr_t argc,
                         uintptr_t *argv);
/* As call on the serving queue's own thread, else as add. */
int kosu_queue_run(kosu_ref_t queue, const char *f_name, kosu_queue_func_t f, uintptr_t argc, ...);
int kosu_queue_run_args(kosu_ref_t queue, const char *f_name, kosu_queue_func_t f, uintptr_t argc,
                        va_list args);
int kosu_queue_run_argv(kosu_ref_t queue, const char *f_name, kosu_queue_func_t f, uintptr_t argc,
                        uintptr_t *argv);

/* EINVAL for 0 or a missing queue. */
int kosu_queue_set_max(kosu_ref_t queue, uint32_t max);
/* Queued operations, or -1 with EINVAL. */
int kosu_queue_count(kosu_ref_t queue);
/* Drops every queued operation (free_only); how many, or -1 with EINVAL. */
int kosu_queue_clear(kosu_ref_t queue);
/* From inside a running operation: its argument n. EINVAL (not a queue
 * thread, no queue), EPERM (not its serving queue, nothing running),
 * ENOENT (n out of range). */
int kosu_queue_run_func_arg(kosu_ref_t queue, uintptr_t n, uintptr_t *arg_p);

#ifdef __cplusplus
}
#endif

#endif
