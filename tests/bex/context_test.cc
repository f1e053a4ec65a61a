// Connection contexts, bex timers on the endpoint's timer manager, and the bitset.
#include <gtest/gtest.h>

#include "bex_context.h"
#include "bex_simple_bitset.h"
#include "kosu_time.h"
#include "timer_proxy_manager.h"

namespace {

// Drives timers by hand, passing chosen times to the manager's check so that nothing waits on a
// real clock. The callback adds to a shared counter, which a test must zero before use. The bitset
// is checked at its width limits.
int g_runs = 0;
// A wrong argument count adds 100, so it shows up as a wrong total.
void count_run(kosu_timer_t, const kosu_ts_t *, uintptr_t argc, uintptr_t *argv) {
  g_runs += argc == 1 ? (int)argv[0] : 100;
}

TEST(BexContext, ReferencesNameAndTimers) {
  connection_ctx_t *c = connection_ctx_create();
  EXPECT_STREQ(connection_ctx_name(c), "nil");
  EXPECT_EQ(bex_timer_register(c, 100, count_run, true, 0), (kosu_timer_t)-1);  // no endpoint yet
  session_builder_t builder = {};
  char name[] = "rtm";
  builder.name_ = name;
  builder.tpm_ = timer_proxy_mgr_create(nullptr, (kosu_timer_t)-1, false);
  c->session_builder = &builder;
  EXPECT_STREQ(connection_ctx_name(c), "rtm");
  g_runs = 0;
  kosu_ts_t t0 = kosu_tick_now();
  // The count of extra arguments comes first. The cast matters because a variadic int may be
  // narrower than the uintptr_t the callback receives.
  kosu_timer_t id = bex_timer_register(c, 100, count_run, true, 1, (uintptr_t)1);
  ASSERT_NE(id, (kosu_timer_t)-1);
  kosu_ts_t now = t0 + 50;
  timer_proxy_mgr_check(builder.tpm_, &now);
  EXPECT_EQ(g_runs, 0);
  now = t0 + 1000;
  timer_proxy_mgr_check(builder.tpm_, &now);
  EXPECT_EQ(g_runs, 1);  // a late timer runs once per tick while it catches up
  bex_timer_enable(c, id, false);
  now += 1000;
  timer_proxy_mgr_check(builder.tpm_, &now);
  EXPECT_EQ(g_runs, 1);
  bex_timer_unregister(c, id);
  // Two holders, so the first destroy only lowers the count to 1 and the context stays readable
  // until the second.
  c->ref_count++;  // a second holder
  connection_ctx_destroy(c);
  EXPECT_EQ(c->ref_count, 1);
  c->session_builder = nullptr;
  EXPECT_STREQ(connection_ctx_name(c), "nil");
  connection_ctx_destroy(c);
  timer_proxy_mgr_destroy(builder.tpm_);
}

TEST(BexBitset, SetAllShiftAndCount) {
  bitset_t b;
  bitset_init(&b, 8);
  bitset_set(&b, BITSET_ALL);
  EXPECT_EQ(b.bits, 0xFFu);
  EXPECT_EQ(bitset_count(&b), 8);
  bitset_reset(&b, BITSET_ALL);
  bitset_set(&b, 7);
  // Bit 7 moves past the 8-bit width and must vanish, not linger as 0x100.
  bitset_shift_left(&b, 1);
  EXPECT_EQ(b.bits, 0u);
  bitset_set(&b, 3);
  bitset_shift_right(&b, 2);
  EXPECT_TRUE(bitset_test(&b, 1));
  EXPECT_FALSE(bitset_get(&b, 3));
  bitset_t w;
  bitset_init(&w, 64);
  bitset_set(&w, BITSET_ALL);
  EXPECT_EQ(bitset_count(&w), 64);
  EXPECT_DEATH(bitset_set(&b, 8), "");
  EXPECT_DEATH(bitset_init(&b, 65), "");
}

}  // namespace
