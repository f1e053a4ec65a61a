// Timer proxies: many periodic timers of one owner on one queue timer.
// The owner's thread: the service thread, or testnet's server loop.
#ifndef MIVO_UTILS_TIMER_PROXY_MANAGER_H
#define MIVO_UTILS_TIMER_PROXY_MANAGER_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#include "kosu_list.h"
#include "kosu_mpq_timer.h"
#include "kosu_time.h"
#include "rtc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

// Many logical periodic timers of one owner on one queue timer (the agent) or on
// the owner's own periodic callback. Not locked: used on the agent's thread only.
typedef struct timer_proxy_mgr_s {
  void *context;  // the owner's; never read here
  bool agent_owned;
  kosu_timer_t agent_id;  // -1: none
  kosu_timer_t id_inc;
  rtc_list_t timers;  // registration order
  int checking;       // nesting depth of timer_proxy_mgr_check
  bool destroy_pending;
} timer_proxy_mgr_t;

typedef struct timer_proxy_s {
  struct list_head node;
  bool enable;
  bool removed;  // unregistered during a check, freed when the check ends
  kosu_timer_t id;
  kosu_timer_func_t func;
  uint32_t interval;  // ms
  kosu_ts_t nextat;   // kosu_tick_now ms
  uintptr_t argc;
  uintptr_t argv[];
} timer_proxy_t;

timer_proxy_mgr_t *timer_proxy_mgr_create(void *context, kosu_timer_t agent_id, bool agent_owned);
void timer_proxy_mgr_destroy(timer_proxy_mgr_t *mgr);
kosu_timer_t timer_proxy_mgr_register(timer_proxy_mgr_t *mgr, uintptr_t interval,
                                      kosu_timer_func_t func, bool enable, uintptr_t argc, ...);
kosu_timer_t timer_proxy_mgr_register_args(timer_proxy_mgr_t *mgr, uintptr_t interval,
                                           kosu_timer_func_t func, bool enable, uintptr_t argc,
                                           va_list args);
void timer_proxy_mgr_unregister(timer_proxy_mgr_t *mgr, kosu_timer_t id);
void timer_proxy_mgr_enable(timer_proxy_mgr_t *mgr, kosu_timer_t id, bool enable);
void timer_proxy_mgr_resched(timer_proxy_mgr_t *mgr, kosu_timer_t id, uintptr_t interval);
void timer_proxy_mgr_check(timer_proxy_mgr_t *mgr, const kosu_ts_t *now);

#ifdef __cplusplus
}
#endif

#endif
