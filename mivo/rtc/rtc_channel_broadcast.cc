// Broadcasts to the other users of a channel through the edge server, the reports to the
// edge server, and the other users' broadcasts. Service thread only.
#include "rtc_channel_broadcast.h"

#include <errno.h>
#include <string.h>

#include <array>

#include <cjson/cJSON.h>

#include "kosu_mm.h"
#include "netc.h"
#include "rtc_channel_dek.h"
#include "rtc_service_on.h"
#include "p2p.h"
#include "rtc_log.h"
#include "wev_dek_video.h"

namespace {

constexpr uint16_t kDekServerType = 1;
constexpr uint16_t kUriMediaCtrl = 200;
constexpr uint8_t kAudioTypeOpus = 120;

// Usage entries per report: a larger channel's list goes out in as many reports as it needs.
constexpr uint16_t kBillingPerReport = (USER_REPORT_BUF_SIZE - 32) / 14;
// With the 1024-byte buffer, 992 / 14 gives 70 entries, and 70 * 14 + 32 = 1012 bytes. That also
// stays below the limit in marshal_inner, which refuses a message that fills its buffer exactly.
static_assert(kBillingPerReport * 14 + 32 <= USER_REPORT_BUF_SIZE && kBillingPerReport > 0,
              "a report's usage entries fit its buffer");

// One empty buffer record per thread, attached to a caller's storage for each use.
struct ScratchPsb {
  // Freed when the thread ends. Between uses it must hold no caller's storage, so each user
  // detaches it before returning.
  kosu_psb_t *psb = nullptr;
  ~ScratchPsb() {
    if (psb) kosu_free_psb_list(psb);
  }
};

// Made on the thread's first call. NULL when the allocation fails, and the next call then tries
// again. As the thread has just one record, a second use must not begin while the first is still
// attached.
kosu_psb_t *scratch_psb() {
  thread_local ScratchPsb s;
  if (!s.psb) s.psb = kosu_alloc_user_psb(nullptr, 0);
  return s.psb;
}

// Points b at the caller's bytes without copying them: allocated stays 0, so the data must outlive
// the send and is not b's to free. The count has 16 bits, so callers have to bound len first.
void borrow(wev_bytes_t *b, const void *data, size_t len) {
  b->count = static_cast<uint16_t>(len);
  b->allocated = 0;
  b->values = const_cast<void *>(data);
}

// The inner message with its envelope into buf; its length, or -1 (logged).
ssize_t marshal_inner(uint16_t server_type, uint16_t uri, const kosu_type_info_t *type,
                      const void *msg, uint8_t *buf, size_t cap) {
  kosu_psb_t *psb = scratch_psb();
  if (!psb || kosu_psb_attach_buf(psb, buf, cap) < 0) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "malloc psb failed for broadcast\n");
    return -1;
  }
  // A NULL type becomes the void type, which gives an envelope with no body.
  const ssize_t n =
      netc_marshal_typed_data(psb, server_type, uri, type ? type : &kosu_void_type, msg);
  // Detached before the result is looked at, so that the thread's record does not keep a pointer
  // to the caller's stack buffer on the error paths either.
  kosu_psb_attach_buf(psb, nullptr, 0);
  if (n < 0) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "marshal broadcast payload failed\n");
    return -1;
  }
  // A length equal to cap is refused too: with cap 1280 the longest message accepted is 1279
  // bytes.
  if (static_cast<size_t>(n) >= cap) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "marshal broadcast payload len to long, %u >= %u\n",
                  static_cast<unsigned>(n), static_cast<unsigned>(cap));
    return -1;
  }
  return n;
}

