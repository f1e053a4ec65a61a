// The service DNS proxy with an injected resolver (answer, delay, fail, never answer) on a
// fake clock, and once end to end on the platform resolver for "localhost".
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "kosu_dns.h"
#include "kosu_mm.h"
#include "kosu_mpq.h"
#include "kosu_time.h"
#include "rtc_service.h"
#include "rtc_service_dns_proxy.h"

namespace {

// ---- fake clock -------------------------------------------------------------------------
std::atomic<uint64_t> g_fake_ns{1'000'000'000'000ull};
// Nanosecond source for the SDK's tick. It starts at 1000 s, moves only through advance_ms and is
// not reset between tests, so tests rely on differences in time and not on absolute values.
uint64_t fake_ns() { return g_fake_ns.load(); }
void advance_ms(uint64_t ms) { g_fake_ns += ms * 1'000'000ull; }

// ---- fake resolver: records each start, the test answers it later ------------------------
struct pending_start {
  // host and addrs are heap buffers that belong to the completion once it runs; for a start never
  // answered, TearDown frees them.
  char *host;
  uint16_t port;
  kosu_sk_addrinfo_t *addrs;
  // Room in addrs, in entries; answer() fills no more than this.
  int max;
  kosu_mpq_func_argv_t f;
  uintptr_t req_id;
};
// Starts in flight, oldest first. answer() erases its entry, so later indices move down by one:
// after answer(0, n) the former start 1 is start 0.
std::vector<pending_start> g_starts;
// Makes fake_resolve refuse before it records anything, as a resolver that cannot start would.
bool g_resolver_fails = false;

// Returns at once and leaves f uncalled, which lets a test choose when, in which order and whether
// an answer comes. The request id travels as the first variadic argument and must be handed back
// to f.
int fake_resolve(const char *hostname, uint16_t port, kosu_sk_addrinfo_t *addrs, int max,
                 kosu_mpq_t, kosu_mpq_func_argv_t f, uintptr_t argc, ...) {
  if (g_resolver_fails) return -1;
  va_list ap;
  va_start(ap, argc);
  const uintptr_t id = argc >= 1 ? va_arg(ap, uintptr_t) : 0;
  va_end(ap);
  g_starts.push_back({const_cast<char *>(hostname), port, addrs, max, f, id});
  return 0;
}

// Answers start i with n loopback addresses (n may be 0); the proxy frees the buffers.
void answer(size_t i, int n, kosu_refobj_t robj = nullptr) {
  // Copied and erased before the completion runs: the completion frees the buffers, so TearDown
  // must not find them here, and a start added meanwhile cannot disturb the copy.
  pending_start s = g_starts.at(i);
  g_starts.erase(g_starts.begin() + static_cast<long>(i));
  for (int k = 0; k < n && k < s.max; k++) {
    s.addrs[k].sk_af = AF_INET;
    s.addrs[k].sk_addr.in.sin_family = AF_INET;
    s.addrs[k].sk_addr.in.sin_port = htons(s.port);
    s.addrs[k].sk_addr.in.sin_addr.s_addr = htonl(0x7f000001u + static_cast<uint32_t>(k));
  }
  // The order the completion expects: host, address count, addresses, request id.
  uintptr_t argv[4] = {reinterpret_cast<uintptr_t>(s.host), static_cast<uintptr_t>(n),
                       reinterpret_cast<uintptr_t>(s.addrs), s.req_id};
  s.f(nullptr, robj, 4, argv);
}

// ---- recorded callbacks -----------------------------------------------------------------
struct cb_call {
  bool destroyed;
  uint32_t id;
  // Host, ports and arguments are copied as values, because the pointers given to the callback
  // need not outlive it.
  std::string host;
  int count;
  std::vector<uint16_t> ports;
  std::vector<uintptr_t> args;
};
std::vector<cb_call> g_calls;
// A nonzero id makes record_cb withdraw that request from inside its answer callback; 0 turns this
// off.
uint32_t g_unregister_in_cb = 0;

// Turns each callback into a cb_call the test can check afterwards. A destruction notice comes
// with count 0, so the loop over addrs does not touch the addresses then.
void record_cb(bool destroyed, uint32_t id, const char *host, int count,
               const kosu_sk_addrinfo_t *addrs, uintptr_t argc, uintptr_t *argv) {
  cb_call c{destroyed, id, host ? host : "", count, {}, {}};
  for (int i = 0; i < count; i++) c.ports.push_back(ntohs(addrs[i].sk_addr.in.sin_port));
  for (uintptr_t i = 0; i < argc; i++) c.args.push_back(argv[i]);
  g_calls.push_back(c);
  // Recorded first, because unregistering can call record_cb again at once for the destruction
  // notice; this keeps the answer ahead of the notice in g_calls. The destroyed check stops the
  // notice from unregistering once more.
  if (!destroyed && g_unregister_in_cb) service_dns_proxy_unregister(g_unregister_in_cb);
}

// The unset fields stay zero, among them interval, which registration replaces with its default.
// host is only borrowed here; registration makes its own copy.
dns_session_cfg_t cfg_for(const char *host, bool oneshot = false, bool mgrmem = false) {
  dns_session_cfg_t c;
  memset(&c, 0, sizeof(c));
  c.tag = const_cast<char *>("test");
  c.host = const_cast<char *>(host);
  c.port = 8443;
  c.callback = record_cb;
  c.oneshot = oneshot;
  c.mgrmem = mgrmem;
  return c;
}

// Gives each test a new proxy with the fake clock and resolver. The tests call the proxy directly
// on their own thread, so the globals above need no lock and an answer has taken full effect when
// answer() returns.
class DnsProxyTest : public ::testing::Test {
 protected:
  // The globals outlive a test, so they are cleared here. The proxy is created last, with clock
  // and resolver already replaced.
  void SetUp() override {
    kosu_tick_set_source(fake_ns);
    saved_ = netc_resolve_host_async;
    netc_resolve_host_async = fake_resolve;
    g_starts.clear();
    g_calls.clear();
    g_resolver_fails = false;
    g_unregister_in_cb = 0;
    ASSERT_EQ(service_dns_proxy_init(), 0);
  }
  void TearDown() override {
    // The proxy goes first, while the fake clock and resolver are still in place. Its destruction
    // notices may still reach record_cb; SetUp clears them for the next test.
    service_dns_proxy_fini();
    // Starts never answered: the buffers were handed to the resolver, free them as it would.
    for (auto &s : g_starts) {
      kosu_free(s.host);
      kosu_free(s.addrs);
    }
    g_starts.clear();
    netc_resolve_host_async = saved_;
    kosu_tick_set_source(nullptr);
  }
  kosu_ts_t now() const { return kosu_tick_now(); }
  netc_resolve_host_async_f saved_ = nullptr;
};

// An id of 0 means refusal. Refused registrations use up no number: after three of them the first
// accepted one still gets 1.
TEST_F(DnsProxyTest, RegistrationRefusesEmptyHostAndNumbersFromOne) {
  dns_session_cfg_t c = cfg_for("");
  EXPECT_EQ(service_dns_proxy_register(&c, 0), 0u);
  c.host = nullptr;
  EXPECT_EQ(service_dns_proxy_register(&c, 0), 0u);
  EXPECT_EQ(service_dns_proxy_register(nullptr, 0), 0u);
  EXPECT_TRUE(g_starts.empty());

  c = cfg_for("localhost");
  EXPECT_EQ(service_dns_proxy_register(&c, 0), 1u);
  EXPECT_EQ(service_dns_proxy_register(&c, 0), 2u);
  EXPECT_EQ(service_dns_proxy_register(&c, 0), 3u);
  ASSERT_EQ(g_starts.size(), 3u);
  EXPECT_STREQ(g_starts[0].host, "localhost");
  EXPECT_EQ(g_starts[0].port, 8443);
  EXPECT_EQ(g_starts[0].max, SERVICE_DNS_MAX_ADDRS);
  EXPECT_TRUE(service_dns_proxy_requesting(1));
  dns_session_t *s = service_dns_proxy_find(2);
  ASSERT_NE(s, nullptr);
  // cfg_for left the interval at 0, so this value is the default filled in at registration.
  EXPECT_EQ(s->cfg.interval, SERVICE_DNS_RESOLVE_INTERVAL_MS);
  EXPECT_NE(s->cfg.host, c.host);  // its own copy
}

// The two extra arguments given at registration must come back unchanged and in order with the
// answer.
TEST_F(DnsProxyTest, AnswerWithAddressesReachesOwnerWithItsArgumentsAndEndsRetries) {
  dns_session_cfg_t c = cfg_for("localhost");
  const uint32_t id = service_dns_proxy_register(&c, 2, uintptr_t{7}, uintptr_t{0xABCD});
  ASSERT_EQ(g_starts.size(), 1u);
  answer(0, 2);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_FALSE(g_calls[0].destroyed);
  EXPECT_EQ(g_calls[0].id, id);
  EXPECT_EQ(g_calls[0].host, "localhost");
  EXPECT_EQ(g_calls[0].count, 2);
  EXPECT_EQ(g_calls[0].ports, (std::vector<uint16_t>{8443, 8443}));
  EXPECT_EQ(g_calls[0].args, (std::vector<uintptr_t>{7, 0xABCD}));
  dns_session_t *s = service_dns_proxy_find(id);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->success && s->response && !s->requesting);

