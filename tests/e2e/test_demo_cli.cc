// The demo's command line in-process: parsing, the checks that follow it, the usage text,
// the configuration block and the send interval.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app_config.h"
#include "tests/e2e/demo_text.h"

namespace {

// What a call printed to its stream.
class Capture {
 public:
  // open_memstream writes the buffer's address and length back through these two pointers. buf_
  // and len_ are declared before f_, so their null and zero are set first; with f_ declared ahead
  // of them, those initial values would overwrite what the stream had stored.
  Capture() : f_(open_memstream(&buf_, &len_)) {}
  // The stream goes first: closing it flushes into the buffer and may still move it, so buf_ is
  // final only afterwards. The buffer is malloc'd memory that fclose leaves to the caller, hence
  // the free.
  ~Capture() {
    if (f_) fclose(f_);
    free(buf_);
  }
  FILE *f() { return f_; }
  std::string Text() {
    // buf_ and len_ are current only after a flush, and a later write may move the buffer, so the
    // text is returned as a copy.
    fflush(f_);
    return std::string(buf_ ? buf_ : "", len_);
  }

 private:
  char *buf_ = nullptr;
  size_t len_ = 0;
  FILE *f_;
};

// The parsed strings point into args, which the caller keeps.
int Parse(app_config_t *cfg, std::vector<std::string> &args, std::string *out) {
  // This changes the caller's vector, so one vector serves one call; a second would put another
  // "prog" in front. It also has to precede the loop below, because inserting moves the strings
  // that argv points at.
  args.insert(args.begin(), "prog");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  // The closing null is what main's argv has too; argc is taken from args, so it isn't counted.
  argv.push_back(nullptr);
  Capture cap;
  int rc = app_config_parse(cfg, static_cast<int>(args.size()), argv.data(), cap.f());
  *out = cap.Text();
  return rc;
}

struct RefusedCase {
  const char *name;
  std::vector<std::string> args;
  // An unknown option gives its line and then the usage text; help gives the usage text alone, so
  // those rows leave this empty and set rc to 1.
  std::string first_line;  // before the usage text; empty: the usage text alone
  int rc = -1;             // 1: the help asked for
};

class ParseRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ParseRefused, PrintsUsageAndStops) {
  const RefusedCase &c = GetParam();
  app_config_t cfg = APP_CONFIG_INIT;
  std::string out;
  // The parameter is const and shared, while Parse needs strings it can extend and point into.
  std::vector<std::string> args = c.args;
  EXPECT_EQ(Parse(&cfg, args, &out), c.rc);
  std::string want = e2e::Joined(e2e::UsageLines("prog"));
  if (!c.first_line.empty()) want = c.first_line + "\n" + want;
  EXPECT_EQ(out, want);
}

// The unknown-option line names the long option getopt_long matched last ("help" before any).
INSTANTIATE_TEST_SUITE_P(
    Table, ParseRefused,
    ::testing::Values(
        RefusedCase{"ShortHelp", {"-h"}, "", 1}, RefusedCase{"LongHelp", {"--help"}, "", 1},
        RefusedCase{"HelpAfterSettings", {"-i", "app", "--help", "-c", "x"}, "", 1},
        RefusedCase{"UnhandledShortLetter", {"-v", "1"}, "Unknown cmd param help"},
        RefusedCase{"UnhandledFlagLetter", {"-g"}, "Unknown cmd param help"},
        RefusedCase{"UnknownShort", {"-x"}, "Unknown cmd param help"},
        RefusedCase{"UnknownLong", {"--nosuch", "c"}, "Unknown cmd param help"},
        RefusedCase{"MissingArgument", {"-i"}, "Unknown cmd param help"},
        RefusedCase{"AfterALongOption", {"--app-id", "a", "-m"}, "Unknown cmd param app-id"},
        RefusedCase{"AfterALongOnlyOption", {"--pps", "3", "-d"}, "Unknown cmd param pps"}),
    [](const ::testing::TestParamInfo<RefusedCase> &i) { return std::string(i.param.name); });

