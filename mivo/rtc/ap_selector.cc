// The access-point selector: candidates by origin, one choice frozen for 2000 ms, and the
// three addresses derived from it.
#include "ap_selector.h"

#include <string.h>

#include "ap_client.h"
#include "kosu_mm.h"
#include "netc.h"
#include "predefine_ip_list.h"
#include "rtc_log.h"
#include "rtc_priv_cfg.h"
#include "rtc_service_sock.h"
#include "timer_proxy_manager.h"

namespace {

// A null service or any type not listed counts as IPv4.
bool service_wants_v6(const rtc_service_t *service) {
  const network_ip_type_e t = service ? service->ip_type : IP_TYPE_NONE;
  return t == IP_TYPE_IPV6 || t == IP_TYPE_IPV6_PURE || t == IP_TYPE_IPV6_NAT64;
}

// Folds the three IPv6 kinds into one, because candidates are compared with this value for
// equality.
network_ip_type_e service_addr_ip_type(const rtc_service_t *service) {
  return service_wants_v6(service) ? IP_TYPE_IPV6 : IP_TYPE_IPV4;
}

// Null means that no local configuration applies; ap_selector_init then uses only the built-in
// sources.
const local_ap_config_t *local_cfg(const ap_selector_t *self) {
  const rtc_service_t *s = self->service;
  if (!s || !s->cfg || !s->cfg->local_ap.is_set) return nullptr;
  return &s->cfg->local_ap;
}

// Works only while an unlisted node points to itself, which _ap_sel_add_server and del_avail both
// ensure.
bool in_avails(const ap_server_t *s) { return !list_empty(&s->node); }

// Uses list_del_init so that in_avails stays valid afterwards. The server remains in all_servers
// and may still be the used one.
void del_avail(ap_selector_t *self, ap_server_t *s) {
  if (!in_avails(s)) return;
  list_del_init(&s->node);
  self->avails.count--;
}

// After every candidate of equal or higher type, so a type keeps its arrival order.
void _ap_sel_add_avails(ap_selector_t *self, ap_server_t *s) {
  // Keeps the count right when ap_selector_init passes over servers that are already ranked.
  if (in_avails(s)) return;
  struct list_head *pos = &self->avails.head;
  ap_server_t *it;
  list_for_each_entry(it, &self->avails.head, node) {
    // With types 3, 2, 2, 1 in the list, a new 2 stops at the 1 and lands behind the second 2. If
    // the first entry is already lower, pos is still the head and the new one goes to the front.
    if (it->type < s->type) break;
    pos = &it->node;
  }
  list_add(&s->node, pos);
  self->avails.count++;
}

// Returns null for an address of the other family, a duplicate or a failed allocation, so callers
// rank only what is new. The same address may be held once per origin. A new server is not yet
// available; the caller adds it to avails.
ap_server_t *_ap_sel_add_server(ap_selector_t *self, const kosu_sk_addr_t *addr,
                                server_type_t type) {
  const network_ip_type_e ip_type = netc_get_ip_type(addr);
  if (ip_type != service_addr_ip_type(self->service)) return nullptr;
  ap_server_t *it;
  list_for_each_entry(it, &self->all_servers.head, link) {
    if (it->type == type && netc_is_same_address(&it->addr, addr)) return nullptr;
  }
  auto *s = static_cast<ap_server_t *>(kosu_calloc(1, sizeof(ap_server_t)));
  if (!s) return nullptr;
  INIT_LIST_HEAD(&s->node);
  s->type = type;
  s->ip_type = ip_type;
  s->addr = *addr;
  rtc_list_add_tail(&self->all_servers, &s->link);
  // The type indexes the array, and for DNS answers it arrives as a cast integer, hence the range
  // check.
  if (type >= 0 && type < SERVER_TYPE_CNT) self->all_cnts[type]++;
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "[ap] add type=%d %s\n", type, netc_get_addr_info(addr));
  return s;
}

void add_ip_text(ap_selector_t *self, const char *text, server_type_t type) {
  kosu_sk_addr_t addr;
  memset(&addr, 0, sizeof(addr));
  if (!text || kosu_ip_sk_addr_from_string(&addr, text, AP_SEL_MABE_PORT) < 0) return;
  _ap_sel_add_server(self, &addr, type);
}

