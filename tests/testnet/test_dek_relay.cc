// The test network's edge server relaying between members: which member gets which datagram
// (hand-written datagrams, relayed byte for byte), loss, duplication and reordering toward a
// member, and frozen members.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "dek_emu.h"
#include "kosu_psb.h"
#include "netc.h"
#include "tests/testnet/testnet_test_util.h"
#include "tests/wev/wev_test_util.h"
#include "wev_dek_session.h"

using wevtest::Bytes;
using wevtest::hex;

namespace {

constexpr uint64_t kNow = 1000000;

using testnet_test::login;

void put32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}
void put16(Bytes &b, uint16_t v) {
  b.push_back((uint8_t)v);
  b.push_back((uint8_t)(v >> 8));
}

// A stream message (uri 119 or 135, or a resend 121) with a 4-byte payload holding seq.
Bytes stream_msg(uint16_t uri, uint32_t cid, uint32_t uid, uint16_t stream, uint32_t seq) {
  Bytes b;
  put16(b, 0);
  put16(b, 1);
  put16(b, uri);
  put32(b, cid);
  put32(b, uid);
  put16(b, stream);
  put32(b, seq);
  put32(b, 0x1234);  // sent_ts
  put16(b, 4);
  put32(b, seq);
  if (uri == 121) put32(b, 0x99);  // request_ts
  b[0] = (uint8_t)b.size();
  b[1] = (uint8_t)(b.size() >> 8);
  return b;
}

struct Got {
  uint16_t port;
  Bytes bytes;
};

// Members: 1001..1003 in channel 7 on ports 5001..5003, 1004 alone in channel 8 on 5004.
class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_ = dek_emu_create();
    for (uint32_t uid : {1001u, 1002u, 1003u}) Login(7, uid, (uint16_t)(uid + 4000));
    Login(8, 1004, 5004);
    ASSERT_EQ(dek_emu_member_count(emu_, 7), 3);
  }
  void TearDown() override { dek_emu_destroy(emu_); }

  void Login(uint32_t cid, uint32_t uid, uint16_t port) {
    std::vector<Got> r = In(port, login(cid, uid));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].port, port);
  }
  std::vector<Got> Collect(size_t n) {
    std::vector<Got> v;
    for (size_t i = 0; i < n; i++) {
      EXPECT_STREQ(outs_[i].ip, "127.0.0.1");
      v.push_back({outs_[i].port, Bytes(outs_[i].data, outs_[i].data + outs_[i].len)});
    }
    return v;
  }
  std::vector<Got> In(uint16_t port, const Bytes &b, uint64_t now = kNow) {
    return Collect(dek_emu_input(emu_, "127.0.0.1", port, b.data(), b.size(), now, outs_, 16));
  }
  std::vector<Got> Tick(uint64_t now) { return Collect(dek_emu_tick(emu_, now, outs_, 16)); }
  void Rules(std::vector<dek_emu_rule_t> r) { dek_emu_set_rules(emu_, r.data(), r.size()); }
  // Sends seq 1..n of a reliable stream from 1001; the seqs each port got, in order.
  std::vector<uint32_t> Stream(uint32_t n, uint16_t port, uint16_t uri = 119) {
    std::vector<uint32_t> seqs;
    for (uint32_t s = 1; s <= n; s++)
      for (const Got &g : In(5001, stream_msg(uri, 7, 1001, 0xC001, s)))
        if (g.port == port) seqs.push_back(g.bytes[16] | g.bytes[17] << 8);
    return seqs;
  }

  dek_emu_t *emu_ = nullptr;
  dek_emu_out_t outs_[16];
};

struct RelayCase {
  const char *name;
  uint16_t from_port;
  const char *datagram;
  std::set<uint16_t> to;  // ports that get the datagram unchanged
};

