// The SDK log: line forms, cutting, levels, switches and the rate limiter.
#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kosu_log.h"
#include "kosu_time.h"
#include "rtc_log.h"
#include "tests/rtc/test_log_regex.h"
#include "rtc_log_service.h"
#include "tests/rtc/test_log_capture.h"

using rtc_test::LogCapture;

namespace {

// Drives the SDK's log calls and checks the text that reaches the print hook. Most tests create a
// LogCapture, which installs a collecting hook and silences the log again when destroyed. Levels,
// the on/off switch, the hook and the captured lines are shared by the whole process, so these
// tests must not overlap. The rate limit tests also swap the tick source for a hand-driven clock,
// and the last two install hooks of their own.
const std::string kStamp =
    R"(\[[0-9]{4}-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9]{3}\])";

// The log line carries the name of the calling function, so the patterns below depend on the names
// of these small functions.
void log_site_module() { RTC_LOG(LM_API, RTC_LOG_ERROR, "hello %d\n", 5); }
void log_site_short() { RTC_LOG_SHORT(RTC_LOG_WARNING, "short line\n"); }
void log_site_channel() { RTC_LOGN(LM_DATA_STRAM, "[%s] ch line\n", "chan7"); }
int check_site(int x) {
  RTC_CHECK(x > 0, -1);
  return 0;
}
void log_site_kosu() { kosu_log(KOSU_LOG_ERR, "from kosu %d\n", 1); }

// A null tag becomes an empty one in LogCapture. A real tag is printed straight before the stamp,
// with no separator.
struct FormCase {
  const char *name;
  void (*site)();
  const char *tag;
  std::string pattern;
};

TEST(RtcLog, LineForms) {
  const FormCase cases[] = {
      {"module", log_site_module, nullptr,
       kStamp + R"(\[err\]\[api\]\[log_site_module:[0-9]+\] hello 5)"
                "\n"},
      {"short", log_site_short, nullptr,
       kStamp + R"(\[wrn\]\[log_site_short:[0-9]+\] short line)"
                "\n"},
      {"channel group", log_site_channel, nullptr,
       kStamp + R"(\[ntc\]\[ds\]\[log_site_channel:[0-9]+\] \[chan7\] ch line)"
                "\n"},
      {"tag", log_site_module, "dev-A1",
       "dev-A1" + kStamp +
           R"(\[err\]\[api\]\[log_site_module:[0-9]+\] hello 5)"
           "\n"},
      {"kosu sink", log_site_kosu, nullptr,
       kStamp + R"(from kosu 1)"
                "\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // One capture per case: its constructor sets the tag afresh, so dev-A1 does not carry over
    // into the kosu case.
    LogCapture cap(RTC_LOG_DEBUG, c.tag);
    c.site();
    auto lines = cap.Take();
    // Stops the test before lines[0] is read from an empty vector.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(rtc_test::re_match(lines[0], c.pattern)) << lines[0];
  }
}

TEST(RtcLog, FailedCheckLogsConditionAndReturns) {
  LogCapture cap;
  EXPECT_EQ(check_site(0), -1);
  auto lines = cap.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      rtc_test::re_match(lines[0], kStamp + R"(\[err\]\[check_site:[0-9]+\] Check \(x > 0\) error)"
                                            "\n"))
      << lines[0];
  // Take above emptied the capture, so the next check sees only what this passing call logs, which
  // must be nothing.
  EXPECT_EQ(check_site(3), 0);
  EXPECT_TRUE(cap.Take().empty());
}

// Each message must end in exactly one newline: added when missing, not doubled when present, and
// written even for an empty message.
TEST(RtcLog, MessageEndings) {
  LogCapture cap;
  zeltu_rtc_log(RTC_LOG_ERROR, "no newline abc");
  zeltu_rtc_log(RTC_LOG_ERROR, "own newline\n");
  zeltu_rtc_log(RTC_LOG_ERROR, "%s", "");
  const std::string longmsg(1000, 'x');
  zeltu_rtc_log(RTC_LOG_ERROR, "%s", longmsg.c_str());
  // The newline here sits past the cut, so the log has to put one back at the end of the shortened
  // line.
  zeltu_rtc_log(RTC_LOG_ERROR, "%s", (std::string(600, 'y') + "\n").c_str());
  auto lines = cap.Take();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].ends_with("]no newline abc\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("]own newline\n")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("]\n")) << lines[2];
  for (int i : {3, 4}) {
    // The limit covers the whole line, stamp included: 511 characters with the newline last, at
    // index 510.
    EXPECT_EQ(lines[i].size(), 511u);
    EXPECT_EQ(lines[i].back(), '\n');
    EXPECT_EQ(lines[i].find('\n'), 510u);
  }
}

