// The report-server selector: built-in report hosts and look-up answers, ranked by type.
#include <string.h>

#include "kosu_mm.h"
#include "netc.h"
#include "pelmo_lbs_client.h"
#include "pelmo_selector.h"
#include "rtc_log.h"
#include "timer_proxy_manager.h"

namespace {

// Collects report-server addresses and decides which one is in use. Addresses come from DNS
// answers, from the LBS client or from a direct add. Each passes a family and duplicate check,
// joins all_servers, then takes its place by type in avails, and a better type than the current
// one triggers a selection that is reported through on_select. The used pointer refers to a record
// owned by all_servers, so clearing the records also clears it. A timer keeps requesting an LBS
// answer until a SERVER_TYPE_WEV record exists.
network_ip_type_e host_addr_ip_type(const pelmo_host_t *host) {
  const network_ip_type_e t = host && host->ip_type ? host->ip_type(host->ctx) : IP_TYPE_NONE;
  // The three IPv6 kinds collapse into one so that the result can be compared directly with an
  // address's own type. With no ip_type callback, or with IP_TYPE_NONE, the result is IPv4.
  const bool v6 = t == IP_TYPE_IPV6 || t == IP_TYPE_IPV6_PURE || t == IP_TYPE_IPV6_NAT64;
  return v6 ? IP_TYPE_IPV6 : IP_TYPE_IPV4;
}

// Relies on node pointing to itself while outside avails. INIT_LIST_HEAD sets that up and
// list_del_init restores it; a merely zeroed node would read as linked.
bool in_avails(const pelmo_server_t *s) { return !list_empty(&s->node); }

void _pelmo_server_destroy(pelmo_server_t *s) {
  wev_ticket_release(&s->ticket);
  kosu_free(s);
}

void _pelmo_selector_clear_server(pelmo_selector_t *self) {
  pelmo_server_t *s, *n;
  // The safe iterator is required because the body frees the record it stands on. Only node needs
  // the test before unlinking, since a record can be in all_servers without being a candidate.
  list_for_each_entry_safe(s, n, &self->all_servers.head, link) {
    if (in_avails(s)) list_del_init(&s->node);
    list_del(&s->link);
    _pelmo_server_destroy(s);
  }
  rtc_list_init(&self->all_servers);
  rtc_list_init(&self->avails);
  // Zero counts let pelmo_selector_lbs_step ask for a SERVER_TYPE_WEV address again.
  memset(self->all_cnts, 0, sizeof(self->all_cnts));
  self->used = nullptr;
}

const uint32_t *dns_ids(const pelmo_selector_t *self) {
  return static_cast<const uint32_t *>(self->dns_req.values);
}

// Each registration carries the selector as its callback argument, so the ids must be withdrawn
// before the selector is freed. Resetting the array afterwards lets pelmo_selector_init append new
// ids from an empty start.
void withdraw_dns(pelmo_selector_t *self) {
  const pelmo_host_t *h = &self->host;
  for (uint16_t i = 0; i < self->dns_req.count && h && h->dns_unregister; i++)
    h->dns_unregister(h->ctx, dns_ids(self)[i]);
  if (self->dns_req.allocated) kosu_free(self->dns_req.values);
  kosu_dynamic_array_init(&self->dns_req);
}

// After every candidate of equal or higher type, so a type keeps its arrival order.
void _pelmo_sel_add_avails(pelmo_selector_t *self, pelmo_server_t *s) {
  if (in_avails(s)) return;
  struct list_head *pos = &self->avails.head;
  pelmo_server_t *it;
  // With types 3, 1, 1 in the list, a new 2 stops at the first 1 and goes behind the 3, while a
  // new 1 runs to the end and goes last. In an empty list pos stays on the head.
  list_for_each_entry(it, &self->avails.head, node) {
    if (it->type < s->type) break;
    pos = &it->node;
  }
  list_add(&s->node, pos);
  self->avails.count++;
}

// Returns a record only when a new one was created. A wrong family, a duplicate and a failed
// allocation all give nullptr, which callers take as nothing to add to avails.
pelmo_server_t *_pelmo_sel_add_server(pelmo_selector_t *self, const kosu_sk_addr_t *addr,
                                      const wev_ticket_t *ticket, server_type_t type) {
  const network_ip_type_e ip_type = static_cast<network_ip_type_e>(netc_get_ip_type(addr));
  if (ip_type != host_addr_ip_type(&self->host)) return nullptr;
  pelmo_server_t *it;
  list_for_each_entry(it, &self->all_servers.head, link) {
    // The type is part of the identity: the same address may exist once per type. A repeat only
    // refreshes the ticket of the existing record, so its place and the current selection stay as
    // they are.
    if (it->type == type && netc_is_same_address(&it->addr, addr)) {
      if (ticket) wev_ticket_copy(&it->ticket, ticket);
      return nullptr;
    }
  }
  auto *s = static_cast<pelmo_server_t *>(kosu_calloc(1, sizeof(pelmo_server_t)));
  if (!s) {
    RTC_CHECK_LOG("server");
    return nullptr;
  }
  INIT_LIST_HEAD(&s->node);
  s->type = type;
  s->ip_type = ip_type;
  s->addr = *addr;
  if (ticket) wev_ticket_copy(&s->ticket, ticket);
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "[pelmo] add type=%d %s\n", type, netc_get_addr_info(addr));
  rtc_list_add_tail(&self->all_servers, &s->link);
  // The range test protects the array index. A type outside it is still stored, just not counted.
  if (type >= 0 && type < SERVER_TYPE_CNT) self->all_cnts[type]++;
  return s;
}

