// The access-point selector on a fake clock: origin ranks, the 2000 ms freeze, the upgrade
// from a built-in address to a host-name candidate, moving on, and restarts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

#include "ap_selector.h"
#include "kosu_time.h"
#include "netc.h"
#include "predefine_ip_list.h"
#include "rtc_priv_cfg.h"
#include "timer_proxy_manager.h"
#include "tests/common/fake_service.h"

namespace {

// Drives the selector by hand: g_fake_ms stands behind the tick source, and the test itself runs
// the timers after moving it. Name answers go straight into the selector's callback, and the
// candidate list and the choice are read back as text. The service and its configuration shape the
// candidates at creation, so tests set them before they create a selector. A choice is held for a
// while, and the freeze test checks when a better candidate may replace it.
uint64_t g_fake_ms = 0;
uint64_t fake_ns() { return g_fake_ms * 1000000ull; }

std::string text_of(const kosu_sk_addr_t *a) {
  if (!a) return "";
  char buf[64];
  netc_get_addr_str(a, buf, sizeof(buf));
  return std::string(buf) + ":" + std::to_string(netc_get_addr_port(a));
}

kosu_sk_addrinfo_t answer(const char *ip, uint16_t port) {
  kosu_sk_addrinfo_t ai;
  memset(&ai, 0, sizeof(ai));
  kosu_ip_sk_addr_from_string(&ai.sk_addr, ip, port);
  // Taken from the parsed address, so "::1" is marked IPv6 and can be told from the service's
  // family.
  ai.sk_af = ai.sk_addr.sa.sa_family;
  return ai;
}

class ApSelectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set for every test, because the clock is a global that an earlier test may have moved on.
    g_fake_ms = 100000;
    kosu_tick_set_source(fake_ns);
    fake_.Reset();
    service_.ip_type = IP_TYPE_IPV4;
    service_.timer_mgr = timer_proxy_mgr_create(&service_, -1, false);
    // Built-in CN row: two addresses, so the order of candidates shows.
    memset(ips_, 0, sizeof(ips_));
    memset(domains_, 0, sizeof(domains_));
    ips_[0].areas_ips[0] = {AREA_CODE_CN, 2, {"127.0.10.1", "127.0.10.2"}};
    // Marked as IPv6 but left without addresses, which the test of an IP type change relies on.
    ips_[1].ip_type = ApIpType_kNormalIpv6;
    domains_[0].areas_domains[0] = {AREA_CODE_CN, 1, {"localhost"}};
    service_.predef_ips = predefine_ip_list_create_from(AREA_CODE_CN, false, ips_, domains_, 1);
  }
  void TearDown() override {
    ap_selector_destroy(sel_);
    predefine_ip_list_destroy(service_.predef_ips);
    timer_proxy_mgr_destroy(service_.timer_mgr);
    for (int i = 0; i < cfg_.local_ap.ip_list_size; i++) free(cfg_.local_ap.ip_list[i]);
    kosu_tick_set_source(nullptr);
  }
  // Adds copies that cfg_ owns and TearDown frees. Call it before creating the selector, as the
  // tests do, so that the entries can become candidates.
  void configure(std::vector<const char *> ips, local_proxy_mode_e mode) {
    cfg_.local_ap.is_set = true;
    cfg_.local_ap.mode = mode;
    for (const char *ip : ips) cfg_.local_ap.ip_list[cfg_.local_ap.ip_list_size++] = strdup(ip);
  }
  // Timers are checked once, at the end of the jump and with the time in milliseconds; a test that
  // cares about a point in between needs two calls.
  void advance(uint64_t ms) {
    g_fake_ms += ms;
    const kosu_ts_t now = g_fake_ms;
    timer_proxy_mgr_check(service_.timer_mgr, &now);
  }
  // Calls the resolver callback with the two arguments it unpacks, the selector and the origin in
  // this order. It runs at once, so the result can be read on return.
  void dns_answer(server_type_t origin, std::vector<kosu_sk_addrinfo_t> addrs) {
    uintptr_t argv[2] = {reinterpret_cast<uintptr_t>(sel_), static_cast<uintptr_t>(origin)};
    _ap_sel_dns_callback(false, 1, "localhost", static_cast<int>(addrs.size()), addrs.data(), 2,
                         argv);
  }
  // Gives origin number and address in list order, so a comparison also checks the ranking.
  std::vector<std::string> avails() {
    std::vector<std::string> out;
    ap_server_t *s;
    list_for_each_entry(s, &sel_->avails.head, node) {
      out.push_back(std::to_string(s->type) + "/" + text_of(&s->addr));
    }
    return out;
  }
  std::string used() { return text_of(ap_selector_get_comm(sel_)); }

  FakeService fake_;
  rtc_service_t &service_ = fake_.svc;
  rtc_global_priv_cfg_t &cfg_ = fake_.cfg;
  predef_one_typed_all_area_ips_t ips_[ApIpType_kCount];
  predef_one_typed_all_area_domains_t domains_[ApDomainType_kCount];
  ap_selector_t *sel_ = nullptr;
};