// A received inner body (after its envelope header) into the initialised msg.
bool read_inner(const kosu_type_info_t *type, void *msg, const uint8_t *body, size_t len) {
  // On success the caller owns what msg holds and finishes it after use. When decoding fails, msg
  // is finished here and the caller must not touch it again.
  kosu_init_typed_obj(type, msg);
  kosu_psb_t *psb = scratch_psb();
  if (!psb) return false;
  if (len == 0) {
    // An empty body still has to be a whole message of its kind.
    static uint8_t none;
    kosu_psb_attach_buf(psb, &none, 0);
  } else {
    kosu_psb_attach_buf(psb, const_cast<uint8_t *>(body), len);
    // Attaching only lends the storage; the put marks the len bytes as data to be read. The empty
    // case leaves it out, so the decoder finds nothing and the type decides whether that is
    // enough.
    kosu_psb_put(psb, len);
  }
  const bool ok = kosu_unmarshal(type, msg, psb) >= 0;
  kosu_psb_attach_buf(psb, nullptr, 0);
  if (!ok) kosu_fini_typed_obj(type, msg);
  return ok;
}

// Two layers: the inner message is marshalled into a stack buffer, then lent as the payload of the
// outer packet. The v3 packet also carries a sequence number and a send time.
int send_broadcast(rtc_channel_t *ch, uint16_t server_type, uint16_t uri,
                   const kosu_type_info_t *type, const void *msg, bool v3) {
  if (!ch) return -1;
  std::array<uint8_t, BROADCAST_BUF_SIZE> buf;
  const size_t cap =
      type && type->type_id != KOSU_TYPE_VOID ? BROADCAST_BUF_SIZE : BROADCAST_BUF_SIZE_EMPTY;
  const ssize_t n = marshal_inner(server_type, uri, type, msg, buf.data(), cap);
  if (n < 0) return -1;
  int r;
  if (v3) {
    PBroadcastPacket3 p;
    p.cid = ch->join.cid;
    p.uid = ch->join.uid;
    // Taken only after the inner message was marshalled, so a message that does not fit uses up no
    // number. A failed send does use one.
    p.seq = ch->bcast.broadcast_seq++;
    // Only the low 16 bits of the tick are sent, so the value wraps: tick 65537 goes out as 1.
    p.sent_ts = static_cast<uint16_t>(kosu_tick_now());
    borrow(&p.payload, buf.data(), static_cast<size_t>(n));
    r = ____channel_send_typed_req_to_peers(ch, kDekServerType, URI_PBroadcastPacket3,
                                            &PBroadcastPacket3_struct_type, &p, 0);
  } else {
    PBroadcastPacket p;
    p.cid = ch->join.cid;
    p.uid = ch->join.uid;
    borrow(&p.payload, buf.data(), static_cast<size_t>(n));
    r = ____channel_send_typed_req_to_peers(ch, kDekServerType, URI_PBroadcastPacket,
                                            &PBroadcastPacket_struct_type, &p, 1);
  }
  return r < 0 ? -1 : 0;
}

bool kind_in(uint32_t kind, std::initializer_list<uint32_t> kinds) {
  for (uint32_t k : kinds)
    if (k == kind) return true;
  return false;
}

// The uri sits in the high 16 bits and the server type in the low 16: server type 8 with uri 1
// would give 0x10008. Kinds written as bare numbers below, such as 3 or 101, therefore have uri 0.
constexpr uint32_t kKindState = BROADCAST_KIND(INNER_PPeerState_B, INNER_URI_PPeerState_B);

}  // namespace