// The selector and the origin travel as the two trailing arguments and come back as argv[0] and
// argv[1] of _ap_sel_dns_callback. The selector is passed as a raw pointer, so the registration
// must be withdrawn before the selector is freed.
void register_name(ap_selector_t *self, const char *host, const char *tag, uint16_t port,
                   server_type_t origin) {
  if (!host || !host[0]) return;
  dns_session_cfg_t cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.tag = const_cast<char *>(tag);
  cfg.host = const_cast<char *>(host);
  cfg.port = port;
  cfg.callback = _ap_sel_dns_callback;
  const uint32_t id = service_dns_proxy_register(&cfg, 2, reinterpret_cast<uintptr_t>(self),
                                                 static_cast<uintptr_t>(origin));
  // Only nonzero ids are kept, for the later restart or withdrawal.
  if (id != 0) kosu_dynamic_array_add_elems(&self->dns_req, &id, sizeof(id), 1);
}

const uint32_t *dns_ids(const ap_selector_t *self) {
  return static_cast<const uint32_t *>(self->dns_req.values);
}

// Frees every candidate, so the used pointer into them is cleared too. The three derived addresses
// keep their old bytes, but the getters return null while nothing is used.
void free_servers(ap_selector_t *self) {
  ap_server_t *s, *n;
  list_for_each_entry_safe(s, n, &self->all_servers.head, link) {
    del_avail(self, s);
    list_del(&s->link);
    kosu_free(s);
  }
  rtc_list_init(&self->all_servers);
  rtc_list_init(&self->avails);
  memset(self->all_cnts, 0, sizeof(self->all_cnts));
  self->used = nullptr;
}

void withdraw_dns(ap_selector_t *self) {
  for (uint16_t i = 0; i < self->dns_req.count; i++) service_dns_proxy_unregister(dns_ids(self)[i]);
  if (self->dns_req.allocated) kosu_free(self->dns_req.values);
  // Leaves an empty array that ap_selector_init can fill again.
  kosu_dynamic_array_init(&self->dns_req);
}

// Makes s the choice, derives the three addresses and starts the freeze. The service is told last,
// when all of this is in place.
void _ap_sel_on_select(ap_selector_t *self, ap_server_t *s) {
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "on select ap: type=%d %s\n", s->type,
                netc_get_addr_info(&s->addr));
  self->used = s;
  self->ap_comm = s->addr;
  self->ap_mabe = s->addr;
  self->ap_pelmo_lbs = s->addr;
  // Both families keep the port at the same offset.
  self->ap_mabe.in.sin_port = htons(AP_SEL_MABE_PORT);
  self->ap_pelmo_lbs.in.sin_port = htons(AP_SEL_PELMO_LBS_PORT);
  if (s->addr.sa.sa_family == AF_INET6) {
    self->ap_mabe.in6.sin6_port = htons(AP_SEL_MABE_PORT);
    self->ap_pelmo_lbs.in6.sin6_port = htons(AP_SEL_PELMO_LBS_PORT);
  }
  self->delay_used_change = true;
  self->last_used_at = kosu_tick_now();
  service_on_select_ap(self->service);
}

// For a choice made at 10000 the freeze still runs at 11999 and is over at 12000. The flag alone
// doesn't end it by time; someone has to clear it.
bool freeze_running(const ap_selector_t *self) {
  return self->delay_used_change && kosu_tick_now() - self->last_used_at < AP_SEL_FREEZE_MS;
}

// Runs after DNS answers and when the freeze ends. During a freeze it does nothing, and new
// candidates simply wait in avails.
void _ap_sel_update_avails(ap_selector_t *self) {
  if (freeze_running(self)) return;
  self->delay_used_change = false;
  bool choose = self->used == nullptr;
  // Once a built-in name has resolved, a built-in address in use is withdrawn so that a resolved
  // server can take over. Any other server in use is kept here, even if a higher type has arrived.
  if (self->all_cnts[SERVER_TYPE_DEF_NAME] > 0 && self->used &&
      self->used->type == SERVER_TYPE_DEF_IP && in_avails(self->used)) {
    RTC_LOG_SHORT(RTC_LOG_NOTICE, "[ap] del last used low priority\n");
    del_avail(self, self->used);
    choose = true;
  }
  if (choose) ap_selector_select(self);
}

}  // namespace

void _ap_sel_dns_callback(bool destroyed, uint32_t, const char *host, int count,
                          const kosu_sk_addrinfo_t *addrs, uintptr_t argc, uintptr_t *argv) {
  // With destroyed set, it returns before argv is read, so the selector isn't touched.
  if (destroyed || argc < 2 || !argv) return;
  auto *self = reinterpret_cast<ap_selector_t *>(argv[0]);
  const auto origin = static_cast<server_type_t>(argv[1]);
  if (!self) return;
  // A failed look-up leaves the candidates and the current choice as they were.
  if (count <= 0 || !addrs) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "[ap] dns resolve %s failed\n", host ? host : "");
    return;
  }
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "[ap] dns callback host=%s count=%zu\n", host ? host : "",
                static_cast<size_t>(count));
  for (int i = 0; i < count; i++) {
    // An address already known under this origin gives null and keeps its place in the ranking.
    ap_server_t *s = _ap_sel_add_server(self, &addrs[i].sk_addr, origin);
    if (s) _ap_sel_add_avails(self, s);
  }
  _ap_sel_update_avails(self);
}

