// Two peer-to-peer controllers and the test network's rendezvous engine in one process, on a
// fake clock: every datagram a controller sends is marshalled and delivered by address
// through a link that can be cut; each controller meets a recording owner table unless a
// fixture makes it otherwise.
#ifndef TESTS_P2P_P2P_NET_H
#define TESTS_P2P_P2P_NET_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "kosu_marshalling.h"
#include "kosu_psb.h"
#include "kosu_time.h"
#include "netc.h"
#include "p2p.h"
#include "testnet_stun.h"

namespace p2p_net {

inline constexpr uint32_t kCid = 77;

inline sockaddr_in Addr(const char *ip, uint16_t port) {
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

inline kosu_sk_addr_t Sk(const sockaddr_in &a) {
  kosu_sk_addr_t k;
  memset(&k, 0, sizeof(k));
  k.in = a;
  return k;
}

inline bool Same(const sockaddr_in &a, const sockaddr_in &b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

struct Datagram {
  sockaddr_in from, to;
  std::vector<uint8_t> bytes;
  uint16_t server_type, uri;
};

struct Net;
inline Net *g_net = nullptr;

// The controller's owner as the tests see it: what it answers and what it was told.
struct Owner {
  uint32_t uid = 0;
  uint32_t loss_floor = 30;
  uint32_t subscription = 7;
  bool more_than_one = false;
  int server_requests = 0;
  std::vector<p2p_report_t> reports;  // pointers inside are not kept
  std::vector<std::string> report_reasons;
  std::vector<uint16_t> delivered;  // uris of relayed messages handed over
  std::vector<p2p_report_kind_e> Kinds() const {
    std::vector<p2p_report_kind_e> v;
    for (const auto &r : reports) v.push_back(r.kind);
    return v;
  }
};

inline Owner *owner(void *ctx) { return static_cast<Owner *>(ctx); }

inline const p2p_controller_ops_t kOwnerOps = {
    [](void *) { return kCid; },
    [](void *ctx) { return owner(ctx)->uid; },
    [](void *ctx) { return owner(ctx)->loss_floor; },
    [](void *ctx, uint32_t) { return owner(ctx)->more_than_one; },
    [](void *ctx, uint32_t) { return owner(ctx)->subscription; },
    [](void *ctx, kosu_ts_t) { owner(ctx)->server_requests++; },
    [](void *ctx, const kosu_sk_addr_t *, kosu_psb_t *psb, kosu_ts_t) {
      const auto *b = static_cast<const uint8_t *>(kosu_psb_data(psb));
      owner(ctx)->delivered.push_back(static_cast<uint16_t>(b[4] | b[5] << 8));
    },
    [](void *ctx, const p2p_report_t *r) {
      owner(ctx)->reports.push_back(*r);
      owner(ctx)->report_reasons.push_back(r->reason ? r->reason : "");
      owner(ctx)->reports.back().reason = nullptr;
      owner(ctx)->reports.back().addr = owner(ctx)->reports.back().wan = nullptr;
      owner(ctx)->reports.back().label = nullptr;
    },
};

struct Peer {
  Owner owner;
  struct rtc_channel *ch = nullptr;  // the channel-table tests only
  p2p_controller_t *p2p = nullptr;
  sockaddr_in addr;
};

struct Net {
  stun_emu_t *stun = stun_emu_create();
  sockaddr_in stun_addr = Addr("10.9.9.9", 3478);
  Peer peers[2];
  kosu_ts_t now = 100000;
  std::deque<Datagram> wire;
  std::vector<Datagram> sent;  // everything, for the checks
  bool cut = false;            // the direct path between the two peers
  uint32_t drop_every = 0;     // of the messages from peer 0 to peer 1; 0: none
  uint32_t n_a_to_b = 0;
  std::set<std::pair<int, uint64_t>> drop_res;  // touch responses to hold back (peer, n)
  std::deque<Datagram> held;

  Peer *by_ctrl(p2p_controller_t *c) {
    for (auto &p : peers)
      if (p.p2p == c) return &p;
    return nullptr;
  }
  Peer *by_addr(const sockaddr_in &a) {
    for (auto &p : peers)
      if (Same(p.addr, a)) return &p;
    return nullptr;
  }

  void deliver() {
    for (int guard = 0; guard < 1000 && !wire.empty(); guard++) {
      Datagram d = wire.front();
      wire.pop_front();
      if (Same(d.to, stun_addr)) {
        std::vector<stun_emu_out> outs;
        stun_emu_input(stun, d.from, d.bytes.data(), d.bytes.size(), &outs);
        for (auto &o : outs) {
          Peer *p = by_addr(o.to);
          if (!p) continue;
          kosu_sk_addr_t f = Sk(stun_addr);
          p2p_controller_on_packet(p->p2p, &f, o.bytes.data(), o.bytes.size(), &now);
        }
        continue;
      }
      Peer *p = by_addr(d.to);
      if (!p) continue;
      if (cut && by_addr(d.from)) continue;
      if (drop_every && d.server_type == 1 && p == &peers[1] && Same(d.from, peers[0].addr) &&
          ++n_a_to_b % drop_every == 0)
        continue;
      kosu_sk_addr_t f = Sk(d.from);
      p2p_controller_on_packet(p->p2p, &f, d.bytes.data(), d.bytes.size(), &now);
    }
  }

  void step(kosu_ts_t ms) {
    for (kosu_ts_t t = 0; t < ms; t += 20) {
      now += 20;
      for (auto &p : peers) p2p_controller_on_timer(p.p2p, &now);
      deliver();
    }
  }

  size_t count(int from_peer, uint16_t st, uint16_t uri) const {
    size_t n = 0;
    for (const auto &d : sent)
      if (Same(d.from, peers[from_peer].addr) && d.server_type == st && d.uri == uri) n++;
    return n;
  }
};

inline ssize_t Hook(p2p_controller_t *self, const kosu_sk_addr_t *to, uint16_t st, uint16_t uri,
                    const kosu_type_info_t *type, const void *msg) {
  uint8_t buf[1500];
  kosu_psb_t *psb = kosu_alloc_user_psb(buf, sizeof(buf));
  const ssize_t n = netc_marshal_typed_data(psb, st, uri, type, msg);
  kosu_free_psb_list(psb);
  if (n <= 0) return -1;
  Peer *p = g_net->by_ctrl(self);
  Datagram d{p ? p->addr : sockaddr_in{}, to->in, std::vector<uint8_t>(buf, buf + n), st, uri};
  g_net->sent.push_back(d);
  g_net->wire.push_back(d);
  return n;
}

class P2pLink : public ::testing::Test {
 protected:
  Net net;
  // A controller with a recording owner; the channel-table tests make it from a channel.
  virtual p2p_controller_t *Make(Peer &p) {
    const p2p_controller_config_t cfg{&kOwnerOps, &p.owner, nullptr, nullptr};
    return p2p_controller_create(&cfg);
  }
  virtual void Release(Peer &) {}
  void SetUp() override {
    g_net = &net;
    p2p_controller_set_send_hook(Hook);
    const char *ips[2] = {"192.168.5.1", "192.168.5.2"};
    for (int i = 0; i < 2; i++) {
      Peer &p = net.peers[i];
      p.addr = Addr(ips[i], 40000);
      p.owner.uid = 1001 + i;
      p.p2p = Make(p);
      ASSERT_NE(p.p2p, nullptr);
    }
  }
  void TearDown() override {
    for (auto &p : net.peers) {
      p2p_controller_destroy(p.p2p);
      Release(p);
    }
    stun_emu_destroy(net.stun);
    p2p_controller_set_send_hook(nullptr);
    g_net = nullptr;
  }
  void AddServer() {
    kosu_sk_addr_t s = Sk(net.stun_addr);
    wev_string_t ticket;
    kosu_dynamic_array_init(&ticket);
    for (auto &p : net.peers)
      ASSERT_EQ(p2p_controller_add_stun_addr(p.p2p, &s, &ticket, net.now), 0);
  }
  // Runs until both sides are ready; the time it took.
  kosu_ts_t UntilReady(kosu_ts_t limit = 10000) {
    const kosu_ts_t t0 = net.now;
    while (net.now - t0 < limit) {
      if (p2p_controller_is_ready(net.peers[0].p2p) && p2p_controller_is_ready(net.peers[1].p2p))
        return net.now - t0;
      net.step(20);
    }
    return 0;
  }
  Peer &A() { return net.peers[0]; }
  Peer &B() { return net.peers[1]; }
};

}  // namespace p2p_net

#endif  // TESTS_P2P_P2P_NET_H
