// Two peer-to-peer controllers and the test network's rendezvous engine in one process, on a
// fake clock: every datagram a controller sends is marshalled and delivered by address
// through a link that can be cut, so login, notifies, touches, the start grant, the direct
// path, its loss rule and the fall-back run as they do between two devices.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "audio_stream.h"
#include "kosu_marshalling.h"
#include "kosu_mm.h"
#include "kosu_psb.h"
#include "kosu_time.h"
#include "rtc_channel_audio.h"
#include "netc.h"
#include "p2p.h"
#include "rtc_channel.h"
#include "rtc_channel_dek.h"
#include "rtc_channel_p2p.h"
#include "rtc_user.h"
#include "testnet_stun.h"
#include "wev_dek_audio.h"

namespace {

constexpr uint32_t kCid = 77;

sockaddr_in Addr(const char *ip, uint16_t port) {
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

kosu_sk_addr_t Sk(const sockaddr_in &a) {
  kosu_sk_addr_t k;
  memset(&k, 0, sizeof(k));
  k.in = a;
  return k;
}

bool Same(const sockaddr_in &a, const sockaddr_in &b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

struct Datagram {
  sockaddr_in from, to;
  std::vector<uint8_t> bytes;
  uint16_t server_type, uri;
};

struct Net;
Net *g_net = nullptr;

struct Peer {
  rtc_channel_t *ch = nullptr;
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

ssize_t Hook(p2p_controller_t *self, const kosu_sk_addr_t *to, uint16_t st, uint16_t uri,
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

rtc_channel_t *NewChannel(uint32_t uid) {
  auto *ch = static_cast<rtc_channel_t *>(kosu_calloc(1, sizeof(rtc_channel_t)));
  ch->uid = uid;
  ch->cid = kCid;
  ch->subscribed_streams = 7;
  ch->priv_cfg.p2p_loss_threshold = 30;
  rtc_list_init(&ch->rtc_users);
  rtc_list_init(&ch->rtc_users_offline);
  snprintf(ch->name_id, sizeof(ch->name_id), "ch:%u", uid);
  return ch;
}

class P2pLink : public ::testing::Test {
 protected:
  Net net;
  void SetUp() override {
    g_net = &net;
    net.now = kosu_tick_now();  // a server is joined at once, on the real clock
    p2p_controller_set_send_hook(Hook);
    const char *ips[2] = {"192.168.5.1", "192.168.5.2"};
    for (int i = 0; i < 2; i++) {
      Peer &p = net.peers[i];
      p.addr = Addr(ips[i], 40000);
      p.ch = NewChannel(1001 + i);
      p2p_controller_config_t cfg{p.ch};
      p.p2p = p2p_controller_create(&cfg);
      ASSERT_NE(p.p2p, nullptr);
      p.ch->p2p_controller = p.p2p;
    }
  }
  void TearDown() override {
    for (auto &p : net.peers) {
      p2p_controller_destroy(p.p2p);
      kosu_free(p.ch);
    }
    stun_emu_destroy(net.stun);
    p2p_controller_set_send_hook(nullptr);
    g_net = nullptr;
  }
  void AddServer() {
    kosu_sk_addr_t s = Sk(net.stun_addr);
    wev_string_t ticket;
    kosu_dynamic_array_init(&ticket);
    for (auto &p : net.peers) ASSERT_EQ(p2p_controller_add_stun_addr(p.p2p, &s, &ticket), 0);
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

TEST_F(P2pLink, BothSidesReachTheDirectPathAndSendOverIt) {
  AddServer();
  const kosu_ts_t t = UntilReady();
  ASSERT_GT(t, 0u) << "never ready";
  EXPECT_LE(t, 100u);  // a few 20 ms ticks: no step waits for a 2 s round
  EXPECT_EQ(A().p2p->peer_uid, 1002u);
  EXPECT_EQ(B().p2p->peer_uid, 1001u);
  EXPECT_TRUE(channel_is_p2p_ready(A().ch));
  EXPECT_EQ(A().p2p->threshold, 30);
  // Both sides exchanged their subscriptions, and their counters run after one more touch.
  net.step(4100);
  ASSERT_TRUE(p2p_controller_is_ready(A().p2p));
  ASSERT_FALSE(A().p2p->qos->should_reset);
  EXPECT_EQ(A().p2p->peer_sub_state.subscription, 7u);
  // A stream message goes to the peer's address, not anywhere else.
  PPeerSyncDataSet body{1, 2, 3};
  const size_t before = net.sent.size();
  EXPECT_GT(
      p2p_controller_send_typed_data(A().p2p, 1, 121, &PPeerSyncDataSet_struct_type, &body, 0), 0);
  ASSERT_EQ(net.sent.size(), before + 1);
  EXPECT_TRUE(Same(net.sent.back().to, B().addr));
  EXPECT_GT(A().p2p->qos->totalLink.clientTotalTxPackets, 0u);
  // A clean link shows no loss.
  EXPECT_EQ(A().p2p->qos->peer_stat.total.txLost, 0);
}

TEST_F(P2pLink, ACutPathFallsBackBeforeAReliableStreamGivesUp) {
  AddServer();
  ASSERT_GT(UntilReady(), 0u);
  net.step(3000);
  ASSERT_TRUE(p2p_controller_is_ready(A().p2p));
  net.cut = true;
  const kosu_ts_t t0 = net.now;
  while (net.now - t0 < 6000 &&
         (p2p_controller_is_ready(A().p2p) || p2p_controller_is_ready(B().p2p)))
    net.step(20);
  const kosu_ts_t took = net.now - t0;
  EXPECT_FALSE(p2p_controller_is_ready(A().p2p));
  EXPECT_FALSE(p2p_controller_is_ready(B().p2p));
  // A receiver gives a reliable stream up after 5000 ms of silence.
  EXPECT_LT(took, 4000u);
  // Not ready means the channel's sends go to the edge server.
  PPeerSyncDataSet body{1, 2, 3};
  EXPECT_EQ(channel_p2p_try_send(A().ch, 1, 121, &PPeerSyncDataSet_struct_type, &body, 0), -1);
  // Mended, the path comes back.
  net.cut = false;
  EXPECT_GT(UntilReady(), 0u);
}

TEST_F(P2pLink, LossAboveTheGrantedThresholdStopsThePath) {
  AddServer();
  ASSERT_GT(UntilReady(), 0u);
  net.step(4100);
  ASSERT_FALSE(A().p2p->qos->should_reset);
  net.drop_every = 2;  // half of what A sends never reaches B
  PPeerSyncDataSet body{1, 2, 3};
  for (int i = 0; i < 500 && p2p_controller_is_ready(A().p2p); i++) {
    p2p_controller_send_typed_data(A().p2p, 1, 119, &PPeerSyncDataSet_struct_type, &body, 0);
    net.step(20);
  }
  EXPECT_FALSE(p2p_controller_is_ready(A().p2p));
  EXPECT_GT(A().p2p->n_stops, 0u);
}

TEST_F(P2pLink, TheSideReadyFirstIsHeardByTheOther) {
  AddServer();
  // Until A is ready but B has no start response yet.
  for (int i = 0; i < 500 && !p2p_controller_is_ready(A().p2p); i++) net.step(20);
  ASSERT_TRUE(p2p_controller_is_ready(A().p2p));
  B().p2p->is_start_response = false;
  B().p2p->threshold = 0;
  ASSERT_FALSE(p2p_controller_is_ready(B().p2p));
  PPeerSyncDataSet body{1, 2, 3};
  const uint64_t before = B().p2p->qos->totalLink.clientTotalRxBytes;
  const uint32_t before_pk = B().p2p->qos->totalLink.clientTotalRxPackets;
  B().p2p->qos->should_reset = false;
  ASSERT_GT(
      p2p_controller_send_typed_data(A().p2p, 1, 135, &PPeerSyncDataSet_struct_type, &body, 0), 0);
  net.deliver();
  EXPECT_EQ(B().p2p->qos->totalLink.clientTotalRxPackets, before_pk + 1);
  EXPECT_GT(B().p2p->qos->totalLink.clientTotalRxBytes, before);
}

TEST_F(P2pLink, DirectSocketTakesOnlyPeerMessagesFromTheVerifiedPeer) {
  AddServer();
  ASSERT_GT(UntilReady(), 0u);
  net.step(4100);
  ASSERT_FALSE(B().p2p->qos->should_reset);
  struct Case {
    const char *name;
    sockaddr_in from;
    uint16_t uri;
    bool taken;
  } cases[] = {
      {"stream message from the peer", A().addr, 121, true},
      {"unreliable stream message from the peer", A().addr, 135, true},
      {"user report from the peer", A().addr, 34, false},
      {"reliable data from the peer", A().addr, 143, true},
      {"stream message from a stranger", Addr("192.168.5.77", 40000), 121, false},
      {"login response from the peer", A().addr, 75, false},
      {"quit from the peer", A().addr, 3, false},
      {"notification from the peer", A().addr, 106, false},
      {"pong from the peer", A().addr, 147, false},
      {"reset from the peer", A().addr, 0xFFFF, false},
  };
  for (const auto &c : cases) {
    PPeerSyncDataSet body{1, 2, 3};
    uint8_t buf[64];
    kosu_psb_t *psb = kosu_alloc_user_psb(buf, sizeof(buf));
    const ssize_t n = netc_marshal_typed_data(psb, 1, c.uri, &PPeerSyncDataSet_struct_type, &body);
    kosu_free_psb_list(psb);
    ASSERT_GT(n, 0);
    const uint32_t rx0 = B().p2p->qos->totalLink.clientTotalRxPackets;
    kosu_sk_addr_t f = Sk(c.from);
    p2p_controller_on_packet(B().p2p, &f, buf, static_cast<size_t>(n), &net.now);
    EXPECT_EQ(B().p2p->qos->totalLink.clientTotalRxPackets - rx0, c.taken ? 1u : 0u) << c.name;
  }
}

TEST_F(P2pLink, TouchesFromStrangersMakeNoCandidates) {
  AddServer();
  ASSERT_GT(UntilReady(), 0u);
  const uint32_t peers0 = B().p2p->peers.count;
  struct Case {
    const char *name;
    uint16_t uri;
    uint32_t uid;
  } cases[] = {
      {"touch request of an unannounced uid", PEER_TOUCH_REQ_URI, 4242},
      {"touch response from an unknown address", PEER_TOUCH_RES_URI, 1002},
  };
  int port = 50000;
  for (const auto &c : cases) {
    uint8_t buf[128];
    kosu_psb_t *psb = kosu_alloc_user_psb(buf, sizeof(buf));
    ssize_t n;
    if (c.uri == PEER_TOUCH_REQ_URI) {
      PPeerTouchReq r{kCid, c.uid, 0, 0, 0, 5};
      n = netc_marshal_typed_data(psb, ICE_PEER_TYPE, c.uri, &PPeerTouchReq_struct_type, &r);
    } else {
      PPeerTouchRes r;
      memset(&r, 0, sizeof(r));
      r.uid = c.uid;
      r.peer_uid = 1001;
      n = netc_marshal_typed_data(psb, ICE_PEER_TYPE, c.uri, &PPeerTouchRes_struct_type, &r);
    }
    kosu_free_psb_list(psb);
    ASSERT_GT(n, 0);
    kosu_sk_addr_t f = Sk(Addr("192.168.5.99", static_cast<uint16_t>(port++)));
    p2p_controller_on_packet(B().p2p, &f, buf, static_cast<size_t>(n), &net.now);
    EXPECT_EQ(B().p2p->peers.count, peers0) << c.name;
  }
  // Even the announced peer cannot flood the candidate list from many ports.
  for (int i = 0; i < 40; i++) {
    uint8_t buf[128];
    kosu_psb_t *psb = kosu_alloc_user_psb(buf, sizeof(buf));
    PPeerTouchReq r{kCid, 1001, 0, 0, 0, 5};
    const ssize_t n = netc_marshal_typed_data(psb, ICE_PEER_TYPE, PEER_TOUCH_REQ_URI,
                                              &PPeerTouchReq_struct_type, &r);
    kosu_free_psb_list(psb);
    kosu_sk_addr_t f = Sk(Addr("192.168.5.1", static_cast<uint16_t>(41000 + i)));
    p2p_controller_on_packet(B().p2p, &f, buf, static_cast<size_t>(n), &net.now);
  }
  EXPECT_LE(B().p2p->peers.count, static_cast<uint32_t>(P2P_MAX_PEERS));
}

TEST_F(P2pLink, ServerSilenceLogsOutAndUnansweredTouchesClearOnLogin) {
  AddServer();
  ASSERT_GT(UntilReady(), 0u);
  stun_client_t *c = list_first_entry(&A().p2p->stun_clients.head, stun_client_t, node);
  ASSERT_TRUE(c->is_login);
  char reply[64];
  stun_emu_control(net.stun, "stun-mute 1", reply, sizeof(reply));
  net.step(5200);
  net.step(1000);
  EXPECT_FALSE(c->is_login);
  EXPECT_GT(c->touch_req_map.count, 0u);
  stun_emu_control(net.stun, "stun-mute 0", reply, sizeof(reply));
  net.step(600);
  EXPECT_TRUE(c->is_login);
  net.step(100);
  // The touches of the lost login are gone; only answered ones came after.
  EXPECT_LE(c->touch_req_map.count, 1u);
}

TEST_F(P2pLink, UnknownUrisAreNotDispatched) {
  struct Case {
    uint16_t st, uri;
  } cases[] = {{15, 0}, {15, 27}, {15, 0xFFFF}, {200, 0}, {200, 6}, {200, 0xFFFF}, {99, 1}};
  for (const auto &c : cases) {
    uint8_t buf[6] = {6,
                      0,
                      static_cast<uint8_t>(c.st),
                      static_cast<uint8_t>(c.st >> 8),
                      static_cast<uint8_t>(c.uri),
                      static_cast<uint8_t>(c.uri >> 8)};
    kosu_sk_addr_t f = Sk(net.stun_addr);
    p2p_controller_on_packet(A().p2p, &f, buf, sizeof(buf), &net.now);
  }
  // Short and mislabelled datagrams.
  uint8_t shortd[4] = {4, 0, 15, 0};
  kosu_sk_addr_t f = Sk(net.stun_addr);
  p2p_controller_on_packet(A().p2p, &f, shortd, sizeof(shortd), &net.now);
  uint8_t badlen[8] = {9, 0, 15, 0, 2, 0, 0, 0};
  p2p_controller_on_packet(A().p2p, &f, badlen, sizeof(badlen), &net.now);
  EXPECT_EQ(A().p2p->stun_clients.count, 0u);
}

TEST_F(P2pLink, ServerAddressesMustBeIpv4Endpoints) {
  wev_string_t ticket;
  kosu_dynamic_array_init(&ticket);
  kosu_sk_addr_t v6;
  memset(&v6, 0, sizeof(v6));
  v6.in6.sin6_family = AF_INET6;
  v6.in6.sin6_port = htons(3478);
  kosu_sk_addr_t no_port = Sk(Addr("10.1.1.1", 0));
  kosu_sk_addr_t none;
  memset(&none, 0, sizeof(none));
  for (const kosu_sk_addr_t *a : {&v6, &no_port, &none})
    EXPECT_EQ(p2p_controller_add_stun_addr(A().p2p, a, &ticket), -1);
  EXPECT_EQ(A().p2p->stun_servers.count, 0u);
  kosu_sk_addr_t ok = Sk(net.stun_addr);
  EXPECT_EQ(p2p_controller_add_stun_addr(A().p2p, &ok, &ticket), 0);
  EXPECT_EQ(p2p_controller_add_stun_addr(A().p2p, &ok, &ticket), 0);  // known: ignored
  EXPECT_EQ(A().p2p->stun_servers.count, 1u);
  EXPECT_EQ(A().p2p->stun_clients.count, 1u);
}

// Loss over the 6.5 s window, against a hand computation.
TEST(P2pQos, LossFromEchoedCounters) {
  struct Case {
    const char *name;
    uint32_t sent, delivered;
    uint16_t want;
  } cases[] = {
      {"100 sent, 80 delivered", 100, 80, 20},
      {"90 sent is too few", 90, 10, 0},
      {"200 sent, 137 delivered rounds up", 200, 137, 32},
      {"none lost", 150, 150, 0},
  };
  for (const auto &c : cases) {
    p2p_qos_t *q = p2p_qos_create(nullptr);
    q->should_reset = false;
    PPeerTouchRes r;
    memset(&r, 0, sizeof(r));
    p2p_qos_on_PPeerTouchRes(q, &r, 5, 1000);
    r.total_qos_stat = {c.sent, c.delivered, 0};
    p2p_qos_on_PPeerTouchRes(q, &r, 5, 3000);
    EXPECT_EQ(q->peer_stat.total.txLost, c.want) << c.name;
    p2p_qos_destroy(q);
  }
}

TEST(P2pQos, ReorderedAndWrappedCountersDoNotStopThePath) {
  p2p_qos_t *q = p2p_qos_create(nullptr);
  q->should_reset = false;
  PPeerTouchRes r;
  memset(&r, 0, sizeof(r));
  // Counters close to the 32-bit wrap, then across it.
  r.total_qos_stat = {0xFFFFFF00u, 0xFFFFFF00u, 0};
  p2p_qos_on_PPeerTouchRes(q, &r, 5, 1000);
  r.total_qos_stat = {0x00000064u, 0x00000064u, 0};  // 356 more each
  p2p_qos_on_PPeerTouchRes(q, &r, 5, 2000);
  EXPECT_EQ(q->peer_stat.total.txLost, 0);
  // An older response arriving late: skipped, not read as a 4-billion loss.
  r.total_qos_stat = {0xFFFFFF80u, 0xFFFFFF10u, 0};
  p2p_qos_on_PPeerTouchRes(q, &r, 5, 2100);
  EXPECT_EQ(q->peer_stat.total.txLost, 0);
  r.total_qos_stat = {0x000000C8u, 0x000000C8u, 0};
  p2p_qos_on_PPeerTouchRes(q, &r, 5, 3000);
  EXPECT_EQ(q->peer_stat.total.txLost, 0);
  p2p_qos_destroy(q);
}

TEST(P2pQos, UriKinds) {
  struct Case {
    uint16_t uri;
    p2p_data_type_e kind;
  } cases[] = {{7, P2P_DATA_TYPE_AUDIO},      {145, P2P_DATA_TYPE_AUDIO},
               {63, P2P_DATA_TYPE_VIDEO},     {149, P2P_DATA_TYPE_VIDEO},
               {119, P2P_DATA_TYPE_MESSAGE},  {121, P2P_DATA_TYPE_MESSAGE},
               {31, P2P_DATA_TYPE_BROADCAST}, {97, P2P_DATA_TYPE_BROADCAST},
               {143, P2P_DATA_TYPE_COMMAND},  {4, P2P_DATA_TYPE_COMMAND}};
  for (const auto &c : cases) EXPECT_EQ(dek_packet_type_to_p2p_type(c.uri), c.kind) << c.uri;
}

}  // namespace

namespace {

// The requests the channel handed to the edge server: (uri, numbers asked for).
std::vector<std::pair<uint16_t, std::vector<uint16_t>>> g_edge;
int EdgeHook(rtc_channel_t *, uint16_t, uint16_t uri, const kosu_type_info_t *type, const void *msg,
             int) {
  const auto *r = static_cast<const PAudioRexferReq_v2 *>(msg);
  if (type == &PAudioRexferReq_v2_struct_type || type == &PAudioRexferReq_v3_struct_type) {
    const auto *p = static_cast<const uint16_t *>(r->seqs.values);
    g_edge.push_back({uri, std::vector<uint16_t>(p, p + r->seqs.count)});
  }
  return 10;
}

// A lost audio frame of B is asked for through the edge server until the direct path is
// ready, then over it in the form that carries the asking time; a cut path sends the next
// request back to the edge server.
TEST_F(P2pLink, AudioResendRequestGoesDirectWhenThePathIsReady) {
  g_edge.clear();
  channel_set_send_hook(EdgeHook);
  rtc_channel_t *ch = A().ch;
  kosu_sk_addr_t edge = Sk(Addr("10.1.1.1", 8001));
  ASSERT_NE(channel_find_or_add_dek_server(ch, &edge, nullptr, SERVER_TYPE_WEV), nullptr);
  ASSERT_NE(channel_try_next_dek(ch), nullptr);
  ch->ms_dek_rtt = 40;
  rtc_user_t *b = rtc_user_create(ch, nullptr, 1002);
  ASSERT_NE(b, nullptr);
  channel_audio_stream_init(ch, &b->audio_stream, b);
  b->audio_stream.frm_seq = 10;  // 10 and 11 missing, 12 arrived
  b->audio_stream.received_seq_max = 12;
  // Requests made over 400 ms of remote-user ticks, sorted by where they went.
  auto ask = [&](std::vector<uint16_t> *direct) {
    const size_t from = net.sent.size();
    for (int i = 0; i < 20; i++) {
      rtc_send_audio_rexfer_req(ch, b, &net.now);
      net.step(20);
    }
    for (size_t i = from; i < net.sent.size(); i++) {
      const Datagram &d = net.sent[i];
      if (d.server_type != 1 || (d.uri != URI_PAudioRexferReq_v2 && d.uri != 129)) continue;
      EXPECT_EQ(d.uri, URI_PAudioRexferReq_v3);
      EXPECT_TRUE(Same(d.to, B().addr));
      PAudioRexferReq_v3 r;
      kosu_init_typed_obj(&PAudioRexferReq_v3_struct_type, &r);
      std::vector<uint8_t> body(d.bytes.begin() + WEV_HEADER_SIZE, d.bytes.end());
      kosu_psb_t *psb = kosu_alloc_user_psb(body.data(), body.size());
      kosu_psb_put(psb, body.size());
      ASSERT_GE(kosu_unmarshal(&PAudioRexferReq_v3_struct_type, &r, psb), 0);
      kosu_free_psb_list(psb);
      EXPECT_EQ(r.uid, 1001u);
      EXPECT_EQ(r.peer_uid, 1002u);
      EXPECT_NE(r.req_ms, 0u);
      EXPECT_LE(r.req_ms, (uint32_t)net.now);
      const auto *p = static_cast<const uint16_t *>(r.seqs.values);
      direct->insert(direct->end(), p, p + r.seqs.count);
      kosu_fini_typed_obj(&PAudioRexferReq_v3_struct_type, &r);
    }
  };
  std::vector<uint16_t> direct;
  ask(&direct);
  ASSERT_FALSE(g_edge.empty());
  EXPECT_TRUE(direct.empty());
  for (const auto &e : g_edge) {
    EXPECT_EQ(e.first, URI_PAudioRexferReq_v2);
    EXPECT_EQ(e.second, (std::vector<uint16_t>{10, 11}));
  }
  AddServer();
  ASSERT_GT(UntilReady(), 0u);
  g_edge.clear();
  ask(&direct);
  EXPECT_TRUE(g_edge.empty());
  ASSERT_FALSE(direct.empty());
  EXPECT_EQ(direct[0], 10);
  // Cut: once the path is no longer ready, the edge server carries the requests again.
  net.cut = true;
  for (int i = 0; i < 300 && channel_is_p2p_ready(ch); i++) net.step(20);
  ASSERT_FALSE(channel_is_p2p_ready(ch));
  b->audio_stream.received_seq_max = 14;  // 13 is missing now
  direct.clear();
  ask(&direct);
  EXPECT_TRUE(direct.empty());
  ASSERT_FALSE(g_edge.empty());
  EXPECT_EQ(g_edge.back().first, URI_PAudioRexferReq_v2);
  rtc_user_destroy(b);
  channel_cleanup_dek_servers(ch);
  channel_set_send_hook(nullptr);
}

}  // namespace
