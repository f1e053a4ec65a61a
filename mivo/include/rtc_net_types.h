/*
 * rtc_net_types.h: the network kinds and IP types the service, the private configuration
 * and the address helpers share.
 * Types only: any thread.
 */
#ifndef RTC_NET_TYPES_H
#define RTC_NET_TYPES_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum network_ip_type_e {
  IP_TYPE_NONE = 0,
  IP_TYPE_IPV4 = 1,
  IP_TYPE_IPV6 = 2,
  IP_TYPE_IPV6_PURE = 3,
  IP_TYPE_IPV6_NAT64 = 4,
} network_ip_type_e;

typedef enum network_type_t {
  NETWORK_TYPE_UNKNOWN = -1,
  NETWORK_TYPE_DISCONNECTED = 0,
  NETWORK_TYPE_LAN = 1,
  NETWORK_TYPE_WIFI = 2,
  NETWORK_TYPE_MOBILE_2G = 3,
  NETWORK_TYPE_MOBILE_3G = 4,
  NETWORK_TYPE_MOBILE_4G = 5,
} network_type_t;

#ifdef __cplusplus
}
#endif

#endif /* RTC_NET_TYPES_H */
