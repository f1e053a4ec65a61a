// Collects SDK log lines through the application hook, for tests of the log and its users.
#pragma once

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "rtc_log_service.h"

namespace rtc_test {

class LogCapture {
 public:
  // Routes every SDK line at `level` and below to this capture.
  explicit LogCapture(int level = RTC_LOG_DEBUG, const char *tag = nullptr) {
    log_config_t cfg{};
    cfg.log_level = (rtc_log_level_e)level;
    cfg.log_tag = tag ? tag : "";
    cfg.log_printf = &LogCapture::Hook;
    service_init_log(&cfg);
    Clear();
  }
  ~LogCapture() {
    // Leave the writer quiet for whatever runs next.
    log_config_t cfg{};
    cfg.log_disable = true;
    cfg.log_tag = "";
    cfg.log_printf = &LogCapture::Discard;
    service_init_log(&cfg);
  }

  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(Mu());
    std::vector<std::string> out;
    out.swap(Lines());
    return out;
  }
  void Clear() { Take(); }
  // True when some captured line contains `text`.
  bool Has(const std::string &text) {
    std::lock_guard<std::mutex> g(Mu());
    for (const auto &l : Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Lines captured so far, cleared or not: a mark for WaitAfter.
  static uint64_t Count() {
    std::lock_guard<std::mutex> g(Mu());
    return Seq();
  }
  // True once a line came after the mark, false when the deadline passed first.
  static bool WaitAfter(uint64_t mark, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> l(Mu());
    return Cv().wait_until(l, deadline, [&] { return Seq() > mark; });
  }
  std::string All() {
    std::lock_guard<std::mutex> g(Mu());
    std::string s;
    for (const auto &l : Lines()) s += l;
    return s;
  }

 private:
  static std::mutex &Mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string> &Lines() {
    static std::vector<std::string> v;
    return v;
  }
  static std::condition_variable &Cv() {
    static std::condition_variable cv;
    return cv;
  }
  static uint64_t &Seq() {
    static uint64_t n = 0;
    return n;
  }
  static int Hook(const char *line) {
    {
      std::lock_guard<std::mutex> g(Mu());
      Lines().emplace_back(line);
      Seq()++;
    }
    Cv().notify_all();
    return 0;
  }
  static int Discard(const char *) { return 0; }
};

}  // namespace rtc_test
