// Network down and up reaching the running service through the platform's route monitor,
// inside a private network namespace (this binary re-executed under `unshare -rn`), where
// default routes on lo come and go without touching the host.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kosu_netchg.h"
#include "service/rtc_service.h"
#include "tests/service/test_service_util.h"
#include "zeltu_rtc_api.h"

using svc_test::Lines;
using svc_test::WaitFor;

namespace {

constexpr const char *kInNamespaceEnv = "ZELTU_SERVICE_TEST_IN_NAMESPACE";

int run_bounded(const std::vector<std::string> &argv, const char *env, int limit_ms,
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
    *why = "fork failed";
    return -1;
  }
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  struct pollfd p = {pfd, POLLIN, 0};
  if (pfd >= 0 && poll(&p, 1, limit_ms) == 0) {
    kill(pid, SIGKILL);
    *why = "timed out";
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (pfd >= 0) close(pfd);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(ServiceNamespace, NetworkDownAndUpInPrivateNamespace) {
  if (getenv(kInNamespaceEnv)) GTEST_SKIP() << "already inside the namespace";
  std::string why;
  if (run_bounded({"unshare", "-rn", "true"}, nullptr, 20000, &why) != 0)
    GTEST_SKIP() << "private network namespaces are not allowed here (`unshare -rn` failed): "
                    "the network down/up scenario did not run";
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  int rc = run_bounded({"unshare", "-rn", self, "--gtest_filter=ServiceNetNs.*"}, kInNamespaceEnv,
                       120000, &why);
  EXPECT_EQ(rc, 0) << "the scenario inside the namespace failed (see its output above) " << why;
}

void sh(const std::string &cmd) { ASSERT_EQ(system(cmd.c_str()), 0) << cmd; }

void OnJoin(connection_id_t, uint32_t, int) {}

// Asked on the service thread, which owns the record.
bool ServiceHasRoute() {
  int valid = -1;
  auto ask = [](const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
    *reinterpret_cast<int *>(argv[0]) = kosu_def_rt_valid(service_get_def_rt(service_current()));
  };
  if (kosu_mpq_call(rtc_service_queue(), -1, "ask_route", ask, 1,
                    reinterpret_cast<uintptr_t>(&valid)) != 0)
    return false;
  return valid > 0;
}

TEST(ServiceNetNs, RouteChangesReachTheService) {
  if (!getenv(kInNamespaceEnv))
    GTEST_SKIP() << "runs inside the private namespace started by ServiceNamespace.*";
  sh("ip link set lo up");
  Lines::Clear();
  rtc_service_option_t opt{};
  opt.log_cfg.log_level = RTC_LOG_DEBUG;
  opt.log_cfg.log_tag = "";
  opt.log_cfg.log_printf = &Lines::Hook;
  zeltu_rtc_event_handler_t h{};
  h.on_join_channel_success = OnJoin;
  ASSERT_EQ(zeltu_rtc_init("app", &h, &opt), 0);
  ASSERT_NE(service_current(), nullptr);
  EXPECT_TRUE(service_current()->net_monitored);
  EXPECT_GE(Lines::Count("get default route failed"), 1);  // no route yet

  const std::string route = "default via 127.0.0.2 dev lo metric 100";
  sh("ip route add " + route);
  EXPECT_TRUE(WaitFor([] { return Lines::Count("NetworkUp ") == 1; }));
  EXPECT_EQ(Lines::Count("KOSU_NET_EV_NET_UP"), 1);
  EXPECT_TRUE(service_is_network_available());
  // The service now holds the new default route.
  EXPECT_TRUE(WaitFor([] { return ServiceHasRoute(); }));

  sh("ip route del " + route);
  EXPECT_TRUE(WaitFor([] { return !service_is_network_available(); }));
  EXPECT_EQ(Lines::Count("KOSU_NET_EV_NET_DOWN"), 1);
  EXPECT_EQ(Lines::Count("NetworkDown [current"), 1);
  EXPECT_FALSE(ServiceHasRoute());

  sh("ip route add " + route);
  EXPECT_TRUE(WaitFor([] { return service_is_network_available(); }));
  EXPECT_EQ(Lines::Count("NetworkUp "), 2);
  EXPECT_EQ(zeltu_rtc_fini(), 0);
}

}  // namespace
