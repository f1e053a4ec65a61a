// Reliable data sessions between two channel records in one process, on a fake clock: the
// feedback messages one side sends are marshalled and fed to the other side's edge-server
// dispatch, through a link that can lose datagrams; events come off a real callback queue.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "crypt_obj.h"
#include "kosu_marshalling.h"
#include "kosu_mm.h"
#include "kosu_mpq.h"
#include "kosu_psb.h"
#include "kosu_time.h"
#include "netc.h"
#include "ikcp.h"
#include "rdt_session.h"
#include "rtc_channel.h"
#include "rtc_channel_dek.h"
#include "rtc_event.h"
#include "rtc_user.h"
#include "rtc_service.h"
#include "tests/common/fake_service.h"
#include "tests/crypto/crypto_test_util.h"
#include "wev_dek_video.h"

namespace {

constexpr uint32_t kCid = 91;
constexpr uint32_t kUidA = 1001, kUidB = 1002;

std::atomic<uint64_t> g_now_ms{0};
uint64_t fake_ns() { return g_now_ms.load() * 1000000ull; }

struct Ev {
  std::string kind;  // "state", "msg", "error"
  connection_id_t conn;
  uint32_t uid;
  int value;  // state, stream type or error code
  std::string data;
};
std::mutex g_mu;
std::vector<Ev> g_events;
void on_rdt_state(connection_id_t c, uint32_t uid, rdt_state_e s) {
  std::lock_guard<std::mutex> g(g_mu);
  g_events.push_back({"state", c, uid, (int)s, ""});
}
void on_rdt_msg(connection_id_t c, uint32_t uid, rdt_stream_type_e t, const void *d, size_t n) {
  std::lock_guard<std::mutex> g(g_mu);
  g_events.push_back({"msg", c, uid, (int)t, std::string(static_cast<const char *>(d), n)});
}
void on_error(connection_id_t c, int code, const char *msg) {
  std::lock_guard<std::mutex> g(g_mu);
  g_events.push_back({"error", c, 0, code, msg ? msg : ""});
}
void noop(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *) {}

struct InFlight {
  uint64_t at;
  rtc_channel_t *to;
  std::vector<uint8_t> wire;
};

// The link between the two channels; the fixture installs itself here.
struct Link {
  rtc_channel_t *a = nullptr, *b = nullptr;
  uint64_t delay_ms = 20;
  // Decides per datagram toward `to` whether it is lost; n counts datagrams toward `to`.
  std::function<bool(rtc_channel_t *to, uint64_t n, const PVideoRtcpFeedback &m)> lose;
  uint64_t toward_a = 0, toward_b = 0;
  std::deque<InFlight> q;
  std::vector<std::pair<rtc_channel_t *, std::vector<uint8_t>>> sent;  // payloads by sender
};
Link *g_link = nullptr;

int route(rtc_channel_t *ch, uint16_t server_type, uint16_t uri, const kosu_type_info_t *type,
          const void *msg, int) {
  if (!g_link || uri != URI_PVideoRtcpFeedback) return 0;
  const auto *m = static_cast<const PVideoRtcpFeedback *>(msg);
  const auto *p = static_cast<const uint8_t *>(m->payload.values);
  g_link->sent.emplace_back(ch, std::vector<uint8_t>(p, p + m->payload.count));
  rtc_channel_t *to = ch == g_link->a ? g_link->b : g_link->a;
  const uint64_t n = ++(to == g_link->a ? g_link->toward_a : g_link->toward_b);
  if (g_link->lose && g_link->lose(to, n, *m)) return 0;
  std::vector<uint8_t> buf(70000);
  kosu_psb_t *psb = kosu_alloc_user_psb(buf.data(), buf.size());
  ssize_t len = netc_marshal_typed_data(psb, server_type, uri, type, msg);
  kosu_free_psb_list(psb);
  if (len < 0) return -1;
  buf.resize(static_cast<size_t>(len));
  g_link->q.push_back({g_now_ms.load() + g_link->delay_ms, to, std::move(buf)});
  return static_cast<int>(len);
}

bool is_syn(const std::vector<uint8_t> &p, uint8_t flags) { return p.size() == 8 && p[1] == flags; }

class RdtSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kosu_ctor();
    g_now_ms = 5000000;
    kosu_tick_set_source(fake_ns);
    {
      std::lock_guard<std::mutex> g(g_mu);
      g_events.clear();
    }
    svc.handler.on_rdt_state = on_rdt_state;
    svc.handler.on_rdt_msg = on_rdt_msg;
    svc.handler.on_error = on_error;
    ASSERT_TRUE(fake.StartCallbacks());
    channel_set_send_hook(route);
    link.a = a = MakeChannel(kUidA);
    link.b = b = MakeChannel(kUidB);
    g_link = &link;
    rx = kosu_alloc_user_psb(nullptr, 0);
  }

  void TearDown() override {
    g_link = nullptr;
    for (rtc_channel_t *c : {a, b}) {
      if (c->crypt_obj) crypt_obj_destroy(c->crypt_obj);
      c->crypt_obj = nullptr;
    }
    fake.Release();
    kosu_free_psb_list(rx);
    channel_set_send_hook(nullptr);
    kosu_tick_set_source(nullptr);
  }

  rtc_channel_t *MakeChannel(uint32_t uid) {
    rtc_channel_t *ch = service_create_channel(&svc);
    EXPECT_NE(ch, nullptr);
    ch->cid = kCid;
    ch->uid = uid;
    ch->state = cst_joined;
    ch->enable_rdt = true;
    ch->priv_cfg.rdt_auto_connect = true;
    ch->priv_cfg.rdt_crypto_enable = true;
    ch->priv_cfg.rdt_queue_bytes_max = 1048576;
    ch->last_joined_ts = now();
    kosu_sk_addr_t addr;
    memset(&addr, 0, sizeof(addr));
    addr.in.sin_family = AF_INET;
    addr.in.sin_port = htons(8001);
    inet_pton(AF_INET, "127.0.0.2", &addr.in.sin_addr);
    channel_find_or_add_dek_server(ch, &addr, nullptr, SERVER_TYPE_WEV);
    channel_try_next_dek(ch);
    return ch;
  }

  // The remote user `uid` comes online in ch, which gives it a session.
  rtc_user_t *Online(rtc_channel_t *ch, uint32_t uid) {
    rtc_user_t *u = rtc_user_create(ch, nullptr, uid);
    kosu_ts_t t = now();
    channel_online_rtc_user(ch, u, &t);
    EXPECT_NE(u->rdt_session, nullptr);
    return u;
  }
  void Connect() {
    ua = Online(a, kUidB);
    g_now_ms += 7;  // the sides start at different clocks
    ub = Online(b, kUidA);
  }
  rdt_session_t *SA() { return ua->rdt_session; }
  rdt_session_t *SB() { return ub->rdt_session; }

  kosu_ts_t now() const { return g_now_ms.load(); }

  void DeliverDue() {
    for (size_t i = 0; i < link.q.size();) {
      if (link.q[i].at > now()) {
        i++;
        continue;
      }
      InFlight f = std::move(link.q[i]);
      link.q.erase(link.q.begin() + (long)i);
      kosu_psb_attach_buf(rx, f.wire.data(), f.wire.size());
      kosu_psb_put(rx, f.wire.size());
      kosu_ts_t t = now();
      channel_handle_wev_packet(f.to, &f.to->used_dek->sk_addr, rx, &t, false);
      kosu_psb_attach_buf(rx, nullptr, 0);
    }
  }
  // The users' 20 ms timers for ms milliseconds, the link delivering in between.
  void Run(uint64_t ms, const std::function<void()> &each = nullptr) {
    for (uint64_t t = 0; t < ms; t += 20) {
      g_now_ms += 20;
      DeliverDue();
      kosu_ts_t n = now();
      if (ua && ua->rdt_session) rdt_session_on_timer(ua->rdt_session, &n);
      if (ub && ub->rdt_session) rdt_session_on_timer(ub->rdt_session, &n);
      if (each) each();
    }
  }
  std::vector<Ev> Events() {
    EXPECT_EQ(kosu_mpq_call(svc.cb_q, -1, "flush", noop, 0), 0);
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<Ev> out;
    out.swap(g_events);
    return out;
  }
  static std::vector<int> States(const std::vector<Ev> &evs, connection_id_t conn) {
    std::vector<int> v;
    for (const Ev &e : evs)
      if (e.kind == "state" && e.conn == conn) v.push_back(e.value);
    return v;
  }
  size_t CountSent(rtc_channel_t *from, uint8_t flags) {
    size_t n = 0;
    for (auto &s : link.sent)
      if (s.first == from && is_syn(s.second, flags)) n++;
    return n;
  }

  FakeService fake;
  rtc_service_t &svc = fake.svc;
  rtc_channel_t *a = nullptr, *b = nullptr;
  rtc_user_t *ua = nullptr, *ub = nullptr;
  kosu_psb_t *rx = nullptr;
  Link link;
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
  EXPECT_EQ(States(evs, a->conn_id), std::vector<int>{RDT_STATE_OPENED});
  EXPECT_EQ(States(evs, b->conn_id), std::vector<int>{RDT_STATE_OPENED});
}

