/* Hostile report-side datagrams: acknowledgements through the sender's check into the report
 * sender, report look-up answers through the unmarshaller into the selector, and report
 * datagrams into testnet's report server (the first byte picks). Pending reports may only go,
 * never grow, and every server kept must be a whole IPv4 address. */
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kosu_marshalling.h"
#include "kosu_psb.h"
#include "netc.h"
#include "pelmo_host.h"
#include "pelmo_lbs_client.h"
#include "pelmo_selector.h"
#include "pelmo_service.h"
#include "testnet/testnet_report.h"
#include "wev_ap.h"

namespace {

ssize_t take(void *, const struct pelmo_report *) { return 1; }
uint32_t zero(void *) { return 0; }
size_t limit(void *) { return 1352; }

void acknowledgement(const uint8_t *d, size_t n) {
  pelmo_service_ops_t ops = {take, zero, limit, nullptr};
  pelmo_service_t *pelmo = pelmo_service_create(&ops);
  const uint8_t body[4] = {1, 2, 3, 4};
  const pelmo_report_stamp_t stamp = {1000, 0};
  for (int i = 0; i < 8; i++)
    pelmo_service_send_report_data(pelmo, &stamp, 1, PRT_PROTOBUF, PRL_HIGH, "Event", body, 4);
  std::vector<uint8_t> in(d, d + n);
  const kosu_ts_t now = 2000;
  pelmo_service_handle_packet(pelmo, "fuzz", in.data(), in.size(), &now);
  if (pelmo->sent_reports.count > 8) abort();
  pelmo_service_destroy(pelmo);
}

void lookup_answer(const uint8_t *d, size_t n) {
  pelmo_host_t host = {};
  host.ip_type = [](void *) { return IP_TYPE_IPV4; };
  pelmo_selector_t *sel = pelmo_selector_create(&host, nullptr);
  std::vector<uint8_t> in(d, d + n);
  kosu_psb_t *p = kosu_alloc_user_psb(in.data(), in.size());
  kosu_psb_put(p, in.size());
  PGetReportAPAddrsRes res;
  kosu_init_typed_obj(&PGetReportAPAddrsRes_struct_type, &res);
  if (kosu_unmarshal(&PGetReportAPAddrsRes_struct_type, &res, p) >= 0) {
    kosu_sk_addr_t lbs;
    memset(&lbs, 0, sizeof(lbs));
    kosu_ip_sk_addr_from_string(&lbs, "127.0.0.1", 9700);
    pelmo_lbs_client_remember(sel->pelmo_lbs, &lbs, res.opid);  // reach past the request check
    const kosu_ts_t now = 1;
    pelmo_lbs_on_PGetReportAPAddrsRes(sel, "fuzz", &lbs, &res, &now);
    pelmo_server_t *s;
    list_for_each_entry(s, &sel->all_servers.head, link) if (netc_get_ip_type(&s->addr) != 1)
        abort();
    for (int i = 0; i < 4; i++) pelmo_selector_select_next(sel);
  }
  kosu_fini_typed_obj(&PGetReportAPAddrsRes_struct_type, &res);
  kosu_free_psb_list(p);
  pelmo_selector_destroy(sel);
}

void report_server(const uint8_t *d, size_t n) {
  static testnet_report_t *rep = testnet_report_create();
  uint8_t out[64];
  ssize_t r = testnet_report_handle(rep, d, n, out, sizeof(out));
  if (r != 0 && r != 20) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  switch (data[0] % 3) {
    case 0:
      acknowledgement(data + 1, size - 1);
      break;
    case 1:
      lookup_answer(data + 1, size - 1);
      break;
    default:
      report_server(data + 1, size - 1);
      break;
  }
  return 0;
}
