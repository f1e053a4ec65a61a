/* Feeds hostile access-point and dispatch answers to the service and a channel waiting for
 * them: the address replies (p2p and messaging, matched against the requests this input
 * made), the report-server look-up, the generic answer, the account registrations' answers
 * to the account client, and the dispatch reply through the dispatch client's entry (from its
 * server or from elsewhere). The first byte picks the channel's state; then records
 *   [op][step][body length][body...]
 * where the op picks the answer or a local action (an address request, an account
 * registration, the account client's resend pass). Nothing is sent: the service has no
 * access-point transport and the account client's queries land in the harness, which keeps
 * their ids so an answer can name one. The channel never logs in and the service has no
 * messaging manager, so no address from an answer is ever dialled. */
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ap_client.h"
#include "ap_selector.h"
#include "fuzz/fuzz_block.h"
#include "kosu_mm.h"
#include "kosu_mpq.h"
#include "kosu_psb.h"
#include "mabe_client.h"
#include "predefine_ip_list.h"
#include "rtc_channel.h"
#include "transport.h"
#include "user_account_cli.h"
#include "wev_ap.h"
#include "tests/common/fake_channel.h"

namespace {

constexpr size_t kMaxRecords = 32;

int sink(rtc_channel_t *, uint16_t, uint16_t, const kosu_type_info_t *, const void *, int) {
  return 1;
}
void on_error(connection_id_t, int, const char *) {}
void noop(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *) {}

kosu_sk_addr_t addr_of(const char *ip, uint16_t port) {
  kosu_sk_addr_t a;
  memset(&a, 0, sizeof(a));
  a.in.sin_family = AF_INET;
  a.in.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.in.sin_addr);
  return a;
}

rtc_service_t *g_svc;
kosu_psb_t *g_psb;
ap_selector_t g_sel;
ap_server_t g_used;
kosu_sk_addr_t g_ap, g_other;

// The opids of the account client's queries, newest last.
std::vector<uint64_t> g_opids;
int send_query(void *, const PRegisterUserNameReq *req) {
  if (g_opids.size() >= 64) g_opids.erase(g_opids.begin());
  g_opids.push_back(req->opid);
  return 1;
}
void on_registered(void *, const char *uname, uint32_t) {
  if (!uname) abort();
}
constexpr user_account_cli_ops_t kUaOps = {send_query, on_registered};

void setup_once() {
  g_svc = &fake_channel::service(RTC_LOG_DEBUG, sink)->svc;
  g_svc->handler.on_error = on_error;
  g_svc->predef_ips = predefine_ip_list_create(AREA_CODE_CN, false);
  strcpy(g_svc->service_uuid, "0123456789abcdef0123456789abcdef");
  g_svc->app_id = "app";  // as the golden answers name it
  g_svc->timer_mgr = timer_proxy_mgr_create(nullptr, static_cast<kosu_timer_t>(-1), false);
  g_ap = addr_of("127.0.0.3", 8000);
  g_other = addr_of("127.0.0.4", 8000);
  memset(&g_sel, 0, sizeof(g_sel));
  rtc_list_init(&g_sel.all_servers);
  rtc_list_init(&g_sel.avails);
  g_sel.used = &g_used;
  g_sel.ap_comm = g_sel.ap_mabe = g_sel.ap_pelmo_lbs = g_ap;
  g_svc->ap_selector = &g_sel;
  g_psb = kosu_alloc_user_psb(nullptr, 0);
  if (!g_svc->predef_ips || !g_svc->timer_mgr || !g_psb) abort();
}

struct Reader {
  const uint8_t *p;
  size_t n;
  uint8_t u8() { return n ? (n--, *p++) : 0; }
};

const char *name_of(uint8_t k) {
  static const char *const kNames[] = {"room-7", "alice", "bob", "", "c"};
  return kNames[k % 5];
}

// A body at a handler: the psb holds it past the header.
void at_handler(void (*h)(rtc_service_t *, const char *, const kosu_sk_addr_t *, kosu_psb_t *,
                          const kosu_ts_t *),
                const kosu_sk_addr_t *from, Reader r) {
  fuzz::Block blk(r.p, r.n);
  kosu_psb_attach_buf(g_psb, blk.data(), r.n);
  kosu_psb_put(g_psb, r.n);
  const kosu_ts_t now = fake_channel::now_ms.load();
  h(g_svc, "127.0.0.3", from, g_psb, &now);
  kosu_psb_attach_buf(g_psb, nullptr, 0);
}

// A body whose opid (at offset 4) names one of the account client's queries by index.
void name_opid(Reader &r, std::vector<uint8_t> &b) {
  b.assign(r.p, r.p + r.n);
  if (b.size() >= 12 && b[4] < g_opids.size())
    memcpy(b.data() + 4, &g_opids[g_opids.size() - 1 - b[4]], 8);
  r.p = b.data();
}

enum Op : uint8_t {
  kAddrRes,
  kReportRes,
  kRegisterRes,
  kGeneric,
  kCcga,
  kCcgaElsewhere,
  kAskAddr,
  kRegister,
  kUaTimer,
  kOpCount
};

