#ifndef KOSU_KERNEL_TASK_H
#define KOSU_KERNEL_TASK_H

/* What the rest of the runtime needs of the task layer: its start-up, the
 * frame releases the queue loop calls, and the frame push around callbacks
 * that other runtime modules run. */

#include "kernel/mpq_internal.h"
#include "kosu_task.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Installs the frame-release hooks of the queue loop. */
void k_task_init(void);
void free_prepare_calls(struct list_head *list, const kosu_ts_t *queued_ts_p);
void resume_calls_put(struct resume_calls *calls, const kosu_ts_t *queued_ts_p);

#ifdef __cplusplus
}
#endif

#endif
