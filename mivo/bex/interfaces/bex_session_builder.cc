// The session builder: the endpoint's socket, its one queue timer, and the accepted session.
#include <string.h>

#include "bex_network.h"
#include "bex_session_api.h"
#include "bex_connection_builder.h"
#include "bex_session.h"
#include "kosu_mm.h"
#include "kosu_time.h"
#include "rtc_log.h"
#include "timer_proxy_manager.h"

// Assembles a client endpoint from a socket, a connection builder, a timer and the timer proxies,
// and routes events between them. A datagram goes to the connection builder, whose acceptance is
// turned into a session for the owner, while the timer drives the proxies. Connections read clock_
// through a pointer, so each entry point refreshes it before passing control on. Teardown has two
// halves: the upper cuts off socket and timer, the lower frees the rest, possibly on a later tick.
static const char *sb_name(const session_builder_t *b) { return b && b->name_ ? b->name_ : "nil"; }

static void on_accepted(void *ctx, connection_t *connection, wev_bytes_t *early_data) {
  session_builder_t *b = (session_builder_t *)ctx;
  RTC_LOGN(LM_BEX, "[%s] On connection accepted\n", sb_name(b));
  session_t *s = session_create(connection, b->sf_type, nullptr, &b->config_);
  if (!s) {
    RTC_LOGE(LM_BEX, "[%s] Session create failed\n", sb_name(b));
    return;
  }
  // The replacement already exists here, so a failed session_create leaves the earlier session in
  // place. A second acceptance ends the first session.
  session_destroy(b->session_p);
  b->session_p = s;
  // Linked before the owner's callback runs, so whatever the owner starts there already finds the
  // session.
  if (s->conn_ctx_) s->conn_ctx_->session = s;
  if (b->callback_.on_session_accepted) b->callback_.on_session_accepted(b->context, s, early_data);
}

static void on_handshake_error(void *ctx, const kosu_sk_addr_t *remote, error_event_type_e event,
                               uintptr_t connect_ctx) {
  session_builder_t *b = (session_builder_t *)ctx;
  RTC_LOGE(LM_BEX, "[%s] On handshake error\n", sb_name(b));
  if (b->callback_.on_handshake_error_with_context)
    b->callback_.on_handshake_error_with_context(b->context, remote, event, connect_ctx);
}

static void on_received(void *ctx, network_handle_t *, const kosu_sk_addr_t *local,
                        const kosu_sk_addr_t *remote, const uint8_t *data, size_t len) {
  session_builder_t *b = (session_builder_t *)ctx;
  RTC_LOGD(LM_BEX, "[%s] Session builder recv data length[%zu]\n", sb_name(b), len);
  b->clock_ = kosu_tick_now();
  connection_builder_on_packet_received(b->connection_builder_, local, remote, data, len);
}

static void on_sent(void *ctx, network_handle_t *, const kosu_sk_addr_t *, const kosu_sk_addr_t *,
                    const uint8_t *, size_t len) {
  RTC_LOGD(LM_BEX, "[%s] Session builder send data length[%zu]\n",
           sb_name((session_builder_t *)ctx), len);
}

static void on_queue_timer(kosu_timer_t, const kosu_ts_t *now, uintptr_t argc, uintptr_t *argv) {
  if (argc < 1 || !now) return;
  session_builder_t *b = (session_builder_t *)argv[0];
  // Takes the timer's own time, so the proxies' expiry check and the connections agree on what now
  // is.
  b->clock_ = *now;
  timer_proxy_mgr_check(b->tpm_, now);
}

// May run twice, or on a half-built builder: the timer id and the socket pointer are reset once
// released, and network_destroy ignores null. An owner can therefore call it early and
// session_builder_destroy later.
void session_builder_destroy_upper_half(session_builder_t *b) {
  if (!b) return;
  if (b->timer_ != (kosu_timer_t)-1) {
    kosu_mpq_kill_timer(b->timer_);
    b->timer_ = (kosu_timer_t)-1;
  }
  // The socket goes first: no datagram may reach a builder on its way out.
  network_destroy(b->network_);
  b->network_ = nullptr;
  // The connection builder lives on until the lower half and holds the same pointer, which would
  // otherwise refer to the freed handle.
  if (b->connection_builder_) b->connection_builder_->network_ = nullptr;
}

