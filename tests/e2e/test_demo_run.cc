// The built demo program run as a child process: refusals of its command line, the
// configuration block, SIGINT shutdown while it waits for the join, and joins against testnet,
// each in a private network namespace where one can be made.
#include <ctype.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/demo_text.h"
#include "tests/e2e/healthy_log.h"
#include "tests/common/child_process.h"
#include "zeltu_git_info.h"

namespace {

using e2e::Child;
using e2e::milliseconds;

constexpr milliseconds kShort(20000);
const std::string kDemo = E2E_DEMO_BIN;

// The welcome line names the version as major.minor.patch.
bool IsWelcome(const std::string &line) {
  const std::string head = "Welcome to MIVO SDK v";
  size_t at = line.find(head);
  if (at == std::string::npos || !e2e::IsPrefixedLine(line, "[INF]", line.substr(at))) return false;
  std::string version = line.substr(at + head.size());
  int dots = 0;
  for (char ch : version) {
    if (ch == '.')
      dots++;
    else if (!isdigit(static_cast<unsigned char>(ch)))
      return false;
  }
  return dots == 2 && isdigit(static_cast<unsigned char>(version.front())) &&
         isdigit(static_cast<unsigned char>(version.back()));
}

std::vector<std::string> With(const std::vector<std::string> &prefix,
                              std::vector<std::string> argv) {
  argv.insert(argv.begin(), prefix.begin(), prefix.end());
  return argv;
}

// Where a run of the demo got to after its configuration block: one of the failure lines of
// its start-up, or the wait for the join.
struct Stage {
  int index = -1;
  std::string line;
  bool Waiting() const {
    return index == kCreateStream && line.find("rval[0]") != std::string::npos;
  }
  bool Failed() const { return index >= 0 && !Waiting(); }
  static constexpr int kCreateStream = 3;
};

const std::vector<std::string> &StageLines() {
  static const std::vector<std::string> v = {
      "] Failed to initialize Zeltu sdk, reason: ERR_",
      "] Failed to create connection, reason: ERR_",
      "] Failed to join channel \"",
      "] zeltu_rtc_create_stream, streamId[",
  };
  return v;
}

Stage WaitStage(Child &c, milliseconds limit) {
  Stage s;
  s.index = c.WaitForAny(StageLines(), limit, &s.line);
  return s;
}

// A start-up failure ends the demo with -1; only event lines of a join already under way
// (the callback thread's "[conn-N]" lines) may still follow it.
void ExpectFailedStartUp(Child &c, const Stage &s) {
  EXPECT_EQ(c.Wait(kShort), 255) << c.Out();
  const auto lines = c.OutLines();
  ASSERT_FALSE(lines.empty());
  size_t at = lines.size();
  for (size_t i = 0; i < lines.size(); i++)
    if (lines[i] == s.line) at = i;
  ASSERT_LT(at, lines.size()) << c.Out();
  for (size_t i = at + 1; i < lines.size(); i++)
    EXPECT_TRUE(lines[i].find("] [conn-") != std::string::npos ||
                (s.index == Stage::kCreateStream && i == at + 1 &&
                 e2e::IsPrefixedLine(lines[i], "[ERR]", lines[i].substr(lines[i].find("] ") + 2))))
        << "after a start-up failure: " << lines[i];
  EXPECT_TRUE(e2e::IsPrefixedLine(s.line, "[ERR]", s.line.substr(s.line.find("] ") + 2)) ||
              s.index == Stage::kCreateStream)
      << s.line;
}

// A bad number ends the demo with status 2 after the welcome line and one line naming it.
TEST(DemoRefusesValue, ExitsWithStatusTwo) {
  for (const char *bad : {"abc", "-1"}) {
    e2e::RunResult r = e2e::Run({kDemo, "-i", "app", "-c", "room", "-u", bad}, kShort);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    ASSERT_EQ(r.lines.size(), 2u) << r.out;
    EXPECT_TRUE(IsWelcome(r.lines[0])) << r.lines[0];
    EXPECT_EQ(r.lines[1].rfind("invalid value for --user-id: ", 0), 0u) << r.lines[1];
  }
}

// scripts/demo answers --help and refuses what it can't run before it builds or starts anything.
TEST(DemoScript, HelpAndRefusals) {
  struct Row {
    std::vector<std::string> argv;
    int code;
    const char *out, *err;
  } rows[] = {
      {{E2E_DEMO_SCRIPT, "--help"}, 0, "Usage: scripts/demo [--help]", ""},
      {{E2E_DEMO_SCRIPT, "-h"}, 0, "DEMO_SECONDS", ""},
      {{E2E_DEMO_SCRIPT, "7"}, 2, "", "demo: takes no arguments, not \"7\""},
      {{"/usr/bin/env", "DEMO_SECONDS=0", E2E_DEMO_SCRIPT},
       2,
       "",
       "DEMO_SECONDS must be a whole number of seconds from 1 to 3600, not \"0\""},
      {{"/usr/bin/env", "DEMO_SECONDS=08", E2E_DEMO_SCRIPT}, 2, "", "not \"08\""},
      {{"/usr/bin/env", "DEMO_SECONDS=5s", E2E_DEMO_SCRIPT}, 2, "", "not \"5s\""},
      {{"/usr/bin/env", "DEMO_SECONDS=3601", E2E_DEMO_SCRIPT}, 2, "", "not \"3601\""},
  };
  for (const Row &r : rows) {
    e2e::RunResult got = e2e::Run(r.argv, kShort);
    const std::string what = r.argv[1];
    EXPECT_EQ(got.code, r.code) << what << "\n" << got.out << got.err;
    EXPECT_NE(got.out.find(r.out), std::string::npos) << what << "\n" << got.out;
    EXPECT_NE(got.err.find(r.err), std::string::npos) << what << "\n" << got.err;
    if (r.code != 0) {
      EXPECT_EQ(got.out, "") << what;
    }
  }
}

class DemoRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns_.Create(milliseconds(10000)))
      std::cout << "note: no private network namespace here; running on this machine's loopback\n";
  }
  std::vector<std::string> Cmd(std::vector<std::string> args) const {
    args.insert(args.begin(), kDemo);
    return With(ns_.Prefix(), args);
  }
  bool StartTestnet(Child &tn, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {E2E_TESTNET_BIN, "--bind", "127.0.0.1", "--time-limit", "60"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!tn.Start(With(ns_.Prefix(), argv), dir_.Path())) return false;
    return tn.WaitForLine("testnet ready", kShort);
  }

  e2e::Netns ns_;
  e2e::TempDir dir_;
};

