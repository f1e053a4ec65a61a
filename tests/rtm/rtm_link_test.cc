// The messaging link on a fake clock: envelope checks, login answers, kicks, keep-alive,
// a connect that never completes, and the code tables.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/rtm/rtm_fixture.h"

namespace {

using rtm_test::Manager;

// A transport that goes nowhere: a proxy kind the transport does not serve, so connects fail
// at once and disconnects only change the status.
struct FakeTransport {
  rtc_transport_t t{};
  explicit FakeTransport(TransportStatus st) {
    t.m_type = kUdpWithUdpProxy;
    t.m_status = st;
  }
};

struct Linked : Manager {
  FakeTransport ft;
  explicit Linked(TransportStatus st) : ft(st) {
    m->rtm_trans = &ft.t;
    kosu_atomic_set(&m->rtm_enable_flag, 1);
  }
  ~Linked() {
    if (m) m->rtm_trans = nullptr;  // not ours to destroy
    if (m && m->fini_pending) {
      rtm_manager_destroy_detached(m);
      m = nullptr;
    }
  }
  void AddServer(uint8_t last) {
    kosu_sk_addr_t a{};
    a.in.sin_family = AF_INET;
    a.in.sin_port = htons(9130);
    a.in.sin_addr.s_addr = htonl(0x7F000000u | last);
    wev_ticket_t ticket{};
    ASSERT_NE(nullptr, rtm_add_server_to_list(m, &a, &ticket));
  }
};

// What the server never sends (a frame that is not whole, of a request type, of a uri out of
// range, or whose body does not parse) is a stream that lost its framing: the connection is
// dropped, and the next tick goes the way of a cut. A uri without handler is only skipped.
TEST(RtmLink, EnvelopesAreCheckedBeforeUse) {
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    bool keeps_alive;
    bool drops_link;
  };
  PPongV1 pong{1, 2};
  std::vector<uint8_t> good = rtm_test::envelope(0, URI_PPongV1, &PPingV1_struct_type, &pong);
  std::vector<uint8_t> long_len = good;
  long_len[0] = (uint8_t)(good.size() + 1);
  std::vector<uint8_t> req_type =
      rtm_test::envelope(WEV_SERVER_TYPE_RTM, URI_PPongV1, &PPingV1_struct_type, &pong);
  std::vector<uint8_t> truncated_body = {10, 0, 0, 0, 2, 0, 1, 2, 3, 4};
  std::vector<uint8_t> huge_string = {22, 0, 0, 0,    12,   0,   1, 2, 3, 4, 5,
                                      6,  7, 8, 0xff, 0xff, 'u', 0, 0, 0, 0, 0};  // login answer
  const Case cases[] = {
      {"short", {6, 0, 0, 0, 2}, false, true},
      {"length field differs", long_len, false, true},
      {"request server type", req_type, false, true},
      {"uri 0", {6, 0, 0, 0, 0, 0}, false, true},
      {"uri 102", {6, 0, 0, 0, 102, 0}, false, true},
      {"uri without handler", {6, 0, 0, 0, 50, 0}, true, false},
      {"body too short for its message", truncated_body, true, true},
      {"string longer than the body", huge_string, true, true},
      {"pong", good, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Linked t(TRANS_CONNECTED);
    t.m->rtm_state = RTM_STATE_RUNNING;
    t.m->will_time_out_at = 0;
    const kosu_ts_t now = 1000;
    rtm_manager_on_data(t.m, c.bytes.data(), c.bytes.size(), &now);
    EXPECT_EQ(c.keeps_alive ? 1000u + RTM_KEEPALIVE_MS : 0u, t.m->will_time_out_at);
    EXPECT_EQ(RTM_STATE_RUNNING, t.m->rtm_state);
    EXPECT_EQ(c.drops_link ? TRANS_DISCONNECTED : TRANS_CONNECTED, t.ft.t.m_status);
    if (!c.drops_link) continue;
    // As after a cut: the exit event with the interrupt code, then a new cycle.
    t.m->will_time_out_at = now + RTM_KEEPALIVE_MS;
    const kosu_ts_t later = now + 100;
    rtm_manager_on_timer_step(t.m, &later);
    ASSERT_FALSE(t.rec.events.empty());
    EXPECT_EQ(RTM_EVENT_TYPE_EXIT, t.rec.events.back().type);
    EXPECT_EQ((uint32_t)ERR_RTM_LOCAL_INTERRUPT, t.rec.events.back().code);
    EXPECT_NE(RTM_STATE_RUNNING, t.m->rtm_state);
  }
}

// A connection whose answers never parse takes logins for the keep-alive time, then goes.
TEST(RtmLink, UnansweredLoginDropsTheConnection) {
  Linked t(TRANS_CONNECTED);
  t.AddServer(1);
  t.m->rtm_state = RTM_STATE_START;
  kosu_ts_t now = 1000;
  for (; now < 1000 + RTM_KEEPALIVE_MS; now += 400) {
    rtm_manager_on_timer_step(t.m, &now);
    ASSERT_EQ(TRANS_CONNECTED, t.ft.t.m_status) << now;
  }
  const size_t logins = t.SentOf(URI_PLoginReqV1).size();
  EXPECT_GE(logins, (size_t)(RTM_KEEPALIVE_MS / 400));
  rtm_manager_on_timer_step(t.m, &now);
  EXPECT_EQ(TRANS_DISCONNECTED, t.ft.t.m_status);
  EXPECT_EQ(logins, t.SentOf(URI_PLoginReqV1).size());
  EXPECT_EQ(RTM_STATE_START, t.m->rtm_state);
}

TEST(RtmLink, LoginAcceptedRunsAndResendsYoungMessages) {
  Linked t(TRANS_CONNECTED);
  ASSERT_EQ(0, rtm_send_peer_message_at(t.m, "bob", 3, (const uint8_t *)"hi", 2, 100));
  t.m->rtm_state = RTM_STATE_START;
  t.rec.sent.clear();
  PLoginResV1 res;
  kosu_init_typed_obj(&PLoginResV1_struct_type, &res);
  t.Receive(URI_PLoginResV1, &PLoginResV1_struct_type, res, 2000);
  EXPECT_EQ(RTM_STATE_RUNNING, t.m->rtm_state);
  ASSERT_EQ(1u, t.rec.events.size());
  EXPECT_EQ(RTM_EVENT_TYPE_LOGIN, t.rec.events[0].type);
  EXPECT_EQ(0u, t.rec.events[0].code);
  EXPECT_EQ(1u, t.SentOf(URI_PMessageV1).size());
}

TEST(RtmLink, RefusedLoginEndsTheManagerAfterItsCallback) {
  const std::pair<uint32_t, uint32_t> cases[] = {{1, 2},  {10, 2}, {4, 5},  {17, 5},
                                                 {18, 5}, {20, 5}, {19, 7}, {3, 1}};
  for (auto [code, event] : cases) {
    SCOPED_TRACE(code);
    Linked t(TRANS_CONNECTED);
    t.m->rtm_state = RTM_STATE_START;
    PLoginResV1 res;
    kosu_init_typed_obj(&PLoginResV1_struct_type, &res);
    res.code = code;
    t.m->in_callback = 1;  // as inside the transport's own callback
    t.Receive(URI_PLoginResV1, &PLoginResV1_struct_type, res, 2000);
    ASSERT_FALSE(t.rec.events.empty());
    EXPECT_EQ(RTM_EVENT_TYPE_LOGIN, t.rec.events[0].type);
    EXPECT_EQ(event, t.rec.events[0].code);
    // Marked, not freed: the callback still runs on it.
    EXPECT_TRUE(t.m->fini_pending);
    EXPECT_FALSE(rtm_manager_is_running(t.m));
    EXPECT_EQ(0, kosu_atomic_read(&t.m->rtm_enable_flag));
  }
}

TEST(RtmLink, KickWithOtherCodeReconnectsAndFinalKickEnds) {
  {
    Linked t(TRANS_CONNECTED);
    t.AddServer(1);
    PKickedOffV1 k{3};
    t.Receive(URI_PKickedOffV1, &PKickedOffV1_struct_type, k, 500);
    ASSERT_EQ(1u, t.rec.events.size());
    EXPECT_EQ(RTM_EVENT_TYPE_EXIT, t.rec.events[0].type);
    EXPECT_EQ((uint32_t)ERR_RTM_SERVER_TIMEOUT, t.rec.events[0].code);
    EXPECT_EQ(RTM_STATE_START, t.m->rtm_state);
    EXPECT_EQ(1u, t.m->rtm_servers.count);  // the same servers again
  }
  for (uint32_t code : {11u, 10019u}) {
    Linked t(TRANS_CONNECTED);
    t.m->in_callback = 1;
    PKickedOffV1 k{code};
    t.Receive(URI_PKickedOffV1, &PKickedOffV1_struct_type, k, 500);
    ASSERT_FALSE(t.rec.events.empty());
    EXPECT_EQ(RTM_EVENT_TYPE_KICKOFF, t.rec.events[0].type);
    EXPECT_EQ(code, t.rec.events[0].code);
    EXPECT_EQ(1u, t.rec.events.size());  // no exit event after a kick
    EXPECT_EQ(1u, t.SentOf(URI_PLogoutReqV1).size());
    EXPECT_TRUE(t.m->fini_pending);
  }
}

TEST(RtmLink, SilentServerEndsWithTimeoutAndNewCycle) {
  Linked t(TRANS_CONNECTED);
  t.AddServer(1);
  t.m->will_time_out_at = 1000 + RTM_KEEPALIVE_MS;
  kosu_ts_t now = 1000 + RTM_KEEPALIVE_MS;
  rtm_manager_on_timer_step(t.m, &now);
  EXPECT_EQ(RTM_STATE_RUNNING, t.m->rtm_state);
  EXPECT_EQ(1u, t.SentOf(URI_PPingV1).size());
  now++;
  rtm_manager_on_timer_step(t.m, &now);
  ASSERT_EQ(1u, t.rec.events.size());
  EXPECT_EQ(RTM_EVENT_TYPE_EXIT, t.rec.events[0].type);
  EXPECT_EQ((uint32_t)ERR_RTM_LOCAL_TIMEOUT, t.rec.events[0].code);
  EXPECT_EQ(1u, t.SentOf(URI_PLogoutReqV1).size());
  // Servers stay listed: IDLE moves to START at once, which tries them again.
  EXPECT_EQ(RTM_STATE_START, t.m->rtm_state);
  EXPECT_EQ(1u, t.m->stat.connection_lost_cnt);
}

TEST(RtmLink, ConnectThatNeverCompletesMovesOn) {
  Linked t(TRANS_CONNECTING);
  t.AddServer(1);
  t.AddServer(2);
  t.m->rtm_state = RTM_STATE_START;
  t.m->connect_started_at = 1000;
  kosu_ts_t now = 1000 + RTM_CONNECT_TIMEOUT_MS - 1;
  rtm_manager_on_timer_step(t.m, &now);
  EXPECT_EQ(2u, t.m->rtm_servers.count);
  EXPECT_TRUE(t.SentOf(URI_PLoginReqV1).empty());
  now++;
  rtm_manager_on_timer_step(t.m, &now);
  EXPECT_EQ(1u, t.m->rtm_servers.count);
  EXPECT_NE(TRANS_CONNECTING, t.ft.t.m_status);
  EXPECT_TRUE(t.SentOf(URI_PLoginReqV1).empty());  // never a login without a link
  EXPECT_TRUE(t.rec.events.empty());
}

TEST(RtmLink, NetworkChangeForgetsServersAndReportsTheDrop) {
  Linked t(TRANS_CONNECTED);
  t.AddServer(1);
  t.AddServer(2);
  const netchg_info_t change{NETWORK_EVENT_CHANGE, IP_TYPE_IPV4, IP_TYPE_IPV4};
  rtm_manager_on_network_changed(t.m, &change);
  EXPECT_EQ(0u, t.m->rtm_servers.count);  // the next cycle asks the access point again
  ASSERT_EQ(1u, t.rec.events.size());
  EXPECT_EQ(RTM_EVENT_TYPE_EXIT, t.rec.events[0].type);
  EXPECT_EQ((uint32_t)ERR_RTM_LOCAL_NETDOWN, t.rec.events[0].code);
  EXPECT_EQ(1u, t.SentOf(URI_PLogoutReqV1).size());
  EXPECT_EQ(RTM_STATE_START, t.m->rtm_state);
  // Logged out (flag cleared): a stop raises nothing and the link stays down.
  kosu_atomic_set(&t.m->rtm_enable_flag, 0);
  rtm_manager_stop(t.m, "Logout", 0);
  EXPECT_EQ(1u, t.rec.events.size());
  EXPECT_EQ(RTM_STATE_EXIT, t.m->rtm_state);
  EXPECT_EQ(-1, rtm_manager_start(t.m, "NetUp"));
}

// With no server known and the access point silent, a request leaves on every 500 ms step
// and every sixth goes to the next access point.
TEST(RtmLink, SilentAccessPointGetsARequestPerStepAndEverySixthMovesOn) {
  static int ap_in_use;
  static std::vector<int> asked;
  ap_in_use = 0;
  asked.clear();
  rtm_ops_t ops = {rtm_test::rec_send, rtm_test::rec_event, rtm_test::rec_data,
                   rtm_test::rec_result};
  ops.ask_ap = [](rtm_manager_t *, const kosu_ts_t *) { asked.push_back(ap_in_use); };
  ops.next_ap = [](rtm_manager_t *) { ap_in_use++; };
  rtm_test::Recorder rec;
  rtm_test::current() = &rec;
  rtm_manager_t *m = rtm_manager_create_detached("alice", &ops);
  ASSERT_NE(m, nullptr);
  m->rtm_state = RTM_STATE_IDLE;
  kosu_ts_t now = 1000;
  for (int i = 0; i < 18; i++, now += 500) rtm_manager_on_timer_step(m, &now);
  EXPECT_EQ(asked, (std::vector<int>{0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3}));
  EXPECT_EQ(RTM_STATE_IDLE, m->rtm_state);
  EXPECT_TRUE(rec.sent.empty());
  rtm_manager_destroy_detached(m);
  rtm_test::current() = nullptr;
}

// The ping numbers keep counting across logins, also of a new manager.
TEST(RtmLink, PingNumbersKeepCountingAcrossLogins) {
  auto ping_seq = [](Linked &t, kosu_ts_t now) {
    t.rec.sent.clear();
    t.m->will_time_out_at = now + RTM_KEEPALIVE_MS;
    rtm_manager_on_timer_step(t.m, &now);
    std::vector<rtm_test::Sent> pings = t.SentOf(URI_PPingV1);
    EXPECT_EQ(1u, pings.size());
    PPingV1 p{};
    EXPECT_TRUE(pings.size() == 1 && rtm_test::decode(&PPingV1_struct_type, &p, pings[0].wire));
    EXPECT_EQ(now, p.lts);
    return p.seq;
  };
  uint64_t first;
  {
    Linked t(TRANS_CONNECTED);
    t.m->next_ping_at = 0;
    first = ping_seq(t, 1000);
    EXPECT_EQ(first + 1, ping_seq(t, 1000 + RTM_PING_PERIOD_MS));
    // A new login on the same manager.
    t.m->rtm_state = RTM_STATE_START;
    PLoginResV1 res;
    kosu_init_typed_obj(&PLoginResV1_struct_type, &res);
    t.Receive(URI_PLoginResV1, &PLoginResV1_struct_type, res, 7000);
    ASSERT_EQ(RTM_STATE_RUNNING, t.m->rtm_state);
    t.m->next_ping_at = 0;
    EXPECT_EQ(first + 2, ping_seq(t, 7000));
  }
  Linked again(TRANS_CONNECTED);
  again.m->next_ping_at = 0;
  EXPECT_EQ(first + 3, ping_seq(again, 9000));
}

TEST(RtmLink, PongDelaysAndCodeTables) {
  Manager t;
  PPongV1 p{0, 1000};
  t.Receive(URI_PPongV1, &PPingV1_struct_type, p, 1100);  // rtt 100 -> 50
  p.lts = 1200;
  t.Receive(URI_PPongV1, &PPingV1_struct_type, p, 1220);  // rtt 20 -> 10
  EXPECT_EQ(10u, t.m->stat.connection_delay_min);
  EXPECT_EQ(50u, t.m->stat.connection_delay_max);
  EXPECT_EQ((10u + 7u * 50u) / 8u, t.m->stat.connection_delay_avg);

  const uint32_t ap[16] = {2, 2, 2, 2, 2, 101, 2, 3, 2, 110, 109, 101, 110, 109, 110, 110};
  for (uint32_t c = 0; c < 16; c++) EXPECT_EQ(ap[c], rtm_ap_code_to_event_code(c + 32)) << c;
}

}  // namespace
