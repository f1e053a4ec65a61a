// The channel's table for its users' reliable data sessions: two channel records in one
// process on a fake clock; the feedback messages one side sends are marshalled and fed to the
// other side's edge-server dispatch, and events come off a real callback queue.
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
#include "rtc_channel.h"
#include "rtc_channel_dek.h"
#include "rtc_channel_rdt.h"
#include "rtc_service_on.h"
#include "rtc_user.h"
#include "rtc_service.h"
#include "tests/common/fake_channel.h"
#include "tests/common/fake_service.h"
#include "tests/crypto/crypto_test_util.h"
#include "wev_dek_video.h"

namespace {

constexpr uint32_t kCid = 91;
// Both numbers begin with 100, which the one-sided encryption test relies on: its prefix check
// "uid=100" then matches whichever of the two users an error names.
constexpr uint32_t kUidA = 1001, kUidB = 1002;

std::atomic<uint64_t> &g_now_ms = fake_channel::now_ms;  // the fake clock

// One list holds the events of both channels, so conn tells the sides apart. An error has no user
// and is stored with uid 0.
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
// The bytes are copied by length into the string, so a message may hold zero bytes and can still
// be compared after the callback has returned.
void on_rdt_msg(connection_id_t c, uint32_t uid, rdt_stream_type_e t, const void *d, size_t n) {
  std::lock_guard<std::mutex> g(g_mu);
  g_events.push_back({"msg", c, uid, (int)t, std::string(static_cast<const char *>(d), n)});
}
// A null message becomes an empty string, because building a std::string from a null pointer is
// undefined.
void on_error(connection_id_t c, int code, const char *msg) {
  std::lock_guard<std::mutex> g(g_mu);
  g_events.push_back({"error", c, 0, code, msg ? msg : ""});
}
void noop(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *) {}

// A datagram on its way. It owns a copy of the marshalled bytes, since route sees the sender's
// message just for the length of the call.
struct InFlight {
  uint64_t at;
  rtc_channel_t *to;
  std::vector<uint8_t> wire;
};

// The link between the two channels; the fixture installs itself here.
struct Link {
  rtc_channel_t *a = nullptr, *b = nullptr;
  // Equal to one step of Run: a datagram sent by a timer at time t is due at t + 20, which is the
  // clock value of the very next step.
  uint64_t delay_ms = 20;
  // Decides per datagram toward `to` whether it is lost; n counts datagrams toward `to`.
  std::function<bool(rtc_channel_t *to, uint64_t n, const PVideoRtcpFeedback &m)> lose;
  uint64_t toward_a = 0, toward_b = 0;
  std::deque<InFlight> q;
  std::vector<std::pair<rtc_channel_t *, std::vector<uint8_t>>> sent;  // payloads by sender
};
// While this is null, route drops whatever is sent. SetUp sets it once both channels exist, and
// TearDown clears it first, so messages sent during the teardown are not queued for a channel that
// is going away.
Link *g_link = nullptr;

// Stands in for the channel's send path. It returns 0 for a message it ignores or loses, -1 when
// marshalling gives nothing, and otherwise the number of bytes queued for the other channel.
int route(rtc_channel_t *ch, uint16_t server_type, uint16_t uri, const kosu_type_info_t *type,
          const void *msg, int) {
  if (!g_link || uri != URI_PVideoRtcpFeedback) return 0;
  const auto *m = static_cast<const PVideoRtcpFeedback *>(msg);
  // The session datagram rides in a feedback message from this user to the other.
  EXPECT_EQ(server_type, 1);
  EXPECT_EQ(m->cid, kCid);
  EXPECT_EQ(m->uid, ch->join.uid);
  EXPECT_EQ(m->peer_uid, ch->join.uid == kUidA ? kUidB : kUidA);
  EXPECT_EQ(m->uri, VIDEO_FEEDBACK_RDT_PACKET);
  const auto *p = static_cast<const uint8_t *>(m->payload.values);
  g_link->sent.emplace_back(ch, std::vector<uint8_t>(p, p + m->payload.count));
  rtc_channel_t *to = ch == g_link->a ? g_link->b : g_link->a;
  const uint64_t n = ++(to == g_link->a ? g_link->toward_a : g_link->toward_b);
  if (g_link->lose && g_link->lose(to, n, *m)) return 0;
  std::vector<uint8_t> buf = fake_channel::envelope(server_type, uri, type, msg, 70000);
  if (buf.empty()) return -1;
  // Read the length before the next line moves buf away; afterwards its size could no longer be
  // relied on.
  const int len = static_cast<int>(buf.size());
  g_link->q.push_back({g_now_ms.load() + g_link->delay_ms, to, std::move(buf)});
  return len;
}

bool is_syn(const std::vector<uint8_t> &p, uint8_t flags) { return p.size() == 8 && p[1] == flags; }

class ChannelRdtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now_ms = 5000000;
    {
      std::lock_guard<std::mutex> g(g_mu);
      g_events.clear();
    }
    ASSERT_TRUE(rig.Start(fake, route, true));
    svc.handler.on_rdt_state = on_rdt_state;
    svc.handler.on_rdt_msg = on_rdt_msg;
    svc.handler.on_error = on_error;
    link.a = a = MakeChannel(kUidA);
    link.b = b = MakeChannel(kUidB);
    g_link = &link;
  }

  // The encryption objects belong to the test that made them, so they are destroyed here. The
  // pointers are cleared before the rig stops, so that nothing in the teardown finds a destroyed
  // object.
  void TearDown() override {
    g_link = nullptr;
    for (rtc_channel_t *c : {a, b}) {
      if (c->join.crypt_obj) crypt_obj_destroy(c->join.crypt_obj);
      c->join.crypt_obj = nullptr;
    }
    rig.Stop(fake);
  }

  // Both sides are set to connect by themselves and to use encryption, but there is no encryption
  // object yet. A test that wants one puts it into join.crypt_obj before it calls Connect.
  rtc_channel_t *MakeChannel(uint32_t uid) {
    rtc_channel_t *ch = fake.NewChannel();
    EXPECT_NE(ch, nullptr);
    fake_channel::set_join(ch, kCid, uid);
    ch->opt.enable_rdt = true;
    ch->priv_cfg.rdt_auto_connect = true;
    ch->priv_cfg.rdt_crypto_enable = true;
    ch->priv_cfg.rdt_queue_bytes_max = 1048576;
    ch->join.last_joined_ts = now();
    fake_channel::add_edge(ch);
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
  // The records cross over: ua lives in channel a but stands for user B, and ub lives in b and
  // stands for user A. Until this has run both are null, which Run allows for.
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
      // The datagram is taken out of the queue before it is fed, because feeding it can make the
      // channel answer, and route then appends to this same queue. The index stays put, as the
      // next entry has slid into its place.
      InFlight f = std::move(link.q[i]);
      link.q.erase(link.q.begin() + (long)i);
      rig.Feed(f.to, f.wire.data(), f.wire.size(), now());
    }
  }
  // The users' 20 ms timers for ms milliseconds, the link delivering in between.
  void Run(uint64_t ms, const std::function<void()> &each = nullptr) {
    // Each step moves the clock, then delivers, then runs the timers, so a timer sees what arrived
    // in its own step. Time passes in whole steps: Run(200) makes 10 of them, and Run(30) would
    // make 2 and move the clock by 40 ms.
    for (uint64_t t = 0; t < ms; t += 20) {
      g_now_ms += 20;
      DeliverDue();
      kosu_ts_t n = now();
      if (ua && ua->rdt_session) rdt_session_on_timer(ua->rdt_session, n);
      if (ub && ub->rdt_session) rdt_session_on_timer(ub->rdt_session, n);
      if (each) each();
    }
  }
  std::vector<Ev> Events() {
    // The empty call goes through the callback queue behind the events already waiting there, so
    // by the time it returns they have been recorded. Without it the swap below could miss some.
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

  // Must stay above svc, which is a reference into it and is bound in declaration order.
  FakeService fake;
  rtc_service_t &svc = fake.svc;
  rtc_channel_t *a = nullptr, *b = nullptr;
  rtc_user_t *ua = nullptr, *ub = nullptr;
  fake_channel::Rig rig;
  Link link;
};

