// Two reliable data sessions, each met through its owner table, over a seeded in-memory link
// on a fake clock: what one side sends reaches the other after a delay unless the link loses
// it, and the tables record states, messages, errors and events. No channel or service.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypt_obj.h"
#include "ikcp.h"
#include "kosu_mm.h"
#include "kosu_time.h"
#include "rdt_session.h"
#include "tests/crypto/crypto_test_util.h"
#include "tests/rdt/ikcp_sim.h"

namespace {

constexpr uint32_t kUidA = 1001, kUidB = 1002;
constexpr connection_id_t kConnA = 11, kConnB = 12;

struct Ev {
  std::string kind;  // "state", "msg", "error"
  connection_id_t conn;
  uint32_t uid;
  int value;  // state, stream type or error code
  std::string data;
};

struct Link;

// One owner: the local user's side of a session with one remote user.
struct Side {
  Link *link = nullptr;
  connection_id_t conn = 0;
  uint32_t uid = 0, peer_uid = 0;
  bool auto_connect = true;
  bool crypto_enable = true;
  bool p2p_ready = false;
  uint32_t queue_bytes_max = 1048576;
  rtc_crypt_obj_t *crypt = nullptr;
  rdt_session_t *s = nullptr;
  std::vector<std::pair<rdt_event_e, std::string>> rdt_events;
};

struct InFlight {
  kosu_ts_t at;
  Side *to;
  std::vector<uint8_t> bytes;
};

// The link between the two sides, delivering at the fake clock.
struct Link {
  kosu_ts_t now = 5000000;
  kosu_ts_t delay_ms = 20;
  Side a, b;
  // Decides per datagram toward `to` whether it is lost; n counts datagrams toward `to`.
  std::function<bool(Side *to, uint64_t n)> lose;
  uint64_t toward_a = 0, toward_b = 0;
  std::deque<InFlight> q;
  // When set, datagrams take these seeded pipes (loss, duplicates, reordering) instead of q.
  std::unique_ptr<rdt_sim::Pipe> to_a, to_b;
  std::vector<std::pair<Side *, std::vector<uint8_t>>> sent;  // datagrams by sender
  std::vector<Ev> events;

  Side *other(Side *s) { return s == &a ? &b : &a; }
  void Send(Side *from, const char *buf, int len) {
    const auto *p = reinterpret_cast<const uint8_t *>(buf);
    sent.emplace_back(from, std::vector<uint8_t>(p, p + len));
    Side *to = other(from);
    const uint64_t n = ++(to == &a ? toward_a : toward_b);
    if (lose && lose(to, n)) return;
    if (to_a) {
      (to == &a ? to_a : to_b)->Send(buf, len, static_cast<uint32_t>(now));
      return;
    }
    q.push_back({now + delay_ms, to, std::vector<uint8_t>(p, p + len)});
  }
};

Side *side(void *ctx) { return static_cast<Side *>(ctx); }

const rdt_session_ops_t kOps = {
    [](void *ctx, const char *buf, int len) { side(ctx)->link->Send(side(ctx), buf, len); },
    [](void *ctx, rdt_stream_type_e t, rtc_bytes_t *m) {
      Side *s = side(ctx);
      s->link->events.push_back({"msg", s->conn, s->peer_uid, (int)t,
                                 std::string(reinterpret_cast<const char *>(m->values), m->count)});
      // Taken over, as the owner's contract says.
      if (m->allocated) kosu_free(m->values);
      m->allocated = 0;
    },
    [](void *ctx, rdt_state_e st) {
      Side *s = side(ctx);
      s->link->events.push_back({"state", s->conn, s->peer_uid, (int)st, ""});
    },
    [](void *ctx, rdt_event_e e, const char *reason, kosu_ts_t now) {
      EXPECT_EQ(now, side(ctx)->link->now);
      side(ctx)->rdt_events.emplace_back(e, reason ? reason : "");
    },
    [](void *ctx, int code, const char *text) {
      Side *s = side(ctx);
      s->link->events.push_back({"error", s->conn, 0, code, text ? text : ""});
    },
    [](void *ctx) { return side(ctx)->p2p_ready; },
    [](void *ctx) { return side(ctx)->crypto_enable && side(ctx)->crypt != nullptr; },
    [](void *ctx, rtc_packet_t *pkt) { return crypt_obj_encrypt_pkt(side(ctx)->crypt, pkt); },
    [](void *ctx, rtc_packet_t *pkt) { return crypt_obj_decrypt_pkt(side(ctx)->crypt, pkt); },
    [](void *ctx) { return side(ctx)->uid; },
    [](void *ctx) { return side(ctx)->queue_bytes_max; },
};

bool is_syn(const std::vector<uint8_t> &p, uint8_t flags) { return p.size() == 8 && p[1] == flags; }

class RdtSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a = &link.a;
    b = &link.b;
    *a = Side{&link, kConnA, kUidA, kUidB};
    *b = Side{&link, kConnB, kUidB, kUidA};
  }

  void TearDown() override {
    for (Side *s : {a, b}) {
      rdt_session_destroy(s->s);
      if (s->crypt) crypt_obj_destroy(s->crypt);
    }
  }

  // The remote user comes online at this side, which gives it a session.
  void Online(Side *s) {
    const rdt_session_config_t cfg = {&kOps, s, s->peer_uid, s->conn, s->auto_connect};
    s->s = rdt_session_create(&cfg, now());
    ASSERT_NE(s->s, nullptr);
  }
  void Connect() {
    Online(a);
    link.now += 7;  // the sides start at different clocks
    Online(b);
  }
  void Restart(Side *s) {
    rdt_session_destroy(s->s);
    s->s = nullptr;
    Online(s);
  }
  rdt_session_t *SA() { return a->s; }
  rdt_session_t *SB() { return b->s; }

  kosu_ts_t now() const { return link.now; }

  void Feed(Side *to, const std::vector<uint8_t> &bytes) {
    wev_bytes_t w;
    w.count = (uint16_t)bytes.size();
    w.allocated = 0;
    w.values = const_cast<uint8_t *>(bytes.data());
    rdt_session_on_data(to->s, &w, now());
  }
  void DeliverDue() {
    for (size_t i = 0; i < link.q.size();) {
      if (link.q[i].at > now()) {
        i++;
        continue;
      }
      InFlight f = std::move(link.q[i]);
      link.q.erase(link.q.begin() + (long)i);
      // Only a user already online has a session.
      if (f.to->s) Feed(f.to, f.bytes);
    }
    if (!link.to_a) return;
    for (Side *to : {a, b})
      (to == a ? link.to_a : link.to_b)->Deliver((uint32_t)now(), [&](const std::string &d) {
        if (to->s) Feed(to, std::vector<uint8_t>(d.begin(), d.end()));
      });
  }
  // The users' 20 ms timers for ms milliseconds, the link delivering in between.
  void Run(uint64_t ms, const std::function<void()> &each = nullptr) {
    for (uint64_t t = 0; t < ms; t += 20) {
      link.now += 20;
      DeliverDue();
      if (a->s) rdt_session_on_timer(a->s, now());
      if (b->s) rdt_session_on_timer(b->s, now());
      if (each) each();
    }
  }
  int Send(rdt_session_t *s, rdt_stream_type_e t, const void *d, size_t n) {
    return rdt_session_send_data(s, t, d, n, now());
  }
  std::vector<Ev> Events() {
    std::vector<Ev> out;
    out.swap(link.events);
    return out;
  }
  // A sends for 6 s: both sides end open on one number and the last message arrives.
  void ExpectBothOpenAndDelivering() {
    Events();
    int sent = 0;
    Run(6000, [&] {
      const std::string m = "m" + std::to_string(sent);
      if (Send(SA(), RDT_STREAM_CMD, m.data(), m.size()) == 0) sent++;
    });
    Run(1000);
    ASSERT_TRUE(rdt_session_is_connected(SA()) && rdt_session_is_connected(SB()));
    EXPECT_EQ(SA()->nego_UCF, SB()->nego_UCF);
    std::string last;
    for (const Ev &e : Events())
      if (e.kind == "msg") last = e.data;
    ASSERT_GT(sent, 0);
    EXPECT_EQ(last, "m" + std::to_string(sent - 1));
  }
  static std::vector<int> States(const std::vector<Ev> &evs, connection_id_t conn) {
    std::vector<int> v;
    for (const Ev &e : evs)
      if (e.kind == "state" && e.conn == conn) v.push_back(e.value);
    return v;
  }
  size_t CountSent(Side *from, uint8_t flags) {
    size_t n = 0;
    for (auto &s : link.sent)
      if (s.first == from && is_syn(s.second, flags)) n++;
    return n;
  }
  void Encrypt(Side *s) {
    test_config t(AES_128_GCM);
    s->crypt = crypt_obj_create(&t.cfg);
    ASSERT_NE(s->crypt, nullptr);
  }

  Link link;
  Side *a = nullptr, *b = nullptr;
};