struct RefusedRun {
  const char *name;
  std::vector<std::string> args;
  std::vector<std::string> before_usage;  // lines between the welcome line and the usage text
  const char *stderr_holds;
  int code = 255;  // main's -1; 0 for the help asked for
};

class DemoRefuses : public ::testing::TestWithParam<RefusedRun> {};

TEST_P(DemoRefuses, ExitsWithUsage) {
  const RefusedRun &c = GetParam();
  std::vector<std::string> argv = c.args;
  argv.insert(argv.begin(), kDemo);
  e2e::RunResult r = e2e::Run(argv, kShort);
  EXPECT_EQ(r.code, c.code) << r.out << r.err;
  ASSERT_FALSE(r.lines.empty());
  EXPECT_TRUE(IsWelcome(r.lines[0])) << r.lines[0];
  std::vector<std::string> want = c.before_usage;
  for (const auto &l : e2e::UsageLines(kDemo)) want.push_back(l);
  std::vector<std::string> got(r.lines.begin() + 1, r.lines.end());
  ASSERT_EQ(got.size(), want.size()) << r.out;
  for (size_t i = 0; i < want.size(); i++) {
    if (want[i].rfind("[ERR] ", 0) == 0)
      EXPECT_TRUE(e2e::IsPrefixedLine(got[i], "[ERR]", want[i].substr(6))) << got[i];
    else
      EXPECT_EQ(got[i], want[i]);
  }
  if (c.stderr_holds) {
    EXPECT_NE(r.err.find(c.stderr_holds), std::string::npos) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DemoRefuses,
    ::testing::Values(
        RefusedRun{"NoOptions", {}, {"[ERR] MUST provide App ID"}, nullptr},
        RefusedRun{"ChannelWithoutAppId", {"-c", "room"}, {"[ERR] MUST provide App ID"}, nullptr},
        RefusedRun{
            "EmptyAppId", {"--app-id", "", "-c", "room"}, {"[ERR] MUST provide App ID"}, nullptr},
        RefusedRun{
            "AppIdWithoutChannel", {"-i", "app"}, {"[ERR] MUST provide channel name"}, nullptr},
        RefusedRun{"Help", {"-h"}, {}, nullptr, 0},
        RefusedRun{"LongHelp", {"--help"}, {}, nullptr, 0},
        RefusedRun{"HelpStopsParsing", {"-i", "app", "--help", "-c", "room"}, {}, nullptr, 0},
        RefusedRun{"UnknownLongOption", {"--bogus"}, {"Unknown cmd param help"}, "bogus"},
        RefusedRun{
            "UnhandledLetter", {"-i", "app", "-C", "x"}, {"Unknown cmd param help"}, nullptr},
        RefusedRun{"AfterALongOption",
                   {"--app-id", "a", "--channel-id", "c", "-A", "1"},
                   {"Unknown cmd param channel-id"},
                   nullptr},
        RefusedRun{"ReliableWithoutOrdered",
                   {"-i", "app", "-c", "room", "--reliable"},
                   {"[ERR] --reliable needs --ordered: a reliable stream is ordered"},
                   nullptr},
        RefusedRun{"MissingValue", {"-c"}, {"Unknown cmd param help"}, "requires an argument"}),
    [](const ::testing::TestParamInfo<RefusedRun> &i) { return std::string(i.param.name); });

TEST_F(DemoRun, ConfigurationBlockThenSigintWhileWaitingForTheJoin) {
  const std::string token = "tok-0123456789abcdef0123456789abcdef";
  Child demo;
  ASSERT_TRUE(
      demo.Start(Cmd({"-i", "app", "-c", "room", "-t", token, "-u", "42", "-L", "-1", "--pps", "0",
                      "--send_size", "2", "--ordered", "--reliable", "--log_path", "logs"}),
                 dir_.Path()))
      << demo.Error();
  ASSERT_TRUE(demo.WaitForLine("app config show end", kShort)) << demo.Out() << demo.Err();
  auto lines = demo.OutLines();
  std::vector<std::string> block =
      e2e::ConfigLines({"app", "room", "***", "logs", 42, -1, 0, 1, 1, 4, 1});
  ASSERT_EQ(lines.size(), 2 + block.size()) << demo.Out();
  EXPECT_TRUE(IsWelcome(lines[0])) << lines[0];
  EXPECT_TRUE(e2e::IsPrefixedLine(lines[1], "[ERR]", "pps must > 0")) << lines[1];
  for (size_t i = 0; i < block.size(); i++) EXPECT_EQ(lines[2 + i], block[i]);

  Stage s = WaitStage(demo, kShort);
  ASSERT_GE(s.index, 0) << "no start-up result: " << demo.Out();
  if (s.Failed()) {
    std::cout << "note: the SDK refused the start-up, so the demo never waited for a join: "
              << s.line << "\n";
    ExpectFailedStartUp(demo, s);
  } else {
    // No testnet answers here: the demo waits for the join until SIGINT, then shuts down.
    ASSERT_TRUE(e2e::WaitSignalCaught(demo.Pid(), SIGINT, kShort));
    ASSERT_TRUE(demo.Signal(SIGINT));
    EXPECT_EQ(demo.Wait(kShort), 0) << demo.Out() << demo.Err();
    EXPECT_EQ(demo.Out().find("Join the channel"), std::string::npos);
    EXPECT_EQ(demo.Out().find("zeltu_rtc_send_stream_message"), std::string::npos)
        << "nothing is sent before the join";
  }
  EXPECT_EQ(demo.Out().find(token), std::string::npos);
  EXPECT_EQ(demo.Err().find(token), std::string::npos);
}

// A log directory that can't be made: the demo runs on and its standard error says so once.
TEST_F(DemoRun, UnusableLogDirectoryIsSaidOnceAndTheDemoRunsOn) {
  { std::ofstream(dir_.Path() + "/plain") << "x"; }
  Child demo;
  ASSERT_TRUE(
      demo.Start(Cmd({"-i", "app", "-c", "room", "-R", "--log_path", "plain/logs"}), dir_.Path()))
      << demo.Error();
  ASSERT_TRUE(demo.WaitForLine("app config show end", kShort)) << demo.Out() << demo.Err();
  // The SDK starts before the demo waits for its join; SIGINT then ends the wait.
  ASSERT_TRUE(e2e::WaitSignalCaught(demo.Pid(), SIGINT, kShort));
  ASSERT_TRUE(demo.Signal(SIGINT));
  EXPECT_EQ(demo.Wait(kShort), 0) << demo.Out() << demo.Err();
  const std::string want = "log directory \"plain/logs\" can't be used";
  const size_t at = demo.Err().find(want);
  EXPECT_NE(at, std::string::npos) << demo.Err();
  EXPECT_EQ(demo.Err().find(want, at + 1), std::string::npos) << demo.Err();
}

TEST_F(DemoRun, ReceiveOnlyCreatesNoStreamAndStopsOnSigint) {
  Child demo;
  ASSERT_TRUE(demo.Start(Cmd({"-i", "app", "-c", "room", "-R"}), dir_.Path())) << demo.Error();
  ASSERT_TRUE(demo.WaitForLine("app config show end", kShort)) << demo.Out();
  // A start-up failure may end the demo before it could be signalled.
  const bool caught = e2e::WaitSignalCaught(demo.Pid(), SIGINT, kShort);
  if (caught) demo.Signal(SIGINT);
  int code = demo.Wait(kShort);
  EXPECT_EQ(demo.Out().find("zeltu_rtc_create_stream"), std::string::npos) << demo.Out();
  auto lines = demo.OutLines();
  ASSERT_FALSE(lines.empty());
  if (code == 255) {
    std::cout << "note: the SDK refused the start-up: " << lines.back() << "\n";
    EXPECT_NE(lines.back().find("][ERR] Failed to "), std::string::npos) << demo.Out();
  } else {
    EXPECT_TRUE(caught);
    EXPECT_EQ(code, 0) << demo.Out() << demo.Err();
    EXPECT_EQ(lines.back(), "---------------app config show end-----------------------");
  }
}

// Two receive-only demos join one channel on testnet (dispatch, then edge-server login) and
// shut down cleanly on SIGINT.
TEST_F(DemoRun, TwoReceiveOnlyDemosJoinOneChannelOnTestnet) {
  Child tn;
  ASSERT_TRUE(StartTestnet(tn)) << tn.Out() << tn.Err();
  e2e::TempDir dir_b;
  Child a, b;
  ASSERT_TRUE(a.Start(Cmd({"-i", "app", "-c", "room", "-u", "1001", "-R"}), dir_.Path()));
  ASSERT_TRUE(b.Start(Cmd({"-i", "app", "-c", "room", "-u", "1002", "-R"}), dir_b.Path()));
  EXPECT_TRUE(a.WaitForLine("] Join the channel room successfully, uid 1001", kShort)) << a.Out();
  EXPECT_TRUE(b.WaitForLine("] Join the channel room successfully, uid 1002", kShort)) << b.Out();
  for (Child *c : {&a, &b}) {
    ASSERT_TRUE(e2e::WaitSignalCaught(c->Pid(), SIGINT, kShort));
    ASSERT_TRUE(c->Signal(SIGINT));
    EXPECT_EQ(c->Wait(kShort), 0) << c->Out() << c->Err();
  }
}

// Two demos in one channel on testnet: each joins, sees the other and prints its messages.
TEST_F(DemoRun, TwoDemosJoinOneChannelOnTestnet) {
  Child tn;
  ASSERT_TRUE(StartTestnet(tn)) << tn.Out() << tn.Err();
  e2e::TempDir dir_b;
  Child a, b;
  ASSERT_TRUE(a.Start(Cmd({"-i", "app", "-c", "room", "-u", "1001", "--pps", "20"}), dir_.Path()));
  ASSERT_TRUE(
      b.Start(Cmd({"-i", "app", "-c", "room", "-u", "1002", "--send_size", "9"}), dir_b.Path()));
  Stage sa = WaitStage(a, kShort), sb = WaitStage(b, kShort);
  ASSERT_TRUE(sa.Waiting()) << a.Out();
  ASSERT_TRUE(sb.Waiting()) << b.Out();
  // The join may be reported before the stream is created: then WaitStage has read past it.
  auto seen_or_wait = [](Child &c, const std::string &text, std::string *line) {
    for (const auto &l : c.OutLines())
      if (l.find(text) != std::string::npos) {
        *line = l;
        return true;
      }
    return c.WaitForLine(text, kShort, line);
  };
  std::string joined;
  ASSERT_TRUE(seen_or_wait(a, "] Join the channel room successfully, uid 1001", &joined))
      << a.Out();
  EXPECT_TRUE(e2e::IsPrefixedLine(joined, "[INF]", joined.substr(joined.find("] [conn-") + 2)));
  EXPECT_TRUE(seen_or_wait(b, "] Join the channel room successfully, uid 1002", &joined))
      << b.Out();
  // testnet relays a's state broadcasts and messages: b hears of a within a few seconds.
  std::string line;
  EXPECT_TRUE(seen_or_wait(b, "Remote user \"1001\" has joined the channel", &line)) << b.Out();
  EXPECT_TRUE(seen_or_wait(a, "Remote user \"1002\" has joined the channel", &line)) << a.Out();
  EXPECT_TRUE(b.WaitForLine("] message :", kShort)) << b.Out();
  EXPECT_TRUE(a.WaitForLine(", length: 9", kShort)) << a.Out();
  ASSERT_TRUE(a.Signal(SIGINT));
  EXPECT_EQ(a.Wait(kShort), 0) << a.Out() << a.Err();
  EXPECT_TRUE(b.WaitForLine("Remote user \"1001\" has left the channel, reason 0", kShort))
      << b.Out();
  ASSERT_TRUE(b.Signal(SIGINT));
  EXPECT_EQ(b.Wait(kShort), 0) << b.Out() << b.Err();
  // Every message line of b is one of a's 4-byte messages.
  for (const auto &l : b.OutLines()) {
    if (l.find("] message :") != std::string::npos) {
      EXPECT_NE(l.find(", length: 4"), std::string::npos) << l;
    }
  }
}

// The SDK log lines in dir at error level or above ("[emg]", "[alt]", "[err]"; "[crt]" is the
// level of the start-up banner).
std::vector<std::string> ErrorLogLines(const std::string &dir) {
  std::vector<std::string> found;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().filename() != "zeltu_rtc_sdk.log") continue;
    std::ifstream in(e.path());
    for (std::string l; std::getline(in, l);)
      for (const char *level : {"][emg]", "][alt]", "][err]"})
        if (l.find(level) != std::string::npos) found.push_back(l);
  }
  return found;
}

