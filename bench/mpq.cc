/* Queued calls, synchronous round trips and timer arm/cancel of the runtime
 * against a plain mutex + condition-variable queue with one consumer thread
 * (and, for timers, an ordered multimap under a mutex). The ratios are
 * printed after the runs. --load=N adds N busy loops for the loaded figures
 * (twice the processors: a load average near 2x); on a loaded machine the
 * paired row is the one to read. */

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kosu_mpq.h"
#include "kosu_mpq_timer.h"

namespace {

constexpr int kQueueMax = 10000; /* the SDK service queue's limit */

/* ---- Baseline: one consumer thread, std::deque under a mutex. ---- */
class BaselineQueue {
 public:
  using Fn = void (*)(uintptr_t argc, uintptr_t *argv);
  BaselineQueue() : consumer_([this] { run(); }) {}
  ~BaselineQueue() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    nonempty_.notify_one();
    consumer_.join();
  }
  void queue(Fn f, uintptr_t a0) { push(Item{f, 1, {a0, 0}, nullptr}); }
  void call(Fn f, uintptr_t a0) {
    Done d;
    push(Item{f, 1, {a0, 0}, &d});
    std::unique_lock<std::mutex> g(d.m);
    d.cv.wait(g, [&] { return d.done; });
  }

 private:
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  struct Item {
    Fn f;
    uintptr_t argc;
    uintptr_t argv[2];
    Done *done;
  };
  void push(Item it) {
    {
      std::unique_lock<std::mutex> g(m_);
      room_.wait(g, [&] { return items_.size() < static_cast<size_t>(kQueueMax); });
      items_.push_back(it);
    }
    nonempty_.notify_one();
  }
  void run() {
    for (;;) {
      Item it;
      {
        std::unique_lock<std::mutex> g(m_);
        nonempty_.wait(g, [&] { return stop_ || !items_.empty(); });
        if (items_.empty()) return;
        it = items_.front();
        items_.pop_front();
      }
      room_.notify_one();
      it.f(it.argc, it.argv);
      if (it.done) {
        std::lock_guard<std::mutex> g(it.done->m);
        it.done->done = true;
        it.done->cv.notify_one();
      }
    }
  }
  std::mutex m_;
  std::condition_variable nonempty_, room_;
  std::deque<Item> items_;
  bool stop_ = false;
  std::thread consumer_;
};

std::atomic<uint64_t> g_sink{0};

void base_f(uintptr_t, uintptr_t *argv) { g_sink.fetch_add(argv[0], std::memory_order_relaxed); }
void mpq_f(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  g_sink.fetch_add(argv[0], std::memory_order_relaxed);
}

BaselineQueue &baseline() {
  static BaselineQueue *q = new BaselineQueue();
  return *q;
}
kosu_mpq_t runtime_q() {
  static kosu_mpq_t q = kosu_mpq_create(0, kQueueMax, "bench", nullptr, nullptr, nullptr);
  return q;
}

/* Each producer's timed run includes the consumption of what it queued:
 * an iteration queues kBatch calls and ends once a synchronous call behind
 * them has run (a large batch, so that the one round trip stays a small
 * share). */
constexpr int kBatch = 50000;

template <typename Send, typename Drain>
void run_batches(benchmark::State &state, Send send, Drain drain) {
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; i++) send();
    drain();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_queue_runtime(benchmark::State &state) {
  kosu_mpq_t q = runtime_q();
  run_batches(
      state, [q] { kosu_mpq_queue(q, -1, -1, "bench", mpq_f, 1, (uintptr_t)1); },
      [q] { kosu_mpq_call(q, -1, "drain", mpq_f, 1, (uintptr_t)0); });
}
void BM_queue_baseline(benchmark::State &state) {
  BaselineQueue &b = baseline();
  run_batches(
      state, [&b] { b.queue(base_f, 1); }, [&b] { b.call(base_f, 0); });
}
BENCHMARK(BM_queue_runtime)->Threads(1)->Threads(4)->UseManualTime();
BENCHMARK(BM_queue_baseline)->Threads(1)->Threads(4)->UseManualTime();

/* One producer, the two queues taking turns in short rounds (which goes
 * first alternates): on a loaded machine the scheduler's phases last longer
 * than a round, so both sides of a pair meet the same load, and the median
 * of the pairs' ratios is not decided by one lucky or unlucky stretch. */
