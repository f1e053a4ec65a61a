// The DNS proxy inside a running service: retries wait while the network is down.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "kosu_mm.h"
#include "kosu_mpq.h"
#include "kosu_time.h"
#include "rtc_service.h"
#include "rtc_service_dns_proxy.h"
#include "zeltu_rtc_api.h"
#include "tests/common/service_call.h"

namespace {

// Keeps what one faked resolver start was given, so the test can play the resolver later: f is the
// completion to run, and the other fields go back to it as arguments. host and addrs are heap
// buffers that pass to f when it runs.
struct start_rec {
  char *host;
  kosu_sk_addrinfo_t *addrs;
  kosu_mpq_func_argv_t f;
  uintptr_t req_id;
};
std::vector<start_rec> g_svc_starts;  // touched on the service thread only, read after calls

// Reports a successful start without running f, so the request stays in flight until the test
// answers it. The request id is the first variadic argument, read only when argc says there is
// one.
int svc_fake_resolve(const char *hostname, uint16_t, kosu_sk_addrinfo_t *addrs, int, kosu_mpq_t,
                     kosu_mpq_func_argv_t f, uintptr_t argc, ...) {
  va_list ap;
  va_start(ap, argc);
  const uintptr_t id = argc >= 1 ? va_arg(ap, uintptr_t) : 0;
  va_end(ap);
  g_svc_starts.push_back({const_cast<char *>(hostname), addrs, f, id});
  return 0;
}

// Starts of one request: the service's own selectors resolve their host names too.
size_t starts_of(uint32_t id) {
  size_t n = 0;
  for (const auto &s : g_svc_starts) n += s.req_id == id;
  return n;
}

void ignore_cb(bool, uint32_t, const char *, int, const kosu_sk_addrinfo_t *, uintptr_t,
               uintptr_t *) {}

using testsvc::on_service;

void on_join(connection_id_t, uint32_t, int) {}

TEST(DnsProxyInService, RetriesOnlyWhileTheNetworkIsAvailable) {
  // Swapped in before init, so that the starts the service makes for itself are recorded too.
  netc_resolve_host_async_f saved = netc_resolve_host_async;
  netc_resolve_host_async = svc_fake_resolve;
  zeltu_rtc_event_handler_t h{};
  h.on_join_channel_success = on_join;
  rtc_service_option_t opt;
  memset(&opt, 0, sizeof(opt));
  opt.log_cfg.log_disable = true;
  ASSERT_EQ(zeltu_rtc_init("svcnet-app", &h, &opt), 0);

  uint32_t id = 0;
  size_t started = 0;
  on_service([&] {
    dns_session_cfg_t c;
    memset(&c, 0, sizeof(c));
    c.tag = const_cast<char *>("svc");
    c.host = const_cast<char *>("localhost");
    c.port = 80;
    c.callback = ignore_cb;
    // The resolver is started before register returns, so this request's record is the last one in
    // the list.
    id = service_dns_proxy_register(&c, 0);
    // Answer with nothing: the request now waits for a retry.
    start_rec s = g_svc_starts.back();
    // Dropped before f runs: f takes over the buffers, and whatever stays in the list is freed at
    // the end.
    g_svc_starts.pop_back();
    uintptr_t argv[4] = {reinterpret_cast<uintptr_t>(s.host), 0,
                         reinterpret_cast<uintptr_t>(s.addrs), s.req_id};
    s.f(nullptr, nullptr, 4, argv);
    __service_handle_net_down(service_current());
    // 10000 lies far past the retry interval, so a start that stays away is due to the network
    // state and not to the wait.
    const kosu_ts_t later = kosu_tick_now() + 10000;
    service_dns_proxy_on_timer(&later);
    started = starts_of(id);
  });
  EXPECT_NE(id, 0u);
  EXPECT_EQ(started, 0u);

  on_service([&] {
    // Setting the flag directly avoids a network-up event, which would restart an unsettled
    // request by itself. The one start counted below therefore comes from the timer.
    __atomic_store_n(&service_current()->net_available, true, __ATOMIC_RELEASE);
    const kosu_ts_t later = kosu_tick_now() + 10000;
    service_dns_proxy_on_timer(&later);
    started = starts_of(id);
    service_dns_proxy_unregister(id);
  });
  EXPECT_EQ(started, 1u);

  // The service must be stopped before the list is read and freed here, since its thread appends
  // to it.
  ASSERT_EQ(zeltu_rtc_fini(), 0);
  for (auto &s : g_svc_starts) {
    kosu_free(s.host);
    kosu_free(s.addrs);
  }
  g_svc_starts.clear();
  netc_resolve_host_async = saved;
}

}  // namespace
