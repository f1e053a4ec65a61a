// testnet's messaging server engine: relay with results, the kick of an older login, and the
// control commands, on envelopes built by the SDK's own descriptors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testnet_rtm.h"
#include "tests/rtm/rtm_fixture.h"

namespace {

std::vector<uint8_t> login(const char *uid) {
  PLoginReqV1 req;
  kosu_init_typed_obj(&PLoginReqV1_struct_type, &req);
  req.seq = 42;
  kosu_dynamic_array_init_with(&req.user_id, const_cast<char *>(uid), (uint16_t)strlen(uid));
  return rtm_test::envelope(WEV_SERVER_TYPE_RTM, URI_PLoginReqV1, &PLoginReqV1_struct_type, &req);
}

uint16_t uri_of(const rtm_emu_out &o) { return (uint16_t)(o.bytes[4] | (o.bytes[5] << 8)); }

struct Emu {
  rtm_emu_t *e = rtm_emu_create();
  std::vector<rtm_emu_out> outs;
  ~Emu() { rtm_emu_destroy(e); }
  void In(int conn, const std::vector<uint8_t> &b) {
    outs.clear();
    rtm_emu_input(e, conn, b.data(), b.size(), &outs);
  }
  std::vector<int> closing;
  std::string Control(const char *cmd) {
    char reply[96];
    outs.clear();
    rtm_emu_control(e, cmd, reply, sizeof(reply), &outs, &closing);
    return reply;
  }
};

TEST(TestnetRtm, RelaysResultsAndKicksTheOlderLogin) {
  Emu s;
  s.In(1, login("alice"));
  ASSERT_EQ(1u, s.outs.size());
  EXPECT_EQ(URI_PLoginResV1, uri_of(s.outs[0]));
  s.In(2, login("bob"));
  rtm_test::InMessage m("alice", "bob", 9, 1, 3, "hi");
  s.In(1, rtm_test::envelope(WEV_SERVER_TYPE_RTM, URI_PMessageV1, &PMessageV1_struct_type, &m.msg));
  ASSERT_EQ(1u, s.outs.size());
  EXPECT_EQ(2, s.outs[0].conn);
  EXPECT_EQ(0, s.outs[0].bytes[2] | s.outs[0].bytes[3]);  // pushed with server type 0
  PMessageAckV1 ack{m.msg.instance_id, 9, 1, 0};
  s.In(2, rtm_test::envelope(WEV_SERVER_TYPE_RTM, URI_PMessageAckV1, &PMessageAckV1_struct_type,
                             &ack));
  ASSERT_EQ(1u, s.outs.size());
  EXPECT_EQ(1, s.outs[0].conn);
  PMessageResV1 res;
  ASSERT_TRUE(rtm_test::decode(&PMessageAckV1_struct_type, &res, s.outs[0].bytes));
  EXPECT_EQ(0u, res.code);
  // To nobody: result code 1 at once.
  rtm_test::InMessage lost("alice", "carol", 9, 2, 3, "hi");
  s.In(1,
       rtm_test::envelope(WEV_SERVER_TYPE_RTM, URI_PMessageV1, &PMessageV1_struct_type, &lost.msg));
  ASSERT_EQ(1u, s.outs.size());
  ASSERT_TRUE(rtm_test::decode(&PMessageAckV1_struct_type, &res, s.outs[0].bytes));
  EXPECT_EQ(1u, res.code);
  // bob again on another connection: the older one is kicked with 10019.
  s.In(3, login("bob"));
  ASSERT_EQ(2u, s.outs.size());
  EXPECT_EQ(2, s.outs[0].conn);
  EXPECT_EQ(URI_PKickedOffV1, uri_of(s.outs[0]));
  EXPECT_EQ(3, rtm_emu_conn_of(s.e, "bob"));
}

TEST(TestnetRtm, ControlCommands) {
  Emu s;
  s.In(1, login("alice"));
  const std::pair<const char *, const char *> cases[] = {
      {"rtm-ack off", "ok"},
      {"rtm-ack maybe", "error: bad argument or no such user"},
      {"rtm-silent on", "ok"},
      {"rtm-silent off", "ok"},
      {"rtm-damage on", "ok"},
      {"rtm-damage off", "ok"},
      {"rtm-damage-ffff", "ok"},
      {"rtm-drop 2", "ok"},
      {"rtm-login-code 18", "ok"},
      {"rtm-kick nobody", "error: bad argument or no such user"},
      {"rtm-kick alice 11", "ok"},
      {"rtm-close alice", "error: bad argument or no such user"},  // kicked already
      {"rtm-frobnicate", "error: unknown messaging command"},
      {"rtm-stats", "logins 1 relayed 0 results 0 dropped 0"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.second, s.Control(c.first)) << c.first;
  s.In(2, login("bob"));  // refused with the chosen code
  PLoginResV1 res;
  ASSERT_EQ(1u, s.outs.size());
  ASSERT_TRUE(rtm_test::decode(&PLoginResV1_struct_type, &res, s.outs[0].bytes));
  EXPECT_EQ(18u, res.code);
  kosu_fini_typed_obj(&PLoginResV1_struct_type, &res);
  EXPECT_EQ(-1, rtm_emu_conn_of(s.e, "bob"));
}
// The damage turns: each envelope is spoilt one way, in order, and nothing once it is off.
TEST(TestnetRtm, DamageTurns) {
  Emu s;
  const std::vector<uint8_t> good = {20, 0, 0, 0, 12, 0, 1,   2,   3, 4,
                                     5,  6, 7, 8, 2,  0, 'u', 'x', 0, 0};
  auto damaged = [&] {
    std::vector<uint8_t> b = good;
    rtm_emu_damage(s.e, 1, &b);
    return b;
  };
  EXPECT_EQ(good, damaged());  // off
  EXPECT_EQ("ok", s.Control("rtm-damage on"));
  std::vector<uint8_t> b = damaged();
  EXPECT_EQ(std::vector<uint8_t>(6, 0), std::vector<uint8_t>(b.begin(), b.begin() + 6));
  b = damaged();
  EXPECT_EQ(27, b[0]) << "a length that lies";
  EXPECT_EQ(10u, damaged().size()) << "cut short";
  b = damaged();
  EXPECT_EQ(0xff, b[14]) << "extreme counts";
  b = damaged();
  EXPECT_EQ(0xff, b[0]);
  EXPECT_EQ(0xff, b[1]);
  b = damaged();
  EXPECT_EQ(410, b[2] | (b[3] << 8));
  EXPECT_EQ("ok", s.Control("rtm-damage off"));
  EXPECT_EQ(good, damaged());
  EXPECT_EQ("ok", s.Control("rtm-damage-ffff"));
  b = damaged();
  EXPECT_EQ(0xffff, b[0] | (b[1] << 8));
  EXPECT_EQ(good, damaged());  // once
  // Toward one user only: connection 1 is nobody's.
  EXPECT_EQ("ok", s.Control("rtm-damage on bob"));
  EXPECT_EQ(good, damaged());
  s.In(1, login("bob"));
  EXPECT_NE(good, damaged());
}

// Switching the damage off closes every open connection that carried a damaged envelope, and
// only those: a lying length could still swallow the start of an honest frame on them.
TEST(TestnetRtm, DamageOffClosesTheDamagedConnections) {
  Emu s;
  s.In(1, login("bob"));
  s.In(2, login("alice"));
  s.In(3, login("carol"));
  EXPECT_EQ("ok", s.Control("rtm-damage on bob"));
  std::vector<uint8_t> b(20, 0);
  b[0] = 20;
  for (int conn : {1, 2}) rtm_emu_damage(s.e, conn, &b);
  EXPECT_EQ("ok", s.Control("rtm-damage-ffff carol"));
  rtm_emu_damage(s.e, 3, &b);
  rtm_emu_closed(s.e, 3);  // carol's client went first
  EXPECT_EQ("ok", s.Control("rtm-damage off"));
  EXPECT_EQ(std::vector<int>{1}, s.closing);
  EXPECT_EQ(-1, rtm_emu_conn_of(s.e, "bob"));
  EXPECT_EQ(2, rtm_emu_conn_of(s.e, "alice"));
  EXPECT_EQ("ok", s.Control("rtm-damage off"));
  EXPECT_TRUE(s.closing.empty());
}

}  // namespace
