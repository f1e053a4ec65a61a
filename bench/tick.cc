// Cost of the replaceable tick source against reading the clock directly.
#include <benchmark/benchmark.h>
#include <time.h>

#include "kosu_time.h"

namespace {

// Each benchmark iteration times 1000 hook calls and then 1000 direct clock reads, so that the
// cost of the timestamps is spread thin.
constexpr int kInner = 1000;

// The clock the runtime's default tick source reads.
uint64_t clock_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

void BM_TickNowVsDirectClock(benchmark::State &state) {
  uint64_t hook_ns = 0, direct_ns = 0;
  for (auto _ : state) {
    uint64_t t0 = clock_ns();
    for (int i = 0; i < kInner; i++) benchmark::DoNotOptimize(kosu_tick_now());
    // Ends the first interval and starts the second. With 20000 ns summed over one iteration, the
    // counter below gives 20000 / 1000 = 20 ns per call.
    uint64_t t1 = clock_ns();
    for (int i = 0; i < kInner; i++) benchmark::DoNotOptimize(clock_ns() / 1000000);
    uint64_t t2 = clock_ns();
    hook_ns += t1 - t0;
    direct_ns += t2 - t1;
  }
  double calls = (double)state.iterations() * kInner;
  state.counters["tick_now_ns"] = (double)hook_ns / calls;
  state.counters["direct_ns"] = (double)direct_ns / calls;
  state.counters["ratio"] = direct_ns ? (double)hook_ns / (double)direct_ns : 0.0;
}
BENCHMARK(BM_TickNowVsDirectClock);

}  // namespace
