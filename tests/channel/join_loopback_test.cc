// A whole join against the test network over loopback: dispatch, edge-server login and
// on_join_channel_success, then the quit. Runs in a private network namespace (this binary
// re-executed under `unshare -rn`) so that its default route and ports touch nothing else.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/netns_rerun.h"
#include "tests/common/events.h"
#include "testnet_options.h"
#include "testnet_server.h"
#include "zeltu_rtc_api.h"

namespace {

// Every callback notifies it after changing what the test waits for.
test_wait::Events g_ev;

constexpr const char *kInNamespaceEnv = "ZELTU_CHANNEL_TEST_IN_NAMESPACE";

std::atomic<int> g_joins{0};
std::atomic<int> g_join_elapsed{-1};
std::atomic<uint32_t> g_join_uid{0};
std::atomic<int> g_reconnecting{0};
std::atomic<int> g_rejoins{0};
std::atomic<int> g_lost{0};

void on_reconnecting(connection_id_t) {
  g_reconnecting++;
  g_ev.Notify();
}
void on_rejoin(connection_id_t, uint32_t, int) {
  g_rejoins++;
  g_ev.Notify();
}
void on_lost(connection_id_t) {
  g_lost++;
  g_ev.Notify();
}

// One command to the test network's control socket.
void control(uint16_t port, const char *cmd) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, cmd, strlen(cmd), 0, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
  char reply[64];
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 2000) > 0) recv(fd, reply, sizeof(reply), 0);
  close(fd);
}

void on_join(connection_id_t, uint32_t uid, int elapsed) {
  g_join_uid = uid;
  g_join_elapsed = elapsed;
  g_joins++;
  g_ev.Notify();
}

TEST(ChannelLoopback, JoinInPrivateNamespace) {
  NETNS_RERUN_BODY(kInNamespaceEnv, "ChannelLoopbackNs.*", 60000, "the loopback join");
}

TEST(ChannelLoopbackNs, JoinReachesTheEdgeServer) {
  if (!getenv(kInNamespaceEnv)) GTEST_SKIP() << "runs inside the namespace started above";
  ASSERT_EQ(system("ip link set lo up && ip route add default via 127.0.0.2 dev lo"), 0);
  testnet_options_t opt;
  testnet_options_default(&opt);
  snprintf(opt.bind, sizeof(opt.bind), "127.0.0.1");
  opt.time_limit_ms = 30000;
  opt.control = 1;
  char err[128] = "";
  testnet_server_t *tn = testnet_server_create(&opt, err, sizeof(err));
  ASSERT_NE(tn, nullptr) << err;
  std::thread net([tn] { testnet_server_run(tn); });

  rtc_service_option_t sopt{};
  sopt.log_cfg.log_level = getenv("CHANNEL_TEST_LOG") ? RTC_LOG_DEBUG : RTC_LOG_ERROR;
  sopt.log_cfg.log_tag = "";
  if (getenv("CHANNEL_TEST_LOG"))
    sopt.log_cfg.log_printf = [](const char *l) { return fprintf(stderr, "%s", l); };
  zeltu_rtc_event_handler_t h{};
  h.on_join_channel_success = on_join;
  h.on_rejoin_channel_success = on_rejoin;
  h.on_reconnecting = on_reconnecting;
  h.on_connection_lost = on_lost;
  ASSERT_EQ(zeltu_rtc_init("app", &h, &sopt), 0);
  connection_id_t conn = 0;
  ASSERT_EQ(zeltu_rtc_create_connection(&conn), 0);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(zeltu_rtc_join_channel(conn, "room", 1001, nullptr, nullptr), 0);
  EXPECT_TRUE(g_ev.WaitUntil([] { return g_joins.load() > 0; }, 10000));
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_EQ(g_joins.load(), 1);
  EXPECT_EQ(g_join_uid.load(), 1001u);
  RecordProperty("join_ms", static_cast<int>(took.count()));
  // The edge server falls silent: after its timeout the channel reconnects, and once the
  // network answers again it rejoins.
  const uint16_t ctl = testnet_server_port(tn, TESTNET_SOCK_CONTROL);
  control(ctl, "answer off");
  EXPECT_TRUE(g_ev.WaitUntil([] { return g_reconnecting.load() > 0; }, 8000));
  control(ctl, "answer on");
  EXPECT_TRUE(g_ev.WaitUntil([] { return g_rejoins.load() > 0; }, 8000));
  EXPECT_EQ(g_joins.load(), 1);
  EXPECT_EQ(g_lost.load(), 0);  // it had joined
  // A reset pushed through the edge server's transport: the rejoin that destroys that
  // transport runs after its receive callback has returned (ASan sees any use after it).
  const int rejoins = g_rejoins.load();
  control(ctl, "reset 1001");
  EXPECT_TRUE(g_ev.WaitUntil([rejoins] { return g_rejoins.load() > rejoins; }, 8000));
  EXPECT_EQ(g_joins.load(), 1);
  EXPECT_EQ(zeltu_rtc_leave_channel(conn), 0);
  EXPECT_EQ(zeltu_rtc_destroy_connection(conn), 0);
  EXPECT_EQ(zeltu_rtc_fini(), 0);
  testnet_server_stop(tn);
  net.join();
  testnet_server_destroy(tn);
}

}  // namespace
