// Address helpers: masking in logs, text forms, comparison, construction and the
// classification of default routes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "kosu_netchg.h"
#include "kosu_socket.h"
#include "netc.h"
#include "rtc_log.h"

namespace {

// Log masking on or off for one test.
class Masking {
 public:
  // The flag is a global of the process, so the old value is saved here and put back by the
  // destructor, also when an ASSERT returns early. Keep the object named: a temporary would
  // restore the flag at once.
  explicit Masking(bool on) : old_(g_log_desensitize) { g_log_desensitize = on; }
  ~Masking() { g_log_desensitize = old_; }

 private:
  bool old_;
};

// A text that doesn't parse is reported as a failure but the test goes on, since ASSERT can't be
// used in a function that returns a value.
kosu_sk_addr_t addr(const char *ip, uint16_t port) {
  kosu_sk_addr_t a;
  memset(&a, 0, sizeof(a));
  EXPECT_GT(kosu_ip_sk_addr_from_string(&a, ip, port), 0) << ip;
  return a;
}

// Each character between the first and the last separator becomes one star, inner separators
// included: "168.1" gives five stars, and "db8:" in "2001:db8::5" gives four. Dots, colons and
// dashes all count as separators.
TEST(Addr, MaskingTable) {
  struct Case {
    const char *in;
    const char *masked;
  } cases[] = {
      {"192.168.1.20", "192.*****.20"},
      {"2001:db8::5", "2001:****:5"},
      {"10.1.2.3", "10.***.3"},
      {"fe80::1", "fe80::1"},
      {"::1", "::1"},  // nothing between the first and last separator
      {"1.2", "1.2"},  // one separator only
      {"host-a-b", "host-*-b"},
      {"", ""},
  };
  Masking on(true);
  for (const Case &c : cases) {
    char buf[NETC_IP_STR_LEN];
    netc_desensitize_ip_str_to(c.in, buf);
    EXPECT_STREQ(buf, c.masked) << c.in;
    EXPECT_STREQ(netc_desensitize_ip_str(c.in), c.masked) << c.in;
    // In place.
    strcpy(buf, c.in);
    // Source and destination are the same buffer here, so the masking must not depend on an
    // untouched source.
    netc_desensitize_ip_str_to(buf, buf);
    EXPECT_STREQ(buf, c.masked) << c.in;
  }
  // Fewer than two separators: the text itself comes back.
  const char *one = "1.2";
  // EXPECT_EQ on two char pointers compares the addresses, not the texts, so this holds only if no
  // copy is returned.
  EXPECT_EQ(netc_desensitize_ip_str(one), one);
  EXPECT_EQ(netc_desensitize_ip_str(nullptr), nullptr);
  // Longer than an IP text: cut, never written past the buffer.
  std::string longer(80, '1');
  longer[3] = longer[60] = '.';
  char buf[NETC_IP_STR_LEN];
  netc_desensitize_ip_str_to(longer.c_str(), buf);
  // The cut text fills the buffer up to its last byte, which holds the terminator.
  EXPECT_EQ(strlen(buf), NETC_IP_STR_LEN - 1u);
}

TEST(Addr, MaskingOffLeavesTexts) {
  Masking off(false);
  const char *ip = "192.168.1.20";
  // With masking off the caller's own pointer comes back, while the form with a buffer still
  // copies the text into it.
  EXPECT_EQ(netc_desensitize_ip_str(ip), ip);
  char buf[NETC_IP_STR_LEN];
  netc_desensitize_ip_str_to(ip, buf);
  EXPECT_STREQ(buf, ip);
}

TEST(Addr, AddrInfoMaskedOnlyInLogForm) {
  kosu_sk_addr_t a = addr("10.1.2.3", 4000);
  char info[NETC_ADDR_INFO_R_LEN];
  {
    // The braces end this object's life before the next one sets the flag. With masking on, the
    // form that returns a text hides the middle, but the _r form writes the full address.
    Masking on(true);
    EXPECT_STREQ(netc_get_addr_info(&a), "10.***.3:4000");
    ASSERT_EQ(netc_get_addr_info_r(&a, info), 0);
    EXPECT_STREQ(info, "10.1.2.3:4000");
  }
  {
    Masking off(false);
    EXPECT_STREQ(netc_get_addr_info(&a), "10.1.2.3:4000");
  }
  kosu_sk_addr_t v6 = addr("2001:db8:1:2:3:4:5:6", 443);
  Masking on(true);
  // The port is added outside the masking: the last separator that counts is the one before "6",
  // so the 13 characters of "db8:1:2:3:4:5" are starred and 443 stays readable. No brackets are
  // put around an IPv6 address.
  EXPECT_STREQ(netc_get_addr_info(&v6), "2001:*************:6:443");
  // The longest IPv6 text with the largest port fits the caller's buffer.
  kosu_sk_addr_t wide = addr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535);
  ASSERT_EQ(netc_get_addr_info_r(&wide, info), 0);
  // This is 39 characters of address, a colon and 5 digits: 45, or 46 with the terminator.
  EXPECT_STREQ(info, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff:65535");

  kosu_sk_addr_t none;
  // A zeroed address has no family. The text form answers it with an empty string, the _r form
  // with -1.
  memset(&none, 0, sizeof(none));
  EXPECT_STREQ(netc_get_addr_info(&none), "");
  EXPECT_STREQ(netc_get_addr_info(nullptr), "");
  EXPECT_EQ(netc_get_addr_info_r(&none, info), -1);
  EXPECT_EQ(netc_get_addr_info_r(nullptr, info), -1);
}

TEST(Addr, PlainTextPortAndLength) {
  kosu_sk_addr_t a = addr("127.0.0.1", 80), b = addr("::1", 8080), none;
  memset(&none, 0, sizeof(none));
  char buf[NETC_IP_STR_LEN];
  ASSERT_EQ(netc_get_addr_str(&a, buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "127.0.0.1");
  ASSERT_EQ(netc_get_addr_str(&b, buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "::1");
  EXPECT_EQ(netc_get_addr_str(&none, buf, sizeof(buf)), -1);
  EXPECT_EQ(netc_get_addr_port(&a), 80);
  EXPECT_EQ(netc_get_addr_port(&b), 8080);
  EXPECT_EQ(netc_get_addr_port(&none), 0);
  // These are the sizes of sockaddr_in and sockaddr_in6; a family that is neither gives 0.
  EXPECT_EQ(netc_get_addr_len(AF_INET), 16u);
  EXPECT_EQ(netc_get_addr_len(AF_INET6), 28u);
  EXPECT_EQ(netc_get_addr_len(AF_UNIX), 0u);
  EXPECT_EQ(netc_get_ip_type(&a), IP_TYPE_IPV4);
  EXPECT_EQ(netc_get_ip_type(&b), IP_TYPE_IPV6);
  EXPECT_EQ(netc_get_ip_type(&none), IP_TYPE_NONE);
  EXPECT_EQ(netc_get_ip_type(nullptr), IP_TYPE_NONE);
}

TEST(Addr, SameAddressTable) {
  kosu_sk_addr_t a = addr("127.0.0.1", 80);
  kosu_sk_addr_t a_scope = addr("::1", 80);
  kosu_sk_addr_t a6 = addr("::1", 80);
  a_scope.in6.sin6_scope_id = 3;  // scope and flow are not compared
  a_scope.in6.sin6_flowinfo = 9;
  kosu_sk_addr_t un1, un2;
  memset(&un1, 0, sizeof(un1));
  un1.sa.sa_family = AF_UNIX;
  // The two are equal copies, yet the table expects 0 for them because their family is not an IP
  // one. The same object compared with itself still gives 1, and so do two null pointers.
  un2 = un1;
  struct Case {
    const char *what;
    kosu_sk_addr_t l, r;
    int want;
  } cases[] = {
      {"same v4", a, addr("127.0.0.1", 80), 1},
      {"other port", a, addr("127.0.0.1", 81), 0},
      {"other ip", a, addr("127.0.0.2", 80), 0},
      {"v4 vs v6", a, a6, 0},
      {"same v6, scope differs", a6, a_scope, 1},
      {"other v6", a6, addr("::2", 80), 0},
      {"other family", un1, un2, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(netc_is_same_address(&c.l, &c.r), c.want) << c.what;
  EXPECT_EQ(netc_is_same_address(&un1, &un1), 1) << "the same object";
  EXPECT_EQ(netc_is_same_address(&a, nullptr), 0);
  EXPECT_EQ(netc_is_same_address(nullptr, nullptr), 1);
}

TEST(Addr, FromRawBytes) {
  kosu_sk_addr_t a;
  const uint8_t lo[4] = {0x7f, 0, 0, 1};
  const uint8_t eight[8] = {};
  // The byte count picks the family, 4 for IPv4 and 16 for IPv6, so 8 is refused. The port is
  // passed in host order.
  EXPECT_EQ(netc_get_addr_by_ip_port(eight, 8, 80, &a), -1);
  EXPECT_EQ(netc_get_addr_by_ip_port(nullptr, 4, 80, &a), -1);
  ASSERT_EQ(netc_get_addr_by_ip_port(lo, 4, 80, &a), 0);
  char info[NETC_ADDR_INFO_R_LEN];
  ASSERT_EQ(netc_get_addr_info_r(&a, info), 0);
  EXPECT_STREQ(info, "127.0.0.1:80");
  uint8_t v6[16] = {};
  v6[15] = 1;
  ASSERT_EQ(netc_get_addr_by_ip_port(v6, 16, 443, &a), 0);
  ASSERT_EQ(netc_get_addr_info_r(&a, info), 0);
  EXPECT_STREQ(info, "::1:443");
}

// The route starts out invalidated, and only a valid one gets an interface and a gateway family.
// The cell and wifi flags are set either way.
kosu_rt_t route(bool valid, int family, int cell, int wifi) {
  kosu_rt_t rt;
  kosu_invalidate_rt(&rt);
  if (valid) {
    rt.netif.if_index = 2;
    strcpy(rt.netif.if_name, "test0");
    rt.gw.sa.sa_family = static_cast<sa_family_t>(family);
  }
  rt.if_cellnet = cell;
  rt.if_wireless = wifi;
  return rt;
}

TEST(Addr, RouteClassification) {
  struct Case {
    const char *what;
    kosu_rt_t v4, v6;
    network_ip_type_e ip_type;
    network_type_t net_type;
  } cases[] = {
      {"none", route(false, 0, 0, 0), route(false, 0, 0, 0), IP_TYPE_IPV4, NETWORK_TYPE_UNKNOWN},
      {"v4 lan", route(true, AF_INET, 0, 0), route(false, 0, 0, 0), IP_TYPE_IPV4, NETWORK_TYPE_LAN},
      {"v4 cell", route(true, AF_INET, 1, 0), route(true, AF_INET6, 0, 1), IP_TYPE_IPV4,
       NETWORK_TYPE_MOBILE_4G},
      {"v6 wifi only", route(false, 0, 0, 0), route(true, AF_INET6, 0, 1), IP_TYPE_IPV6,
       NETWORK_TYPE_WIFI},
      {"v4 wifi, v6 lan", route(true, AF_INET, 0, 1), route(true, AF_INET6, 0, 0), IP_TYPE_IPV4,
       NETWORK_TYPE_WIFI},
  };
  for (const Case &c : cases) {
    // The struct starts uninitialised, so both routes must be assigned before it is classified.
    kosu_def_rt_t d;
    d.IPv4 = c.v4;
    d.IPv6 = c.v6;
    EXPECT_EQ(netc_get_route_type(&d), c.ip_type) << c.what;
    EXPECT_EQ(netc_get_network_type(&d), c.net_type) << c.what;
  }
  EXPECT_EQ(netc_get_network_type(nullptr), NETWORK_TYPE_UNKNOWN);
}

}  // namespace
