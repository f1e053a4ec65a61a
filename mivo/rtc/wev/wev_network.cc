// The network type as the quality reports and the login details name it.
#include "wev_base.h"

extern "C" {

const char *wev_network_type_2_str(network_type_t type) {
  static const char *const names[] = {"DISCONNECTED", "LAN", "WIFI", "2G", "3G", "4G"};
  int t = (int)type;
  if (t < 0 || t >= (int)(sizeof(names) / sizeof(names[0]))) return "NETWORK_UNKOWN";
  return names[t];
}

}  // extern "C"
