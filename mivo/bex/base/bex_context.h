/* bex_context.h: the per-connection context that names the endpoint and gives every
 * component its timers, logical timers on the endpoint's one queue timer.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_CONTEXT_H
#define BEX_CONTEXT_H

#include <stdbool.h>
#include <stdint.h>

#include "bex_session_api.h"
#include "kosu_list.h"
#include "kosu_mpq_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connection_ctx {
  struct list_head node; /* in the connection builder's list */
  int ref_count;
  uint64_t connection_key;
  session_builder_t *session_builder; /* may be cleared before the last release */
  session_t *session;
} connection_ctx_t;

/* One reference; every holder that keeps it adds one and releases with destroy. */
connection_ctx_t *connection_ctx_create(void);
void connection_ctx_destroy(connection_ctx_t *ctx);
const char *connection_ctx_name(const connection_ctx_t *ctx);
/* A periodic logical timer of interval ms; -1 without an endpoint timer manager. */
kosu_timer_t bex_timer_register(connection_ctx_t *ctx, uintptr_t interval, kosu_timer_func_t func,
                                bool enable, uintptr_t argc, ...);
void bex_timer_unregister(connection_ctx_t *ctx, kosu_timer_t id);
void bex_timer_enable(connection_ctx_t *ctx, kosu_timer_t id, bool enable);
/* Enables and sets the interval; (uintptr_t)-1 only enables. */
void bex_timer_resched(connection_ctx_t *ctx, kosu_timer_t id, uintptr_t interval);

#ifdef __cplusplus
}
#endif

#endif /* BEX_CONTEXT_H */