const RelayCase kRelayCases[] = {
    // uri 135, cid 7, uid 1001, stream 1, seq 5, sent_ts 100, payload "hi".
    {"StreamMessageToEveryOtherMember",
     5001,
     "1c 00 01 00 87 00 | 07 00 00 00 | e9 03 00 00 | 01 00 | 05 00 00 00 | 64 00 00 00"
     "| 02 00 68 69",
     {5002, 5003}},
    // uri 97: seq 1, sent_ts 2, inner (0, 2) state 0x110, network 1.
    {"StateBroadcast",
     5001,
     "20 00 01 00 61 00 | 07 00 00 00 | e9 03 00 00 | 01 00 | 02 00"
     "| 0c 00 0c 00 00 00 02 00 10 01 00 00 01 00",
     {5002, 5003}},
    // uri 31 from 1003: inner (5, 0), the quit notice.
    {"QuitNotice",
     5003,
     "16 00 01 00 1f 00 | 07 00 00 00 | eb 03 00 00 | 06 00 06 00 05 00 00 00",
     {5001, 5002}},
    // uri 122, sync of stream 0xc001: seq 3, sent_ts 9, lastSeq 40.
    {"Sync",
     5002,
     "1c 00 01 00 7a 00 | 07 00 00 00 | ea 03 00 00 | 01 c0 | 03 00 00 00 | 09 00 00 00"
     "| 28 00 00 00",
     {5001, 5003}},
    // uri 120 from 1002 about stream 0xc001 of source 1001: list 4, 3; request_ts 16.
    {"NakOnlyToItsSource",
     5002,
     "22 00 01 00 78 00 | 07 00 00 00 | ea 03 00 00 | e9 03 00 00 | 01 c0 | 02 00 04 00 00 00"
     "  03 00 00 00 | 10 00 00 00",
     {5001}},
    // uri 121, the resend of seq 4 answering it.
    {"ResendToEveryOtherMember",
     5001,
     "20 00 01 00 79 00 | 07 00 00 00 | e9 03 00 00 | 01 c0 | 04 00 00 00 | 11 00 00 00"
     "| 02 00 61 62 | 10 00 00 00",
     {5002, 5003}},
    // uri 143 from 1001 to peer 1003: kind 200, payload "x".
    {"FeedbackOnlyToItsPeer",
     5001,
     "17 00 01 00 8f 00 | 07 00 00 00 | e9 03 00 00 | eb 03 00 00 | c8 00 | 01 00 78",
     {5003}},
    {"PeerOfAnotherChannel",
     5001,
     "17 00 01 00 8f 00 | 07 00 00 00 | e9 03 00 00 | ec 03 00 00 | c8 00 | 01 00 78",
     {}},
    {"PeerIsTheSender",
     5001,
     "17 00 01 00 8f 00 | 07 00 00 00 | e9 03 00 00 | e9 03 00 00 | c8 00 | 01 00 78",
     {}},
    {"NakNamingAMemberOfAnotherChannel",
     5002,
     "22 00 01 00 78 00 | 07 00 00 00 | ea 03 00 00 | ec 03 00 00 | 01 c0 | 02 00 04 00 00 00"
     "  03 00 00 00 | 10 00 00 00",
     {}},
    // 1004 is alone in channel 8: nothing crosses into channel 7.
    {"AloneInItsChannel",
     5004,
     "1c 00 01 00 87 00 | 08 00 00 00 | ec 03 00 00 | 01 00 | 05 00 00 00 | 64 00 00 00"
     "| 02 00 68 69",
     {}},
    // A uid that names a member but comes from another address.
    {"ForgedSender",
     6000,
     "1c 00 01 00 87 00 | 07 00 00 00 | e9 03 00 00 | 01 00 | 05 00 00 00 | 64 00 00 00"
     "| 02 00 68 69",
     {}},
    {"ChannelOfWhichTheSenderIsNoMember",
     5004,
     "1c 00 01 00 87 00 | 07 00 00 00 | ec 03 00 00 | 01 00 | 05 00 00 00 | 64 00 00 00"
     "| 02 00 68 69",
     {}},
    {"LengthFieldDisagrees",
     5001,
     "1d 00 01 00 87 00 | 07 00 00 00 | e9 03 00 00 | 01 00 | 05 00 00 00 | 64 00 00 00"
     "| 02 00 68 69",
     {}},
    {"StreamMessageCutBeforeItsSeq",
     5001,
     "10 00 01 00 87 00 | 07 00 00 00 | e9 03 00 00 | 01 00",
     {}},
    {"NakWithoutItsSource", 5002, "0e 00 01 00 78 00 | 07 00 00 00 | ea 03 00 00", {}},
    {"AccessPointServerType",
     5001,
     "1c 00 00 00 87 00 | 07 00 00 00 | e9 03 00 00 | 01 00 | 05 00 00 00 | 64 00 00 00"
     "| 02 00 68 69",
     {}},
    // uri 34, a usage report: for the edge server only.
    {"UserReportStaysHere",
     5001,
     "12 00 01 00 22 00 | 07 00 00 00 | e9 03 00 00 | 02 00 aa bb",
     {}},
};

