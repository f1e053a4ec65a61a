// The report-server selector through a fake host table: ranking by type, moving on, the
// look-up answer's checks, the look-up cadence and network changes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "kosu_mm.h"
#include "netc.h"
#include "pelmo_host.h"
#include "pelmo_lbs_client.h"
#include "pelmo_selector.h"
#include "wev_ap.h"

namespace {

kosu_sk_addr_t Addr(const char *ip, uint16_t port = 6080) {
  kosu_sk_addr_t a;
  memset(&a, 0, sizeof(a));
  kosu_ip_sk_addr_from_string(&a, ip, port);
  return a;
}

std::string Used(pelmo_selector_t *sel) {
  const kosu_sk_addr_t *a = pelmo_selector_get_used(sel);
  if (!a) return "";
  char buf[64];
  netc_get_addr_str(a, buf, sizeof(buf));
  return buf;
}

// What the selector asked of its host, and what the host answers.
struct FakeHost {
  network_ip_type_e ip_type = IP_TYPE_IPV4;
  bool domain_limit = false;
  std::vector<uint32_t> lbs_errors;
  kosu_sk_addr_t lbs = Addr("127.0.0.5", 9700);
  int next_ap = 0;
  uint64_t wall_ms = 1766000000000;
  struct Request {
    std::string to, key, area;
    uint32_t flag;
    uint64_t opid;
  };
  std::vector<Request> requests;
};

FakeHost *fake(void *ctx) { return static_cast<FakeHost *>(ctx); }

class SelectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pelmo_host_t host = {};
    host.ip_type = [](void *ctx) { return static_cast<FakeHost *>(ctx)->ip_type; };
    host.domain_limit = [](void *ctx) { return static_cast<FakeHost *>(ctx)->domain_limit; };
    host.on_lbs_error = [](void *ctx, uint32_t code) { fake(ctx)->lbs_errors.push_back(code); };
    host.network_available = [](void *) { return true; };
    host.has_ap = [](void *) { return true; };
    host.next_ap = [](void *ctx) { fake(ctx)->next_ap++; };
    host.lbs_addr = [](void *ctx) { return static_cast<const kosu_sk_addr_t *>(&fake(ctx)->lbs); };
    host.app_id = [](void *) { return "app-id"; };
    host.area_code = [](void *) { return "GLOBAL"; };
    host.wall_ms = [](void *ctx) { return fake(ctx)->wall_ms; };
    host.send_lbs_request = [](void *ctx, const kosu_sk_addr_t *to,
                               const PGetReportAPAddrsReq *req) {
      char key[64], area[64] = "";
      kosu_dynamic_string_strcpy_out(key, sizeof(key), &req->key);
      if (req->detail.count > 0) {
        const auto *d = static_cast<const i32_str_pair_t *>(req->detail.values);
        kosu_dynamic_string_strcpy_out(area, sizeof(area), &d[0].str);
      }
      char dst[64];
      netc_get_addr_str(to, dst, sizeof(dst));
      fake(ctx)->requests.push_back({dst, key, area, req->flag, req->opid});
    };
    host.ctx = &host_;
    sel_ = pelmo_selector_create(&host, nullptr);
    ASSERT_NE(sel_, nullptr);
  }
  void TearDown() override { pelmo_selector_destroy(sel_); }
  void Add(const char *ip, server_type_t type) {
    kosu_sk_addr_t a = Addr(ip);
    pelmo_selector_add(sel_, &a, nullptr, type);
  }

  // A look-up answer with these raw IP byte strings (port 6080 each), from the look-up
  // server unless from says otherwise.
  void Answer(uint64_t opid, uint32_t flag, const std::vector<std::vector<uint8_t>> &ips,
              uint32_t code = 0, const kosu_sk_addr_t *from = nullptr) {
    PGetReportAPAddrsRes res;
    kosu_init_typed_obj(&PGetReportAPAddrsRes_struct_type, &res);
    res.code = code;
    res.flag = flag;
    res.opid = opid;
    for (const auto &ip : ips) {
      ap_addr_info_v2 e;
      memset(&e, 0, sizeof(e));
      kosu_dynamic_bytes_copy_data(&e.ip, ip.data(), ip.size());
      e.port = 6080;
      kosu_dynamic_array_add_elems(&res.addresses, &e, sizeof(e), 1);
    }
    const kosu_ts_t now = 1;
    pelmo_lbs_on_PGetReportAPAddrsRes(sel_, "127.0.0.5:9700", from ? from : &host_.lbs, &res, &now);
    kosu_fini_typed_obj(&PGetReportAPAddrsRes_struct_type, &res);
  }

  FakeHost host_;
  pelmo_selector_t *sel_ = nullptr;
};

TEST_F(SelectorTest, NoSourceNoServer) {
  EXPECT_EQ(pelmo_selector_get_used(sel_), nullptr);
  EXPECT_EQ(pelmo_selector_select_next(sel_), nullptr);
}

