// IPv6 address classes and NAT64 synthesis, with explicit and per-queue prefixes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "kosu/net/nat64.h"
#include "kosu_socket.h"
#include "net/kosu_socket_internal.h"

namespace {

// Checks how IPv6 addresses are classified and how IPv4 addresses travel through NAT64. A
// synthesized address is a 12-byte prefix followed by the 4 IPv4 bytes; the prefix is the
// well-known 64:ff9b:: one when null is passed, otherwise the caller's. from_ipv4 builds such
// addresses, to_ipv4 takes them apart or refuses them with -1, and learn keeps a prefix in a slot
// that starts out null.
kosu_sk_addr_t addr_of(const char *text, uint16_t port) {
  kosu_sk_addr_t a;
  EXPECT_NE(kosu_ip_sk_addr_from_string(&a, text, port), 0) << text;
  return a;
}

std::string text_of(const kosu_sk_addr_t &a) {
  char buf[64];
  return kosu_ip_sk_addr_str(&a, buf, sizeof(buf));
}

struct in6_addr in6_of(const char *text) {
  struct in6_addr a;
  EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
  return a;
}

TEST(Ipv6AddrType, ClassTable) {
  struct Case {
    const char *text;
    int type;
  } cases[] = {
      {"2001:db8::1", 0xe0001},
      {"dfff::1", 0xe0001},
      {"ff01::1", 0x10012},
      {"ff02::1", 0x20022},
      {"ff05::2", 0x50042},
      {"ff0e::1", 0xe0002},
      {"ff08::1", 0x80002},
      {"fe80::1", 0x20021},
      {"febf::1", 0x20021},
      {"fec0::1", 0x50041},
      {"feff::1", 0x50041},
      {"fc00::1", 0xe0001},
      {"fd12::1", 0xe0001},
      {"::ffff:1.2.3.4", 0xe1000},
      {"::", 0},
      {"::1", 0x20011},
      {"::1.2.3.4", 0xe0081},
      {"::0:1:0:0:1", 0xe0001},
      {"64:ff9b::1.2.3.4", 0xe0001},
      {"1::", 0xe0001},
      {"e000::1", 0xe0001},
  };
  // Several rows sit on range edges: febf:: still has the fe80:: value and fec0:: starts the next
  // one, while dfff:: and e000:: both get the ordinary 2001:db8:: value. ::0:1:0:0:1 has a nonzero
  // fifth group, so it isn't classed with ::1.2.3.4.
  for (const Case &c : cases) {
    struct in6_addr a = in6_of(c.text);
    EXPECT_EQ(__ipv6_addr_type(&a), c.type) << c.text;
  }
}

// Only ::ffff:a.b.c.d carries an IPv4 address in the mapped form; NULL is not one.
TEST(Ipv6AddrType, V4MappedOnlyForTheMappedForm) {
  const struct {
    const char *text;
    int mapped;
  } cases[] = {{"::ffff:1.2.3.4", 1},   {"::ffff:0.0.0.0", 1}, {"::1.2.3.4", 0},
               {"64:ff9b::1.2.3.4", 0}, {"::fffe:1.2.3.4", 0}, {"::1", 0},
               {"2001:db8::1", 0}};
  for (const auto &c : cases) {
    struct in6_addr a = in6_of(c.text);
    EXPECT_EQ(kosu_ipv6_addr_v4_mapped(&a), c.mapped) << c.text;
  }
  EXPECT_EQ(kosu_ipv6_addr_v4_mapped(nullptr), 0);
}

TEST(Nat64, WellKnownPrefixWithoutQueuePrefix) {
  kosu_sk_addr_t v4 = addr_of("192.0.2.33", 3478), v6;
  ASSERT_EQ(nat64::from_ipv4(&v6, &v4, nullptr), 0);
  EXPECT_EQ(v6.sa.sa_family, AF_INET6);
  EXPECT_EQ(text_of(v6), "64:ff9b::c000:221");
  EXPECT_EQ(kosu_ip_sk_addr_port(&v6), 3478);
  EXPECT_EQ(v6.in6.sin6_flowinfo, 0u);
  EXPECT_EQ(v6.in6.sin6_scope_id, 0u);

  kosu_sk_addr_t back;
  ASSERT_EQ(nat64::to_ipv4(&back, &v6, nullptr), 0);
  EXPECT_EQ(back.sa.sa_family, AF_INET);
  EXPECT_EQ(text_of(back), "192.0.2.33");
  EXPECT_EQ(kosu_ip_sk_addr_port(&back), 3478);

  // In place works too.
  ASSERT_EQ(nat64::from_ipv4(&v4, &v4, nullptr), 0);
  // Source and destination are the same object here, so the IPv4 bytes and port must be read
  // before the IPv6 layout overwrites them.
  EXPECT_EQ(text_of(v4), "64:ff9b::c000:221");
}

TEST(Nat64, LearntPrefixAndAcceptedForms) {
  const uint8_t prefix[12] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x64, 0, 0, 0, 0, 0, 0};
  kosu_sk_addr_t v4 = addr_of("198.51.100.7", 80), v6;
  ASSERT_EQ(nat64::from_ipv4(&v6, &v4, prefix), 0);
  EXPECT_EQ(text_of(v6), "2001:db8:64::c633:6407");