  // 10000 ms covers several retry intervals, so the absence of a start shows that success ended
  // the retries.
  advance_ms(10000);
  const kosu_ts_t t = now();
  service_dns_proxy_on_timer(&t);
  EXPECT_TRUE(g_starts.empty());
}

// An empty answer is passed to the owner with count 0 but does not settle the request, which stays
// registered for the timer to retry.
TEST_F(DnsProxyTest, NoAddressIsToldAndRetriedAfterTheIntervalUntilAnswered) {
  dns_session_cfg_t c = cfg_for("localhost");
  const uint32_t id = service_dns_proxy_register(&c, 0);
  answer(0, 0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].count, 0);
  EXPECT_FALSE(service_dns_proxy_find(id)->success);

  // The clock has not moved since registration, so this is 1 ms short of the 2000 ms interval; the
  // next step of 1 ms reaches it exactly.
  advance_ms(1999);
  kosu_ts_t t = now();
  service_dns_proxy_on_timer(&t);
  EXPECT_TRUE(g_starts.empty());
  advance_ms(1);
  t = now();
  service_dns_proxy_on_timer(&t);
  ASSERT_EQ(g_starts.size(), 1u);
  // In flight: the timer does not start it twice.
  advance_ms(5000);
  t = now();
  service_dns_proxy_on_timer(&t);
  EXPECT_EQ(g_starts.size(), 1u);
  answer(0, 1);
  EXPECT_TRUE(service_dns_proxy_find(id)->success);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[1].count, 1);
}

