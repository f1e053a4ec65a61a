// Two demo programs in one channel on testnet, which relays between them: presence, stream
// messages on the three kinds of stream, loss and its recovery, leaving, freezing and a pushed
// reset. Each scenario has a private network namespace of its own, so all of them run at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/child_process.h"
#include "tests/e2e/peer_world.h"

namespace {

using e2e::Child;
using e2e::milliseconds;
using Clock = std::chrono::steady_clock;

// Sanitizer builds start slowly and run slowly: waits are generous, each still bounded.
constexpr milliseconds kStart(30000);
constexpr milliseconds kWait(30000);
constexpr uint16_t kControlPort = 7999;
const std::string kDemo = E2E_DEMO_BIN;

std::string Joined(uint32_t uid) {
  return "Remote user \"" + std::to_string(uid) + "\" has joined the channel";
}
std::string Left(uint32_t uid, int reason) {
  return "Remote user \"" + std::to_string(uid) + "\" has left the channel, reason " +
         std::to_string(reason);
}
const char kMessage[] = "] message :";
const char kReconnecting[] = "connection timeout, reconnecting";
const char kRejoined[] = "Rejoin the channel successfully";
const char kLost[] = "Lost connection from the channel";
const char kTimeOut[] = "stream message time out";

// One scenario's world: its namespace, testnet and demos.
class World {
 public:
  bool Create() {
    if (!ns_.Create(milliseconds(10000))) return false;
    return true;
  }
  bool StartTestnet(const std::vector<std::string> &extra = {}) {
    return e2e::StartTestnet(tn_, ns_, dir_.Path(), kControlPort, extra);
  }
  struct Demo {
    uint32_t uid;
    Child c;
    e2e::TempDir dir;
  };
  Demo &StartDemo(uint32_t uid, std::vector<std::string> extra = {}) {
    demos_.push_back(std::make_unique<Demo>());
    Demo &d = *demos_.back();
    d.uid = uid;
    std::vector<std::string> argv = {kDemo, "-i", "app", "-c", "room", "-u", std::to_string(uid)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    EXPECT_TRUE(d.c.Start(ns_.Inside(argv), d.dir.Path())) << d.c.Error();
    return d;
  }
  // "ok", or what went wrong.
  std::string Control(const std::string &cmd) {
    std::string r = e2e::UdpRequest(ns_.Pid(), kControlPort, cmd, milliseconds(5000));
    return r.empty() ? "no answer to " + cmd : r;
  }
  // Stops every demo still running with SIGINT; each must end cleanly.
  void StopAll() {
    for (auto &d : demos_) {
      if (!e2e::WaitSignalCaught(d->c.Pid(), SIGINT, kWait)) continue;  // ended already
      d->c.Signal(SIGINT);
    }
    for (auto &d : demos_) EXPECT_EQ(d->c.Wait(kWait), 0) << Dump(*d);
  }
  static std::string Dump(Demo &d) {
    return "--- demo " + std::to_string(d.uid) + " stdout:\n" + d.c.Out() + "--- stderr:\n" +
           d.c.Err().substr(0, 4000);
  }

 private:
  e2e::Netns ns_;
  e2e::TempDir dir_;
  Child tn_;
  std::vector<std::unique_ptr<Demo>> demos_;
};

using Demo = World::Demo;

bool WaitJoin(Demo &d) {
  return d.c.WaitForLine("] Join the channel room successfully, uid " + std::to_string(d.uid),
                         kStart);
}

// The counters of the messages a demo printed, in print order.
std::vector<int> Counters(const Child &c) {
  std::vector<int> v;
  for (const auto &l : c.OutLines()) {
    size_t at = l.find(kMessage);
    if (at != std::string::npos) v.push_back(atoi(l.c_str() + at + sizeof(kMessage) - 1));
  }
  return v;
}

// Counters of the sends the sender saw refused ("count[N]" is printed after the increment).
std::set<int> Refused(const Child &c) {
  std::set<int> s;
  for (const auto &l : c.OutLines()) {
    size_t at = l.find("zeltu_rtc_send_stream_message count[");
    if (at != std::string::npos) s.insert(atoi(l.c_str() + at + 37) - 1);
  }
  return s;
}

// Index of the first line holding text in [from, to), or -1.
int LineOf(const Child &c, const std::string &text, int from = 0, int to = 1 << 30) {
  auto lines = c.OutLines();
  for (size_t i = (size_t)from; i < lines.size() && (int)i < to; i++)
    if (lines[i].find(text) != std::string::npos) return (int)i;
  return -1;
}

// Waits until the demo has printed n more messages.
bool WaitMessages(Child &c, int n) {
  for (int i = 0; i < n; i++)
    if (!c.WaitForLine(kMessage, kWait)) return false;
  return true;
}

void ExpectIncreasing(const std::vector<int> &v, const std::string &who) {
  for (size_t i = 1; i < v.size(); i++)
    if (v[i] <= v[i - 1]) {
      ADD_FAILURE() << who << ": message " << v[i] << " after " << v[i - 1];
      return;
    }
}

// No gap but over the sends the sender saw refused.
void ExpectNoGap(const std::vector<int> &v, const std::set<int> &refused, const std::string &who) {
  for (size_t i = 1; i < v.size(); i++)
    for (int k = v[i - 1] + 1; k < v[i]; k++)
      if (!refused.count(k)) {
        ADD_FAILURE() << who << ": message " << k << " missing between " << v[i - 1] << " and "
                      << v[i];
        return;
      }
}

// Both demos join and see each other, then print the other's messages in order.
void TwoWay(World &w, const std::vector<std::string> &stream) {
  std::vector<std::string> args = {"--pps", "20"};
  args.insert(args.end(), stream.begin(), stream.end());
  Demo &a = w.StartDemo(1001, args);
  Demo &b = w.StartDemo(1002, args);
  ASSERT_TRUE(WaitJoin(a)) << World::Dump(a);
  ASSERT_TRUE(WaitJoin(b)) << World::Dump(b);
  EXPECT_TRUE(a.c.WaitForLine(Joined(1002), kWait)) << World::Dump(a);
  EXPECT_TRUE(b.c.WaitForLine(Joined(1001), kWait)) << World::Dump(b);
  EXPECT_TRUE(WaitMessages(a.c, 30)) << World::Dump(a);
  EXPECT_TRUE(WaitMessages(b.c, 30)) << World::Dump(b);
  w.StopAll();
  for (Demo *d : {&a, &b}) {
    const Demo &other = d == &a ? b : a;
    int joined = LineOf(d->c, Joined(other.uid)), first = LineOf(d->c, kMessage);
    EXPECT_GE(joined, 0);
    EXPECT_LT(joined, first) << "a message before the sender was seen: " << World::Dump(*d);
    ExpectIncreasing(Counters(d->c), "demo " + std::to_string(d->uid));
  }
}

void Unordered(World &w) { TwoWay(w, {}); }
void Ordered(World &w) { TwoWay(w, {"--ordered"}); }

// Every tenth message toward 1002 is lost on the way; NAKs and resends fill every gap.
void ReliableWithLoss(World &w) {
  Demo &a = w.StartDemo(1001, {"--pps", "20", "--ordered", "--reliable"});
  Demo &b = w.StartDemo(1002, {"-R"});
  ASSERT_TRUE(WaitJoin(b)) << World::Dump(b);
  ASSERT_TRUE(b.c.WaitForLine(Joined(1001), kWait)) << World::Dump(b);
  ASSERT_TRUE(WaitMessages(b.c, 60)) << World::Dump(b);
  w.StopAll();
  std::vector<int> got = Counters(b.c);
  ExpectIncreasing(got, "demo 1002");
  ExpectNoGap(got, Refused(a.c), "demo 1002");
  EXPECT_GE(got.size(), 60u);
  // The loss really happened: a tenth of a's messages, at least 6.
  const std::string stats = w.Control("stats");
  unsigned relayed = 0, impaired = 0;
  EXPECT_EQ(sscanf(stats.c_str(), "relayed %u impaired %u", &relayed, &impaired), 2) << stats;
  EXPECT_GE(impaired, 6u) << stats;
  EXPECT_EQ(LineOf(b.c, kTimeOut), -1) << World::Dump(b);
}

// Copies duplicated and swapped on the way to 1002: an ordered stream still delivers each
// message once, in order.
void OrderedDuplicatedAndReordered(World &w) {
  Demo &a = w.StartDemo(1001, {"--pps", "20", "--ordered"});
  Demo &b = w.StartDemo(1002, {"-R"});
  ASSERT_TRUE(b.c.WaitForLine(Joined(1001), kWait)) << World::Dump(b);
  ASSERT_TRUE(WaitMessages(b.c, 40)) << World::Dump(b);
  w.StopAll();
  std::vector<int> got = Counters(b.c);
  ExpectIncreasing(got, "demo 1002");
  ExpectNoGap(got, Refused(a.c), "demo 1002");
}

// One message and all its resends lost: the receiver gives it up after 5 s with 626, and
// the messages after it come through.
void ReliableMessageLost(World &w) {
  Demo &a = w.StartDemo(1001, {"--pps", "20", "--ordered", "--reliable"});
  Demo &b = w.StartDemo(1002, {"-R"});
  ASSERT_TRUE(WaitJoin(b)) << World::Dump(b);
  ASSERT_TRUE(WaitMessages(b.c, 5)) << World::Dump(b);
  const int last = Counters(b.c).back();
  // Stream 0xc001 (the channel's first stream, ordered and reliable); seq = counter + 1.
  const int lost = last + 40;
  ASSERT_EQ(w.Control("drop-seq 1001 49153 " + std::to_string(lost + 1)), "ok");
  const auto t0 = Clock::now();
  std::string line;
  ASSERT_TRUE(b.c.WaitForLine(kTimeOut, kWait, &line)) << World::Dump(b);
  EXPECT_GE(Clock::now() - t0, milliseconds(5000)) << "given up before its 5 s";
  EXPECT_NE(line.find("missed: 1,"), std::string::npos) << line;
  EXPECT_TRUE(WaitMessages(b.c, 20)) << "sending goes on: " << World::Dump(b);
  w.StopAll();
  std::vector<int> got = Counters(b.c);
  ExpectIncreasing(got, "demo 1002");
  std::set<int> refused = Refused(a.c);
  if (refused.count(lost)) {
    std::cout << "note: the sender's own send of " << lost << " failed; nothing to give up\n";
    return;
  }
  refused.insert(lost);
  ExpectNoGap(got, refused, "demo 1002");
  EXPECT_TRUE(std::find(got.begin(), got.end(), lost) == got.end());
  EXPECT_GT(got.back(), lost + 20);
}

// Nothing relayed to the receiver for 8 s, longer than a silent reliable stream is kept, while
// both stay joined: the receiver asks for what it missed once traffic flows again, and every
// message comes through in order (the sender still holds them all).
void ReliableAcrossAnOutage(World &w) {
  Demo &a = w.StartDemo(1001, {"--pps", "20", "--ordered", "--reliable"});
  Demo &b = w.StartDemo(1002, {"-R"});
  ASSERT_TRUE(WaitJoin(b)) << World::Dump(b);
  ASSERT_TRUE(WaitMessages(b.c, 10)) << World::Dump(b);
  ASSERT_EQ(w.Control("withhold 1002 8000"), "ok");
  const int before = Counters(b.c).back();
  // 8 s at 20 a second, then the ones that follow.
  ASSERT_TRUE(WaitMessages(b.c, 160 + 40)) << World::Dump(b);
  w.StopAll();
  std::vector<int> got = Counters(b.c);
  ExpectIncreasing(got, "demo 1002");
  ExpectNoGap(got, Refused(a.c), "demo 1002");
  EXPECT_GT(got.back(), before + 160);
  EXPECT_EQ(LineOf(b.c, kTimeOut), -1) << World::Dump(b);
  EXPECT_EQ(LineOf(b.c, kReconnecting), -1) << "the outage was to last one way only";
  const std::string stats = w.Control("stats");
  unsigned relayed = 0, impaired = 0;
  EXPECT_EQ(sscanf(stats.c_str(), "relayed %u impaired %u", &relayed, &impaired), 2) << stats;
  EXPECT_GE(impaired, 100u) << stats;
}

// A receive-only demo sends no messages; its state broadcasts make it seen within 3 s.
void ReceiveOnlyPeerSeen(World &w) {
  Demo &a = w.StartDemo(1001, {"--pps", "20"});
  ASSERT_TRUE(WaitJoin(a)) << World::Dump(a);
  Demo &b = w.StartDemo(1002, {"-R"});
  ASSERT_TRUE(WaitJoin(b)) << World::Dump(b);
  EXPECT_TRUE(a.c.WaitForLine(Joined(1002), milliseconds(3000))) << World::Dump(a);
  EXPECT_TRUE(WaitMessages(b.c, 5)) << World::Dump(b);
  w.StopAll();
}

// SIGINT: the demo leaves with its quit notice, which the other reports as reason 0.
void LeaveOnSigint(World &w) {
  Demo &a = w.StartDemo(1001, {"--pps", "20"});
  Demo &b = w.StartDemo(1002, {"--pps", "20"});
  ASSERT_TRUE(b.c.WaitForLine(Joined(1001), kWait)) << World::Dump(b);
  ASSERT_TRUE(e2e::WaitSignalCaught(a.c.Pid(), SIGINT, kWait));
  ASSERT_TRUE(a.c.Signal(SIGINT));
  EXPECT_EQ(a.c.Wait(kWait), 0) << World::Dump(a);
  EXPECT_TRUE(b.c.WaitForLine(Left(1001, 0), kWait)) << World::Dump(b);
  w.StopAll();
}

// 5 s without the edge server: the frozen demo reconnects and rejoins; 5 s is too short for
// the other to take it offline.
void FrozenFiveSeconds(World &w) {
  Demo &a = w.StartDemo(1001, {"--pps", "20"});
  Demo &b = w.StartDemo(1002, {"--pps", "20"});
  ASSERT_TRUE(b.c.WaitForLine(Joined(1001), kWait)) << World::Dump(b);
  ASSERT_TRUE(a.c.WaitForLine(Joined(1002), kWait)) << World::Dump(a);
  ASSERT_EQ(w.Control("freeze 1001 5000"), "ok");
  EXPECT_TRUE(a.c.WaitForLine(kReconnecting, kWait)) << World::Dump(a);
  EXPECT_TRUE(a.c.WaitForLine(kRejoined, kWait)) << World::Dump(a);
  const int rejoined_at = (int)b.c.OutLines().size();
  EXPECT_TRUE(WaitMessages(b.c, 10)) << World::Dump(b);
  // What b printed before the shutdown (a's leaving then is reported as it should be).
  const int end = (int)b.c.OutLines().size();
  w.StopAll();
  EXPECT_EQ(LineOf(b.c, "Remote user \"1001\" has left", 0, end), -1) << World::Dump(b);
  EXPECT_EQ(LineOf(b.c, Joined(1001), LineOf(b.c, Joined(1001)) + 1, end), -1) << World::Dump(b);
  EXPECT_GE(LineOf(b.c, kMessage, rejoined_at, end), 0);
  EXPECT_EQ(LineOf(a.c, kLost), -1) << World::Dump(a);
}

// Over 20 s without the edge server: the other takes the frozen demo offline (reason 1) and
// sees it join again once it has rejoined.
void FrozenOverTwentySeconds(World &w) {
  Demo &a = w.StartDemo(1001, {"--pps", "20"});
  Demo &b = w.StartDemo(1002, {"-R"});
  ASSERT_TRUE(b.c.WaitForLine(Joined(1001), kWait)) << World::Dump(b);
  ASSERT_EQ(w.Control("freeze 1001 24000"), "ok");
  EXPECT_TRUE(a.c.WaitForLine(kReconnecting, kWait)) << World::Dump(a);
  EXPECT_TRUE(b.c.WaitForLine(Left(1001, 1), milliseconds(40000))) << World::Dump(b);
  EXPECT_TRUE(a.c.WaitForLine(kRejoined, milliseconds(40000))) << World::Dump(a);
  EXPECT_TRUE(b.c.WaitForLine(Joined(1001), kWait)) << World::Dump(b);
  EXPECT_TRUE(WaitMessages(b.c, 5)) << World::Dump(b);
  w.StopAll();
}

// A connection reset pushed by the edge server: the demo rejoins, the other keeps it.
void PushedReset(World &w) {
  Demo &a = w.StartDemo(1001, {"--pps", "20"});
  Demo &b = w.StartDemo(1002, {"-R"});
  ASSERT_TRUE(b.c.WaitForLine(Joined(1001), kWait)) << World::Dump(b);
  ASSERT_EQ(w.Control("reset 1001"), "ok");
  EXPECT_TRUE(a.c.WaitForLine(kRejoined, kWait)) << World::Dump(a);
  const int rejoined_at = (int)b.c.OutLines().size();
  EXPECT_TRUE(WaitMessages(b.c, 10)) << World::Dump(b);
  const int end = (int)b.c.OutLines().size();
  w.StopAll();
  EXPECT_GE(LineOf(b.c, kMessage, rejoined_at, end), 0);
  EXPECT_EQ(LineOf(b.c, "Remote user \"1001\" has left", 0, end), -1) << World::Dump(b);
  EXPECT_EQ(LineOf(b.c, Joined(1001), LineOf(b.c, Joined(1001)) + 1, end), -1) << World::Dump(b);
}

// 199 synthetic members join first, each with one message; then a second demo joins as the
// 201st member and sends: the first demo sees every member join and gets the newcomer's
// messages, and a synthetic member's later messages too.
void TwoHundredMembers(World &w) {
  Demo &a = w.StartDemo(1001, {"-R"});
  ASSERT_TRUE(WaitJoin(a)) << World::Dump(a);
  ASSERT_EQ(w.Control("members 1001 3001 199"), "ok");
  ASSERT_TRUE(a.c.WaitForLine(Joined(3199), kWait)) << World::Dump(a);
  w.StartDemo(1002, {"--pps", "20", "--send_size", "64"});
  ASSERT_TRUE(a.c.WaitForLine(Joined(1002), kWait)) << World::Dump(a);
  std::string line;
  for (int i = 0; i < 10; i++)
    ASSERT_TRUE(a.c.WaitForLine("length: 64", kWait, &line)) << World::Dump(a);
  ASSERT_EQ(w.Control("say 3199 3"), "ok");
  ASSERT_TRUE(a.c.WaitForLine("message :4, length: 25", kWait)) << World::Dump(a);
  // What a printed before the shutdown (the other demo's leaving may come after).
  const int end = (int)a.c.OutLines().size();
  w.StopAll();
  for (uint32_t uid = 3001; uid <= 3199; uid++)
    EXPECT_GE(LineOf(a.c, Joined(uid), 0, end), 0) << uid;
  EXPECT_EQ(LineOf(a.c, "error", 0, end), -1) << World::Dump(a);
  EXPECT_EQ(LineOf(a.c, "has left", 0, end), -1) << World::Dump(a);
}

struct Scenario {
  const char *name;
  std::vector<std::string> testnet_args;
  std::function<void(World &)> run;
};

const std::vector<Scenario> &Scenarios() {
  static const std::vector<Scenario> v = {
      {"Unordered", {}, Unordered},
      {"Ordered", {}, Ordered},
      {"OrderedReliableEveryTenthTowardOneSideLost", {"--drop-every", "1002:10"}, ReliableWithLoss},
      {"OrderedReliableMessageAndResendsLost", {}, ReliableMessageLost},
      {"OrderedReliableAcrossAnEightSecondOutage", {}, ReliableAcrossAnOutage},
      {"OrderedDuplicatedAndReordered",
       {"--dup-every", "1002:3", "--reorder-every", "1002:4"},
       OrderedDuplicatedAndReordered},
      {"ReceiveOnlyPeerSeenWithinThreeSeconds", {}, ReceiveOnlyPeerSeen},
      {"SigintLeavesWithReasonZero", {}, LeaveOnSigint},
      {"FrozenFiveSecondsRejoins", {}, FrozenFiveSeconds},
      {"FrozenOverTwentySecondsDroppedAndBack", {}, FrozenOverTwentySeconds},
      {"TwoHundredMembers", {}, TwoHundredMembers},
  };
  return v;
}

void RunScenario(const Scenario &s) {
  SCOPED_TRACE(s.name);
  const auto t0 = Clock::now();
  World w;
  ASSERT_TRUE(w.Create());
  ASSERT_TRUE(w.StartTestnet(s.testnet_args));
  s.run(w);
  std::cout << "scenario " << s.name << " ran "
            << std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count() << " ms\n";
}

bool HaveNamespace() {
  World probe;
  return probe.Create();
}

// E2E_SCENARIO=name runs one scenario alone.
TEST(DemoRelay, ScenariosInParallel) {
  if (!HaveNamespace())
    GTEST_SKIP() << "no private network namespace here: the scenarios need one each";
  const char *only = getenv("E2E_SCENARIO");
  std::vector<std::thread> threads;
  for (const Scenario &s : Scenarios())
    if (!only || s.name == std::string(only)) threads.emplace_back([&s] { RunScenario(s); });
  for (auto &t : threads) t.join();
}

// A test of its own: a fault here (the demo ending) should not hide the other scenarios.
TEST(DemoRelay, PushedConnectionResetRejoins) {
  if (!HaveNamespace()) GTEST_SKIP() << "no private network namespace here";
  RunScenario({"PushedConnectionResetRejoins", {}, PushedReset});
}

}  // namespace
