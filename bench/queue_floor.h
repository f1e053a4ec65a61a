// A thread that stands for one of the SDK's two queue threads in a bench's floor: it sleeps on
// a futex until handed jobs, runs them in order, and sleeps again, so a path through it pays
// the same wake-ups as a path through the SDK's service and callback queues, with none of
// their code.
#pragma once

#include <arpa/inet.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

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

// The p50 in microseconds of one datagram of `bytes` over loopback to a reading thread at the
// SDK's priority that hands it to a callback thread, n datagrams gap_us apart; -1 without a
// socket. The least a message through the SDK's two receiving threads can take here.
inline double handoff_floor_p50_us(int n, size_t bytes, int gap_us) {
  const int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in at {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(at);
  struct timeval limit = {1, 0};
  if (rx < 0 || tx < 0 || bind(rx, (struct sockaddr *)&at, sizeof(at)) != 0 ||
      getsockname(rx, (struct sockaddr *)&at, &len) != 0 ||
      setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0) {
    if (rx >= 0) close(rx);
    if (tx >= 0) close(tx);
    return -1;
  }
  auto now_ns = [] {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
  };
  struct Got {
    std::vector<int64_t> lat;
    std::atomic<int> seen{0};
    std::atomic<int64_t> sent{0};
  } got;
  got.lat.resize((size_t)n);
  {
    QueueHop callback;
    std::thread reader([&] {
      as_sdk_queue_thread();
      std::vector<char> buf(std::max<size_t>(bytes, 1));
      for (int i = 0; i < n; i++) {
        if (recv(rx, buf.data(), buf.size(), 0) <= 0) return;
        callback.Post(
            [](void *p) {
              auto *g = static_cast<Got *>(p);
              struct timespec t;
              clock_gettime(CLOCK_MONOTONIC, &t);
              const int k = g->seen.load();
              g->lat[(size_t)k] = (int64_t)t.tv_sec * 1000000000 + t.tv_nsec - g->sent.load();
              g->seen.store(k + 1);
            },
            &got);
      }
    });
    std::vector<char> msg(std::max<size_t>(bytes, 1), 'x');
    for (int i = 0; i < n; i++) {
      usleep((useconds_t)gap_us);
      got.sent.store(now_ns());
      sendto(tx, msg.data(), msg.size(), 0, (struct sockaddr *)&at, sizeof(at));
      // One in flight at a time: the next waits until this one has been handed over.
      for (int w = 0; w < 10000 && got.seen.load() <= i; w++) usleep(50);
      if (got.seen.load() <= i) break;
    }
    reader.join();
  }
  got.lat.resize((size_t)got.seen.load());
  close(rx);
  close(tx);
  if (got.lat.empty()) return -1;
  std::sort(got.lat.begin(), got.lat.end());
  return (double)got.lat[got.lat.size() / 2] / 1000.0;
}

}  // namespace bench