// Every seventh datagram toward the receiver is lost: both streams still deliver every
// message once, intact and in order.
TEST_F(RdtSessionTest, BothStreamsDeliverEverythingInOrderUnderLoss) {
  link.lose = [this](rtc_channel_t *to, uint64_t n, const PVideoRtcpFeedback &) {
    return to == b && n % 7 == 0;
  };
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
    while (ci < cmds.size() &&
           rdt_session_send_data(SA(), RDT_STREAM_CMD, cmds[ci].data(), cmds[ci].size()) == 0)
      ci++;
    while (di < datas.size() &&
           rdt_session_send_data(SA(), RDT_STREAM_DATA, datas[di].data(), datas[di].size()) == 0)
      di++;
  });
  EXPECT_EQ(ci, cmds.size());
  EXPECT_EQ(di, datas.size());
  std::vector<std::string> got_c, got_d;
  for (const Ev &e : Events()) {
    if (e.kind != "msg") continue;
    EXPECT_EQ(e.conn, b->conn_id);
    EXPECT_EQ(e.uid, kUidA);
    (e.value == RDT_STREAM_CMD ? got_c : got_d).push_back(e.data);
  }
  EXPECT_EQ(got_c, cmds);
  EXPECT_EQ(got_d.size(), datas.size());
  EXPECT_TRUE(got_d == datas) << "data messages differ";
  EXPECT_GT(link.toward_b, 100u);
}

