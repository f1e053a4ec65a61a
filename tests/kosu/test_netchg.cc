// Network-change monitor. Route records are checked directly; the events run
// inside a private network namespace (this binary re-executed under
// `unshare -rn`), where default routes on lo are added, deleted and
// re-metricked without touching the host.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <net/if_arp.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kosu/os/linux/netchg_internal.h"
#include "kosu_dns.h"
#include "kosu_iofd.h"
#include "kosu_netchg.h"
#include "kosu_socket.h"
#include "tests/common/netns_rerun.h"
#include "tests/kosu/test_socket_util.h"

namespace {

using nettest::TestQueue;
using nettest::Waiter;

constexpr const char *kInNamespaceEnv = "KOSU_NETCHG_TEST_IN_NAMESPACE";

kosu_rt_t make_rt(int index, int type, const char *gw, int cnt) {
  kosu_def_rt_t d;
  kosu_init_def_rt(&d);
  kosu_rt_t rt = d.IPv4;
  rt.netif.if_index = index;
  rt.netif.if_type = type;
  snprintf(rt.netif.if_name, sizeof(rt.netif.if_name), "if%d", index);
  rt.def_rt_cnt = cnt;
  EXPECT_NE(kosu_ip_sk_addr_from_string(&rt.gw, gw, 0), 0);
  return rt;
}

TEST(NetchgRoute, ValiditySamenessAndText) {
  kosu_def_rt_t d;
  kosu_init_def_rt(&d);
  EXPECT_EQ(d.IPv4.netif.if_index, -1);
  EXPECT_EQ(d.IPv4.netif.if_type, -1);
  EXPECT_STREQ(d.IPv6.netif.if_name, "");
  EXPECT_FALSE(kosu_def_rt_valid(&d));
  char buf[256];
  EXPECT_STREQ(kosu_def_rt_str(&d, buf, sizeof(buf)), "<EMPTY DEF_RT>");
  EXPECT_STREQ(kosu_rt_str(&d.IPv4, buf, sizeof(buf)), "<EMPTY RT>");

  d.IPv4 = make_rt(2, ARPHRD_ETHER, "192.168.1.1", 1);
  d.IPv6 = make_rt(3, ARPHRD_ETHER, "fe80::1", 2);
  EXPECT_TRUE(kosu_def_rt_valid(&d));
  EXPECT_STREQ(kosu_def_rt_str(&d, buf, sizeof(buf)),
               "IPv4: [(2,if2,1,cellnet:0)->192.168.1.1]; IPv6: [(3,if3,1,cellnet:0)->fe80::1]");
  EXPECT_STREQ(kosu_rt_str(&d.IPv6, buf, sizeof(buf)), "IPv6: [(3,if3,1,cellnet:0)->fe80::1]");
  char tiny[12];
  EXPECT_STREQ(kosu_def_rt_str(&d, tiny, sizeof(tiny)), "IPv4: [(2,i") << "cut, still terminated";

  struct Case {
    const char *what;
    kosu_rt_t a, b;
    int same;
  } cases[] = {
      {"equal", make_rt(2, 1, "10.0.0.1", 1), make_rt(2, 1, "10.0.0.1", 2), 1},
      {"other gateway", make_rt(2, 1, "10.0.0.1", 1), make_rt(2, 1, "10.0.0.2", 1), 0},
      {"other interface", make_rt(2, 1, "10.0.0.1", 1), make_rt(3, 1, "10.0.0.1", 1), 0},
      {"other type", make_rt(2, 1, "10.0.0.1", 1), make_rt(2, 801, "10.0.0.1", 1), 0},
      {"both invalid", make_rt(-1, 1, "10.0.0.1", 1), make_rt(-5, 7, "10.9.9.9", 0), 1},
      {"one invalid", make_rt(-1, 1, "10.0.0.1", 1), make_rt(2, 1, "10.0.0.1", 1), 0},
  };
  for (Case &c : cases) EXPECT_EQ(kosu_same_rt(&c.a, &c.b), c.same) << c.what;

  kosu_def_rt_t e = d;
  EXPECT_TRUE(kosu_same_def_rt(&d, &e));
  kosu_invalidate_rt(&e.IPv6);
  EXPECT_FALSE(kosu_rt_valid(&e.IPv6));
  EXPECT_EQ(e.IPv6.gw.sa.sa_family, 0);
  EXPECT_FALSE(kosu_same_def_rt(&d, &e));
  EXPECT_STREQ(kosu_def_rt_str(&e, buf, sizeof(buf)), "IPv4: [(2,if2,1,cellnet:0)->192.168.1.1]");
  kosu_invalidate_def_rt(&e);
  EXPECT_FALSE(kosu_def_rt_valid(&e));

  kosu_rt_t nogw = make_rt(4, 1, "0.0.0.0", 1);
  EXPECT_TRUE(kosu_rt_valid(&nogw)) << "a route without a gateway still has its family";
  nogw.gw.sa.sa_family = AF_UNIX;
  EXPECT_FALSE(kosu_rt_valid(&nogw));
}

void ignore_event(kosu_net_ev_t, void *, const kosu_def_rt_t *, const kosu_def_rt_t *) {}

TEST(Netchg, SubscriptionRules) {
  errno = 0;
  EXPECT_EQ(kosu_subscribe_net_events(ignore_event, nullptr), -1);
  EXPECT_EQ(errno, EINVAL) << "a thread without a queue";

  TestQueue a("netchg_a"), b("netchg_b");
  a.run([] { ASSERT_EQ(kosu_subscribe_net_events(ignore_event, nullptr), 0); });
  b.run([] {
    errno = 0;
    EXPECT_EQ(kosu_subscribe_net_events(ignore_event, nullptr), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(kosu_subscribe_net_events(nullptr, nullptr), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(netchg_fail_socket(ENOBUFS), -EPERM) << "only on the subscriber's queue";
  });
  a.run([] { EXPECT_EQ(kosu_subscribe_net_events(nullptr, nullptr), 0); });
  EXPECT_EQ(kosu_network_is_down(), 1) << "unsubscribing clears the routes";
  b.run([] {
    EXPECT_EQ(kosu_subscribe_net_events(ignore_event, nullptr), 0);
    EXPECT_EQ(kosu_subscribe_net_events(nullptr, nullptr), 0);
  });
  EXPECT_EQ(kosu_is_mobile_net(AF_UNIX), -1);
  EXPECT_EQ(errno, EINVAL);

  // A subscriber's queue that ends without unsubscribing does not lock the others out.
  {
    TestQueue gone("netchg_gone");
    gone.run([] { ASSERT_EQ(kosu_subscribe_net_events(ignore_event, nullptr), 0); });
  }
  b.run([] {
    EXPECT_EQ(kosu_subscribe_net_events(ignore_event, nullptr), 0);
    EXPECT_EQ(kosu_subscribe_net_events(nullptr, nullptr), 0);
  });
}

// ---- the private namespace ----

TEST(NetchgNamespace, ScenariosInPrivateNetworkNamespace) {
  NETNS_RERUN_BODY(kInNamespaceEnv, "NetNs.*", 120000, "the network-change and NAT64 scenarios");
}

// A failed command fails the test; callers that cannot go on without it ASSERT on the result.
bool sh(const std::string &cmd) {
  int rc = system(cmd.c_str());
  EXPECT_EQ(rc, 0) << cmd;
  return rc == 0;
}

// Removes every default route when it goes, however the test ended, so that a failed test
// leaves nothing behind for the next one.
struct DefaultRoutesGone {
  DefaultRoutesGone() = default;
  DefaultRoutesGone(const DefaultRoutesGone &) = delete;
  DefaultRoutesGone &operator=(const DefaultRoutesGone &) = delete;
  ~DefaultRoutesGone() {
    EXPECT_EQ(system("ip -4 route flush exact 0/0 && ip -6 route flush exact ::/0"), 0);
  }
};

// An added IPv6 address gets its local route from the kernel's address work, which runs
// after "ip addr add" returns, even with nodad. Until then a datagram sent to it leaves by the
// prefix route and is dropped on the way back in: under load that can be the first one.
void wait_local_ipv6_routes(const std::vector<std::string> &addrs) {
  for (int i = 0; i < 500; i++) {
    bool all = true;
    for (const auto &a : addrs)
      if (system(("ip -6 route show table local " + a + " | grep -q local").c_str()) != 0)
        all = false;
    if (all) return;
    usleep(10000);
  }
  ADD_FAILURE() << "an IPv6 address on lo has no local route after 5 s";
}

#define IN_NAMESPACE_ONLY()                                                             \
  do {                                                                                  \
    if (!getenv(kInNamespaceEnv))                                                       \
      GTEST_SKIP() << "runs inside the private namespace started by NetchgNamespace.*"; \
  } while (0)

struct Ev {
  kosu_net_ev_t ev;
  kosu_def_rt_t a, b;
  kosu_mpq_t on;
};

struct Events {
  Waiter w;
  std::vector<Ev> list;
  size_t seen = 0;

  // The next event, waiting (bounded) for it.
  Ev next() {
    Ev e{};
    e.ev = KOSU_NET_EV_NONE;
    if (!w.wait([&] { return list.size() > seen; })) return e;
    std::lock_guard<std::mutex> g(w.mutex());
    return list[seen++];
  }
};

void on_net_event(kosu_net_ev_t ev, void *arg, const kosu_def_rt_t *a, const kosu_def_rt_t *b) {
  Events *e = static_cast<Events *>(arg);
  e->w.update([&] { e->list.push_back(Ev{ev, *a, *b, kosu_mpq_this()}); });
}

// A subscription on q that ends when this goes (also after a failed assertion), before q
// and the events it reports to.
class Subscription {
 public:
  Subscription(const TestQueue &q, Events *ev) : q_(q) {
    q_.run([&] { ok_ = kosu_subscribe_net_events(on_net_event, ev) == 0; });
  }
  ~Subscription() {
    if (ok_) {
      EXPECT_EQ(end(), 0);
    }
  }
  // Unsubscribes now: 0 or -1.
  int end() {
    int r = -1;
    q_.run([&] { r = kosu_subscribe_net_events(nullptr, nullptr); });
    ok_ = false;
    return r;
  }
  Subscription(const Subscription &) = delete;
  Subscription &operator=(const Subscription &) = delete;
  bool ok() const { return ok_; }

 private:
  const TestQueue &q_;
  bool ok_ = false;
};

std::string gw_of(const kosu_rt_t &rt) {
  char buf[64];
  return kosu_ip_sk_addr_str(&rt.gw, buf, sizeof(buf));
}

std::string route(int metric, int gw_last) {
  return "default via 127.0.0." + std::to_string(gw_last) + " dev lo metric " +
         std::to_string(metric);
}

TEST(NetNs, DefaultRouteEvents) {
  IN_NAMESPACE_ONLY();
  DefaultRoutesGone routes;
  ASSERT_TRUE(sh("ip link set lo up"));
  const int lo = static_cast<int>(if_nametoindex("lo"));
  ASSERT_GT(lo, 0);

  TestQueue q("netchg_sub");
  Events ev;
  Subscription sub(q, &ev);
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(kosu_network_is_down(), 1);

  ASSERT_TRUE(sh("ip route add " + route(100, 2)));
  Ev e = ev.next();
  ASSERT_EQ(e.ev, KOSU_NET_EV_NET_UP);
  EXPECT_EQ(e.on, q.id()) << "delivered on the subscriber's queue";
  EXPECT_EQ(e.a.IPv4.netif.if_index, lo);
  EXPECT_STREQ(e.a.IPv4.netif.if_name, "lo");
  EXPECT_EQ(e.a.IPv4.netif.if_type, ARPHRD_LOOPBACK);
  EXPECT_EQ(gw_of(e.a.IPv4), "127.0.0.2");
  EXPECT_EQ(e.a.IPv4.def_rt_cnt, 1);
  EXPECT_EQ(e.a.IPv4.if_cellnet, 0);
  EXPECT_FALSE(kosu_rt_valid(&e.a.IPv6));
  EXPECT_FALSE(kosu_def_rt_valid(&e.b));

  EXPECT_EQ(kosu_network_is_down(), 0);
  EXPECT_EQ(kosu_is_mobile_net(AF_INET), 0);
  EXPECT_EQ(kosu_is_mobile_net(AF_INET6), -1);
  kosu_def_rt_t now;
  EXPECT_EQ(kosu_get_default_rt(&now), 1);
  EXPECT_EQ(gw_of(now.IPv4), "127.0.0.2");
  kosu_ip_sk_t sk;
  EXPECT_EQ(kosu_ip_sk_create(&sk, SOCK_DGRAM, 0), 1);
  EXPECT_GE(sk.v4, 0);
  EXPECT_EQ(sk.v6, -1);
  kosu_ip_sk_close(&sk);

  // A second default with a higher metric only changes the count.
  ASSERT_TRUE(sh("ip route add " + route(200, 3)));
  e = ev.next();
  ASSERT_EQ(e.ev, KOSU_NET_EV_RT_CNT_CHANGED);
  EXPECT_EQ(e.a.IPv4.def_rt_cnt, 1);
  EXPECT_EQ(e.b.IPv4.def_rt_cnt, 2);
  EXPECT_EQ(gw_of(e.b.IPv4), "127.0.0.2");

  // A third changes nothing (the count stops at 2); a lower metric switches.
  ASSERT_TRUE(sh("ip route add " + route(300, 4)));
  ASSERT_TRUE(sh("ip route add " + route(50, 5)));
  e = ev.next();
  ASSERT_EQ(e.ev, KOSU_NET_EV_NET_SWITCH) << "nothing for the third route";
  EXPECT_EQ(gw_of(e.a.IPv4), "127.0.0.2");
  EXPECT_EQ(gw_of(e.b.IPv4), "127.0.0.5");

  // Dropping a route that is neither chosen nor changes the capped count: nothing.
  ASSERT_TRUE(sh("ip route del " + route(300, 4)));
  ASSERT_TRUE(sh("ip route del " + route(50, 5)));
  e = ev.next();
  ASSERT_EQ(e.ev, KOSU_NET_EV_NET_SWITCH);
  EXPECT_EQ(gw_of(e.a.IPv4), "127.0.0.5");
  EXPECT_EQ(gw_of(e.b.IPv4), "127.0.0.2");

  ASSERT_TRUE(sh("ip route del " + route(200, 3)));
  e = ev.next();
  ASSERT_EQ(e.ev, KOSU_NET_EV_RT_CNT_CHANGED);
  EXPECT_EQ(e.b.IPv4.def_rt_cnt, 1);

  ASSERT_TRUE(sh("ip route del " + route(100, 2)));
  e = ev.next();
  ASSERT_EQ(e.ev, KOSU_NET_EV_NET_DOWN);
  EXPECT_FALSE(kosu_def_rt_valid(&e.a));
  EXPECT_FALSE(kosu_def_rt_valid(&e.b));
  EXPECT_EQ(kosu_network_is_down(), 1);

  // Back as before: UP; back different after an outage: UP_CHANGED.
  ASSERT_TRUE(sh("ip route add " + route(100, 2)));
  e = ev.next();
  ASSERT_EQ(e.ev, KOSU_NET_EV_NET_UP);
  EXPECT_EQ(gw_of(e.a.IPv4), "127.0.0.2");
  EXPECT_FALSE(kosu_def_rt_valid(&e.b));
  ASSERT_TRUE(sh("ip route del " + route(100, 2)));
  ASSERT_EQ(ev.next().ev, KOSU_NET_EV_NET_DOWN);
  ASSERT_TRUE(sh("ip route add " + route(100, 9)));
  e = ev.next();
  ASSERT_EQ(e.ev, KOSU_NET_EV_NET_UP_CHANGED);
  EXPECT_EQ(gw_of(e.a.IPv4), "127.0.0.2");
  EXPECT_EQ(gw_of(e.b.IPv4), "127.0.0.9");

  ASSERT_TRUE(sh("ip route replace " + route(100, 8)));
  e = ev.next();
  ASSERT_EQ(e.ev, KOSU_NET_EV_NET_SWITCH) << "gateway changed";
  EXPECT_EQ(gw_of(e.a.IPv4), "127.0.0.9");
  EXPECT_EQ(gw_of(e.b.IPv4), "127.0.0.8");

  // An IPv6 default route joins the pair.
  ASSERT_TRUE(sh("ip -6 route add default dev lo metric 1024"));
  e = ev.next();
  ASSERT_EQ(e.ev, KOSU_NET_EV_NET_SWITCH);
  ASSERT_TRUE(kosu_rt_valid(&e.b.IPv6));
  EXPECT_EQ(e.b.IPv6.netif.if_index, lo);
  EXPECT_EQ(gw_of(e.b.IPv6), "::");
  char buf[256];
  EXPECT_NE(std::string(kosu_def_rt_str(&e.b, buf, sizeof(buf))).find("; IPv6: [("),
            std::string::npos)
      << buf;
  EXPECT_EQ(kosu_ip_sk_create(&sk, SOCK_DGRAM, 0), 2);
  kosu_ip_sk_close(&sk);

  // kosu_net_route_changed re-reads on demand; unchanged routes give nothing.
  kosu_net_route_changed(0, 0);
  ASSERT_TRUE(sh("ip -6 route del default dev lo metric 1024"));
  e = ev.next();
  ASSERT_EQ(e.ev, KOSU_NET_EV_NET_SWITCH);
  EXPECT_FALSE(kosu_rt_valid(&e.b.IPv6));

  {
    std::lock_guard<std::mutex> g(ev.w.mutex());
    EXPECT_EQ(ev.list.size(), ev.seen) << "no event beyond the expected ones";
  }
  EXPECT_EQ(sub.end(), 0);
  EXPECT_EQ(kosu_network_is_down(), 1);
}

TEST(NetNs, SocketErrorReopensAndReportsMissedChange) {
  IN_NAMESPACE_ONLY();
  DefaultRoutesGone routes;
  ASSERT_TRUE(sh("ip link set lo up"));
  ASSERT_TRUE(sh("ip route add " + route(100, 2)));
  TestQueue q("netchg_sub2");
  Events ev;
  Subscription sub(q, &ev);
  ASSERT_TRUE(sub.ok());
  ASSERT_EQ(ev.next().ev, KOSU_NET_EV_NET_UP) << "reported at subscription";

  // The socket fails, and the route goes while no socket listens.
  q.run([&] {
    ASSERT_EQ(netchg_fail_socket(ENOBUFS), 0);
    sh("ip route del " + route(100, 2));
  });
  Ev e = ev.next();
  ASSERT_EQ(e.ev, KOSU_NET_EV_NET_DOWN) << "the change missed meanwhile is still reported";

  // And the new socket keeps reporting.
  ASSERT_TRUE(sh("ip route add " + route(100, 3)));
  e = ev.next();
  ASSERT_EQ(e.ev, KOSU_NET_EV_NET_UP_CHANGED);
  EXPECT_EQ(gw_of(e.b.IPv4), "127.0.0.3");
}

// Far more changes than the subscription socket holds, made while its queue is busy: the
// kernel drops notifications, and the last state must still be reported.
TEST(NetNs, BurstOfChangesEndsInTheLastState) {
  IN_NAMESPACE_ONLY();
  DefaultRoutesGone routes;
  ASSERT_TRUE(sh("ip link set lo up"));
  ASSERT_TRUE(sh("ip route add " + route(100, 2)));
  TestQueue q("netchg_sub4");
  Events ev;
  Subscription sub(q, &ev);
  ASSERT_TRUE(sub.ok());
  ASSERT_EQ(ev.next().ev, KOSU_NET_EV_NET_UP);
  q.run([&] {
    const std::string r = "default via 127.0.0.3 dev lo metric $i";
    ASSERT_TRUE(sh("for i in $(seq 1000 2999); do echo \"route add " + r + "\"; echo \"route del " +
                   r + "\"; done | ip -batch -"));
    ASSERT_TRUE(sh("ip route replace " + route(100, 7)));
  });
  auto last_is_final = [&] {
    if (ev.list.empty()) return false;
    const Ev &e = ev.list.back();
    return e.ev == KOSU_NET_EV_NET_SWITCH && gw_of(e.b.IPv4) == "127.0.0.7" &&
           e.b.IPv4.def_rt_cnt == 1;
  };
  EXPECT_TRUE(ev.w.wait(last_is_final)) << ev.list.size() << " events after the burst";
  EXPECT_EQ(kosu_network_is_down(), 0);
}

// A reading that fails (a dump that timed out under load) is no reading at all, not "no
// route": the last routes stand and a later reading reports the change.
TEST(NetNs, FailedReadingIsNotNetworkDown) {
  IN_NAMESPACE_ONLY();
  DefaultRoutesGone routes;
  ASSERT_TRUE(sh("ip link set lo up"));
  ASSERT_TRUE(sh("ip route add " + route(100, 2)));
  TestQueue q("netchg_sub5");
  Events ev;
  Subscription sub(q, &ev);
  ASSERT_TRUE(sub.ok());
  ASSERT_EQ(ev.next().ev, KOSU_NET_EV_NET_UP);
  // The notification of the change is read while dumps fail: three, one family's tries.
  q.run([&] {
    netchg_fail_dumps(3);
    ASSERT_TRUE(sh("ip route replace " + route(100, 3)));
  });
  Ev e = ev.next();
  netchg_fail_dumps(0);
  ASSERT_EQ(e.ev, KOSU_NET_EV_NET_SWITCH) << "reported " << e.ev;
  EXPECT_EQ(gw_of(e.a.IPv4), "127.0.0.2");
  EXPECT_EQ(gw_of(e.b.IPv4), "127.0.0.3");
  EXPECT_EQ(kosu_network_is_down(), 0);
  q.run([] {});
  std::lock_guard<std::mutex> g(ev.w.mutex());
  EXPECT_EQ(ev.list.size(), ev.seen) << "no down and up around the failed reading";
}

TEST(NetNs, MetricZeroRouteOutranksBackup) {
  IN_NAMESPACE_ONLY();
  DefaultRoutesGone routes;
  ASSERT_TRUE(sh("ip link set lo up"));
  ASSERT_TRUE(sh("ip route add default via 127.0.0.2 dev lo"));  // metric 0: no priority attribute
  TestQueue q("netchg_sub3");
  Events ev;
  Subscription sub(q, &ev);
  ASSERT_TRUE(sub.ok());
  Ev e = ev.next();
  ASSERT_EQ(e.ev, KOSU_NET_EV_NET_UP);
  EXPECT_EQ(gw_of(e.a.IPv4), "127.0.0.2");
  ASSERT_TRUE(sh("ip route add " + route(200, 3)));
  e = ev.next();
  ASSERT_EQ(e.ev, KOSU_NET_EV_RT_CNT_CHANGED) << "the backup does not take over";
  EXPECT_EQ(gw_of(e.b.IPv4), "127.0.0.2");
}

// ---- NAT64 on a dual-stack pair, received on lo ----

struct Rcv {
  Waiter w;
  std::vector<std::string> got;
};

void rcv_data(void *data, size_t len, uintptr_t, uintptr_t *argv, const kosu_sk_addr_t *) {
  Rcv *r = reinterpret_cast<Rcv *>(argv[0]);
  r->w.update([&] { r->got.emplace_back(static_cast<char *>(data), len); });
}

int v6_receiver(const char *addr, uint16_t *port) {
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  kosu_sk_addr_t a;
  EXPECT_EQ(kosu_ip_sk_addr_from_string(&a, addr, 0), 28);
  EXPECT_EQ(bind(fd, &a.sa, sizeof(a.in6)), 0) << addr;
  socklen_t len = sizeof(a);
  getsockname(fd, &a.sa, &len);
  *port = kosu_ip_sk_addr_port(&a);
  return fd;
}

kosu_sk_addrinfo_t g_synth_answer[1];
void synth_answer(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  Rcv *r = reinterpret_cast<Rcv *>(argv[3]);
  r->w.update([&] { r->got.push_back("dns"); });
}
int synth_gai(const char *, const char *, const struct addrinfo *hints, struct addrinfo **res) {
  static kosu_sk_addr_t sa;
  static struct addrinfo ai;
  kosu_ip_sk_addr_from_string(&sa, "2001:db8:64::c000:201", 0);
  memset(&ai, 0, sizeof(ai));
  ai.ai_family = AF_INET6;
  ai.ai_socktype = hints->ai_socktype;
  ai.ai_addrlen = sizeof(sa.in6);
  ai.ai_addr = &sa.sa;
  *res = &ai;
  return 0;
}
void synth_free(struct addrinfo *) {}

TEST(NetNs, Ipv4DestinationThroughIpv6SocketUsesQueuePrefix) {
  IN_NAMESPACE_ONLY();
  ASSERT_TRUE(sh("ip link set lo up"));
  ASSERT_TRUE(sh("ip -6 addr add 64:ff9b::7f00:1/128 dev lo nodad"));
  ASSERT_TRUE(sh("ip -6 addr add 2001:db8:64::7f00:1/128 dev lo nodad"));
  wait_local_ipv6_routes({"64:ff9b::7f00:1", "2001:db8:64::7f00:1"});
  uint16_t p1, p2;
  int r1 = v6_receiver("64:ff9b::7f00:1", &p1);
  int r2 = v6_receiver("2001:db8:64::7f00:1", &p2);

  TestQueue q("nat64_q");
  Rcv got1, got2, dns;
  q.run([&] {
    ASSERT_EQ(kosu_mpq_add_dgram_socket(r1, 2048, rcv_data, nullptr, 1, &got1), 0);
    ASSERT_EQ(kosu_mpq_add_dgram_socket(r2, 2048, rcv_data, nullptr, 1, &got2), 0);
  });
  kosu_ip_sk_t pair = {-1, socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  q.run(
      [&] { ASSERT_EQ(kosu_mpq_add_dgram_socket(pair.v6, 2048, rcv_data, nullptr, 1, &dns), 0); });

  kosu_sk_addr_t dst1, dst2;
  ASSERT_EQ(kosu_ip_sk_addr_from_string(&dst1, "127.0.0.1", p1), 16);
  ASSERT_EQ(kosu_ip_sk_addr_from_string(&dst2, "127.0.0.1", p2), 16);
  q.run([&] { ASSERT_EQ(kosu_ip_sk_sendto(&pair, "wk", 2, 0, &dst1), 2); });
  ASSERT_TRUE(got1.w.wait([&] { return got1.got.size() == 1; }));
  EXPECT_EQ(got1.got[0], "wk") << "64:ff9b::127.0.0.1 without a learnt prefix";

  // A resolver answer with a synthesised address teaches the queue its prefix.
  kosu_dns_set_resolver(synth_gai, synth_free);
  ASSERT_EQ(kosu_udp_resolve_host_async("nat64.example", 1, g_synth_answer, 1, q.id(), synth_answer,
                                        1, &dns),
            0);
  ASSERT_TRUE(dns.w.wait([&] { return dns.got.size() == 1; }));
  kosu_dns_set_resolver(nullptr, nullptr);
  q.run([&] { ASSERT_EQ(kosu_ip_sk_sendto(&pair, "learnt", 6, 0, &dst2), 6); });
  // Seen now and then under load: name which way it went when it never arrives.
  ASSERT_TRUE(got2.w.wait([&] { return got2.got.size() == 1; }))
      << "the 64:ff9b:: receiver holds " << got1.got.size() << " datagram(s), the answer "
      << dns.got.size();
  EXPECT_EQ(got2.got[0], "learnt") << "2001:db8:64::127.0.0.1 after the answer";

  q.run([&] {
    kosu_ip_sk_close(&pair);
    kosu_close(r1);
    kosu_close(r2);
  });
}

}  // namespace
