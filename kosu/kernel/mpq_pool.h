#ifndef KOSU_KERNEL_MPQ_POOL_H
#define KOSU_KERNEL_MPQ_POOL_H

/* Pool operations for the runtime itself: start-up, shutdown and the task
 * layer's reservations on GENP. */

#include <stdint.h>

#include "kosu_mpq.h"
#include "kosu_mpq_pool.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the four built-in pools (no queue yet); aborts on failure. */
void k_mpqp_init(void);
/* Ends the queues of the four built-in pools without waiting. */
void mpqp_shrink_pools(void);

/* Reserves the best GENP queue (the id, or -1 with errno); give the
 * reservation back with mpqp_best_q_put. */
kosu_mpq_t genp_best_q_get(void);
void mpqp_best_q_put(kosu_mpq_t qid);
/* Appends to the best GENP queue without waiting on a full one; 0 or -1 with errno. */
int genp_queue_no_fail_argv(kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                            kosu_mpq_func_argv_t f, uintptr_t argc, uintptr_t *argv);

/* The same on any pool: callers that hold a lock the pool's threads take
 * must not wait for room. */
int mpqp_queue_no_fail_argv(kosu_mpqp_t qp, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                            kosu_mpq_func_argv_t f, uintptr_t argc, uintptr_t *argv);

/* Queues the pool has now (for tests and diagnostics). */
int mpqp_queue_count(kosu_mpqp_t qp);

#ifdef __cplusplus
}
#endif

#endif