  struct Case {
    const char *text;
    const uint8_t *prefix;
    const char *v4;  // nullptr: refused
  } cases[] = {
      {"2001:db8:64::c633:6407", prefix, "198.51.100.7"},
      {"2001:db8:64::c633:6407", nullptr, nullptr},
      {"::ffff:10.1.1.1", nullptr, "10.1.1.1"},
      {"64:ff9b::10.2.2.2", prefix, "10.2.2.2"},
      {"2001:db8::1", nullptr, nullptr},
      {"2001:db8::1", prefix, nullptr},
      {"::1", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    kosu_sk_addr_t in = addr_of(c.text, 9), out;
    memset(&out, 0, sizeof(out));
    // The mapped and well-known forms are accepted whatever prefix is given. Others need their
    // first 12 bytes to equal it: 2001:db8::1 fails because its third group is 0, not 0x64.
    int r = nat64::to_ipv4(&out, &in, c.prefix);
    if (!c.v4) {
      EXPECT_EQ(r, -1) << c.text;
      continue;
    }
    ASSERT_EQ(r, 0) << c.text;
    EXPECT_EQ(text_of(out), c.v4) << c.text;
    EXPECT_EQ(kosu_ip_sk_addr_port(&out), 9);
  }
  kosu_sk_addr_t plain = addr_of("10.9.9.9", 1), out;
  ASSERT_EQ(nat64::to_ipv4(&out, &plain, prefix), 0);
  // An address that is already IPv4 passes through unchanged, port included; the whole object is
  // compared, not just the address.
  EXPECT_EQ(memcmp(&out, &plain, sizeof(out)), 0);
}

TEST(Nat64, LearningRules) {
  uint8_t *slot = nullptr;
  struct in6_addr mapped = in6_of("::ffff:1.2.3.4"), wk = in6_of("64:ff9b::1.2.3.4");
  nat64::learn(&slot, &mapped);
  nat64::learn(&slot, &wk);
  EXPECT_EQ(slot, nullptr);

  struct in6_addr a = in6_of("2001:db8:1:2:3:4:506:708");
  // The slot goes from null to storage supplied by learn, which is why its address is passed. Only
  // 2001:db8:1:2:3:4 is kept; the last two groups, 506:708, are the place of an IPv4 address.
  nat64::learn(&slot, &a);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(memcmp(slot, a.s6_addr, 12), 0);
  nat64::learn(&slot, &wk);  // left alone
  EXPECT_EQ(memcmp(slot, a.s6_addr, 12), 0);
  struct in6_addr b = in6_of("2001:db8:ffff::1");
  nat64::learn(&slot, &b);  // the last one decides
  EXPECT_EQ(memcmp(slot, b.s6_addr, 12), 0);
  // A null address drops the learnt prefix, so the slot is back to its starting state.
  nat64::learn(&slot, nullptr);
  EXPECT_EQ(slot, nullptr);
}

}  // namespace
