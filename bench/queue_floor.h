// A thread that stands for one of the SDK's two queue threads in a bench's floor: it sleeps on
// a futex until handed jobs, runs them in order, and sleeps again, so a path through it pays
// the same wake-ups as a path through the SDK's service and callback queues, with none of
// their code.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "bench/sdk_priority.h"

namespace bench {

class QueueHop {
 public:
  using Job = void (*)(void *);

  QueueHop() : thread_([this] { Run(); }) {}
  ~QueueHop() {
    stop_.store(true);
    Wake();
    thread_.join();
  }
  QueueHop(const QueueHop &) = delete;
  QueueHop &operator=(const QueueHop &) = delete;

  // Queues a job; arg must live until it has run.
  void Post(Job job, void *arg) {
    {
      std::lock_guard<std::mutex> g(mu_);
      jobs_.emplace_back(job, arg);
    }
    Wake();
  }

 private:
  void Wake() {
    posted_.fetch_add(1);
    syscall(SYS_futex, &posted_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  void Run() {
    as_sdk_queue_thread();
    for (uint32_t seen = 0;;) {
      const uint32_t now = posted_.load();
      if (now == seen) {
        syscall(SYS_futex, &posted_, FUTEX_WAIT_PRIVATE, now, nullptr, nullptr, 0);
        continue;
      }
      seen = now;
      const bool stopping = stop_.load();
      {
        std::lock_guard<std::mutex> g(mu_);
        run_.swap(jobs_);
      }
      for (auto &[job, arg] : run_) job(arg);
      run_.clear();
      if (stopping) return;
    }
  }

  std::atomic<uint32_t> posted_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::pair<Job, void *>> jobs_, run_;
  std::thread thread_;
};

}  // namespace bench