TEST_F(ApSelectorTest, BuiltInAddressesServeAtOnceWithDerivedPorts) {
  sel_ = ap_selector_create(&service_);
  ASSERT_NE(nullptr, sel_);
  EXPECT_EQ((std::vector<std::string>{"0/127.0.10.1:8000", "0/127.0.10.2:8000"}), avails());
  EXPECT_EQ("127.0.10.1:8000", used());
  EXPECT_EQ("127.0.10.1:8000", text_of(ap_selector_get_mabe(sel_)));
  EXPECT_EQ("127.0.10.1:9700", text_of(ap_selector_get_pelmo_lbs(sel_)));
  EXPECT_TRUE(sel_->delay_used_change);
}

// Configured addresses outrank built-in ones; LocalOnly keeps nothing else.
TEST_F(ApSelectorTest, OriginRanks) {
  struct {
    local_proxy_mode_e mode;
    std::vector<std::string> avails;
  } cases[] = {
      {ConnectivityFirst, {"3/127.0.20.1:8000", "0/127.0.10.1:8000", "0/127.0.10.2:8000"}},
      {LocalOnly, {"3/127.0.20.1:8000"}},
  };
  for (const auto &c : cases) {
    // Frees the strings of the case before; the memset that follows sets the count to 0 and would
    // lose them.
    for (int i = 0; i < cfg_.local_ap.ip_list_size; i++) free(cfg_.local_ap.ip_list[i]);
    memset(&cfg_.local_ap, 0, sizeof(cfg_.local_ap));
    configure({"127.0.20.1", "not-an-address"}, c.mode);
    ap_selector_destroy(sel_);
    sel_ = ap_selector_create(&service_);
    ASSERT_NE(nullptr, sel_);
    EXPECT_EQ(c.avails, avails()) << c.mode;
    EXPECT_EQ("127.0.20.1:8000", used());
    // The unreadable text made no candidate, so only one of the two configured entries counts.
    EXPECT_EQ(1, sel_->all_cnts[SERVER_TYPE_CFG_IP]);
  }
}

// A host-name candidate found while a built-in address is frozen in use waits for the freeze;
// then the built-in address leaves avails and the name-based one is chosen.
TEST_F(ApSelectorTest, FreezeThenUpgradeToNameCandidate) {
  sel_ = ap_selector_create(&service_);
  ASSERT_EQ("127.0.10.1:8000", used());
  advance(500);
  dns_answer(SERVER_TYPE_DEF_NAME, {answer("127.0.30.1", 8000)});
  EXPECT_EQ("127.0.10.1:8000", used());
  EXPECT_EQ("1/127.0.30.1:8000", avails().front());
  advance(1000);  // 1500 ms after the choice
  EXPECT_EQ("127.0.10.1:8000", used());
  // 500 + 1000 + 1000 ms is past the 2000 ms freeze, so the timer run in this step makes the
  // change.
  advance(1000);  // 2500 ms
  EXPECT_EQ("127.0.30.1:8000", used());
  EXPECT_EQ((std::vector<std::string>{"1/127.0.30.1:8000", "0/127.0.10.2:8000"}), avails());
  // The new choice is frozen again, and a second answer with the same address adds nothing.
  EXPECT_TRUE(sel_->delay_used_change);
  dns_answer(SERVER_TYPE_DEF_NAME, {answer("127.0.30.1", 8000)});
  EXPECT_EQ(1, sel_->all_cnts[SERVER_TYPE_DEF_NAME]);
}

