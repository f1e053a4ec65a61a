/* Reference objects for the runtime's own types: the record and its type table. */
#ifndef KOSU_KERNEL_REFOBJ_H
#define KOSU_KERNEL_REFOBJ_H

/* Reference objects for the runtime's own object types (tasks, inputs):
 * they embed struct refobj first and supply a type record. */

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "kosu_atomic.h"
#include "kosu_lock.h"
#include "kosu_rbtree.h"
#include "kosu_refobj.h"
#include "kosu_thread.h"
#include "kosu_time.h"
#include "kernel/kosu_lock_internal.h"
#include "kernel/kosu_thread_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define REFOBJ_F_DESTROYED 0x80000000u
#define REFOBJ_F_MODIFY_ASYNC 0x40000000u
#define REFOBJ_F_RDLOCK_RECURSIVE 0x20000000u
#define REFOBJ_F_CALLER_FREE 0x10000000u

#define REFOBJ_TABLE_GROW_LIMIT 20480 /* at most 20488 objects */
#define ROBJ_WRITE_MARK ((int32_t)0x80000000u)

typedef int (*refobj_ctor_t)(struct refobj *robj, void *arg, kosu_ref_dtor_t dtor, int modify_async,
                             int rdlock_recursive, int caller_free, va_list args);
typedef void (*refobj_dtor_t)(struct refobj *robj);

struct refobj_type {
  size_t obj_size;
  refobj_ctor_t ctor;
  refobj_dtor_t dtor;
};

struct refobj {
  const struct refobj_type *type;
  void *arg;
  kosu_ref_dtor_t dtor;
  kosu_ref_t obj_id;
  kosu_atomic_t usage;
  k_rwlock_t stop_lock;
  uint32_t flags; /* atomic access */
  k_rwlock_t thread_nodes_lock;
  kosu_rb_root thread_nodes;
};

/* Per-thread bookkeeping; the counts are touched by their own thread and
 * read (atomically) by the pruning thread. */
struct robj_thread_node {
  kosu_rb_node rb_node;
  k_thread_t thread_id;
  uint32_t usage;
  uint32_t get_count;
  int32_t lock_count;
  kosu_ts_t active_ts;
};

enum refobj_op_type { REFOBJ_NOLOCK_OP = 0, REFOBJ_RDLOCK_OP = 1, REFOBJ_WRLOCK_OP = 2 };

extern const struct refobj_type refobj_type_obj;

/* The object, or NULL with errno (EINVAL for an obj_size below struct
 * refobj, the ctor's error, EOVERFLOW). */
struct refobj *refobj_create(const struct refobj_type *type, void *arg, kosu_ref_dtor_t dtor,
                             int modify_async, int rdlock_recursive, int caller_free, ...);
/* The base ctor of every type: 0 (a type's ctor returns 0 or -errno). */
int refobj_ctor(struct refobj *robj, void *arg, kosu_ref_dtor_t dtor, int modify_async,
                int rdlock_recursive, int caller_free, va_list args);
void refobj_dtor(struct refobj *robj);

struct refobj *refobj_get(kosu_ref_t id);
void refobj_put(struct refobj *robj);
/* 0, or -EPERM when the object is destroyed (no lock is then held). */
int refobj_rdlock(struct refobj *robj);
void refobj_rdunlock(struct refobj *robj);
/* Runs f under the lock op names: 0 once it ran, -EPERM when the object is
 * destroyed, -EINVAL for an unknown op. */
int __refobj_op_argv(struct refobj *robj, enum refobj_op_type op, kosu_ref_func_t f, uintptr_t argc,
                     uintptr_t *argv);

/* kosu_ref_destroy(ref, 1), or, when the calling thread runs a call guarded
 * by the object or holds its read lock, marks it destroyed at once and
 * removes it from a call queued to this queue. 0 or -1 with errno. */
int refobj_destroy_or_defer(kosu_ref_t ref);

static inline uint32_t refobj_flags(struct refobj *robj) {
  return __atomic_load_n(&robj->flags, __ATOMIC_SEQ_CST);
}

#ifdef __cplusplus
}
#endif

#endif
