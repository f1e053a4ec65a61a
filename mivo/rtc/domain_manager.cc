// Domain-limit resolution of server IPs: at most 3 pending names, each re-resolved on every
// restart and every 300 s, each answer handed to the owner.
#include "domain_manager.h"

#include <string.h>

#include "kosu_mm.h"
#include "netc.h"
#include "predefine_ip_list.h"
#include "rtc_log.h"
#include "rtc_service_dns_proxy.h"
#include "timer_proxy_manager.h"

namespace {

// Holds a server address back until a host name built from its IP resolves, then hands the
// original address and its ticket to the owner. domain_manager_resolve registers a DNS look-up and
// keeps one entry for it in dns_reqs; the answer arrives in _dm_resolve_callback, which finds that
// entry by req_id. Entries stay listed after an answer, so the timer can restart them and the
// owner can be called again for the same address. The DNS proxy and the timer both carry the
// manager as a raw pointer, so domain_manager_destroy unregisters them before it frees the memory.
void free_ctx(dm_req_ctx_t *ctx) {
  wev_ticket_release(&ctx->ticket);
  kosu_free(ctx);
}

bool ticket_empty(const wev_ticket_t *t) { return !t || t->data.count == 0; }

// The destroyed flag is tested before argv is read, because argv[0] is the manager itself. The
// resolved addresses are ignored: a count above zero is enough to release the address that was
// asked about.
void _dm_resolve_callback(bool destroyed, uint32_t req_id, const char *host, int count,
                          const kosu_sk_addrinfo_t *, uintptr_t argc, uintptr_t *argv) {
  if (destroyed || argc < 1 || !argv) return;
  auto *self = reinterpret_cast<domain_manager_t *>(argv[0]);
  if (!self) return;
  dm_req_ctx_t *ctx = nullptr, *it;
  list_for_each_entry(it, &self->dns_reqs.head, node) {
    if (it->req_id == req_id) {
      ctx = it;
      break;
    }
  }
  if (!ctx) {
    RTC_LOG_SHORT(RTC_LOG_WARNING, "[dns-mgr] invalid req_id=%u host=%s\n", req_id,
                  host ? host : "");
    return;
  }
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "[dns-mgr] resolve callback req_id=%u tag=%s host=%s count=%d\n",
                req_id, self->tag ? self->tag : "", host ? host : "", count);
  // The ticket passed on still belongs to the entry, so the owner must copy what it wants to keep
  // and must not release it.
  if (count > 0 && self->callback) self->callback(self->context, &ctx->addr, &ctx->ticket);
}

}  // namespace

int domain_manager_name_of(const char *ip_text, char *out, size_t out_size) {
  if (!ip_text || !out || out_size == 0) return -1;
  const size_t ip_len = strlen(ip_text);
  const size_t suffix_len = strlen(predefine_edge_domain_suffix);
  const size_t cap =
      out_size - 1 < DOMAIN_MANAGER_NAME_MAX ? out_size - 1 : DOMAIN_MANAGER_NAME_MAX;
  if (ip_len + suffix_len > cap) {
    RTC_LOG_SHORT(RTC_LOG_ERROR,
                  "domain length %zu is less than ip length %zu + suffix length %zu\n", cap, ip_len,
                  suffix_len);
    return -1;
  }
  for (size_t i = 0; i < ip_len; i++) out[i] = ip_text[i] == '.' ? '-' : ip_text[i];
  memcpy(out + ip_len, predefine_edge_domain_suffix, suffix_len);
  out[ip_len + suffix_len] = '\0';
  return 0;
}

domain_manager_t *domain_manager_create(rtc_service_t *service, const char *tag, void *context,
                                        domain_manager_callback callback) {
  auto *self = static_cast<domain_manager_t *>(kosu_calloc(1, sizeof(domain_manager_t)));
  if (!self) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "malloc domain manager failed\n");
    return nullptr;
  }
  self->tag = tag ? kosu_strdup(tag) : nullptr;
  self->context = context;
  self->service = service;
  self->callback = callback;
  // -1 means no timer is registered, and destroy tests for it. Without a timer manager, look-ups
  // still run but are not repeated periodically.
  self->timer_id = -1;
  rtc_list_init(&self->dns_reqs);
  if (service && service->timer_mgr)
    self->timer_id = timer_proxy_mgr_register(service->timer_mgr, DOMAIN_MANAGER_TIMER_MS,
                                              domain_manager_on_timer, true, 1,
                                              reinterpret_cast<uintptr_t>(self));
  return self;
}

