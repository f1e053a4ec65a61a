// The report look-up client: the request to the access point and its answer.
#include "pelmo_lbs_client.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "kosu_mm.h"
#include "netc.h"
#include "pelmo_selector.h"
#include "rtc_log.h"
#include "wev_ap.h"

namespace {

// Asks the access point for report servers and matches its answers to the requests sent.
// pelmo_lbs_client_request notes each target in a small ring before sending, and
// pelmo_lbs_on_PGetReportAPAddrsRes goes on only if pelmo_lbs_client_take finds a request to the
// answering server. Addresses then reach the owner's callback directly or, under domain limits, by
// way of the host's resolver, which comes back through this function. The client works through its
// selector's host table, so the selector must outlive it.
void _pelmo_lbs_on_dm_callback(void *context, const kosu_sk_addr_t *addr, wev_ticket_t *ticket) {
  auto *client = static_cast<pelmo_lbs_client_t *>(context);
  if (client && client->cb) client->cb(client->pelmo_sel, addr, ticket);
}

// Wall-clock ms as the look-up expects, kept strictly rising so each request is its own.
uint64_t fresh_opid(pelmo_lbs_client_t *c, const pelmo_host_t *h) {
  uint64_t ms = h->wall_ms ? h->wall_ms(h->ctx) : 0;
  // With a last id of 1000, a clock reading of 990 or 1000 gives 1001. Without a clock the ids
  // simply count 1, 2, 3.
  if (ms <= c->last_opid) ms = c->last_opid + 1;
  c->last_opid = ms;
  return ms;
}

}  // namespace

pelmo_lbs_client_t *pelmo_lbs_client_create(pelmo_selector_t *sel, pelmo_lbs_callback cb) {
  // The zeroed memory matters: every slot in sent starts out not live and last_opid starts at 0.
  auto *c = static_cast<pelmo_lbs_client_t *>(kosu_calloc(1, sizeof(pelmo_lbs_client_t)));
  if (!c) return nullptr;
  c->pelmo_sel = sel;
  c->cb = cb;
  const pelmo_host_t *h = sel ? &sel->host : nullptr;
  if (h && h->domain_limit && h->domain_limit(h->ctx) && h->domain_open) {
    // The resolver keeps c as its callback context. If opening fails the client is still returned,
    // but addresses that arrive under domain limits are then dropped.
    c->domain = h->domain_open(h->ctx, "pelmo-wev", _pelmo_lbs_on_dm_callback, c);
    if (!c->domain) RTC_LOG_SHORT(RTC_LOG_WARNING, "domain manager init pelmo failed\n");
  }
  return c;
}

void pelmo_lbs_client_destroy(pelmo_lbs_client_t *c) {
  if (!c) return;
  const pelmo_host_t *h = c->pelmo_sel ? &c->pelmo_sel->host : nullptr;
  // Close the resolver before freeing c, since its callback is given c.
  if (c->domain && h && h->domain_close) h->domain_close(h->ctx, c->domain);
  kosu_free(c);
}

void pelmo_lbs_client_remember(pelmo_lbs_client_t *c, const kosu_sk_addr_t *to, uint64_t opid) {
  if (!c || !to) return;
  // The ring wraps from slot 7 to slot 0, so a ninth request overwrites the first even if that one
  // is still live.
  pelmo_lbs_request_t &r = c->sent[c->next_sent % PELMO_LBS_OUTSTANDING];
  c->next_sent = (c->next_sent + 1) % PELMO_LBS_OUTSTANDING;
  r.live = true;
  r.to = *to;
  r.opid = opid;
}

bool pelmo_lbs_client_take(pelmo_lbs_client_t *c, const kosu_sk_addr_t *from) {
  if (!c || !from) return false;
  pelmo_lbs_request_t *oldest = nullptr;
  for (pelmo_lbs_request_t &r : c->sent) {
    if (!r.live || !netc_is_same_address(&r.to, from)) continue;
    // Slot order is not age once the ring has wrapped, so opids are compared: with 900 in slot 0
    // and 200 in slot 1, slot 1 is taken.
    if (!oldest || r.opid < oldest->opid) oldest = &r;
  }
  if (!oldest) return false;
  // Each request admits one answer; a second from the same server needs another live request.
  oldest->live = false;
  return true;
}