TEST_F(SelectorTest, HigherTypeWinsAndNextWalksAllTypesInTurn) {
  Add("127.0.0.9", SERVER_TYPE_DEF_NAME);
  EXPECT_EQ(Used(sel_), "127.0.0.9");
  Add("127.0.0.1", SERVER_TYPE_WEV);  // replaces the built-in one at once
  EXPECT_EQ(Used(sel_), "127.0.0.1");
  Add("127.0.0.2", SERVER_TYPE_WEV);  // same type: the one in use stays
  EXPECT_EQ(Used(sel_), "127.0.0.1");
  std::vector<std::string> walk;
  for (int i = 0; i < 3; i++) {
    pelmo_selector_select_next(sel_);
    walk.push_back(Used(sel_));
  }
  EXPECT_EQ(walk, (std::vector<std::string>{"127.0.0.2", "127.0.0.9", "127.0.0.1"}));
}

TEST_F(SelectorTest, OtherFamilyAndDuplicatesAddNothing) {
  Add("::1", SERVER_TYPE_DEF_NAME);
  EXPECT_EQ(pelmo_selector_get_used(sel_), nullptr);
  Add("127.0.0.1", SERVER_TYPE_WEV);
  Add("127.0.0.1", SERVER_TYPE_WEV);
  Add("127.0.0.1", SERVER_TYPE_DEF_NAME);  // the same address from another source is its own
  EXPECT_EQ(sel_->all_cnts[SERVER_TYPE_WEV], 1);
  EXPECT_EQ(sel_->all_cnts[SERVER_TYPE_DEF_NAME], 1);
  EXPECT_EQ(sel_->avails.count, 2u);
}

TEST_F(SelectorTest, LookUpAnswerNeedsAnOutstandingRequestAndTheReportFlag) {
  const std::vector<uint8_t> one = {127, 0, 0, 1}, two = {127, 0, 0, 2}, six = {1, 2, 3, 4, 5, 6};
  Answer(42, PELMO_LBS_FLAG_REPORT, {one});  // nobody asked
  EXPECT_EQ(pelmo_selector_get_used(sel_), nullptr);
  pelmo_lbs_client_remember(sel_->pelmo_lbs, &host_.lbs, 42);
  Answer(42, 16, {one});  // not report addresses
  EXPECT_EQ(pelmo_selector_get_used(sel_), nullptr);
  Answer(42, PELMO_LBS_FLAG_REPORT, {six, two, one, two});  // a 6-byte IP is skipped
  EXPECT_EQ(Used(sel_), "127.0.0.2");
  EXPECT_EQ(sel_->all_cnts[SERVER_TYPE_WEV], 2);
  EXPECT_EQ(netc_get_addr_port(pelmo_selector_get_used(sel_)), 6080);
  Answer(42, PELMO_LBS_FLAG_REPORT, {{127, 0, 0, 3}});  // the request was answered already
  EXPECT_EQ(sel_->all_cnts[SERVER_TYPE_WEV], 2);
  pelmo_lbs_client_remember(sel_->pelmo_lbs, &host_.lbs, 43);
  Answer(43, PELMO_LBS_FLAG_REPORT, {one}, 5);  // an error code goes to the host, not a server
  EXPECT_EQ(host_.lbs_errors, std::vector<uint32_t>{5});
  EXPECT_EQ(sel_->all_cnts[SERVER_TYPE_WEV], 2);
}

// The answer's opid is not relied on: any opid from the server asked answers the look-up once;
// from another host or port it answers nothing.
TEST_F(SelectorTest, LookUpAnswerMatchesByServerNotOpid) {
  const kosu_sk_addr_t other_ip = Addr("127.0.0.6", 9700), other_port = Addr("127.0.0.5", 9701);
  struct Case {
    const char *name;
    bool echo;  // the request's own opid, else opid below
    uint64_t opid;
    const kosu_sk_addr_t *from;
    bool counts;
  } cases[] = {
      {"zero", false, 0, nullptr, true},
      {"echoed", true, 0, nullptr, true},
      {"other", false, 77, nullptr, true},
      {"zero from another host", false, 0, &other_ip, false},
      {"echoed from another host", true, 0, &other_ip, false},
      {"echoed from another port", true, 0, &other_port, false},
  };
  for (const Case &c : cases) {
    TearDown();
    SetUp();
    host_.requests.clear();
    pelmo_selector_request_lbs(sel_);
    ASSERT_EQ(host_.requests.size(), 1u) << c.name;
    const uint64_t opid = c.echo ? host_.requests[0].opid : c.opid;
    Answer(opid, PELMO_LBS_FLAG_REPORT, {{127, 0, 0, 1}}, 0, c.from);
    Answer(opid, PELMO_LBS_FLAG_REPORT, {{127, 0, 0, 2}}, 0, c.from);  // a second answer
    // The look-up is still waiting only if neither counted.
    Answer(opid, PELMO_LBS_FLAG_REPORT, {{127, 0, 0, 3}});
    EXPECT_EQ(sel_->all_cnts[SERVER_TYPE_WEV], 1) << c.name;
    EXPECT_EQ(Used(sel_), c.counts ? "127.0.0.1" : "127.0.0.3") << c.name;
  }
}

}  // namespace

