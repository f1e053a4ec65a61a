/* What the runtime needs of the task layer: start-up, frames and the perf scope. */
#ifndef KOSU_KERNEL_TASK_H
#define KOSU_KERNEL_TASK_H

/* What the rest of the runtime needs of the task layer: its start-up, the
 * frame releases the queue loop calls, and the frame push around callbacks
 * that other runtime modules run. */

#include "kernel/mpq_internal.h"
#include "kosu_task.h"

#ifdef __cplusplus
/* Reports the callback run in its scope to the perf hook, when one is set. */
struct perf_scope {
  perf_scope(const char *name, int free_only, kosu_ts_t queued_ms)
      : name_(name),
        free_only_(free_only),
        queued_ms_(queued_ms),
        start_us_(mpq_perf_hooked() ? kosu_tick_us() : 0) {}
  ~perf_scope() {
    if (start_us_) mpq_perf_report(name_, free_only_, queued_ms_, start_us_);
  }
  perf_scope(const perf_scope &) = delete;
  perf_scope &operator=(const perf_scope &) = delete;

 private:
  const char *name_;
  int free_only_;
  kosu_ts_t queued_ms_;
  kosu_ts_t start_us_;
};
#endif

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
