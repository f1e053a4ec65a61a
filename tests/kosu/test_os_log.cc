// Tests of logging: the level gate, the sink, and bug and warning reports.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <string>
#include <vector>

#include "kosu_log.h"

namespace {

// Checks what reaches the log sink by replacing the process-wide sink with one that formats each
// line into a shared vector, which the tests then compare by index, level and text. The fixture
// clears the vector and installs that sink before each of its tests, then restores the default
// output and the saved level. The death tests send log text to stderr instead, since EXPECT_DEATH
// matches what the dying child writes there.
struct captured {
  int level;
  std::string text;
};
std::vector<captured> g_lines;

void capture_sink(int level, const char *fmt, va_list args) {
  // Text beyond 511 characters is cut, so an expected line must fit in the buffer.
  char buf[512];
  vsnprintf(buf, sizeof(buf), fmt, args);
  g_lines.push_back({level, buf});
}

void stderr_sink(int level, const char *fmt, va_list args) {
  (void)level;
  vfprintf(stderr, fmt, args);
}

class KosuLog : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level = kosu_get_log_level();
    g_lines.clear();
    kosu_set_vlog_func(capture_sink);
  }
  void TearDown() override {
    kosu_set_vlog_func(nullptr);
    kosu_set_log_level(saved_level);
  }
  int saved_level = 0;
};

TEST_F(KosuLog, LevelGatesLinesAndRejectsOutOfRange) {
  kosu_set_log_level(KOSU_LOG_LEVEL_DEFAULT);
  EXPECT_EQ(kosu_get_log_level(), 3);
  kosu_log(4, "hidden %d\n", 1);
  kosu_log(3, "shown %d\n", 2);
  kosu_printf("printf %s\n", "line");
  kosu_set_log_level(8);
  kosu_set_log_level(-1);
  EXPECT_EQ(kosu_get_log_level(), 3);
  kosu_set_log_level(7);
  kosu_log(7, "debug\n");
  // Level 4 was dropped at setting 3; the lines at levels 3, 0 and 7 got through, the last only
  // because 7 was accepted where 8 and -1 were not.
  ASSERT_EQ(g_lines.size(), 3u);
  EXPECT_EQ(g_lines[0].text, "shown 2\n");
  EXPECT_EQ(g_lines[1].level, 0);
  EXPECT_EQ(g_lines[1].text, "printf line\n");
  EXPECT_EQ(g_lines[2].text, "debug\n");
}

void printf_through_va(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void printf_through_va(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  kosu_vprintf(fmt, args);
  va_end(args);
}

// The va_list form of kosu_printf: level 0, so no level setting hides it.
TEST_F(KosuLog, VprintfWritesAtLevelZero) {
  kosu_set_log_level(1);
  printf_through_va("vprintf %d %s\n", 7, "x");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].level, 0);
  EXPECT_EQ(g_lines[0].text, "vprintf 7 x\n");
}

TEST_F(KosuLog, NullSinkRestoresStandardOutput) {
  kosu_set_vlog_func(nullptr);
  // Flushed so that text buffered earlier does not land in the capture; the flush after the log
  // call pushes its line out before the capture is read.
  fflush(stdout);
  ::testing::internal::CaptureStdout();
  kosu_log(0, "to stdout %d\n", 42);
  fflush(stdout);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("to stdout 42\n"), std::string::npos);
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(KosuLog, WarnReportsAndContinues) {
  kosu_set_log_level(KOSU_LOG_WARNING);
  int v = 5;
  EXPECT_EQ(KOSU_WARN_ON(v == 5), 1);
  EXPECT_EQ(KOSU_WARN_ON(v == 6), 0);
  // The true condition gives two lines, the cut marker and the BUG header; the false one gives
  // none.
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].text, "------------[ cut here ]------------\n");
  EXPECT_EQ(g_lines[0].level, 4);
  // rfind with position 0 matches only at the start, making this a prefix test.
  EXPECT_EQ(g_lines[1].text.rfind("BUG(thread-thread/", 0), 0u);
  EXPECT_NE(g_lines[1].text.find("test_os_log.cc:"), std::string::npos);
  g_lines.clear();
  EXPECT_EQ(KOSU_WARN(v > 1, "v=%d\n", v), 1);
  ASSERT_EQ(g_lines.size(), 3u);
  EXPECT_EQ(g_lines[2].text, "v=5\n");
  // At the default level warnings print nothing.
  g_lines.clear();
  kosu_set_log_level(3);
  KOSU_WARN_ON(true);
  EXPECT_TRUE(g_lines.empty());
}

TEST(KosuLogDeathTest, BugReportsThenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The brackets are escaped because the expected text is a regular expression.
  EXPECT_DEATH(
      {
        kosu_set_vlog_func(stderr_sink);
        int broken = 1;
        KOSU_BUG_ON(broken == 1);
      },
      "------------\\[ cut here \\]------------\nBUG\\(thread-thread/.*test_os_log.cc:[0-9]+, "
      "caller=.*broken == 1");
  EXPECT_DEATH(
      {
        kosu_set_vlog_func(stderr_sink);
        kosu_panic("gone %d\n", 7);
      },
      "gone 7");
}

}  // namespace
