// The messaging manager's built-in server list: three addresses on the messaging port, each with
// the built-in ticket, added once, and none where the service reaches servers by name only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>

#include "rtc_service.h"
#include "tests/rtm/rtm_fixture.h"

namespace {

using rtm_test::Manager;

std::string text_of(const wev_string_t &s) {
  return std::string(static_cast<const char *>(s.values), s.count);
}

TEST(RtmServerList, DefaultServersAreAddedOnceWithTheBuiltInTicket) {
  Manager mgr;
  rtm_manager_t *m = mgr.m;
  EXPECT_EQ(rtm_add_default_servers(nullptr), -1);
  ASSERT_EQ(rtm_add_default_servers(m), 0);
  ASSERT_EQ(m->rtm_servers.count, 3u);
  std::set<std::string> ips;
  std::string ticket;
  rtm_server_t *s;
  list_for_each_entry(s, &m->rtm_servers.head, node) {
    ASSERT_EQ(s->sk_addr.sa.sa_family, AF_INET);
    EXPECT_EQ(ntohs(s->sk_addr.in.sin_port), 9130);
    char ip[INET_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET, &s->sk_addr.in.sin_addr, ip, sizeof(ip)), nullptr);
    ips.insert(ip);
    const std::string t = text_of(s->ticket.data);
    EXPECT_EQ(t.size(), 96u);
    EXPECT_EQ(
        t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
        std::string::npos)
        << "base64: " << t;
    if (ticket.empty()) ticket = t;
    EXPECT_EQ(t, ticket) << "one ticket for all";
    EXPECT_NE(s->ticket.data.values, nullptr);
  }
  EXPECT_EQ(ips.size(), 3u) << "three different addresses";
  // Added again: the list already holds them.
  EXPECT_EQ(rtm_add_default_servers(m), 0);
  EXPECT_EQ(m->rtm_servers.count, 3u);
  // They go like any other entry.
  rtm_remove_all_servers(m);
  EXPECT_EQ(m->rtm_servers.count, 0u);
}

TEST(RtmServerList, NoDefaultServersWhereServersAreReachedByName) {
  Manager mgr;
  rtm_manager_t *m = mgr.m;
  // Only the flag is read: a zeroed service record with the domain limit on.
  rtc_service_t *svc = static_cast<rtc_service_t *>(calloc(1, sizeof(rtc_service_t)));
  ASSERT_NE(svc, nullptr);
  svc->domain_limit = true;
  m->rtm_context = svc;
  EXPECT_EQ(rtm_add_default_servers(m), 0);
  EXPECT_EQ(m->rtm_servers.count, 0u);
  m->rtm_context = nullptr;
  free(svc);
}

}  // namespace
