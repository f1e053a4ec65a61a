// Tests of the memory calls.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include "kosu_log.h"
#include "kosu_mm.h"

namespace {

// Checks that allocations come back zeroed, aligned and non-null, and that an element count times
// size too large for size_t ends the process. The death tests route log text to stderr, where
// EXPECT_DEATH looks for the message.
void stderr_sink(int level, const char *fmt, va_list args) {
  (void)level;
  vfprintf(stderr, fmt, args);
}

TEST(KosuMemory, CallocZeroFillsAndAllocationsAreAligned) {
  for (size_t n : {1u, 7u, 64u, 4097u}) {
    unsigned char *p = (unsigned char *)kosu_calloc_impl(n, 3);
    EXPECT_EQ((uintptr_t)p % 8, 0u);
    // ASSERT stops at the first nonzero byte instead of reporting up to 12291 of them (4097 * 3).
    for (size_t i = 0; i < n * 3; i++) ASSERT_EQ(p[i], 0);
    kosu_free_impl(p);
  }
  void *m = kosu_malloc(0);  // never NULL, even for zero bytes
  EXPECT_NE(m, nullptr);
  m = kosu_realloc(m, 100);
  EXPECT_NE(m, nullptr);
  kosu_free(m);
}

TEST(KosuMemory, StrdupCopiesAndPassesNullThrough) {
  EXPECT_EQ(kosu_strdup_impl(nullptr), nullptr);
  char *s = kosu_strdup("abc");
  EXPECT_STREQ(s, "abc");
  kosu_free(s);
  EXPECT_EQ(kosu_memused(), 0u);
  int cnts[2];
  char buf[8];
  EXPECT_EQ(kosu_memdump_r(cnts, buf, sizeof(buf)), -1);
}

TEST(KosuMemoryDeathTest, CallocSizeOverflowAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A wrapped product would be a small block the caller indexes far past.
  EXPECT_DEATH(
      {
        kosu_set_vlog_func(stderr_sink);
        kosu_calloc_impl(SIZE_MAX / 2 + 1, 2);
      },
      "kosu_calloc");
  // This product wraps to 1, while the one above wraps to 0, so a check for a zero result alone
  // would miss it.
  EXPECT_DEATH(
      {
        kosu_set_vlog_func(stderr_sink);
        kosu_calloc_impl(SIZE_MAX, SIZE_MAX);
      },
      "overflow");
}

}  // namespace