constexpr int kRound = 5000;
struct PairedResult {
  bool ran = false;
  size_t rounds = 0;
  double median = 0, lo = 0, hi = 0, rt_rate = 0, base_rate = 0;
} g_paired;

template <typename Send, typename Drain>
double round_ns(Send send, Drain drain) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRound; i++) send();
  drain();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

void BM_queue_paired(benchmark::State &state) {
  kosu_mpq_t q = runtime_q();
  BaselineQueue &b = baseline();
  auto rt = [q] {
    return round_ns([q] { kosu_mpq_queue(q, -1, -1, "bench", mpq_f, 1, (uintptr_t)1); },
                    [q] { kosu_mpq_call(q, -1, "drain", mpq_f, 1, (uintptr_t)0); });
  };
  auto base = [&b] { return round_ns([&b] { b.queue(base_f, 1); }, [&b] { b.call(base_f, 0); }); };
  std::vector<double> ratios;
  double rt_ns = 0, base_ns = 0;
  bool base_first = false;
  for (auto _ : state) {
    double r, t;
    if (base_first) {
      t = base();
      r = rt();
    } else {
      r = rt();
      t = base();
    }
    base_first = !base_first;
    rt_ns += r;
    base_ns += t;
    ratios.push_back(t / r);
  }
  std::sort(ratios.begin(), ratios.end());
  PairedResult &p = g_paired;
  p.ran = true;
  p.rounds = ratios.size();
  p.median = ratios[ratios.size() / 2];
  p.lo = ratios.front();
  p.hi = ratios.back();
  double n = static_cast<double>(ratios.size()) * kRound;
  p.rt_rate = n / rt_ns * 1e3;
  p.base_rate = n / base_ns * 1e3;
  state.counters["ratio_median"] = p.median;
  state.counters["ratio_min"] = p.lo;
  state.counters["ratio_max"] = p.hi;
  state.counters["runtime_Mps"] = p.rt_rate;
  state.counters["baseline_Mps"] = p.base_rate;
}
BENCHMARK(BM_queue_paired)->Iterations(400)->UseRealTime();

double process_cpu_ns() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

/* A round trip's latency hides how it waits: cpu_ns_per_call is the CPU of every thread of the
 * process per call (caller, consumer, any spin), beside the wall time. */
void BM_call_runtime(benchmark::State &state) {
  kosu_mpq_t q = runtime_q();
  const double c0 = process_cpu_ns();
  for (auto _ : state) kosu_mpq_call(q, -1, "bench", mpq_f, 1, (uintptr_t)1);
  state.counters["cpu_ns_per_call"] = (process_cpu_ns() - c0) / (double)state.iterations();
  state.SetItemsProcessed(state.iterations());
}
void BM_call_baseline(benchmark::State &state) {
  BaselineQueue &b = baseline();
  const double c0 = process_cpu_ns();
  for (auto _ : state) b.call(base_f, 1);
  state.counters["cpu_ns_per_call"] = (process_cpu_ns() - c0) / (double)state.iterations();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_call_runtime)->UseRealTime();
BENCHMARK(BM_call_baseline)->UseRealTime();

void timer_f(kosu_timer_t, const kosu_ts_t *, uintptr_t, uintptr_t *) {}

/* Arm and cancel one timer among range(0) armed ones (on both sides), on
 * the owning thread (a thread-less queue of the benchmark thread). */
void BM_timer_runtime(benchmark::State &state) {
  const int kPendingTimers = static_cast<int>(state.range(0));
  std::mt19937_64 rng(7);
  kosu_ts_t now = kosu_tick_now();
  std::vector<kosu_timer_t> pending;
  for (int i = 0; i < kPendingTimers; i++)
    pending.push_back(
        kosu_mpq_set_oneshot_timer(now + 3600000 + rng() % 3600000, timer_f, nullptr, 0));
  kosu_timer_t t = kosu_mpq_create_oneshot_timer(timer_f, nullptr, 0);
  for (auto _ : state) {
    kosu_mpq_resched_oneshot_timer(t, now + 3600000 + rng() % 3600000);
    kosu_mpq_cancel_timer(t);
  }
  kosu_mpq_kill_timer(t);
  for (auto id : pending) kosu_mpq_kill_timer(id);
  state.SetItemsProcessed(state.iterations());
}

