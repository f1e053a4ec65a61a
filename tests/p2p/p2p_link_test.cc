// Two peer-to-peer controllers, each on a recording owner table, and the test network's
// rendezvous engine on a fake clock: login, notifies, touches, the start grant, the direct
// path, its loss rule and the fall-back run as they do between two devices.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "kosu_marshalling.h"
#include "kosu_psb.h"
#include "netc.h"
#include "p2p.h"
#include "tests/p2p/p2p_net.h"

namespace {

using namespace p2p_net;

TEST_F(P2pLink, BothSidesReachTheDirectPathAndSendOverIt) {
  AddServer();
  const kosu_ts_t t = UntilReady();
  ASSERT_GT(t, 0u) << "never ready";
  EXPECT_LE(t, 100u);  // a few 20 ms ticks: no step waits for a 2 s round
  EXPECT_EQ(A().p2p->peer_uid, 1002u);
  EXPECT_EQ(B().p2p->peer_uid, 1001u);
  EXPECT_EQ(A().p2p->threshold, 30);
  // The owner heard the login, the candidates, the touch answered and the grant.
  const auto kinds = A().owner.Kinds();
  ASSERT_EQ(kinds.size(), 4u);
  EXPECT_EQ(kinds[0], P2P_REPORT_LOGIN_OK);
  EXPECT_EQ(kinds[1], P2P_REPORT_PEER_TRY_TOUCH);
  EXPECT_EQ(kinds[2], P2P_REPORT_PEER_CONNECTED);
  EXPECT_EQ(kinds[3], P2P_REPORT_START);
  EXPECT_EQ(A().owner.reports[1].uid, 1002u);
  EXPECT_EQ(A().owner.reports[3].threshold, 30u);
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
  EXPECT_EQ(
      p2p_controller_send_typed_data(A().p2p, 1, 121, &PPeerSyncDataSet_struct_type, &body, 0), -1);
  EXPECT_EQ(A().owner.Kinds().back(), P2P_REPORT_STOP);
  EXPECT_EQ(A().owner.report_reasons.back(), "PeerSilent");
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
    const size_t handed0 = B().owner.delivered.size();
    kosu_sk_addr_t f = Sk(c.from);
    p2p_controller_on_packet(B().p2p, &f, buf, static_cast<size_t>(n), &net.now);
    EXPECT_EQ(B().p2p->qos->totalLink.clientTotalRxPackets - rx0, c.taken ? 1u : 0u) << c.name;
    ASSERT_EQ(B().owner.delivered.size() - handed0, c.taken ? 1u : 0u) << c.name;
    if (c.taken) {
      EXPECT_EQ(B().owner.delivered.back(), c.uri) << c.name;
    }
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
    EXPECT_EQ(p2p_controller_add_stun_addr(A().p2p, a, &ticket, net.now), -1);
  EXPECT_EQ(A().p2p->stun_servers.count, 0u);
  kosu_sk_addr_t ok = Sk(net.stun_addr);
  EXPECT_EQ(p2p_controller_add_stun_addr(A().p2p, &ok, &ticket, net.now), 0);
  EXPECT_EQ(p2p_controller_add_stun_addr(A().p2p, &ok, &ticket, net.now), 0);  // known: ignored
  EXPECT_EQ(A().p2p->stun_servers.count, 1u);
  EXPECT_EQ(A().p2p->stun_clients.count, 1u);
}

// With a third user in the channel the direct path is never tried, and a running one stops
// with "MoreThanOne" at the next QoS check.
TEST_F(P2pLink, AThirdUserKeepsOrTakesTheDirectPathAway) {
  AddServer();
  A().owner.more_than_one = B().owner.more_than_one = true;
  EXPECT_EQ(UntilReady(4000), 0u);
  EXPECT_EQ(A().p2p->active_peer, nullptr);
  EXPECT_EQ(B().p2p->active_peer, nullptr);
  for (p2p_report_kind_e k : A().owner.Kinds()) EXPECT_NE(k, P2P_REPORT_START);
  A().owner.more_than_one = B().owner.more_than_one = false;
  ASSERT_GT(UntilReady(), 0u);
  A().owner.more_than_one = true;
  net.step(1100);
  EXPECT_FALSE(p2p_controller_is_ready(A().p2p));
  ASSERT_EQ(A().owner.Kinds().back(), P2P_REPORT_STOP);
  EXPECT_EQ(A().owner.report_reasons.back(), "MoreThanOne");
}

// Audio and video go directly only as far as the peer subscribes them (bit 1 audio, bits 6
// video); a filtered message returns 0 and goes nowhere. Stream messages, broadcasts and
// commands always go.
TEST_F(P2pLink, MediaGoesDirectlyOnlyAsThePeerSubscribes) {
  AddServer();
  ASSERT_GT(UntilReady(), 0u);
  net.step(4100);
  struct Case {
    uint32_t subscription;
    uint16_t uri;
    bool sent;
  } cases[] = {
      {1, 7, true},   {1, 148, false}, {1, 121, true}, {1, 143, true}, {6, 7, false},
      {6, 148, true}, {2, 148, true},  {0, 7, false},  {0, 63, false}, {0, 119, true},
      {0, 31, true},  {0, 4, true},    {7, 148, true}, {7, 7, true},
  };
  for (const Case &c : cases) {
    p2p_controller_on_sub_changed(B().p2p, 1001, c.subscription);
    net.deliver();
    ASSERT_EQ(A().p2p->peer_sub_state.subscription, c.subscription);
    ASSERT_TRUE(p2p_controller_is_ready(A().p2p));
    PPeerSyncDataSet body{1, 2, 3};
    const size_t before = net.sent.size();
    const int r =
        p2p_controller_send_typed_data(A().p2p, 1, c.uri, &PPeerSyncDataSet_struct_type, &body, 0);
    const std::string name = std::to_string(c.subscription) + "/" + std::to_string(c.uri);
    EXPECT_EQ(r > 0, c.sent) << name;
    if (!c.sent) {
      EXPECT_EQ(r, 0) << name;
    }
    EXPECT_EQ(net.sent.size() - before, c.sent ? 1u : 0u) << name;
    net.deliver();
  }
}

// A touch request (or response) from another address of peer 1002 to controller c (of 1001).
void TouchFrom(p2p_controller_t *c, const sockaddr_in &from, bool response, kosu_ts_t now) {
  uint8_t buf[256];
  kosu_psb_t *psb = kosu_alloc_user_psb(buf, sizeof(buf));
  ssize_t n;
  if (response) {
    PPeerTouchRes r;
    memset(&r, 0, sizeof(r));
    r.cid = kCid;
    r.uid = 1001;
    r.peer_uid = 1002;
    r.ts = static_cast<uint32_t>(now - 8);
    n = netc_marshal_typed_data(psb, ICE_PEER_TYPE, PEER_TOUCH_RES_URI, &PPeerTouchRes_struct_type,
                                &r);
  } else {
    PPeerTouchReq r{kCid, 1002, 0, 0, 0, 5};
    n = netc_marshal_typed_data(psb, ICE_PEER_TYPE, PEER_TOUCH_REQ_URI, &PPeerTouchReq_struct_type,
                                &r);
  }
  kosu_free_psb_list(psb);
  ASSERT_GT(n, 0);
  kosu_sk_addr_t f = Sk(from);
  p2p_controller_on_packet(c, &f, buf, static_cast<size_t>(n), &now);
}

ice_peer_t *Candidate(p2p_controller_t *c, const sockaddr_in &a) {
  ice_peer_t *p;
  list_for_each_entry(p, &c->peers.head, node) {
    if (Same(p->addr.in, a)) return p;
  }
  return nullptr;
}

// With the LAN path cut and B's second address touching A (answering A's touches too when
// `answers`), runs until A drops its candidate for B's LAN address; the time from that
// candidate's last traffic to the drop, 0 if it never came.
kosu_ts_t CutUntilDropped(Net &net, const sockaddr_in &second, bool answers) {
  p2p_controller_t *a = net.peers[0].p2p;
  net.cut = true;
  const kosu_ts_t last_heard = Candidate(a, net.peers[1].addr)->active_ts;
  for (kosu_ts_t t = 0; t < 9000; t += 20) {
    if (t % 1000 == 0) {
      TouchFrom(a, second, false, net.now);
      if (answers) TouchFrom(a, second, true, net.now);
    }
    net.step(20);
    if (!Candidate(a, net.peers[1].addr)) return net.now - last_heard;
  }
  return 0;
}

// A candidate that falls silent is dropped at the first touch pass more than 4500 ms after
// its last traffic, while a second address of the peer that keeps answering carries the
// direct path on. (The silent active path stops first, "PeerSilent", before the candidate
// times out; the answering candidate then becomes the active one.)
TEST_F(P2pLink, SilentCandidateIsDroppedAndAnAnsweringOneCarriesThePath) {
  AddServer();
  ASSERT_GT(UntilReady(), 0u);
  net.step(3000);
  ASSERT_TRUE(Same(A().p2p->active_peer->addr.in, B().addr));
  const sockaddr_in second = Addr("10.2.2.2", 41000);
  TouchFrom(A().p2p, second, false, net.now);
  ASSERT_EQ(A().p2p->peers.count, 2u);
  ASSERT_NE(Candidate(A().p2p, second), nullptr);
  EXPECT_FALSE(Candidate(A().p2p, second)->is_lan) << "learned from a touch, not the server";
  const kosu_ts_t silent = CutUntilDropped(net, second, true);
  EXPECT_GT(silent, 4500u);
  EXPECT_LE(silent, 4500u + 2000u + 20u) << "at the first pass after 4500 ms";
  EXPECT_EQ(A().p2p->peers.count, 1u);
  ASSERT_NE(A().p2p->active_peer, nullptr);
  EXPECT_TRUE(Same(A().p2p->active_peer->addr.in, second));
  net.step(2000);
  EXPECT_TRUE(p2p_controller_is_ready(A().p2p)) << "granted again on the second address";
}

// An active candidate that times out (here on a grant without threshold, so the path never
// runs) is replaced at once by the remaining candidate, even one that never answered.
TEST_F(P2pLink, TimedOutActiveCandidateIsReplacedByTheRemainingOne) {
  char reply[64];
  stun_emu_control(net.stun, "stun-threshold 0", reply, sizeof(reply));
  AddServer();
  for (int i = 0; i < 500 && !(A().p2p->active_peer && A().p2p->is_start_response); i++)
    net.step(20);
  ASSERT_NE(A().p2p->active_peer, nullptr);
  ASSERT_TRUE(A().p2p->is_start_response);
  EXPECT_FALSE(p2p_controller_is_ready(A().p2p));
  const sockaddr_in second = Addr("10.2.2.2", 41000);
  TouchFrom(A().p2p, second, false, net.now);
  const kosu_ts_t silent = CutUntilDropped(net, second, false);
  EXPECT_GT(silent, 4500u);
  EXPECT_LE(silent, 4500u + 2000u + 20u);
  ASSERT_NE(A().p2p->active_peer, nullptr);
  EXPECT_TRUE(Same(A().p2p->active_peer->addr.in, second));
  EXPECT_FALSE(A().p2p->active_peer->connected);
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
