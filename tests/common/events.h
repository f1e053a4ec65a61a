// Waits that wake on the event: callbacks change what a test reads and notify, the test waits
// on a condition variable until its condition holds or the limit passes.
#ifndef TESTS_COMMON_EVENTS_H
#define TESTS_COMMON_EVENTS_H

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace test_wait {

class Events {
 public:
  // After a change to what a waiter reads (atomics, or anything changed in Change).
  void Notify() {
    { std::lock_guard<std::mutex> g(mu_); }
    cv_.notify_all();
  }
  // f changes, under the waiters' lock, what they read without atomics.
  template <typename F>
  void Change(F f) {
    {
      std::lock_guard<std::mutex> g(mu_);
      f();
    }
    cv_.notify_all();
  }
  // True once pred holds (read under the lock), false when limit_ms passed first.
  template <typename Pred>
  bool WaitUntil(Pred pred, int limit_ms) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::milliseconds(limit_ms), pred);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace test_wait

#endif
