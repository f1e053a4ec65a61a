/* Queue timers: one-shot and periodic timers on a queue, and their changes.
 * Any thread: changes are carried to the timer's queue; forms without _on_q use the caller's. */
#ifndef KOSU_MPQ_TIMER_H
#define KOSU_MPQ_TIMER_H

#include <stdint.h>

#include "kosu_mpq.h"
#include "kosu_time.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Same id form as queues: bit 15 set means none. */
typedef int kosu_timer_t;

/* Interval of a one-shot timer. */
#define KOSU_TIMER_ONESHOT ((uintptr_t)-1)

typedef void (*kosu_timer_func_t)(kosu_timer_t timer, const kosu_ts_t *now_p, uintptr_t argc,
                                  uintptr_t *argv);
/* Called once with the timer's copied words when the timer is freed. */
typedef void (*kosu_obj_dtor_t)(uintptr_t argc, uintptr_t *argv);

kosu_timer_t kosu_mpq_create_timer(uintptr_t interval, kosu_timer_func_t func, kosu_obj_dtor_t dtor,
                                   uintptr_t argc, ...);
kosu_timer_t kosu_mpq_create_timer_on_q(kosu_mpq_t qid, uintptr_t interval, kosu_timer_func_t func,
                                        kosu_obj_dtor_t dtor, uintptr_t argc, ...);
kosu_timer_t kosu_mpq_create_oneshot_timer(kosu_timer_func_t func, kosu_obj_dtor_t dtor,
                                           uintptr_t argc, ...);
kosu_timer_t kosu_mpq_create_oneshot_timer_on_q(kosu_mpq_t qid, kosu_timer_func_t func,
                                                kosu_obj_dtor_t dtor, uintptr_t argc, ...);
kosu_timer_t kosu_mpq_set_timer(uintptr_t interval, kosu_timer_func_t func, kosu_obj_dtor_t dtor,
                                uintptr_t argc, ...);
kosu_timer_t kosu_mpq_set_timer_on_q(kosu_mpq_t qid, uintptr_t interval, kosu_timer_func_t func,
                                     kosu_obj_dtor_t dtor, uintptr_t argc, ...);
kosu_timer_t kosu_mpq_set_oneshot_timer(kosu_ts_t expire_time, kosu_timer_func_t func,
                                        kosu_obj_dtor_t dtor, uintptr_t argc, ...);
kosu_timer_t kosu_mpq_set_oneshot_timer_on_q(kosu_mpq_t qid, kosu_ts_t expire_time,
                                             kosu_timer_func_t func, kosu_obj_dtor_t dtor,
                                             uintptr_t argc, ...);

int kosu_mpq_resched_timer(kosu_timer_t id, uintptr_t interval);
int kosu_mpq_resched_oneshot_timer(kosu_timer_t id, kosu_ts_t expire_time);
int kosu_mpq_cancel_timer(kosu_timer_t id);
int kosu_mpq_kill_timer(kosu_timer_t id);

/* Lets the current queue sleep up to slack_ms past the expiry of a periodic timer whose
 * interval is at least twice the slack, so that it fires with the next call or descriptor
 * event instead of on a wake-up of its own. Such a timer never fires early, and its
 * expiries keep their grid (a timer pass that crosses a millisecond still moves it); one whose
 * slack ran out with no other wake-up fires on time for a while before it waits again. 0 (the
 * default) sleeps to the exact expiry. */
int kosu_mpq_set_timer_slack(uintptr_t slack_ms);

int kosu_mpq_timer_interval(kosu_timer_t id, uintptr_t *interval_p);
int kosu_mpq_timer_active(kosu_timer_t id, int *active_p);
int kosu_mpq_timer_arg(kosu_timer_t id, uintptr_t n, uintptr_t *arg_p);

#ifdef __cplusplus
}
#endif

#endif
