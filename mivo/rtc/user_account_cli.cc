// The service-wide account client: registration queries to the access point, their resends
// and the answers.
#include "user_account_cli.h"

#include <string.h>

#include "kosu_mm.h"
#include "kosu_time.h"
#include "rtc_log.h"
#include "rtc_service_sock.h"
#include "timer_proxy_manager.h"

namespace {

// Turns an account name into a uid by asking the access point, keeping each unanswered query on a
// list until a usable answer or the client's destruction removes it. A registration looks in the
// map first, then among the pending queries, and only then sends a new one. The timer resends
// whatever is still listed, so a failed send needs no handling of its own. An accepted answer
// moves the account from the list to the map and reports the uid through the ops table, which by
// default leads back to the service.
int service_send(void *ctx, const PRegisterUserNameReq *req) {
  auto *service = static_cast<rtc_service_t *>(ctx);
  const kosu_sk_addr_t *addr = service_get_cur_ap_addr(service);
  if (!addr || addr->sa.sa_family == 0) return -1;  // the timer tries again
  return __service_send_typed_req(service, service->ap_common_trans, addr, 0,
                                  URI_PRegisterUserNameReq, &PRegisterUserNameReq_struct_type,
                                  "PRegisterUserNameReq", req) < 0
             ? -1
             : 0;
}

void service_registered(void *ctx, const char *uname, uint32_t uid) {
  service_on_local_user_info_reponse(static_cast<rtc_service_t *>(ctx), uname, uid);
}

constexpr user_account_cli_ops_t kServiceOps = {service_send, service_registered};

// The whole string, not a prefix of it: lengths must agree.
bool same_text(const wev_string_t &s, const char *text) {
  // The count is compared before any bytes: "ab" against "abc" fails on 2 != 3. With both empty,
  // memcmp is skipped, so values is not read.
  if (!text) return false;
  const size_t n = strlen(text);
  return s.count == n && (n == 0 || memcmp(s.values, text, n) == 0);
}
bool same_text(const wev_string_t &a, const wev_string_t &b) {
  return a.count == b.count && (a.count == 0 || memcmp(a.values, b.values, a.count) == 0);
}

// Expects a query that is on no list: it finalizes the request's contents, then frees the node
// they sit in.
void query_destroy(user_info_query_t *q) {
  kosu_fini_typed_obj(&PRegisterUserNameReq_struct_type, &q->req);
  kosu_free(q);
}

user_info_query_t *find_query(user_account_client_t *cli, const wev_string_t &name) {
  user_info_query_t *q;
  list_for_each_entry(q, &cli->pending_queries.head, node) {
    if (same_text(q->req.name, name)) return q;
  }
  return nullptr;
}

void send_query(user_account_client_t *cli, const user_info_query_t *q) {
  cli->ops->send(cli->ctx, &q->req);
}

// argv[0] is the client pointer given at timer registration, so the client must outlive the timer.
void on_timer(kosu_timer_t, const kosu_ts_t *, uintptr_t, uintptr_t *argv) {
  user_account_cli_on_timer(reinterpret_cast<user_account_client_t *>(argv[0]));
}

}  // namespace