struct BaselineTimers {
  std::mutex m;
  std::multimap<uint64_t, int> armed;
};
void BM_timer_baseline(benchmark::State &state) {
  const int kPendingTimers = static_cast<int>(state.range(0));
  std::mt19937_64 rng(7);
  BaselineTimers b;
  uint64_t now = 0;
  for (int i = 0; i < kPendingTimers; i++) b.armed.emplace(now + 3600000 + rng() % 3600000, i);
  for (auto _ : state) {
    std::multimap<uint64_t, int>::iterator it;
    {
      std::lock_guard<std::mutex> g(b.m);
      it = b.armed.emplace(now + 3600000 + rng() % 3600000, -1);
    }
    std::lock_guard<std::mutex> g(b.m);
    b.armed.erase(it);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_timer_runtime)->Arg(20000)->Arg(100000);
BENCHMARK(BM_timer_baseline)->Arg(20000)->Arg(100000);

/* Keeps every run (the median, with repetitions) so the ratios can be
 * printed at the end. */
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      std::string name = r.run_name.str();
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") {
          rate_[name] = it->second.value;
          median_.insert(name);
        }
      } else if (!median_.count(name)) {
        rate_[name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio(const char *label, const std::string &rt, const std::string &base) {
    if (!rate_.count(rt) || !rate_.count(base) || rate_[base] == 0) return;
    std::printf("ratio %-32s runtime/baseline = %.2f\n", label, rate_[rt] / rate_[base]);
  }

 private:
  std::map<std::string, double> rate_;
  std::set<std::string> median_;
};

}  // namespace

namespace {

/* --load=N: N busy loops for the whole run (the loaded variant; twice the
 * processors makes a load average near 2x). */
std::atomic<bool> g_load_stop{false};
std::vector<std::thread> start_load(int *argc, char **argv) {
  int n = 0;
  int out = 1;
  for (int i = 1; i < *argc; i++) {
    if (std::strncmp(argv[i], "--load=", 7) == 0)
      n = std::atoi(argv[i] + 7);
    else
      argv[out++] = argv[i];
  }
  *argc = out;
  std::vector<std::thread> spinners;
  for (int i = 0; i < n; i++)
    spinners.emplace_back([] {
      volatile uint64_t x = 0;
      while (!g_load_stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  if (n > 0) std::printf("load: %d busy loops\n", n);
  return spinners;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::thread> load = start_load(&argc, argv);
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\n(items/s ratios; above 1 means the runtime is faster)\n");
  std::printf(
      "baseline (same work): each call the same function with the same words, queued to one\n"
      "consumer thread through a std::deque under a mutex with a condition variable (timers: an\n"
      "ordered multimap under a mutex); the runtime's queue thread at the default scheduling\n");
  rep.print_ratio("queued call, 1 producer", "BM_queue_runtime/manual_time/threads:1",
                  "BM_queue_baseline/manual_time/threads:1");
  rep.print_ratio("queued call, 4 producers", "BM_queue_runtime/manual_time/threads:4",
                  "BM_queue_baseline/manual_time/threads:4");
  rep.print_ratio("sync call round trip", "BM_call_runtime/real_time",
                  "BM_call_baseline/real_time");
  rep.print_ratio("timer arm+cancel (20000 pending)", "BM_timer_runtime/20000",
                  "BM_timer_baseline/20000");
  rep.print_ratio("timer arm+cancel (100000 pending)", "BM_timer_runtime/100000",
                  "BM_timer_baseline/100000");
  if (g_paired.ran)
    std::printf(
        "ratio %-32s runtime/baseline = %.2f median of %zu rounds (min %.2f, max %.2f; "
        "runtime %.2f M/s, baseline %.2f M/s)\n",
        "queued call, 1 producer, paired", g_paired.median, g_paired.rounds, g_paired.lo,
        g_paired.hi, g_paired.rt_rate, g_paired.base_rate);
  g_load_stop.store(true);
  for (auto &t : load) t.join();
  kosu_mpq_destroy_wait(runtime_q());
  benchmark::Shutdown();
  return 0;
}
