// Helpers shared by the socket, DNS and network-change tests: a queue that
// lives for one test, running code on it, and bounded waits.
#ifndef TESTS_KOSU_TEST_SOCKET_UTIL_H
#define TESTS_KOSU_TEST_SOCKET_UTIL_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "kosu_mpq.h"

namespace nettest {

// Upper bound of every wait; results normally arrive in microseconds.
constexpr auto kWaitLimit = std::chrono::seconds(20);

class TestQueue {
 public:
  explicit TestQueue(const char *name = "net_test")
      : id_(kosu_mpq_create(3, 10000, name, nullptr, nullptr, nullptr)) {
    EXPECT_TRUE(KOSU_ID_VALID(id_)) << "queue creation failed errno=" << errno;
  }
  ~TestQueue() { destroy(); }
  TestQueue(const TestQueue &) = delete;
  TestQueue &operator=(const TestQueue &) = delete;

  kosu_mpq_t id() const { return id_; }
  void destroy() {
    if (KOSU_ID_VALID(id_)) kosu_mpq_destroy_wait(id_);
    id_ = -1;
  }

  // Runs fn on the queue's thread and returns once it has run.
  void run(std::function<void()> fn) const {
    uintptr_t w = reinterpret_cast<uintptr_t>(&fn);
    ASSERT_EQ(kosu_mpq_call(id_, -1, "net_test_fn", trampoline, 1, w), 0);
  }

 private:
  static void trampoline(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
    (*reinterpret_cast<std::function<void()> *>(argv[0]))();
  }
  kosu_mpq_t id_;
};

// State shared between queue threads and the test thread.
class Waiter {
 public:
  // Notifies under the lock: the waiter may destroy this object as soon
  // as it sees the change.
  template <typename F>
  void update(F &&f) {
    std::lock_guard<std::mutex> g(m_);
    f();
    cv_.notify_all();
  }
  // Waits, bounded, until pred holds (evaluated under the lock).
  template <typename P>
  bool wait(P &&pred) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, kWaitLimit, pred);
  }
  std::mutex &mutex() { return m_; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
};

}  // namespace nettest

#endif