extern "C" {

int ____channel_send_PBroadcastPacket(rtc_channel_t *ch, uint16_t server_type, uint16_t uri,
                                      const kosu_type_info_t *type, const void *msg) {
  return send_broadcast(ch, server_type, uri, type, msg, false);
}

int ____channel_send_PBroadcastPacket3(rtc_channel_t *ch, uint16_t server_type, uint16_t uri,
                                       const kosu_type_info_t *type, const void *msg) {
  return send_broadcast(ch, server_type, uri, type, msg, true);
}

void channel_broadcast_self_state(rtc_channel_t *ch) {
  if (!ch) return;
  PPeerState_B st;
  // Only the two low bits of local_mute are sent, so 6 goes out as 2. The video-enabled bit is set
  // whatever the mute bits say.
  st.state = (ch->media.local_mute & 3u) | PEER_STATE_VIDEO_ENABLED;
  st.network_type = ch->service ? static_cast<uint8_t>(ch->service->network_type) : 0;
  st.unused = 0;
  ____channel_send_PBroadcastPacket3(ch, INNER_PPeerState_B, INNER_URI_PPeerState_B,
                                     &PPeerState_B_struct_type, &st);
}

void channel_boradcast_audio_nosupport(rtc_channel_t *ch, const kosu_ts_t *) {
  if (!ch) return;
  // Goes on when the channel's own codec is Opus or interop_webchat is set; with neither, nothing
  // is sent.
  if (ch->opt.audio_codec_opt.audio_codec_type != AUDIO_CODEC_TYPE_OPUS &&
      !ch->priv_cfg.interop_webchat)
    return;
  uint8_t codec = kAudioTypeOpus;
  PUnsupportedAudioCodec m;
  borrow(&m.codecs, &codec, 1);
  ____channel_send_PBroadcastPacket(ch, INNER_PUnsupportedAudioCodec, 0,
                                    &PUnsupportedAudioCodec_struct_type, &m);
}

void channel_broadcast_quit(rtc_channel_t *ch) {
  // The NULL type selects the 256-byte limit and an inner message without a body.
  ____channel_send_PBroadcastPacket(ch, INNER_QUIT, 0, nullptr, nullptr);
}

int channel_broadcast_media_ctrl_msg(rtc_channel_t *ch, const void *payload, size_t length) {
  // NULL is accepted for an empty payload. The usable length is below 1280, because the uid, the
  // byte count and the envelope share the same buffer: a payload of 1280 bytes passes here and
  // then fails in marshal_inner, also with -1.
  if (!ch || (!payload && length) || length > BROADCAST_BUF_SIZE) return -1;
  PCustomMsg m;
  // The receiving side reports the sender from the outer packet and does not read this field.
  m.uid = 0;
  borrow(&m.payload, payload, length);
  return ____channel_send_PBroadcastPacket3(ch, INNER_PCustomMsg, 0, &PCustomMsg_struct_type, &m);
}

int channel_send_peer_media_ctrl_msg(rtc_channel_t *ch, uint32_t remote_uid, const void *payload,
                                     size_t length) {
  if (!ch || (!payload && length) || length > WEV_ENVELOPE_MAX) return -1;
  PVideoRtcpFeedback m;
  kosu_init_typed_obj(&PVideoRtcpFeedback_struct_type, &m);
  m.cid = ch->join.cid;
  m.uid = ch->join.uid;
  m.peer_uid = remote_uid;
  m.uri = kUriMediaCtrl;
  // Unlike the broadcasts, this message owns a copy of the payload, so it is finished after the
  // send whether or not that succeeded. With length 0 the payload stays as initialised.
  if (length && kosu_dynamic_bytes_copy_data(&m.payload, payload, length) < 0) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Malloc acm codec failed\n");
    return -1;
  }
  const int r = ____channel_send_typed_req_to_peers(ch, kDekServerType, URI_PVideoRtcpFeedback,
                                                    &PVideoRtcpFeedback_struct_type, &m, 1);
  kosu_fini_typed_obj(&PVideoRtcpFeedback_struct_type, &m);
  return r < 0 ? -1 : 0;
}

int ____channel_send_PUserReport(rtc_channel_t *ch, uint16_t server_type, uint16_t uri,
                                 const kosu_type_info_t *type, const void *msg) {
  // A report needs a current entry in dek.used_dek. Without one it is refused before anything is
  // marshalled.
  if (!ch || !ch->dek.used_dek) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "DEK list is empty.\n");
    return -1;
  }
  std::array<uint8_t, USER_REPORT_BUF_SIZE> buf;
  const ssize_t n = marshal_inner(server_type, uri, type, msg, buf.data(), buf.size());
  if (n < 0) return -1;
  PUserReport r;
  r.cid = ch->join.cid;
  r.uid = ch->join.uid;
  borrow(&r.data, buf.data(), static_cast<size_t>(n));
  return ____channel_send_typed_req(ch, kDekServerType, URI_PUserReport, &PUserReport_struct_type,
                                    &r, 1) < 0
             ? -1
             : 0;
}

