// Failing stand-ins for the channel and signalling calls the service makes, until the
// channel layer exists. Each logs and reports failure; none pretends to have worked.
#include "rtc_channel.h"
#include "rtc_log.h"

#define CHANNEL_NOT_BUILT(what) RTC_LOG(LM_SRV, RTC_LOG_ERROR, "%s: channel layer not built\n", what)

void service_delete_channel(rtc_service_t *, rtc_channel_t *ch) {
  CHANNEL_NOT_BUILT("service_delete_channel");
  (void)ch;  // no channel can exist before the channel layer does
}

bool channel_can_join(rtc_channel_t *) {
  CHANNEL_NOT_BUILT("channel_can_join");
  return false;
}

int channel_join(rtc_channel_t *, const char *) {
  CHANNEL_NOT_BUILT("channel_join");
  return -1;
}

void rtc_channel_rejoin(rtc_channel_t *, const char *, ...) { CHANNEL_NOT_BUILT("rtc_channel_rejoin"); }

int channel_switch_to_next_state(rtc_channel_t *, cst_t) {
  CHANNEL_NOT_BUILT("channel_switch_to_next_state");
  return -1;
}

void p2p_controller_on_network_changed(struct p2p_controller *, const netchg_info_t *) {
  CHANNEL_NOT_BUILT("p2p_controller_on_network_changed");
}

void rdt_session_notify_pending(rtc_channel_t *) { CHANNEL_NOT_BUILT("rdt_session_notify_pending"); }

predefine_ip_list_t *predefine_ip_list_create(uint32_t, bool) {
  CHANNEL_NOT_BUILT("predefine_ip_list_create");
  return nullptr;
}

void predefine_ip_list_destroy(predefine_ip_list_t *) {}

ap_selector_t *ap_selector_create(rtc_service_t *) {
  CHANNEL_NOT_BUILT("ap_selector_create");
  return nullptr;
}

void ap_selector_destroy(ap_selector_t *) {}

void ap_selector_on_network_changed(ap_selector_t *, const netchg_info_t *) {
  CHANNEL_NOT_BUILT("ap_selector_on_network_changed");
}

struct user_account_client_s *user_account_cli_create(rtc_service_t *) {
  CHANNEL_NOT_BUILT("user_account_cli_create");
  return nullptr;
}

void user_account_cli_destroy(struct user_account_client_s *) {}

int rtm_manager_fini(rtm_manager_t *) {
  CHANNEL_NOT_BUILT("rtm_manager_fini");
  return -1;
}

void rtm_manager_on_network_changed(rtm_manager_t *, const netchg_info_t *) {
  CHANNEL_NOT_BUILT("rtm_manager_on_network_changed");
}
