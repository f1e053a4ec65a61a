// Failing stand-ins for the channel and signalling calls the service makes, until the
// channel layer exists. Each logs and reports failure; none pretends to have worked.
#include "kosu_mm.h"
#include "rtc_channel.h"
#include "rtc_log.h"
#include "rtc_user.h"

#define CHANNEL_NOT_BUILT(what) RTC_LOG(LM_SRV, RTC_LOG_ERROR, "%s: channel layer not built\n", what)

void p2p_controller_on_network_changed(struct p2p_controller *, const netchg_info_t *) {
  CHANNEL_NOT_BUILT("p2p_controller_on_network_changed");
}

void rdt_session_notify_pending(rtc_channel_t *) { CHANNEL_NOT_BUILT("rdt_session_notify_pending"); }


struct rdt_session *channel_find_rdt_session(rtc_channel_t *, uint32_t) {
  CHANNEL_NOT_BUILT("channel_find_rdt_session");
  return nullptr;
}
bool rdt_session_is_established(const struct rdt_session *) {
  CHANNEL_NOT_BUILT("rdt_session_is_established");
  return false;
}
rdt_state_e rdt_session_get_state(const struct rdt_session *) {
  CHANNEL_NOT_BUILT("rdt_session_get_state");
  return RDT_STATE_CLOSED;
}
int rdt_session_send_data(struct rdt_session *, rdt_stream_type_e, const void *, size_t) {
  CHANNEL_NOT_BUILT("rdt_session_send_data");
  return -1;
}
int rdt_session_get_status_info(struct rdt_session *, rdt_status_info_t *) {
  CHANNEL_NOT_BUILT("rdt_session_get_status_info");
  return -1;
}

// Reliable per-user data: no session can be made yet, so a user never has one.
struct rdt_session *rdt_session_create(rdt_session_config_t *) {
  CHANNEL_NOT_BUILT("rdt_session_create");
  return nullptr;
}
void rdt_session_destroy(struct rdt_session *) {}
void rdt_session_on_timer(struct rdt_session *, const kosu_ts_t *) {}
bool rdt_session_is_connected(const struct rdt_session *) { return false; }
// Peer-to-peer path: never called while a channel has no controller.
void p2p_controller_on_sub_changed(struct p2p_controller *, uint32_t, uint32_t) {}
void p2p_controller_on_peer_offline(struct p2p_controller *, uint32_t, int) {}
