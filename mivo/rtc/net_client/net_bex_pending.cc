// Stand-in until the reliable-UDP client exists: no such client can be created yet,
// so there is nothing to free.
#include "net_client/net_bex.h"
#include "rtc_log.h"

extern "C" void net_bex_destroy(bex_client_t *client) {
  RTC_LOG(LM_BEX, RTC_LOG_ERROR, "reliable-UDP client not built, %p not destroyed\n",
          static_cast<void *>(client));
}
