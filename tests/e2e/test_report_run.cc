// Quality reports of a joined demo on testnet: the report server decodes its session,
// dispatch, login and quit events and finds none malformed; silence moves reports on.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/child_process.h"
#include "tests/e2e/peer_world.h"

namespace {

using e2e::Child;
using e2e::milliseconds;
using e2e::ReportStat;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kWait(30000);
constexpr uint16_t kControlPort = 7998;
const std::string kDemo = E2E_DEMO_BIN;

class ReportRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns_.Create(milliseconds(10000)))
      GTEST_SKIP() << "no private network namespace here; the fixed control port needs one";
    ASSERT_TRUE(e2e::StartTestnet(tn_, ns_, dir_.Path(), kControlPort)) << tn_.Out() << tn_.Err();
  }
  std::string Control(const std::string &cmd) {
    return e2e::UdpRequest(ns_.Pid(), kControlPort, cmd, milliseconds(5000));
  }
  // Polls the report counts until ok() holds them or the limit passes; the last answer.
  template <typename Ok>
  std::string WaitStats(Ok ok, milliseconds limit) {
    const auto end = Clock::now() + limit;
    std::string s;
    for (;;) {
      s = Control("report-stats");
      if (ok(s) || Clock::now() >= end) return s;
      std::this_thread::sleep_for(milliseconds(200));
    }
  }

  e2e::Netns ns_;
  e2e::TempDir dir_, demo_dir_;
  Child tn_;
};

TEST_F(ReportRun, JoinedDemoReportsSessionDispatchLoginAndQuit) {
  Child demo;
  ASSERT_TRUE(demo.Start(ns_.Inside({kDemo, "-i", "app", "-c", "room", "-u", "1001", "-R"}),
                         demo_dir_.Path()));
  ASSERT_TRUE(demo.WaitForLine("] Join the channel room successfully, uid 1001", kWait))
      << demo.Out();
  // The join's reports wait for the report server the look-up names, then go out.
  std::string s = WaitStats(
      [](const std::string &t) {
        return ReportStat(t, "Session") >= 1 && ReportStat(t, "Mabe") >= 1 &&
               ReportStat(t, "Dek") >= 1;
      },
      kWait);
  EXPECT_GE(ReportStat(s, "Session"), 1) << s;
  EXPECT_GE(ReportStat(s, "Mabe"), 1) << s;
  EXPECT_GE(ReportStat(s, "Dek"), 1) << s;
  // The dispatch report names the ISP that testnet's dispatch answer gave.
  EXPECT_EQ(Control("report-isp"), "isp testnet-loopback");
  ASSERT_TRUE(e2e::WaitSignalCaught(demo.Pid(), SIGINT, kWait));
  ASSERT_TRUE(demo.Signal(SIGINT));
  EXPECT_EQ(demo.Wait(kWait), 0) << demo.Out() << demo.Err().substr(0, 4000);
  s = WaitStats([](const std::string &t) { return ReportStat(t, "Quit") >= 1; },
                milliseconds(5000));
  EXPECT_GE(ReportStat(s, "Quit"), 1) << s;
  EXPECT_EQ(ReportStat(s, "malformed"), 0) << s << "\n" << tn_.Err();
}

// Without acknowledgements the reports come again after the resend delay; once the server
// answers again they stop.
TEST_F(ReportRun, UnacknowledgedReportsAreResent) {
  ASSERT_EQ(Control("report-ack off"), "ok");
  Child demo;
  ASSERT_TRUE(demo.Start(ns_.Inside({kDemo, "-i", "app", "-c", "room", "-u", "1002", "-R"}),
                         demo_dir_.Path()));
  ASSERT_TRUE(demo.WaitForLine("] Join the channel room successfully, uid 1002", kWait))
      << demo.Out();
  std::string s = WaitStats([](const std::string &t) { return ReportStat(t, "Session") >= 2; },
                            milliseconds(20000));
  EXPECT_GE(ReportStat(s, "Session"), 2) << "no resend: " << s;
  ASSERT_EQ(Control("report-ack on"), "ok");
  ASSERT_TRUE(e2e::WaitSignalCaught(demo.Pid(), SIGINT, kWait));
  ASSERT_TRUE(demo.Signal(SIGINT));
  EXPECT_EQ(demo.Wait(kWait), 0) << demo.Out();
  EXPECT_EQ(ReportStat(Control("report-stats"), "malformed"), 0);
}

}  // namespace