TEST_F(ChannelRdtTest, TwoAutoSidesAgreeOnTheLargerNumberAndOpen) {
  Connect();
  // With equal numbers the check for the larger one below would prove nothing.
  EXPECT_NE(SA()->host_UCF, SB()->host_UCF);
  Run(200);
  ASSERT_TRUE(rdt_session_is_connected(SA()));
  ASSERT_TRUE(rdt_session_is_connected(SB()));
  const uint32_t want = std::max(SA()->host_UCF, SB()->host_UCF);
  EXPECT_EQ(SA()->nego_UCF, want);
  EXPECT_EQ(SB()->nego_UCF, want);
  auto evs = Events();
  // Comparing the whole list also catches a second OPENED event or a state in between.
  EXPECT_EQ(States(evs, a->conn_id), std::vector<int>{RDT_STATE_OPENED});
  EXPECT_EQ(States(evs, b->conn_id), std::vector<int>{RDT_STATE_OPENED});
}

// Every seventh datagram toward the receiver is lost: both streams still deliver every
// message once, intact and in order.

TEST_F(ChannelRdtTest, EncryptionAtOneSideOnlyRaisesDecryptionErrors) {
  test_config t(AES_128_GCM);
  t.cfg.call_context = a;
  a->join.crypt_obj = crypt_obj_create(&t.cfg);
  ASSERT_NE(a->join.crypt_obj, nullptr);
  Connect();
  Run(200);
  // Both sends are accepted. The mismatch shows only at the receiving side, which has to tell an
  // encrypted packet from a plain one.
  ASSERT_EQ(rdt_session_send_data(SA(), RDT_STREAM_CMD, "secret", 6, now()), 0);
  ASSERT_EQ(rdt_session_send_data(SB(), RDT_STREAM_CMD, "plain", 5, now()), 0);
  Run(400);
  int errors = 0;
  for (const Ev &e : Events()) {
    EXPECT_NE(e.kind, "msg");
    if (e.kind == "error") {
      EXPECT_EQ(e.value, ERR_DECRYPTION_FAILED);
      // The reason, then who sent it and how many packets this event stands for.
      EXPECT_EQ(e.data.rfind("rdt: diff err, uid=100", 0), 0u) << e.data;
      EXPECT_NE(e.data.find(" refused=1"), std::string::npos) << e.data;
      errors++;
    }
  }
  // One per message: b refuses "secret" and a refuses "plain".
  EXPECT_EQ(errors, 2);
}

