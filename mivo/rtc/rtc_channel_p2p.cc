// rtc_channel_p2p.cc: the channel's side of the direct path to a single remote user.
#include "rtc_channel_p2p.h"

#include "mabe_client.h"
#include "p2p.h"
#include "rtc_channel.h"
#include "rtc_log.h"
#include "rtc_user.h"

extern "C" {

bool channel_can_see_more_than_one_peer(rtc_channel_t *ch, uint32_t uid) {
  if (!ch || !ch->users.rtc_users.head.next) return false;
  uint32_t n = 0;
  uint32_t other = 0;
  rtc_user_t *u;
  list_for_each_entry(u, &ch->users.rtc_users.head, node) {
    if (u->is_local) continue;
    n++;
    other = u->uid;
  }
  if (n > 1) return true;
  return n == 1 && uid != 0 && other != uid;
}

uint32_t channel_get_peer_sub_status(rtc_channel_t *ch, uint32_t peer_uid) {
  if (!ch) return 0;
  rtc_user_t *u = channel_find_rtc_user(ch, peer_uid);
  return u ? u->subscribed_streams : ch->media.subscribed_streams;
}

const char *channel_get_wanip(rtc_channel_t *ch) {
  const char *ip = ch ? mabe_client_get_wanip(ch->join.mabe_client) : nullptr;
  return ip ? ip : "";
}

bool channel_is_p2p_ready(rtc_channel_t *ch) {
  return ch && p2p_controller_is_ready(ch->join.p2p_controller);
}

int channel_p2p_prepare(rtc_channel_t *ch) {
  if (!ch || !ch->opt.enable_lan_accelerate || ch->join.p2p_controller) return 0;
  const p2p_controller_config_t cfg{&channel_p2p_ops, ch, ch->join.timer_mgr};
  ch->join.p2p_controller = p2p_controller_create(&cfg);
  if (!ch->join.p2p_controller) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "[%s] p2p controller create failed\n", ch->name_id);
    return -1;
  }
  return 0;
}

int channel_p2p_try_send(rtc_channel_t *ch, uint16_t server_type, uint16_t uri,
                         const kosu_type_info_t *type, const void *msg, int stream_type) {
  if (!ch || !p2p_controller_is_ready(ch->join.p2p_controller)) return -1;
  return p2p_controller_send_typed_data(ch->join.p2p_controller, server_type, uri, type, msg,
                                        stream_type);
}

}  // extern "C"