void _pelmo_sel_on_select(pelmo_selector_t *self, pelmo_server_t *s) {
  // Set before the callback, so a host that calls pelmo_selector_get_used from on_select sees the
  // new address.
  self->used = s;
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "on select pelmo: type=%d %s\n", s->type,
                netc_get_addr_info(&s->addr));
  if (self->host.on_select) self->host.on_select(self->host.ctx);
}

void _pelmo_sel_update_avails(pelmo_selector_t *self) {
  if (list_empty(&self->avails.head)) return;
  pelmo_server_t *head = list_first_entry(&self->avails.head, pelmo_server_t, node);
  // Strictly higher: a new server of the same type does not displace the one in use.
  if (!self->used || head->type > self->used->type) pelmo_selector_select(self);
}

void _pelmo_sel_dns_callback(void *arg, const char *host, int count,
                             const kosu_sk_addrinfo_t *addrs) {
  auto *self = static_cast<pelmo_selector_t *>(arg);
  const server_type_t type = SERVER_TYPE_DEF_NAME;
  if (!self) return;
  if (count <= 0 || !addrs) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "[pelmo] dns resolve %s failed\n", host ? host : "");
    return;
  }
  // The whole answer is queued before the single update below, so one answer causes at most one
  // selection. A failed answer returns earlier and leaves known servers in place.
  for (int i = 0; i < count; i++) {
    pelmo_server_t *s = _pelmo_sel_add_server(self, &addrs[i].sk_addr, nullptr, type);
    if (s) _pelmo_sel_add_avails(self, s);
  }
  _pelmo_sel_update_avails(self);
}

void _pelmo_sel_on_lbs_callback(void *context, const kosu_sk_addr_t *addr, wev_ticket_t *ticket) {
  auto *self = static_cast<pelmo_selector_t *>(context);
  if (!self || !addr) return;
  // An answer resets the retry count even if its address turns out to be a duplicate or of the
  // wrong family.
  self->req_lbs_try_cnt = 0;
  pelmo_selector_add(self, addr, ticket, SERVER_TYPE_WEV);
}

}  // namespace

pelmo_server_t *pelmo_selector_add(pelmo_selector_t *self, const kosu_sk_addr_t *addr,
                                   const wev_ticket_t *ticket, server_type_t type) {
  if (!self || !addr) return nullptr;
  pelmo_server_t *s = _pelmo_sel_add_server(self, addr, ticket, type);
  if (!s) return nullptr;
  _pelmo_sel_add_avails(self, s);
  _pelmo_sel_update_avails(self);
  return s;
}

