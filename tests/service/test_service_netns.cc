// Network down and up reaching the running service through the platform's route monitor,
// inside a private network namespace (this binary re-executed under `unshare -rn`), where
// default routes on lo come and go without touching the host.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kosu_netchg.h"
#include "netc.h"
#include "rtc_service.h"
#include "tests/common/netns_rerun.h"
#include "tests/service/test_service_util.h"
#include "zeltu_rtc_api.h"

using svc_test::Lines;
using svc_test::WaitFor;

namespace {

constexpr const char *kInNamespaceEnv = "ZELTU_SERVICE_TEST_IN_NAMESPACE";

TEST(ServiceNamespace, NetworkDownAndUpInPrivateNamespace) {
  NETNS_RERUN_BODY(kInNamespaceEnv, "ServiceNetNs.*", 120000, "the network down/up scenario");
}

bool sh(const std::string &cmd) {
  int rc = system(cmd.c_str());
  EXPECT_EQ(rc, 0) << cmd;
  return rc == 0;
}

// Entries of a /proc directory (the one this look opens counts in every look alike).
int Entries(const char *dir) {
  DIR *d = opendir(dir);
  if (!d) return -1;
  int n = 0;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

// The names of this process's threads, for a failure message.
std::string ThreadNames() {
  std::string out;
  DIR *d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char path[320], name[32] = "";
    snprintf(path, sizeof(path), "/proc/self/task/%s/comm", e->d_name);
    if (FILE *f = fopen(path, "r")) {
      if (!fgets(name, sizeof(name), f)) name[0] = 0;
      fclose(f);
    }
    out += std::string(e->d_name) + ":" + name;
  }
  closedir(d);
  return out;
}

// fini returns once the threads the SDK started and their descriptors are gone, with and
// without a network for the service to use.
TEST(ServiceNetNs, FiniReturnsOnceItsThreadsAndDescriptorsAreGone) {
  if (!getenv(kInNamespaceEnv))
    GTEST_SKIP() << "runs inside the private namespace started by ServiceNamespace.*";
  ASSERT_TRUE(sh("ip link set lo up"));
  auto init = [] {
    rtc_service_option_t opt{};
    opt.log_cfg.log_disable = true;
    opt.log_cfg.log_tag = "";
    zeltu_rtc_event_handler_t h{};
    h.on_join_channel_success = [](connection_id_t, uint32_t, int) {};
    return zeltu_rtc_init("app", &h, &opt);
  };
  // A first round that is not counted: a sanitizer's runtime starts its own threads with the
  // process's first ones.
  ASSERT_EQ(init(), 0);
  ASSERT_EQ(zeltu_rtc_fini(), 0);
  for (bool route : {false, true}) {
    SCOPED_TRACE(route ? "with a default route" : "without a route");
    if (route) {
      ASSERT_TRUE(sh("ip route add default via 127.0.0.2 dev lo"));
    }
    for (int i = 0; i < 20; i++) {
      const int tasks = Entries("/proc/self/task"), fds = Entries("/proc/self/fd");
      ASSERT_EQ(init(), 0);
      EXPECT_GT(Entries("/proc/self/task"), tasks);
      ASSERT_EQ(zeltu_rtc_fini(), 0);
      const std::string names = ThreadNames();
      ASSERT_EQ(static_cast<int>(std::count(names.begin(), names.end(), '\n')), tasks)
          << "round " << i << "\n"
          << names;
      ASSERT_EQ(Entries("/proc/self/fd"), fds) << "round " << i;
    }
  }
  EXPECT_EQ(system("ip -4 route flush exact 0/0"), 0);
}

// Whatever the test did, the service is stopped and the default routes go when it ends, so a
// failed test leaves nothing behind for the next one.
struct Undo {
  Undo() = default;
  Undo(const Undo &) = delete;
  Undo &operator=(const Undo &) = delete;
  ~Undo() {
    zeltu_rtc_fini();
    EXPECT_EQ(system("ip -4 route flush exact 0/0"), 0);
  }
};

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
  Undo undo;
  ASSERT_TRUE(sh("ip link set lo up"));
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
  ASSERT_TRUE(sh("ip route add " + route));
  ASSERT_TRUE(WaitFor([] { return Lines::Count("NetworkUp ") == 1; }));
  EXPECT_EQ(Lines::Count("KOSU_NET_EV_NET_UP"), 1);
  EXPECT_TRUE(service_is_network_available());
  // The service now holds the new default route.
  EXPECT_TRUE(WaitFor([] { return ServiceHasRoute(); }));

  ASSERT_TRUE(sh("ip route del " + route));
  ASSERT_TRUE(WaitFor([] { return !service_is_network_available(); }));
  EXPECT_EQ(Lines::Count("KOSU_NET_EV_NET_DOWN"), 1);
  EXPECT_EQ(Lines::Count("NetworkDown [current"), 1);
  EXPECT_FALSE(ServiceHasRoute());

  ASSERT_TRUE(sh("ip route add " + route));
  EXPECT_TRUE(WaitFor([] { return service_is_network_available(); }));
  EXPECT_EQ(Lines::Count("NetworkUp "), 2);
  EXPECT_EQ(zeltu_rtc_fini(), 0);
}

// Without routes handed over by the owner, the address comes from asking the system.
TEST(ServiceNetNs, LocalAddressFromTheSystemsDefaultRoute) {
  if (!getenv(kInNamespaceEnv))
    GTEST_SKIP() << "runs inside the private namespace started by ServiceNamespace.*";
  Undo undo;
  ASSERT_TRUE(sh("ip link set lo up"));
  netc_set_default_routes(nullptr);
  EXPECT_EQ(netc_get_a_local_ipv4_addr(), 0u);  // no default route yet
  ASSERT_TRUE(sh("ip route add default via 127.0.0.2 dev lo"));
  EXPECT_EQ(netc_get_a_local_ipv4_addr(), htonl(INADDR_LOOPBACK));
}

}  // namespace
