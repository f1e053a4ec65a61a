// Shared helpers of the service tests: a log capture through the application's log hook,
// a settable clock and bounded waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kosu_mpq.h"
#include "kosu_time.h"

namespace svc_test {

class Lines {
 public:
  static int Hook(const char *line) {
    std::lock_guard<std::mutex> g(Mu());
    V().emplace_back(line);
    return 0;
  }
  static void Clear() {
    std::lock_guard<std::mutex> g(Mu());
    V().clear();
  }
  static std::vector<std::string> Get() {
    std::lock_guard<std::mutex> g(Mu());
    return V();
  }
  static int Count(const std::string &text) {
    std::lock_guard<std::mutex> g(Mu());
    int n = 0;
    for (const auto &l : V())
      if (l.find(text) != std::string::npos) n++;
    return n;
  }
  // Index of the first line holding text at or after `from`, or -1.
  static int Find(const std::string &text, int from = 0) {
    std::lock_guard<std::mutex> g(Mu());
    for (int i = from; i < (int)V().size(); i++)
      if (V()[i].find(text) != std::string::npos) return i;
    return -1;
  }

 private:
  static std::mutex &Mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string> &V() {
    static std::vector<std::string> v;
    return v;
  }
};

// A monotonic clock that moves only when told (ns).
struct FakeClock {
  static uint64_t &Ns() {
    static uint64_t ns = 0;
    return ns;
  }
  static uint64_t Now() { return __atomic_load_n(&Ns(), __ATOMIC_SEQ_CST); }
  static void SetMs(uint64_t ms) { __atomic_store_n(&Ns(), ms * 1000000ull, __ATOMIC_SEQ_CST); }
  static void AdvanceMs(uint64_t ms) {
    __atomic_add_fetch(&Ns(), ms * 1000000ull, __ATOMIC_SEQ_CST);
  }
  static void Install() { kosu_tick_set_source(&FakeClock::Now); }
  static void Remove() { kosu_tick_set_source(nullptr); }
};

// Waits for pred, at most `limit`; true when it held.
inline bool WaitFor(const std::function<bool()> &pred,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(m);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    cv.wait_for(lk, std::chrono::milliseconds(1));
  }
  return true;
}

// A one-shot gate a callback can block on.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> g(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace svc_test