ap_selector_t *ap_selector_create(rtc_service_t *service) {
  // The access-point replies are routed only while a selector exists; the service creates
  // it once at start-up, before any access-point request can go out.
  ap_client_register_handlers();
  auto *self = static_cast<ap_selector_t *>(kosu_calloc(1, sizeof(ap_selector_t)));
  if (!self) return nullptr;
  self->service = service;
  // Marks that no timer is registered; ap_selector_destroy tests for it.
  self->timer_id = -1;
  rtc_list_init(&self->all_servers);
  rtc_list_init(&self->avails);
  kosu_dynamic_array_init(&self->dns_req);
  // May already choose a server and call service_on_select_ap before the selector has been
  // returned to the caller.
  ap_selector_init(self);
  // The timer gets the selector as a raw pointer and is what ends a freeze when no DNS answer
  // comes in.
  if (service && service->timer_mgr)
    self->timer_id =
        timer_proxy_mgr_register(service->timer_mgr, AP_SEL_TIMER_MS, ap_selector_on_timer, true, 1,
                                 reinterpret_cast<uintptr_t>(self));
  return self;
}

void ap_selector_destroy(ap_selector_t *self) {
  if (!self) return;
  // The timer and the DNS registrations both hold this pointer, so they are withdrawn before the
  // selector itself is freed.
  if (self->timer_id != -1 && self->service && self->service->timer_mgr)
    timer_proxy_mgr_unregister(self->service->timer_mgr, self->timer_id);
  free_servers(self);
  withdraw_dns(self);
  kosu_free(self);
}

// Adds to what is there without clearing, so ap_selector_reinit clears first. Literal addresses
// become candidates at once, while host names bring theirs through the DNS callback. LocalOnly
// leaves out the built-in sources of both kinds.
void ap_selector_init(ap_selector_t *self) {
  if (!self) return;
  rtc_service_t *service = self->service;
  const local_ap_config_t *cfg = local_cfg(self);
  const bool local_only = cfg && cfg->mode == LocalOnly;
  const predefine_ip_list_t *predef = service ? service->predef_ips : nullptr;
  const bool v6 = service_wants_v6(service);

  // Under domain_limit no literal address is used, so candidates come from host names alone.
  if (!service || !service->domain_limit) {
    for (int i = 0; cfg && i < cfg->ip_list_size && i < LOCAL_AP_LIST_MAX; i++)
      add_ip_text(self, cfg->ip_list[i], SERVER_TYPE_CFG_IP);
    if (!local_only && predef) {
      const auto &sel = predef->default_ips_[v6 ? ApIpType_kNormalIpv6 : ApIpType_kNormalIp];
      for (uint32_t i = 0; i < sel.ip_cnt && sel.ip_arr; i++)
        add_ip_text(self, sel.ip_arr[i], SERVER_TYPE_DEF_IP);
    }
  }
  for (int i = 0; cfg && i < cfg->domain_list_size && i < LOCAL_AP_LIST_MAX; i++)
    register_name(self, cfg->domain_list[i], "ap", cfg->port, SERVER_TYPE_CFG_NAME);
  if (!local_only && predef) {
    const auto &sel =
        predef->default_domains_[v6 ? ApDomainType_kNormalApIpv6 : ApDomainType_kNormalAp];
    // Only the first built-in name of the family is registered.
    if (sel.domain_cnt > 0 && sel.domain_arr)
      register_name(self, sel.domain_arr[0], v6 ? "ap-ipv6" : "ap", AP_SEL_MABE_PORT,
                    SERVER_TYPE_DEF_NAME);
  }
  ap_server_t *s;
  list_for_each_entry(s, &self->all_servers.head, link) _ap_sel_add_avails(self, s);
  ap_selector_select(self);
}

void ap_selector_clear(ap_selector_t *self) {
  if (!self) return;
  free_servers(self);
  // A leftover freeze would make ap_selector_select refuse the choice that follows in
  // ap_selector_init.
  self->delay_used_change = false;
  withdraw_dns(self);
}