void pelmo_selector_init(pelmo_selector_t *self) {
  if (!self) return;
  const pelmo_host_t *h = &self->host;
  const char *const *hosts = nullptr;
  const uint32_t n = h && h->report_hosts && h->dns_register ? h->report_hosts(h->ctx, &hosts) : 0;
  for (uint32_t i = 0; i < n && hosts; i++) {
    const char *host = hosts[i];
    if (!host || !host[0]) continue;
    const uint32_t id =
        h->dns_register(h->ctx, host, PELMO_SEL_REPORT_PORT, _pelmo_sel_dns_callback, self);
    // Id 0 counts as no registration and is not stored, so withdraw and restart deal only with
    // real ids.
    if (id != 0) kosu_dynamic_array_add_elems(&self->dns_req, &id, sizeof(id), 1);
  }
  pelmo_selector_select(self);
}

// Leaves the timer, the LBS client, the retry count and next_req_lbs_at alone, so a reinit does
// not bring the next LBS request forward.
void pelmo_selector_clear(pelmo_selector_t *self) {
  if (!self) return;
  _pelmo_selector_clear_server(self);
  withdraw_dns(self);
}

pelmo_selector_t *pelmo_selector_create(const pelmo_host_t *host, timer_proxy_mgr_t *timers) {
  auto *self = static_cast<pelmo_selector_t *>(kosu_calloc(1, sizeof(pelmo_selector_t)));
  if (!self) {
    RTC_CHECK_LOG("self");
    return nullptr;
  }
  if (host) self->host = *host;
  self->timers = timers;
  rtc_list_init(&self->all_servers);
  rtc_list_init(&self->avails);
  kosu_dynamic_array_init(&self->dns_req);
  // Marks that no timer is registered. It must be set before the LBS client is created, because
  // the failure path below calls pelmo_selector_destroy, which tests it.
  self->timer_id = static_cast<kosu_timer_t>(-1);
  self->pelmo_lbs = pelmo_lbs_client_create(self, _pelmo_sel_on_lbs_callback);
  if (!self->pelmo_lbs) {
    pelmo_selector_destroy(self);
    return nullptr;
  }
  pelmo_selector_init(self);
  if (timers)
    self->timer_id = timer_proxy_mgr_register(timers, PELMO_SEL_TIMER_MS, pelmo_selector_on_timer,
                                              true, 1, reinterpret_cast<uintptr_t>(self));
  return self;
}

void pelmo_selector_destroy(pelmo_selector_t *self) {
  if (!self) return;
  // The timer goes first because its argument is this selector; the records and the DNS
  // registrations follow, then the client, and the memory last.
  if (self->timers && self->timer_id != static_cast<kosu_timer_t>(-1))
    timer_proxy_mgr_unregister(self->timers, self->timer_id);
  pelmo_selector_clear(self);
  pelmo_lbs_client_destroy(self->pelmo_lbs);
  kosu_free(self);
}

void pelmo_selector_request_lbs(pelmo_selector_t *self) {
  if (self) pelmo_lbs_client_request(self->pelmo_lbs);
}

kosu_sk_addr_t *pelmo_selector_get_used(pelmo_selector_t *self) {
  return self && self->used ? &self->used->addr : nullptr;
}

pelmo_server_t *pelmo_selector_select(pelmo_selector_t *self) {
  if (!self) return nullptr;
  if (list_empty(&self->avails.head)) {
    RTC_LOG_SHORT(RTC_LOG_INFO, "[pelmo] no avails\n");
    return nullptr;
  }
  pelmo_server_t *head = list_first_entry(&self->avails.head, pelmo_server_t, node);
  // A tie keeps the current server, so repeated calls do not fire on_select again.
  if (self->used && self->used->type >= head->type) return self->used;
  if (self->used)
    RTC_LOG_SHORT(RTC_LOG_NOTICE, "[pelmo] use high priority %d=>%d\n", self->used->type,
                  head->type);
  _pelmo_sel_on_select(self, head);
  return head;
}

