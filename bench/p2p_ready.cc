// Join-to-ready time of the direct path between two peer-to-peer controllers and testnet's
// rendezvous engine in one process on a fake clock with instant delivery, against the lower
// bound the controller's timers allow (computed below for the same run), and the cost of
// taking one direct-path datagram.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <string.h>

#include <deque>
#include <vector>

#include "kosu_psb.h"
#include "kosu_time.h"
#include "netc.h"
#include "p2p.h"
#include "testnet/testnet_stun.h"

namespace {

constexpr kosu_ts_t kTickMs = 20;

struct Dg {
  sockaddr_in from, to;
  std::vector<uint8_t> bytes;
};

// Each controller's owner answers its uid and nothing else.
const p2p_controller_ops_t kOps = {
    [](void *) { return 5u; },
    [](void *ctx) { return *static_cast<uint32_t *>(ctx); },
    [](void *) { return 30u; },
    [](void *, uint32_t) { return false; },
    [](void *, uint32_t) { return 0u; },
    [](void *, kosu_ts_t) {},
    [](void *, const kosu_sk_addr_t *, kosu_psb_t *, kosu_ts_t) {},
    [](void *, const p2p_report_t *) {},
};

struct World {
  stun_emu_t *stun = stun_emu_create();
  sockaddr_in stun_addr{};
  uint32_t uid[2]{};
  p2p_controller_t *c[2]{};
  sockaddr_in addr[2]{};
  std::deque<Dg> wire;
  kosu_ts_t now = 0;
  uint64_t edge_free = 0;  // datagrams that did not go to the rendezvous server
};
World *g_w = nullptr;

sockaddr_in Addr(const char *ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

ssize_t Hook(p2p_controller_t *self, const kosu_sk_addr_t *to, uint16_t st, uint16_t uri,
             const kosu_type_info_t *type, const void *msg) {
  uint8_t buf[1500];
  kosu_psb_t *psb = kosu_alloc_user_psb(buf, sizeof(buf));
  const ssize_t n = netc_marshal_typed_data(psb, st, uri, type, msg);
  kosu_free_psb_list(psb);
  if (n <= 0) return -1;
  const int i = self == g_w->c[0] ? 0 : 1;
  g_w->wire.push_back({g_w->addr[i], to->in, std::vector<uint8_t>(buf, buf + n)});
  return n;
}

void Deliver(World &w) {
  while (!w.wire.empty()) {
    Dg d = w.wire.front();
    w.wire.pop_front();
    kosu_sk_addr_t from{};
    if (d.to.sin_port == w.stun_addr.sin_port) {
      std::vector<stun_emu_out> outs;
      stun_emu_input(w.stun, d.from, d.bytes.data(), d.bytes.size(), &outs);
      from.in = w.stun_addr;
      for (auto &o : outs)
        for (int i = 0; i < 2; i++)
          if (o.to.sin_addr.s_addr == w.addr[i].sin_addr.s_addr)
            p2p_controller_on_packet(w.c[i], &from, o.bytes.data(), o.bytes.size(), &w.now);
      continue;
    }
    from.in = d.from;
    for (int i = 0; i < 2; i++)
      if (d.to.sin_addr.s_addr == w.addr[i].sin_addr.s_addr)
        p2p_controller_on_packet(w.c[i], &from, d.bytes.data(), d.bytes.size(), &w.now);
  }
}

void Setup(World &w) {
  g_w = &w;
  p2p_controller_set_send_hook(Hook);
  w.stun_addr = Addr("10.9.9.9", 3478);
  w.now = 100000;
  const char *ips[2] = {"192.168.7.1", "192.168.7.2"};
  for (int i = 0; i < 2; i++) {
    w.addr[i] = Addr(ips[i], 40000);
    w.uid[i] = 1001 + i;
    const p2p_controller_config_t cfg{&kOps, &w.uid[i], nullptr, nullptr};
    w.c[i] = p2p_controller_create(&cfg);
  }
}

void Teardown(World &w) {
  for (int i = 0; i < 2; i++) p2p_controller_destroy(w.c[i]);
  stun_emu_destroy(w.stun);
  p2p_controller_set_send_hook(nullptr);
  g_w = nullptr;
}

// From the moment both know the server, in fake ms.
kosu_ts_t JoinToReady(World &w) {
  kosu_sk_addr_t s{};
  s.in = w.stun_addr;
  wev_string_t t;
  kosu_dynamic_array_init(&t);
  const kosu_ts_t t0 = w.now;
  for (auto *c : w.c) p2p_controller_add_stun_addr(c, &s, &t, w.now);
  Deliver(w);
  while (!(p2p_controller_is_ready(w.c[0]) && p2p_controller_is_ready(w.c[1])) &&
         w.now - t0 < 20000) {
    w.now += kTickMs;
    for (auto *c : w.c) p2p_controller_on_timer(c, &w.now);
    Deliver(w);
  }
  return w.now - t0;
}

void BM_JoinToReady(benchmark::State &state) {
  kosu_ts_t took = 0;
  for (auto _ : state) {
    World w;
    Setup(w);
    took = JoinToReady(w);
    Teardown(w);
  }
  // The chain with instant delivery: the login answer asks for a server touch at once (next
  // tick), its notify makes a peer touch due at once (next tick), whose answer sends the start
  // request answered at once: two timer ticks.
  const double bound = 2.0 * kTickMs;
  state.counters["ready_ms"] = double(took);
  state.counters["lower_bound_ms"] = bound;
  state.counters["ratio"] = double(took) / bound;
}
BENCHMARK(BM_JoinToReady)->Iterations(20);

// One stream message taken from the verified peer, against handing the same bytes to the
// envelope check alone (the least any receive path does).
void BM_DirectDatagram(benchmark::State &state) {
  World w;
  Setup(w);
  JoinToReady(w);
  for (int i = 0; i < 300; i++) {
    w.now += kTickMs;
    for (auto *c : w.c) p2p_controller_on_timer(c, &w.now);
    Deliver(w);
  }
  uint8_t buf[64];
  kosu_psb_t *psb = kosu_alloc_user_psb(buf, sizeof(buf));
  PPeerSyncDataSet body{1, 2, 3};
  // An uri with no channel handler work behind it: the controller's own cost.
  const ssize_t n = netc_marshal_typed_data(psb, ICE_PEER_TYPE, PEER_SYNC_DATA_SET_URI,
                                            &PPeerSyncDataSet_struct_type, &body);
  kosu_free_psb_list(psb);
  kosu_sk_addr_t from{};
  from.in = w.addr[0];
  for (auto _ : state) {
    p2p_controller_on_packet(w.c[1], &from, buf, size_t(n), &w.now);
    benchmark::ClobberMemory();
  }
  Teardown(w);
}
BENCHMARK(BM_DirectDatagram);

void BM_EnvelopeCheckBaseline(benchmark::State &state) {
  uint8_t buf[64];
  kosu_psb_t *psb = kosu_alloc_user_psb(buf, sizeof(buf));
  PPeerSyncDataSet body{1, 2, 3};
  const ssize_t n = netc_marshal_typed_data(psb, ICE_PEER_TYPE, PEER_SYNC_DATA_SET_URI,
                                            &PPeerSyncDataSet_struct_type, &body);
  kosu_free_psb_list(psb);
  for (auto _ : state) {
    wev_header_t h;
    benchmark::DoNotOptimize(netc_check_envelope(buf, size_t(n), &h, nullptr));
  }
}
BENCHMARK(BM_EnvelopeCheckBaseline);

}  // namespace
