// The monotonic clock in nanoseconds and sleeps on it, for benchmarks whose processes stamp
// and time messages on the same clock.
#ifndef BENCH_MONO_CLOCK_H
#define BENCH_MONO_CLOCK_H

#include <errno.h>
#include <stdint.h>
#include <time.h>

inline int64_t mono_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline void sleep_until_ns(int64_t t) {
  struct timespec ts = {time_t(t / 1000000000), long(t % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

inline void sleep_ms(int ms) { sleep_until_ns(mono_ns() + int64_t(ms) * 1000000); }

#endif