TEST_F(RdtSessionTest, TwoAutoSidesAgreeOnTheLargerNumberAndOpen) {
  Connect();
  EXPECT_NE(SA()->host_UCF, SB()->host_UCF);
  Run(200);
  ASSERT_TRUE(rdt_session_is_connected(SA()));
  ASSERT_TRUE(rdt_session_is_connected(SB()));
  const uint32_t want = std::max(SA()->host_UCF, SB()->host_UCF);
  EXPECT_EQ(SA()->nego_UCF, want);
  EXPECT_EQ(SB()->nego_UCF, want);
  auto evs = Events();
  EXPECT_EQ(States(evs, kConnA), std::vector<int>{RDT_STATE_OPENED});
  EXPECT_EQ(States(evs, kConnB), std::vector<int>{RDT_STATE_OPENED});
  // The owner hears the attempt and the success, once each.
  ASSERT_EQ(a->rdt_events.size(), 2u);
  EXPECT_EQ(a->rdt_events[0], std::make_pair(RDT_EVENT_TRY_CONNECT, std::string("Sent-Syn")));
  EXPECT_EQ(a->rdt_events[1].first, RDT_EVENT_CONNECTED);
  EXPECT_EQ(b->rdt_events.back().first, RDT_EVENT_CONNECTED);
}

// Every seventh datagram toward the receiver is lost: both streams still deliver every
// message once, intact and in order.
TEST_F(RdtSessionTest, BothStreamsDeliverEverythingInOrderUnderLoss) {
  link.lose = [this](Side *to, uint64_t n) { return to == b && n % 7 == 0; };
  Connect();
  Run(200);
  ASSERT_TRUE(rdt_session_is_connected(SA()) && rdt_session_is_connected(SB()));
  Events();
  std::vector<std::string> cmds, datas;
  for (int i = 0; i < 150; i++)
    cmds.push_back("cmd-" + std::to_string(i) + std::string(i % 200, 'c'));
  for (int i = 0; i < 12; i++) {
    std::string d((size_t)(i == 0 ? RDT_DATA_MSG_MAX : 1000 + i * 7919), '\0');
    for (size_t j = 0; j < d.size(); j++) d[j] = (char)(i * 13 + j * 7);
    datas.push_back(d);
  }
  size_t ci = 0, di = 0;
  Run(30000, [&] {
    // Up to 100 commands a second and the data bucket: retry what is refused.
    while (ci < cmds.size() && Send(SA(), RDT_STREAM_CMD, cmds[ci].data(), cmds[ci].size()) == 0)
      ci++;
    while (di < datas.size() &&
           Send(SA(), RDT_STREAM_DATA, datas[di].data(), datas[di].size()) == 0)
      di++;
  });
  EXPECT_EQ(ci, cmds.size());
  EXPECT_EQ(di, datas.size());
  std::vector<std::string> got_c, got_d;
  for (const Ev &e : Events()) {
    if (e.kind != "msg") continue;
    EXPECT_EQ(e.conn, kConnB);
    EXPECT_EQ(e.uid, kUidA);
    (e.value == RDT_STREAM_CMD ? got_c : got_d).push_back(e.data);
  }
  EXPECT_EQ(got_c, cmds);
  EXPECT_EQ(got_d.size(), datas.size());
  EXPECT_TRUE(got_d == datas) << "data messages differ";
  EXPECT_GT(link.toward_b, 100u);
}