TEST(RtcLog, LevelsFilterPerModule) {
  LogCapture cap(RTC_LOG_ERROR);
  RTC_LOGW(LM_NET, "filtered\n");
  RTC_LOGE(LM_NET, "passes\n");
  // Raises one module only; LM_API stays at error, so its debug line must still be dropped.
  g_log_mod_arr[LM_NET].m_level = RTC_LOG_DEBUG;
  RTC_LOGD(LM_NET, "debug now\n");
  RTC_LOGD(LM_API, "still filtered\n");
  auto all = cap.All();
  // This one search covers both dropped messages, since "still filtered" ends with the same text.
  EXPECT_EQ(all.find("filtered\n"), std::string::npos);
  EXPECT_NE(all.find("] passes\n"), std::string::npos);
  EXPECT_NE(all.find("[dbg][net]"), std::string::npos);

  // The switch must stop the module macros and direct zeltu_rtc_log calls alike, whatever the
  // level.
  service_set_log_enable(false);
  cap.Clear();
  RTC_LOGE(LM_NET, "off\n");
  zeltu_rtc_log(RTC_LOG_ERROR, "direct while off\n");
  EXPECT_TRUE(cap.Take().empty());
  service_set_log_enable(true);
}

TEST(RtcLog, SetLevel) {
  LogCapture cap(RTC_LOG_ERROR);
  // Level 0 is accepted and selects notice for every module.
  EXPECT_EQ(service_set_log_level(0), 0);
  for (const auto &m : g_log_mod_arr) EXPECT_EQ(m.m_level, RTC_LOG_NOTICE);
  // The per-module announcement lines.
  EXPECT_TRUE(cap.Has("[crt][init_all_log_mod:"));
  // Ids are padded to two places, hence the space before 7 in the next check.
  EXPECT_TRUE(cap.Has("log_mod: id=24 level=ntc name=ds\n"));
  EXPECT_TRUE(cap.Has("log_mod: id= 7 level=ntc name=aud_codec\n"));

  for (int bad : {9, -1, 0x86}) {
    // Cleared on each round so that EINVAL left by the previous bad level cannot satisfy the
    // check.
    errno = 0;
    EXPECT_EQ(service_set_log_level(bad), -1) << bad;
    EXPECT_EQ(errno, EINVAL);
  }
  for (const auto &m : g_log_mod_arr) EXPECT_EQ(m.m_level, RTC_LOG_NOTICE);
  EXPECT_EQ(service_set_log_level(RTC_LOG_DEBUG), 0);
  for (int i = 0; i < LM_MAX; i++) {
    // Modules are looked up by using their id as the index, so the table order must follow the
    // enum.
    EXPECT_EQ(g_log_mod_arr[i].m_id, i);
    EXPECT_EQ(g_log_mod_arr[i].m_level, RTC_LOG_DEBUG);
  }
}

TEST(RtcLog, ConfigLogRangesAndZero) {
  LogCapture cap;
  // One byte over the largest accepted size, 10485760, which is 10 * 1024 * 1024. The rejected
  // calls must also leave the switch on.
  EXPECT_EQ(service_config_log(10485761, 5), -1);
  EXPECT_EQ(service_config_log(1024, 101), -1);
  EXPECT_EQ(service_config_log(-1, 5), -1);
  EXPECT_EQ(service_config_log(1024, -1), -1);
  EXPECT_TRUE(g_log_enable);
  // Size zero succeeds but turns the log off, and the line announcing it must still reach the
  // hook.
  EXPECT_EQ(service_config_log(0, 5), 0);
  EXPECT_TRUE(cap.Has("config log zero size, set log disable\n"));
  EXPECT_FALSE(g_log_enable);
  service_set_log_enable(true);
  EXPECT_EQ(service_config_log(10485760, 10), 0);
  EXPECT_TRUE(g_log_enable);
}

std::atomic<uint64_t> g_fake_ns{0};
uint64_t fake_ns() { return g_fake_ns.load(); }

// Sets the start time before installing the source, so the first reading is already the fake one.
// Time moves only through AdvanceMs, given in milliseconds and stored as nanoseconds: 5000 becomes
// 5,000,000,000.
struct FakeClock {
  explicit FakeClock(uint64_t start_ms) {
    g_fake_ns = start_ms * 1000000ull;
    kosu_tick_set_source(fake_ns);
  }
  ~FakeClock() { kosu_tick_set_source(nullptr); }
  void AdvanceMs(uint64_t ms) { g_fake_ns += ms * 1000000ull; }
};

