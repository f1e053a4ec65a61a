/* Queue pools: worker queues of one kind, each call sent to the least busy one.
 * Any thread: calls are posted to the pool's queues. */
#ifndef KOSU_MPQ_POOL_H
#define KOSU_MPQ_POOL_H

/* Queue pools: worker queues of one kind, made on first use up to a fixed
 * size; each call goes to the pool's least busy queue. */

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "kosu_mpq.h"
#include "kosu_refobj.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mpq_pool;
typedef struct mpq_pool *kosu_mpqp_t;

#define KOSU_MPQP_SIZE_MAX 65536
#define KOSU_MPQP_MAX_IDLES_MAX 715827882

/* The built-in pools, built at start-up without queues. */
extern kosu_mpqp_t kosu_cpup;
extern kosu_mpqp_t kosu_gpup;
extern kosu_mpqp_t kosu_genp;
extern kosu_mpqp_t kosu_ltwp;

/* max_idles <= 0: no idle checks. NULL with EINVAL on bad parameters. */
kosu_mpqp_t kosu_mpqp_create(int pool_size, int pri, int max, int max_idles, int flags,
                             const char *name, kosu_mpq_init_t init, kosu_mpq_fini_t fini,
                             void *arg);
/* Does nothing for the built-in pools. */
void kosu_mpqp_destroy(kosu_mpqp_t qp, int wait);

/* The id of the queue used, or -1 with errno. */
kosu_mpq_t kosu_mpqp_queue(kosu_mpqp_t qp, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                           kosu_mpq_func_argv_t f, uintptr_t argc, ...);
kosu_mpq_t kosu_mpqp_queue_args(kosu_mpqp_t qp, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                                kosu_mpq_func_argv_t f, uintptr_t argc, va_list args);
kosu_mpq_t kosu_mpqp_queue_argv(kosu_mpqp_t qp, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                                kosu_mpq_func_argv_t f, uintptr_t argc, uintptr_t *argv);
kosu_mpq_t kosu_mpqp_queue_data(kosu_mpqp_t qp, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                                kosu_mpq_func_data_t f, size_t len, void *data);

/* Synchronous: the id of the queue after f has run there, or -1 with errno. */
kosu_mpq_t kosu_mpqp_call(kosu_mpqp_t qp, kosu_ref_t ref, const char *f_name,
                          kosu_mpq_func_argv_t f, uintptr_t argc, ...);
kosu_mpq_t kosu_mpqp_call_args(kosu_mpqp_t qp, kosu_ref_t ref, const char *f_name,
                               kosu_mpq_func_argv_t f, uintptr_t argc, va_list args);
kosu_mpq_t kosu_mpqp_call_argv(kosu_mpqp_t qp, kosu_ref_t ref, const char *f_name,
                               kosu_mpq_func_argv_t f, uintptr_t argc, uintptr_t *argv);
kosu_mpq_t kosu_mpqp_call_data(kosu_mpqp_t qp, kosu_ref_t ref, const char *f_name,
                               kosu_mpq_func_data_t f, size_t len, void *data);

/* Runs f once, after every queue of the pool has run what was queued to it
 * before. 0 or -1 with errno. */
int kosu_mpqp_pool_tail_queue(kosu_mpqp_t qp, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                              kosu_mpq_func_argv_t f, uintptr_t argc, ...);
int kosu_mpqp_pool_tail_queue_args(kosu_mpqp_t qp, kosu_mpq_t dq, kosu_ref_t ref,
                                   const char *f_name, kosu_mpq_func_argv_t f, uintptr_t argc,
                                   va_list args);
int kosu_mpqp_pool_tail_queue_argv(kosu_mpqp_t qp, kosu_mpq_t dq, kosu_ref_t ref,
                                   const char *f_name, kosu_mpq_func_argv_t f, uintptr_t argc,
                                   uintptr_t *argv);

/* Ends the pool's last queue; EPERM with fewer than 2 queues or a held last one. */
int kosu_mpqp_shrink(kosu_mpqp_t qp);
int kosu_mpqp_shrink_all(kosu_mpqp_t qp, int wait);

/* A GENP queue for the caller's own use, and its return. */
kosu_mpq_t kosu_mpq_alloc(void);
int kosu_mpq_free(kosu_mpq_t qid);

#ifdef __cplusplus
}
#endif

#endif