// No timer runs here: a message on an idle stream leaves within the send call, is handed on
// when it arrives, and its acknowledgement leaves on arrival too, so the sender's round-trip
// sample is the link's 2 x 20 ms, with no interval tick in it.
TEST_F(RdtSessionTest, IdleStreamSendsDeliversAndAcksWithoutWaitingForTheTick) {
  Connect();
  Run(200);
  ASSERT_TRUE(rdt_session_is_connected(SA()) && rdt_session_is_connected(SB()));
  Run(100);  // both sides idle
  Events();
  struct Case {
    rdt_stream_type_e stream;
    std::string msg;
  };
  const Case cases[] = {{RDT_STREAM_CMD, "command"}, {RDT_STREAM_DATA, std::string(2000, 'd')}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stream);
    link.sent.clear();
    ASSERT_EQ(Send(SA(), c.stream, c.msg.data(), c.msg.size()), 0);
    size_t out = 0;
    for (auto &s : link.sent) out += s.first == a && s.second.size() > 8 ? 1 : 0;
    // Every fragment (of 1294 bytes at most) before any tick; a new data stream's congestion
    // window holds two.
    EXPECT_EQ(out, c.msg.size() > 1294 ? 2u : 1u);
    link.sent.clear();
    link.now += link.delay_ms;
    DeliverDue();
    auto evs = Events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].kind, "msg");
    EXPECT_EQ(evs[0].value, (int)c.stream);
    EXPECT_EQ(evs[0].data, c.msg);
    size_t acks = 0;
    for (auto &s : link.sent) acks += s.first == b && s.second.size() > 8 ? 1 : 0;
    EXPECT_EQ(acks, out);  // each datagram is acknowledged as it arrives
    link.now += link.delay_ms;
    DeliverDue();
    const ze_ikcpcb *k = SA()->streams[c.stream];
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->nsnd_buf, 0u);
    EXPECT_EQ(k->rx_srtt, (IINT32)(2 * link.delay_ms));
  }
}

TEST_F(RdtSessionTest, CommandsAreLimitedToAHundredASecond) {
  Connect();
  Run(200);
  for (int i = 0; i < 100; i++) ASSERT_EQ(Send(SA(), RDT_STREAM_CMD, "c", 1), 0) << i;
  EXPECT_EQ(Send(SA(), RDT_STREAM_CMD, "c", 1), -3);
  // A ready direct path lifts the limit.
  a->p2p_ready = true;
  EXPECT_EQ(Send(SA(), RDT_STREAM_CMD, "c", 1), 0);
  a->p2p_ready = false;
  link.now += 1000;
  EXPECT_EQ(Send(SA(), RDT_STREAM_CMD, "c", 1), 0);
}

TEST_F(RdtSessionTest, DataBucketAllowsFourLargestMessagesASecond) {
  Connect();
  Run(200);
  std::string big(RDT_DATA_MSG_MAX, 'x');
  for (int i = 0; i < 4; i++)
    ASSERT_EQ(Send(SA(), RDT_STREAM_DATA, big.data(), big.size()), 0) << i;
  EXPECT_EQ(Send(SA(), RDT_STREAM_DATA, big.data(), big.size()), -5);
  Run(1000);
  EXPECT_EQ(Send(SA(), RDT_STREAM_DATA, big.data(), big.size()), 0);
}

TEST_F(RdtSessionTest, FullDataQueueBlocksUntilItDrainsBelowHalf) {
  a->queue_bytes_max = 300000;
  Connect();
  Run(200);
  Events();
  bool cut = true;
  link.lose = [&](Side *, uint64_t) { return cut; };
  std::string big(100000, 'q');
  for (int i = 0; i < 3; i++) ASSERT_EQ(Send(SA(), RDT_STREAM_DATA, big.data(), big.size()), 0);
  EXPECT_EQ(Send(SA(), RDT_STREAM_DATA, big.data(), big.size()), -2);
  EXPECT_EQ(rdt_session_get_state(SA()), RDT_STATE_BLOCKED);
  Run(1000);
  EXPECT_EQ(Send(SA(), RDT_STREAM_DATA, "d", 1), -1);  // data waits
  EXPECT_EQ(Send(SA(), RDT_STREAM_CMD, "c", 1), 0);    // commands go on
  cut = false;
  Run(15000);
  EXPECT_EQ(rdt_session_get_state(SA()), RDT_STATE_OPENED);
  EXPECT_EQ(States(Events(), kConnA), (std::vector<int>{RDT_STATE_BLOCKED, RDT_STATE_OPENED}));
  rdt_status_info_t info;
  ASSERT_EQ(rdt_session_get_status_info(SA(), &info), 0);
  EXPECT_EQ(info.conn_id, kConnA);
  EXPECT_EQ(info.peer_uid, kUidB);
  EXPECT_EQ(info.state, RDT_STATE_OPENED);
}

TEST_F(RdtSessionTest, PeerRestartBreaksThenReopensAndOldSegmentsAreDropped) {
  Connect();
  Run(200);
  ASSERT_EQ(Send(SA(), RDT_STREAM_CMD, "before", 6), 0);
  Run(200);
  Events();
  // A segment of the old incarnation from B, kept for later.
  link.q.clear();
  link.sent.clear();
  ASSERT_EQ(Send(SB(), RDT_STREAM_CMD, "stale", 5), 0);
  std::vector<uint8_t> stale;
  for (auto &s : link.sent)
    if (s.first == b && s.second.size() > 8) stale = s.second;
  ASSERT_FALSE(stale.empty());
  link.q.clear();
  // B restarts: a new session with a new number.
  link.now += 50;
  Restart(b);
  Run(400);
  ASSERT_TRUE(rdt_session_is_connected(SA()));
  ASSERT_TRUE(rdt_session_is_connected(SB()));
  EXPECT_EQ(SA()->nego_UCF, SB()->host_UCF);
  EXPECT_EQ(States(Events(), kConnA), (std::vector<int>{RDT_STATE_BROKEN, RDT_STATE_OPENED}));
  Feed(a, stale);
  Run(200);
  for (const Ev &e : Events()) EXPECT_NE(e.kind, "msg") << e.data;
  ASSERT_EQ(Send(SB(), RDT_STREAM_CMD, "after", 5), 0);
  Run(200);
  auto evs = Events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].data, "after");
}

