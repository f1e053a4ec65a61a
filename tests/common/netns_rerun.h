// Runs this test binary again inside a private network namespace (`unshare -rn`) for the
// tests of one filter, so that routes and addresses on lo can change without touching the
// host. The re-executed binary sees `env` set; every child is bounded in time.
#ifndef TESTS_COMMON_NETNS_RERUN_H
#define TESTS_COMMON_NETNS_RERUN_H

#include <stdlib.h>
#include <unistd.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "tests/common/child_process.h"

namespace netns_rerun {

inline bool namespaces_allowed() {
  e2e::Child c;
  return c.Start({"/usr/bin/unshare", "-rn", "/bin/true"}, "/") &&
         c.Wait(e2e::milliseconds(20000)) == 0;
}

// This binary again, in a new namespace, with --gtest_filter=filter and env set; its exit
// status (-1 when it could not start or ran past limit_ms). Its output is passed on.
inline int rerun_self(const char *env, const char *filter, int limit_ms, std::string *why) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) {
    if (why) *why = "cannot read /proc/self/exe";
    return -1;
  }
  self[n] = '\0';
  e2e::Child c;
  if (!c.Start({"/usr/bin/unshare", "-rn", self, std::string("--gtest_filter=") + filter}, ".",
               {std::string(env) + "=1"})) {
    if (why) *why = c.Error();
    return -1;
  }
  int rc = c.Wait(e2e::milliseconds(limit_ms));
  fputs(c.Out().c_str(), stdout);
  fputs(c.Err().c_str(), stderr);
  if (rc == -1 && why) *why = "timed out";
  return rc;
}

}  // namespace netns_rerun

// The outer test: skips inside the namespace and where namespaces are not allowed, else runs
// the filter's tests in a new one and expects them to pass.
#define NETNS_RERUN_BODY(env, filter, limit_ms, what)                                   \
  do {                                                                                  \
    if (getenv(env)) GTEST_SKIP() << "already inside the namespace";                    \
    if (!netns_rerun::namespaces_allowed())                                             \
      GTEST_SKIP() << "private network namespaces are not allowed here (`unshare -rn` " \
                      "failed): "                                                       \
                   << what << " did not run";                                           \
    std::string why_;                                                                   \
    EXPECT_EQ(netns_rerun::rerun_self(env, filter, limit_ms, &why_), 0)                 \
        << "the tests inside the namespace failed (see their output above) " << why_;   \
  } while (0)

#endif