TEST_F(DnsProxyTest, AnswerThatNeverComesIsGivenUpAndStartedAgain) {
  dns_session_cfg_t c = cfg_for("localhost");
  const uint32_t id = service_dns_proxy_register(&c, 0);
  ASSERT_EQ(g_starts.size(), 1u);
  // One millisecond before the limit the request still counts as in flight; at the limit itself
  // the timer gives it up and starts again under the same id.
  advance_ms(SERVICE_DNS_ANSWER_TIMEOUT_MS - 1);
  kosu_ts_t t = now();
  service_dns_proxy_on_timer(&t);
  EXPECT_EQ(g_starts.size(), 1u);
  EXPECT_TRUE(service_dns_proxy_requesting(id));
  advance_ms(1);
  t = now();
  service_dns_proxy_on_timer(&t);
  ASSERT_EQ(g_starts.size(), 2u);
  EXPECT_TRUE(service_dns_proxy_requesting(id));
  // The new start answers; the lost one turning up late changes nothing for the worse.
  answer(1, 1);
  EXPECT_TRUE(service_dns_proxy_find(id)->success);
  // The lost start is still index 0. Its empty answer also reaches the owner, hence two calls, and
  // the request stays registered.
  answer(0, 0);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].count, 1);
  EXPECT_TRUE(service_dns_proxy_exist(id));
}

// A failed start does not fail the registration: the id is valid, but nothing is in flight. The
// retry comes after 500 + 1500 = 2000 ms, not at the first timer call.
TEST_F(DnsProxyTest, ResolverThatCannotStartIsRetriedEveryInterval) {
  g_resolver_fails = true;
  dns_session_cfg_t c = cfg_for("localhost");
  const uint32_t id = service_dns_proxy_register(&c, 0);
  ASSERT_NE(id, 0u);
  EXPECT_FALSE(service_dns_proxy_requesting(id));
  g_resolver_fails = false;
  advance_ms(500);
  kosu_ts_t t = now();
  service_dns_proxy_on_timer(&t);
  EXPECT_TRUE(g_starts.empty());
  advance_ms(1500);
  t = now();
  service_dns_proxy_on_timer(&t);
  EXPECT_EQ(g_starts.size(), 1u);
  EXPECT_TRUE(service_dns_proxy_requesting(id));
}

