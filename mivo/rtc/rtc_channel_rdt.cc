// rtc_channel_rdt.cc: the channel's table for its users' reliable data sessions.
#include "rtc_channel_rdt.h"

#include "crypt_obj.h"
#include "kosu_list.h"
#include "rtc_pelmo_report.h"
#include "rtc_channel.h"
#include "rtc_channel_dek.h"
#include "rtc_channel_p2p.h"
#include "rtc_service_on.h"
#include "rtc_user.h"
#include "wev_dek_video.h"

namespace {

// Binds each remote user's reliable data session to the channel that user belongs to. The
// session's context is the rtc_user_t, and the callbacks reach the channel through user->ch, so
// both must outlive the session. Outgoing datagrams travel inside video feedback messages, while
// received messages, state changes and errors go up to the service. The last functions move
// established sessions between PENDING and OPENED when the channel loses or regains its login.
constexpr uint16_t kDekServerType = 1;

rtc_user_t *user_of(void *ctx) { return static_cast<rtc_user_t *>(ctx); }
rtc_channel_t *ch_of(void *ctx) { return user_of(ctx)->ch; }

// Wraps one session datagram in a PVideoRtcpFeedback. The receiving side drops feedback whose
// peer_uid is not its own uid, so peer_uid must name the remote user. len has to fit the 16-bit
// payload count, at most 65535.
void send(void *ctx, const char *buf, int len) {
  rtc_channel_t *ch = ch_of(ctx);
  PVideoRtcpFeedback m;
  kosu_init_typed_obj(&PVideoRtcpFeedback_struct_type, &m);
  m.cid = ch->join.cid;
  m.uid = ch->join.uid;
  m.peer_uid = user_of(ctx)->uid;
  m.uri = VIDEO_FEEDBACK_RDT_PACKET;
  // Borrowed: the datagram outlives the send.
  m.payload.count = static_cast<uint16_t>(len);
  m.payload.allocated = 0;
  m.payload.values = const_cast<char *>(buf);
  ____channel_send_typed_req_to_peers(ch, kDekServerType, URI_PVideoRtcpFeedback,
                                      &PVideoRtcpFeedback_struct_type, &m, 0);
}

void deliver(void *ctx, rdt_stream_type_e stream, rtc_bytes_t *msg) {
  rtc_channel_t *ch = ch_of(ctx);
  service_on_rdt_msg(ch->service, ch, user_of(ctx)->uid, stream, msg);
}

void state_changed(void *ctx, rdt_state_e state) {
  rtc_channel_t *ch = ch_of(ctx);
  service_on_rdt_state(ch->service, ch, user_of(ctx)->uid, state);
}

void event(void *ctx, rdt_event_e event, const char *reason, kosu_ts_t now) {
  rtc_channel_t *ch = ch_of(ctx);
  const uint32_t uid = user_of(ctx)->uid;
  // reason is passed through as given; an event without a case leaves no report.
  switch (event) {
    case RDT_EVENT_TRY_CONNECT:
      pelmo_report_event_rdt_try_connect_peer(ch, uid, reason, &now);
      break;
    case RDT_EVENT_CONNECTED:
      pelmo_report_event_rdt_peer_connected(ch, uid, reason, &now);
      break;
    case RDT_EVENT_DISCONNECTED:
      pelmo_report_event_rdt_peer_disconnected(ch, uid, reason, &now);
      break;
  }
}

void error(void *ctx, int code, const char *text) {
  rtc_channel_t *ch = ch_of(ctx);
  // A decryption failure goes to the channel together with the peer's uid, as for video packets;
  // other codes go straight to the service, which is told the channel but not the peer.
  if (code == ERR_DECRYPTION_FAILED)
    channel_on_decrypt_failed(ch, user_of(ctx)->uid, text, kosu_tick_now());
  else
    service_on_error(ch->service, ch, code, text);
}

bool p2p_ready(void *ctx) { return channel_is_p2p_ready(ch_of(ctx)); }

bool crypto_on(void *ctx) {
  const rtc_channel_t *ch = ch_of(ctx);
  // Both the configuration switch and the channel's media encryption must be on.
  return ch->priv_cfg.rdt_crypto_enable && channel_is_media_crypto(ch);
}

int encrypt(void *ctx, rtc_packet_t *pkt) {
  rtc_channel_t *ch = ch_of(ctx);
  // Without a crypt object the result is -1, so the session sees a failure and not an unencrypted
  // packet reported as done.
  return ch->join.crypt_obj ? crypt_obj_encrypt_pkt(ch->join.crypt_obj, pkt) : -1;
}

int decrypt(void *ctx, rtc_packet_t *pkt) {
  rtc_channel_t *ch = ch_of(ctx);
  return ch->join.crypt_obj ? crypt_obj_decrypt_pkt(ch->join.crypt_obj, pkt) : -1;
}

uint32_t local_uid(void *ctx) { return ch_of(ctx)->join.uid; }

uint32_t queue_bytes_max(void *ctx) { return ch_of(ctx)->priv_cfg.rdt_queue_bytes_max; }

void set_state_if_connected(rtc_list_t *l, rdt_state_e state) {
  // A zeroed list that was never initialised has a null head.next, and walking it would follow
  // that null.
  if (!l->head.next) return;
  rtc_user_t *u;
  list_for_each_entry(u, &l->head, node) {
    // Sessions still in their handshake are skipped and keep their state.
    if (rdt_session_is_connected(u->rdt_session)) rdt_session_update_state(u->rdt_session, state);
  }
}

// Carries a session of the user (the context) over its channel.
const rdt_session_ops_t kChannelOps = {send,    deliver,   state_changed,  event,
                                       error,   p2p_ready, crypto_on,      encrypt,
                                       decrypt, local_uid, queue_bytes_max};

}  // namespace

extern "C" {

rdt_session_t *channel_rdt_session_create(rtc_user_t *user, kosu_ts_t now) {
  if (!user || !user->ch) return nullptr;
  rtc_channel_t *ch = user->ch;
  // The user pointer becomes the context of every callback, which is why a user without a channel
  // is refused above. uid, connection id and the auto-connect setting are read once, here.
  const rdt_session_config_t cfg = {&kChannelOps, user, user->uid, ch->conn_id,
                                    ch->priv_cfg.rdt_auto_connect};
  return rdt_session_create(&cfg, now);
}

rdt_session_t *channel_find_rdt_session(rtc_channel_t *ch, uint32_t uid) {
  rtc_user_t *user = channel_find_rtc_user(ch, uid);
  return user ? user->rdt_session : nullptr;
}

void channel_rdt_notify_pending(rtc_channel_t *ch) {
  if (ch) set_state_if_connected(&ch->users.rtc_users, RDT_STATE_PENDING);
}

void channel_rdt_remove_pending(rtc_channel_t *ch) {
  if (!ch) return;
  // The offline list is walked too: a session set to PENDING while its user was online would
  // otherwise stay there if the user had moved lists before the login came back.
  set_state_if_connected(&ch->users.rtc_users, RDT_STATE_OPENED);
  set_state_if_connected(&ch->users.rtc_users_offline, RDT_STATE_OPENED);
}

}  // extern "C"