TEST(ParseAccepted, EveryOptionSetsItsField) {
  app_config_t cfg = APP_CONFIG_INIT;
  std::string out;
  // Numbers sit at the edge of what their fields hold: 4294967295 is the largest 32-bit uid, 65535
  // the largest 16-bit size, 255 the largest 8-bit rate. "-1" after -L must be read as that
  // option's value, not as another option.
  std::vector<std::string> args = {"-i",          "A",         "-t",         "T0k",        "-c",
                                   "room",        "-u",        "4294967295", "-L",         "-1",
                                   "-R",          "--ordered", "--reliable", "--log_path", "/tmp/x",
                                   "--send_size", "65535",     "--pps",      "255"};
  ASSERT_EQ(Parse(&cfg, args, &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_STREQ(cfg.app_id, "A");
  EXPECT_STREQ(cfg.token, "T0k");
  EXPECT_STREQ(cfg.channel, "room");
  EXPECT_EQ(cfg.uid, 4294967295u);
  EXPECT_EQ(cfg.log_level, -1);
  EXPECT_TRUE(cfg.recv_only);
  EXPECT_TRUE(cfg.ordered);
  EXPECT_TRUE(cfg.reliable);
  EXPECT_STREQ(cfg.log_path, "/tmp/x");
  EXPECT_EQ(cfg.send_size, 65535u);
  EXPECT_EQ(cfg.pps, 255u);
}

// A value that is not a whole number in its option's range is refused with one line, never
// taken as 0 or wrapped.
TEST(ParseRefusedValue, OneLineNamesTheOption) {
  // Several rows are one past the limit, where a plain narrowing would give 0: 4294967296 in 32
  // bits, 65536 in 16, 256 in 8. " 5" is here because strtol and its kin skip leading blanks, and
  // "12x" because they stop quietly at the first non-digit.
  const struct {
    std::vector<std::string> args;
    const char *option;
  } cases[] = {
      {{"-u", "abc"}, "user-id"},
      {{"--user-id", "-1"}, "user-id"},
      {{"-u", "4294967296"}, "user-id"},
      {{"-u", "12x"}, "user-id"},
      {{"-u", ""}, "user-id"},
      {{"--pps", "256"}, "pps"},
      {{"--pps", "-1"}, "pps"},
      {{"--pps", "ten"}, "pps"},
      {{"--send_size", "65536"}, "send_size"},
      {{"--send_size", " 5"}, "send_size"},
      {{"-L", "9"}, "log-level"},
      {{"--log-level", "-2"}, "log-level"},
      {{"-L", "x"}, "log-level"},
  };
  for (const auto &c : cases) {
    app_config_t cfg = APP_CONFIG_INIT;
    std::string out;
    std::vector<std::string> args = c.args;
    // -2 sets a bad value apart from the -1 of an unknown option.
    EXPECT_EQ(Parse(&cfg, args, &out), -2) << c.args[1];
    EXPECT_EQ(out.find("invalid value for --" + std::string(c.option) + ": "), 0u) << out;
    // A single newline shows that no usage text follows the line, unlike the unknown-option case.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    // A refused uid leaves the field at its initial 0, not at a partly read number such as the 12
    // of "12x".
    EXPECT_EQ(cfg.uid, 0u);
  }
}

TEST(ParseAccepted, LongFormsAndDefaults) {
  app_config_t cfg = APP_CONFIG_INIT;
  std::string out;
  // Options left out here keep the values of APP_CONFIG_INIT, which the last five expectations pin
  // down.
  std::vector<std::string> args = {"--app-id",  "id", "--token",     "tk", "--channel-id", "ch",
                                   "--user-id", "77", "--log-level", "5",  "--recv-only"};
  ASSERT_EQ(Parse(&cfg, args, &out), 0);
  EXPECT_STREQ(cfg.app_id, "id");
  EXPECT_STREQ(cfg.token, "tk");
  EXPECT_STREQ(cfg.channel, "ch");
  EXPECT_EQ(cfg.uid, 77u);
  EXPECT_EQ(cfg.log_level, 5);
  EXPECT_TRUE(cfg.recv_only);
  EXPECT_FALSE(cfg.ordered);
  EXPECT_FALSE(cfg.reliable);
  EXPECT_STREQ(cfg.log_path, "io.zeltu.rtc_sdk");
  EXPECT_EQ(cfg.send_size, 4u);
  EXPECT_EQ(cfg.pps, 10u);
}

TEST(ParseAccepted, RunsAgainInOneProcess) {
  // getopt_long keeps its scan position in globals. Unless the parser resets it, the second round
  // would start past the end of its arguments and leave channel unset.
  for (int i = 0; i < 2; i++) {
    app_config_t cfg = APP_CONFIG_INIT;
    std::string out;
    std::vector<std::string> args = {"-i", "x", "-c", "y"};
    ASSERT_EQ(Parse(&cfg, args, &out), 0);
    EXPECT_STREQ(cfg.channel, "y");
  }
}

struct CheckCase {
  const char *name;
  const char *app_id;
  const char *channel;
  uint8_t pps;
  uint16_t send_size;
  int rc;
  std::string error;  // the [ERR] line's text, or empty
  // Whether the usage text follows the error line. A mended value can print an error line without
  // it, as PpsZero does.
  bool usage;
  // This and send_size_after are compared only when rc is 0; refused rows just fill them with 0.
  uint8_t pps_after;
  uint16_t send_size_after;
  bool reliable = false, ordered = false, recv_only = false;
};

class Check : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Check, RefusesOrMends) {
  const CheckCase &c = GetParam();
  app_config_t cfg = APP_CONFIG_INIT;
  cfg.app_id = c.app_id;
  cfg.channel = c.channel;
  cfg.pps = c.pps;
  cfg.send_size = c.send_size;
  cfg.reliable = c.reliable;
  cfg.ordered = c.ordered;
  cfg.recv_only = c.recv_only;
  Capture cap;
  EXPECT_EQ(app_config_check(&cfg, "prog", cap.f()), c.rc);
  std::string out = cap.Text();
  std::string usage = e2e::Joined(e2e::UsageLines("prog"));
  // With no newline in the output, find gives npos and substr takes the whole text.
  std::string first = out.substr(0, out.find('\n'));
  if (c.error.empty()) {
    EXPECT_EQ(out, "");
  } else {
    EXPECT_TRUE(e2e::IsPrefixedLine(first, "[ERR]", c.error)) << first;
    std::string rest = out.find('\n') == std::string::npos ? "" : out.substr(out.find('\n') + 1);
    EXPECT_EQ(rest, c.usage ? usage : "");
  }
  if (c.rc == 0) {
    EXPECT_EQ(cfg.pps, c.pps_after);
    EXPECT_EQ(cfg.send_size, c.send_size_after);
  }
}

// Mending shows in two ways: a pps of 0 becomes 1 with a line printed, while a send_size of 2 or 0
// becomes 4 silently. With both names empty, only the App ID is reported. Reliable without ordered
// is refused for a sender but passes when only receiving.
INSTANTIATE_TEST_SUITE_P(
    Table, Check,
    ::testing::Values(
        CheckCase{"NoAppId", "", "c", 10, 4, -1, "MUST provide App ID", true, 0, 0},
        CheckCase{"NoAppIdNoChannel", "", "", 10, 4, -1, "MUST provide App ID", true, 0, 0},
        CheckCase{"NoChannel", "a", "", 10, 4, -1, "MUST provide channel name", true, 0, 0},
        CheckCase{"PpsZero", "a", "c", 0, 4, 0, "pps must > 0", false, 1, 4},
        CheckCase{"SendSizeTwo", "a", "c", 10, 2, 0, "", false, 10, 4},
        CheckCase{"SendSizeZero", "a", "c", 10, 0, 0, "", false, 10, 4},
        CheckCase{"Unchanged", "a", "c", 255, 1024, 0, "", false, 255, 1024},
        // The SDK would refuse the stream with a bare -4.
        CheckCase{"ReliableAlone", "a", "c", 10, 4, -1,
                  "--reliable needs --ordered: a reliable stream is ordered", true, 0, 0, true},
        CheckCase{"ReliableOrdered", "a", "c", 10, 4, 0, "", false, 10, 4, true, true},
        CheckCase{"ReliableReceiveOnly", "a", "c", 10, 4, 0, "", false, 10, 4, true, false, true}),
    [](const ::testing::TestParamInfo<CheckCase> &i) { return std::string(i.param.name); });

TEST(ConfigBlock, ShowsSettingsAndMasksTheToken) {
  // An empty token must print as empty, not as a mask, so the block still tells whether one was
  // given.
  for (const char *token : {"", "0123456789abcdef0123456789abcdef"}) {
    app_config_t cfg = APP_CONFIG_INIT;
    cfg.app_id = "app";
    cfg.channel = "room";
    cfg.token = token;
    // Above the largest signed 32-bit number, so printing it as signed would show a negative uid.
    cfg.uid = 4000000000u;
    cfg.log_level = -1;
    cfg.recv_only = true;
    cfg.reliable = true;
    cfg.send_size = 512;
    cfg.pps = 3;
    Capture cap;
    app_config_print(&cfg, cap.f());
    std::string out = cap.Text();
    EXPECT_EQ(
        out, e2e::Joined(e2e::ConfigLines({"app", "room", token[0] ? "***" : "", "io.zeltu.rtc_sdk",
                                           4000000000u, -1, 1, 0, 1, 512, 3})));
    // Searching for an empty string always succeeds at position 0, so this check makes sense only
    // for a real token.
    if (token[0]) {
      EXPECT_EQ(out.find(token), std::string::npos);
    }
  }
}

TEST(SendInterval, IsWholeMillisecondsPerMessage) {
  struct {
    uint8_t pps;
    uint32_t us;
  } cases[] = {{1, 1000000}, {3, 333000}, {10, 100000}, {255, 3000}};
  for (const auto &c : cases) {
    app_config_t cfg = APP_CONFIG_INIT;
    cfg.pps = c.pps;
    EXPECT_EQ(app_config_send_interval_us(&cfg), c.us) << int(c.pps);
  }
}

}  // namespace

namespace {

// The SDK's log options hold only its own levels; -1 turns the log off instead.
TEST(SdkLogLevel, OnlyTheSdksLevelsReachIt) {
  // The level is set directly, so values the command line refuses, such as 9 and -2, get here as
  // well. They fall back to level 0 with the log still on; -1 also yields level 0, and only the
  // disabled flag tells it apart.
  struct {
    int given, level;
    bool disabled;
  } cases[] = {{8, 8, false},  {0, 0, false}, {4, 4, false},   {-1, 0, true},
               {-2, 0, false}, {9, 0, false}, {1000, 0, false}};
  for (const auto &c : cases) {
    app_config_t cfg = APP_CONFIG_INIT;
    cfg.log_level = c.given;
    EXPECT_EQ(app_config_sdk_log_level(&cfg), c.level) << c.given;
    EXPECT_EQ(app_config_log_disabled(&cfg), c.disabled) << c.given;
  }
}

}  // namespace