TEST_F(RdtSessionTest, EncryptionAtOneSideOnlyRaisesDecryptionErrors) {
  Encrypt(a);
  Connect();
  Run(200);
  ASSERT_EQ(Send(SA(), RDT_STREAM_CMD, "secret", 6), 0);
  ASSERT_EQ(Send(SB(), RDT_STREAM_CMD, "plain", 5), 0);
  Run(400);
  int errors = 0;
  for (const Ev &e : Events()) {
    EXPECT_NE(e.kind, "msg");
    if (e.kind == "error") {
      EXPECT_EQ(e.value, ERR_DECRYPTION_FAILED);
      EXPECT_EQ(e.data, "rdt: diff err");
      errors++;
    }
  }
  EXPECT_EQ(errors, 2);
}

TEST_F(RdtSessionTest, EncryptedBothWaysDelivers) {
  Encrypt(a);
  Encrypt(b);
  Connect();
  Run(200);
  Events();
  std::string big(50000, 'e');
  ASSERT_EQ(Send(SA(), RDT_STREAM_DATA, big.data(), big.size()), 0);
  Run(2000);
  auto evs = Events();
  ASSERT_EQ(evs.size(), 1u) << evs[0].kind << " " << evs[0].value << " " << evs[0].data;
  EXPECT_EQ(evs[0].data, big);
}

TEST_F(RdtSessionTest, SilentPeerIsRetriedEvery400msThenBackingOffUntil180s) {
  link.lose = [](Side *, uint64_t) { return true; };
  Online(a);
  std::vector<uint64_t> syn_at;
  size_t seen = 0;
  const uint64_t start = now();
  for (; seen < link.sent.size(); seen++)
    if (is_syn(link.sent[seen].second, RDT_FLAG_SYN)) syn_at.push_back(0);
  // The stop comes at the first retry due after 180 s.
  Run(240000, [&] {
    for (; seen < link.sent.size(); seen++)
      if (is_syn(link.sent[seen].second, RDT_FLAG_SYN)) syn_at.push_back(now() - start);
  });
  EXPECT_EQ(rdt_session_get_handshake_state(SA()), RDT_HANDSHAKE_STATE_CLOSED);
  ASSERT_GT(syn_at.size(), 30u);
  EXPECT_EQ(syn_at[0], 0u);   // the creation
  EXPECT_EQ(syn_at[1], 20u);  // the first tick retransmits
  for (size_t i = 2; i < syn_at.size() && syn_at[i] < 10000; i++)
    EXPECT_EQ(syn_at[i] - syn_at[i - 1], 400u) << i;
  std::vector<uint64_t> later;
  for (size_t i = 1; i < syn_at.size(); i++)
    if (syn_at[i - 1] >= 10000) later.push_back(syn_at[i] - syn_at[i - 1]);
  ASSERT_GE(later.size(), 5u);
  EXPECT_EQ(later[0], 800u);
  EXPECT_EQ(later[1], 1600u);
  EXPECT_EQ(later.back(), 60000u);
  EXPECT_LT(syn_at.back(), 180101u);
  for (const Ev &e : Events()) EXPECT_NE(e.kind, "state");
}

TEST_F(RdtSessionTest, TwoSidesWithoutAutoConnectConfirmAndStayClosed) {
  a->auto_connect = false;
  b->auto_connect = false;
  Connect();
  Run(3000);
  EXPECT_EQ(rdt_session_get_handshake_state(SA()), RDT_HANDSHAKE_STATE_CLOSED);
  EXPECT_EQ(rdt_session_get_handshake_state(SB()), RDT_HANDSHAKE_STATE_CLOSED);
  EXPECT_GE(CountSent(a, RDT_FLAG_SYN | RDT_FLAG_CFM), 1u);
  EXPECT_GE(CountSent(b, RDT_FLAG_SYN | RDT_FLAG_CFM | RDT_FLAG_ACK), 1u);
  for (const Ev &e : Events()) EXPECT_NE(e.kind, "state");
}

TEST_F(RdtSessionTest, AutoSideConnectsANonAutoSide) {
  b->auto_connect = false;
  Connect();
  Run(3000);
  EXPECT_TRUE(rdt_session_is_connected(SA()));
  EXPECT_TRUE(rdt_session_is_connected(SB()));
}

// Two established sides each holding a SYN+ACK of the other: answered at most once per
// retry period, not back and forth for ever.
TEST_F(RdtSessionTest, EstablishedSidesDoNotPingPongSynAcks) {
  link.delay_ms = 0;
  Connect();
  Run(200);
  ASSERT_TRUE(rdt_session_is_connected(SA()) && rdt_session_is_connected(SB()));
  link.sent.clear();
  std::vector<uint8_t> synack = {1, RDT_FLAG_SYN | RDT_FLAG_ACK, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; i++) synack[4 + i] = (uint8_t)(SB()->host_UCF >> (24 - 8 * i));
  Feed(a, synack);
  EXPECT_EQ(CountSent(a, RDT_FLAG_SYN | RDT_FLAG_ACK), 1u)
      << "a waiting peer still gets its answer";
  Run(4000);
  EXPECT_LE(CountSent(a, RDT_FLAG_SYN | RDT_FLAG_ACK) + CountSent(b, RDT_FLAG_SYN | RDT_FLAG_ACK),
            3u);
  EXPECT_TRUE(rdt_session_is_connected(SA()) && rdt_session_is_connected(SB()));
}

// Two of our sessions far apart open together, and once open send no more SYN+ACKs.
TEST_F(RdtSessionTest, TwoSidesFarApartOpenAndFallQuiet) {
  for (kosu_ts_t d : {200, 400, 1000}) {
    SCOPED_TRACE(d);
    for (Side *s : {a, b}) {
      rdt_session_destroy(s->s);
      s->s = nullptr;
    }
    link.q.clear();
    link.delay_ms = d;
    Connect();
    Run(20000);
    ASSERT_TRUE(rdt_session_is_connected(SA()) && rdt_session_is_connected(SB()));
    EXPECT_EQ(SA()->nego_UCF, SB()->nego_UCF);
    link.sent.clear();
    Run(60000);
    EXPECT_EQ(CountSent(a, RDT_FLAG_SYN | RDT_FLAG_ACK) + CountSent(b, RDT_FLAG_SYN | RDT_FLAG_ACK),
              0u);
  }
}

