// Copying resolver answers: order, the caller's capacity, and address lengths
// bounded by the storage.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "kosu/net/dns_answer.h"

namespace {

// A hand-made resolver answer list; the storage outlives the list.
struct Answers {
  // A deque keeps its elements in place when it grows at the end, so the ai_next links and the
  // pointer from list() stay valid; a vector could move them.
  std::deque<struct addrinfo> ai;
  std::deque<std::vector<uint8_t>> addr;

  // An override of 0 for the length, or a negative one for the family, means the address's real
  // value is used.
  Answers &add(const char *text, socklen_t len_override = 0, int family_override = -1) {
    kosu_sk_addr_t a;
    EXPECT_NE(kosu_ip_sk_addr_from_string(&a, text, 443), 0) << text;
    socklen_t len = kosu_sk_addr_len(&a);
    // Larger than any address, so an overstated length such as 200 still lies within the buffer.
    addr.emplace_back(256, 0);
    memcpy(addr.back().data(), &a, len);
    struct addrinfo e;
    memset(&e, 0, sizeof(e));
    e.ai_family = family_override >= 0 ? family_override : a.sa.sa_family;
    e.ai_socktype = SOCK_DGRAM;
    e.ai_protocol = IPPROTO_UDP;
    e.ai_addrlen = len_override ? len_override : len;
    e.ai_addr = reinterpret_cast<struct sockaddr *>(addr.back().data());
    push(e);
    return *this;
  }
  void push(const struct addrinfo &e) {
    ai.push_back(e);
    // Links the former last entry to the new one. The new entry's own ai_next is kept as given, so
    // it must be null to end the list.
    if (ai.size() > 1) ai[ai.size() - 2].ai_next = &ai.back();
  }
  const struct addrinfo *list() const { return ai.empty() ? nullptr : &ai.front(); }
};

std::string text_of(const kosu_sk_addrinfo_t &e) {
  char buf[64];
  return kosu_ip_sk_addr_str(&e.sk_addr, buf, sizeof(buf));
}

TEST(DnsAnswer, FirstEntriesInResolverOrder) {
  Answers a;
  a.add("10.0.0.1")
      .add("2001:db8::1")
      .add("10.0.0.2")
      .add("2001:db8::2")
      .add("10.0.0.3")
      .add("10.0.0.4");
  kosu_sk_addrinfo_t out[4];
  // A non-zero fill makes a field that was not written show up in the checks.
  memset(out, 0xEE, sizeof(out));
  ASSERT_EQ(dns::store_answers(a.list(), out, 4), 4);
  const char *want[] = {"10.0.0.1", "2001:db8::1", "10.0.0.2", "2001:db8::2"};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(text_of(out[i]), want[i]) << i;
    EXPECT_EQ(out[i].sk_type, SOCK_DGRAM);
    EXPECT_EQ(out[i].sk_prot, IPPROTO_UDP);
    EXPECT_EQ(kosu_ip_sk_addr_port(&out[i].sk_addr), 443);
    EXPECT_EQ(out[i].sk_addr_len, kosu_sk_addr_len(&out[i].sk_addr));
  }
  EXPECT_EQ(out[1].sk_af, AF_INET6);
  // No capacity and no list both store nothing and return 0.
  EXPECT_EQ(dns::store_answers(a.list(), out, 0), 0);
  EXPECT_EQ(dns::store_answers(nullptr, out, 4), 0);
}

TEST(DnsAnswer, UnfitEntriesAreSkipped) {
  Answers a;
  a.add("10.0.0.1", 200);          // longer than the storage
  a.add("10.0.0.2", 8);            // shorter than an IPv4 address
  a.add("2001:db8::1", 16);        // shorter than an IPv6 address
  a.add("10.0.0.3", 0, AF_INET6);  // family and address disagree
  struct addrinfo un;
  memset(&un, 0, sizeof(un));
  un.ai_family = AF_UNIX;
  a.push(un);
  struct addrinfo noaddr;
  memset(&noaddr, 0, sizeof(noaddr));
  noaddr.ai_family = AF_INET;
  // The length is right for IPv4, so the null address alone makes this entry unfit.
  noaddr.ai_addrlen = sizeof(struct sockaddr_in);
  a.push(noaddr);
  // The two good entries come last: skipped ones must neither end the walk nor use up places, as
  // six of them would overfill the four.
  a.add("10.0.0.9").add("2001:db8::9");

  kosu_sk_addrinfo_t out[4];
  ASSERT_EQ(dns::store_answers(a.list(), out, 4), 2);
  EXPECT_EQ(text_of(out[0]), "10.0.0.9");
  EXPECT_EQ(text_of(out[1]), "2001:db8::9");
  // The lengths of sockaddr_in and sockaddr_in6.
  EXPECT_EQ(out[0].sk_addr_len, 16u);
  EXPECT_EQ(out[1].sk_addr_len, 28u);
}

}  // namespace