void domain_manager_destroy(domain_manager_t *handle) {
  if (!handle) return;
  // The timer goes first, since its callback walks the list that is freed below.
  if (handle->timer_id != -1 && handle->service && handle->service->timer_mgr)
    timer_proxy_mgr_unregister(handle->service->timer_mgr, handle->timer_id);
  kosu_free(handle->tag);
  dm_req_ctx_t *ctx, *n;
  list_for_each_entry_safe(ctx, n, &handle->dns_reqs.head, node) {
    service_dns_proxy_unregister(ctx->req_id);
    list_del(&ctx->node);
    free_ctx(ctx);
  }
  kosu_free(handle);
}

int domain_manager_resolve(domain_manager_t *handle, const kosu_sk_addr_t *sk_addr,
                           wev_ticket_t *ticket) {
  if (!handle || !sk_addr) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "invalid input args, domain manager: %p, addr: %p\n",
                  static_cast<void *>(handle), static_cast<const void *>(sk_addr));
    return -1;
  }
  char ip[NETC_IP_STR_LEN];
  if (netc_get_addr_str(sk_addr, ip, sizeof(ip)) < 0) return 0;
  char host[DOMAIN_MANAGER_NAME_MAX + 1];
  if (domain_manager_name_of(ip, host, sizeof(host)) < 0) return 0;
  RTC_LOG_SHORT(RTC_LOG_DEBUG, "get domain %s from ip %s\n", host, netc_desensitize_ip_str(ip));

  dm_req_ctx_t *ctx;
  // The duplicate search comes before the limit check, so a known address can still refresh its
  // ticket and restart its look-up when the table is full. An empty ticket leaves the stored one
  // alone.
  list_for_each_entry(ctx, &handle->dns_reqs.head, node) {
    if (!netc_is_same_address(&ctx->addr, sk_addr)) continue;
    if (!ticket_empty(ticket)) wev_ticket_copy(&ctx->ticket, ticket);
    RTC_LOG_SHORT(RTC_LOG_INFO, "[dns-mgr] repeat dm req %s\n", host);
    service_dns_proxy_restart(ctx->req_id);
    return 0;
  }
  // With three entries held, a fourth distinct address is dropped; no older entry is evicted to
  // make room.
  if (handle->dns_reqs.count >= DOMAIN_MANAGER_MAX_REQS) return 0;

  dns_session_cfg_t cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.tag = handle->tag;
  cfg.host = host;
  cfg.port = netc_get_addr_port(sk_addr);
  cfg.callback = _dm_resolve_callback;
  const uint32_t id = service_dns_proxy_register(&cfg, 1, reinterpret_cast<uintptr_t>(handle));
  if (id == 0) return 0;
  auto *n = static_cast<dm_req_ctx_t *>(kosu_calloc(1, sizeof(dm_req_ctx_t)));
  if (!n) {
    service_dns_proxy_unregister(id);
    return 0;
  }
  n->req_id = id;
  n->addr = *sk_addr;
  // An empty ticket is acceptable and leaves the zeroed one in place. If the copy fails, the
  // look-up is unregistered too, so no registration is left without an entry.
  if (!ticket_empty(ticket) && wev_ticket_copy(&n->ticket, ticket) < 0) {
    service_dns_proxy_unregister(id);
    free_ctx(n);
    return 0;
  }
  rtc_list_add_tail(&handle->dns_reqs, &n->node);
  return 0;
}

void domain_manager_renew_ticket(domain_manager_t *handle, wev_ticket_t *ticket) {
  if (!handle || !ticket) return;
  dm_req_ctx_t *ctx;
  list_for_each_entry(ctx, &handle->dns_reqs.head, node) {
    // One older stamp is enough to replace the ticket: stored 100/50 against new 100/60 is copied,
    // while equal stamps are skipped.
    if (ctx->ticket.lts < ticket->lts || ctx->ticket.sts < ticket->sts)
      wev_ticket_copy(&ctx->ticket, ticket);
  }
}

void domain_manager_on_timer(kosu_timer_t, const kosu_ts_t *, uintptr_t argc, uintptr_t *argv) {
  if (argc < 1 || !argv) return;
  auto *self = reinterpret_cast<domain_manager_t *>(argv[0]);
  if (!self) return;
  dm_req_ctx_t *ctx;
  // Entries that have already resolved are restarted as well, which is how the owner gets repeated
  // calls.
  list_for_each_entry(ctx, &self->dns_reqs.head, node) service_dns_proxy_restart(ctx->req_id);
}
