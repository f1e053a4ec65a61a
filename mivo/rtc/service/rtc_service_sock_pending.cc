// Failing stand-ins for the server-discovery and user-account calls of the service sockets
// until the channel and signalling layer exists: no access point is ever in use, nothing is
// selected or stored, and each call that would act says so.
#include "service/rtc_service_sock_pending.h"

#include "rtc_log.h"

#define SIGNALLING_NOT_BUILT(what) \
  RTC_LOG(LM_SRV, RTC_LOG_ERROR, "%s: signalling layer not built\n", what)

ap_server_t *ap_selector_get_used(ap_selector_t *) { return nullptr; }
const kosu_sk_addr_t *ap_selector_get_comm(ap_selector_t *) { return nullptr; }
const kosu_sk_addr_t *ap_selector_get_mabe(ap_selector_t *) { return nullptr; }
const kosu_sk_addr_t *ap_selector_get_pelmo_lbs(ap_selector_t *) { return nullptr; }

ap_server_t *ap_selector_select_next(ap_selector_t *) {
  SIGNALLING_NOT_BUILT("ap_selector_select_next");
  return nullptr;
}

void ap_selector_reinit(ap_selector_t *) { SIGNALLING_NOT_BUILT("ap_selector_reinit"); }

void ap_selector_on_start_join_channel(ap_selector_t *) {
  SIGNALLING_NOT_BUILT("ap_selector_on_start_join_channel");
}

int user_account_mgr_add_user(struct user_account_manager_s *, const char *, uint32_t) {
  SIGNALLING_NOT_BUILT("user_account_mgr_add_user");
  return -1;
}

