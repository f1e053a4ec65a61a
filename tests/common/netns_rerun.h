// Runs this test binary again inside a private network namespace (`unshare -rn`) for the
// tests of one filter, so that routes and addresses on lo can change without touching the
// host. The re-executed binary sees `env` set; every child is bounded in time.
#ifndef TESTS_COMMON_NETNS_RERUN_H
#define TESTS_COMMON_NETNS_RERUN_H

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace netns_rerun {

// Exit status of argv (128 + signal when killed); -1 when it could not start.
inline int run_bounded(const std::vector<std::string> &argv, const char *env, int limit_ms,
                       std::string *why) {
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (env) setenv(env, "1", 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (pid < 0) {
    if (why) *why = "fork failed";
    return -1;
  }
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  struct pollfd p = {pfd, POLLIN, 0};
  if (pfd >= 0 && poll(&p, 1, limit_ms) == 0) {
    kill(pid, SIGKILL);
    if (why) *why = "timed out";
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (pfd >= 0) close(pfd);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

inline bool namespaces_allowed() {
  return run_bounded({"unshare", "-rn", "true"}, nullptr, 20000, nullptr) == 0;
}

// This binary again, in a new namespace, with --gtest_filter=filter; its exit status.
inline int rerun_self(const char *env, const char *filter, int limit_ms, std::string *why) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) {
    if (why) *why = "cannot read /proc/self/exe";
    return -1;
  }
  self[n] = '\0';
  return run_bounded({"unshare", "-rn", self, std::string("--gtest_filter=") + filter}, env,
                     limit_ms, why);
}

}  // namespace netns_rerun

// The outer test: skips inside the namespace and where namespaces are not allowed, else runs
// the filter's tests in a new one and expects them to pass.
#define NETNS_RERUN_BODY(env, filter, limit_ms, what)                                         \
  do {                                                                                         \
    if (getenv(env)) GTEST_SKIP() << "already inside the namespace";                           \
    if (!netns_rerun::namespaces_allowed())                                                    \
      GTEST_SKIP() << "private network namespaces are not allowed here (`unshare -rn` "        \
                      "failed): "                                                              \
                   << what << " did not run";                                                  \
    std::string why_;                                                                          \
    EXPECT_EQ(netns_rerun::rerun_self(env, filter, limit_ms, &why_), 0)                        \
        << "the tests inside the namespace failed (see their output above) " << why_;          \
  } while (0)

#endif