void pelmo_lbs_client_request(pelmo_lbs_client_t *c) {
  const pelmo_host_t *h = c && c->pelmo_sel ? &c->pelmo_sel->host : nullptr;
  if (!h) return;
  const kosu_sk_addr_t *lbs = h->lbs_addr ? h->lbs_addr(h->ctx) : nullptr;
  // Leaving here, before req is initialised, means there is nothing to release and no slot or id
  // is used up.
  if (!lbs) {
    RTC_LOG_SHORT(RTC_LOG_NOTICE, "[pelmo_lbs] no avaliable pelmo_lbs server\n");
    return;
  }
  PGetReportAPAddrsReq req;
  kosu_init_typed_obj(&PGetReportAPAddrsReq_struct_type, &req);
  const uint64_t ms = fresh_opid(c, h);
  // Large enough: 11 characters of prefix, at most 20 digits and the terminator make 32 bytes.
  char channel[50];
  snprintf(channel, sizeof(channel), "report_lbs_%" PRIu64, ms);
  req.flag = PELMO_LBS_FLAG_REPORT;
  req.opid = ms;
  req.uid = 0;
  const char *app_id = h->app_id ? h->app_id(h->ctx) : nullptr;
  const char *area = h->area_code ? h->area_code(h->ctx) : nullptr;
  kosu_dynamic_string_strcpy(&req.key, app_id ? app_id : "");
  kosu_dynamic_string_strcpy(&req.channel, channel);
  i32_str_pair_vector_add(&req.detail, AP_DETAIL_KEY_AREA_CODE, area ? area : "");
  // Noted before sending, so that the request is already on record whenever its answer comes.
  pelmo_lbs_client_remember(c, lbs, req.opid);
  if (h->send_lbs_request) h->send_lbs_request(h->ctx, lbs, &req);
  // Must follow the send, which is handed a pointer to req and the strings in it.
  kosu_fini_typed_obj(&PGetReportAPAddrsReq_struct_type, &req);
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "[pelmo_lbs] send PGetReportAPAddrsReq\n");
}

void pelmo_lbs_on_PGetReportAPAddrsRes(pelmo_selector_t *sel, const char *ip_str,
                                       const kosu_sk_addr_t *from, PGetReportAPAddrsRes *res,
                                       const kosu_ts_t *now_p) {
  if (!sel || !res || !now_p) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "[pelmo_lbs] Check param null\n");
    return;
  }
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "[pelmo_lbs] Recv Addr res, code=%u/%u\n", res->code,
                res->code % 10000);
  if (res->flag != PELMO_LBS_FLAG_REPORT) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "[pelmo_lbs] res address type is not report\n");
    return;
  }
  pelmo_lbs_client_t *c = sel->pelmo_lbs;
  const pelmo_host_t *h = &sel->host;
  // An answer counts only for a request still outstanding to the server it came from:
  // anything else could redirect every report to a host of the sender's choice. Its opid
  // is not relied on, as a server need not echo it.
  if (!pelmo_lbs_client_take(c, from)) {
    RTC_LOG_SHORT(RTC_LOG_WARNING, "[pelmo_lbs] no request for opid=%llu\n",
                  static_cast<unsigned long long>(res->opid));
    return;
  }
  // The request has been used up by now, so an error or an empty list also counts as its answer.
  if (res->code != 0) {
    char cname[128];
    kosu_dynamic_string_strcpy_out(cname, sizeof(cname), &res->cname);
    RTC_LOG_SHORT(RTC_LOG_ERROR,
                  "[pelmo_lbs] flag=%u opid=%llu env_id=%u cid=%u uid=%u ts=%llu cname=%s\n",
                  res->flag, static_cast<unsigned long long>(res->opid), res->env_id, res->cid,
                  res->uid, static_cast<unsigned long long>(res->server_ts), cname);
    if (h && h->on_lbs_error) h->on_lbs_error(h->ctx, res->code);
    return;
  }
  if (res->addresses.count == 0 || !res->addresses.values) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "[pelmo_lbs] res address is empty\n");
    return;
  }
  RTC_LOG_SHORT(RTC_LOG_NOTICE, "[pelmo_lbs] Succeed on Pelmo LBS from %s, n_addr %u.\n",
                ip_str ? ip_str : "", res->addresses.count);
  const auto *addrs = static_cast<const ap_addr_info_v2 *>(res->addresses.values);
  for (uint16_t i = 0; i < res->addresses.count; i++) {
    kosu_sk_addr_t addr;
    memset(&addr, 0, sizeof(addr));
    const ap_addr_info_v2 &a = addrs[i];
    // An address that cannot be converted is skipped alone; the rest of the list is still used.
    if (netc_get_addr_by_ip_port(static_cast<const uint8_t *>(a.ip.values), a.ip.count, a.port,
                                 &addr) != 0) {
      RTC_LOG_SHORT(RTC_LOG_WARNING, "[pelmo_lbs] Invalid addr[%d]\n", i);
      continue;
    }
    // Under domain limits the raw address is not passed to the owner; the resolver gets it and
    // reports back through _pelmo_lbs_on_dm_callback.
    if (h && h->domain_limit && h->domain_limit(h->ctx)) {
      if (c->domain && h->domain_resolve) h->domain_resolve(h->ctx, c->domain, &addr);
    } else if (c->cb) {
      // Addresses taken straight from the answer carry no ticket.
      c->cb(sel, &addr, nullptr);
    }
  }
}