TEST(RtcLog, RateLimit) {
  LogCapture cap;
  FakeClock clock(5000);
  rtc_ratelimit_state rs = {1000, 5, 0, 0, 0};
  int allowed = 0;
  // Ten calls 50 ms apart fall at 0 to 450 ms, inside one 1000 ms window. The first five pass and
  // the other five are only counted.
  for (int i = 0; i < 10; i++) {
    allowed += rtc_log_ratelimit(&rs, LM_TRANS, RTC_LOG_WARNING, "site_fn", 77);
    clock.AdvanceMs(50);
  }
  EXPECT_EQ(allowed, 5);
  EXPECT_TRUE(cap.Take().empty());

  // The clock now stands 1500 ms after the first call, so the window is over. The next call passes
  // and first reports the five held back.
  clock.AdvanceMs(1000);
  EXPECT_EQ(rtc_log_ratelimit(&rs, LM_TRANS, RTC_LOG_WARNING, "site_fn", 77), 1);
  auto lines = cap.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("[wrn][trans][site_fn:77] 5 calls suppressed\n")) << lines[0];

  // No limit, and a module level below the line's level.
  rtc_ratelimit_state open = {0, 0, 0, 0, 0};
  // An interval of zero means no limit, so all 20 calls pass although the clock stands still.
  for (int i = 0; i < 20; i++)
    EXPECT_EQ(rtc_log_ratelimit(&open, LM_TRANS, RTC_LOG_ERROR, "f", 1), 1);
  g_log_mod_arr[LM_TRANS].m_level = RTC_LOG_ERROR;
  EXPECT_EQ(rtc_log_ratelimit(&open, LM_TRANS, RTC_LOG_WARNING, "f", 1), 0);
  // With an interval set, a burst of zero lets nothing through.
  rtc_ratelimit_state none = {1000, 0, 0, 0, 0};
  EXPECT_EQ(rtc_log_ratelimit(&none, LM_TRANS, RTC_LOG_ERROR, "f", 1), 0);
}

void limited_site() { RTC_LOG_RATELIMITED(LM_PROXY, RTC_LOG_ERROR, 1000, 2, "limited\n"); }

TEST(RtcLog, RateLimitedMacro) {
  LogCapture cap;
  FakeClock clock(9000);
  // The clock does not move, so all six calls share one window: two print and four are dropped. No
  // later window opens, hence no suppressed line.
  for (int i = 0; i < 6; i++) limited_site();
  auto lines = cap.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("[err][proxy][limited_site:"), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("] limited\n")) << lines[1];
}

std::string g_unguarded_sink;  // deliberately without a lock of its own
int unguarded_hook(const char *line) {
  g_unguarded_sink += line;
  return 0;
}

// Counts hook calls and is never lowered, so only the first call logs again and the recursion ends
// at the second. Set it to 0 before each use.
int g_reentry_depth = 0;
int reentrant_hook(const char *line) {
  g_unguarded_sink += line;
  if (g_reentry_depth++ == 0) RTC_LOGE(LM_CB, "from inside the hook\n");
  return 0;
}

void install_hook(int (*hook)(const char *)) {
  log_config_t cfg{};
  cfg.log_level = RTC_LOG_DEBUG;
  cfg.log_tag = "";
  cfg.log_printf = hook;
  ASSERT_EQ(service_init_log(&cfg), 0);
  // Cleared after the init call, so lines printed during setup do not count.
  g_unguarded_sink.clear();
}

// Four threads append to a plain string through the hook. If the writer let two hook calls
// overlap, lines could mix or get lost; 4 * 200 must give 800 whole ones.
TEST(RtcLog, HookCallsAreSerialised) {
  install_hook(unguarded_hook);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; i++) RTC_LOGE(LM_CB, "t=%d i=%03d\n", t, i);
    });
  for (auto &th : threads) th.join();
  const std::string text = g_unguarded_sink;
  { LogCapture quiet; }
  size_t lines = 0, pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // Must stop the test here: npos + 1 wraps to 0, and the loop would start over without end.
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(rtc_test::re_match(text.substr(pos, nl - pos + 1),
                                   kStamp + R"(\[err\]\[cb\]\[[^]]+\] t=[0-3] i=[0-9]{3})"
                                            "\n"));
    lines++;
    pos = nl + 1;
  }
  EXPECT_EQ(lines, 800u);
}

// The writer has to keep threads apart yet let the same thread log again from within its hook,
// without hanging or losing either line.
TEST(RtcLog, HookMayLogItself) {
  install_hook(reentrant_hook);
  g_reentry_depth = 0;
  RTC_LOGE(LM_CB, "outer\n");
  const std::string text = g_unguarded_sink;
  { LogCapture quiet; }
  EXPECT_NE(text.find("] outer\n"), std::string::npos);
  EXPECT_NE(text.find("] from inside the hook\n"), std::string::npos);
}

}  // namespace
