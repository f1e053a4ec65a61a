/* Helpers of the queue tests: a bounded gate, waits and fake-clock steps. */
#ifndef TESTS_KOSU_TEST_MPQ_UTIL_H
#define TESTS_KOSU_TEST_MPQ_UTIL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "kosu_mpq.h"
#include "kosu_time.h"

namespace mpqtest {

constexpr auto kBound = std::chrono::seconds(20);

/* A one-shot gate with a bounded wait. */
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> g(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, kBound, [&] { return open_; });
  }
  bool is_open() {
    std::lock_guard<std::mutex> g(m_);
    return open_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

/* Polls a condition that another thread makes true; bounded. */
inline bool eventually(const std::function<bool()> &cond) {
  auto end = std::chrono::steady_clock::now() + kBound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

inline void noop_f(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *) {}

/* Returns once every call queued to q before it has run. */
inline int settle(kosu_mpq_t q) { return kosu_mpq_call(q, -1, "noop", noop_f, 0); }

/* A queue destroyed (and waited for) at scope end. */
class Queue {
 public:
  explicit Queue(int max = 10000, int flags = 0, const char *name = "tq") {
    id_ = kosu_mpq_create_flags(flags, 0, max, name, nullptr, nullptr, nullptr);
  }
  ~Queue() {
    if (KOSU_ID_VALID(id_)) kosu_mpq_destroy_wait(id_);
  }
  kosu_mpq_t id() const { return id_; }
  operator kosu_mpq_t() const { return id_; }

 private:
  kosu_mpq_t id_;
};

/* Fake monotonic clock: starts far from 0, moves only when told. */
struct FakeClock {
  static std::atomic<uint64_t> &ns() {
    static std::atomic<uint64_t> v{0};
    return v;
  }
  static uint64_t now() { return ns().load(); }
  static void install(uint64_t start_ms = 1000000) {
    ns().store(start_ms * 1000000ull);
    kosu_tick_set_source(&FakeClock::now);
  }
  static void remove() { kosu_tick_set_source(nullptr); }
  static kosu_ts_t ms() { return ns().load() / 1000000ull; }
  static void advance_ms(uint64_t ms) { ns().fetch_add(ms * 1000000ull); }
  static void set_ms(uint64_t ms) { ns().store(ms * 1000000ull); }
};

/* Advances the fake clock and returns once q's loop has run its timers for
 * the new time: the first call wakes the loop, and the second runs in the
 * turn after the timer step of the first. */
inline void advance_and_settle(kosu_mpq_t q, uint64_t ms) {
  FakeClock::advance_ms(ms);
  settle(q);
  settle(q);
}

}  // namespace mpqtest

#endif
