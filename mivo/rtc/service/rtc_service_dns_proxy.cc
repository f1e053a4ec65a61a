// The service DNS proxy: one list of host-name requests for the whole process, resolved on
// the service's host resolver, answered on the service thread, retried by the service timer.
#include "rtc_service_dns_proxy.h"

#include <stdarg.h>
#include <string.h>

#include "kosu_dns.h"
#include "kosu_log.h"
#include "kosu_mm.h"
#include "kosu_mpq.h"
#include "kosu_socket.h"
#include "rtc_log.h"

namespace {

// Registration copies a request, links it under a new id and starts a resolution at once. The id,
// not the session pointer, travels with the resolution, so an answer for a withdrawn request finds
// no session and just has its buffers freed. A start sets requesting, an answer clears it, and the
// timer or a network event starts sessions without success again. service_dns_proxy_init must come
// before the first registration, since registration and look-ups go through this pointer and give
// up while it is null.
service_dns_proxy_t *s_dns_proxy = nullptr;

const char *tag_of(const dns_session_t *s) { return s->cfg.tag ? s->cfg.tag : ""; }

// The notice runs before the frees because it hands out the session's own host and argv; the owner
// must not keep either pointer.
void dns_session_destroy(dns_session_t *s) {
  if (s->cfg.mgrmem && s->cfg.callback)
    s->cfg.callback(true, s->req_id, s->cfg.host, 0, nullptr, s->argc, s->argv);
  kosu_free(s->argv);
  kosu_free(s->cfg.tag);
  kosu_free(s->cfg.host);
  kosu_free(s);
}

// Unlinks and destroys; the list no longer holds s when the owner's notice runs.
void dns_session_remove(service_dns_proxy_t *proxy, dns_session_t *s) {
  rtc_list_del(&proxy->req_list, &s->node);
  dns_session_destroy(s);
}

// Word 0 is the host copy and word 2 the address room; the argc tests let a short answer free just
// what it carries.
void free_answer(uintptr_t argc, uintptr_t *argv) {
  if (argc >= 1) kosu_free(reinterpret_cast<void *>(argv[0]));
  if (argc >= 3) kosu_free(reinterpret_cast<void *>(argv[2]));
}

void dns_session_callback(const kosu_ts_t *queued_ts_p, kosu_refobj_t robj, uintptr_t argc,
                          uintptr_t *argv);

void dns_session_resolve(dns_session_t *s) {
  if (s->requesting) return;
  RTC_LOGI(LM_NET, "[%s] dns req id=%u host=%s\n", tag_of(s), s->req_id, s->cfg.host);
  s->last_req_at = kosu_tick_now();  // a failed start waits for the next retry period too
  // A successful start hands host and addrs over to the answer, and dns_session_callback frees
  // them; after a failed start they are freed below.
  char *host = kosu_strdup(s->cfg.host);
  auto *addrs = static_cast<kosu_sk_addrinfo_t *>(
      kosu_calloc(SERVICE_DNS_MAX_ADDRS, sizeof(kosu_sk_addrinfo_t)));
  netc_resolve_host_async_f resolve = netc_resolve_host_async;
  if (host && addrs && resolve &&
      resolve(host, s->cfg.port, addrs, SERVICE_DNS_MAX_ADDRS, kosu_mpq_current(),
              dns_session_callback, 1, static_cast<uintptr_t>(s->req_id)) == 0) {
    s->requesting = true;
    return;
  }
  RTC_LOGE(LM_NET, "[%s] netc resolve %s failed\n", tag_of(s), s->cfg.host);
  kosu_free(host);
  kosu_free(addrs);
}

// Ids are handed out from 1 upwards, so 0 can stand for no request.
dns_session_t *find_in(service_dns_proxy_t *proxy, uint32_t req_id) {
  if (!proxy || req_id == 0) return nullptr;
  dns_session_t *s;
  list_for_each_entry(s, &proxy->req_list.head, node) {
    if (s->req_id == req_id) return s;
  }
  return nullptr;
}

// Answer words: host copy, number of addresses stored, address room, request id.
void dns_session_callback(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t argc, uintptr_t *argv) {
  // A call with robj 1 or fewer than four words is not taken as an answer: the session stays as it
  // is and only the buffers are freed.
  if (robj == reinterpret_cast<kosu_refobj_t>(1) || argc < 4 || !argv) {
    if (argv) free_answer(argc, argv);
    return;
  }
  auto *host = reinterpret_cast<char *>(argv[0]);
  auto *addrs = reinterpret_cast<kosu_sk_addrinfo_t *>(argv[2]);
  const auto req_id = static_cast<uint32_t>(argv[3]);
  // The resolver never stores more than the room it was given; don't trust it further.
  intptr_t n = static_cast<intptr_t>(argv[1]);
  // Clamped to the room: -1 gives 0, 3 stays 3 and 9 gives 4.
  const int count = n < 0 ? 0 : (n > SERVICE_DNS_MAX_ADDRS ? SERVICE_DNS_MAX_ADDRS : int(n));

  dns_session_t *s = find_in(s_dns_proxy, req_id);
  // Numbering starts over after UINT32_MAX, so an old answer could meet a newer request with its
  // id; comparing the host as well rejects an answer for another name.
  if (s && host && strcmp(s->cfg.host, host) == 0) {
    // The flags are settled before the callback, which may free s or ask
    // service_dns_proxy_requesting about it.
    s->response = true;
    s->requesting = false;
    if (count > 0 && addrs) {
      RTC_LOGI(LM_NET, "[%s] dns result for id=%u host=%s count=%d\n", tag_of(s), req_id, host,
               count);
      for (int i = 0; i < count; i++) {
        char buf[64];
        kosu_ip_sk_addr_str(&addrs[i].sk_addr, buf, sizeof(buf));
        RTC_LOGI(LM_NET, "[%s][%d] %s\n", tag_of(s), i, buf);
      }
      s->success = true;
    } else {
      RTC_LOGW(LM_NET, "[%s] No address for %s\n", tag_of(s), host);
    }
    const bool oneshot = s->cfg.oneshot;
    // host and addrs belong to the answer and outlast a withdrawal made inside the callback; argv
    // belongs to the session and is freed with it.
    if (s->cfg.callback)
      s->cfg.callback(false, req_id, host, count > 0 && addrs ? count : 0,
                      count > 0 ? addrs : nullptr, s->argc, s->argv);
    // The owner may have withdrawn the request (or more) inside its callback: look it up
    // again rather than touching what may be freed.
    if (oneshot) service_dns_proxy_unregister(req_id);
  }
  kosu_free(host);
  kosu_free(addrs);
}

}  // namespace

