// The service's network type as the quality reports and the login details name it.
#include "rtc_service.h"
#include "wev_base.h"

extern "C" {

network_type_t wev_get_network_type(struct rtc_service *service) {
  return service ? service->network_type : NETWORK_TYPE_UNKNOWN;
}

const char *wev_network_type_2_str(struct rtc_service *service) {
  static const char *const names[] = {"DISCONNECTED", "LAN", "WIFI", "2G", "3G", "4G"};
  int t = service ? (int)service->network_type : -1;
  if (t < 0 || t >= (int)(sizeof(names) / sizeof(names[0]))) return "NETWORK_UNKOWN";
  return names[t];
}

}  // extern "C"
