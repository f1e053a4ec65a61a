// Polls a condition until it holds or the limit passes; never asserts on time.
#ifndef TESTS_COMMON_WAIT_FOR_H
#define TESTS_COMMON_WAIT_FOR_H

#include <chrono>
#include <thread>

namespace test_wait {

template <typename F>
bool wait_for(F f, int limit_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

}  // namespace test_wait

#endif