// Steps round the candidates in list order, even to a lower type. The move is not lasting: a later
// pelmo_selector_select, or an update after new addresses, returns to the head if its type is
// higher.
pelmo_server_t *pelmo_selector_select_next(pelmo_selector_t *self) {
  if (!self || list_empty(&self->avails.head)) return nullptr;
  if (!self->used || !in_avails(self->used)) {
    self->used = nullptr;
    return pelmo_selector_select(self);
  }
  if (self->avails.count <= 1) return self->used;
  struct list_head *next = self->used->node.next;
  // The list is circular and its head is not a record. From the last of A, B, C the next link is
  // the head, so one more step gives A.
  if (next == &self->avails.head) next = next->next;
  pelmo_server_t *s = list_entry(next, pelmo_server_t, node);
  _pelmo_sel_on_select(self, s);
  return s;
}

pelmo_lbs_step_t pelmo_selector_lbs_step(pelmo_selector_t *self, kosu_ts_t now,
                                         bool network_available, bool has_ap) {
  if (!self || now < self->next_req_lbs_at) return PELMO_LBS_WAIT;
  // The slot is used up even when the checks below decide to wait, so those conditions are looked
  // at once per interval.
  self->next_req_lbs_at = now + PELMO_SEL_LBS_INTERVAL_MS;
  if (!network_available || self->all_cnts[SERVER_TYPE_WEV] > 0 || !has_ap) return PELMO_LBS_WAIT;
  pelmo_lbs_step_t step = PELMO_LBS_REQUEST;
  // Were the limit 3, requests 1 to 4 would stay on the current access point and the 5th would ask
  // for the next. The count then restarts at 1, so the following switch comes with the 9th.
  if (self->req_lbs_try_cnt > PELMO_SEL_LBS_MAX_TRIES) {
    step = PELMO_LBS_NEXT_AP_AND_REQUEST;
    self->req_lbs_try_cnt = 0;
  }
  self->req_lbs_try_cnt++;
  return step;
}

void pelmo_selector_on_timer(kosu_timer_t, const kosu_ts_t *now_p, uintptr_t argc,
                             uintptr_t *argv) {
  if (argc < 1 || !argv || !now_p) return;
  auto *self = reinterpret_cast<pelmo_selector_t *>(argv[0]);
  // Repeats the time test of pelmo_selector_lbs_step so that the host callbacks are not queried on
  // ticks that are too early.
  if (!self || *now_p < self->next_req_lbs_at) return;
  const pelmo_host_t *h = &self->host;
  const pelmo_lbs_step_t step =
      pelmo_selector_lbs_step(self, *now_p, h->network_available && h->network_available(h->ctx),
                              h->has_ap && h->has_ap(h->ctx));
  if (step == PELMO_LBS_WAIT) return;
  if (step == PELMO_LBS_NEXT_AP_AND_REQUEST && h->next_ap) h->next_ap(h->ctx);
  pelmo_lbs_client_request(self->pelmo_lbs);
}

void pelmo_selector_on_network_changed(pelmo_selector_t *self, network_event_e event,
                                       network_ip_type_e old_type, network_ip_type_e new_type) {
  if (!self || event != NETWORK_EVENT_CHANGE) return;
  const pelmo_host_t *h = &self->host;
  if (old_type == new_type) {
    // Only the records are dropped here. The DNS ids survive, which is what lets the loop below
    // restart them and refill the lists.
    if (h && h->domain_limit && h->domain_limit(h->ctx)) _pelmo_selector_clear_server(self);
    for (uint16_t i = 0; i < self->dns_req.count && h && h->dns_restart; i++)
      h->dns_restart(h->ctx, dns_ids(self)[i]);
    return;
  }
  // Records of the old family would no longer pass the check in _pelmo_sel_add_server, so both
  // they and the registrations are rebuilt.
  pelmo_selector_clear(self);
  pelmo_selector_init(self);
}

void pelmo_selector_reinit(pelmo_selector_t *self) {
  if (!self) return;
  pelmo_selector_clear(self);
  pelmo_selector_init(self);
}