service_dns_proxy_t *service_dns_proxy_create(void) {
  auto *proxy = static_cast<service_dns_proxy_t *>(kosu_calloc(1, sizeof(service_dns_proxy_t)));
  if (!proxy) return nullptr;
  rtc_list_init(&proxy->req_list);
  proxy->req_id_inc = 0;
  proxy->resolve_dns_interval = SERVICE_DNS_RESOLVE_INTERVAL_MS;
  return proxy;
}

void service_dns_proxy_destroy(service_dns_proxy_t *proxy) {
  if (!proxy) return;
  // Taking the head each round keeps no next pointer across the owner's notice.
  while (!list_empty(&proxy->req_list.head)) {
    dns_session_t *s = list_first_entry(&proxy->req_list.head, dns_session_t, node);
    dns_session_remove(proxy, s);
  }
  kosu_free(proxy);
}

int service_dns_proxy_init(void) {
  if (s_dns_proxy) return 0;
  s_dns_proxy = service_dns_proxy_create();
  if (!s_dns_proxy) {
    RTC_LOGE(LM_NET, "init failed\n");
    return -1;
  }
  return 0;
}

void service_dns_proxy_fini(void) {
  service_dns_proxy_t *proxy = s_dns_proxy;
  // Owners told of the destruction must not find a half-torn proxy.
  s_dns_proxy = nullptr;
  service_dns_proxy_destroy(proxy);
}