// A peer message larger than any message the API sends is dropped with its fragments and
// the stream goes on with the next one.
TEST_F(RdtSessionTest, OversizedPeerMessageIsDroppedAndTheStreamGoesOn) {
  Connect();
  Run(200);
  Events();
  // B's data stream, impersonated by an engine of the same number.
  ze_ikcpcb *k = ze_ikcp_create(SB()->nego_UCF, &link);
  k->version = 1;
  k->msgtype = RDT_STREAM_DATA;
  ze_ikcp_setmtu(k, 1400 - 78);
  ze_ikcp_wndsize(k, 256, 256);
  ze_ikcp_nodelay(k, 1, 20, 2, 1);
  k->output = [](const char *buf, int len, ze_ikcpcb *, void *user) {
    auto *l = static_cast<Link *>(user);
    l->Send(&l->b, buf, len);
    return 0;
  };
  std::string huge(RDT_RECV_BUFFER_SIZE + 1, 'H');
  ASSERT_EQ(ze_ikcp_send(k, huge.data(), (int)huge.size(), 0), 0);
  ASSERT_EQ(ze_ikcp_send(k, "small", 5, 0), 0);
  for (int i = 0; i < 100; i++) {
    ze_ikcp_update(k, (IUINT32)now());
    Run(20);
  }
  ze_ikcp_release(k);
  auto evs = Events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].data, "small");
  EXPECT_EQ(SA()->streams[RDT_STREAM_DATA]->nrcv_que, 0u);
}

// The owner holds an established session while it has no login: nothing is sent until it
// opens the session again.
TEST_F(RdtSessionTest, PendingSessionRefusesSendsUntilReopened) {
  Connect();
  Run(200);
  Events();
  rdt_session_update_state(SA(), RDT_STATE_PENDING);
  EXPECT_EQ(rdt_session_get_state(SA()), RDT_STATE_PENDING);
  EXPECT_EQ(Send(SA(), RDT_STREAM_CMD, "c", 1), -1);
  rdt_session_update_state(SA(), RDT_STATE_OPENED);
  EXPECT_EQ(rdt_session_get_state(SA()), RDT_STATE_OPENED);
  EXPECT_EQ(Send(SA(), RDT_STREAM_CMD, "c", 1), 0);
  EXPECT_EQ(States(Events(), kConnA), (std::vector<int>{RDT_STATE_PENDING, RDT_STATE_OPENED}));
}

TEST_F(RdtSessionTest, IntervalStatisticsCountWhatEachStreamMoved) {
  Connect();
  Run(200);
  rdt_stream_stat_t st[RDT_STREAM_COUNT];
  memset(st, 0xEE, sizeof(st));
  ASSERT_EQ(Send(SA(), RDT_STREAM_CMD, "c", 1), 0);
  rdt_session_statistic(SA(), st, now());  // the first call only starts the interval
  EXPECT_EQ(st[RDT_STREAM_CMD].input_pkts, 0xEEEEEEEEu);
  std::string d(10000, 'd');
  ASSERT_EQ(Send(SA(), RDT_STREAM_DATA, d.data(), d.size()), 0);
  Run(1000);
  rdt_session_statistic(SA(), st, now());
  // The data stream came after the first call: its first call only starts its interval.
  EXPECT_EQ(st[RDT_STREAM_DATA].input_pkts, 0xEEEEEEEEu);
  EXPECT_EQ(st[RDT_STREAM_CMD].input_pkts, 0u);  // counted before the interval began
  ASSERT_EQ(Send(SA(), RDT_STREAM_DATA, d.data(), d.size()), 0);
  Run(1000);
  rdt_session_statistic(SA(), st, now());
  const rdt_stream_stat_t &s = st[RDT_STREAM_DATA];
  EXPECT_EQ(s.input_bytes, 10000u);
  EXPECT_EQ(s.input_pkts, 8u);  // 10000 bytes of 1294-byte segments
  EXPECT_EQ(s.input_kbps, 80u);
  EXPECT_EQ(s.send_pkts, 8u);
  EXPECT_EQ(s.send_loss, 0u);
  EXPECT_GT(s.send_srtt, 0u);
}

// ---- Restart requests from the path ----

// A handshake packet as anyone on the path can write it: the numbers travel in the clear.
std::vector<uint8_t> Handshake(uint8_t flags, uint32_t ucf) {
  return {RDT_VERSION,         flags,       0, 0, (uint8_t)(ucf >> 24), (uint8_t)(ucf >> 16),
          (uint8_t)(ucf >> 8), (uint8_t)ucf};
}

constexpr uint8_t kSyn = RDT_FLAG_SYN, kSynAck = RDT_FLAG_SYN | RDT_FLAG_ACK,
                  kCfmReq = RDT_FLAG_SYN | RDT_FLAG_CFM,
                  kCfmRes = RDT_FLAG_SYN | RDT_FLAG_CFM | RDT_FLAG_ACK;

// A streams numbered messages to B on both streams over a seeded pipe (loss, duplicates,
// reordering), retrying what is refused, and B's deliveries are kept per stream.
class RdtRestartTest : public RdtSessionTest {
 protected:
  void SetUp() override {
    RdtSessionTest::SetUp();
    rdt_sim::LinkModel m;
    m.loss_pct = 3;
    m.dup_pct = 3;
    m.delay_ms = 20;
    m.jitter_ms = 30;
    link.to_a = std::make_unique<rdt_sim::Pipe>(m, 7);
    link.to_b = std::make_unique<rdt_sim::Pipe>(m, 8);
  }
  static std::string Msg(int stream, int i) {
    std::string m = std::to_string(stream) + ":" + std::to_string(i) + ":";
    m.resize(stream == RDT_STREAM_CMD ? 40 : 2000 + (size_t)(i % 7) * 500, (char)('a' + i % 26));
    return m;
  }
  // Sends for ms milliseconds, `at` running at each tick; then lets the queues drain.
  void Stream(uint64_t ms, const std::function<void(uint64_t)> &at = nullptr) {
    uint64_t t = 0;
    Run(ms, [&] {
      t += 20;
      if (at) at(t);
      for (int st : {RDT_STREAM_CMD, RDT_STREAM_DATA}) {
        const std::string m = Msg(st, next[st]);
        if (Send(SA(), (rdt_stream_type_e)st, m.data(), m.size()) == 0) next[st]++;
      }
      // What A accepted before its last BROKEN may be lost, as A was told.
      if (rdt_session_get_state(SA()) == RDT_STATE_BROKEN)
        for (int st : {0, 1}) told_before[st] = next[st];
    });
    Run(8000);
    for (const Ev &e : Events()) {
      if (e.kind == "msg") got[e.value].push_back(e.data);
      if (e.kind == "state") (e.conn == kConnA ? states_a : states_b).push_back(e.value);
    }
  }
  // Per stream: each message at most once and in order, everything A accepted after it was
  // last told of a restart delivered, and a fair amount of traffic.
  void ExpectDelivered() {
    for (int st : {0, 1}) {
      SCOPED_TRACE(st);
      std::vector<int> idx;
      for (const std::string &m : got[st]) {
        const int i = std::stoi(m.substr(2));
        EXPECT_EQ(m, Msg(st, i));
        idx.push_back(i);
      }
      for (size_t k = 1; k < idx.size(); k++) ASSERT_LT(idx[k - 1], idx[k]) << k;
      std::vector<int> want;
      for (int i = told_before[st]; i < next[st]; i++) want.push_back(i);
      std::vector<int> tail(idx.end() - (long)std::min(idx.size(), want.size()), idx.end());
      EXPECT_EQ(tail, want);
      EXPECT_GT(next[st], 200);
    }
  }
  int next[2] = {0, 0}, told_before[2] = {0, 0};
  std::vector<std::string> got[2];
  std::vector<int> states_a, states_b;
};

