/* Tasks: pool operations completed in submission order on one queue. */
#ifndef KOSU_TASK_H
#define KOSU_TASK_H

/* Tasks: operations handed to the queue pools from a queue thread, their
 * completions delivered back in submission order on one queue; and the
 * per-thread frame of prepare and resume calls around submissions. */

#include <stdarg.h>
#include <stdint.h>

#include "kosu_list.h"
#include "kosu_mpq.h"
#include "kosu_refobj.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum kosu_task_type {
  kosu_task_type_cpu = 0,
  kosu_task_type_gpu = 1,
  kosu_task_type_gen = 2,
  kosu_task_type_ltw = 3,
  kosu_task_type_opa = 4, /* started on GENP, completed by kosu_task_async_done */
} kosu_task_type_t;

typedef enum kosu_task_act {
  kosu_task_act_exec = 0,
  kosu_task_act_done = 1,
  kosu_task_act_free = 2,
} kosu_task_act_t;

/* Called with exec (pool thread) and done (completion queue), or once with
 * free when the operation cannot run; tobj is KOSU_REFOBJ_GONE when the task
 * no longer exists. opaque is the operation's sequence number. */
typedef void (*kosu_task_func_t)(kosu_refobj_t tobj, kosu_task_act_t act, uintptr_t opaque,
                                 uintptr_t argc, uintptr_t *argv);
typedef void (*kosu_task_res_wait_t)(kosu_refobj_t tobj, uintptr_t opaque, uintptr_t argc,
                                     uintptr_t *argv);
/* Negative: failure. */
typedef int (*kosu_prepare_func_t)(int free_only, uintptr_t argc, uintptr_t *argv);
typedef void (*kosu_resume_func_t)(int err, uintptr_t argc, uintptr_t *argv);
/* A position on the calling thread's stack; KOSU_STACK_ID() gives the
 * caller's own. Deeper frames give larger normalised ids. */
typedef uintptr_t kosu_stack_id_t;
#define KOSU_STACK_ID() ((kosu_stack_id_t)__builtin_frame_address(0))

/* The id, or -1 with errno (EINVAL: type above 4, wait_f for a type other
 * than opa). */
kosu_ref_t kosu_task_create(void *arg, kosu_ref_dtor_t dtor, kosu_task_type_t type, int serial,
                            kosu_mpq_t st_op_q, int resume, kosu_task_res_wait_t wait_f);
/* kosu_ref_destroy, or deferred until the running callback has returned
 * when called from inside one of the task's own callbacks. 0 or -1 with errno. */
int kosu_task_destroy(kosu_ref_t task);
/* -1 with EINVAL when the task does not exist. */
int kosu_task_get_type(kosu_ref_t task);

/* 0, or -1 with errno: EPERM (not on a running queue thread, pool dispatch
 * failed), EINVAL (no task), E2BIG, ECONNABORTED (a prepare call failed). */
int kosu_task_exec(kosu_ref_t task, const char *f_name, kosu_task_func_t f, uintptr_t argc, ...);
int kosu_task_exec_args(kosu_ref_t task, const char *f_name, kosu_task_func_t f, uintptr_t argc,
                        va_list args);
int kosu_task_exec_argv(kosu_ref_t task, const char *f_name, kosu_task_func_t f, uintptr_t argc,
                        uintptr_t *argv);

/* Runs exclusive_f (act done, opaque 0) once no operation is outstanding. */
int kosu_task_exclusive_exec(kosu_ref_t task, kosu_task_func_t exclusive_f, uintptr_t argc, ...);
int kosu_task_exclusive_exec_args(kosu_ref_t task, kosu_task_func_t exclusive_f, uintptr_t argc,
                                  va_list args);
int kosu_task_exclusive_exec_argv(kosu_ref_t task, kosu_task_func_t exclusive_f, uintptr_t argc,
                                  uintptr_t *argv);

/* Opa tasks: completes the pending operation opaque (0: the earliest). */
int kosu_task_async_done(kosu_ref_t task);
int kosu_task_async_done_opaque(kosu_ref_t task, uintptr_t opaque);

int kosu_task_waiting_ops_count(kosu_ref_t task);
/* ENOENT when none waits. */
int kosu_task_remove_waiting_ops_head(kosu_ref_t task);

/* 0; -1 with E2BIG above 64 arguments, EPERM off a queue thread. */
int kosu_task_prepare(kosu_stack_id_t stack_id, const char *f_name, kosu_prepare_func_t f,
                      uintptr_t argc, ...);
int kosu_task_prepare_args(kosu_stack_id_t stack_id, const char *f_name, kosu_prepare_func_t f,
                           uintptr_t argc, va_list args);
int kosu_task_prepare_argv(kosu_stack_id_t stack_id, const char *f_name, kosu_prepare_func_t f,
                           uintptr_t argc, uintptr_t *argv);
int kosu_task_resume(kosu_stack_id_t stack_id, const char *f_name, kosu_resume_func_t f,
                     uintptr_t argc, ...);
int kosu_task_resume_args(kosu_stack_id_t stack_id, const char *f_name, kosu_resume_func_t f,
                          uintptr_t argc, va_list args);
int kosu_task_resume_argv(kosu_stack_id_t stack_id, const char *f_name, kosu_resume_func_t f,
                          uintptr_t argc, uintptr_t *argv);

#ifdef __cplusplus
}
#endif

#endif