TEST_F(DnsProxyTest, OneShotIsWithdrawnAfterItsFirstAnswer) {
  // An answer without addresses ends a one-shot request just as one with three does, whereas a
  // plain request would be retried.
  for (int n : {0, 3}) {
    SCOPED_TRACE(n);
    g_calls.clear();
    dns_session_cfg_t c = cfg_for("localhost", true, true);
    const uint32_t id = service_dns_proxy_register(&c, 1, uintptr_t{42});
    answer(0, n);
    EXPECT_FALSE(service_dns_proxy_exist(id));
    // The answer, then the destruction notice of an mgrmem request.
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_FALSE(g_calls[0].destroyed);
    EXPECT_EQ(g_calls[0].count, n);
    EXPECT_TRUE(g_calls[1].destroyed);
    EXPECT_EQ(g_calls[1].count, 0);
    EXPECT_EQ(g_calls[1].args, (std::vector<uintptr_t>{42}));
  }
}

// Both the owner and the one-shot rule withdraw the same request here, yet the owner must get a
// single destruction notice.
TEST_F(DnsProxyTest, OwnerWithdrawingInsideItsCallbackIsSafe) {
  dns_session_cfg_t c = cfg_for("localhost", true, true);
  const uint32_t id = service_dns_proxy_register(&c, 0);
  // Set after registration, since the id is not known earlier; no callback runs before answer().
  g_unregister_in_cb = id;
  answer(0, 1);
  EXPECT_FALSE(service_dns_proxy_exist(id));
  ASSERT_EQ(g_calls.size(), 2u);  // answer, one destruction notice (not two)
  EXPECT_TRUE(g_calls[1].destroyed);
}

TEST_F(DnsProxyTest, WithdrawalWhileInFlightFreesTheLateAnswerQuietly) {
  dns_session_cfg_t c = cfg_for("localhost");
  const uint32_t id = service_dns_proxy_register(&c, 0);
  ASSERT_TRUE(service_dns_proxy_requesting(id));
  // This request is not mgrmem, so its withdrawal gives no destruction notice and g_calls stays
  // empty.
  service_dns_proxy_unregister(id);
  EXPECT_FALSE(service_dns_proxy_exist(id));
  answer(0, 2);  // buffers freed by the proxy (ASan would see a leak otherwise)
  EXPECT_TRUE(g_calls.empty());
  service_dns_proxy_unregister(id);  // unknown now: nothing
  service_dns_proxy_unregister(0);
}

TEST_F(DnsProxyTest, AnswerForAGoneQueueOrUnknownIdOnlyFrees) {
  dns_session_cfg_t c = cfg_for("localhost");
  const uint32_t id = service_dns_proxy_register(&c, 0);
  // A non-null second argument makes the completion drop the answer: the owner hears nothing and
  // the request stays registered. The 1 serves only as a non-null value.
  answer(0, 1, reinterpret_cast<kosu_refobj_t>(1));
  EXPECT_TRUE(g_calls.empty());
  EXPECT_TRUE(service_dns_proxy_exist(id));
}

TEST_F(DnsProxyTest, NetworkChangeRestartsAllUpOnlyUnsettledDownNothing) {
  dns_session_cfg_t c = cfg_for("localhost");
  const uint32_t ok_id = service_dns_proxy_register(&c, 0);
  const uint32_t none_id = service_dns_proxy_register(&c, 0);
  // Both calls use index 0, because the first one removes ok_id's start and moves none_id's into
  // its place.
  answer(0, 1);  // ok_id settles
  answer(0, 0);  // none_id waits for a retry
  ASSERT_TRUE(service_dns_proxy_find(ok_id)->success);

  netchg_info_t info{NETWORK_EVENT_DOWN, IP_TYPE_IPV4, IP_TYPE_IPV4};
  service_dns_proxy_on_network_changed(&info);
  EXPECT_TRUE(g_starts.empty());

  // Up starts the unsettled request at once, with no timer call and no time passed; ok_id keeps
  // its result.
  info.event = NETWORK_EVENT_UP;
  service_dns_proxy_on_network_changed(&info);
  ASSERT_EQ(g_starts.size(), 1u);
  EXPECT_EQ(g_starts[0].req_id, none_id);
  // Settles none_id too, so that the change event below meets two successful requests and has to
  // restart both.
  answer(0, 1);

  info.event = NETWORK_EVENT_CHANGE;
  service_dns_proxy_on_network_changed(&info);
  ASSERT_EQ(g_starts.size(), 2u);
  EXPECT_FALSE(service_dns_proxy_find(ok_id)->success);
  EXPECT_FALSE(service_dns_proxy_find(none_id)->success);
}

