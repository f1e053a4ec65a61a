// The messaging manager's list of known servers, in order of arrival, and the choice of one
// to connect to.
#include <arpa/inet.h>
#include <string.h>

#include "ap_client.h"
#include "kosu_mm.h"
#include "netc.h"
#include "rtc_log.h"
#include "rtc_service.h"
#include "rtm_manager.h"
#include "wev_ap.h"

extern "C" {

// Returns the entry for addr, new or already known, or null when it is refused or memory runs out.
// The list owns the entry and its copy of the ticket. An address already in the list returns its
// entry as it stands, with the ticket it has.
rtm_server_t *rtm_add_server_to_list(rtm_manager_t *m, const kosu_sk_addr_t *addr,
                                     const wev_ticket_t *ticket) {
  if (!m || !addr) {
    RTC_LOGE(LM_RTM, "add rtm server: NULL argument\n");
    return nullptr;
  }
  const network_ip_type_e want =
      m->rtm_context ? service_get_ip_type(m->rtm_context) : IP_TYPE_NONE;
  const network_ip_type_e got = netc_get_ip_type(addr);
  // Only a family the service cannot reach at all is refused.
  if ((want == IP_TYPE_IPV4 && got != IP_TYPE_IPV4) ||
      (want == IP_TYPE_IPV6_PURE && got == IP_TYPE_IPV4)) {
    RTC_LOGI(LM_RTM, "invalid ip_type=%d\n", (int)got);
    return nullptr;
  }
  rtm_server_t *s;
  list_for_each_entry(s, &m->rtm_servers.head, node) {
    if (netc_is_same_address(&s->sk_addr, addr)) {
      RTC_LOGI(LM_RTM, "Server already in rtm server list\n");
      return s;
    }
  }
  s = static_cast<rtm_server_t *>(kosu_calloc(1, sizeof(rtm_server_t)));
  // A null s skips the ticket copy, so both failures can share one clean-up. The entry is linked
  // only after the copy, so the list never holds one without its ticket.
  if (!s || wev_ticket_copy(&s->ticket, ticket) != 0) {
    RTC_LOGE(LM_RTM, "Malloc rtm server failed\n");
    kosu_free(s);
    return nullptr;
  }
  s->sk_addr = *addr;
  rtc_list_add_tail(&m->rtm_servers, &s->node);
  RTC_LOGN(LM_RTM, "Add rtm server: %s\n", netc_get_addr_info(addr));
  return s;
}

// Only frees; the entry has to be out of the list already.
void rtm_server_destroy(rtm_server_t *entry) {
  if (!entry) return;
  wev_ticket_release(&entry->ticket);
  kosu_free(entry);
}

void rtm_remove_first_server_from_list(rtm_manager_t *m) {
  if (!m || list_empty(&m->rtm_servers.head)) return;
  rtm_server_t *s = list_first_entry(&m->rtm_servers.head, rtm_server_t, node);
  // m->ticket may point into this very entry, so it is cleared before the entry is freed.
  if (m->ticket == &s->ticket.data) m->ticket = nullptr;
  rtc_list_del(&m->rtm_servers, &s->node);
  rtm_server_destroy(s);
}

void rtm_remove_all_servers(rtm_manager_t *m) {
  // A null next marks a list that was never initialised, where list_empty would not report it as
  // empty.
  if (!m || !m->rtm_servers.head.next) return;
  while (!list_empty(&m->rtm_servers.head)) rtm_remove_first_server_from_list(m);
  m->ticket = nullptr;
}

namespace {

// Reserved documentation addresses (never routed): the built-in list is a fallback that no
// login path takes; servers come from the access point.
constexpr const char *kDefaultServers[] = {"192.0.2.10", "198.51.100.10", "203.0.113.10"};
constexpr uint16_t kDefaultServerPort = 9130;
constexpr char kDefaultTicket[] =
    "e3pByfkSlOZ2cOShgsNJjwcTHiMuXPTTkP+Htc02a1LJnQGo"
    "HwbgexReg2LvqUka3wUyF0/z86Y0IhH+ngWYf2f21C+tOKx+";
static_assert(sizeof(kDefaultTicket) - 1 == 96, "the default ticket is 96 base64 characters");

}  // namespace

// Offers the built-in servers to the list. 0 does not mean that any was added: a context with
// domain_limit set adds none, and a service with only IPv6 refuses all three.
int rtm_add_default_servers(rtm_manager_t *m) {
  if (!m) return -1;
  if (m->rtm_context && m->rtm_context->domain_limit) return 0;
  wev_ticket_t ticket = {};
  kosu_dynamic_array_init_with(&ticket.data, const_cast<char *>(kDefaultTicket),
                               sizeof(kDefaultTicket) - 1);
  ticket.data.allocated = 0;  // lent: the list keeps a copy
  for (const char *ip : kDefaultServers) {
    kosu_sk_addr_t a = {};
    a.in.sin_family = AF_INET;
    a.in.sin_port = htons(kDefaultServerPort);
    inet_pton(AF_INET, ip, &a.in.sin_addr);
    rtm_add_server_to_list(m, &a, &ticket);
  }
  return 0;
}

// Tries the servers in order of arrival and stops at the first for which the connect call
// succeeds. Those that fail stay in the list. With an empty list it asks the access point for
// addresses and still returns -1.
int rtm_select_one_server_to_connect(rtm_manager_t *m, const kosu_ts_t *now) {
  if (!m) return -1;
  if (list_empty(&m->rtm_servers.head)) {
    if (m->rtm_context)
      ap_require_in_call_address_request(m->rtm_context, m->user_id, nullptr, 0, m->token,
                                         AP_ADDRESS_TYPE_RTM, now);
    return -1;
  }
  RTC_LOGI(LM_RTM, "There is %zu servers in list\n", (size_t)m->rtm_servers.count);
  rtm_server_t *s;
  list_for_each_entry(s, &m->rtm_servers.head, node) {
    char info[NETC_ADDR_INFO_R_LEN];
    netc_get_addr_info_r(&s->sk_addr, info);
    RTC_LOGI(LM_RTM, "Try to connect to %s\n", info);
    if (transport_connect_addr(m->rtm_trans, &s->sk_addr) == 0) {
      // Borrowed from the entry, not copied: it holds only as long as the server stays in the
      // list.
      m->ticket = &s->ticket.data;
      m->connect_started_at = now ? *now : 0;
      RTC_LOGI(LM_RTM, "Connect to %s success\n", info);
      return 0;
    }
    RTC_LOGE(LM_RTM, "Connect to %s failed\n", info);
    // Clears the failed attempt from the shared transport before the next address is tried on it.
    transport_disconnect(m->rtm_trans);
  }
  RTC_LOGE(LM_RTM, "Tried all rtm servers in list, but failed\n");
  return -1;
}

}  // extern "C"