// Requests carrying the session's own numbers (what an established session already runs)
// are replays or reflections: neither side restarts, and the flow loses nothing.
TEST_F(RdtRestartTest, RequestsWithTheRunningNumbersChangeNothing) {
  Connect();
  Run(400);
  ASSERT_TRUE(rdt_session_is_connected(SA()) && rdt_session_is_connected(SB()));
  Events();
  const uint32_t nego = SA()->nego_UCF, ha = SA()->host_UCF, hb = SB()->host_UCF;
  struct Forged {
    uint64_t at;
    Side *to;
    uint8_t flags;
    uint32_t ucf;
  };
  std::vector<Forged> forged = {{1000, b, kCfmReq, nego}, {1500, b, kSyn, nego}};
  uint64_t t = 2000;
  for (Side *to : {a, b})
    for (uint8_t f : {kSyn, kSynAck, kCfmReq, kCfmRes})
      for (uint32_t ucf : {ha, hb}) forged.push_back({t += 100, to, f, ucf});
  Stream(6000, [&](uint64_t now_t) {
    for (const Forged &f : forged)
      if (f.at == now_t) Feed(f.to, Handshake(f.flags, f.ucf));
  });
  EXPECT_TRUE(rdt_session_is_connected(SA()) && rdt_session_is_connected(SB()));
  EXPECT_EQ(SA()->nego_UCF, nego);
  EXPECT_EQ(SB()->nego_UCF, nego);
  EXPECT_EQ(told_before[0], 0);
  for (int st : {0, 1}) {
    ASSERT_EQ((int)got[st].size(), next[st]) << st;
    for (int i = 0; i < next[st]; i++) ASSERT_EQ(got[st][(size_t)i], Msg(st, i)) << st;
  }
  for (const std::vector<int> *v : {&states_a, &states_b})
    for (int st : *v) EXPECT_NE(st, RDT_STATE_BROKEN);
  ExpectDelivered();
}

// A SYN+ACK forged with the number of a side without auto-connect, before that side had its
// confirm answer, takes the auto side open alone: it must answer that side's requests so
// that both open and deliver.
TEST_F(RdtSessionTest, ForgedAnswerWithTheWaitingSidesNumberLeavesNoSideOpenAlone) {
  b->auto_connect = false;
  Connect();
  link.q.clear();
  Feed(a, Handshake(kSynAck, SB()->host_UCF));
  ASSERT_TRUE(rdt_session_is_connected(SA()));
  ASSERT_EQ(rdt_session_get_handshake_state(SB()), RDT_HANDSHAKE_STATE_CONFIRM);
  ExpectBothOpenAndDelivering();
}

// A side without auto-connect that has had its confirm answer waits closed for a SYN. Our
// own SYN+ACK reflected to the auto side must not leave that side open alone: once (it only
// starts the exchange) or twice (the auto side opens on a number nobody runs, and the closed
// side, seeing segments, tells it its number).
TEST_F(RdtSessionTest, ReflectedAnswersLeaveNoSideOpenAlone) {
  for (int reflections : {1, 2}) {
    SCOPED_TRACE(reflections);
    for (Side *s : {a, b}) {
      rdt_session_destroy(s->s);
      s->s = nullptr;
    }
    b->auto_connect = false;
    Connect();
    link.q.clear();
    Feed(a, Handshake(kCfmReq, SB()->host_UCF));
    Feed(b, Handshake(kCfmRes, SA()->host_UCF));
    ASSERT_EQ(rdt_session_get_handshake_state(SB()), RDT_HANDSHAKE_STATE_CLOSED);
    for (int i = 0; i < reflections; i++) {
      link.q.clear();
      Feed(a, Handshake(kSynAck, SA()->host_UCF));
    }
    ExpectBothOpenAndDelivering();
  }
}

// Forged SYN and SYN+ACK with the auto side's own number, sent while its SYN is on the way to
// a closed side without auto-connect: the auto side opens on its own number, the other side
// opens on the real exchange, and the auto side restarts on the other's first answer. Its new
// number must not be the one that answer carries: the other side would take it for a
// reflection of its own, and the two would never open together again.
TEST_F(RdtSessionTest, RestartAfterAForgedOpenStaysClearOfThePeersNumber) {
  b->auto_connect = false;
  Online(a);
  link.now += 2;  // the auto side's next even number is the other side's own
  Online(b);
  const uint32_t ha = SA()->host_UCF;
  link.q.clear();
  Feed(a, Handshake(kCfmReq, SB()->host_UCF));
  Feed(b, Handshake(kCfmRes, ha));
  link.q.clear();
  ASSERT_EQ(rdt_session_get_handshake_state(SB()), RDT_HANDSHAKE_STATE_CLOSED);
  ASSERT_EQ(rdt_session_get_handshake_state(SA()), RDT_HANDSHAKE_STATE_SYN_SENT);
  Feed(a, Handshake(kSyn, ha));
  Feed(a, Handshake(kSynAck, ha));
  ASSERT_TRUE(rdt_session_is_connected(SA()));
  Feed(b, Handshake(kSyn, ha));  // the auto side's own SYN, arriving now
  ExpectBothOpenAndDelivering();
}