// argc must match the number of further arguments, and each must be passed as uintptr_t, because
// va_arg reads that type; a bare int is not enough where the widths differ.
uint32_t service_dns_proxy_register(const dns_session_cfg_t *cfg, uintptr_t argc, ...) {
  service_dns_proxy_t *proxy = s_dns_proxy;
  if (!proxy || !cfg || !cfg->host || cfg->host[0] == '\0') return 0;
  KOSU_BUG_ON(cfg->mgrmem && !cfg->oneshot);

  auto *s = static_cast<dns_session_t *>(kosu_calloc(1, sizeof(dns_session_t)));
  if (!s) {
    RTC_LOGE(LM_NET, "malloc for dns_session_t failed\n");
    RTC_LOGE(LM_NET, "dns_session_create failed\n");
    return 0;
  }
  INIT_LIST_HEAD(&s->node);
  // The struct copy brings in the caller's tag and host pointers; the next two lines replace them,
  // with null if a copy fails, so the cleanup below frees only the session's own memory.
  s->cfg = *cfg;
  s->cfg.tag = kosu_strdup(cfg->tag ? cfg->tag : "");
  s->cfg.host = kosu_strdup(cfg->host);
  if (!s->cfg.oneshot && s->cfg.interval == 0) s->cfg.interval = SERVICE_DNS_RESOLVE_INTERVAL_MS;
  s->argc = argc;
  bool ok = s->cfg.tag && s->cfg.host;
  if (ok && argc > 0) {
    s->argv = static_cast<uintptr_t *>(kosu_calloc(argc, sizeof(uintptr_t)));
    if (s->argv) {
      va_list ap;
      va_start(ap, argc);
      for (uintptr_t i = 0; i < argc; i++) s->argv[i] = va_arg(ap, uintptr_t);
      va_end(ap);
    } else {
      ok = false;
    }
  }
  // Freed by hand and not through dns_session_destroy, so an mgrmem owner gets no destruction
  // notice for a request that was never registered.
  if (!ok) {
    kosu_free(s->argv);
    kosu_free(s->cfg.tag);
    kosu_free(s->cfg.host);
    kosu_free(s);
    return 0;
  }
  // Skips 0 on wrap: 41 becomes 42, and 4294967295 becomes 1.
  proxy->req_id_inc = proxy->req_id_inc == UINT32_MAX ? 1 : proxy->req_id_inc + 1;
  s->req_id = proxy->req_id_inc;
  rtc_list_add_tail(&proxy->req_list, &s->node);
  RTC_LOGN(LM_NET, "register dns req_id %u for [%s] %s\n", s->req_id, s->cfg.tag, s->cfg.host);
  const uint32_t id = s->req_id;
  // A start that fails does not fail the registration; the request stays listed and the timer
  // tries it again.
  dns_session_resolve(s);
  return id;
}

void service_dns_proxy_unregister(uint32_t req_id) {
  dns_session_t *s = find_in(s_dns_proxy, req_id);
  if (!s) return;
  RTC_LOGN(LM_NET, "unregister dns req_id %u for [%s]\n", req_id, tag_of(s));
  dns_session_remove(s_dns_proxy, s);
}

void service_dns_proxy_restart(uint32_t req_id) {
  dns_session_t *s = find_in(s_dns_proxy, req_id);
  if (!s) return;
  // With a resolution already in flight no second one starts, and the pending answer settles the
  // cleared success.
  s->success = false;
  dns_session_resolve(s);
}

dns_session_t *service_dns_proxy_find(uint32_t req_id) { return find_in(s_dns_proxy, req_id); }

bool service_dns_proxy_exist(uint32_t req_id) { return find_in(s_dns_proxy, req_id) != nullptr; }

bool service_dns_proxy_requesting(uint32_t req_id) {
  dns_session_t *s = find_in(s_dns_proxy, req_id);
  return s && s->requesting;
}

void service_dns_proxy_on_timer(const kosu_ts_t *now) {
  service_dns_proxy_t *proxy = s_dns_proxy;
  if (!proxy || !service_is_network_available()) return;
  const kosu_ts_t t = now ? *now : kosu_tick_now();
  dns_session_t *s, *n;
  list_for_each_entry_safe(s, n, &proxy->req_list.head, node) {
    // A tick taken before the last start counts as 0 ms elapsed, not as a negative or wrapped
    // span.
    const kosu_ts_t since = t >= s->last_req_at ? t - s->last_req_at : 0;
    if (s->requesting) {
      // An answer that never comes would stop this request's retries for good.
      if (since < SERVICE_DNS_ANSWER_TIMEOUT_MS) continue;
      RTC_LOGW(LM_NET, "[%s] dns req id=%u host=%s unanswered for %llu ms, again\n", tag_of(s),
               s->req_id, s->cfg.host, static_cast<unsigned long long>(since));
      // An overdue request goes on to the test below: its 30000 ms also exceed the 2000 ms
      // interval, so it starts again in this same step.
      s->requesting = false;
    }
    if (s->success) continue;
    if (since >= proxy->resolve_dns_interval) dns_session_resolve(s);
  }
}

void service_dns_proxy_on_network_changed(const netchg_info_t *info) {
  service_dns_proxy_t *proxy = s_dns_proxy;
  if (!proxy || !info) return;
  if (info->event != NETWORK_EVENT_CHANGE && info->event != NETWORK_EVENT_UP) return;
  dns_session_t *s, *n;
  list_for_each_entry_safe(s, n, &proxy->req_list.head, node) {
    // A change makes earlier addresses doubtful, so each name is resolved again; an up event
    // restarts only those still without success. Neither waits for the retry period, and sessions
    // in flight are left alone by dns_session_resolve.
    if (info->event == NETWORK_EVENT_CHANGE) {
      s->success = false;
    } else if (s->success) {
      continue;
    }
    dns_session_resolve(s);
  }
}
