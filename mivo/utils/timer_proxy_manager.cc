// Timer proxies: many periodic timers of one owner checked on one queue timer.
#include "timer_proxy_manager.h"

#include <stdint.h>
#include <string.h>

#include "kosu_mm.h"
#include "rtc_log.h"

namespace {

// Runs many periodic timers from one periodic call: timer_proxy_mgr_check walks the list and calls
// each entry that is due. Enabling and rescheduling go through realign, which picks the due time,
// and update_agent, which stops or restarts an owned queue timer depending on whether an enabled
// entry is left. Callbacks may change the list they are called from: while checking is above zero,
// removal and destruction are only marked, and the outermost check carries them out.
inline timer_proxy_t *entry_of(struct list_head *n) { return list_entry(n, timer_proxy_t, node); }

// Timers of equal period share the earliest due time, so they fire in the same check.
void realign(timer_proxy_mgr_t *mgr, timer_proxy_t *t) {
  bool found = false;
  kosu_ts_t best = 0;
  for (struct list_head *n = mgr->timers.head.next; n != &mgr->timers.head; n = n->next) {
    timer_proxy_t *o = entry_of(n);
    // A timer must not align with its own old due time, and a disabled peer's due time may be long
    // past, so both are skipped.
    if (o == t || o->removed || !o->enable || o->interval != t->interval || !o->interval ||
        !o->nextat)
      continue;
    if (!found || o->nextat < best) {
      best = o->nextat;
      found = true;
    }
  }
  // At tick 1000 a 50 ms timer joins a peer due at 1020 and fires then; with no peer it gets 1050.
  // The first firing can therefore come sooner than one interval.
  t->nextat = found ? best : kosu_tick_now() + t->interval;
}

void update_agent(timer_proxy_mgr_t *mgr) {
  if (!mgr->agent_owned) return;
  bool any = false;
  for (struct list_head *n = mgr->timers.head.next; n != &mgr->timers.head; n = n->next) {
    timer_proxy_t *t = entry_of(n);
    if (!t->removed && t->enable) {
      any = true;
      break;
    }
  }
  if (!any) {
    kosu_mpq_cancel_timer(mgr->agent_id);
    return;
  }
  // A running agent is left alone, so registering another entry doesn't disturb its current
  // period.
  int active = 0;
  if (kosu_mpq_timer_active(mgr->agent_id, &active) == 0 && !active)
    kosu_mpq_resched_timer(mgr->agent_id, (uintptr_t)-1);
}

void free_all(timer_proxy_mgr_t *mgr) {
  struct list_head *n = mgr->timers.head.next;
  while (n != &mgr->timers.head) {
    struct list_head *next = n->next;
    list_del(n);
    kosu_free(entry_of(n));
    n = next;
  }
  rtc_list_init(&mgr->timers);
}

// Entries unregistered by a callback stay linked (marked) until the walk is over.
void sweep_removed(timer_proxy_mgr_t *mgr) {
  struct list_head *n = mgr->timers.head.next;
  while (n != &mgr->timers.head) {
    struct list_head *next = n->next;
    timer_proxy_t *t = entry_of(n);
    if (t->removed) {
      list_del(n);
      kosu_free(t);
    }
    n = next;
  }
}

}  // namespace

extern "C" {

timer_proxy_mgr_t *timer_proxy_mgr_create(void *context, kosu_timer_t agent_id, bool agent_owned) {
  timer_proxy_mgr_t *mgr = static_cast<timer_proxy_mgr_t *>(kosu_malloc(sizeof(timer_proxy_mgr_t)));
  memset(mgr, 0, sizeof(*mgr));
  mgr->context = context;
  mgr->agent_id = agent_id;
  // Without an agent id nothing is owned, so update_agent never touches the queue and the owner
  // must call timer_proxy_mgr_check itself.
  mgr->agent_owned = agent_id != -1 && agent_owned;
  rtc_list_init(&mgr->timers);
  return mgr;
}

void timer_proxy_mgr_destroy(timer_proxy_mgr_t *mgr) {
  if (!mgr) return;
  // A callback may destroy its own manager; the walk in progress finishes first.
  if (mgr->checking) {
    mgr->destroy_pending = true;
    return;
  }
  mgr->id_inc = 0;
  free_all(mgr);
  kosu_free(mgr);
}

kosu_timer_t timer_proxy_mgr_register_args(timer_proxy_mgr_t *mgr, uintptr_t interval,
                                           kosu_timer_func_t func, bool enable, uintptr_t argc,
                                           va_list args) {
  RTC_CHECK(mgr, -1);
  RTC_CHECK(func, -1);
  // Keeps the size computed below from wrapping round to a block too small for argv.
  if (argc > (SIZE_MAX - sizeof(timer_proxy_t)) / sizeof(uintptr_t)) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "noMem\n");
    return -1;
  }
  size_t bytes = sizeof(timer_proxy_t) + argc * sizeof(uintptr_t);
  timer_proxy_t *t = static_cast<timer_proxy_t *>(kosu_malloc(bytes));
  memset(t, 0, bytes);

  // Counted in unsigned so the wrap is defined; -1 is never handed out.
  mgr->id_inc = (kosu_timer_t)((unsigned)mgr->id_inc + 1u);
  if (mgr->id_inc == -1) mgr->id_inc = (kosu_timer_t)((unsigned)mgr->id_inc + 1u);
  t->id = mgr->id_inc;
  t->enable = enable;
  t->func = func;
  // An interval of 0 is accepted, but the check skips such an entry, so it doesn't fire until it
  // is rescheduled.
  t->interval = (uint32_t)interval;
  t->nextat = kosu_tick_now() + t->interval;
  if (enable) realign(mgr, t);
  t->argc = argc;
  // Every extra argument is read as a uintptr_t, so callers must pass exactly argc values of that
  // width.
  for (uintptr_t i = 0; i < argc; i++) t->argv[i] = va_arg(args, uintptr_t);
  rtc_list_add_tail(&mgr->timers, &t->node);
  update_agent(mgr);
  return t->id;
}

