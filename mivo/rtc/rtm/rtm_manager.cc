// The messaging manager's link: creation and release, the state timer, access-point look-ups,
// login, keep-alive, reconnects, kicks and network changes, and the received envelopes.
#include "rtm_manager.h"
#include "trans_stream_buffer.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "ap_client.h"
#include "ap_selector.h"
#include "rtc_common.h"
#include "domain_manager.h"
#include "kosu_mm.h"
#include "kosu_mpq.h"
#include "netc.h"
#include "rtc_log.h"
#include "rtc_priv_cfg.h"

namespace {

// Timer period of each state, indexed by the rtm_state_t value, so a new or reordered state needs
// the table changed with it.
constexpr uintptr_t kStatePeriod[] = {500, 400, 100, 5, 5};
constexpr kosu_ts_t kStatPeriodMs = 2000;
// Never reset: the ping numbers keep counting across logins.
uint64_t s_ping_seq = 0;

// A manager without a transport reports -1, which callers log as a failed send like any other
// result that is not positive.
ssize_t default_send(rtm_manager_t *m, uint16_t uri, const kosu_type_info_t *type,
                     const void *msg) {
  if (!m->rtm_trans) return -1;
  return transport_send_typed_data(m->rtm_trans, nullptr, WEV_SERVER_TYPE_RTM, uri, type, msg,
                                   RTM_STREAM_TYPE);
}

void default_event(rtm_manager_t *m, const char *uid, rtm_event_type_e e, uint32_t code) {
  rtm_queue_event(m, uid, e, code);
}
void default_data(rtm_manager_t *m, const char *peer, const uint8_t *d, uint32_t len) {
  rtm_queue_data(m, peer, d, len);
}
void default_result(rtm_manager_t *m, const char *peer, uint64_t id, rtm_msg_state_e st) {
  rtm_queue_result(m, peer, id, st);
}

void default_ask_ap(rtm_manager_t *m, const kosu_ts_t *now) {
  if (m->rtm_context)
    ap_require_in_call_address_request(m->rtm_context, m->user_id, nullptr, 0, m->token,
                                       AP_ADDRESS_TYPE_RTM, now);
}
void default_next_ap(rtm_manager_t *m) {
  if (m->rtm_context && m->rtm_context->ap_selector)
    ap_selector_select_next(m->rtm_context->ap_selector);
}

// Defaults go in first and the caller's non-null entries replace them one by one. No operation is
// ever left null, which is why the rest of the code calls m->ops without testing.
void fill_ops(rtm_manager_t *m, const rtm_ops_t *ops) {
  m->ops = {default_send,   default_event,  default_data,
            default_result, default_ask_ap, default_next_ap};
  if (!ops) return;
  if (ops->send) m->ops.send = ops->send;
  if (ops->on_event) m->ops.on_event = ops->on_event;
  if (ops->on_data) m->ops.on_data = ops->on_data;
  if (ops->on_result) m->ops.on_result = ops->on_result;
  if (ops->ask_ap) m->ops.ask_ap = ops->ask_ap;
  if (ops->next_ap) m->ops.next_ap = ops->next_ap;
}

// A detached manager has no service to ask and counts as online.
bool net_available(const rtm_manager_t *m) {
  return m->rtm_context ? service_is_network_available() : true;
}

void set_state(rtm_manager_t *m, rtm_state_t s, const kosu_ts_t *now);

void on_timer(kosu_timer_t, const kosu_ts_t *now, uintptr_t argc, uintptr_t *argv) {
  if (argc < 1) return;
  auto *m = reinterpret_cast<rtm_manager_t *>(argv[0]);
  // A tick that arrives after the manager was finished inside a callback is ignored.
  if (m && !m->fini_pending) rtm_manager_on_timer_step(m, now);
}

// Changes state and timer period. IDLE and START are stepped at once, so this call can run on
// through further states before it returns; code after it must not assume the state is still s.
// RUNNING waits for its next tick, and STOP and EXIT are driven by rtm_manager_stop.
void set_state(rtm_manager_t *m, rtm_state_t s, const kosu_ts_t *now) {
  if (m->rtm_state == s) return;
  RTC_LOGC(LM_RTM, "set state %d -> %d\n", (int)m->rtm_state, (int)s);
  // Stored before the step below, which chooses its action by this field.
  m->rtm_state = s;
  if (m->rtm_timer >= 0) kosu_mpq_resched_timer(m->rtm_timer, kStatePeriod[s]);
  if (s == RTM_STATE_IDLE || s == RTM_STATE_START) rtm_manager_on_timer_step(m, now);
}

// Called from the START step while the transport is connected, so it repeats on each tick until an
// answer changes the state.
void send_login(rtm_manager_t *m, kosu_ts_t now) {
  PLoginReqV1 req;
  kosu_init_typed_obj(&PLoginReqV1_struct_type, &req);
  req.seq = now;
  req.opt = 0;
  req.instance_id = m->instance_id;
  kosu_dynamic_array_init_with(&req.user_id, m->user_id, (uint16_t)strlen(m->user_id));
  if (m->ticket) req.ticket = *m->ticket;  // borrowed
  req.ticket.allocated = 0;
  // Only the first attempt sets the time, so the limit in the START step runs from there and
  // repeats do not extend it.
  if (!m->login_first_sent_at) m->login_first_sent_at = now;
  RTC_LOGN(LM_RTM, "login instance_id=%llu seq=%llu user_id=%s\n",
           (unsigned long long)m->instance_id, (unsigned long long)req.seq, m->user_id);
  const ssize_t r = m->ops.send(m, URI_PLoginReqV1, &PLoginReqV1_struct_type, &req);
  if (r <= 0) RTC_LOGE(LM_RTM, "Send PLoginReqV1 failed, len %d\n", (int)r);
}

// A failed or stuck connect: drop the server that failed and go on with the rest.
void next_server(rtm_manager_t *m, const kosu_ts_t *now) {
  transport_disconnect(m->rtm_trans);
  // Zero switches off the connect timeout test until a new attempt sets a start time.
  m->connect_started_at = 0;
  rtm_remove_first_server_from_list(m);
  if (!list_empty(&m->rtm_servers.head)) {
    RTC_LOGI(LM_RTM, "Try next server\n");
    // Already in START, set_state would return without doing anything, so the step is run directly
    // to connect at once.
    if (m->rtm_state == RTM_STATE_START) {
      rtm_manager_on_timer_step(m, now);
    } else {
      set_state(m, RTM_STATE_START, now);
    }
  } else {
    RTC_LOGW(LM_RTM, "Back to rtm idle state\n");
    // Entering IDLE runs its step immediately, and with no servers left that asks the access point
    // for new ones.
    set_state(m, RTM_STATE_IDLE, now);
  }
}

// Works out ratios and rates, prints the totals next to the current period, then clears the
// period. The RUNNING step calls it about once per kStatPeriodMs.
void print_stat(rtm_manager_t *m) {
  rtm_usage_stat_t &s = m->stat;
  // Percentage with 0 for an empty denominator: 3 of 4 gives 75.
  auto ratio = [](uint32_t n, uint32_t d) { return d ? (float)n * 100.0f / (float)d : 0.0f; };
  s.total.tx_ratio_received = ratio(s.total.tx_cnts_received, s.total.tx_cnts);
  s.total.tx_ratio_unreachable = ratio(s.total.tx_cnts_unreachable, s.total.tx_cnts);
  s.total.tx_ratio_timeout = ratio(s.total.tx_cnts_timeout, s.total.tx_cnts);
  s.inter.tx_ratio_received = ratio(s.inter.tx_cnts_received, s.inter.tx_cnts);
  s.inter.tx_ratio_unreachable = ratio(s.inter.tx_cnts_unreachable, s.inter.tx_cnts);
  s.inter.tx_ratio_timeout = ratio(s.inter.tx_cnts_timeout, s.inter.tx_cnts);
  // Fits the 2000 ms period: bytes * 8 / 2000 is bytes / 250, approximated by a shift that divides
  // by 256. 256000 bytes read as 1000 where the exact figure is 1024. Changing kStatPeriodMs means
  // changing this as well.
  auto kbps = [](uint32_t bytes) { return (bytes >> 8) & 0x1FFFFF; };
  s.inter.tx_kbps = kbps(s.inter.tx_bytes);
  s.inter.tx_kbps_received = kbps(s.inter.tx_bytes_received);
  s.inter.tx_kbps_unreachable = kbps(s.inter.tx_bytes_unreachable);
  s.inter.tx_kbps_timeout = kbps(s.inter.tx_bytes_timeout);
  s.inter.rx_kbps = kbps(s.inter.rx_bytes);
  RTC_LOGI(LM_RTM, "-------------------S: rtmStat -----------------------\n");
  RTC_LOGI(LM_RTM, "connection: lost=%u delay=%u/%u/%u | %u/%u/%u\n", s.connection_lost_cnt,
           s.connection_delay_min, s.connection_delay_max, s.connection_delay_avg,
           s.total.tx_delay_min, s.total.tx_delay_max, s.total.tx_delay_avg);
  RTC_LOGI(LM_RTM, "exception: rexfer=%u failed=%u/%u reject=%u/%u resmiss=%u/%u\n",
           s.total.tx_rexfer_times, s.total.tx_failed_times, s.inter.tx_failed_times,
           s.total.tx_reject_times, s.inter.tx_reject_times, s.total.tx_resmiss_times,
           s.inter.tx_resmiss_times);
  RTC_LOGI(
      LM_RTM,
      "tx: cnts=%u|%u received=%u/%.2f|%u/%.2f unreachable=%u/%.2f|%u/%.2f "
      "timeout=%u/%.2f|%u/%.2f\n",
      s.total.tx_cnts, s.inter.tx_cnts, s.total.tx_cnts_received, (double)s.total.tx_ratio_received,
      s.inter.tx_cnts_received, (double)s.inter.tx_ratio_received, s.total.tx_cnts_unreachable,
      (double)s.total.tx_ratio_unreachable, s.inter.tx_cnts_unreachable,
      (double)s.inter.tx_ratio_unreachable, s.total.tx_cnts_timeout,
      (double)s.total.tx_ratio_timeout, s.inter.tx_cnts_timeout, (double)s.inter.tx_ratio_timeout);
  RTC_LOGI(LM_RTM, "rx: cnts=%u|%u\n", s.total.rx_cnts, s.inter.rx_cnts);
  RTC_LOGI(LM_RTM, "-------------------E: rtmStat -----------------------\n");
  // Only the period part is cleared; the totals keep counting.
  memset(&s.inter, 0, sizeof(s.inter));
}

// ---- received messages ----

template <typename T>
struct decoded {
  const kosu_type_info_t *type;
  T m;
  // Construction and destruction pair the init with the fini, so each way out of handle releases
  // what unmarshalling may have set up.
  explicit decoded(const kosu_type_info_t *t) : type(t) { kosu_init_typed_obj(type, &m); }
  ~decoded() { kosu_fini_typed_obj(type, &m); }
  // A copy would run the fini twice on the same contents.
  decoded(const decoded &) = delete;
  decoded &operator=(const decoded &) = delete;
  // Strings and the payload stay in the received envelope, which outlives every handler.
  ssize_t unmarshal(kosu_psb_t *psb) { return kosu_unmarshal_view(type, &m, psb); }
};

// Takes the round trip from the send time carried in lts and keeps the minimum, maximum and a
// smoothed average of half of it as the one-way delay.
void on_pong(rtm_manager_t *m, const PPongV1 &p, kosu_ts_t now) {
  // Reduced to 16 bits, so a round trip of 70000 ms would read as 4464.
  const uint16_t rtt = static_cast<uint16_t>((now - p.lts) & 0xFFFF);
  RTC_LOGN(LM_RTM, "Recv pong, seq[%llu], rtt[%u]\n", (unsigned long long)p.seq, rtt);
  uint16_t d = rtt / 2;
  // At least 1, because an average of 0 means that no sample has been taken yet.
  if (!d) d = 1;
  rtm_usage_stat_t &s = m->stat;
  if (!s.connection_delay_avg) {
    s.connection_delay_min = s.connection_delay_max = s.connection_delay_avg = d;
    return;
  }
  if (d < s.connection_delay_min) s.connection_delay_min = d;
  if (d > s.connection_delay_max) s.connection_delay_max = d;
  // The new sample weighs one eighth: an average of 40 and a sample of 80 give (80 + 280) / 8 =
  // 45.
  s.connection_delay_avg = static_cast<uint16_t>((d + 7u * s.connection_delay_avg) / 8);
}

// Code 0 moves the link to RUNNING. Any other code ends the manager for good: it reports the
// reason, shuts the link down and finishes, so m must not be used after the call.
void on_login_res(rtm_manager_t *m, const PLoginResV1 &r, kosu_ts_t now) {
  RTC_LOGN(LM_RTM, "On LoginRes seq=%llu code=%u\n", (unsigned long long)r.seq, r.code);
  if (m->rtm_state != RTM_STATE_START) return;  // a late answer to an earlier login
  if (r.code == 0) {
    RTC_LOGN(LM_RTM, "RTM login success, user_id=%s\n", m->user_id);
    m->will_time_out_at = now + RTM_KEEPALIVE_MS;
    m->connect_started_at = 0;
    m->login_first_sent_at = 0;
    // The state changes before the event goes out, so rtm_manager_is_running already holds when
    // the login is reported.
    set_state(m, RTM_STATE_RUNNING, &now);
    m->ops.on_event(m, m->user_id, RTM_EVENT_TYPE_LOGIN, ERR_RTM_OK);
    rtm_check_tx_timeout(m, now, true);
    return;
  }
  m->ops.on_event(m, m->user_id, RTM_EVENT_TYPE_LOGIN, rtm_login_code_to_event_code(r.code));
  // Cleared before the stop: the EXIT step would otherwise report an exit event on top of the
  // login failure and go back to IDLE to reconnect.
  kosu_atomic_set(&m->rtm_enable_flag, 0);
  rtm_manager_stop(m, "LoginRejected", 0);
  rtm_manager_fini(m);
}

// Two codes end the manager for good. Any other one drops the connection and goes to START to log
// in again.
void on_kicked(rtm_manager_t *m, const PKickedOffV1 &k, kosu_ts_t now) {
  RTC_LOGW(LM_RTM, "On kicked off, code=%u\n", k.code);
  if (k.code == 10019 || k.code == 11) {
    m->ops.on_event(m, m->user_id, RTM_EVENT_TYPE_KICKOFF, k.code);
    // As with a rejected login, the flag goes first so that the stop neither reports an exit nor
    // reconnects.
    kosu_atomic_set(&m->rtm_enable_flag, 0);
    rtm_manager_stop(m, "KickedOff", 0);
    rtm_manager_fini(m);
    return;
  }
  // The application hears of an exit only if it had been told of a login; a kick during START is
  // not reported.
  if (m->rtm_state == RTM_STATE_RUNNING)
    m->ops.on_event(m, m->user_id, RTM_EVENT_TYPE_EXIT, ERR_RTM_SERVER_TIMEOUT);
  transport_disconnect(m->rtm_trans);
  // From RUNNING this steps START at once and begins a new connect. When the link is already in
  // START it changes nothing and the next tick reconnects.
  set_state(m, RTM_STATE_START, &now);
}

// False when the body does not unmarshal.
template <typename T, typename F>
bool handle(rtm_manager_t *m, const kosu_type_info_t *type, const char *err_name, kosu_psb_t *psb,
            kosu_ts_t now, F &&f) {
  // Must stay in scope while f runs, because the handler gets a reference to it.
  decoded<T> msg(type);
  const ssize_t r = msg.unmarshal(psb);
  if (r < 0) {
    RTC_LOG(LM_PROXY, RTC_LOG_ERROR, "Unmarshalling%serr: %d\n", err_name, (int)r);
    return false;
  }
  f(m, msg.m, now);
  return true;
}

// The server sends only whole, well-formed envelopes: one that is not is a stream that lost
// its framing, and nothing after it can be trusted. The connection goes; the link's own
// checks then reconnect and log in again as after a cut.
void drop_damaged_link(rtm_manager_t *m, const char *why) {
  RTC_LOGE(LM_RTM, "damaged frame from the server (%s), dropping the connection\n", why);
  // Lets the next connection start its own count of unanswered logins.
  m->login_first_sent_at = 0;
  if (m->rtm_trans) transport_disconnect(m->rtm_trans);
}

// The manager is freed from here when it was finished inside one of its own callbacks.
void free_manager(rtm_manager_t *m);

void delayed_free(void *handle) { free_manager(static_cast<rtm_manager_t *>(handle)); }

// Marks that one of the transport's callbacks is running on this manager. While the count is above
// zero, rtm_manager_fini only sets fini_pending; the outermost scope then hands the manager to the
// delayed destruction, so it is not freed under the code that is still using it.
struct callback_scope {
  rtm_manager_t *m;
  explicit callback_scope(rtm_manager_t *mm) : m(mm) { m->in_callback++; }
  ~callback_scope() {
    if (--m->in_callback > 0 || !m->fini_pending) return;
    delay_dtor_obj_t obj{m, delayed_free};
    // If the delayed destruction cannot take it, the manager is kept in memory, because freeing it
    // here would still be inside the transport's callback.
    if (!m->rtm_context || !m->rtm_context->delay_dtor || service_delay_dtor_add(&obj) != 0)
      RTC_LOGE(LM_RTM, "no delayed destruction, rtm manager %p kept\n", (void *)m);
  }
  callback_scope(const callback_scope &) = delete;
  callback_scope &operator=(const callback_scope &) = delete;
};

rtm_manager_t *manager_of(rtc_transport_t *t) {
  return t ? static_cast<rtm_manager_t *>(t->m_context) : nullptr;
}

void _rtm_on_data(rtc_transport_t *t, void *data, size_t len, const kosu_sk_addr_t *) {
  rtm_manager_t *m = manager_of(t);
  if (!m || m->fini_pending) return;
  callback_scope scope(m);
  const kosu_ts_t now = kosu_tick_now();
  rtm_manager_on_data(m, data, len, &now);
}

void _rtm_on_error(rtc_transport_t *t, TransportErrorType error) {
  rtm_manager_t *m = manager_of(t);
  if (!m || m->fini_pending) return;
  callback_scope scope(m);
  RTC_LOGC(LM_RTM, "RTM on error[%u]\n", (unsigned)error);
  const kosu_ts_t now = kosu_tick_now();
  if (m->rtm_state == RTM_STATE_RUNNING) {
    // A running link that breaks is reported like any other drop (exit event), then retried.
    rtm_remove_first_server_from_list(m);
    // Runs after the failed server has left the list: the stop passes through EXIT to IDLE, where
    // any remaining server takes the link straight back to START.
    rtm_manager_stop(m, "TransError", ERR_RTM_LOCAL_INTERRUPT);
    return;
  }
  // Before login there is no exit to report, so the next server is tried directly.
  next_server(m, &now);
}

void _rtm_on_connect(rtc_transport_t *t, int connected) {
  rtm_manager_t *m = manager_of(t);
  if (!m || m->fini_pending) return;
  callback_scope scope(m);
  if (!connected) {
    RTC_LOGW(LM_RTM, "Connect failed\n");
    // A running link whose transport reconnects on its own (after lost framing) would be
    // connected again before the next tick looked, and never log in on the new connection.
    if (m->rtm_state == RTM_STATE_RUNNING)
      rtm_manager_stop(m, "interrupt", ERR_RTM_LOCAL_INTERRUPT);
    return;
  }
  RTC_LOGN(LM_RTM, "RTM connect success\n");
  // The connect has finished and no login was sent on this connection yet, so both time limits
  // start afresh.
  m->connect_started_at = 0;
  m->login_first_sent_at = 0;
  const kosu_ts_t now = kosu_tick_now();
  // Steps at once so that the login need not wait for the next START tick.
  rtm_manager_on_timer_step(m, &now);
}

// The second half of the domain path begun in rtm_manager_on_get_addr. It may find the link
// already starting or running; the address is then just added to the list and the start does
// nothing.
void _rtm_on_dm_callback(void *context, const kosu_sk_addr_t *addr, wev_ticket_t *ticket) {
  auto *m = static_cast<rtm_manager_t *>(context);
  if (!m) return;
  RTC_LOGI(LM_RTM, "resolve rtm server: %s\n", netc_get_addr_info(addr));
  rtm_add_server_to_list(m, addr, ticket);
  rtm_manager_start(m, "GetAddrOK-dm");
}

// Each part is tested before it is released, so a half-built manager from a failed init can be
// passed too. The timer goes first so that no tick sees parts that are already gone.
void release_parts(rtm_manager_t *m) {
  if (m->rtm_timer >= 0) kosu_mpq_kill_timer(m->rtm_timer);
  m->rtm_timer = -1;
  rtm_remove_all_servers(m);
  if (m->rtm_trans) {
    // Detached before the disconnect, so callbacks raised by the teardown find no manager and
    // return.
    m->rtm_trans->m_context = nullptr;
    transport_disconnect(m->rtm_trans);
    transport_destroy(m->rtm_trans);
    m->rtm_trans = nullptr;
  }
  rtm_caches_fini(m);
  kosu_free(m->token);
  m->token = nullptr;
  if (m->domain_manager_) domain_manager_destroy(m->domain_manager_);
  m->domain_manager_ = nullptr;
}

void free_manager(rtm_manager_t *m) {
  release_parts(m);
  RTC_LOGI(LM_RTM, "Release RTM\n");
  kosu_free(m);
}

rtm_manager_t *alloc_manager(const char *uid, const rtm_ops_t *ops) {
  auto *m = static_cast<rtm_manager_t *>(kosu_calloc(1, sizeof(rtm_manager_t)));
  if (!m) {
    RTC_LOGE(LM_RTM, "Malloc rtm manager failed!\n");
    return nullptr;
  }
  strncpy(m->user_id, uid ? uid : "", RTM_UID_MAX);
  // Timer handles from 0 up count as valid, so the zeroed field has to be set to -1 to mean none.
  m->rtm_timer = -1;
  rtc_list_init(&m->rtm_servers);
  fill_ops(m, ops);
  m->enable_compression = true;
  // A manager cannot work without its caches, and a failure here ends the process instead of
  // returning null.
  if (rtm_caches_init(m) != 0) {
    RTC_LOGE(LM_RTM, "Check (%s) error\n", "rtm cache pools");
    abort();
  }
  m->instance_id = rtm_random_id();
  return m;
}

}  // namespace

