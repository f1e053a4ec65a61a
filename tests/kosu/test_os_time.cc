// Tests of the clocks, the replaceable tick source and sleeping.
#include <gtest/gtest.h>

#include <atomic>
#include <signal.h>
#include <thread>

#include "kosu_time.h"
#include "kernel/kosu_time_internal.h"

namespace {

std::atomic<uint64_t> g_fake_ns{0};
uint64_t fake_ns() { return g_fake_ns.load(); }

TEST(KosuTime, TickSourceCanBeReplacedAndRestored) {
  g_fake_ns = 5'123'456'789ULL;
  kosu_tick_set_source(fake_ns);
  EXPECT_EQ(kosu_tick_ns(), 5'123'456'789ULL);
  EXPECT_EQ(kosu_tick_us(), 5'123'456ULL);
  EXPECT_EQ(kosu_tick_ms(), 5'123ULL);
  EXPECT_EQ(kosu_tick_now(), 5'123ULL);
  g_fake_ns += 1'000'000;
  EXPECT_EQ(kosu_tick_now(), 5'124ULL);
  kosu_tick_set_source(nullptr);
  uint64_t before = os_get_tick_now_ns();
  uint64_t t = kosu_tick_ns();
  uint64_t after = os_get_tick_now_ns();
  EXPECT_LE(before, t);
  EXPECT_LE(t, after);
}

// The hot-path stamp may repeat the thread's last value for a moment: never
// ahead of the clock, never behind it by more than the millisecond it stands
// for; an installed source is read every time.
TEST(KosuTime, StampIsNeverAheadAndAtMostOneMillisecondBehind) {
  for (int i = 0; i < 200000; i++) {
    kosu_ts_t before = kosu_tick_now();
    kosu_ts_t s = kosu_tick_now_stamp();
    kosu_ts_t after = kosu_tick_now();
    ASSERT_LE(s, after) << i;
    ASSERT_GE(s + 1, before) << i;
  }
  g_fake_ns = 9'000'000'000ULL;
  kosu_tick_set_source(fake_ns);
  EXPECT_EQ(kosu_tick_now_stamp(), 9'000ULL);
  g_fake_ns += 3'000'000;
  EXPECT_EQ(kosu_tick_now_stamp(), 9'003ULL);
  kosu_tick_set_source(nullptr);
}

TEST(KosuTime, Conversions) {
  struct timeval tv = {12, 345678};
  EXPECT_EQ(kosu_ns_from_tv(&tv), 12'345'678'000ULL);
  EXPECT_EQ(kosu_us_from_tv(&tv), 12'345'678ULL);
  EXPECT_EQ(kosu_ms_from_tv(&tv), 12'345ULL);
  struct timespec ts = {7, 987654321};
  EXPECT_EQ(kosu_ns_from_ts(&ts), 7'987'654'321ULL);
  EXPECT_EQ(kosu_us_from_ts(&ts), 7'987'654ULL);
  EXPECT_EQ(kosu_ms_from_ts(&ts), 7'987ULL);
}

// Wall-clock seconds past January 2038 do not fit 32 bits: a 32-bit build
// keeps them only with a 64-bit time_t.
TEST(KosuTime, ConversionsPast2038) {
  for (long long sec : {2'147'483'647LL, 2'147'483'648LL, 4'102'444'800LL}) {
    SCOPED_TRACE(sec);
    struct timeval tv = {};
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(sec);
    tv.tv_usec = 250'000;
    EXPECT_EQ(kosu_ms_from_tv(&tv), static_cast<uint64_t>(sec) * 1000 + 250);
    struct timespec ts = {};
    ts.tv_sec = static_cast<decltype(ts.tv_sec)>(sec);
    EXPECT_EQ(kosu_us_from_ts(&ts), static_cast<uint64_t>(sec) * 1'000'000);
  }
}

TEST(KosuTime, WallClockAndStartStamps) {
  uint64_t us = kosu_time_us();
  EXPECT_GT(us, 1'600'000'000'000'000ULL);  // after 2020
  EXPECT_LE(kosu_time_sec(), kosu_time_ms() / 1000);
  EXPECT_LE(kosu_start_tick_ns(), os_get_tick_now_ns());
  EXPECT_EQ(kosu_start_tick_ms(), kosu_start_tick_ns() / 1'000'000);
  EXPECT_EQ(kosu_start_tick_us(), kosu_start_tick_ns() / 1'000);
  EXPECT_LE(kosu_start_time_us(), kosu_time_us());
  EXPECT_EQ(kosu_start_time_sec(), kosu_start_time_us() / 1'000'000);
  EXPECT_EQ(kosu_start_time_ms(), kosu_start_time_us() / 1'000);
}

std::atomic<int> g_interrupts{0};
void on_usr1(int) { g_interrupts++; }

// A lower bound only: signals must not cut the sleep short.
TEST(KosuTime, UsleepSleepsTheFullTimeThroughSignals) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = on_usr1;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: nanosleep returns EINTR
  sigaction(SIGUSR1, &sa, &old);
  std::atomic<bool> done{false};
  pthread_t sleeper = pthread_self();
  std::thread kicker([&] {
    while (!done.load()) {
      pthread_kill(sleeper, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  uint64_t start = os_get_tick_now_ns();
  kosu_msleep(40);
  uint64_t slept = os_get_tick_now_ns() - start;
  done = true;
  kicker.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GE(slept, 40'000'000ULL);
}

}  // namespace
