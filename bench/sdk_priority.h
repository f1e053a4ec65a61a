// The scheduling the SDK's queue threads ask for, for baselines that must be scheduled as the
// SDK's own receiving threads are.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <thread>

namespace bench {

// The service and callback queues ask for round-robin real-time priority 96 (level 3);
// without the privilege they keep the default, and so does the caller. True when it took.
inline bool as_sdk_queue_thread() {
  struct sched_param p {};
  p.sched_priority = 96;
  return pthread_setschedparam(pthread_self(), SCHED_RR, &p) == 0;
}

// Whether this process may give a thread that priority (asked on a thread of its own).
inline bool sdk_queue_priority_available() {
  bool can = false;
  std::thread probe([&] { can = as_sdk_queue_thread(); });
  probe.join();
  return can;
}

}  // namespace bench