extern "C" {

user_account_client_t *user_account_cli_create_with_ops(rtc_service_t *service,
                                                        const user_account_cli_ops_t *ops,
                                                        void *ctx) {
  RTC_CHECK(service, nullptr);
  auto *cli = static_cast<user_account_client_t *>(kosu_calloc(1, sizeof(user_account_client_t)));
  if (!cli) return nullptr;
  cli->service = service;
  user_info_map_init(&cli->map);
  rtc_list_init(&cli->pending_queries);
  cli->ops = ops ? ops : &kServiceOps;
  // The default ops cast ctx to rtc_service_t, so a caller's ctx is used only together with the
  // caller's own ops.
  cli->ctx = ops ? ctx : service;
  // The zeroed allocation would leave 0 here, which destroy takes for a registered timer; only -1
  // means none.
  cli->timer = -1;
  if (service->timer_mgr)
    cli->timer = timer_proxy_mgr_register(service->timer_mgr, USER_ACCOUNT_CLI_TIMER_MS, on_timer,
                                          true, 1, reinterpret_cast<uintptr_t>(cli));
  if (cli->timer == -1) {
    RTC_LOG(LM_WEV, RTC_LOG_ERROR, "create timer failed\n");
    // Destroy can take this half-built client because the map and the list were initialized before
    // the timer was tried.
    user_account_cli_destroy(cli);
    return nullptr;
  }
  return cli;
}

user_account_client_t *user_account_cli_create(rtc_service_t *service) {
  return user_account_cli_create_with_ops(service, nullptr, nullptr);
}

void user_account_cli_destroy(user_account_client_t *cli) {
  if (!cli) return;
  if (cli->timer != -1 && cli->service && cli->service->timer_mgr)
    timer_proxy_mgr_unregister(cli->service->timer_mgr, cli->timer);
  cli->timer = -1;
  user_info_map_fini(&cli->map);
  user_info_query_t *q, *n;
  // The safe form fetches the next node beforehand, since the body frees the current one.
  list_for_each_entry_safe(q, n, &cli->pending_queries.head, node) {
    rtc_list_del(&cli->pending_queries, &q->node);
    query_destroy(q);
  }
  kosu_free(cli);
}

// A return of 0 covers a refused name, a full list, a failed allocation and a query under way; in
// the last case the uid arrives later through on_registered.
uint32_t user_account_cli_register(user_account_client_t *self, const char *sid,
                                   const char *uname) {
  RTC_CHECK(self, 0);
  user_account_client_t *cli = self;
  if (!uname || !uname[0] || strlen(uname) > USER_ACCOUNT_NAME_MAX) {
    RTC_LOG(LM_WEV, RTC_LOG_ERROR, "bad account\n");
    return 0;
  }
  const uint32_t uid = user_info_map_get_uid(&cli->map, uname);
  if (uid) return uid;
  user_info_query_t *q;
  list_for_each_entry(q, &cli->pending_queries.head, node) {
    if (same_text(q->req.name, uname)) return 0;  // its answer serves every channel
  }
  // Checked after the duplicate search, so with 16 queries pending a repeated name is still served
  // by its own query, while a 17th name is refused.
  if (cli->pending_queries.count >= USER_ACCOUNT_CLI_MAX_PENDING) {
    RTC_LOG(LM_WEV, RTC_LOG_ERROR, "too many pending queries, %s not registered\n", uname);
    return 0;
  }
  q = static_cast<user_info_query_t *>(kosu_calloc(1, sizeof(user_info_query_t)));
  if (!q) return 0;
  kosu_init_typed_obj(&PRegisterUserNameReq_struct_type, &q->req);
  q->req.opid = kosu_tick_now();
  const char *app_id = cli->service->app_id ? cli->service->app_id : "";
  if (kosu_dynamic_string_strcpy(&q->req.sid, sid ? sid : "") != 0 ||
      kosu_dynamic_string_strcpy(&q->req.appid, app_id) != 0 ||
      kosu_dynamic_string_strcpy(&q->req.name, uname) != 0) {
    RTC_LOG(LM_WEV, RTC_LOG_ERROR, "query alloc failed\n");
    // The query is not linked yet, so it is destroyed without touching the list.
    query_destroy(q);
    return 0;
  }
  // The send result is dropped: the query is listed either way, and the next timer tick sends it
  // again.
  send_query(cli, q);
  rtc_list_add_tail(&cli->pending_queries, &q->node);
  return 0;
}

// There is no limit on attempts; a query is resent on each tick for as long as it stays listed.
void user_account_cli_on_timer(user_account_client_t *cli) {
  if (!cli) return;
  const user_info_query_t *q;
  list_for_each_entry(q, &cli->pending_queries.head, node) send_query(cli, q);
}

void user_account_cli_on_response(user_account_client_t *cli, const PRegisterUserNameRes *res) {
  RTC_CHECK_VOID(cli && res);
  // An error answer leaves its query pending, so the timer keeps asking.
  if (res->code != 0) {
    RTC_LOG(LM_WEV, RTC_LOG_WARNING, "Err %d\n", static_cast<int>(res->code));
    return;
  }
  if (!same_text(res->appid, cli->service->app_id ? cli->service->app_id : "")) {
    RTC_LOG(LM_WEV, RTC_LOG_WARNING, "In-consistent APP ID\n");
    return;
  }
  char name[USER_ACCOUNT_NAME_MAX + 1];
  kosu_dynamic_string_strcpy_out(name, sizeof(name), &res->name);
  // Pending names have at most 255 bytes, so a name that matches one fits the local buffer whole.
  user_info_query_t *q = find_query(cli, res->name);
  if (!q) {
    RTC_LOG(LM_WEV, RTC_LOG_CRIT, "No query for %s\n", name);
    return;
  }
  // A success without a uid would end the query and leave its channels without one.
  if (res->uid == 0) {
    RTC_LOG(LM_WEV, RTC_LOG_WARNING, "uid 0 for %s, query kept\n", name);
    return;
  }
  // The query leaves the list before the callback runs, so a registration made from inside the
  // callback doesn't find it pending.
  rtc_list_del(&cli->pending_queries, &q->node);
  query_destroy(q);
  if (user_info_map_add(&cli->map, name, res->uid, false) < 0) {
    RTC_LOG(LM_WEV, RTC_LOG_ERROR, "add failed\n");
    return;
  }
  cli->ops->on_registered(cli->ctx, name, res->uid);
}

}  // extern "C"