void ap_selector_reinit(ap_selector_t *self) {
  if (!self) return;
  ap_selector_clear(self);
  ap_selector_init(self);
}

// Resolves the registered names again without registering anew. Candidates and choice survive,
// except under domain_limit, where they are dropped and the selector has no choice until an answer
// arrives.
void ap_selector_restart(ap_selector_t *self) {
  if (!self) return;
  if (self->service && self->service->domain_limit) {
    free_servers(self);
    self->delay_used_change = false;
  }
  for (uint16_t i = 0; i < self->dns_req.count; i++) service_dns_proxy_restart(dns_ids(self)[i]);
}

ap_server_t *ap_selector_select(ap_selector_t *self) {
  // Tests the flag, not the elapsed time, so the freeze must have been cleared first. Null
  // therefore means either a running freeze or no candidate.
  if (!self || self->delay_used_change) return nullptr;
  if (list_empty(&self->avails.head)) {
    RTC_LOG_SHORT(RTC_LOG_INFO, "[ap] no avails\n");
    return nullptr;
  }
  ap_server_t *first = list_first_entry(&self->avails.head, ap_server_t, node);
  // The list starts with the highest type, so this keeps a used server that ranks level with the
  // first, even if it stands further back after ap_selector_select_next.
  if (self->used && in_avails(self->used) && self->used->type >= first->type) return self->used;
  if (self->used)
    RTC_LOG_SHORT(RTC_LOG_NOTICE, "[ap] use high priority %d=>%d\n", self->used->type, first->type);
  _ap_sel_on_select(self, first);
  return self->used;
}

// Moves on in rank order regardless of a running freeze, and starts a new one. With A, B, C
// available, C is followed by A.
ap_server_t *ap_selector_select_next(ap_selector_t *self) {
  if (!self || list_empty(&self->avails.head)) return nullptr;
  if (!self->used) return ap_selector_select(self);
  // The sole candidate is returned as it is, with no new freeze and no call to the service.
  if (self->avails.count == 1 && in_avails(self->used)) return self->used;
  ap_server_t *next;
  // A withdrawn server's node points to itself and has no successor, so the walk restarts at the
  // front; the last entry wraps the same way.
  if (!in_avails(self->used) || self->used->node.next == &self->avails.head)
    next = list_first_entry(&self->avails.head, ap_server_t, node);
  else
    next = list_entry(self->used->node.next, ap_server_t, node);
  _ap_sel_on_select(self, next);
  return self->used;
}

ap_server_t *ap_selector_get_used(ap_selector_t *self) { return self ? self->used : nullptr; }

// Points into the selector, so the next choice overwrites what a caller still holds. The two
// getters below behave alike.
const kosu_sk_addr_t *ap_selector_get_comm(ap_selector_t *self) {
  return self && self->used ? &self->ap_comm : nullptr;
}

const kosu_sk_addr_t *ap_selector_get_mabe(ap_selector_t *self) {
  return self && self->used ? &self->ap_mabe : nullptr;
}

const kosu_sk_addr_t *ap_selector_get_pelmo_lbs(ap_selector_t *self) {
  return self && self->used ? &self->ap_pelmo_lbs : nullptr;
}

void ap_selector_on_network_changed(ap_selector_t *self, const netchg_info_t *info) {
  if (!self || !info || info->event != NETWORK_EVENT_CHANGE) return;
  // With old and new equal, asking DNS again is enough. Otherwise everything is rebuilt, because
  // the address family that candidates must match may differ.
  if (info->old == info->new_) {
    ap_selector_restart(self);
  } else {
    ap_selector_clear(self);
    ap_selector_init(self);
  }
}

void ap_selector_on_start_join_channel(ap_selector_t *self) {
  // Under domain_limit names are the only source of candidates, so they are resolved afresh for
  // each join; without it this does nothing.
  if (!self || !self->service || !self->service->domain_limit) return;
  for (uint16_t i = 0; i < self->dns_req.count; i++) service_dns_proxy_restart(dns_ids(self)[i]);
}

void ap_selector_on_timer(kosu_timer_t, const kosu_ts_t *, uintptr_t argc, uintptr_t *argv) {
  if (argc < 1 || !argv) return;
  auto *self = reinterpret_cast<ap_selector_t *>(argv[0]);
  if (!self || !self->delay_used_change) return;
  if (kosu_tick_now() - self->last_used_at < AP_SEL_FREEZE_MS) return;
  // Clearing the flag lets candidates that arrived during the freeze be considered in the call
  // below.
  self->delay_used_change = false;
  _ap_sel_update_avails(self);
}
