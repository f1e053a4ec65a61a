// The utilities report failed argument checks through the SDK log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "circular_deque/circular_deque.h"
#include "minizip/zip.h"
#include "rtc_log_service.h"

namespace {

// Log lines collected by capture and searched by has_line. The test installs capture as the log's
// output, provokes failures in the deque and zip helpers, then looks for the expected text here.
std::vector<std::string> g_lines;

int capture(const char *line) {
  g_lines.emplace_back(line);
  return 0;
}

bool has_line(const std::string &needle) {
  for (const std::string &l : g_lines)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

TEST(UtilsLog, CheckLinesNameTheFailedCondition) {
  log_config_t cfg = {};
  cfg.log_level = RTC_LOG_INFO;
  cfg.log_printf = capture;
  ASSERT_EQ(0, service_init_log(&cfg));
  // Drops whatever was logged during setup, so the searches below see only lines from the calls
  // that follow.
  g_lines.clear();

  element_info_t info = {"int", sizeof(int), nullptr};
  circular_deque_t d;
  ASSERT_TRUE(circular_deque_init(&d, &info));
  EXPECT_EQ(nullptr, circular_deque_at(&d, 0));
  EXPECT_FALSE(circular_deque_init(&d, nullptr));
  EXPECT_FALSE(circular_deque_push_back(&d, nullptr));
  unsigned char buf[8];
  EXPECT_EQ(-1, compress_to_buffer(buf, 8, buf, 1));
  circular_deque_fini(&d);
  // The deque has just been finalized, which is what triggers the warning about it not being
  // inited.
  circular_deque_info(&d);

  // The needles stop at the colon and resume at the closing bracket, so the text between them is
  // not pinned. If the search fails, the first captured line is printed, with a guard for an empty
  // list.
  EXPECT_TRUE(has_line("[err][circular_deque_at:")) << (g_lines.empty() ? "" : g_lines[0]);
  EXPECT_TRUE(has_line("] Check (i < circular_deque_size(self)) error\n"));
  EXPECT_TRUE(has_line("] Check (elem_info && elem_info->size) error\n"));
  EXPECT_TRUE(has_line("] Check (elem) error\n"));
  EXPECT_TRUE(has_line("[err][compress_to_buffer:"));
  EXPECT_TRUE(has_line("] Compress error!\n"));
  EXPECT_TRUE(has_line("[wrn][circular_deque_info:"));
  EXPECT_TRUE(has_line("] circular_deque is not inited\n"));
  service_fini_log();
}

}  // namespace