TEST_F(RdtSessionTest, CommandsAreLimitedToAHundredASecond) {
  Connect();
  Run(200);
  for (int i = 0; i < 100; i++)
    ASSERT_EQ(rdt_session_send_data(SA(), RDT_STREAM_CMD, "c", 1), 0) << i;
  EXPECT_EQ(rdt_session_send_data(SA(), RDT_STREAM_CMD, "c", 1), -3);
  g_now_ms += 1000;
  EXPECT_EQ(rdt_session_send_data(SA(), RDT_STREAM_CMD, "c", 1), 0);
}

TEST_F(RdtSessionTest, DataBucketAllowsFourLargestMessagesASecond) {
  Connect();
  Run(200);
  std::string big(RDT_DATA_MSG_MAX, 'x');
  for (int i = 0; i < 4; i++)
    ASSERT_EQ(rdt_session_send_data(SA(), RDT_STREAM_DATA, big.data(), big.size()), 0) << i;
  EXPECT_EQ(rdt_session_send_data(SA(), RDT_STREAM_DATA, big.data(), big.size()), -5);
  Run(1000);
  EXPECT_EQ(rdt_session_send_data(SA(), RDT_STREAM_DATA, big.data(), big.size()), 0);
}

TEST_F(RdtSessionTest, FullDataQueueBlocksUntilItDrainsBelowHalf) {
  a->priv_cfg.rdt_queue_bytes_max = 300000;
  Connect();
  Run(200);
  Events();
  bool cut = true;
  link.lose = [&](rtc_channel_t *, uint64_t, const PVideoRtcpFeedback &) { return cut; };
  std::string big(100000, 'q');
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(rdt_session_send_data(SA(), RDT_STREAM_DATA, big.data(), big.size()), 0);
  EXPECT_EQ(rdt_session_send_data(SA(), RDT_STREAM_DATA, big.data(), big.size()), -2);
  EXPECT_EQ(rdt_session_get_state(SA()), RDT_STATE_BLOCKED);
  Run(1000);
  EXPECT_EQ(rdt_session_send_data(SA(), RDT_STREAM_DATA, "d", 1), -1);  // data waits
  EXPECT_EQ(rdt_session_send_data(SA(), RDT_STREAM_CMD, "c", 1), 0);    // commands go on
  cut = false;
  Run(15000);
  EXPECT_EQ(rdt_session_get_state(SA()), RDT_STATE_OPENED);
  EXPECT_EQ(States(Events(), a->conn_id), (std::vector<int>{RDT_STATE_BLOCKED, RDT_STATE_OPENED}));
  rdt_status_info_t info;
  ASSERT_EQ(rdt_session_get_status_info(SA(), &info), 0);
  EXPECT_EQ(info.peer_uid, kUidB);
  EXPECT_EQ(info.state, RDT_STATE_OPENED);
}

