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

// What WaitFor wakes on: every log line the hook below takes, and every callback or raiser of
// the tests that changes what a wait reads, bumps it.
class Changes {
 public:
  static void Bump() {
    {
      std::lock_guard<std::mutex> g(Mu());
      N()++;
    }
    Cv().notify_all();
  }
  static uint64_t Mark() {
    std::lock_guard<std::mutex> g(Mu());
    return N();
  }
  // True once something changed after mark, false when the deadline passed first.
  static bool WaitPast(uint64_t mark, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> l(Mu());
    return Cv().wait_until(l, deadline, [&] { return N() != mark; });
  }

 private:
  static std::mutex &Mu() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable &Cv() {
    static std::condition_variable cv;
    return cv;
  }
  static uint64_t &N() {
    static uint64_t n = 0;
    return n;
  }
};

class Lines {
 public:
  static int Hook(const char *line) {
    {
      std::lock_guard<std::mutex> g(Mu());
      V().emplace_back(line);
    }
    Changes::Bump();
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

// Waits for pred, at most `limit`, asking it again after each change (Changes): true when it
// held. pred runs outside every lock, so it may call into the SDK.
inline bool WaitFor(const std::function<bool()> &pred,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const uint64_t mark = Changes::Mark();
    if (pred()) return true;
    if (!Changes::WaitPast(mark, end)) return pred();
  }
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