class RelayTable : public Relay, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(RelayTable, RelaysUnchangedToItsDestinations) {
  const RelayCase &c = GetParam();
  const Bytes in = hex(c.datagram);
  std::set<uint16_t> ports;
  for (const Got &g : In(c.from_port, in)) {
    EXPECT_TRUE(ports.insert(g.port).second) << "twice to " << g.port;
    EXPECT_EQ(g.bytes, in) << "to " << g.port;
  }
  EXPECT_EQ(ports, c.to);
  EXPECT_EQ(dek_emu_relayed(emu_), c.to.size());
}

INSTANTIATE_TEST_SUITE_P(Golden, RelayTable, ::testing::ValuesIn(kRelayCases),
                         [](const ::testing::TestParamInfo<RelayCase> &i) {
                           return std::string(i.param.name);
                         });

TEST_F(Relay, AfterAQuitNothingIsRelayedToOrFromTheMember) {
  // uri 3 from 1002: cid 7, uid 1002; answered with uri 4.
  std::vector<Got> r = In(5002, hex("0e 00 01 00 03 00 | 07 00 00 00 | ea 03 00 00"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].port, 5002);
  EXPECT_EQ(r[0].bytes, hex("12 00 01 00 04 00 | 00 00 00 00 | 07 00 00 00 | ea 03 00 00"));
  EXPECT_EQ(Stream(3, 5003), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_TRUE(Stream(3, 5002).empty());
  EXPECT_TRUE(In(5002, stream_msg(135, 7, 1002, 1, 1)).empty());
}

TEST_F(Relay, ARejoinMovesTheMemberToItsNewPort) {
  Login(7, 1002, 5102);
  std::set<uint16_t> ports;
  for (const Got &g : In(5001, stream_msg(135, 7, 1001, 1, 1))) ports.insert(g.port);
  EXPECT_EQ(ports, (std::set<uint16_t>{5102, 5003}));
  EXPECT_TRUE(In(5002, stream_msg(135, 7, 1002, 1, 1)).empty()) << "the old port is not 1002";
}

struct ImpairCase {
  const char *name;
  std::vector<dek_emu_rule_t> rules;
  std::vector<uint32_t> at_1002;   // seqs 1..10 from 1001 as 1002 gets them
  std::vector<uint32_t> released;  // held copies the clock releases afterwards
};

const ImpairCase kImpairCases[] = {
    {"DropEveryThird", {{DEK_EMU_DROP_EVERY, 1002, 3, 0, 0}}, {1, 2, 4, 5, 7, 8, 10}, {}},
    {"DuplicateEverySecond",
     {{DEK_EMU_DUP_EVERY, 1002, 2, 0, 0}},
     {1, 2, 2, 3, 4, 4, 5, 6, 6, 7, 8, 8, 9, 10, 10},
     {}},
    {"HoldEveryThirdUntilTheNext",
     {{DEK_EMU_REORDER_EVERY, 1002, 3, 0, 0}},
     {1, 2, 4, 3, 5, 7, 6, 8, 10, 9},
     {}},
    {"HoldEveryFifthTheLastWaitsForTheClock",
     {{DEK_EMU_REORDER_EVERY, 1002, 5, 0, 0}},
     {1, 2, 3, 4, 6, 5, 7, 8, 9},
     {10}},
    {"EveryMessageSwapsWithTheNext",
     {{DEK_EMU_REORDER_EVERY, 1002, 1, 0, 0}},
     {2, 1, 4, 3, 6, 5, 8, 7, 10, 9},
     {}},
    {"RuleTowardAnotherMember",
     {{DEK_EMU_DROP_EVERY, 1003, 1, 0, 0}},
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
     {}},
    {"OneMessageOfTheStream",
     {{DEK_EMU_DROP_SEQ, 1001, 0, 0xC001, 4}},
     {1, 2, 3, 5, 6, 7, 8, 9, 10},
     {}},
    {"SameSeqOnAnotherStream",
     {{DEK_EMU_DROP_SEQ, 1001, 0, 0xC002, 4}},
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
     {}},
    {"DropAndDuplicateTogether",
     {{DEK_EMU_DROP_EVERY, 1002, 2, 0, 0}, {DEK_EMU_DUP_EVERY, 1002, 3, 0, 0}},
     {1, 3, 3, 5, 7, 9, 9},
     {}},
};

class ImpairTable : public Relay, public ::testing::WithParamInterface<ImpairCase> {};

TEST_P(ImpairTable, TowardOneMember) {
  const ImpairCase &c = GetParam();
  Rules(c.rules);
  EXPECT_EQ(Stream(10, 5002), c.at_1002);
  std::vector<uint32_t> later;
  EXPECT_TRUE(Tick(kNow + DEK_EMU_HOLD_MS - 1).empty());
  for (const Got &g : Tick(kNow + DEK_EMU_HOLD_MS)) {
    EXPECT_EQ(g.port, 5002);
    later.push_back(g.bytes[16]);
  }
  EXPECT_EQ(later, c.released);
  EXPECT_TRUE(Tick(kNow + 10 * DEK_EMU_HOLD_MS).empty());
}

INSTANTIATE_TEST_SUITE_P(Rules, ImpairTable, ::testing::ValuesIn(kImpairCases),
                         [](const ::testing::TestParamInfo<ImpairCase> &i) {
                           return std::string(i.param.name);
                         });

TEST_F(Relay, ImpairmentsTouchOnlyOriginalStreamMessages) {
  Rules({{DEK_EMU_DROP_EVERY, 1002, 1, 0, 0}});
  EXPECT_TRUE(Stream(3, 5002).empty());
  EXPECT_EQ(Stream(3, 5003), (std::vector<uint32_t>{1, 2, 3}));
  // Resends, account announcements and broadcasts still reach 1002.
  EXPECT_EQ(Stream(2, 5002, 121), (std::vector<uint32_t>{1, 2}));
  size_t to_1002 = 0;
  for (const Got &g : In(5001, stream_msg(135, 7, 1001, 0x2000, 1))) to_1002 += g.port == 5002;
  for (const Got &g :
       In(5001, hex("16 00 01 00 1f 00 | 07 00 00 00 | e9 03 00 00 | 06 00 06 00 01 00 00 00")))
    to_1002 += g.port == 5002;
  EXPECT_EQ(to_1002, 2u);
}

TEST_F(Relay, ADroppedMessageStaysDroppedInItsResends) {
  Rules({{DEK_EMU_DROP_SEQ, 1001, 0, 0xC001, 4}});
  for (uint16_t uri : {119, 121, 121, 135})
    EXPECT_TRUE(In(5001, stream_msg(uri, 7, 1001, 0xC001, 4)).empty()) << uri;
  EXPECT_EQ(In(5001, stream_msg(121, 7, 1001, 0xC001, 5)).size(), 2u);
  EXPECT_EQ(In(5002, stream_msg(119, 7, 1002, 0xC001, 4)).size(), 2u) << "another sender";
  EXPECT_EQ(dek_emu_impaired(emu_), 4u);
}

TEST_F(Relay, NewRulesRestartTheirCount) {
  Rules({{DEK_EMU_DROP_EVERY, 1002, 3, 0, 0}});
  EXPECT_EQ(Stream(2, 5002), (std::vector<uint32_t>{1, 2}));
  Rules({{DEK_EMU_DROP_EVERY, 1002, 3, 0, 0}});
  EXPECT_EQ(Stream(3, 5002), (std::vector<uint32_t>{1, 2}));
  Rules({});
  EXPECT_EQ(Stream(3, 5002), (std::vector<uint32_t>{1, 2, 3}));
}

uint16_t only_port(const std::vector<Got> &v) { return v.size() == 1 ? v[0].port : 0; }

TEST_F(Relay, AFrozenMemberIsNeitherAnsweredNorRelayedUntilItThaws) {
  // uri 146 from 1002, all fields zero but cid and uid.
  const Bytes ping =
      hex("24 00 01 00 92 00 | 07 00 00 00 | ea 03 00 00 | 00 00 | 00 00 00 00 | 00 00 | 00 00"
          "| 00 00 00 00 00 00 00 00 | 00 00 00 00");
  ASSERT_EQ(only_port(In(5002, ping)), 5002);
  ASSERT_EQ(dek_emu_freeze_uid(emu_, 1002, kNow + 5000), 0);
  EXPECT_TRUE(In(5002, ping, kNow + 10).empty());
  EXPECT_TRUE(In(5002, login(7, 1002), kNow + 10).empty());
  EXPECT_TRUE(In(5002, stream_msg(135, 7, 1002, 1, 1), kNow + 10).empty());
  std::vector<Got> r = In(5001, stream_msg(135, 7, 1001, 1, 1), kNow + 10);
  EXPECT_EQ(only_port(r), 5003) << "nothing is relayed to a frozen member";
  EXPECT_EQ(only_port(In(5002, ping, kNow + 5000)), 5002);
  EXPECT_EQ(In(5001, stream_msg(135, 7, 1001, 1, 2), kNow + 5000).size(), 2u);
  // Frozen until unfrozen; the member-level freeze holds its logins too.
  ASSERT_EQ(dek_emu_freeze_uid(emu_, 1003, UINT64_MAX), 0);
  EXPECT_EQ(only_port(In(5001, stream_msg(135, 7, 1001, 1, 3), UINT64_MAX - 1)), 5002);
  ASSERT_EQ(dek_emu_freeze_uid(emu_, 1003, 0), 0);
  EXPECT_EQ(In(5001, stream_msg(135, 7, 1001, 1, 3), kNow + 6000).size(), 2u);
  dek_emu_set_frozen(emu_, 7, 1003, 1);
  EXPECT_TRUE(In(5003, login(7, 1003)).empty());
  EXPECT_EQ(only_port(In(5001, stream_msg(135, 7, 1001, 1, 4), kNow + 6000)), 5002);
}

// One direction out: the member is answered and what it sends goes on, but nothing reaches it
// until the time is up.
TEST_F(Relay, AWithheldMemberIsAnsweredButGetsNothingUntilTheTimeIsUp) {
  const Bytes ping =
      hex("24 00 01 00 92 00 | 07 00 00 00 | ea 03 00 00 | 00 00 | 00 00 00 00 | 00 00 | 00 00"
          "| 00 00 00 00 00 00 00 00 | 00 00 00 00");
  ASSERT_EQ(dek_emu_withhold_uid(emu_, 1002, kNow + 5000), 0);
  EXPECT_EQ(only_port(In(5002, ping, kNow + 10)), 5002) << "its pings are answered";
  EXPECT_EQ(In(5002, stream_msg(135, 7, 1002, 1, 1), kNow + 10).size(), 2u) << "it is heard";
  for (uint16_t uri : {119, 121, 122, 135})
    EXPECT_EQ(only_port(In(5001, stream_msg(uri, 7, 1001, 0xC001, 1), kNow + 10)), 5003) << uri;
  EXPECT_EQ(In(5001, stream_msg(135, 7, 1001, 1, 2), kNow + 5000).size(), 2u);
  ASSERT_EQ(dek_emu_withhold_uid(emu_, 1002, UINT64_MAX), 0);
  ASSERT_EQ(dek_emu_withhold_uid(emu_, 1002, 0), 0);
  EXPECT_EQ(In(5001, stream_msg(135, 7, 1001, 1, 3), kNow + 6000).size(), 2u);
}

TEST_F(Relay, FrozenTableIsBounded) {
  for (uint32_t uid = 1; uid <= DEK_EMU_MAX_FROZEN; uid++)
    ASSERT_EQ(dek_emu_freeze_uid(emu_, uid, UINT64_MAX), 0);
  EXPECT_EQ(dek_emu_freeze_uid(emu_, 999, UINT64_MAX), -1);
  EXPECT_EQ(dek_emu_freeze_uid(emu_, 3, kNow), 0) << "an entry already there is updated";
}

TEST_F(Relay, ChannelMembershipIsBounded) {
  for (uint32_t uid = 1; uid <= DEK_EMU_MAX_MEMBERS; uid++) {
    Bytes b = login(9, uid);
    dek_emu_input(emu_, "127.0.0.1", (uint16_t)(10000 + uid), b.data(), b.size(), kNow, outs_, 16);
  }
  EXPECT_EQ(dek_emu_member_count(emu_, 9), DEK_EMU_MAX_MEMBERS);
  EXPECT_TRUE(In(9999, login(9, 100000)).empty());
  EXPECT_EQ(dek_emu_member_count(emu_, 9), DEK_EMU_MAX_MEMBERS);
  // The caller's list bounds the copies of one datagram.
  Bytes m = stream_msg(135, 9, 1, 1, 1);
  EXPECT_EQ(dek_emu_input(emu_, "127.0.0.1", 10001, m.data(), m.size(), kNow, outs_, 5), 5u);
}

TEST_F(Relay, PushesFindTheMemberInAnyChannel) {
  uint8_t out[256];
  char ip[64];
  uint16_t port = 0;
  ssize_t n = dek_emu_connection_reset(emu_, 0, 1004, out, sizeof(out), ip, sizeof(ip), &port);
  // uri 0xffff: cid 8, uid 1004, seq 0, reason 0, no details.
  ASSERT_GT(n, 0);
  EXPECT_EQ(Bytes(out, out + n),
            hex("16 00 01 00 ff ff | 08 00 00 00 | ec 03 00 00 | 00 00 | 00 00 00 00 | 00 00"));
  EXPECT_EQ(port, 5004);
  n = dek_emu_notify(emu_, 0, 1002, 17, out, sizeof(out), ip, sizeof(ip), &port);
  ASSERT_GT(n, 0);
  EXPECT_EQ(Bytes(out, out + n), hex("0c 00 01 00 6a 00 | 11 00 00 00 | 00 00"));
  EXPECT_EQ(port, 5002);
  EXPECT_EQ(dek_emu_notify(emu_, 0, 4242, 17, out, sizeof(out), ip, sizeof(ip), &port), 0);
}

// Synthetic members join the channel of a real one; each message of theirs reaches every
// real member of that channel once (a counter first, as the demo sends), none of theirs.
TEST_F(Relay, SyntheticMembersJoinAndSpeakToTheRealOnes) {
  dek_emu_out_t outs[64];
  size_t n = 0;
  EXPECT_EQ(dek_emu_synthetic(emu_, 1001, 3001, 4, 2, kNow, outs, 64, &n), 4);
  EXPECT_EQ(dek_emu_member_count(emu_, 7), 7);
  EXPECT_EQ(dek_emu_member_count(emu_, 8), 1);
  ASSERT_EQ(n, 4u * 2 * 3);
  std::set<uint16_t> ports;
  for (size_t i = 0; i < n; i++) {
    ports.insert(outs[i].port);
    ASSERT_GE(outs[i].len, 24u);
    EXPECT_EQ(outs[i].data[4] | outs[i].data[5] << 8, 135);  // unreliable stream message
    EXPECT_EQ(outs[i].data[6] | outs[i].data[7] << 8 | outs[i].data[8] << 16, 7);  // cid
  }
  EXPECT_EQ(ports, (std::set<uint16_t>{5001, 5002, 5003}));
  // A member already there only speaks; its counter goes on.
  EXPECT_EQ(dek_emu_synthetic(emu_, 3004, 3004, 1, 1, kNow, outs, 64, &n), 0);
  ASSERT_EQ(n, 3u);
  const uint8_t *payload = outs[0].data + 24;  // header 6, cid 4, uid 4, stream 2, seq 4, ts 4
  EXPECT_EQ(payload[0] | payload[1] << 8, (int)std::string("synthetic member 3004").size() + 4);
  EXPECT_EQ(payload[2], 3);  // the third message of 3004
  // Unknown members and a channel beyond its bound are refused, nothing added.
  EXPECT_EQ(dek_emu_synthetic(emu_, 9999, 4001, 1, 1, kNow, outs, 64, &n), -1);
  EXPECT_EQ(dek_emu_synthetic(emu_, 1001, 4001, DEK_EMU_MAX_MEMBERS, 1, kNow, outs, 64, &n), -1);
  EXPECT_EQ(dek_emu_member_count(emu_, 7), 7);
}

}  // namespace

namespace {

// Reliable-data datagrams (uri 143, inner uri 201) count on their own, apart from stream
// messages; other feedback kinds are never impaired.
TEST_F(Relay, ReliableDataDatagramsAreImpairedOnTheirOwnCount) {
  Rules({{DEK_EMU_DROP_EVERY, 1002, 3, 0, 0}});
  const Bytes rdt =
      hex("17 00 01 00 8f 00 | 07 00 00 00 | e9 03 00 00 | ea 03 00 00 | c9 00 | 01 00 78");
  const Bytes other =
      hex("17 00 01 00 8f 00 | 07 00 00 00 | e9 03 00 00 | ea 03 00 00 | c8 00 | 01 00 78");
  std::vector<int> got;
  for (int i = 1; i <= 6; i++) {
    got.push_back((int)In(5001, rdt).size());
    EXPECT_EQ(In(5001, other).size(), 1u) << i;
  }
  EXPECT_EQ(got, (std::vector<int>{1, 1, 0, 1, 1, 0}));
  // Stream messages keep their own count: the first two of them pass.
  EXPECT_EQ(Stream(2, 5002), (std::vector<uint32_t>{1, 2}));
}

}  // namespace