struct RestartCase {
  const char *name;
  bool to_receiver;
  uint8_t flags;
  bool receiver_auto;
};

void PrintTo(const RestartCase &c, std::ostream *os) { *os << c.name; }

class RdtNewNumberTest : public RdtRestartTest,
                         public ::testing::WithParamInterface<RestartCase> {};

// A request with a number neither side runs is a peer restart as far as anyone can tell:
// both sides then drop their streams, tell their application, and open again together.
TEST_P(RdtNewNumberTest, RestartsBothSidesAndTheFlowGoesOn) {
  const RestartCase &c = GetParam();
  b->auto_connect = c.receiver_auto;
  Connect();
  Run(3000);
  ASSERT_TRUE(rdt_session_is_connected(SA()) && rdt_session_is_connected(SB()));
  Events();
  const uint32_t nego = SA()->nego_UCF;
  Stream(6000, [&](uint64_t t) {
    if (t == 1000) Feed(c.to_receiver ? b : a, Handshake(c.flags, nego ^ 0x5A5A0000u));
  });
  ExpectDelivered();
  ASSERT_TRUE(rdt_session_is_connected(SA()) && rdt_session_is_connected(SB()));
  EXPECT_EQ(SA()->nego_UCF, SB()->nego_UCF);
  EXPECT_NE(SA()->nego_UCF, nego) << "segments of the old streams would fit the new ones";
  // Each side told its application once, and ends open.
  for (const std::vector<int> *v : {&states_a, &states_b}) {
    EXPECT_EQ(std::count(v->begin(), v->end(), (int)RDT_STATE_BROKEN), 1);
    EXPECT_EQ(v->empty() ? -1 : v->back(), RDT_STATE_OPENED);
  }
}

const RestartCase kRestartCases[] = {
    {"SynToReceiver", true, kSyn, true},        {"SynAckToReceiver", true, kSynAck, true},
    {"ConfirmToReceiver", true, kCfmReq, true}, {"SynToSender", false, kSyn, true},
    {"ConfirmToSender", false, kCfmReq, true},  {"ConfirmToNonAutoReceiver", true, kCfmReq, false},
};