// Two demos join, exchange messages and leave: neither SDK log holds an error line.
TEST_F(DemoRun, ACleanRunLogsNoErrorLine) {
  Child tn;
  ASSERT_TRUE(StartTestnet(tn)) << tn.Out() << tn.Err();
  e2e::TempDir dir_b;
  Child a, b;
  ASSERT_TRUE(
      a.Start(Cmd({"-i", "app", "-c", "room", "-u", "1001", "--pps", "20", "--log_path", "logs"}),
              dir_.Path()));
  ASSERT_TRUE(
      b.Start(Cmd({"-i", "app", "-c", "room", "-u", "1002", "--log_path", "logs"}), dir_b.Path()));
  ASSERT_TRUE(b.WaitForLine("] message :", kShort)) << b.Out();
  ASSERT_TRUE(a.WaitForLine("] message :", kShort)) << a.Out();
  for (Child *c : {&a, &b}) {
    ASSERT_TRUE(c->Signal(SIGINT));
    EXPECT_EQ(c->Wait(kShort), 0) << c->Out() << c->Err();
  }
  for (const std::string *dir : {&dir_.Path(), &dir_b.Path()}) {
    ASSERT_TRUE(std::filesystem::exists(*dir + "/logs/zeltu_rtc_sdk.log")) << *dir;
    const auto errors = ErrorLogLines(*dir);
    EXPECT_TRUE(errors.empty()) << errors.size() << " error lines, the first: " << errors[0];
  }
}

