// Socket-address helpers: parsing, text, ports, comparison.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "kosu_socket.h"

namespace {

// Checks the address helpers by turning text into kosu_sk_addr_t values with addr_of, then reading
// them back through text_of, the port and length getters and the comparison. A refused text yields
// length 0, which addr_of reports as a test failure, so refusals are tested by calling the parser
// directly. Inputs are prefilled with junk or zero bytes where a result must not depend on what
// the memory held before.
kosu_sk_addr_t addr_of(const char *text, uint16_t port) {
  kosu_sk_addr_t a;
  EXPECT_NE(kosu_ip_sk_addr_from_string(&a, text, port), 0) << text;
  return a;
}

std::string text_of(const kosu_sk_addr_t &a) {
  char buf[64];
  return kosu_ip_sk_addr_str(&a, buf, sizeof(buf));
}

TEST(SocketAddr, FromStringTable) {
  struct Case {
    const char *text;
    uint16_t port;
    int len;
    int family;
  } cases[] = {
      {"::1", 8000, 28, AF_INET6},
      {"1.2.3.4", 80, 16, AF_INET},
      {"1.2.3", 80, 0, 0},
      {"", 1, 0, 0},
      {"256.1.1.1", 1, 0, 0},
      {"2001:db8::1", 443, 28, AF_INET6},
      {"::ffff:10.0.0.1", 9, 28, AF_INET6},
      {"1:2:3", 1, 0, 0},
      {"10.0.0.1 ", 1, 0, 0},
  };
  for (const Case &c : cases) {
    kosu_sk_addr_t a;
    // With this fill, a refused text passes the family check below only if the parser itself
    // writes family 0; an untouched struct would show 0xA5A5.
    memset(&a, 0xA5, sizeof(a));
    EXPECT_EQ(kosu_ip_sk_addr_from_string(&a, c.text, c.port), c.len) << c.text;
    EXPECT_EQ(a.sa.sa_family, c.family) << c.text;
    if (c.len) {
      EXPECT_EQ(kosu_ip_sk_addr_port(&a), c.port) << c.text;
      EXPECT_EQ(kosu_sk_addr_len(&a), static_cast<socklen_t>(c.len)) << c.text;
    }
  }
  EXPECT_EQ(kosu_ip_sk_addr_from_string(nullptr, "1.2.3.4", 1), 0);
  kosu_sk_addr_t a;
  EXPECT_EQ(kosu_ip_sk_addr_from_string(&a, nullptr, 1), 0);

  uint8_t raw[16];
  EXPECT_EQ(kosu_inet_addr_from_string(raw, "10.1.2.3"), 4);
  EXPECT_EQ(memcmp(raw, "\x0a\x01\x02\x03", 4), 0);
  EXPECT_EQ(kosu_inet_addr_from_string(raw, "fe80::2"), 16);
  EXPECT_EQ(kosu_inet_addr_from_string(raw, "nonsense"), 0);
}

TEST(SocketAddr, TextPortAndLength) {
  EXPECT_EQ(text_of(addr_of("192.168.1.20", 5)), "192.168.1.20");
  EXPECT_EQ(text_of(addr_of("2001:db8::7", 5)), "2001:db8::7");

  kosu_sk_addr_t un;
  memset(&un, 0, sizeof(un));
  un.sa.sa_family = AF_UNIX;
  // On Linux sockaddr_un is a 2-byte family plus a 108-byte path, hence 110.
  EXPECT_EQ(kosu_sk_addr_len(&un), 110u);
  EXPECT_EQ(kosu_ip_sk_addr_port(&un), 0);
  EXPECT_EQ(text_of(un), "<Unknown af 1>");
  un.sa.sa_family = AF_PACKET;
  EXPECT_EQ(kosu_sk_addr_len(&un), 0u);

  // A buffer too small for the text comes back empty, never unterminated.
  char small[4];
  kosu_sk_addr_t a = addr_of("10.20.30.40", 1);
  EXPECT_STREQ(kosu_ip_sk_addr_str(&a, small, sizeof(small)), "");

  kosu_sk_addr_t any;
  ASSERT_EQ(kosu_ip_sk_addr_init_with_port(&any, AF_INET6, 4242), 0);
  EXPECT_EQ(text_of(any), "::");
  EXPECT_EQ(kosu_ip_sk_addr_port(&any), 4242);
  ASSERT_EQ(kosu_ip_sk_addr_init_with_port(&any, AF_INET, 7), 0);
  EXPECT_EQ(text_of(any), "0.0.0.0");
  errno = 0;
  EXPECT_EQ(kosu_ip_sk_addr_init_with_port(&any, AF_UNIX, 7), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(SocketAddr, IpEqualIgnoresPorts) {
  kosu_sk_addr_t a = addr_of("10.0.0.1", 1), b = addr_of("10.0.0.1", 2);
  EXPECT_EQ(kosu_sk_addr_ip_equal(&a, &b), 1);
  kosu_sk_addr_t c = addr_of("10.0.0.2", 1);
  EXPECT_EQ(kosu_sk_addr_ip_equal(&a, &c), 0);
  kosu_sk_addr_t d = addr_of("::ffff:10.0.0.1", 1);
  // The mapped form carries the same four IPv4 bytes, yet the families differ, so the two are not
  // equal.
  EXPECT_EQ(kosu_sk_addr_ip_equal(&a, &d), 0);
  kosu_sk_addr_t e = addr_of("2001:db8::1", 1), f = addr_of("2001:db8::1", 9);
  EXPECT_EQ(kosu_sk_addr_ip_equal(&e, &f), 1);
  kosu_sk_addr_t u1, u2;
  memset(&u1, 0, sizeof(u1));
  // Apart from the family, u1 is all zeros and u2 all ones, so the match below can't come from
  // comparing address bytes. For AF_UNSPEC equal families are enough, while two AF_UNIX addresses
  // never match here.
  memset(&u2, 0xff, sizeof(u2));
  u2.sa.sa_family = AF_UNSPEC;
  EXPECT_EQ(kosu_sk_addr_ip_equal(&u1, &u2), 1);
  u1.sa.sa_family = u2.sa.sa_family = AF_UNIX;
  EXPECT_EQ(kosu_sk_addr_ip_equal(&u1, &u2), 0);
}

}  // namespace