// With no address in use there is no freeze to wait for: the first fitting answer is chosen
// without any advance of the clock.
TEST_F(ApSelectorTest, NameAnswerWithNothingInUseIsTakenAfterFreezeOnly) {
  configure({}, LocalOnly);
  sel_ = ap_selector_create(&service_);
  EXPECT_EQ(nullptr, ap_selector_get_used(sel_));
  EXPECT_EQ(nullptr, ap_selector_get_mabe(sel_));
  dns_answer(SERVER_TYPE_CFG_NAME, {answer("127.0.40.1", 9000), answer("::1", 9000)});
  // The IPv6 answer does not fit an IPv4 service.
  EXPECT_EQ((std::vector<std::string>{"4/127.0.40.1:9000"}), avails());
  EXPECT_EQ("127.0.40.1:9000", used());
  // This port does not come from the answer: 9000 stays with the general address, while 8000 is
  // used here.
  EXPECT_EQ("127.0.40.1:8000", text_of(ap_selector_get_mabe(sel_)));
}

TEST_F(ApSelectorTest, SelectNextAlternatesAndKeepsASingleOne) {
  sel_ = ap_selector_create(&service_);
  EXPECT_EQ("127.0.10.1:8000", used());
  ap_selector_select_next(sel_);
  EXPECT_EQ("127.0.10.2:8000", used());
  ap_selector_select_next(sel_);
  EXPECT_EQ("127.0.10.1:8000", used());

  ap_selector_destroy(sel_);
  configure({"127.0.20.1"}, LocalOnly);
  sel_ = ap_selector_create(&service_);
  // With one candidate the step lands on it again instead of leaving nothing in use.
  ap_selector_select_next(sel_);
  EXPECT_EQ("127.0.20.1:8000", used());
}

TEST_F(ApSelectorTest, DomainLimitAddsNoAddressCandidates) {
  // Without this flag the same settings give three candidates, as the rank test shows.
  service_.domain_limit = true;
  configure({"127.0.20.1"}, ConnectivityFirst);
  sel_ = ap_selector_create(&service_);
  EXPECT_TRUE(avails().empty());
  EXPECT_EQ(nullptr, ap_selector_get_used(sel_));
}

TEST_F(ApSelectorTest, IpTypeChangeRebuildsReinitKeepsFamily) {
  sel_ = ap_selector_create(&service_);
  // Old type first, then the new one. The service's own ip_type is changed before the selector is
  // told.
  netchg_info_t info{NETWORK_EVENT_CHANGE, IP_TYPE_IPV4, IP_TYPE_IPV6};
  service_.ip_type = IP_TYPE_IPV6;
  ap_selector_on_network_changed(sel_, &info);
  // No built-in IPv6 address in this table, and the freeze is gone with the old choice.
  EXPECT_TRUE(avails().empty());
  EXPECT_EQ(nullptr, ap_selector_get_used(sel_));
  EXPECT_FALSE(sel_->delay_used_change);

  service_.ip_type = IP_TYPE_IPV4;
  // This call has no type argument, so the family comes from the service's ip_type just set.
  ap_selector_reinit(sel_);
  EXPECT_EQ("127.0.10.1:8000", used());
  // Same IP type: a restart keeps the candidates.
  netchg_info_t same{NETWORK_EVENT_CHANGE, IP_TYPE_IPV4, IP_TYPE_IPV4};
  ap_selector_on_network_changed(sel_, &same);
  EXPECT_EQ("127.0.10.1:8000", used());
}

// A missing selector reads as nothing chosen, also for select_next, and destroying it does
// nothing.
TEST(ApSelectorNull, GettersAnswerNull) {
  EXPECT_EQ(nullptr, ap_selector_get_used(nullptr));
  EXPECT_EQ(nullptr, ap_selector_get_comm(nullptr));
  EXPECT_EQ(nullptr, ap_selector_select_next(nullptr));
  ap_selector_destroy(nullptr);
}

}  // namespace
