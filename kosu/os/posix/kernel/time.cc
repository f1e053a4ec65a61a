// Clocks: monotonic ns, wall-clock us, and sleeping through signals.
#include <errno.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include "kosu_time.h"
#include "kernel/kosu_time_internal.h"

extern "C" {

// Reads the system clocks as single integers and sleeps for a given time. Both readers return 0
// when the clock call fails; the sleep resumes with the remaining time after a signal.
uint64_t os_get_tick_now_ns(void) {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    perror("retrieve the time info");
    return 0;
  }
  return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

uint64_t os_get_time_now_us(void) {
  struct timeval tv;
  if (gettimeofday(&tv, NULL) != 0) return 0;
  return (uint64_t)tv.tv_sec * 1000000ULL + (uint64_t)tv.tv_usec;
}

void kosu_usleep(uint64_t us) {
  struct timespec req, rem;
  // Split because tv_nsec must stay below one second: 1500000 us becomes 1 s and 500000000 ns.
  req.tv_sec = (time_t)(us / 1000000);
  req.tv_nsec = (long)(us % 1000000) * 1000;
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // extern "C"