INSTANTIATE_TEST_SUITE_P(Requests, RdtNewNumberTest, ::testing::ValuesIn(kRestartCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- A peer with the plain handshake ----

// Another device's session, handshake only, without this side's refinements: an established
// session answers every SYN+ACK, each handshake state retries its packet every period
// (doubling after 10 s), and KCP segments are ignored. It sends through the link as side b.
struct PlainPeer {
  Link *link = nullptr;
  bool auto_connect = true;
  rdt_handshake_state_e state = RDT_HANDSHAKE_STATE_CLOSED;
  uint32_t host = 0, peer = 0;
  kosu_ts_t period = RDT_HANDSHAKE_PERIOD_MS, start_ts = 0, next_at = 0;
  kosu_ts_t opened_at = 0;  // 0 until established

  void Send(uint8_t flags) {
    const std::vector<uint8_t> p = Handshake(flags, host);
    link->Send(&link->b, reinterpret_cast<const char *>(p.data()), (int)p.size());
  }
  void Update(rdt_handshake_state_e s, uint32_t ucf, kosu_ts_t now) {
    if (s == state && ucf == peer) return;
    const bool progress = s == RDT_HANDSHAKE_STATE_SYN_SENT || s == RDT_HANDSHAKE_STATE_SYN_RCVD ||
                          s == RDT_HANDSHAKE_STATE_CONFIRM;
    if (progress &&
        (state == RDT_HANDSHAKE_STATE_CLOSED || state == RDT_HANDSHAKE_STATE_ESTABLISHED))
      start_ts = now;
    if (progress && period != RDT_HANDSHAKE_PERIOD_MS) {
      period = RDT_HANDSHAKE_PERIOD_MS;
      next_at = now + RDT_HANDSHAKE_PERIOD_MS;
    }
    state = s;
    peer = ucf;
    if (s == RDT_HANDSHAKE_STATE_ESTABLISHED && !opened_at) opened_at = now;
  }
  void Create(kosu_ts_t now) {
    host = (uint32_t)now;
    start_ts = now;
    Start(now);
  }
  void Start(kosu_ts_t now) {
    if (auto_connect) {
      Send(kSyn);
      Update(RDT_HANDSHAKE_STATE_SYN_SENT, 0, now);
    } else {
      Send(kCfmReq);
      Update(RDT_HANDSHAKE_STATE_CONFIRM, 0, now);
    }
  }
  void OnData(const std::vector<uint8_t> &p, kosu_ts_t now) {
    if (p.size() < 8) return;
    const uint8_t f = p[1];
    const uint32_t ucf = (uint32_t)p[4] << 24 | (uint32_t)p[5] << 16 | (uint32_t)p[6] << 8 | p[7];
    const bool syn = f & RDT_FLAG_SYN, ack = f & RDT_FLAG_ACK, cfm = f & RDT_FLAG_CFM;
    if (syn && cfm) {
      if (ack) {
        if (state == RDT_HANDSHAKE_STATE_CONFIRM) Update(RDT_HANDSHAKE_STATE_CLOSED, ucf, now);
      } else if (state == RDT_HANDSHAKE_STATE_ESTABLISHED) {
        if (auto_connect) {
          Start(now);
        } else {
          Update(RDT_HANDSHAKE_STATE_CLOSED, ucf, now);
        }
      } else {
        Send(kCfmRes);
      }
      return;
    }
    if (!syn || (f & RDT_FLAG_KEP)) return;
    switch (state) {
      case RDT_HANDSHAKE_STATE_CLOSED:
        Update(RDT_HANDSHAKE_STATE_SYN_RCVD, ucf, now);
        Send(kSynAck);
        break;
      case RDT_HANDSHAKE_STATE_SYN_SENT:
        if (ack) {
          Update(RDT_HANDSHAKE_STATE_ESTABLISHED, ucf, now);
        } else {
          Update(RDT_HANDSHAKE_STATE_SYN_RCVD, ucf, now);
          Send(kSynAck);
        }
        break;
      case RDT_HANDSHAKE_STATE_SYN_RCVD:
        if (ucf == peer && ack) {
          Update(RDT_HANDSHAKE_STATE_ESTABLISHED, ucf, now);
        } else {
          Update(RDT_HANDSHAKE_STATE_SYN_RCVD, ucf, now);
          Send(kSynAck);
        }
        break;
      case RDT_HANDSHAKE_STATE_ESTABLISHED:
        if (ucf != peer) Update(RDT_HANDSHAKE_STATE_SYN_RCVD, ucf, now);
        Send(kSynAck);
        break;
      case RDT_HANDSHAKE_STATE_CONFIRM:
        break;
    }
  }
  void OnTimer(kosu_ts_t now) {
    if (state == RDT_HANDSHAKE_STATE_CLOSED || state == RDT_HANDSHAKE_STATE_ESTABLISHED) return;
    if (now < next_at) return;
    if (now - start_ts >= RDT_HANDSHAKE_TIMEOUT_MS) {
      Update(RDT_HANDSHAKE_STATE_CLOSED, 0, now);
      return;
    }
    if (now - start_ts > RDT_HANDSHAKE_BACKOFF_AFTER_MS)
      period = std::min<kosu_ts_t>(period * 2, RDT_HANDSHAKE_PERIOD_MAX_MS);
    next_at = now + period;
    Send(state == RDT_HANDSHAKE_STATE_CONFIRM    ? kCfmReq
         : state == RDT_HANDSHAKE_STATE_SYN_RCVD ? kSynAck
                                                 : kSyn);
  }
};

struct PlainPeerCase {
  kosu_ts_t one_way_ms;
  bool sdk_auto, peer_auto;
  bool lossy = false;  // every third datagram each way lost
};

void PrintTo(const PlainPeerCase &c, std::ostream *os) {
  *os << c.one_way_ms << "ms" << (c.sdk_auto ? "_auto" : "_wait")
      << (c.peer_auto ? "_auto" : "_wait") << (c.lossy ? "_lossy" : "");
}

class RdtPlainPeerTest : public RdtSessionTest,
                         public ::testing::WithParamInterface<PlainPeerCase> {
 protected:
  // The SDK's session is side a; the plain peer answers as side b.
  void RunWithPeer(uint64_t ms) {
    for (uint64_t t = 0; t < ms; t += 20) {
      link.now += 20;
      for (size_t i = 0; i < link.q.size();) {
        if (link.q[i].at > now()) {
          i++;
          continue;
        }
        InFlight f = std::move(link.q[i]);
        link.q.erase(link.q.begin() + (long)i);
        if (f.to == a)
          Feed(a, f.bytes);
        else
          peer.OnData(f.bytes, now());
      }
      rdt_session_on_timer(SA(), now());
      peer.OnTimer(now());
    }
  }
  // SYN+ACKs from `from` sent at or after `since`.
  size_t SynAcksSince(Side *from, size_t since) {
    size_t n = 0;
    for (size_t i = since; i < link.sent.size(); i++)
      if (link.sent[i].first == from && is_syn(link.sent[i].second, kSynAck)) n++;
    return n;
  }
  PlainPeer peer;
};

// Whatever the round trip, the handshake ends: both sides open on one number, and the
// SYN+ACKs that follow the opening are a handful, not a stream for the session's life.
TEST_P(RdtPlainPeerTest, HandshakeEndsWhateverTheRoundTrip) {
  const PlainPeerCase &c = GetParam();
  link.delay_ms = c.one_way_ms;
  if (c.lossy) link.lose = [](Side *, uint64_t n) { return n % 3 == 0; };
  a->auto_connect = c.sdk_auto;
  peer.link = &link;
  peer.auto_connect = c.peer_auto;
  Online(a);
  link.now += 7;
  peer.Create(now());
  for (int i = 0; i < 1000 && !(rdt_session_is_connected(SA()) && peer.opened_at); i++)
    RunWithPeer(20);
  ASSERT_TRUE(rdt_session_is_connected(SA()));
  ASSERT_EQ(peer.state, RDT_HANDSHAKE_STATE_ESTABLISHED);
  // From the later opening on, for a minute.
  const size_t mark = link.sent.size();
  RunWithPeer(60000);
  EXPECT_EQ(SA()->nego_UCF, std::max(peer.host, peer.peer));
  EXPECT_EQ(SA()->peer_UCF, peer.host);
  const size_t from_sdk = SynAcksSince(a, mark), from_peer = SynAcksSince(b, mark);
  // What is left are the answers to both sides' handshake retries still on the way when
  // they opened (one a period over a round trip) and the echoes of those answers.
  const size_t in_flight = (size_t)(2 * c.one_way_ms / RDT_HANDSHAKE_PERIOD_MS) + 1;
  EXPECT_LE(from_sdk + from_peer, 5 * in_flight) << "sdk " << from_sdk << ", peer " << from_peer;
  const size_t tail = link.sent.size();
  RunWithPeer(20000);
  EXPECT_EQ(SynAcksSince(a, tail) + SynAcksSince(b, tail), 0u);
  EXPECT_TRUE(rdt_session_is_connected(SA()));
  EXPECT_EQ(peer.state, RDT_HANDSHAKE_STATE_ESTABLISHED);
  EXPECT_EQ(States(Events(), kConnA), std::vector<int>{RDT_STATE_OPENED});
}

std::vector<PlainPeerCase> PlainPeerCases() {
  std::vector<PlainPeerCase> v;
  for (bool lossy : {false, true})
    for (kosu_ts_t d : {10, 100, 200, 400, 1000})
      for (auto modes :
           {std::make_pair(true, true), std::make_pair(true, false), std::make_pair(false, true)})
        if (!lossy || d == 100 || d == 400) v.push_back({d, modes.first, modes.second, lossy});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Delays, RdtPlainPeerTest, ::testing::ValuesIn(PlainPeerCases()),
                         [](const auto &info) {
                           const PlainPeerCase &c = info.param;
                           return std::to_string(c.one_way_ms) + "ms_sdk" +
                                  (c.sdk_auto ? "Auto" : "Wait") + "_peer" +
                                  (c.peer_auto ? "Auto" : "Wait") + (c.lossy ? "_lossy" : "");
                         });

}  // namespace