namespace {

// The 1000 ms timer on a fake clock: a look-up every 2000 ms while it has given nothing, the
// access point moved on after six unanswered ones, silence once one server came from it.
TEST_F(SelectorTest, LookUpCadenceOnTheTimer) {
  std::vector<std::pair<kosu_ts_t, int>> steps;
  const kosu_ts_t t0 = 100000;
  for (kosu_ts_t t = t0; t < t0 + 16000; t += 1000) {
    const pelmo_lbs_step_t s = pelmo_selector_lbs_step(sel_, t, true, true);
    if (s != PELMO_LBS_WAIT) steps.push_back({t - t0, s});
  }
  const std::vector<std::pair<kosu_ts_t, int>> want = {
      {0, 1}, {2000, 1}, {4000, 1}, {6000, 1}, {8000, 1}, {10000, 1}, {12000, 2}, {14000, 1}};
  EXPECT_EQ(steps, want);
  EXPECT_EQ(pelmo_selector_lbs_step(sel_, t0 + 16000, false, true), PELMO_LBS_WAIT);  // no network
  EXPECT_EQ(pelmo_selector_lbs_step(sel_, t0 + 18000, true, false), PELMO_LBS_WAIT);  // no AP
  Add("127.0.0.9", SERVER_TYPE_DEF_NAME);
  EXPECT_EQ(pelmo_selector_lbs_step(sel_, t0 + 20000, true, true), PELMO_LBS_REQUEST);
  Add("127.0.0.1", SERVER_TYPE_WEV);
  pelmo_selector_select_next(sel_);  // the watch may move to the built-in one: still silent
  EXPECT_EQ(pelmo_selector_lbs_step(sel_, t0 + 22000, true, true), PELMO_LBS_WAIT);
}

// The timer's work through the host: look-up requests to the access point's look-up address
// with the app id and area, the access point moved on after six unanswered ones; an answer
// to the last request is taken.
TEST_F(SelectorTest, TimerAsksTheLookUpThroughTheHost) {
  uintptr_t argv[1] = {reinterpret_cast<uintptr_t>(sel_)};
  const kosu_ts_t t0 = 100000;
  for (kosu_ts_t t = t0; t <= t0 + 12000; t += 1000) pelmo_selector_on_timer(0, &t, 1, argv);
  ASSERT_EQ(host_.requests.size(), 7u);
  EXPECT_EQ(host_.next_ap, 1);
  const FakeHost::Request &r = host_.requests.back();
  EXPECT_EQ(r.to, "127.0.0.5");
  EXPECT_EQ(r.key, "app-id");
  EXPECT_EQ(r.area, "GLOBAL");
  EXPECT_EQ(r.flag, static_cast<uint32_t>(PELMO_LBS_FLAG_REPORT));
  EXPECT_EQ(host_.requests.front().opid, 1766000000000u) << "the host's wall clock";
  EXPECT_EQ(r.opid, 1766000000006u) << "one clock reading, still one id per request";
  Answer(r.opid, PELMO_LBS_FLAG_REPORT, {{127, 0, 0, 1}});
  EXPECT_EQ(Used(sel_), "127.0.0.1");
}

TEST_F(SelectorTest, NetworkChangeKeepsOrForgetsServers) {
  Add("127.0.0.1", SERVER_TYPE_WEV);
  pelmo_selector_on_network_changed(sel_, NETWORK_EVENT_CHANGE, IP_TYPE_IPV4, IP_TYPE_IPV4);
  pelmo_selector_on_network_changed(sel_, NETWORK_EVENT_UP, IP_TYPE_IPV4,
                                    IP_TYPE_IPV6);  // only changes count
  EXPECT_EQ(Used(sel_), "127.0.0.1");
  host_.domain_limit = true;  // host names derive from addresses: start again
  pelmo_selector_on_network_changed(sel_, NETWORK_EVENT_CHANGE, IP_TYPE_IPV4, IP_TYPE_IPV4);
  EXPECT_EQ(pelmo_selector_get_used(sel_), nullptr);
  host_.domain_limit = false;
  Add("127.0.0.1", SERVER_TYPE_WEV);
  pelmo_selector_on_network_changed(sel_, NETWORK_EVENT_CHANGE, IP_TYPE_IPV4, IP_TYPE_IPV6);
  EXPECT_EQ(pelmo_selector_get_used(sel_), nullptr);
  EXPECT_EQ(sel_->all_cnts[SERVER_TYPE_WEV], 0);
}

}  // namespace