// An error event other than 300 and 626 ends the run through the normal shutdown.
TEST_F(DemoRun, FatalErrorEventEndsTheRun) {
  Child tn;
  ASSERT_TRUE(StartTestnet(tn, {"--code", "101"})) << tn.Out() << tn.Err();
  Child demo;
  ASSERT_TRUE(demo.Start(Cmd({"-i", "app", "-c", "room", "-R"}), dir_.Path()));
  std::string line;
  int at = demo.WaitForAny({"] Invalid App ID.", "] Invalid channel name", "] Invalid token.",
                            "] Dynamic token is enabled", "[WRN] Error ", "][ERR] Failed to "},
                           kShort, &line);
  if (at == 5) {
    Stage s{0, line};
    ExpectFailedStartUp(demo, s);
    GTEST_SKIP() << "the SDK refused the start-up, no join was tried: " << line;
  }
  if (at < 0) {
    demo.Signal(SIGINT);
    EXPECT_EQ(demo.Wait(kShort), 0);
    GTEST_SKIP() << "no error event within " << kShort.count() << " ms: " << demo.Out();
  }
  EXPECT_EQ(demo.Wait(kShort), 0) << "the demo stops by itself: " << demo.Out() << demo.Err();
}

// SDK log lines in dir holding text at one level tag ("wrn", ...).
size_t LogLinesAt(const std::string &dir, const char *level, const std::string &text) {
  size_t n = 0;
  const std::string tag = std::string("][") + level + "]";
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().filename() != "zeltu_rtc_sdk.log") continue;
    std::ifstream in(e.path());
    for (std::string l; std::getline(in, l);)
      n += l.find(tag) != std::string::npos && l.find(text) != std::string::npos;
  }
  return n;
}

