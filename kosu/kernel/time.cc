// Ticks and clocks: the replaceable monotonic source and the start stamps.
#include "kosu_time.h"

#include <atomic>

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

}  // namespace

extern "C" {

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
}

}  // extern "C"