kosu_timer_t timer_proxy_mgr_register(timer_proxy_mgr_t *mgr, uintptr_t interval,
                                      kosu_timer_func_t func, bool enable, uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  kosu_timer_t id = timer_proxy_mgr_register_args(mgr, interval, func, enable, argc, args);
  va_end(args);
  return id;
}

void timer_proxy_mgr_unregister(timer_proxy_mgr_t *mgr, kosu_timer_t id) {
  if (!mgr) return;
  struct list_head *n = mgr->timers.head.next;
  while (n != &mgr->timers.head) {
    struct list_head *next = n->next;
    timer_proxy_t *t = entry_of(n);
    if (t->id == id && !t->removed) {
      // The count drops at once, even if the entry stays linked; the sweep later unlinks it
      // without touching the count again.
      mgr->timers.count--;
      if (mgr->checking) {
        t->removed = true;
        t->enable = false;
      } else {
        list_del(n);
        kosu_free(t);
      }
    }
    n = next;
  }
  update_agent(mgr);
}

void timer_proxy_mgr_enable(timer_proxy_mgr_t *mgr, kosu_timer_t id, bool enable) {
  if (!mgr) return;
  for (struct list_head *n = mgr->timers.head.next; n != &mgr->timers.head; n = n->next) {
    timer_proxy_t *t = entry_of(n);
    if (t->id != id || t->removed) continue;
    t->enable = enable;
    // Enabling a timer that already runs also resets its due time: with no peer of the same
    // interval, it starts a full interval again.
    realign(mgr, t);
  }
  update_agent(mgr);
}

void timer_proxy_mgr_resched(timer_proxy_mgr_t *mgr, kosu_timer_t id, uintptr_t interval) {
  if (!mgr) return;
  if (interval == (uintptr_t)-1) {
    timer_proxy_mgr_enable(mgr, id, true);
    return;
  }
  for (struct list_head *n = mgr->timers.head.next; n != &mgr->timers.head; n = n->next) {
    timer_proxy_t *t = entry_of(n);
    if (t->id != id || t->removed) continue;
    t->enable = true;
    t->interval = (uint32_t)interval;
    // Must follow the new interval, because realign matches peers by it.
    realign(mgr, t);
  }
  update_agent(mgr);
}

void timer_proxy_mgr_check(timer_proxy_mgr_t *mgr, const kosu_ts_t *now) {
  if (!mgr || !now) return;
  // A depth rather than a flag: a callback may run the check again, and the inner one must not
  // free entries the outer walk still holds.
  mgr->checking++;
  struct list_head *n = mgr->timers.head.next;
  while (n != &mgr->timers.head) {
    struct list_head *next = n->next;
    timer_proxy_t *t = entry_of(n);
    // The signed difference keeps the test right across a wrap of the tick: due 1000 at now 1003
    // gives -3 and fires.
    if (!t->removed && t->enable && t->interval && (int64_t)(t->nextat - *now) <= 0) {
      // Advanced before the callback, so a due time the callback sets through resched or enable is
      // kept. It steps from the old due time, not from now: due 100, interval 50, checked at 230
      // fires once and leaves 150, so the next checks catch up.
      t->nextat += t->interval;
      t->func(t->id, now, t->argc, t->argv);
      // The callback may have unregistered the successor; it stays linked until the sweep.
    }
    n = next;
  }
  if (--mgr->checking == 0) {
    sweep_removed(mgr);
    // The depth is zero by now, so this destroy really frees; mgr must not be used after the
    // outermost check returns.
    if (mgr->destroy_pending) {
      mgr->destroy_pending = false;
      timer_proxy_mgr_destroy(mgr);
    }
  }
}

}  // extern "C"
