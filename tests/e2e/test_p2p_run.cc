// The direct path between two SDK processes with LAN acceleration on, through testnet's
// rendezvous server and its cuttable LAN: both sides reach it, reliable data and reliable
// stream messages then bypass the edge server, and when testnet cuts the path mid-stream both
// fall back to the edge server in time and the receiver still gets every message once and in
// order.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "tests/common/child_process.h"
#include "tests/e2e/peer_world.h"

namespace {

using e2e::Child;
using e2e::milliseconds;

constexpr milliseconds kStart(30000);
constexpr milliseconds kWait(90000);
constexpr uint16_t kControl = 7997;
const std::string kPeer = E2E_RDT_PEER_BIN;

std::vector<int> Numbers(const Child &c) {
  std::vector<int> v;
  for (const auto &l : c.OutLines())
    if (l.rfind("rdt msg ", 0) == 0) v.push_back(atoi(l.c_str() + 8));
  return v;
}

// The peer-to-peer lines of an SDK log, to show what a failed wait was waiting on.
std::string P2pLog(const std::string &dir) {
  std::string out, line;
  FILE *f = fopen((dir + "/zeltu_rtc_sdk.log").c_str(), "r");
  if (!f) return out;
  char buf[512];
  while (fgets(buf, sizeof(buf), f))
    if (strstr(buf, "[p2p]") || strstr(buf, "rdt") || strstr(buf, "stream")) out += buf;
  fclose(f);
  return out.size() > 20000 ? out.substr(out.size() - 20000) : out;
}

// Waits until the receiver printed message n or a later one; the last number, -1 at the limit.
int UntilMessage(Child &c, int n, milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::vector<int> v = Numbers(c);
    if (!v.empty() && v.back() >= n) return v.back();
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::string line;
    c.WaitForAny({"rdt msg "}, milliseconds(200), &line);
  }
}

unsigned EdgeSent(pid_t ns) {
  const std::string r = e2e::UdpRequest(ns, kControl, "edge-sent", milliseconds(5000));
  unsigned n = 0;
  EXPECT_EQ(sscanf(r.c_str(), "edge-sent %u", &n), 1) << r;
  return n;
}

struct Flow {
  const char *name;
  const char *type;  // rdt_peer --type
  const char *size;
};

void PrintTo(const Flow &f, std::ostream *os) { *os << f.name; }

class P2pRun : public ::testing::TestWithParam<Flow> {};

TEST_P(P2pRun, DirectPathCarriesItAndACutFallsBackWithoutLoss) {
  constexpr int kCount = 800;
  const Flow &f = GetParam();
  e2e::Netns ns;
  ASSERT_TRUE(ns.Create(milliseconds(10000)));
  e2e::TempDir dir, da, db;
  Child tn, a, b;
  ASSERT_TRUE(e2e::StartTestnet(tn, ns, dir.Path(), kControl, {}, 150)) << tn.Out() << tn.Err();
  ASSERT_TRUE(b.Start(
      ns.Inside({kPeer, "--uid", "1002", "--peer", "1001", "--lan", "1", "--seconds", "100"}),
      db.Path()));
  ASSERT_TRUE(a.Start(ns.Inside({kPeer, "--uid", "1001", "--peer", "1002", "--lan", "1",
                                 "--wait-lan", "1", "--send", std::to_string(kCount), "--size",
                                 f.size, "--type", f.type, "--gap-ms", "20", "--seconds", "100"}),
                      da.Path()));
  ASSERT_TRUE(a.WaitForLine("lan 1", kStart)) << a.Out();
  ASSERT_TRUE(b.WaitForLine("lan 1", kStart)) << b.Out();
  // Both report the path only every 2 s: the stream may be well on its way by then.
  const int n0 = UntilMessage(b, 0, kStart);
  ASSERT_GE(n0, 0) << b.Out();
  // Over the direct path the edge server relays nothing of the stream.
  const unsigned e0 = EdgeSent(ns.Pid());
  const int n1 = UntilMessage(b, n0 + 100, kStart);
  ASSERT_GE(n1, 0) << P2pLog(da.Path()) << "\n----\n" << P2pLog(db.Path());
  const unsigned e1 = EdgeSent(ns.Pid());
  ASSERT_LT(n1, kCount - 100) << "the stream ended before the cut";
  EXPECT_LE(e1 - e0, 2u) << "edge-sent " << e0 << " -> " << e1;
  // Cut in the middle of the stream: both sides go back to the edge server.
  EXPECT_EQ(e2e::UdpRequest(ns.Pid(), kControl, "p2p-cut 1001 1002", milliseconds(5000)), "ok");
  EXPECT_TRUE(a.WaitForLine("lan 0", milliseconds(10000))) << a.Out();
  EXPECT_TRUE(b.WaitForLine("lan 0", milliseconds(10000))) << b.Out();
  EXPECT_TRUE(a.WaitForLine("sent " + std::to_string(kCount), kWait)) << a.Out();
  EXPECT_TRUE(b.WaitForLine("rdt msg " + std::to_string(kCount - 1), kWait)) << b.Out();
  EXPECT_GT(EdgeSent(ns.Pid()), e1);
  a.Signal(SIGINT);
  b.Signal(SIGINT);
  EXPECT_EQ(a.Wait(kWait), 0) << a.Out() << a.Err();
  EXPECT_EQ(b.Wait(kWait), 0) << b.Out() << b.Err();
  std::vector<int> want(kCount);
  for (int i = 0; i < kCount; i++) want[i] = i;
  EXPECT_EQ(Numbers(b), want);
  EXPECT_TRUE(b.WaitForLine("received " + std::to_string(kCount) + " bad 0", milliseconds(1)))
      << b.Out();
  tn.Signal(SIGINT);
  tn.Wait(kWait);
}

// Reliable per-user data, and a reliable ordered data stream (whose receiver gives the stream
// up after 5 s of silence and then takes whatever number comes next).
INSTANTIATE_TEST_SUITE_P(Flows, P2pRun,
                         ::testing::Values(Flow{"ReliableData", "data", "1000"},
                                           Flow{"ReliableStream", "stream", "200"}),
                         [](const ::testing::TestParamInfo<Flow> &i) { return i.param.name; });

}  // namespace
