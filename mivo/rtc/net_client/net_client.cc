// Destroying a socket client of any kind through its common head.
#include "net_client.h"

#include "net_bex.h"
#include "net_tcp.h"
#include "net_udp.h"
#include "rtc_log.h"

extern "C" {

// The casts rely on the common head being the first member of each client struct, as in
// bex_client. An unknown type is logged and not freed.
void net_client_destroy(net_base_client_t *client) {
  if (!client) return;
  switch (client->m_type) {
    case kSockBex:
      net_bex_destroy(reinterpret_cast<bex_client_t *>(client));
      break;
    case kSockTcp:
      net_tcp_destroy(reinterpret_cast<tcp_client_t *>(client));
      break;
    case kSockUdp:
      net_udp_destroy(reinterpret_cast<udp_client_t *>(client));
      break;
    default:
      RTC_LOG_SHORT(RTC_LOG_ERROR, "Invalid net client type: %d\n", client->m_type);
      break;
  }
}

// str must have room for NETC_IP_STR_LEN bytes. A failed conversion leaves an empty string, and
// the masking is done in place.
void net_client_set_addr_str(char *str, const kosu_sk_addr_t *addr) {
  if (netc_get_addr_str(addr, str, NETC_IP_STR_LEN) < 0) str[0] = '\0';
  netc_desensitize_ip_str_to(str, str);
}

}  // extern "C"