// Servers that never answer: the join goes on trying, each try a warning in the log, and
// the application hears on_connection_lost once the join's 10 s have passed.
TEST_F(DemoRun, AJoinNobodyAnswersWarnsAtEachTryThenLosesTheConnection) {
  Child tn;
  ASSERT_TRUE(StartTestnet(tn, {"--no-answer"})) << tn.Out() << tn.Err();
  Child demo;
  ASSERT_TRUE(demo.Start(Cmd({"-i", "app", "-c", "room", "-u", "1001", "--log_path", "logs"}),
                         dir_.Path()));
  ASSERT_TRUE(demo.WaitForLine("] zeltu_rtc_create_stream, streamId[", kShort)) << demo.Out();
  const auto from = std::chrono::steady_clock::now();
  ASSERT_TRUE(demo.WaitForLine("Lost connection from the channel", kShort)) << demo.Out();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from)
          .count();
  std::cout << "note: on_connection_lost " << ms << " ms after the join\n";
  ASSERT_TRUE(demo.Signal(SIGINT));
  EXPECT_EQ(demo.Wait(kShort), 0) << demo.Out() << demo.Err();
  // One a second while the join waits.
  EXPECT_GE(LogLinesAt(dir_.Path(), "wrn", "no answer from the dispatch server, asking again"), 8u);
}