void record(rtc_channel_t *ch, mabe_client_t *mabe, rtc_transport_t *trans, uint8_t op, Reader r) {
  switch (op % kOpCount) {
    case kAddrRes:
      at_handler(handle_PGetAPAddrsRes8_packet, op & 0x80 ? &g_other : &g_ap, r);
      return;
    case kReportRes:
      at_handler(handle_PGetReportAPAddrsRes_packet, &g_ap, r);
      return;
    case kRegisterRes: {
      std::vector<uint8_t> b;
      name_opid(r, b);
      at_handler(handle_PRegisterUserNameRes_packet, &g_ap, r);
      return;
    }
    case kGeneric:
      at_handler(handle_PApGenericResponse_packet, &g_ap, r);
      return;
    case kCcga:
    case kCcgaElsewhere: {
      // [length][server type 0][uri 43] around the fuzzed body, as the dispatch server sends.
      constexpr size_t kMax = 512;
      const size_t n = r.n < kMax - WEV_HEADER_SIZE ? r.n : kMax - WEV_HEADER_SIZE;
      const size_t total = WEV_HEADER_SIZE + n;
      fuzz::Block blk(total);
      uint8_t *d = blk.data();
      d[0] = static_cast<uint8_t>(total), d[1] = static_cast<uint8_t>(total >> 8);
      d[2] = 0, d[3] = 0;
      d[4] = URI_PCreateChannelAndGetAddrs_Res_v5, d[5] = 0;
      if (n) memcpy(d + WEV_HEADER_SIZE, r.p, n);
      __mabe_client_on_data(trans, d, total, op % kOpCount == kCcga ? &mabe->req_dst : &g_other);
      (void)ch;
      return;
    }
    case kAskAddr: {
      const uint8_t k = r.u8();
      const uint32_t flag = k & 1 ? AP_ADDRESS_TYPE_RTM : AP_ADDRESS_TYPE_P2P;
      const kosu_ts_t now = fake_channel::now_ms.load();
      ap_require_in_call_address_request(g_svc, name_of(k >> 1), k & 0x40 ? "alice" : nullptr,
                                         k & 0x80 ? fake_channel::kLocalUid : 0, nullptr, flag,
                                         &now);
      return;
    }
    case kRegister: {
      const uint8_t k = r.u8();
      std::string name = k < 0xF0 ? name_of(k) : std::string(r.p, r.p + r.n);
      user_account_cli_register(g_svc->ua_cli, "sid", name.c_str());
      return;
    }
    default:
      user_account_cli_on_timer(g_svc->ua_cli);
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (setup_once(), true);
  (void)ready;
  if (size < 1 || size > 8192) return 0;
  ap_client_forget_requests();
  g_opids.clear();
  g_svc->ua_cli = user_account_cli_create_with_ops(g_svc, &kUaOps, nullptr);
  if (!g_svc->ua_cli) abort();
  rtc_channel_t *ch = fake_channel::new_joined_record(g_svc);
  fake_channel::make_parts(ch);
  ch->join.name = kosu_strdup("c");  // the channel the golden address reply names
  // Joined, or logging in: a channel still waiting for the dispatch reply would log in with
  // the reply's edge servers, which are fuzzed addresses.
  ch->join.state = data[0] & 1 ? cst_w_dek_login_res : cst_joined;
  mabe_client_t *mabe = static_cast<mabe_client_t *>(kosu_calloc(1, sizeof(mabe_client_t)));
  mabe->cfg_.context = ch;
  rtc_list_init(&mabe->to_ap_wanips);
  rtc_list_init(&mabe->to_dek_wanips);
  rtc_list_init(&mabe->client_wanips);
  kosu_dynamic_array_init(&mabe->isp);
  mabe->req_dst = g_ap;
  rtc_transport_t trans;
  memset(&trans, 0, sizeof(trans));
  trans.m_context = mabe;
  trans.m_data_psb = kosu_alloc_user_psb(nullptr, 0);
  Reader in{data + 1, size - 1};
  for (size_t rec = 0; rec < kMaxRecords && in.n >= 3; rec++) {
    const uint8_t op = in.u8(), step = in.u8(), len = in.u8();
    const size_t blen = len < in.n ? len : in.n;
    Reader body{in.p, blen};
    in.p += blen, in.n -= blen;
    if (ch->join.state == cst_w_mabe_ccga_res) ch->join.state = cst_joined;
    record(ch, mabe, &trans, op, body);
    fake_channel::now_ms += step * 100u;
  }
  kosu_free_psb_list(trans.m_data_psb);
  mabe->trans_ = nullptr;
  mabe_client_destroy(mabe);
  rtc_list_del(&g_svc->channels, &ch->node);
  service_delete_channel(g_svc, ch);
  user_account_cli_destroy(g_svc->ua_cli);
  g_svc->ua_cli = nullptr;
  if (kosu_mpq_call(g_svc->cb_q, -1, "flush", noop, 0) != 0) abort();
  return 0;
}