extern "C" {

// The kernel's source: two SDKs that log in within one millisecond must not share the ids
// that are the only key of their acknowledgements and results. Bit 63 stays clear, as with
// the 31-bit value the ids had above bit 32.
uint64_t rtm_random_id(void) {
  uint64_t id = 0;
  utils_rand_bytes(&id, sizeof(id));
  id &= 0x7FFFFFFFFFFFFFFFull;
  // Keeps the upper half non-zero, so each id is at least 2^32: a draw of 5 becomes 0x100000005.
  if ((id >> 32) == 0) id |= 1ull << 32;
  return id;
}

// Only the low four bits choose the entry, so any input stays inside the table: 21 & 15 is 5 and
// gives 101.
uint32_t rtm_ap_code_to_event_code(uint32_t code) {
  static constexpr uint32_t kMap[16] = {2, 2,   2,   2,   2,   101, 2,   3,
                                        2, 110, 109, 101, 110, 109, 110, 110};
  return kMap[code & 0xF];
}

// Codes outside the listed ones map to the general failure, so a new server code is still reported
// as an error.
uint32_t rtm_login_code_to_event_code(uint32_t code) {
  switch (code) {
    case 1:
    case 10:
      return ERR_RTM_LOGIN_REJECTED;
    case 4:
    case 17:
    case 18:
    case 20:
      return ERR_RTM_LOGIN_INVALID_TOKEN;
    case 19:
      return ERR_RTM_LOGIN_NOT_AUTHORIZED;
    default:
      return ERR_RTM_FAILED;
  }
}

// A manager without service, transport or timer. The caller drives it through
// rtm_manager_on_timer_step and rtm_manager_on_data and supplies the operations it needs, since
// the defaults for sending and asking the access point do nothing useful without those parts.
rtm_manager_t *rtm_manager_create_detached(const char *uid, const rtm_ops_t *ops) {
  return alloc_manager(uid, ops);
}

void rtm_manager_destroy_detached(rtm_manager_t *m) {
  if (m) free_manager(m);
}

// Builds the manager, its transport, the optional domain manager and the timer, then takes the
// first step. The result is left in service->rtm_manager_handle; the return value is 0 or -1, and
// a failure releases what had been built.
int rtm_manager_init(rtc_service_t *service, const zeltu_rtm_handler_t *handler, const char *uid,
                     const char *token) {
  if (!service) {
    RTC_LOGE(LM_RTM, "Service handle is NULL\n");
    return -1;
  }
  // The service's own configuration wins, then the global one; with neither, the encrypted
  // reliable-UDP link is used.
  rtc_global_priv_cfg_t *cfg = service->cfg ? service->cfg : rtc_global_priv_cfg_get();
  const int link = cfg ? cfg->rtm_link_type : RTM_LINK_TYPE_BEX_TLS;
  // A TLS link without certificate checks would be plain TCP in disguise: refused.
  if (link == RTM_LINK_TYPE_TCP_TLS) {
    RTC_LOGE(LM_RTM, "rtm link type %d (TCP with TLS) is not supported, use 1, 3 or 4\n", link);
    return -1;
  }
  rtm_manager_t *m = alloc_manager(uid, nullptr);
  if (!m) return -1;
  m->rtm_context = service;
  m->link_type = static_cast<rtm_link_type_e>(link);
  m->enable_compression = cfg ? cfg->rtm_enable_compression : true;
  if (token) m->token = kosu_strdup(token);
  // Copied by value, so the caller's structure need not outlive this call.
  if (handler) m->handler = *handler;

  const bool bex = link == RTM_LINK_TYPE_BEX || link == RTM_LINK_TYPE_BEX_TLS;
  transport_config_t tc;
  memset(&tc, 0, sizeof(tc));
  tc.name = "rtm";
  tc.sock_type = bex ? kSockBex : kSockTcp;
  tc.is_encrypt = link == RTM_LINK_TYPE_BEX_TLS;
  tc.is_direct = true;
  tc.is_handle_slice = true;
  tc.sf_type = 0;
  tc.max_packet_size = RTM_PAYLOAD_BUF;
  // No messaging envelope comes near the reliable-UDP kind's cap (a payload is at most 32768
  // bytes): over TCP a length above it is lost framing, not a frame to wait 64 KiB for.
  tc.stream_cap = TRANS_STREAM_BUFFER_BEX_MAX;
  tc.context = m;
  tc.callback.on_data = _rtm_on_data;
  tc.callback.on_error = _rtm_on_error;
  tc.callback.on_connect = _rtm_on_connect;
  tc.domain = "*.rtm.edge.invalid";
  m->rtm_trans = transport_create(&tc);
  if (!m->rtm_trans) {
    RTC_LOGE(LM_RTM, "Create trans failed.\n");
    free_manager(m);
    return -1;
  }
  if (service->domain_limit) {
    m->domain_manager_ = domain_manager_create(service, "rtm-wev", m, _rtm_on_dm_callback);
    if (!m->domain_manager_) {
      RTC_LOGE(LM_RTM, "Domain manager init failed\n");
      free_manager(m);
      return -1;
    }
  }
  service->rtm_manager_handle = m;
  const kosu_ts_t now = kosu_tick_now();
  // Both are due at once, so the first RUNNING tick sends a ping and clears the message count.
  m->next_ping_at = m->next_clear_tx_message_cnt_at = now;
  m->rtm_state = RTM_STATE_IDLE;
  m->rtm_timer =
      kosu_mpq_set_timer(kStatePeriod[RTM_STATE_IDLE], on_timer, nullptr, 1, (uintptr_t)m);
  if (m->rtm_timer < 0) {
    RTC_LOGE(LM_RTM, "Create rtm manager timer failed\n");
    // Withdrawn before the free, because free_manager does not touch the service and its handle
    // would be left pointing at released memory.
    service->rtm_manager_handle = nullptr;
    free_manager(m);
    return -1;
  }
  RTC_LOGI(LM_RTM, "Start rtm timer success\n");
  RTC_LOGI(LM_RTM, "RTM manager init success, instance_id=%llu\n",
           (unsigned long long)m->instance_id);
  // The link is wanted from here on; the first tick asks the access point at once.
  kosu_atomic_set(&m->rtm_enable_flag, 1);
  rtm_manager_on_timer_step(m, &now);
  return 0;
}

// Finishes the manager and takes it out of the service first, so it can no longer be found there.
// Outside a callback it is freed before the return; inside one it is only quieted, and a second
// call while it waits does nothing. Either way the caller should drop its pointer.
int rtm_manager_fini(rtm_manager_t *m) {
  if (!m) return 0;
  if (m->rtm_context && m->rtm_context->rtm_manager_handle == m)
    m->rtm_context->rtm_manager_handle = nullptr;
  if (m->fini_pending) return 0;
  if (m->in_callback > 0) {
    // Inside the transport's own callback: quiet everything now, free once it has returned.
    m->fini_pending = true;
    if (m->rtm_timer >= 0) kosu_mpq_kill_timer(m->rtm_timer);
    m->rtm_timer = -1;
    kosu_atomic_set(&m->rtm_enable_flag, 0);
    return 0;
  }
  free_manager(m);
  return 0;
}

// Only sets whether the link is wanted. Enabling does not connect by itself, and disabling does
// not cut a running link; it makes the next EXIT step silent and final until a start.
void rtm_manager_set_enable(rtm_manager_t *m, int enable) {
  if (m) kosu_atomic_set(&m->rtm_enable_flag, enable ? 1 : 0);
}

bool rtm_manager_is_running(const rtm_manager_t *m) {
  return m && !m->fini_pending && m->rtm_state == RTM_STATE_RUNNING;
}

const char *rtm_manager_get_uid(const rtm_manager_t *m) { return m ? m->user_id : nullptr; }

// Returns the number of messages in the current window, this one included, so the first gives 1.
// The RUNNING step resets the count about once a second.
int rtm_manager_count_tx(rtm_manager_t *m) { return m ? (int)++m->tx_message_cnt : 0; }

// Accepts a message only after the login has been confirmed; before that, or while reconnecting,
// it returns -1 and nothing is queued for later.
int rtm_manager_send_peer_message(rtm_manager_t *m, const char *peer_id, uint32_t msg_id,
                                  const void *data, size_t length) {
  if (!m || !data) {
    RTC_LOGE(LM_RTM, "Input args handle[%p] or data[%p] is NULL\n", (void *)m, data);
    return -1;
  }
  if (!m->rtm_trans || !m->rtm_trans->m_context) {
    RTC_LOGE(LM_RTM, "Trans of rtm is NULL\n");
    return -1;
  }
  if (m->rtm_state != RTM_STATE_RUNNING) {
    RTC_LOGE(LM_RTM, "RTM is not running\n");
    return -1;
  }
  return rtm_send_peer_message_at(m, peer_id, msg_id, static_cast<const uint8_t *>(data), length,
                                  kosu_tick_now());
}

// Takes the link down within the call by stepping STOP and EXIT. If the link is still enabled and
// the network is up, EXIT goes on to IDLE and may already be reconnecting on return. For a lasting
// stop the caller has to clear rtm_enable_flag first.
int rtm_manager_stop(rtm_manager_t *m, const char *reason, int code) {
  if (!m) {
    RTC_LOGE(LM_RTM, "Rtm manager is NULL, stop failed\n");
    return -1;
  }
  RTC_LOGC(LM_RTM, "Rtm manager stop called, code=%u reason=%s\n", (unsigned)code,
           reason ? reason : "");
  if (m->rtm_state == RTM_STATE_STOP || m->rtm_state == RTM_STATE_EXIT) {
    RTC_LOGI(LM_RTM, "Do not need to stop rtm, it is [%u] now\n", (unsigned)m->rtm_state);
    return 0;
  }
  // Counts only links that had logged in, not failed attempts.
  if (m->rtm_state == RTM_STATE_RUNNING) m->stat.connection_lost_cnt++;
  // Kept for the EXIT step, which passes it on with the exit event and then clears it.
  m->err_code = (uint32_t)code;
  const kosu_ts_t now = kosu_tick_now();
  set_state(m, RTM_STATE_STOP, &now);
  // set_state does not step STOP by itself, so the two steps are made here: the first logs out and
  // moves to EXIT, the second reports the exit and decides whether to go on.
  rtm_manager_on_timer_step(m, &now);  // STOP
  rtm_manager_on_timer_step(m, &now);  // EXIT
  return 0;
}

// Moves an enabled link from IDLE, STOP or EXIT to START and steps it at once. Calling it on a
// starting or running link is harmless and returns 0, which lets each newly found address call it.
int rtm_manager_start(rtm_manager_t *m, const char *reason) {
  if (!m) {
    RTC_LOGE(LM_RTM, "Rtm manager is NULL, start failed\n");
    return -1;
  }
  if (!kosu_atomic_read(&m->rtm_enable_flag)) {
    RTC_LOGI(LM_RTM, "RTM is not yet enabled\n");
    return -1;
  }
  if (m->rtm_state == RTM_STATE_START || m->rtm_state == RTM_STATE_RUNNING) {
    RTC_LOGI(LM_RTM, "had start before\n");
    return 0;
  }
  RTC_LOGC(LM_RTM, "Rtm manager start called, reason=%s\n", reason ? reason : "");
  const kosu_ts_t now = kosu_tick_now();
  // EXIT may have cancelled the timer without killing it; its handle is still there and is
  // scheduled again.
  if (m->rtm_timer >= 0) kosu_mpq_resched_timer(m->rtm_timer, kStatePeriod[RTM_STATE_START]);
  set_state(m, RTM_STATE_START, &now);
  return 0;
}

// One step of the link: IDLE looks for servers, START connects and logs in, RUNNING keeps the link
// alive, STOP logs out and EXIT reports and decides what follows. The timer calls it, and so do
// set_state, the stop and the connect callback, so steps can nest; each case therefore leaves
// right after it has changed the state.
void rtm_manager_on_timer_step(rtm_manager_t *m, const kosu_ts_t *now_p) {
  if (!m || m->fini_pending) return;
  const kosu_ts_t now = now_p ? *now_p : kosu_tick_now();
  switch (m->rtm_state) {
    case RTM_STATE_IDLE:
      // Servers left over from the last look-up are tried before the access point is asked again.
      if (!list_empty(&m->rtm_servers.head)) {
        RTC_LOGN(LM_RTM, "RTM try to reconnecting\n");
        set_state(m, RTM_STATE_START, &now);
        break;
      }
      // Five steps ask the current access point; the sixth moves to the next one, restarts the
      // count and asks that.
      if (++m->try2connect_ap_cnt > 5) {
        m->try2connect_ap_cnt = 0;
        RTC_LOGI(LM_RTM, "Try next AP\n");
        m->ops.next_ap(m);
      }
      m->ops.ask_ap(m, &now);
      break;
    case RTM_STATE_START: {
      // Without a network the link waits in START and looks again on the next tick.
      if (!net_available(m)) break;
      // A missing transport is treated like one that has not connected yet.
      const TransportStatus st = m->rtm_trans ? m->rtm_trans->m_status : TRANS_INIT;
      if (st == TRANS_INIT || st == TRANS_DISCONNECTED) {
        RTC_LOGW(LM_RTM, "Connecting to RTM server\n");
        rtm_select_one_server_to_connect(m, &now);
      } else if (st == TRANS_CONNECTING) {
        // A handshake that never completes would hold the link here for good.
        if (m->connect_started_at && now - m->connect_started_at >= RTM_CONNECT_TIMEOUT_MS) {
          RTC_LOGE(LM_RTM, "Connect to %s timed out after %u ms, trying the next server\n",
                   netc_get_addr_info(&m->rtm_trans->m_dstaddr), (unsigned)RTM_CONNECT_TIMEOUT_MS);
          next_server(m, &now);
        }
      } else if (st == TRANS_CONNECTED) {
        // A connection whose answers never parse (a stream that lost its framing inside the
        // cap) would take logins for good: after the keep-alive time it is dropped instead.
        if (m->login_first_sent_at && now - m->login_first_sent_at >= RTM_KEEPALIVE_MS) {
          RTC_LOGE(LM_RTM, "login unanswered for %u ms, dropping the connection\n",
                   (unsigned)(now - m->login_first_sent_at));
          m->login_first_sent_at = 0;
          transport_disconnect(m->rtm_trans);
          break;
        }
        // Repeated on each tick until the answer arrives or the limit above is reached.
        send_login(m, now);
      }
      break;
    }
    case RTM_STATE_RUNNING:
      if (!net_available(m) || !transport_is_connected(m->rtm_trans)) {
        RTC_LOGW(LM_RTM, "Net is not connected, stop rtm!\n");
        rtm_manager_stop(m, "interrupt", ERR_RTM_LOCAL_INTERRUPT);
        break;
      }
      // The deadline moves with each envelope that passes the header checks in
      // rtm_manager_on_data, not just with pongs.
      if (m->will_time_out_at < now) {
        RTC_LOGW(LM_RTM, "connection keepalive timeout, stop rtm!\n");
        rtm_manager_stop(m, "timeout", ERR_RTM_LOCAL_TIMEOUT);
        break;
      }
      if (now >= m->next_ping_at) {
        // The send time travels with the ping, and on_pong computes the round trip from the value
        // that comes back.
        PPingV1 ping{s_ping_seq++, now};
        RTC_LOGN(LM_RTM, "Send ping lts[%llu]\n", (unsigned long long)now);
        const ssize_t r = m->ops.send(m, URI_PPingV1, &PPingV1_struct_type, &ping);
        if (r <= 0) RTC_LOGE(LM_RTM, "Send PPingV1 failed, len %d\n", (int)r);
        // Counted from now and not from the missed due time, so a late tick does not cause a burst
        // of pings.
        m->next_ping_at = now + RTM_PING_PERIOD_MS;
      }
      // Opens a new one-second window for rtm_manager_count_tx.
      if (now >= m->next_clear_tx_message_cnt_at) {
        m->tx_message_cnt = 0;
        m->next_clear_tx_message_cnt_at = now + 1000;
      }
      rtm_check_tx_timeout(m, now, false);
      if (now >= m->next_stat_at) {
        m->next_stat_at = now + kStatPeriodMs;
        print_stat(m);
      }
      break;
    case RTM_STATE_STOP:
      RTC_LOGN(LM_RTM, "RTM stoping\n");
      if (transport_is_connected(m->rtm_trans)) {
        RTC_LOGN(LM_RTM, "logout\n");
        // The manager itself is passed as the message object, so the fields described by
        // PLogoutReqV1_struct_type must keep their place in it.
        const ssize_t r = m->ops.send(m, URI_PLogoutReqV1, &PLogoutReqV1_struct_type, m);
        if (r <= 0) RTC_LOGE(LM_RTM, "Send PLogoutReqV1 failed, len %d\n", (int)r);
      }
      transport_disconnect(m->rtm_trans);
      m->connect_started_at = 0;
      set_state(m, RTM_STATE_EXIT, &now);
      break;
    case RTM_STATE_EXIT: {
      const bool avail = net_available(m);
      RTC_LOGN(LM_RTM, "RTM exit, net_available=%d\n", avail ? 1 : 0);
      const bool enabled = kosu_atomic_read(&m->rtm_enable_flag) != 0;
      // No event once the link has been disabled: the code that cleared the flag reports its own
      // reason.
      if (enabled) m->ops.on_event(m, m->user_id, RTM_EVENT_TYPE_EXIT, m->err_code);
      m->err_code = 0;
      m->try2connect_ap_cnt = 0;
      if (enabled && avail) {
        // Goes on to IDLE, where the search for a server begins in this same call.
        set_state(m, RTM_STATE_IDLE, &now);
      } else if (m->rtm_timer >= 0) {
        // Cancelled but not killed: the link rests in EXIT with its timer handle intact until
        // rtm_manager_start schedules it again.
        kosu_mpq_cancel_timer(m->rtm_timer);
      }
      break;
    }
  }
}

// Gives the callback queue an early hint that a record is about to follow. It applies only when
// the default operation will queue one and the application has a handler for it; otherwise the
// hint would be for nothing.
void rtm_nudge_callbacks(rtm_manager_t *m, uint16_t uri) {
  if (m->rtm_context &&
      ((uri == URI_PMessageV1 && m->ops.on_data == default_data && m->handler.on_rtm_data) ||
       (uri == URI_PMessageResV1 && m->ops.on_result == default_result &&
        m->handler.on_rtm_send_data_result)))
    kosu_mpq_nudge(m->rtm_context->cb_q);
}

// Expects exactly one complete envelope. The header is checked before anything is changed, and a
// failed check drops the connection instead of skipping the message. A good one extends the
// keep-alive and goes to the handler for its uri.
void rtm_manager_on_data(rtm_manager_t *m, const void *data, size_t len, const kosu_ts_t *now_p) {
  if (!m || !data) return;
  const kosu_ts_t now = now_p ? *now_p : kosu_tick_now();
  wev_header_t hdr;
  uint16_t pkt_len = 0;
  const int chk = netc_check_envelope(data, len, &hdr, &pkt_len);
  if (chk == NETC_ENVELOPE_SHORT) {
    RTC_LOGE(LM_RTM, "data_len %zu should not be less than a header length\n", len);
    drop_damaged_link(m, "short");
    return;
  }
  if (chk != NETC_ENVELOPE_OK) {
    RTC_LOGE(LM_RTM, "data_len %zu should be the same as pkt_len %u\n", len, pkt_len);
    drop_damaged_link(m, "length");
    return;
  }
  if (hdr.server_type != RTM_SERVER_TYPE_IN) {
    RTC_LOGE(LM_RTM, "server type wrong, type/uri %u/%u\n", hdr.server_type, hdr.uri);
    drop_damaged_link(m, "server type");
    return;
  }
  if (hdr.uri == 0 || hdr.uri > URI_RTM_MAX) {
    RTC_LOGE(LM_RTM, "server uri wrong, type/uri %u/%u\n", hdr.server_type, hdr.uri);
    drop_damaged_link(m, "uri");
    return;
  }
  m->will_time_out_at = now + RTM_KEEPALIVE_MS;
  // A peer message nudges once it is known to want no ack (rtm_on_PMessageV1).
  if (hdr.uri == URI_PMessageResV1) rtm_nudge_callbacks(m, hdr.uri);
  kosu_psb_t *psb = kosu_alloc_user_psb(const_cast<void *>(data), len);
  if (!psb) return;
  kosu_psb_put(psb, len);
  // Steps over the header so that unmarshalling starts at the body.
  kosu_psb_pull(psb, WEV_HEADER_SIZE);
  bool parsed = true;
  switch (hdr.uri) {
    case URI_PPongV1:
      // The pong is read with the ping's type description, so PPongV1 and PPingV1 must keep the
      // same fields in the same order.
      parsed = handle<PPongV1>(m, &PPingV1_struct_type, "PPongV1", psb, now, on_pong);
      break;
    case URI_PLoginResV1:
      parsed =
          handle<PLoginResV1>(m, &PLoginResV1_struct_type, "PLoginResV1", psb, now, on_login_res);
      break;
    case URI_PKickedOffV1:
      parsed =
          handle<PKickedOffV1>(m, &PKickedOffV1_struct_type, "PKickedOffV1", psb, now, on_kicked);
      break;
    case URI_PMessageV1:
      parsed = handle<PMessageV1>(m, &PMessageV1_struct_type, "PMessageV1", psb, now,
                                  [](rtm_manager_t *mm, const PMessageV1 &msg, kosu_ts_t t) {
                                    rtm_on_PMessageV1(mm, &msg, t);
                                  });
      break;
    case URI_PMessageResV1:
      // Results are read with the description of PMessageAckV1, so the two structures have to stay
      // alike.
      parsed = handle<PMessageResV1>(m, &PMessageAckV1_struct_type, "PMessageResV1", psb, now,
                                     [](rtm_manager_t *mm, const PMessageResV1 &res, kosu_ts_t t) {
                                       rtm_on_PMessageResV1(mm, &res, t);
                                     });
      break;
    // An unknown uri within the range is logged and skipped with parsed still true, so it does not
    // cost the connection.
    default:
      RTC_LOGW(LM_RTM, "not support handle uri %u\n", hdr.uri);
      break;
  }
  kosu_free_psb_list(psb);
  // A rejected login or a kick may have freed m by now. Those handlers run only after a successful
  // parse, so m is touched here just when no handler ran.
  if (!parsed) drop_damaged_link(m, "body");
}

// DOWN stops the link, which then rests in EXIT while the service reports no network; UP starts it
// again. CHANGE does both in one call.
void rtm_manager_on_network_changed(rtm_manager_t *m, const netchg_info_t *info) {
  if (!m || !info) return;
  switch (info->event) {
    case NETWORK_EVENT_DOWN:
      rtm_manager_stop(m, "NetDown", ERR_RTM_LOCAL_NETDOWN);
      break;
    case NETWORK_EVENT_UP:
      rtm_manager_start(m, "NetUp");
      break;
    case NETWORK_EVENT_CHANGE:
      // Emptied before the stop, because the stop may pass through IDLE, which would go straight
      // back to an old server instead of asking the access point.
      rtm_remove_all_servers(m);
      rtm_manager_stop(m, "NetChange", ERR_RTM_LOCAL_NETDOWN);
      // Still needed after the stop, which can leave the link resting in EXIT.
      rtm_manager_start(m, "NetChange");
      break;
    default:
      break;
  }
}

// Reports an access-point error as a login event, with the code translated for the application.
int rtm_manager_event_callback(rtm_manager_t *m, const char *peer_id, uint32_t error_code) {
  if (!m || !peer_id) return -1;
  m->ops.on_event(m, peer_id, RTM_EVENT_TYPE_LOGIN, rtm_ap_code_to_event_code(error_code));
  return 0;
}

// The flag is cleared first so that the stop raises no exit event and the application sees just
// the failed login. The event comes before the fini, which may free the manager and the user id
// passed here.
void rtm_manager_on_get_addr_err(rtc_service_t *, rtm_manager_t *m, uint32_t code) {
  if (!m) return;
  kosu_atomic_set(&m->rtm_enable_flag, 0);
  rtm_manager_stop(m, "GetAddrErr", 0);
  rtm_manager_event_callback(m, m->user_id, code);
  rtm_manager_fini(m);
}

void rtm_manager_on_get_addr(rtc_service_t *, rtm_manager_t *m, const kosu_sk_addr_t *addr,
                             const wev_ticket_t *ticket) {
  if (!m || !addr) return;
  // With a domain manager the address is not used directly: it is resolved first and comes back
  // through _rtm_on_dm_callback, which adds the server and starts the link.
  if (m->domain_manager_) {
    wev_ticket_t copy;
    memset(&copy, 0, sizeof(copy));
    wev_ticket_copy(&copy, ticket);
    domain_manager_resolve(m->domain_manager_, addr, &copy);
    // The private copy ends here; the caller's ticket is left untouched.
    wev_ticket_release(&copy);
    return;
  }
  rtm_add_server_to_list(m, addr, ticket);
  rtm_manager_start(m, "GetAddrOK");
}

// Either output pointer may be null, and a null manager reads as false for both.
void rtm_manager_get_link_kind(const rtm_manager_t *m, bool *reliable_udp, bool *tcp_encrypted) {
  const bool bex =
      m && (m->link_type == RTM_LINK_TYPE_BEX || m->link_type == RTM_LINK_TYPE_BEX_TLS);
  if (reliable_udp) *reliable_udp = bex;
  if (tcp_encrypted) *tcp_encrypted = false;  // a TCP messaging link is never encrypted
}

}  // extern "C"