void channel_report_billing(rtc_channel_t *ch, const kosu_ts_t *now_p) {
  if (!ch || !now_p) return;
  // The next report is set before this one is sent, counted from now: a failed send waits the full
  // 10 seconds as well and is not retried at once.
  channel_set_billing_due(ch, *now_p + BILLING_PERIOD_MS);
  std::array<PPeerState_v2, kBillingPerReport> peers;
  const list_head *end = &ch->users.rtc_users.head;
  // A list head whose next is still NULL is treated as an empty list.
  const list_head *pos = end->next ? end->next : end;
  // The body runs at least once, so a channel without other users still sends a report with no
  // entries. pos carries over between rounds: 150 users go out as 70, 70 and 10, and exactly 70
  // make one report. The list must not change until the loop ends.
  do {
    uint16_t n = 0;
    for (; pos != end && n < peers.size(); pos = pos->next) {
      const rtc_user_t *u = list_entry(pos, rtc_user_t, node);
      PPeerState_v2 &p = peers[n++];
      // The size and frame rate come from the first stream slot; a user without a stream there is
      // still listed, with zeros.
      const user_video_stream *high = u->video_streams[0];
      p.uid = u->uid;
      p.state = 0;
      p.width = high ? static_cast<uint16_t>(high->width) : 0;
      p.height = high ? static_cast<uint16_t>(high->height) : 0;
      p.frameRate = high ? high->frame_rate : 0;
    }
    PVideoBilling_v3 b;
    b.cid = ch->join.cid;
    b.uid = ch->join.uid;
    b.profile = 0xFFFFFFFFu;
    b.local_flags = 0;
    b.width = ch->bcast.video_width;
    b.height = ch->bcast.video_height;
    b.peer_states.count = n;
    b.peer_states.allocated = 0;
    // The report borrows the array that the next round overwrites. This works because the entries
    // are marshalled before the send call returns.
    b.peer_states.values = peers.data();
    ____channel_send_PUserReport(ch, INNER_USER_REPORT, INNER_URI_PVideoBilling_v3,
                                 &PVideoBilling_v3_struct_type, &b);
  } while (pos != end);
  p2p_controller_t *p2p = ch->join.p2p_controller;
  if (p2p) {
    PP2pBilling pb;
    pb.cid = ch->join.cid;
    pb.uid = ch->join.uid;
    // The number advances for each report built, even if sending it then fails.
    pb.seq = p2p->billing_seq_inc++;
    pb.received_bytes_audio = p2p->trans_stats.mAudioReceivedBytes;
    pb.received_bytes_video = p2p->trans_stats.mVideoReceivedBytes;
    pb.sent_bytes_audio = p2p->trans_stats.mAudioSentBytes;
    pb.sent_bytes_video = p2p->trans_stats.mVideoSentBytes;
    ____channel_send_PUserReport(ch, INNER_USER_REPORT, INNER_URI_PP2pBilling,
                                 &PP2pBilling_struct_type, &pb);
  }
}

