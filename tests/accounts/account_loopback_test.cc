// Joins with user accounts against the test network over loopback: registration with the
// access point, the edge-server login, and the accounts the two connections announce to
// each other through the edge server's relay. Runs in a private network namespace (this
// binary re-executed under `unshare -rn`) so that its route and ports touch nothing else.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/netns_rerun.h"
#include "tests/common/events.h"
#include "testnet_options.h"
#include "testnet_server.h"
#include "zeltu_rtc_api.h"

namespace {

constexpr const char *kInNamespaceEnv = "ZELTU_ACCOUNTS_TEST_IN_NAMESPACE";

// What the callbacks told, read by the waits under the events' lock. Each SDK log line is an
// event too: an announcement learnt is seen through the API, which is asked again after each
// line (and never under the lock: the line may come from the thread that answers it).
test_wait::Events g_ev;
std::map<connection_id_t, uint32_t> g_join_uid;  // last join of each connection
int g_joins = 0;
uint64_t g_lines = 0;
bool g_echo = false;

void on_join(connection_id_t conn, uint32_t uid, int) {
  g_ev.Change([&] {
    g_join_uid[conn] = uid;
    g_joins++;
  });
}
int on_log(const char *line) {
  if (g_echo) fprintf(stderr, "%s", line);
  g_ev.Change([] { g_lines++; });
  return 0;
}

uint32_t join_uid(connection_id_t conn) {
  uint32_t uid = 0;
  g_ev.Change([&] { uid = g_join_uid.count(conn) ? g_join_uid[conn] : 0; });
  return uid;
}

bool knows(connection_id_t conn, const char *account, uint32_t uid) {
  user_info_t by_name{}, by_uid{};
  return zeltu_rtc_get_user_info_by_user_account(conn, account, &by_name) == 0 &&
         by_name.uid == uid && zeltu_rtc_get_user_info_by_uid(conn, uid, &by_uid) == 0 &&
         strcmp(by_uid.user_account, account) == 0;
}

// True once f() holds, asked again after each SDK line; false when limit_ms passed first.
template <typename F>
bool until_logged(F f, int limit_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    uint64_t mark = 0;
    g_ev.Change([&] { mark = g_lines; });
    if (f()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    g_ev.WaitUntil([&] { return g_lines != mark; }, (int)left.count());
  }
}

TEST(AccountLoopback, InPrivateNamespace) {
  NETNS_RERUN_BODY(kInNamespaceEnv, "AccountLoopbackNs.*", 90000, "the loopback joins");
}

TEST(AccountLoopbackNs, AccountsAreRegisteredAndExchanged) {
  if (!getenv(kInNamespaceEnv)) GTEST_SKIP() << "runs inside the namespace started above";
  ASSERT_EQ(system("ip link set lo up && ip route add default via 127.0.0.2 dev lo"), 0);
  testnet_options_t opt;
  testnet_options_default(&opt);
  snprintf(opt.bind, sizeof(opt.bind), "127.0.0.1");
  opt.time_limit_ms = 60000;
  char err[128] = "";
  testnet_server_t *tn = testnet_server_create(&opt, err, sizeof(err));
  ASSERT_NE(tn, nullptr) << err;
  std::thread net([tn] { testnet_server_run(tn); });

  rtc_service_option_t sopt{};
  sopt.use_string_uid = true;
  sopt.log_cfg.log_level = RTC_LOG_DEBUG;
  sopt.log_cfg.log_tag = "";
  g_echo = getenv("ACCOUNTS_TEST_LOG") != nullptr;
  sopt.log_cfg.log_printf = on_log;
  zeltu_rtc_event_handler_t h{};
  h.on_join_channel_success = on_join;
  ASSERT_EQ(zeltu_rtc_init("app", &h, &sopt), 0);
  connection_id_t a = 0, b = 0;
  ASSERT_EQ(zeltu_rtc_create_connection(&a), 0);
  ASSERT_EQ(zeltu_rtc_create_connection(&b), 0);
  EXPECT_EQ(zeltu_rtc_join_channel(a, "room", 1001, nullptr, nullptr), -2);  // accounts only
  ASSERT_EQ(zeltu_rtc_join_channel_with_user_account(a, "room", "alice", nullptr, nullptr), 0);
  ASSERT_EQ(zeltu_rtc_join_channel_with_user_account(b, "room", "bob", nullptr, nullptr), 0);
  EXPECT_TRUE(g_ev.WaitUntil([&] { return g_join_uid.count(a) && g_join_uid.count(b); }, 15000));
  const uint32_t ua = join_uid(a), ub = join_uid(b);
  ASSERT_NE(ua, 0u);
  ASSERT_NE(ub, 0u);
  EXPECT_NE(ua, ub);

  // Each side knows its own pair at once and learns the other's from its announcements.
  EXPECT_TRUE(knows(a, "alice", ua));
  EXPECT_TRUE(knows(b, "bob", ub));
  EXPECT_TRUE(until_logged([&] { return knows(a, "bob", ub) && knows(b, "alice", ua); }, 10000));
  user_info_t none{};
  EXPECT_EQ(zeltu_rtc_get_user_info_by_user_account(a, "carol", &none), -2);
  EXPECT_EQ(zeltu_rtc_get_user_info_by_user_account(a, "bo", &none), -2);
  EXPECT_EQ(zeltu_rtc_get_user_info_by_uid(a, 0, &none), -2);

  // The account is registered once per service: a new join with it gets the same uid.
  ASSERT_EQ(zeltu_rtc_leave_channel(a), 0);
  int joins = 0;
  g_ev.Change([&] { joins = g_joins; });
  ASSERT_EQ(zeltu_rtc_join_channel_with_user_account(a, "room", "alice", nullptr, nullptr), 0);
  EXPECT_TRUE(g_ev.WaitUntil([&] { return g_joins > joins; }, 15000));
  EXPECT_EQ(join_uid(a), ua);
  EXPECT_TRUE(until_logged([&] { return knows(a, "bob", ub); }, 10000));

  EXPECT_EQ(zeltu_rtc_leave_channel(a), 0);
  EXPECT_EQ(zeltu_rtc_leave_channel(b), 0);
  EXPECT_EQ(zeltu_rtc_destroy_connection(a), 0);
  EXPECT_EQ(zeltu_rtc_destroy_connection(b), 0);
  EXPECT_EQ(zeltu_rtc_fini(), 0);
  testnet_server_stop(tn);
  net.join();
  testnet_server_destroy(tn);
}

}  // namespace
