/* Reference objects: ids, guarded read and write calls, and their destruction.
 * Any thread; the guarded calls lock the object for reading or writing. */
#ifndef KOSU_REFOBJ_H
#define KOSU_REFOBJ_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* generation << 16 | slot; bit 15 set means none. */
typedef int kosu_ref_t;

/* The guard a queued call receives: NULL (no object named), the live object
 * (its stop lock read-held for the call) or KOSU_REFOBJ_GONE. */
struct refobj;
typedef struct refobj *kosu_refobj_t;

#define KOSU_REFOBJ_GONE ((kosu_refobj_t)(uintptr_t)1)

typedef void (*kosu_ref_dtor_t)(void *arg);
typedef void (*kosu_ref_func_t)(void *arg, uintptr_t argc, uintptr_t *argv);

kosu_ref_t kosu_ref_create(void *arg, kosu_ref_dtor_t dtor, int modify_async, int recursive,
                           int caller_free);
int kosu_ref_destroy(kosu_ref_t ref, int do_delete);

int kosu_ref_hold(kosu_ref_t ref, kosu_ref_func_t f, uintptr_t argc, ...);
int kosu_ref_hold_args(kosu_ref_t ref, kosu_ref_func_t f, uintptr_t argc, va_list args);
int kosu_ref_hold_argv(kosu_ref_t ref, kosu_ref_func_t f, uintptr_t argc, uintptr_t *argv);

int kosu_ref_read(kosu_ref_t ref, kosu_ref_func_t f, uintptr_t argc, ...);
int kosu_ref_read_args(kosu_ref_t ref, kosu_ref_func_t f, uintptr_t argc, va_list args);
int kosu_ref_read_argv(kosu_ref_t ref, kosu_ref_func_t f, uintptr_t argc, uintptr_t *argv);

int kosu_ref_write(kosu_ref_t ref, kosu_ref_func_t f, uintptr_t argc, ...);
int kosu_ref_write_args(kosu_ref_t ref, kosu_ref_func_t f, uintptr_t argc, va_list args);
int kosu_ref_write_argv(kosu_ref_t ref, kosu_ref_func_t f, uintptr_t argc, uintptr_t *argv);

int kosu_refobj_read(kosu_refobj_t robj, kosu_ref_func_t f, uintptr_t argc, ...);
int kosu_refobj_read_args(kosu_refobj_t robj, kosu_ref_func_t f, uintptr_t argc, va_list args);
int kosu_refobj_read_argv(kosu_refobj_t robj, kosu_ref_func_t f, uintptr_t argc, uintptr_t *argv);

void *kosu_refobj_arg(kosu_refobj_t robj);
kosu_ref_t kosu_refobj_id(kosu_refobj_t robj);

#ifdef __cplusplus
}
#endif

#endif