TEST_F(RdtSessionTest, PeerRestartBreaksThenReopensAndOldSegmentsAreDropped) {
  Connect();
  Run(200);
  ASSERT_EQ(rdt_session_send_data(SA(), RDT_STREAM_CMD, "before", 6), 0);
  Run(200);
  Events();
  // A segment of the old incarnation from B, kept for later.
  ASSERT_EQ(rdt_session_send_data(SB(), RDT_STREAM_CMD, "stale", 5), 0);
  link.q.clear();
  link.sent.clear();
  g_now_ms += 20;
  kosu_ts_t n = now();
  rdt_session_on_timer(SB(), &n);
  std::vector<uint8_t> stale;
  for (auto &s : link.sent)
    if (s.first == b && s.second.size() > 8) stale = s.second;
  ASSERT_FALSE(stale.empty());
  link.q.clear();
  // B restarts: a new session with a new number.
  g_now_ms += 50;
  rdt_session_destroy(ub->rdt_session);
  rdt_session_config_t c = {ub, true};
  ub->rdt_session = rdt_session_create(&c);
  Run(400);
  ASSERT_TRUE(rdt_session_is_connected(SA()));
  ASSERT_TRUE(rdt_session_is_connected(SB()));
  EXPECT_EQ(SA()->nego_UCF, SB()->host_UCF);
  EXPECT_EQ(States(Events(), a->conn_id), (std::vector<int>{RDT_STATE_BROKEN, RDT_STATE_OPENED}));
  wev_bytes_t bytes;
  bytes.count = (uint16_t)stale.size();
  bytes.allocated = 0;
  bytes.values = stale.data();
  rdt_session_on_data(SA(), &bytes);
  Run(200);
  for (const Ev &e : Events()) EXPECT_NE(e.kind, "msg") << e.data;
  ASSERT_EQ(rdt_session_send_data(SB(), RDT_STREAM_CMD, "after", 5), 0);
  Run(200);
  auto evs = Events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].data, "after");
}

TEST_F(RdtSessionTest, EncryptionAtOneSideOnlyRaisesDecryptionErrors) {
  test_config t(AES_128_GCM);
  t.cfg.call_context = a;
  a->crypt_obj = crypt_obj_create(&t.cfg);
  ASSERT_NE(a->crypt_obj, nullptr);
  Connect();
  Run(200);
  ASSERT_EQ(rdt_session_send_data(SA(), RDT_STREAM_CMD, "secret", 6), 0);
  ASSERT_EQ(rdt_session_send_data(SB(), RDT_STREAM_CMD, "plain", 5), 0);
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
  test_config ta(AES_128_GCM), tb(AES_128_GCM);
  ta.cfg.call_context = a;
  tb.cfg.call_context = b;
  a->crypt_obj = crypt_obj_create(&ta.cfg);
  b->crypt_obj = crypt_obj_create(&tb.cfg);
  Connect();
  Run(200);
  Events();
  std::string big(50000, 'e');
  ASSERT_EQ(rdt_session_send_data(SA(), RDT_STREAM_DATA, big.data(), big.size()), 0);
  Run(2000);
  auto evs = Events();
  ASSERT_EQ(evs.size(), 1u) << evs[0].kind << " " << evs[0].value << " " << evs[0].data;
  EXPECT_EQ(evs[0].data, big);
}

TEST_F(RdtSessionTest, SilentPeerIsRetriedEvery400msThenBackingOffUntil180s) {
  link.lose = [](rtc_channel_t *, uint64_t, const PVideoRtcpFeedback &) { return true; };
  ua = Online(a, kUidB);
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
  a->priv_cfg.rdt_auto_connect = false;
  b->priv_cfg.rdt_auto_connect = false;
  Connect();
  Run(3000);
  EXPECT_EQ(rdt_session_get_handshake_state(SA()), RDT_HANDSHAKE_STATE_CLOSED);
  EXPECT_EQ(rdt_session_get_handshake_state(SB()), RDT_HANDSHAKE_STATE_CLOSED);
  EXPECT_GE(CountSent(a, RDT_FLAG_SYN | RDT_FLAG_CFM), 1u);
  EXPECT_GE(CountSent(b, RDT_FLAG_SYN | RDT_FLAG_CFM | RDT_FLAG_ACK), 1u);
  for (const Ev &e : Events()) EXPECT_NE(e.kind, "state");
}

