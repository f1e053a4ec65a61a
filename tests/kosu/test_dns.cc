// Asynchronous look-ups on the worker pool. Only "localhost" and numeric
// hosts reach the system resolver; every other case runs through an
// injected resolver, so no query ever leaves the host.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "kosu_dns.h"
#include "kosu_mpq.h"
#include "kosu_mpq_pool.h"
#include "kosu_socket.h"
#include "tests/kosu/test_socket_util.h"

namespace {

using nettest::TestQueue;
using nettest::Waiter;

// Runs one look-up per case and checks what comes back. A test passes its Answer's address as the
// first caller word, on_answer fills that Answer on the answering thread, and the test sleeps on
// the Answer's Waiter until done is set. Where a fake is injected, the worker calls fake_gai and
// fake_free, which find their FakeResolver through g_fake. The Answer, the address array and the
// FakeResolver are all locals of the test, so the answer has to arrive before the test body
// returns.
struct Answer {
  Waiter w;
  bool done = false;
  std::string host;
  int count = -1;
  kosu_sk_addrinfo_t *addrs = nullptr;
  kosu_refobj_t robj = nullptr;
  kosu_mpq_t ran_on = -1;
  uintptr_t argc = 0;
  std::vector<uintptr_t> words;
};

// The answer puts three words ahead of the caller's: host, count and address array. The caller's
// first word is therefore argv[3], which is why at least four are needed. With fewer, the
// assertion returns before touching argv[3] and the waiting test never sees done.
void on_answer(const kosu_ts_t *queued_ts, kosu_refobj_t robj, uintptr_t argc, uintptr_t *argv) {
  EXPECT_NE(queued_ts, nullptr);
  ASSERT_GE(argc, 4u);
  Answer *a = reinterpret_cast<Answer *>(argv[3]);
  a->w.update([&] {
    a->done = true;
    // Copied into a string, so the test does not depend on how long argv[0] stays valid after the
    // callback.
    a->host = reinterpret_cast<const char *>(argv[0]);
    a->count = static_cast<int>(argv[1]);
    a->addrs = reinterpret_cast<kosu_sk_addrinfo_t *>(argv[2]);
    a->robj = robj;
    a->ran_on = kosu_mpq_this();
    a->argc = argc;
    // Keeps the caller's words after the Answer pointer: argc 5 leaves one word, argc 64 leaves
    // 60.
    a->words.assign(argv + 4, argv + argc);
  });
}

// Look-ups start worker queues; end them so that later tests start from a
// runtime without queues.
class Dns : public ::testing::Test {
 protected:
  // Runs after the test body has returned, so the body's TestQueue is already destroyed by then.
  void TearDown() override { kosu_mpqp_shrink_all(kosu_ltwp, 1); }
};

// The result is copied into a string before buf goes out of scope.
std::string text_of(const kosu_sk_addrinfo_t &e) {
  char buf[64];
  return kosu_ip_sk_addr_str(&e.sk_addr, buf, sizeof(buf));
}

TEST_F(Dns, LocalhostThroughTheSystemResolver) {
  TestQueue q;
  Answer a;
  kosu_sk_addrinfo_t addrs[4];
  // Two caller words: the Answer and a marker that must come back unchanged. The marker is spelled
  // as a uintptr_t so that it is passed at full word width and not as an int.
  ASSERT_EQ(kosu_udp_resolve_host_async("localhost", 5000, addrs, 4, q.id(), on_answer, 2, &a,
                                        uintptr_t{0x55}),
            0);
  ASSERT_TRUE(a.w.wait([&] { return a.done; }));
  EXPECT_EQ(a.host, "localhost");
  EXPECT_EQ(a.robj, nullptr);
  EXPECT_EQ(a.ran_on, q.id()) << "answered on the asking queue";
  EXPECT_EQ(a.addrs, addrs);
  ASSERT_EQ(a.words.size(), 1u);
  EXPECT_EQ(a.words[0], 0x55u);
  // The host's own set-up decides whether localhost gives IPv4, IPv6 or both, so the test asks for
  // at least one entry and accepts either loopback form.
  ASSERT_GE(a.count, 1);
  for (int i = 0; i < a.count; i++) {
    std::string t = text_of(addrs[i]);
    EXPECT_TRUE(t.rfind("127.", 0) == 0 || t == "::1") << t;
    EXPECT_EQ(kosu_ip_sk_addr_port(&addrs[i].sk_addr), 5000);
    EXPECT_EQ(addrs[i].sk_type, SOCK_DGRAM);
    EXPECT_EQ(addrs[i].sk_prot, IPPROTO_UDP);
    EXPECT_EQ(addrs[i].sk_addr_len, kosu_sk_addr_len(&addrs[i].sk_addr));
  }
}

TEST_F(Dns, NumericHosts) {
  struct Case {
    const char *host;
    int af;
  } cases[] = {{"127.0.0.1", AF_INET}, {"::1", AF_INET6}};
  TestQueue q;
  for (const Case &c : cases) {
    Answer a;
    kosu_sk_addrinfo_t addrs[4];
    ASSERT_EQ(kosu_tcp_resolve_host_async(c.host, 443, addrs, 4, q.id(), on_answer, 1, &a), 0);
    ASSERT_TRUE(a.w.wait([&] { return a.done; })) << c.host;
    // One numeric address with a fixed socket type gives one entry; without that hint getaddrinfo
    // may repeat the address for each type.
    ASSERT_EQ(a.count, 1) << c.host;
    EXPECT_EQ(addrs[0].sk_af, c.af);
    EXPECT_EQ(text_of(addrs[0]), c.host);
    EXPECT_EQ(addrs[0].sk_type, SOCK_STREAM);
    EXPECT_EQ(addrs[0].sk_prot, IPPROTO_TCP);
    EXPECT_EQ(kosu_ip_sk_addr_port(&addrs[0].sk_addr), 443);
  }
}

// ---- injected resolver ----

struct FakeResolver {
  // Guards the fields the worker writes and the released flag. The answers and block fields are
  // read outside it, so a test sets them before starting the look-up.
  Waiter w;
  std::vector<std::string> answers;  // numeric texts; empty: the look-up fails
  bool block = false;                // hold the worker until released
  bool entered = false;
  bool released = false;
  int calls = 0;
  int frees = 0;
  std::string node, service;
  struct addrinfo hints;
};
// The resolver signature has no room for a context pointer, so the fakes reach their state through
// this global, and one FakeResolver can be active at a time.
FakeResolver *g_fake;

int fake_gai(const char *node, const char *service, const struct addrinfo *hints,
             struct addrinfo **res) {
  FakeResolver *f = g_fake;
  f->w.update([&] {
    f->calls++;
    f->entered = true;
    f->node = node;
    f->service = service;
    f->hints = *hints;
  });
  // Waits outside update, so the test can still set released while the worker is held here.
  if (f->block) {
    EXPECT_TRUE(f->w.wait([&] { return f->released; }));
  }
  // Returns before *res is written, so a failed look-up has no list to free.
  if (f->answers.empty()) return EAI_NONAME;
  struct addrinfo *head = nullptr, **tail = &head;
  for (const std::string &t : f->answers) {
    // Entry and address share one block, so a single free releases both. The zeroed memory leaves
    // ai_next null, which ends the list at the last entry.
    auto *ai =
        static_cast<struct addrinfo *>(calloc(1, sizeof(struct addrinfo) + sizeof(kosu_sk_addr_t)));
    auto *sa = reinterpret_cast<kosu_sk_addr_t *>(ai + 1);
    int len = kosu_ip_sk_addr_from_string(sa, t.c_str(), static_cast<uint16_t>(atoi(service)));
    EXPECT_NE(len, 0) << t;
    ai->ai_family = sa->sa.sa_family;
    ai->ai_socktype = hints->ai_socktype;
    ai->ai_protocol = hints->ai_protocol;
    ai->ai_addrlen = static_cast<socklen_t>(len);
    ai->ai_addr = &sa->sa;
    *tail = ai;
    tail = &ai->ai_next;
  }
  *res = head;
  return 0;
}

void fake_free(struct addrinfo *res) {
  FakeResolver *f = g_fake;
  // Counts calls, not entries: a list of six still adds one.
  f->w.update([&] { f->frees++; });
  while (res) {
    struct addrinfo *n = res->ai_next;
    free(res);
    res = n;
  }
}

// Declare it after the FakeResolver it points to, so that it is destroyed first. The pointer is
// set before the fakes are installed and cleared after they are removed, so an installed fake does
// not find it null.
struct InjectResolver {
  explicit InjectResolver(FakeResolver *f) {
    g_fake = f;
    kosu_dns_set_resolver(fake_gai, fake_free);
  }
  ~InjectResolver() {
    kosu_dns_set_resolver(nullptr, nullptr);
    g_fake = nullptr;
  }
};

TEST_F(Dns, InjectedAnswerFillsArrayAndTeachesPrefix) {
  FakeResolver f;
  f.answers = {"192.0.2.1",         "2001:db8:64::c000:202", "192.0.2.3",
               "64:ff9b::c000:204", "2001:db8:99::c000:205", "192.0.2.6"};
  InjectResolver inject(&f);
  TestQueue q;
  Answer a;
  kosu_sk_addrinfo_t addrs[4];
  ASSERT_EQ(kosu_udp_resolve_host_async("media.example", 3478, addrs, 4, q.id(), on_answer, 1, &a),
            0);
  ASSERT_TRUE(a.w.wait([&] { return a.done; }));

  EXPECT_EQ(a.count, 4);
  const char *want[] = {"192.0.2.1", "2001:db8:64::c000:202", "192.0.2.3", "64:ff9b::c000:204"};
  for (int i = 0; i < 4; i++) EXPECT_EQ(text_of(addrs[i]), want[i]) << i;
  EXPECT_EQ(f.node, "media.example");
  EXPECT_EQ(f.service, "3478");
  EXPECT_EQ(f.hints.ai_flags, AI_ADDRCONFIG);
  EXPECT_EQ(f.hints.ai_family, AF_UNSPEC);
  EXPECT_EQ(f.hints.ai_socktype, SOCK_DGRAM);
  EXPECT_EQ(f.hints.ai_protocol, IPPROTO_UDP);
  // Checked once the answer is in: the whole list is released once, including the two entries that
  // were not copied.
  EXPECT_EQ(f.frees, 1);

  // The synthesised address set the asking queue's prefix (the well-known
  // one after it leaves it), and IPv4 destinations now map through it.
  q.run([] {
    const uint8_t *p = kosu_mpq_get_ipv6_prefix();
    ASSERT_NE(p, nullptr);
    struct in6_addr want6;
    inet_pton(AF_INET6, "2001:db8:64::", &want6);
    EXPECT_EQ(memcmp(p, want6.s6_addr, 12), 0);

    kosu_sk_addr_t v4, v6, back;
    ASSERT_EQ(kosu_ip_sk_addr_from_string(&v4, "198.51.100.9", 80), 16);
    ASSERT_EQ(kosu_ipv6_sk_addr_from_ipv4(&v6, &v4), 0);
    char t[64];
    EXPECT_STREQ(kosu_ip_sk_addr_str(&v6, t, sizeof(t)), "2001:db8:64::c633:6409");
    EXPECT_EQ(kosu_ipv6_addr_v4_compatible(&v6.in6.sin6_addr), 1);
    ASSERT_EQ(kosu_ipv6_sk_addr_to_ipv4(&back, &v6), 0);
    EXPECT_STREQ(kosu_ip_sk_addr_str(&back, t, sizeof(t)), "198.51.100.9");
  });

  // Other threads keep the well-known prefix.
  EXPECT_EQ(kosu_mpq_get_ipv6_prefix(), nullptr);
  kosu_sk_addr_t v4, v6;
  ASSERT_EQ(kosu_ip_sk_addr_from_string(&v4, "198.51.100.9", 80), 16);
  ASSERT_EQ(kosu_ipv6_sk_addr_from_ipv4(&v6, &v4), 0);
  char t[64];
  EXPECT_STREQ(kosu_ip_sk_addr_str(&v6, t, sizeof(t)), "64:ff9b::c633:6409");
  EXPECT_EQ(kosu_ipv6_addr_v4_compatible(&v6.in6.sin6_addr), 1);
  EXPECT_EQ(kosu_ipv6_addr_nat64(&v6.in6.sin6_addr), 1);

  // A null prefix clears the learned one, and the queue then reads null again.
  ASSERT_EQ(kosu_mpq_set_ipv6_prefix_on_q(q.id(), nullptr), 0);
  q.run([] { EXPECT_EQ(kosu_mpq_get_ipv6_prefix(), nullptr); });
  errno = 0;
  EXPECT_EQ(kosu_mpq_set_ipv6_prefix_on_q(-1, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(Dns, FailedLookupStillAnswersWithNothing) {
  FakeResolver f;
  // The answers are left empty, so fake_gai returns EAI_NONAME.
  InjectResolver inject(&f);
  TestQueue q;
  Answer a;
  kosu_sk_addrinfo_t addrs[4];
  ASSERT_EQ(kosu_tcp_resolve_host_async("nowhere.example", 80, addrs, 4, q.id(), on_answer, 1, &a),
            0);
  ASSERT_TRUE(a.w.wait([&] { return a.done; }));
  // Zero, not the initial -1, shows that the callback did run and reported no addresses.
  EXPECT_EQ(a.count, 0);
  EXPECT_EQ(a.robj, nullptr);
  EXPECT_EQ(f.hints.ai_socktype, SOCK_STREAM);
  EXPECT_EQ(f.hints.ai_protocol, IPPROTO_TCP);
  EXPECT_EQ(f.frees, 0);
}

TEST_F(Dns, AskingQueueGoneAnswersOnWorker) {
  FakeResolver f;
  f.answers = {"192.0.2.1", "2001:db8:64::1"};
  f.block = true;
  InjectResolver inject(&f);
  auto q = std::make_unique<TestQueue>();
  kosu_mpq_t qid = q->id();
  Answer a;
  kosu_sk_addrinfo_t addrs[4];
  ASSERT_EQ(kosu_udp_resolve_host_async("gone.example", 53, addrs, 4, qid, on_answer, 1, &a), 0);
  // The order matters: the worker must be inside the resolver before the queue is destroyed, and
  // is released only afterwards, so the answer always finds its queue gone.
  ASSERT_TRUE(f.w.wait([&] { return f.entered; }));
  q.reset();
  f.w.update([&] { f.released = true; });
  ASSERT_TRUE(a.w.wait([&] { return a.done; }));
  // A robj of 1 marks an answer that could not run on the asking queue; the addresses are still
  // delivered.
  EXPECT_EQ(a.robj, reinterpret_cast<kosu_refobj_t>(1));
  EXPECT_EQ(a.count, 2);
  EXPECT_NE(a.ran_on, qid);
  EXPECT_TRUE(KOSU_ID_VALID(a.ran_on)) << "on the worker's own queue";
}

TEST_F(Dns, ArgumentLimit) {
  kosu_sk_addrinfo_t addrs[1];
  // Three answer words go ahead of the caller's, within a call's 64.
  for (uintptr_t argc : {62u, 64u, 65u}) {
    // Cleared each round, so an EPERM left by the round before cannot pass. The smallest refused
    // count is 62, as 62 + 3 = 65.
    errno = 0;
    EXPECT_EQ(
        kosu_udp_resolve_host_async("localhost", 1, addrs, 1, kosu_mpq_this(), on_answer, argc),
        -1);
    EXPECT_EQ(errno, EPERM) << argc;
  }
  FakeResolver f;
  f.answers = {"192.0.2.1"};
  InjectResolver inject(&f);
  TestQueue q;
  Answer a;
  // Word 0 is the Answer that on_answer expects; the others hold 1000 + i, so a shifted or lost
  // word shows.
  uintptr_t w[61] = {reinterpret_cast<uintptr_t>(&a)};
  for (int i = 1; i < 61; i++) w[i] = 1000 + i;
  // The widest form that fits: 61 caller words.
  ASSERT_EQ(kosu_udp_resolve_host_async(
                "wide.example", 1, addrs, 1, q.id(), on_answer, 61, w[0], w[1], w[2], w[3], w[4],
                w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12], w[13], w[14], w[15], w[16],
                w[17], w[18], w[19], w[20], w[21], w[22], w[23], w[24], w[25], w[26], w[27], w[28],
                w[29], w[30], w[31], w[32], w[33], w[34], w[35], w[36], w[37], w[38], w[39], w[40],
                w[41], w[42], w[43], w[44], w[45], w[46], w[47], w[48], w[49], w[50], w[51], w[52],
                w[53], w[54], w[55], w[56], w[57], w[58], w[59], w[60]),
            0);
  ASSERT_TRUE(a.w.wait([&] { return a.done; }));
  EXPECT_EQ(a.argc, 64u);
  EXPECT_EQ(a.ran_on, q.id());
  ASSERT_EQ(a.words.size(), 60u);
  // The words kept start at w[1], so index 59 is w[60], which is 1060.
  EXPECT_EQ(a.words[59], 1060u);
}

}  // namespace
