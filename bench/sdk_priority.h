// The scheduling the SDK's queue threads ask for, for baselines that must be scheduled as the
// SDK's own receiving threads are.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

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

// Moves this process (and the children it starts) into a user namespace of its own, where
// real-time scheduling is no longer granted: the SDK's queue threads then keep the default
// scheduling like every other thread. Call before any thread starts. True when it took.
inline bool drop_realtime_priority() {
  const unsigned uid = (unsigned)getuid(), gid = (unsigned)getgid();
  if (unshare(CLONE_NEWUSER) != 0) return false;
  auto put = [](const char *path, const char *text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text, strlen(text)) == (ssize_t)strlen(text);
    close(fd);
    return ok;
  };
  char map[32];
  put("/proc/self/setgroups", "deny");
  snprintf(map, sizeof(map), "0 %u 1", uid);
  bool ok = put("/proc/self/uid_map", map);
  snprintf(map, sizeof(map), "0 %u 1", gid);
  ok = put("/proc/self/gid_map", map) && ok;
  return ok && !sdk_queue_priority_available();
}

}  // namespace bench