TEST_F(ChannelRdtTest, EncryptedBothWaysDelivers) {
  test_config ta(AES_128_GCM), tb(AES_128_GCM);
  ta.cfg.call_context = a;
  tb.cfg.call_context = b;
  a->join.crypt_obj = crypt_obj_create(&ta.cfg);
  b->join.crypt_obj = crypt_obj_create(&tb.cfg);
  Connect();
  Run(200);
  // Throws away the events of the connection phase, so that the message is the single event left
  // to find at the end.
  Events();
  std::string big(50000, 'e');
  ASSERT_EQ(rdt_session_send_data(SA(), RDT_STREAM_DATA, big.data(), big.size(), now()), 0);
  Run(2000);
  auto evs = Events();
  ASSERT_EQ(evs.size(), 1u) << evs[0].kind << " " << evs[0].value << " " << evs[0].data;
  EXPECT_EQ(evs[0].data, big);
}

TEST_F(ChannelRdtTest, ReconnectingChannelHoldsSessionsPendingUntilTheNextLogin) {
  Connect();
  Run(200);
  Events();
  channel_rdt_notify_pending(a);
  EXPECT_EQ(rdt_session_get_state(SA()), RDT_STATE_PENDING);
  // A pending session refuses data at once with -1 instead of keeping it for later.
  EXPECT_EQ(rdt_session_send_data(SA(), RDT_STREAM_CMD, "c", 1, now()), -1);
  channel_rdt_remove_pending(a);
  // The session is open again without a Run in between, so no datagram was exchanged: the
  // connection was held, not made anew.
  EXPECT_EQ(rdt_session_get_state(SA()), RDT_STATE_OPENED);
  EXPECT_EQ(States(Events(), a->conn_id), (std::vector<int>{RDT_STATE_PENDING, RDT_STATE_OPENED}));
}

}  // namespace
