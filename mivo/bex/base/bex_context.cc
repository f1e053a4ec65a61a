// Connection contexts and the bex timers reached through them.
#include "bex_context.h"

#include <stdarg.h>
#include <string.h>

#include "kosu_mm.h"
#include "rtc_log.h"
#include "timer_proxy_manager.h"

// Manages reference-counted connection contexts and passes timer calls on to the session builder's
// timer manager. A context starts with one reference and is freed when the last is released. Each
// timer call looks the manager up afresh, so once the builder is cleared it logs an error and has
// no other effect.
connection_ctx_t *connection_ctx_create(void) {
  connection_ctx_t *c = (connection_ctx_t *)kosu_calloc(1, sizeof(*c));
  INIT_LIST_HEAD(&c->node);
  c->ref_count = 1;
  return c;
}

void connection_ctx_destroy(connection_ctx_t *ctx) {
  if (!ctx) return;
  // Tests the count before the decrement: at 2 it drops to 1 and the context stays, at 1 it goes
  // on to free.
  if (ctx->ref_count-- > 1) return;
  memset(ctx, 0, sizeof(*ctx));
  kosu_free(ctx);
}

// Falls back to "nil", so the result can be printed without a check; otherwise the string is the
// builder's own.
const char *connection_ctx_name(const connection_ctx_t *ctx) {
  if (!ctx || !ctx->session_builder || !ctx->session_builder->name_) return "nil";
  return ctx->session_builder->name_;
}

static timer_proxy_mgr_t *tpm_of(const connection_ctx_t *ctx) {
  timer_proxy_mgr_t *t = ctx && ctx->session_builder ? ctx->session_builder->tpm_ : nullptr;
  if (!t) RTC_LOGE(LM_BEX, "invalid tpm\n");
  return t;
}

kosu_timer_t bex_timer_register(connection_ctx_t *ctx, uintptr_t interval, kosu_timer_func_t func,
                                bool enable, uintptr_t argc, ...) {
  timer_proxy_mgr_t *t = tpm_of(ctx);
  // Callers must treat -1 as no timer, since nothing was registered.
  if (!t) return (kosu_timer_t)-1;
  va_list ap;
  va_start(ap, argc);
  kosu_timer_t id = timer_proxy_mgr_register_args(t, interval, func, enable, argc, ap);
  va_end(ap);
  return id;
}

void bex_timer_unregister(connection_ctx_t *ctx, kosu_timer_t id) {
  timer_proxy_mgr_t *t = tpm_of(ctx);
  if (t) timer_proxy_mgr_unregister(t, id);
}

void bex_timer_enable(connection_ctx_t *ctx, kosu_timer_t id, bool enable) {
  timer_proxy_mgr_t *t = tpm_of(ctx);
  if (t) timer_proxy_mgr_enable(t, id, enable);
}

void bex_timer_resched(connection_ctx_t *ctx, kosu_timer_t id, uintptr_t interval) {
  timer_proxy_mgr_t *t = tpm_of(ctx);
  if (t) timer_proxy_mgr_resched(t, id, interval);
}
