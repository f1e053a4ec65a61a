/* Serial-queue operations (added from another thread, run in order on a
 * dedicated queue) against a plain mutex + condition-variable queue with one
 * consumer thread. The ratio is printed after the runs. */

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "kosu_mpq.h"
#include "kosu_queue.h"

namespace {

// Two Google Benchmark cases push batches of operations that add a number to g_sink, one through
// the runtime's queue calls and one through a hand-written queue. Both report items per second,
// which a custom console reporter records by run name while the runs are printed. Only after the
// runs have finished does main look up the two rates and print their quotient.
constexpr int kBatch = 1000;

class BaselineQueue {
 public:
  using Fn = void (*)(uintptr_t a0);
  BaselineQueue() : consumer_([this] { run(); }) {}
  ~BaselineQueue() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    cv_.notify_one();
    consumer_.join();
  }
  void add(Fn f, uintptr_t a0) {
    {
      std::lock_guard<std::mutex> g(m_);
      items_.push_back({f, a0});
    }
    cv_.notify_one();
  }
  void wait_empty() {
    std::unique_lock<std::mutex> g(m_);
    // An item leaves the deque before its function runs, so an empty deque alone would let this
    // return while the last operation is still executing; busy_ covers that gap.
    idle_.wait(g, [&] { return items_.empty() && !busy_; });
  }

 private:
  struct Item {
    Fn f;
    uintptr_t a0;
  };
  void run() {
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
      cv_.wait(g, [&] { return stop_ || !items_.empty(); });
      // A stop request does not drop work: with items still queued the loop goes on popping and
      // running them, and returns only once the deque is empty.
      if (items_.empty()) return;
      Item it = items_.front();
      items_.pop_front();
      busy_ = true;
      // The function runs without the lock, so add() can go on queueing meanwhile.
      g.unlock();
      it.f(it.a0);
      g.lock();
      busy_ = false;
      if (items_.empty()) idle_.notify_all();
    }
  }
  std::mutex m_;
  std::condition_variable cv_, idle_;
  std::deque<Item> items_;
  bool busy_ = false;
  bool stop_ = false;
  // Declared last because members are initialised in declaration order: the thread starts in run()
  // at once and uses the mutex, the condition variables and the flags.
  std::thread consumer_;
};

uintptr_t g_sink;
void base_op(uintptr_t a0) { g_sink += a0; }
void queue_op(kosu_refobj_t, int free_only, const kosu_ts_t *, uintptr_t, uintptr_t *argv) {
  if (!free_only) g_sink += argv[0];
}

void BM_serial_queue_runtime(benchmark::State &state) {
  kosu_mpq_t q = kosu_mpq_create(0, 100000, "bench_sq", nullptr, nullptr, nullptr);
  kosu_ref_t sq = kosu_queue_create(nullptr, nullptr, q);
  for (auto _ : state) {
    for (int i = 0; i < kBatch - 1; i++)
      kosu_queue_add(sq, "op", queue_op, 1, static_cast<uintptr_t>(i));
    // The 999 adds above and this call make up the 1000 operations counted per iteration.
    kosu_queue_call(sq, "last", queue_op, 1, 1);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  kosu_queue_destroy(sq);
  kosu_mpq_destroy_wait(q);
}
BENCHMARK(BM_serial_queue_runtime)->UseRealTime();

void BM_serial_queue_baseline(benchmark::State &state) {
  BaselineQueue b;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) b.add(base_op, static_cast<uintptr_t>(i));
    b.wait_empty();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_serial_queue_baseline)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &r : runs) {
      auto it = r.counters.find("items_per_second");
      // Aggregate rows such as means are skipped; with repetitions, the last plain run of a name
      // overwrites the earlier ones.
      if (it != r.counters.end() && r.run_type != Run::RT_Aggregate)
        rate_[r.run_name.str()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio(const char *label, const std::string &rt, const std::string &base) {
    // Prints nothing when either benchmark was filtered out or the baseline rate is zero.
    if (!rate_.count(rt) || !rate_.count(base) || rate_[base] == 0) return;
    std::printf("ratio %-32s runtime/baseline = %.2f\n", label, rate_[rt] / rate_[base]);
  }

 private:
  std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\n(items/s ratios; above 1 means the runtime is faster)\n");
  // UseRealTime adds the /real_time suffix to the run names, so the lookup keys must carry it too.
  rep.print_ratio("serial queue op (batch 1000)", "BM_serial_queue_runtime/real_time",
                  "BM_serial_queue_baseline/real_time");
  benchmark::Shutdown();
  return 0;
}
