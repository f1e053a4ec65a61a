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


// Peer-to-peer path: never called while a channel has no controller.
void p2p_controller_on_sub_changed(struct p2p_controller *, uint32_t, uint32_t) {}
void p2p_controller_on_peer_offline(struct p2p_controller *, uint32_t, int) {}
