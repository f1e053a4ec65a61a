// Reliable per-user data between two SDK processes through testnet, which drops every seventh
// datagram toward the receiver: every message arrives once, intact and in order.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/common/child_process.h"
#include "tests/e2e/peer_world.h"

namespace {

using e2e::Child;
using e2e::milliseconds;

constexpr milliseconds kStart(30000);
constexpr milliseconds kWait(90000);
const std::string kPeer = E2E_RDT_PEER_BIN;

// One flow to run: count messages of size bytes each, with type handed to the peer program as
// --type. The messages are numbered from 0 to count - 1.
struct RdtCase {
  const char *name;
  const char *type;
  int count;
  int size;
};

class RdtRun : public ::testing::TestWithParam<RdtCase> {};

// The message numbers the receiver printed, in order.
std::vector<int> Numbers(const Child &c) {
  std::vector<int> v;
  // The prefix has to start the line, and its 8 characters are skipped before the number is read:
  // "rdt msg 12" gives 12.
  for (const auto &l : c.OutLines())
    if (l.rfind("rdt msg ", 0) == 0) v.push_back(atoi(l.c_str() + 8));
  return v;
}

TEST_P(RdtRun, EverySeventhDatagramTowardTheReceiverDropped) {
  const RdtCase &c = GetParam();
  e2e::Netns ns;
  ASSERT_TRUE(ns.Create(milliseconds(10000)));
  e2e::TempDir dir, da, db;
  Child tn, a, b;
  // The drop rule names uid 1002, so the receiver below has to run under that uid for the loss to
  // hit the data.
  ASSERT_TRUE(e2e::StartTestnet(tn, ns, dir.Path(), 7999, {"--drop-every", "1002:7"}, 150))
      << tn.Out() << tn.Err();
  ASSERT_TRUE(b.Start(ns.Inside({kPeer, "--uid", "1002", "--peer", "1001", "--seconds", "100"}),
                      db.Path()));
  ASSERT_TRUE(a.Start(
      ns.Inside({kPeer, "--uid", "1001", "--peer", "1002", "--send", std::to_string(c.count),
                 "--size", std::to_string(c.size), "--type", c.type, "--seconds", "100"}),
      da.Path()));
  ASSERT_TRUE(a.WaitForLine("rdt state 1002 1", kStart)) << a.Out();
  ASSERT_TRUE(b.WaitForLine("rdt state 1001 1", kStart)) << b.Out();
  EXPECT_TRUE(a.WaitForLine("status 0 peer 1002 state 1", kStart)) << a.Out();
  EXPECT_TRUE(a.WaitForLine("unknown user -600", kStart)) << a.Out();
  EXPECT_TRUE(a.WaitForLine("sent " + std::to_string(c.count), kWait)) << a.Out();
  // Numbering starts at 0, so a count of 300 ends with message 299. Both peers are stopped only
  // after this wait, so that resends still under way can finish.
  EXPECT_TRUE(b.WaitForLine("rdt msg " + std::to_string(c.count - 1), kWait)) << b.Out();
  a.Signal(SIGINT);
  b.Signal(SIGINT);
  EXPECT_EQ(a.Wait(kWait), 0) << a.Out() << a.Err();
  EXPECT_EQ(b.Wait(kWait), 0) << b.Out() << b.Err();
  std::vector<int> want(c.count);
  for (int i = 0; i < c.count; i++) want[i] = i;
  // Comparing the whole list catches a lost, repeated or swapped message alike.
  EXPECT_EQ(Numbers(b), want);
  // The receiver has already exited, so its summary needs no real waiting time.
  EXPECT_TRUE(b.WaitForLine("received " + std::to_string(c.count) + " bad 0", milliseconds(1)))
      << b.Out();
  // testnet's own count of what it dropped toward the receiver: a seventh of what it relayed.
  const std::string stats = e2e::UdpRequest(ns.Pid(), 7999, "stats", milliseconds(5000));
  unsigned relayed = 0, impaired = 0;
  ASSERT_EQ(sscanf(stats.c_str(), "relayed %u impaired %u", &relayed, &impaired), 2) << stats;
  EXPECT_GE(impaired, 10u) << stats;
  // One drop in seven leaves six datagrams passed for each one dropped: 10 dropped need at least
  // 60 relayed.
  EXPECT_GE(relayed, 6 * impaired) << stats;
  tn.Signal(SIGINT);
  tn.Wait(kWait);
}

const RdtCase kCases[] = {
    {"Commands", "cmd", 300, 200},
    {"DataUpToTheLargest", "data", 40, 131072},
    {"SmallData", "data", 500, 1000},
};

// The case name becomes the last part of the test's name, so it has to be unique and free of
// spaces.
INSTANTIATE_TEST_SUITE_P(Streams, RdtRun, ::testing::ValuesIn(kCases),
                         [](const auto &i) { return std::string(i.param.name); });

}  // namespace
