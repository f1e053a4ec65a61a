// Tests of the moving averages.
#include <gtest/gtest.h>

#include "average.h"

namespace {

// Feeds each case's samples one by one to a window of the given size and checks every returned
// mean. Until the window is full the divisor is the number of samples so far: 3 and 6 give 9 / 2 =
// 4, and once 12 pushes out 3 the mean is 27 / 3 = 9. The INT32_MAX row needs a sum wider than 32
// bits.
TEST(Average, WindowTable) {
  EXPECT_EQ(nullptr, average_init(0));
  struct Case {
    uint8_t size;
    std::vector<int32_t> samples;
    std::vector<int32_t> means;
  } cases[] = {
      {3, {3, 6, 9, 12}, {3, 4, 6, 9}},
      {1, {5, -5, 7}, {5, -5, 7}},
      {4, {-7}, {-7}},
      {2, {-3, -4, 10}, {-3, -3, 3}},  // truncation toward zero
      {2, {INT32_MAX, INT32_MAX, INT32_MAX}, {INT32_MAX, INT32_MAX, INT32_MAX}},
  };
  for (const Case &c : cases) {
    average_t *a = average_init(c.size);
    ASSERT_NE(nullptr, a);
    for (size_t i = 0; i < c.samples.size(); i++)
      EXPECT_EQ(c.means[i], average_add(a, c.samples[i])) << i;
    average_fini(&a);
    EXPECT_EQ(nullptr, a);
  }
}

TEST(Average, ResetAndNulls) {
  average_t *a = average_init(255);
  // 600 samples overrun the window, so cnt must stop at 255.
  for (int i = 0; i < 600; i++) average_add(a, i);
  EXPECT_EQ(255, a->cnt);
  average_reset(a);
  EXPECT_EQ(0, a->cnt);
  // A mean of exactly 10 shows that reset dropped the old sum as well as the count.
  EXPECT_EQ(10, average_add(a, 10));
  EXPECT_EQ(0, average_add(nullptr, 5));
  average_reset(nullptr);
  average_fini(nullptr);
  average_fini(&a);
  // The first call set a to null, so this one covers a pointer to a null handle.
  average_fini(&a);
}

}  // namespace