TEST_F(DnsProxyTest, RestartForgetsSuccessAndResolvesNow) {
  dns_session_cfg_t c = cfg_for("localhost");
  const uint32_t id = service_dns_proxy_register(&c, 0);
  answer(0, 1);
  // The request had settled, so the timer would leave it alone; restart clears the success and
  // starts the resolver within the call.
  service_dns_proxy_restart(id);
  EXPECT_FALSE(service_dns_proxy_find(id)->success);
  EXPECT_EQ(g_starts.size(), 1u);
}

TEST_F(DnsProxyTest, TeardownNotifiesManagedRequestsAndLeavesNoProxy) {
  dns_session_cfg_t c = cfg_for("localhost", true, true);
  // Two requests are in flight at teardown, but only this mgrmem one is owed a destruction notice.
  service_dns_proxy_register(&c, 1, uintptr_t{5});
  c = cfg_for("localhost");
  service_dns_proxy_register(&c, 0);
  service_dns_proxy_fini();
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_TRUE(g_calls[0].destroyed);
  EXPECT_EQ(service_dns_proxy_register(&c, 0), 0u);  // no proxy: nothing registers
  // This also leaves a proxy for TearDown to close.
  EXPECT_EQ(service_dns_proxy_init(), 0);            // and a new one can start
}

// ---- end to end on a queue with the platform resolver; only "localhost" -------------------
struct e2e_state {
  // Held by the callback on the queue's thread while it fills the fields and by the test while it
  // waits for done.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Stays -1 until the callback runs, which sets it apart from an answer with 0 addresses.
  int count = -1;
  uint16_t port = 0;
};
// Leads the callback to the state on the test's stack, so it must be set before the request is
// queued and stay valid until the queue is gone.
e2e_state *g_e2e = nullptr;

void e2e_cb(bool destroyed, uint32_t, const char *, int count, const kosu_sk_addrinfo_t *addrs,
            uintptr_t, uintptr_t *) {
  if (destroyed) return;
  std::lock_guard<std::mutex> lk(g_e2e->mu);
  g_e2e->count = count;
  // The first address may be read only when there is one; on an empty answer port stays 0.
  if (count > 0) g_e2e->port = kosu_ip_sk_addr_port(&addrs[0].sk_addr);
  g_e2e->done = true;
  g_e2e->cv.notify_all();
}

// Runs as a queue task, so the proxy is created and the request registered on the queue's thread
// and not on the test's.
void e2e_register(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *) {
  service_dns_proxy_init();
  dns_session_cfg_t c;
  memset(&c, 0, sizeof(c));
  c.tag = const_cast<char *>("e2e");
  c.host = const_cast<char *>("localhost");
  c.port = 9700;
  c.callback = e2e_cb;
  c.oneshot = true;
  service_dns_proxy_register(&c, 0);
}

// Run through the queue as well, which keeps teardown on the thread that set the proxy up.
void e2e_fini(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *) {
  service_dns_proxy_fini();
}

TEST(DnsProxyEndToEnd, LocalhostResolvesOnTheServiceQueue) {
  kosu_ctor();
  netc_resolve_host_async_f saved = netc_resolve_host_async;
  netc_resolve_host_async = kosu_udp_resolve_host_async;
  e2e_state st;
  g_e2e = &st;
  kosu_mpq_t q = kosu_mpq_create(3, 100, "svcnet-dns", nullptr, nullptr, nullptr);
  ASSERT_GE(q, 0);
  ASSERT_EQ(kosu_mpq_queue(q, -1, -1, "e2e_register", e2e_register, 0), 0);
  {
    std::unique_lock<std::mutex> lk(st.mu);
    // The predicate covers an answer that came before the wait began; the limit turns a missing
    // answer into a failure instead of a hang.
    ASSERT_TRUE(st.cv.wait_for(lk, std::chrono::seconds(20), [&] { return st.done; }));
  }
  EXPECT_GT(st.count, 0);
  EXPECT_EQ(st.port, 9700);
  // The order matters: the proxy ends while its queue still runs, then the queue is destroyed, and
  // only then is g_e2e cleared, so no callback can meet a null pointer.
  kosu_mpq_call(q, -1, "e2e_fini", e2e_fini, 0);
  kosu_mpq_destroy_wait(q);
  g_e2e = nullptr;
  netc_resolve_host_async = saved;
}

}  // namespace