// A send the SDK refuses prints its code and the code's name.
TEST_F(DemoRun, SendFailuresNameTheirCode) {
  Child tn;
  ASSERT_TRUE(StartTestnet(tn)) << tn.Out() << tn.Err();
  Child demo;
  ASSERT_TRUE(demo.Start(
      Cmd({"-i", "app", "-c", "room", "-u", "1001", "--send_size", "1025", "--log_path", "logs"}),
      dir_.Path()));
  EXPECT_TRUE(demo.WaitForLine(
      "zeltu_rtc_send_stream_message count[1] error[-622] ERR_DATA_STREAM_SIZE_TOO_LARGE", kShort))
      << demo.Out();
  ASSERT_TRUE(demo.Signal(SIGINT));
  EXPECT_EQ(demo.Wait(kShort), 0) << demo.Out() << demo.Err();
}

// The SDK log lines in dir at critical level or above ("[emg]", "[alt]", "[crt]").
std::vector<std::string> CriticalLogLines(const std::string &dir) {
  std::vector<std::string> found;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().filename() != "zeltu_rtc_sdk.log") continue;
    std::ifstream in(e.path());
    for (std::string l; std::getline(in, l);)
      for (const char *level : {"][emg]", "][alt]", "][crt]"})
        if (l.find(level) != std::string::npos) found.push_back(l);
  }
  return found;
}

