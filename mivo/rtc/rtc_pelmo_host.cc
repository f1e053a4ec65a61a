// The service's side of quality reporting: the report selector's host and the sender's ops.
#include "rtc_pelmo_host.h"

#include <stdint.h>
#include <string.h>

#include "ap_client.h"
#include "domain_manager.h"
#include "kosu_time.h"
#include "predefine_ip_list.h"
#include "rtc_service_on.h"
#include "rtc_priv_cfg.h"
#include "rtc_service.h"
#include "rtc_service_dns_proxy.h"
#include "rtc_service_sock.h"
#include "transport.h"
#include "wev_ap.h"

namespace {

// Lets the report selector and the report sender use a service without knowing its type. Two fill
// functions at the end write tables of callbacks whose ctx is the service, and svc turns that ctx
// back into the service on each call. Queries read the service's current fields at call time, so a
// later change of address type, vid or transport is seen without refilling the tables. Many
// callbacks accept a null service and answer with a neutral value. DNS answers, domain results and
// LBS errors travel the other way, through callbacks or the service's error event.
constexpr uint16_t kServerTypeLbs = 0;

rtc_service_t *svc(void *ctx) { return static_cast<rtc_service_t *>(ctx); }

network_ip_type_e host_ip_type(void *ctx) { return svc(ctx) ? svc(ctx)->ip_type : IP_TYPE_NONE; }
bool host_domain_limit(void *ctx) { return svc(ctx) && svc(ctx)->domain_limit; }

// Without a predefined list the result is 0 and *hosts is left unwritten, so callers must look at
// the count first. A list with no domain array also counts as 0, whatever its domain_cnt says.
uint32_t host_report_hosts(void *ctx, const char *const **hosts) {
  const predefine_ip_list_t *predef = svc(ctx) ? svc(ctx)->predef_ips : nullptr;
  if (!predef) return 0;
  const predef_one_typed_sel_area_domains_t &d =
      predef->default_domains_[ApDomainType_kReportEdgeAp];
  *hosts = d.domain_arr;
  return d.domain_arr ? d.domain_cnt : 0;
}

// The proxy's answer handed on to the selector's callback (argv: callback, its argument).
void dns_answer(bool destroyed, uint32_t, const char *host, int count,
                const kosu_sk_addrinfo_t *addrs, uintptr_t argc, uintptr_t *argv) {
  // A notice that the session was destroyed is not an answer and stops here. The count check
  // matches the two values that host_dns_register passes along.
  if (destroyed || argc < 2 || !argv) return;
  auto cb = reinterpret_cast<pelmo_dns_callback>(argv[0]);
  if (cb) cb(reinterpret_cast<void *>(argv[1]), host, count, addrs);
}

uint32_t host_dns_register(void *, const char *host, uint16_t port, pelmo_dns_callback cb,
                           void *arg) {
  dns_session_cfg_t cfg;
  // Zeroing gives the settings not named below a defined value of 0 or null.
  memset(&cfg, 0, sizeof(cfg));
  cfg.tag = const_cast<char *>("pelmo");
  cfg.host = const_cast<char *>(host);
  cfg.port = port;
  cfg.callback = dns_answer;
  // The proxy carries plain integers, so the callback and its argument travel as two uintptr_t
  // values, in the order in which dns_answer reads them back. The returned id is what unregister
  // and restart expect.
  return service_dns_proxy_register(&cfg, 2, reinterpret_cast<uintptr_t>(cb),
                                    reinterpret_cast<uintptr_t>(arg));
}
void host_dns_unregister(void *, uint32_t id) { service_dns_proxy_unregister(id); }
void host_dns_restart(void *, uint32_t id) { service_dns_proxy_restart(id); }

void host_on_select(void *ctx) {
  if (svc(ctx)) service_on_select_pelmo(svc(ctx));
}
bool host_network_available(void *) { return service_is_network_available(); }
bool host_has_ap(void *ctx) { return service_can_join_ap(svc(ctx)); }
void host_next_ap(void *ctx) { service_try_next_ap(svc(ctx)); }
const kosu_sk_addr_t *host_lbs_addr(void *ctx) { return service_get_cur_pelmo_lbs_addr(svc(ctx)); }
const char *host_app_id(void *ctx) { return svc(ctx) ? svc(ctx)->app_id : nullptr; }
const char *host_area_code(void *ctx) {
  const predefine_ip_list_t *predef = svc(ctx) ? svc(ctx)->predef_ips : nullptr;
  return predef ? predef->area_code_name_ : nullptr;
}

void host_send_lbs_request(void *ctx, const kosu_sk_addr_t *to, const PGetReportAPAddrsReq *req) {
  rtc_service_t *s = svc(ctx);
  if (!s) return;
  // This request leaves through pelmo_lbs_trans, while the reports themselves depend on
  // pelmo_trans.
  __service_send_typed_req(s, s->pelmo_lbs_trans, to, kServerTypeLbs, URI_PGetReportAPAddrsReq,
                           &PGetReportAPAddrsReq_struct_type, "PGetReportAPAddrsReq", req);
}

// The domain manager is handed out as an opaque pointer, and the selector must give it back to
// host_domain_close to have it destroyed. Null means there was no service to create it on.
void *host_domain_open(void *ctx, const char *tag, pelmo_addr_callback cb, void *cb_ctx) {
  return svc(ctx) ? domain_manager_create(svc(ctx), tag, cb_ctx, cb) : nullptr;
}
void host_domain_resolve(void *, void *domain, const kosu_sk_addr_t *addr) {
  domain_manager_resolve(static_cast<domain_manager_t *>(domain), addr, nullptr);
}
void host_domain_close(void *, void *domain) {
  domain_manager_destroy(static_cast<domain_manager_t *>(domain));
}

void host_on_lbs_error(void *ctx, uint32_t code) {
  // The access-point result code is translated into the service's own error codes first. The
  // channel is null because the failure concerns the service as a whole.
  service_on_error(svc(ctx), nullptr, ap_res_code_2_zeltu_code(static_cast<ap_res_code_t>(code)),
                   "GetReportAPAddrError");
}

uint64_t host_wall_ms(void *) { return kosu_time_ms(); }

ssize_t sender_send(void *ctx, const struct pelmo_report *report) {
  // Reports of a join made before the service sockets exist wait for their resend; the send's
  // error line stays for a service that has lost its transport.
  if (svc(ctx) && !svc(ctx)->pelmo_trans) return -1;
  return service_send_pelmo_report(svc(ctx), report);
}
uint32_t sender_vid(void *ctx) { return svc(ctx) ? svc(ctx)->vid : 0; }
// Works out how large a report payload may be from the network MTU and the room in the transport's
// buffer. Both are read afresh on each call, so the limit can change once a transport appears.
size_t sender_payload_limit(void *ctx) {
  const rtc_global_priv_cfg_t *cfg = rtc_global_priv_cfg_get();
  const int mtu = cfg ? cfg->zeltu_net_mtu : PELMO_DEFAULT_NET_MTU;
  // Without a transport the report can only wait; the limit is then the MTU's alone.
  const rtc_transport_t *t = svc(ctx) ? svc(ctx)->pelmo_trans : nullptr;
  // SIZE_MAX stands for no buffer bound and stays in place when there is no transport or it has no
  // data buffer.
  size_t buf = SIZE_MAX;
  // The reserved header takes its share of the buffer: a length of 1500 with a header of 100
  // leaves 1400. The comparison comes before the subtraction because these are unsigned sizes; a
  // header of 100 in a buffer of 80 gives 0 instead of wrapping to a huge value.
  if (t && t->m_data_buf)
    buf = t->m_data_buf_len > t->m_res_header_size ? t->m_data_buf_len - t->m_res_header_size : 0;
  return pelmo_payload_limit(mtu, buf);
}

}  // namespace

