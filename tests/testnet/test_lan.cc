// The stand-in LAN's rules: cuts both ways, every Nth datagram of one direction dropped, and
// the per-uri counts that show what was given to it and what it dropped.
#include <gtest/gtest.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "testnet_lan.h"

namespace {

using Lan = std::unique_ptr<testnet_lan_t, decltype(&testnet_lan_destroy)>;

// Each call gives a fresh LAN owned by the returned pointer, so rules and counts don't leak
// between tests, and the LAN is destroyed even when an ASSERT leaves the test early.
Lan Make() { return Lan(testnet_lan_create(), testnet_lan_destroy); }

// A zero return from the LAN becomes "not mine", which keeps a command it doesn't handle apart
// from one it handles and answers with an error.
std::string Control(testnet_lan_t *l, const std::string &cmd) {
  char reply[128] = "";
  return testnet_lan_control(l, cmd.c_str(), reply, sizeof(reply)) ? reply : "not mine";
}

// A datagram in the edge server's framing: length, server type, uri.
std::vector<uint8_t> Datagram(uint16_t uri) {
  // Both 16-bit values are low byte first: uri 144 gives the bytes 0x90, 0. The first field, 12,
  // matches the size of the whole datagram.
  return {12, 0, 1, 0, (uint8_t)uri, (uint8_t)(uri >> 8), 0, 0, 0, 0, 0, 0};
}

bool Pass(testnet_lan_t *l, uint32_t from, uint32_t to, uint16_t uri) {
  const std::vector<uint8_t> d = Datagram(uri);
  return testnet_lan_pass(l, from, to, d.data(), d.size());
}

TEST(TestnetLan, CommandsAndTheirAnswers) {
  struct Case {
    const char *cmd, *reply;
  };
  // The cases run in order on one LAN. A drop interval of 0 is accepted and turns the rule off,
  // and a uri too large for 16 bits reads as zero counts instead of an error.
  const Case cases[] = {
      {"p2p-cut 1 2", "ok"},
      {"p2p-mend 2 1", "ok"},
      {"p2p-drop 1 2 10", "ok"},
      {"p2p-drop 1 2 0", "ok"},
      {"p2p-seen 1 2 144", "seen 0 dropped 0"},
      {"p2p-seen 1 2 70000", "seen 0 dropped 0"},
      {"p2p-drop 1 2", "error: bad arguments"},
      {"p2p-drop 1 2 x", "error: bad arguments"},
      {"p2p-drop 1 2 3 4", "error: bad arguments"},
      {"p2p-cut 1", "error: bad arguments"},
      {"p2p-seen", "error: bad arguments"},
      {"edge-sent", "not mine"},
      {"stun-mute 1", "not mine"},
  };
  Lan l = Make();
  for (const Case &c : cases) EXPECT_EQ(Control(l.get(), c.cmd), c.reply) << c.cmd;
}

TEST(TestnetLan, DropsEveryNthOfOneDirectionAndCountsByUri) {
  Lan l = Make();
  ASSERT_EQ(Control(l.get(), "p2p-drop 1001 1002 10"), "ok");
  std::vector<int> lost;
  for (int i = 1; i <= 35; i++) {
    // Every fifth datagram has uri 129, yet the drop rule counts both uris together: the losses
    // fall on 10, 20 and 30, all of uri 129. A count per uri would first have lost the tenth 144,
    // at i = 12.
    if (!Pass(l.get(), 1001, 1002, i % 5 == 0 ? 129 : 144)) lost.push_back(i);
    EXPECT_TRUE(Pass(l.get(), 1002, 1001, 144)) << "the other direction is untouched";
    EXPECT_TRUE(Pass(l.get(), 1001, 1003, 144)) << "so is another member";
  }
  EXPECT_EQ(lost, (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(Control(l.get(), "p2p-seen 1001 1002 144"), "seen 28 dropped 0");
  // "seen" includes the dropped ones: 7 were given to the LAN and 3 of those were lost.
  EXPECT_EQ(Control(l.get(), "p2p-seen 1001 1002 129"), "seen 7 dropped 3");
  EXPECT_EQ(Control(l.get(), "p2p-seen 1002 1001 144"), "seen 35 dropped 0");
  // Set again, the count starts over; off, nothing is dropped.
  for (int i = 36; i < 40; i++) EXPECT_TRUE(Pass(l.get(), 1001, 1002, 144));
  ASSERT_EQ(Control(l.get(), "p2p-drop 1001 1002 3"), "ok");
  EXPECT_TRUE(Pass(l.get(), 1001, 1002, 144));
  EXPECT_TRUE(Pass(l.get(), 1001, 1002, 144));
  EXPECT_FALSE(Pass(l.get(), 1001, 1002, 144));
  ASSERT_EQ(Control(l.get(), "p2p-drop 1001 1002 0"), "ok");
  for (int i = 0; i < 10; i++) EXPECT_TRUE(Pass(l.get(), 1001, 1002, 144));
  // Too short to hold a uri: passed, not counted.
  const uint8_t tiny[3] = {1, 2, 3};
  EXPECT_TRUE(testnet_lan_pass(l.get(), 1001, 1002, tiny, sizeof(tiny)));
  // The per-uri totals outlive changes of the rule: 28 + 4 + 3 + 10 = 45 seen, and the one drop is
  // the third datagram under the interval of 3.
  EXPECT_EQ(Control(l.get(), "p2p-seen 1001 1002 144"), "seen 45 dropped 1");
}

TEST(TestnetLan, ACutStopsBothDirectionsUntilMended) {
  Lan l = Make();
  // The pair is named in one order here and in the other by the mend below, so the order of the
  // members must not matter.
  ASSERT_EQ(Control(l.get(), "p2p-cut 1002 1001"), "ok");
  EXPECT_FALSE(Pass(l.get(), 1001, 1002, 144));
  EXPECT_FALSE(Pass(l.get(), 1002, 1001, 144));
  EXPECT_TRUE(Pass(l.get(), 1001, 1003, 144));
  ASSERT_EQ(Control(l.get(), "p2p-mend 1001 1002"), "ok");
  EXPECT_TRUE(Pass(l.get(), 1001, 1002, 144));
  EXPECT_TRUE(Pass(l.get(), 1002, 1001, 144));
}

}  // namespace