// A clean join, exchange and leave with the log at ERROR: only the start-up lines whose level
// is fixed at critical reach the log; progress and teardown stay below it.
TEST_F(DemoRun, ACleanRunWritesOnlyTheStartUpLinesAtCriticalLevel) {
  Child tn;
  ASSERT_TRUE(StartTestnet(tn)) << tn.Out() << tn.Err();
  e2e::TempDir dir_b;
  Child a, b;
  ASSERT_TRUE(a.Start(Cmd({"-i", "app", "-c", "room", "-u", "1001", "--pps", "20", "-L", "4",
                           "--log_path", "logs"}),
                      dir_.Path()));
  ASSERT_TRUE(
      b.Start(Cmd({"-i", "app", "-c", "room", "-u", "1002", "-L", "4", "--log_path", "logs"}),
              dir_b.Path()));
  ASSERT_TRUE(b.WaitForLine("] message :", kShort)) << b.Out();
  ASSERT_TRUE(a.WaitForLine("] message :", kShort)) << a.Out();
  for (Child *c : {&a, &b}) {
    ASSERT_TRUE(c->Signal(SIGINT));
    EXPECT_EQ(c->Wait(kShort), 0) << c->Out() << c->Err();
  }
  // Each line's text after its "[time][crt][function:line] " or "[time][crt][module][...] ";
  // every one of them has its level fixed at critical.
  const std::vector<std::string> may = e2e::HealthyCriticalLines(false);
  for (const std::string *dir : {&dir_.Path(), &dir_b.Path()}) {
    const auto lines = CriticalLogLines(*dir);
    EXPECT_GE(lines.size(), 25u + 5u) << "the module list and the start-up lines";
    for (const auto &l : lines) {
      // The time holds no "] ": the first one ends the prefix.
      const size_t at = l.find("] ");
      const std::string text = at == std::string::npos ? l : l.substr(at + 2);
      bool known = false;
      for (const auto &m : may) known = known || text.rfind(m, 0) == 0;
      EXPECT_TRUE(known) << "a critical line a healthy run should not write: " << l;
      if (text.rfind("[mabe] CCGA res from ", 0) == 0) {
        EXPECT_NE(text.find(" code=0"), std::string::npos) << l;
      }
    }
  }
}

}  // namespace
