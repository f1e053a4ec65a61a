// A service transport's error inside a running service: reconnected at once while the network
// is up, only logged while it is down. Runs in a private network namespace with no route out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "kosu_mpq.h"
#include "rtc_service.h"
#include "rtc_service_sock.h"
#include "transport.h"
#include "zeltu_rtc_api.h"
#include "tests/common/netns_rerun.h"
#include "tests/common/service_call.h"

namespace {

// Raises a transport error twice inside a started service, first with the network marked down and
// then with it up, and tells the two reactions apart by the transport's state and the captured log
// lines. The outer test runs the ServiceNetDownNs tests again with this variable set; without the
// variable the inner test skips itself. The log hook and the counting helper share the captured
// lines under one mutex.
constexpr const char *kInNamespaceEnv = "ZELTU_SVC_NET_DOWN_TEST_IN_NAMESPACE";

std::mutex g_mu;
std::vector<std::string> g_lines;
int hook(const char *l) {
  std::lock_guard<std::mutex> g(g_mu);
  g_lines.emplace_back(l);
  return 0;
}
size_t lines_with(const char *text) {
  std::lock_guard<std::mutex> g(g_mu);
  size_t n = 0;
  for (const std::string &l : g_lines) n += l.find(text) != std::string::npos;
  return n;
}

using testsvc::on_service;

TEST(ServiceNetDown, InPrivateNamespace) {
  NETNS_RERUN_BODY(kInNamespaceEnv, "ServiceNetDownNs.*", 60000, "the network-down errors");
}

TEST(ServiceNetDownNs, TransportErrorOnlyLogsWhileTheNetworkIsDown) {
  if (!getenv(kInNamespaceEnv)) GTEST_SKIP() << "runs inside the namespace started above";
  ASSERT_EQ(system("ip link set lo up"), 0);
  zeltu_rtc_event_handler_t h{};
  rtc_service_option_t opt;
  memset(&opt, 0, sizeof(opt));
  opt.log_cfg.log_level = RTC_LOG_WARNING;
  opt.log_cfg.log_tag = "";
  opt.log_cfg.log_printf = hook;
  ASSERT_EQ(zeltu_rtc_init("svcnet-app", &h, &opt), 0);
  struct Step {
    const char *what;
    bool net_up;
    bool connected;
    // Counted from the start of the test, because the captured lines are not cleared between
    // steps: the down step logs one, and a total still at 1 after the up step means that step
    // added none.
    size_t down_lines;
  } steps[] = {{"down: only the log line", false, false, 1},
               {"up: connected at once", true, true, 1}};
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    // Starts as the opposite of what the down step expects, so an early return after a failed
    // create makes that step fail.
    bool connected = true;
    on_service([&] {
      rtc_service_t *svc = service_current();
      if (s.net_up)
        __atomic_store_n(&svc->net_available, true, __ATOMIC_RELEASE);
      else
        __service_handle_net_down(svc);
      transport_config_t cfg;
      memset(&cfg, 0, sizeof(cfg));
      cfg.name = "ap_comm";
      cfg.sock_type = kSockUdp;
      cfg.dst_addr.in.sin_family = AF_INET;
      cfg.dst_addr.in.sin_port = htons(9703);
      cfg.dst_addr.in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rtc_transport_t *t = transport_create(&cfg);
      if (!t) return;
      t->m_status = TRANS_INIT;
      __service_on_error(t, kSocketError);
      connected = transport_is_connected(t);
      transport_destroy(t);
    });
    EXPECT_EQ(connected, s.connected);
    EXPECT_EQ(lines_with("network is down"), s.down_lines);
  }
  ASSERT_EQ(zeltu_rtc_fini(), 0);
}

}  // namespace