void service_pelmo_host(rtc_service_t *service, pelmo_host_t *out) {
  *out = pelmo_host_t{};
  // The table was cleared just above, so an entry not assigned here is null.
  out->ip_type = host_ip_type;
  out->domain_limit = host_domain_limit;
  out->report_hosts = host_report_hosts;
  out->dns_register = host_dns_register;
  out->dns_unregister = host_dns_unregister;
  out->dns_restart = host_dns_restart;
  out->on_select = host_on_select;
  out->network_available = host_network_available;
  out->has_ap = host_has_ap;
  out->next_ap = host_next_ap;
  out->lbs_addr = host_lbs_addr;
  out->app_id = host_app_id;
  out->area_code = host_area_code;
  out->send_lbs_request = host_send_lbs_request;
  out->domain_open = host_domain_open;
  out->domain_resolve = host_domain_resolve;
  out->domain_close = host_domain_close;
  out->on_lbs_error = host_on_lbs_error;
  out->wall_ms = host_wall_ms;
  // The table borrows the service pointer without owning it, so the service must outlive each user
  // of the table.
  out->ctx = service;
}

void service_pelmo_sender_ops(rtc_service_t *service, pelmo_service_ops_t *out) {
  *out = pelmo_service_ops_t{};
  out->send = sender_send;
  out->vid = sender_vid;
  out->payload_limit = sender_payload_limit;
  out->ctx = service;
}