// user serves only as a switch: when it is given, the list covers the channel's users, not just
// this one.
void channel_sync_user_subscripted_streams(rtc_channel_t *ch, rtc_user_t *user) {
  if (!ch || ch->join.state != cst_joined) return;
  PSynchronizeStatus m;
  kosu_init_typed_obj(&PSynchronizeStatus_struct_type, &m);
  m.cid = ch->join.cid;
  m.uid = ch->join.uid;
  m.version = ch->dek.sync_version;
  char *text = nullptr;
  cJSON *root = cJSON_CreateObject();
  bool ok = root && cJSON_AddNumberToObject(root, "streamType", ch->media.subscribed_streams) &&
            cJSON_AddNumberToObject(root, "clientRole", ch->opt.ch_role);
  if (ok && user && ch->users.rtc_users.count + ch->users.rtc_users_offline.count > 0) {
    cJSON *peers = cJSON_AddArrayToObject(root, "peers");
    ok = peers != nullptr;
    // The count spans both lists, online users first: with 45 online and 10 offline, 5 of the
    // offline users are listed. The break leaves only the inner loop, and the second list then
    // stops at its first entry.
    int listed = 0;
    for (rtc_list_t *l : {&ch->users.rtc_users, &ch->users.rtc_users_offline}) {
      rtc_user_t *u;
      list_for_each_entry(u, &l->head, node) {
        if (!ok || listed >= SUBSCRIPTION_REPORT_MAX_PEERS) break;
        cJSON *pair = cJSON_CreateArray();
        // The pair joins the tree before it is filled, so deleting the root also frees it when a
        // later step fails. Any failure clears ok, and no partial text is printed.
        ok = pair && cJSON_AddItemToArray(peers, pair) &&
             cJSON_AddItemToArray(pair, cJSON_CreateNumber(u->uid)) &&
             cJSON_AddItemToArray(pair, cJSON_CreateNumber(u->subscribed_streams));
        listed++;
      }
    }
  }
  if (ok) text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  // The length includes the terminating zero.
  const size_t len = text ? strlen(text) + 1 : 0;
  // If the text could not be built or is too long, the message still goes out, with the version
  // and an empty status.
  if (text && len <= WEV_ENVELOPE_MAX) {
    borrow(&m.status, text, len);
    RTC_LOG_SHORT(RTC_LOG_NOTICE, "ver=%u user subscriptions: %s\n", m.version, text);
  }
  ____channel_send_typed_req(ch, kDekServerType, URI_PSynchronizeStatus,
                             &PSynchronizeStatus_struct_type, &m, 5);
  // m.status borrows the text, so it is freed only after the send, and m itself is not finished.
  if (text) cJSON_free(text);
}

void handle_PBroadcastPacket_packet(rtc_channel_t *ch, const kosu_sk_addr_t *, kosu_psb_t *psb,
                                    const kosu_ts_t *now_p) {
  if (!ch || !psb || !now_p) return;
  i32_i32_bytes_t m;
  kosu_init_typed_obj(&i32_i32_bytes_t_type, &m);
  if (kosu_unmarshal(&i32_i32_bytes_t_type, &m, psb) < 0) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Unmarshalling %u:%u err: %d\n", 1u, URI_PBroadcastPacket, errno);
    // A failed decode may have filled part of the message, so it is finished on this path too.
    kosu_fini_typed_obj(&i32_i32_bytes_t_type, &m);
    return;
  }
  // The handler reads the payload straight out of m, so m is finished only after it returns. The
  // second integer is taken as the sender's uid.
  if (channel_can_handle_data(ch))
    __handle_broadcast_packet(ch, m.i32_2, static_cast<const uint8_t *>(m.bytes.values),
                              m.bytes.count, now_p, false);
  kosu_fini_typed_obj(&i32_i32_bytes_t_type, &m);
}

void handle_PBroadcastPacket3_packet(rtc_channel_t *ch, const kosu_sk_addr_t *, kosu_psb_t *psb,
                                     const kosu_ts_t *now_p) {
  if (!ch || !psb || !now_p) return;
  PBroadcastPacket3 m;
  kosu_init_typed_obj(&PBroadcastPacket3_struct_type, &m);
  if (kosu_unmarshal(&PBroadcastPacket3_struct_type, &m, psb) < 0) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Unmarshalling %u:%u err: %d\n", 1u, URI_PBroadcastPacket3, errno);
    kosu_fini_typed_obj(&PBroadcastPacket3_struct_type, &m);
    return;
  }
  // The sender and the payload are passed on; the sequence number and send time are not used here.
  if (channel_can_handle_data(ch))
    __handle_broadcast_packet(ch, m.uid, static_cast<const uint8_t *>(m.payload.values),
                              m.payload.count, now_p, true);
  kosu_fini_typed_obj(&PBroadcastPacket3_struct_type, &m);
}

