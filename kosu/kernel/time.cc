// Ticks and clocks: the replaceable monotonic source and the start stamps.
#include "kosu_time.h"
#include "kernel/kosu_time_internal.h"

#include <atomic>

#if defined(__x86_64__)
#include <stdio.h>
#include <string.h>
#include <x86intrin.h>
#endif

namespace {

using ns_source_t = uint64_t (*)(void);

// Ticks are read on hot paths: one relaxed load, then a direct call when no
// test source is installed.
std::atomic<ns_source_t> tick_source{nullptr};

std::atomic<uint64_t> prog_start_tick_ns{0};
std::atomic<uint64_t> prog_start_time_us{0};

inline uint64_t tick_ns() {
  ns_source_t f = tick_source.load(std::memory_order_relaxed);
  return f ? f() : os_get_tick_now_ns();
}

#if defined(__x86_64__)
/* A stamp is reused while the time-stamp counter has advanced less than
 * this: a few microseconds at any clock rate, well within the stamp's
 * millisecond. Only when the kernel keeps time by that counter itself (so it
 * runs at a constant rate and in step on every processor). */
constexpr uint64_t kStampReuseCycles = 20000;
std::atomic<bool> stamp_by_tsc{false};
struct StampCache {
  uint64_t tsc;
  kosu_ts_t ms;
};
thread_local StampCache t_stamp = {0, 0};

bool kernel_clock_is_tsc() {
  FILE *f = fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "re");
  if (!f) return false;
  char name[16] = {0};
  bool tsc = fgets(name, sizeof(name), f) && strcmp(name, "tsc\n") == 0;
  fclose(f);
  return tsc;
}
#endif

}  // namespace

extern "C" {

/* Every queued call is stamped: a busy sender reads the clock once per few
 * microseconds instead of once per call. The stamp is never ahead of the
 * clock. */
kosu_ts_t kosu_tick_now_stamp(void) {
#if defined(__x86_64__)
  if (stamp_by_tsc.load(std::memory_order_relaxed) &&
      !tick_source.load(std::memory_order_relaxed)) {
    uint64_t tsc = __rdtsc();
    StampCache &c = t_stamp;
    if (tsc - c.tsc < kStampReuseCycles) return c.ms;
    c.ms = os_get_tick_now_ns() / 1000000;
    c.tsc = tsc;
    return c.ms;
  }
#endif
  return kosu_tick_now();
}

void kosu_tick_set_source(uint64_t (*ns_now)(void)) {
  tick_source.store(ns_now, std::memory_order_relaxed);
}

kosu_ts_t kosu_tick_now(void) { return tick_ns() / 1000000; }
kosu_ts_t kosu_tick_ms(void) { return tick_ns() / 1000000; }
kosu_ts_t kosu_tick_us(void) { return tick_ns() / 1000; }
kosu_ts_t kosu_tick_ns(void) { return tick_ns(); }

kosu_ts_t kosu_time_us(void) { return os_get_time_now_us(); }
kosu_ts_t kosu_time_ms(void) { return os_get_time_now_us() / 1000; }
kosu_ts_t kosu_time_sec(void) { return os_get_time_now_us() / 1000000; }

kosu_ts_t kosu_start_tick_ns(void) { return prog_start_tick_ns.load(std::memory_order_relaxed); }
kosu_ts_t kosu_start_tick_us(void) { return kosu_start_tick_ns() / 1000; }
kosu_ts_t kosu_start_tick_ms(void) { return kosu_start_tick_ns() / 1000000; }
kosu_ts_t kosu_start_time_us(void) { return prog_start_time_us.load(std::memory_order_relaxed); }
kosu_ts_t kosu_start_time_ms(void) { return kosu_start_time_us() / 1000; }
kosu_ts_t kosu_start_time_sec(void) { return kosu_start_time_us() / 1000000; }

kosu_ts_t kosu_ns_from_tv(const struct timeval *tv) {
  return (kosu_ts_t)tv->tv_sec * 1000000000ULL + (kosu_ts_t)tv->tv_usec * 1000ULL;
}
kosu_ts_t kosu_us_from_tv(const struct timeval *tv) {
  return (kosu_ts_t)tv->tv_sec * 1000000ULL + (kosu_ts_t)tv->tv_usec;
}
kosu_ts_t kosu_ms_from_tv(const struct timeval *tv) {
  return (kosu_ts_t)tv->tv_sec * 1000ULL + (kosu_ts_t)tv->tv_usec / 1000;
}
kosu_ts_t kosu_ns_from_ts(const struct timespec *ts) {
  return (kosu_ts_t)ts->tv_sec * 1000000000ULL + (kosu_ts_t)ts->tv_nsec;
}
kosu_ts_t kosu_us_from_ts(const struct timespec *ts) {
  return (kosu_ts_t)ts->tv_sec * 1000000ULL + (kosu_ts_t)ts->tv_nsec / 1000;
}
kosu_ts_t kosu_ms_from_ts(const struct timespec *ts) {
  return (kosu_ts_t)ts->tv_sec * 1000ULL + (kosu_ts_t)ts->tv_nsec / 1000000;
}

void kosu_msleep(uint64_t ms) { kosu_usleep(ms * 1000); }

void k_time_init(void) {
  // The start stamps come from the real clocks, whatever tick source a test installs.
  prog_start_tick_ns.store(os_get_tick_now_ns(), std::memory_order_relaxed);
  prog_start_time_us.store(os_get_time_now_us(), std::memory_order_relaxed);
#if defined(__x86_64__)
  stamp_by_tsc.store(kernel_clock_is_tsc(), std::memory_order_relaxed);
#endif
}

}  // extern "C"