TEST_F(RdtSessionTest, AutoSideConnectsANonAutoSide) {
  b->priv_cfg.rdt_auto_connect = false;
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
  uint8_t synack[8] = {1, RDT_FLAG_SYN | RDT_FLAG_ACK, 0, 0};
  for (int i = 0; i < 4; i++) synack[4 + i] = (uint8_t)(SB()->host_UCF >> (24 - 8 * i));
  wev_bytes_t bytes;
  bytes.count = 8;
  bytes.allocated = 0;
  bytes.values = synack;
  rdt_session_on_data(SA(), &bytes);
  EXPECT_EQ(CountSent(a, RDT_FLAG_SYN | RDT_FLAG_ACK), 1u)
      << "a waiting peer still gets its answer";
  Run(4000);
  EXPECT_LE(CountSent(a, RDT_FLAG_SYN | RDT_FLAG_ACK) + CountSent(b, RDT_FLAG_SYN | RDT_FLAG_ACK),
            3u);
  EXPECT_TRUE(rdt_session_is_connected(SA()) && rdt_session_is_connected(SB()));
}

// A peer message larger than any message the API sends is dropped with its fragments and
// the stream goes on with the next one.
TEST_F(RdtSessionTest, OversizedPeerMessageIsDroppedAndTheStreamGoesOn) {
  Connect();
  Run(200);
  Events();
  // B's data stream, impersonated by an engine of the same number.
  struct Ctx {
    rtc_channel_t *from;
  } ctx{b};
  ze_ikcpcb *k = ze_ikcp_create(SB()->nego_UCF, &ctx);
  k->version = 1;
  k->msgtype = RDT_STREAM_DATA;
  ze_ikcp_setmtu(k, 1400 - 78);
  ze_ikcp_wndsize(k, 256, 256);
  ze_ikcp_nodelay(k, 1, 20, 2, 1);
  k->output = [](const char *buf, int len, ze_ikcpcb *, void *user) {
    auto *c = static_cast<Ctx *>(user);
    PVideoRtcpFeedback m;
    kosu_init_typed_obj(&PVideoRtcpFeedback_struct_type, &m);
    m.cid = kCid;
    m.uid = kUidB;
    m.peer_uid = kUidA;
    m.uri = VIDEO_FEEDBACK_RDT_PACKET;
    m.payload.count = (uint16_t)len;
    m.payload.values = const_cast<char *>(buf);
    route(c->from, 1, URI_PVideoRtcpFeedback, &PVideoRtcpFeedback_struct_type, &m, 0);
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

}  // namespace

namespace {

TEST_F(RdtSessionTest, ReconnectingChannelHoldsSessionsPendingUntilTheNextLogin) {
  Connect();
  Run(200);
  Events();
  rdt_session_notify_pending(a);
  EXPECT_EQ(rdt_session_get_state(SA()), RDT_STATE_PENDING);
  EXPECT_EQ(rdt_session_send_data(SA(), RDT_STREAM_CMD, "c", 1), -1);
  rdt_session_remove_pending(a);
  EXPECT_EQ(rdt_session_get_state(SA()), RDT_STATE_OPENED);
  EXPECT_EQ(States(Events(), a->conn_id), (std::vector<int>{RDT_STATE_PENDING, RDT_STATE_OPENED}));
}

TEST_F(RdtSessionTest, IntervalStatisticsCountWhatEachStreamMoved) {
  Connect();
  Run(200);
  rdt_stream_stat_t st[RDT_STREAM_COUNT];
  memset(st, 0xEE, sizeof(st));
  ASSERT_EQ(rdt_session_send_data(SA(), RDT_STREAM_CMD, "c", 1), 0);
  kosu_ts_t t = now();
  rdt_session_statistic(SA(), st, &t);  // the first call only starts the interval
  EXPECT_EQ(st[RDT_STREAM_CMD].input_pkts, 0xEEEEEEEEu);
  std::string d(10000, 'd');
  ASSERT_EQ(rdt_session_send_data(SA(), RDT_STREAM_DATA, d.data(), d.size()), 0);
  Run(1000);
  t = now();
  rdt_session_statistic(SA(), st, &t);
  // The data stream came after the first call: its first call only starts its interval.
  EXPECT_EQ(st[RDT_STREAM_DATA].input_pkts, 0xEEEEEEEEu);
  EXPECT_EQ(st[RDT_STREAM_CMD].input_pkts, 0u);  // counted before the interval began
  ASSERT_EQ(rdt_session_send_data(SA(), RDT_STREAM_DATA, d.data(), d.size()), 0);
  Run(1000);
  t = now();
  rdt_session_statistic(SA(), st, &t);
  const rdt_stream_stat_t &s = st[RDT_STREAM_DATA];
  EXPECT_EQ(s.input_bytes, 10000u);
  EXPECT_EQ(s.input_pkts, 8u);  // 10000 bytes of 1294-byte segments
  EXPECT_EQ(s.input_kbps, 80u);
  EXPECT_EQ(s.send_pkts, 8u);
  EXPECT_EQ(s.send_loss, 0u);
  EXPECT_GT(s.send_srtt, 0u);
}

}  // namespace
