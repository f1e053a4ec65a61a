/*
 * Passes whenever the test program compiles, links with GoogleTest and runs.
 */
#include <gtest/gtest.h>
TEST(Smoke, Builds) { EXPECT_TRUE(true); }