// Also runs after a failed create, when some of these members are still null. The proxies go after
// the session and the connection builder because every timer of the endpoint belongs to them.
static void destroy_lower_half(void *handle) {
  session_builder_t *b = (session_builder_t *)handle;
  RTC_LOGI(LM_BEX, "[%s] destroy session builder\n", sb_name(b));
  session_destroy(b->session_p);
  connection_builder_destroy(b->connection_builder_);
  timer_proxy_mgr_destroy(b->tpm_);
  kosu_free(b->name_);
  kosu_free(b);
}

session_builder_t *session_builder_create(session_builder_cfg_t *cfg) {
  if (!cfg || !cfg->io) return nullptr;
  session_builder_t *b = (session_builder_t *)kosu_calloc(1, sizeof(*b));
  if (!b) {
    RTC_LOGE(LM_BEX, "Malloc failed\n");
    return nullptr;
  }
  // Set before any step can fail: with the zero left by calloc, the upper half would kill timer 0,
  // which is not ours.
  b->timer_ = (kosu_timer_t)-1;
  if (cfg->name) {
    size_t n = strlen(cfg->name);
    b->name_ = (char *)kosu_calloc(1, n + 1);
    // A failed name copy is tolerated; the log lines then show "nil".
    if (b->name_) memcpy(b->name_, cfg->name, n);
  }
  b->io_ = cfg->io;
  b->callback_ = cfg->callback_;
  b->context = cfg->ctx_;
  b->sf_type = cfg->sf_type;
  b->config_ = cfg->bex_config_;
  b->clock_ = kosu_tick_now();
  // Works on a copy, so the caller's configuration keeps its own ctx and io while the socket
  // reports to this builder.
  network_cfg_t nc = cfg->net_cfg_;
  nc.ctx = b;
  nc.io = b->io_;
  const char *fail = nullptr;
  b->network_ = network_create(&nc);
  if (!b->network_) {
    fail = "Create network failed";
  } else {
    connection_builder_cfg_t cc = {};
    cc.context_ = b;
    cc.session_builder = b;
    cc.visitor_.on_connection_accepted = on_accepted;
    cc.visitor_.on_handshake_error = on_handshake_error;
    cc.bex_config_ = &b->config_;
    cc.need_cc = b->sf_type == kStreamFactoryMedia;
    cc.network = b->network_;
    cc.clock = &b->clock_;
    b->connection_builder_ = connection_builder_create(&cc);
    if (!b->connection_builder_) fail = "Create connection builder failed";
  }
  if (!fail) {
    // Registered only now because on_received uses connection_builder_ without checking it.
    network_event_callback_t ev = {on_received, on_sent};
    network_register_event_callback(b->network_, &ev);
    b->timer_ = kosu_mpq_create_timer(20, on_queue_timer, nullptr, 1, (uintptr_t)b);
    if (b->timer_ == (kosu_timer_t)-1) fail = "Create timer failed";
  }
  if (!fail) {
    // Follows the timer because the proxies are created around its handle.
    b->tpm_ = timer_proxy_mgr_create(b, b->timer_, true);
    if (!b->tpm_) fail = "Create timer proxy manager failed";
  }
  if (fail) {
    RTC_LOGE(LM_BEX, "%s\n", fail);
    session_builder_destroy_upper_half(b);
    destroy_lower_half(b);
    return nullptr;
  }
  RTC_LOGI(LM_BEX, "[%s] create session builder success\n", sb_name(b));
  return b;
}

int session_builder_connect(session_builder_t *b, const kosu_sk_addr_t *remote,
                            connect_params_t *params) {
  if (!b || !remote || !params) {
    RTC_LOGE(LM_BEX, "Invalid args\n");
    return -1;
  }
  b->clock_ = kosu_tick_now();
  return connection_builder_connect(b->connection_builder_, remote, params);
}

void session_builder_update_clock(session_builder_t *b) {
  if (b) b->clock_ = kosu_tick_now();
}

void session_builder_destroy(session_builder_t *b) {
  if (!b) return;
  session_builder_destroy_upper_half(b);
  // Deferring lets an owner destroy the builder from inside one of its callbacks: the calls still
  // on the stack return before the memory goes. When the table cannot defer, control falls through
  // and frees at once.
  if (!b->delay_destroying && b->io_->defer_free(b, destroy_lower_half) == 0) {
    // Writing to b is still valid, since defer_free runs the destroy function on a later tick and
    // not within the call.
    b->delay_destroying = true;
    return;
  }
  destroy_lower_half(b);
}