// Works in a fixed order: check the envelope, form the kind, hold back senders whose string uid is
// not synced, deal with departures, look up the user, then act on the kind. Packets dropped before
// the lookup do not refresh the sender's activity time.
void __handle_broadcast_packet(rtc_channel_t *ch, uint32_t sender_uid, const uint8_t *payload,
                               size_t len, const kosu_ts_t *now_p, bool proto_v3) {
  if (!ch || !now_p) return;
  wev_header_t hdr;
  uint16_t pkt_len = 0;
  const int chk = netc_check_envelope(payload, len, &hdr, &pkt_len);
  // Both branches drop the packet. This one logs the packet length and so needs a payload long
  // enough to hold the length field; shorter ones get the error code below.
  if (chk == NETC_ENVELOPE_LEN_MISMATCH || (chk != NETC_ENVELOPE_OK && len >= WEV_LEN_SIZE)) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Payload %lu bytes, but packet len is %u bytes, ignore\n",
                  static_cast<unsigned long>(len), pkt_len);
    return;
  }
  if (chk != NETC_ENVELOPE_OK) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Unmarshalling error: %d, ignore\n", chk);
    return;
  }
  const uint8_t *body = payload + WEV_HEADER_SIZE;
  // Must stay after the envelope check: for a len below the header size the subtraction would wrap
  // to a huge value.
  const size_t body_len = len - WEV_HEADER_SIZE;
  const uint32_t kind = BROADCAST_KIND(hdr.server_type, hdr.uri);
  RTC_LOG_SHORT(RTC_LOG_DEBUG,
                "handle broadcast uid=%u len=%zu serv_type=%u uri=%u serv_uri 0x%x, proto_v3 %d\n",
                sender_uid, len, hdr.server_type, hdr.uri, kind, proto_v3 ? 1 : 0);

  // Until the sender's string uid is synced only kinds 3, 10 and 11 pass, and the switch below has
  // no action for them.
  if (!channel_is_string_uid_synced(ch, sender_uid) && !kind_in(kind, {3, 10, 11})) return;

  PPeerState_B state;
  bool have_state = false;
  int leave_reason = -1;
  // A v3 state is read ahead of the user lookup because its audience bit means departure. A state
  // in the older packet is read in the switch instead, where that bit does not take the user
  // offline.
  if (proto_v3 && kind == kKindState) {
    if (!read_inner(&PPeerState_B_struct_type, &state, body, body_len)) {
      RTC_LOG_SHORT(RTC_LOG_ERROR, "unmarshal PPeerState_B failed, uid=%u\n", sender_uid);
      return;
    }
    have_state = true;
    if (state.state & PEER_STATE_AUDIENCE) leave_reason = USER_OFFLINE_BECOME_AUDIENCE;
  } else if (kind == BROADCAST_KIND(INNER_QUIT, 0)) {
    leave_reason = USER_OFFLINE_QUIT;
  }
  // Departures look only among the online users, so a late or repeated notice is logged and
  // dropped and does not go through channel_get_rtc_user.
  if (leave_reason >= 0) {
    rtc_user_t *user = channel_find_online_rtc_user(ch, sender_uid);
    if (!user)
      RTC_LOG_SHORT(RTC_LOG_INFO, "Quit, but already dropped uid=%u reason=%d\n", sender_uid,
                    leave_reason);
    else
      channel_offline_rtc_user(ch, user, leave_reason, now_p);
    return;
  }

  // Older packets, and v3 packets of kinds 3, 8 and 101, count only when the sender is already
  // online. Other v3 kinds go through channel_get_rtc_user.
  rtc_user_t *user = proto_v3 && !kind_in(kind, {3, 8, 101})
                         ? channel_get_rtc_user(ch, sender_uid)
                         : channel_find_online_rtc_user(ch, sender_uid);
  if (!user) {
    RTC_LOG_SHORT(RTC_LOG_INFO, "ignore unknow uid %u\n", sender_uid);
    return;
  }
  if (user->is_local) return;
  // Set before the switch, so an unknown kind or an unreadable body still counts as activity.
  user->last_active_at = *now_p;
  rtc_service_t *service = ch->service;
  switch (kind) {
    case BROADCAST_KIND(INNER_AUDIO_MUTED, 0):
      RTC_LOG_SHORT(RTC_LOG_CRIT, "muteAudio\n");
      // The flag is tested first in all four mute cases, so a repeated notice neither sets the
      // state again nor calls the service a second time.
      if (!(user->user_flags & RTC_USER_F_AUDIO_MUTED)) {
        rtc_user_set_audio_mute_state(user, true, MUTE_OP_REMOTE_PUBLISH_CHANGE);
        service_on_user_mute_audio(service, ch, user->uid, 1);
      }
      break;
    case BROADCAST_KIND(INNER_AUDIO_UNMUTED, 0):
      RTC_LOG_SHORT(RTC_LOG_CRIT, "unmuteAudio\n");
      if (user->user_flags & RTC_USER_F_AUDIO_MUTED) {
        rtc_user_set_audio_mute_state(user, false, MUTE_OP_REMOTE_PUBLISH_CHANGE);
        service_on_user_mute_audio(service, ch, user->uid, 0);
      }
      break;
    case BROADCAST_KIND(INNER_VIDEO_MUTED, 0):
      if (!(user->user_flags & RTC_USER_F_VIDEO_MUTED)) {
        rtc_user_set_video_mute_state(user, true, MUTE_OP_REMOTE_PUBLISH_CHANGE);
        service_on_user_mute_video(service, ch, user->uid, 1);
      }
      break;
    case BROADCAST_KIND(INNER_VIDEO_UNMUTED, 0):
      if (user->user_flags & RTC_USER_F_VIDEO_MUTED) {
        rtc_user_set_video_mute_state(user, false, MUTE_OP_REMOTE_PUBLISH_CHANGE);
        service_on_user_mute_video(service, ch, user->uid, 0);
      }
      break;
    case 3:
    case 8:
    case 10:
    case 11:
      break;
    case BROADCAST_KIND(INNER_PMediaPublishStat, 0): {
      RTC_LOG_SHORT(RTC_LOG_DEBUG, "PMediaPublishStat\n");
      PMediaPublishStat st;
      if (!read_inner(&PMediaPublishStat_struct_type, &st, body, body_len)) {
        RTC_LOG_SHORT(RTC_LOG_ERROR, "unmarshal PMediaPublishStat failed\n");
        break;
      }
      rtc_user_update_peer_publish_stat(user, &st);
      kosu_fini_typed_obj(&PMediaPublishStat_struct_type, &st);
      break;
    }
    case BROADCAST_KIND(INNER_PCustomMsg, 0): {
      PCustomMsg m;
      if (!read_inner(&PCustomMsg_struct_type, &m, body, body_len)) {
        RTC_LOG_SHORT(RTC_LOG_ERROR, "Unmarshalling error: %d, ignore\n", errno);
        break;
      }
      // The payload is handed over before m is finished, and the uid is the outer packet's sender,
      // not m.uid.
      service_on_media_ctrl_msg(service, ch, sender_uid,
                                static_cast<const char *>(m.payload.values), m.payload.count);
      kosu_fini_typed_obj(&PCustomMsg_struct_type, &m);
      break;
    }
    case kKindState: {
      RTC_LOG_SHORT(RTC_LOG_DEBUG, "handle PPeerState\n");
      // A v3 state was already decoded above and is reused; only one from the older packet is read
      // here.
      if (!have_state && !read_inner(&PPeerState_B_struct_type, &state, body, body_len)) {
        RTC_LOG_SHORT(RTC_LOG_ERROR, "unmarshal PPeerState_B failed\n");
        break;
      }
      rtc_user_update_peer_state(user, &state);
      break;
    }
    default:
      RTC_LOG_SHORT(RTC_LOG_DEBUG, "Unknown serv_type=%u, uri=%u serv_uri=0x%x\n", hdr.server_type,
                    hdr.uri, kind);
      break;
  }
}

}  // extern "C"
