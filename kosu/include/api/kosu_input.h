/* Input objects: calls run synchronously on a queue or queued behind a bounded list.
 * Any thread: a call runs on, or is queued to, the input's queue. */
#ifndef KOSU_INPUT_H
#define KOSU_INPUT_H

/* Input objects: functions run synchronously on one queue, or queued in
 * order behind a bounded waiting list. */

#include <stdarg.h>
#include <stdint.h>

#include "kosu_mpq.h"
#include "kosu_refobj.h"

#ifdef __cplusplus
extern "C" {
#endif

/* robj is KOSU_REFOBJ_GONE when the input is gone; free_only set: dropped. */
typedef void (*kosu_input_func_t)(kosu_refobj_t robj, int free_only, uintptr_t argc,
                                  uintptr_t *argv);

/* waitings_max 0: synchronous; else at most that many waiting calls.
 * input_q not valid: GENP queues. The id, or -1 with errno. */
kosu_ref_t kosu_input_create(void *arg, kosu_ref_dtor_t dtor, uintptr_t waitings_max,
                             kosu_mpq_t input_q);
/* Safe from inside one of the input's own functions (deferred until it has
 * returned). */
int kosu_input_destroy(kosu_ref_t input);

/* 0, or -1 with errno: E2BIG, EINVAL (no input), EBUSY (waiting list full),
 * the queue layer's errno. A synchronous input returns after f has run. */
int kosu_input_exec(kosu_ref_t input, const char *f_name, kosu_input_func_t f, uintptr_t argc, ...);
int kosu_input_exec_args(kosu_ref_t input, const char *f_name, kosu_input_func_t f, uintptr_t argc,
                         va_list args);
int kosu_input_exec_argv(kosu_ref_t input, const char *f_name, kosu_input_func_t f, uintptr_t argc,
                         uintptr_t *argv);

/* -1 with EINVAL for a synchronous or missing input. */
int kosu_input_waitings_count(kosu_ref_t input);
/* ENOENT when none waits; EINVAL for a synchronous input. */
int kosu_input_remove_waitings_head(kosu_ref_t input);

#ifdef __cplusplus
}
#endif

#endif
