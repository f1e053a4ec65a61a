// Event reports: one protobuf message per channel event, built from the channel's report head,
// wrapped in the envelope and handed to the report sender.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "compiled/hempi_report_items.pb-c.h"
#include "compiled/mivo.pb-c.h"
#include "kosu_marshalling.h"
#include "netc.h"
#include "pelmo_report.h"
#include "pelmo_service.h"
#include "rtc_log.h"

#ifndef ZELTU_BUILD_NUMBER
// Turns channel events into protobuf reports. A typical event function checks ch, lets HEMPI_BEGIN
// create the message and fill the fields shared by the hempi types, sets what is particular to the
// event, and calls send_hempi, which packs it behind an envelope head into a record from the
// sender and submits that record. Messages hold borrowed pointers, so local text buffers must live
// until send_hempi returns. The rdt events fill a different message type by hand but leave by the
// same route. pelmo_report_message instead takes bytes that are already packed and adds the
// envelope head.
#define ZELTU_BUILD_NUMBER "000000"
#endif

namespace {

// The offline reason code is the index, so the order of the entries matters. Code 1 reports
// "dropped", while -1 or 7 fall back to entry 3, "unknown".
const char *const kPeerOfflineReason[] = {"quit", "dropped", "become audience", "unknown"};

// Turns null into an empty string. The const is cast away because protobuf-c declares string
// fields as char *; the messages here are packed but not released with a free_unpacked call, so
// the text is not changed or freed through them.
char *text(const char *s) { return const_cast<char *>(s ? s : ""); }

// Assigns the shared fields by name, so M must have every one of them. success starts at 0, and
// only the Mabe and Dek handlers raise it to 1. The returned wall time goes on to send_hempi,
// which keeps the report's stamp in line with lts.
template <typename M>
kosu_ts_t fill_head(M *m, const pelmo_channel_info_t *ch) {
  const kosu_ts_t wall = ch->wall_ms;
  m->sid = text(ch->sid);
  m->cname = text(ch->cname);
  m->cid = ch->cid;
  m->lts = static_cast<int64_t>(wall);
  m->ip = text(ch->local_ip);
  m->uid = ch->uid;
  m->success = 0;
  m->elapse = ch->elapse;
  return wall;
}

// Packs the message straight into the report record behind the envelope's head.
template <typename M>
void send_hempi(const pelmo_channel_info_t *ch, int32_t id, M *m, kosu_ts_t lts, kosu_ts_t now) {
  pelmo_service_t *sender = ch->sender;
  if (!sender) return;
  // Generated protobuf-c structs start with base, whose descriptor lets the generic size and pack
  // calls handle any message type given as M. The size comes first because both the envelope head
  // and the record length depend on it.
  const size_t n = protobuf_c_message_get_packed_size(&m->base);
  if (n == 0) {
    RTC_LOGE(LM_PELMO, "get_packed_size\n");
    return;
  }
  uint8_t head[PELMO_ENVELOPE_HEAD_MAX];
  const size_t h = pelmo_envelope_head(id, n, head);
  // From here on the record must leave by exactly one of two exits: discarded when packing fails,
  // or submitted. A new early return has to discard it as well.
  struct pelmo_report *r = pelmo_service_new_report(sender, "Event", h + n);
  if (!r) return;  // too large: logged and dropped by the sender
  memcpy(r->data, head, h);
  // A byte count other than n would contradict the length already written into the head, so the
  // record is given up.
  if (protobuf_c_message_pack(&m->base, r->data + h) != n) {
    RTC_LOGE(LM_PELMO, "pack\n");
    pelmo_service_discard_report(sender, r);
    return;
  }
  // The head's times are the report's stamps.
  const pelmo_report_stamp_t stamp = {now, static_cast<uint32_t>(lts / 1000)};
  pelmo_service_submit_report(sender, r, &stamp, ch->cid, PRT_PROTOBUF, PRL_HIGH);
}

// Declares m and lts in the calling function, which must have a ch already checked for null. It
// expands to several statements, so it cannot be the body of an if without braces. init runs
// before fill_head because it overwrites the whole struct.
#define HEMPI_BEGIN(Type, init, name)                        \
  RTC_LOGI(LM_PELMO, "Pelmo report %s event start\n", name); \
  Type m;                                                    \
  init(&m);                                                  \
  const kosu_ts_t lts = fill_head(&m, ch)

// Builds the one message type that the three rdt events share, told apart by eid and ename.
// protobuf-c leaves out an optional scalar whose has_ flag is 0, so each number set here needs its
// flag too; strings count as present when the pointer is not null.
void rdt_event(const pelmo_channel_info_t *ch, kosu_ts_t now, uint32_t eid, const char *ename,
               uint32_t peer, const char *reason) {
  if (!ch) return;
  Io__Zeltu__Pb__Event e = IO__ZELTU__PB__EVENT__INIT;
  e.has_lts = 1;
  e.lts = ch->wall_ms;
  e.sid = text(ch->sid);
  e.has_elapse = 1;
  e.elapse = static_cast<uint64_t>(ch->elapse);
  e.has_eid = 1;
  e.eid = eid;
  e.ename = text(ename);
  e.has_peer = 1;
  e.peer = peer;
  e.reason = text(reason);
  send_hempi(ch, PELMO_ID_EVENT, &e, e.lts, now);
}

// Ends the string before the look-up, so a null addr yields an empty string instead of leftover
// stack bytes.
void addr_text(const kosu_sk_addr_t *addr, char *buf) {
  buf[0] = 0;
  if (addr) netc_get_addr_info_r(addr, buf);
}

}  // namespace

extern "C" {

// Encodes the outer message by hand: the id as field 1, then the tag and length of field 2, whose
// bytes have to follow right after the head. That spares packing the inner message into a second
// one. Id 5 with 300 bytes gives 08 05 12 AC 02. out must hold up to 22 bytes: two tags and two
// varints of at most ten bytes.
size_t pelmo_envelope_head(int32_t id, size_t msg_len, uint8_t *out) {
  size_t n = 0;
  // Seven bits go into each byte, lowest first, with the top bit set while more follow. For 300
  // the low bits 44 with the top bit give 0xAC, and 300 >> 7 leaves 2.
  auto varint = [&](uint64_t v) {
    while (v >= 0x80) {
      out[n++] = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    out[n++] = static_cast<uint8_t>(v);
  };
  out[n++] = 0x08;  // field 1, varint: an int32, sign-extended when negative
  // An id of -1 takes ten bytes, nine of 0xFF and a last 0x01.
  varint(static_cast<uint64_t>(static_cast<int64_t>(id)));
  out[n++] = 0x12;  // field 2, length-delimited
  varint(msg_len);
  return n;
}

// Entry for payloads that are already packed, such as the counter groups. The head is built on the
// stack and handed to the sender beside the payload as a separate part, so the caller need not
// leave room in front of its bytes.
void pelmo_report_message(const pelmo_channel_info_t *ch, kosu_ts_t now, int32_t id,
                          const void *msg_buf, size_t msg_bytes) {
  if (!ch) return;
  uint8_t head[PELMO_ENVELOPE_HEAD_MAX];
  const size_t h = pelmo_envelope_head(id, msg_bytes, head);
  const pelmo_report_stamp_t stamp = {now, static_cast<uint32_t>(ch->wall_ms / 1000)};
  pelmo_service_send_report_parts(ch->sender, &stamp, ch->cid, PRT_PROTOBUF, PRL_HIGH, "Event",
                                  head, h, msg_buf, msg_bytes);
}

void pelmo_event_session(const pelmo_channel_info_t *ch, kosu_ts_t now) {
  if (!ch) return;
  HEMPI_BEGIN(Io__Zeltu__Pb__Hempi__Session, io__zeltu__pb__hempi__session__init, "Session");
  // m.ver points into this buffer, so it has to stay in scope until the send. snprintf cuts the
  // joined text at 255 characters and still terminates it.
  char ver[256];
  snprintf(ver, sizeof(ver), "%s_%s", text(ch->sdk_version), text(ch->git_commit));
  m.vk = text(ch->app_id);
  m.ver = ver;
  m.sdkbuildnumber = static_cast<int32_t>(strtol(ZELTU_BUILD_NUMBER, nullptr, 10));
  m.net1 = ch->net_type;
  m.os1 = 6;
  m.did = text(ch->device_id);
  m.info = text("mivo lite");
  m.channelmode = 4;
  m.clienttype = 40;
  m.channelprofile = ch->profile;
  m.clientrole = ch->role;
  m.installid = text(ch->install_id);
  if (ch->string_uid) m.stringuid = const_cast<char *>(ch->string_uid);
  m.cpuid = text("CPU_NA");
  m.areacode = ch->area;
  send_hempi(ch, PELMO_ID_SESSION, &m, lts, now);
}

// An sc of 0 counts as success; with another value, ec is reported and success stays 0 from
// fill_head. Without d nothing is sent, unlike several events below that still go out with their
// head alone.
void pelmo_event_mabe(const pelmo_channel_info_t *ch, kosu_ts_t now,
                      const pelmo_conn_event_data_t *d, int32_t ec) {
  if (!ch || !d) return;
  HEMPI_BEGIN(Io__Zeltu__Pb__Hempi__Mabe, io__zeltu__pb__hempi__mabe__init, "Mabe");
  m.sc = d->sc;
  if (d->sc != 0) {
    m.ec = ec;
  } else {
    m.success = 1;
    // Needs the counter to include this success already: the first one arrives with a count of 1
    // and sets the flag, the second with 2 and does not.
    m.firstsuccess = ch->ccga_success_count == 1;
  }
  m.serverip = text(d->server_addr);
  // Copies the elapse that fill_head stored, narrowed to 32 bits, so it must follow HEMPI_BEGIN.
  m.responsetime = static_cast<int32_t>(m.elapse);
  if (d->wan_addr) m.localwanip = const_cast<char *>(d->wan_addr);
  if (ch->isp_name) m.ispname = const_cast<char *>(ch->isp_name);
  send_hempi(ch, PELMO_ID_MABE, &m, lts, now);
}

// Same decision on sc as in pelmo_event_mabe, but the first success is judged by
// login_success_count, and the address goes to wanip rather than localwanip.
void pelmo_event_dek(const pelmo_channel_info_t *ch, kosu_ts_t now,
                     const pelmo_conn_event_data_t *d, int32_t ec) {
  if (!ch || !d) return;
  HEMPI_BEGIN(Io__Zeltu__Pb__Hempi__Dek, io__zeltu__pb__hempi__dek__init, "Dek");
  m.sc = d->sc;
  if (d->sc != 0) {
    m.ec = ec;
  } else {
    m.success = 1;
    m.firstsuccess = ch->login_success_count == 1;
  }
  m.serverip = text(d->server_addr);
  m.channelcount = static_cast<int32_t>(ch->channel_count);
  m.responsetime = static_cast<int32_t>(m.elapse);
  if (d->wan_addr) m.wanip = const_cast<char *>(d->wan_addr);
  send_hempi(ch, PELMO_ID_DEK, &m, lts, now);
}

void pelmo_event_quit(const pelmo_channel_info_t *ch, kosu_ts_t now) {
  if (!ch) return;
  HEMPI_BEGIN(Io__Zeltu__Pb__Hempi__Quit, io__zeltu__pb__hempi__quit__init, "Quit");
  m.dnsparsedtime = 2000;
  send_hempi(ch, PELMO_ID_QUIT, &m, lts, now);
}

// Each use defines a complete function for a message whose only extra field is codec. Type, INIT
// and id have to name the same message: the compiler would catch a wrong pair of Type and INIT but
// not a wrong id.
#define CODEC_EVENT(fn, Type, INIT, name, id)                         \
  void fn(const pelmo_channel_info_t *ch, kosu_ts_t now, int codec) { \
    if (!ch) return;                                                  \
    HEMPI_BEGIN(Type, INIT, name);                                    \
    m.codec = codec;                                                  \
    send_hempi(ch, id, &m, lts, now);                                 \
  }
CODEC_EVENT(pelmo_event_first_audio_packet_sent, Io__Zeltu__Pb__Hempi__FirstAudioPacketSent,
            io__zeltu__pb__hempi__first_audio_packet_sent__init, "FirstAudioPacketSent",
            PELMO_ID_FIRST_AUDIO_PACKET_SENT)
CODEC_EVENT(pelmo_event_first_video_packet_sent, Io__Zeltu__Pb__Hempi__FirstVideoPacketSent,
            io__zeltu__pb__hempi__first_video_packet_sent__init, "FirstVideoPacketSent",
            PELMO_ID_FIRST_VIDEO_PACKET_SENT)

void pelmo_event_first_audio_packet_received(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                             int codec, int64_t peer) {
  if (!ch) return;
  HEMPI_BEGIN(Io__Zeltu__Pb__Hempi__FirstAudioPacketReceived,
              io__zeltu__pb__hempi__first_audio_packet_received__init, "FirstAudioPacketReceived");
  m.peer = peer;
  m.codec = codec;
  send_hempi(ch, PELMO_ID_FIRST_AUDIO_PACKET_RECEIVED, &m, lts, now);
}

void pelmo_event_first_video_packet_received(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                             int codec, int64_t) {
  if (!ch) return;
  HEMPI_BEGIN(Io__Zeltu__Pb__Hempi__FirstVideoPacketReceived,
              io__zeltu__pb__hempi__first_video_packet_received__init, "FirstVideoPacketReceived");
  m.codec = codec;
  send_hempi(ch, PELMO_ID_FIRST_VIDEO_PACKET_RECEIVED, &m, lts, now);
}

// A null d still sends the event, with reason left as init set it; a d with a null reason sends an
// empty string.
#define REASON_EVENT(fn, Type, INIT, name, id)                                           \
  void fn(const pelmo_channel_info_t *ch, kosu_ts_t now, const pelmo_reason_data_t *d) { \
    if (!ch) return;                                                                     \
    HEMPI_BEGIN(Type, INIT, name);                                                       \
    if (d) m.reason = text(d->reason);                                                   \
    send_hempi(ch, id, &m, lts, now);                                                    \
  }
REASON_EVENT(pelmo_event_audio_sending_stopped, Io__Zeltu__Pb__Hempi__AudioSendingStopped,
             io__zeltu__pb__hempi__audio_sending_stopped__init, "AudioSendingStopped",
             PELMO_ID_AUDIO_SENDING_STOPPED)
REASON_EVENT(pelmo_event_video_sending_stopped, Io__Zeltu__Pb__Hempi__VideoSendingStopped,
             io__zeltu__pb__hempi__video_sending_stopped__init, "VideoSendingStopped",
             PELMO_ID_VIDEO_SENDING_STOPPED)

#define MUTE_PEER_EVENT(fn, Type, INIT, name, id)                                           \
  void fn(const pelmo_channel_info_t *ch, kosu_ts_t now, const pelmo_mute_peer_data_t *d) { \
    if (!ch) return;                                                                        \
    HEMPI_BEGIN(Type, INIT, name);                                                          \
    if (d) {                                                                                \
      m.peer = d->peer_id;                                                                  \
      m.muted = d->muted != 0;                                                              \
    }                                                                                       \
    send_hempi(ch, id, &m, lts, now);                                                       \
  }
MUTE_PEER_EVENT(pelmo_event_audio_mute_peer_status, Io__Zeltu__Pb__Hempi__AudioMutePeerStatus,
                io__zeltu__pb__hempi__audio_mute_peer_status__init, "AudioMutePeerStatus",
                PELMO_ID_AUDIO_MUTE_PEER_STATUS)
MUTE_PEER_EVENT(pelmo_event_video_mute_peer_status, Io__Zeltu__Pb__Hempi__VideoMutePeerStatus,
                io__zeltu__pb__hempi__video_mute_peer_status__init, "VideoMutePeerStatus",
                PELMO_ID_VIDEO_MUTE_PEER_STATUS)

#define MUTE_ALL_EVENT(fn, Type, INIT, name, id)                                           \
  void fn(const pelmo_channel_info_t *ch, kosu_ts_t now, const pelmo_mute_all_data_t *d) { \
    if (!ch) return;                                                                       \
    HEMPI_BEGIN(Type, INIT, name);                                                         \
    if (d) m.muted = d->muted != 0;                                                        \
    send_hempi(ch, id, &m, lts, now);                                                      \
  }
MUTE_ALL_EVENT(pelmo_event_audio_mute_all_status, Io__Zeltu__Pb__Hempi__AudioMuteAllStatus,
               io__zeltu__pb__hempi__audio_mute_all_status__init, "AudioMuteAllStatus",
               PELMO_ID_AUDIO_MUTE_ALL_STATUS)
MUTE_ALL_EVENT(pelmo_event_video_mute_all_status, Io__Zeltu__Pb__Hempi__VideoMuteAllStatus,
               io__zeltu__pb__hempi__video_mute_all_status__init, "VideoMuteAllStatus",
               PELMO_ID_VIDEO_MUTE_ALL_STATUS)

void pelmo_event_peer_online_status(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                    const pelmo_peer_online_data_t *d) {
  if (!ch) return;
  HEMPI_BEGIN(Io__Zeltu__Pb__Hempi__PeerOnlineStatus,
              io__zeltu__pb__hempi__peer_online_status__init, "PeerOnlineStatus");
  // The event goes out even without d; peer then keeps its init value.
  if (d) m.peer = d->uid;
  send_hempi(ch, PELMO_ID_PEER_ONLINE_STATUS, &m, lts, now);
}

void pelmo_event_peer_offline_status(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                     const pelmo_peer_offline_data_t *d) {
  if (!ch) return;
  HEMPI_BEGIN(Io__Zeltu__Pb__Hempi__PeerOfflineStatus,
              io__zeltu__pb__hempi__peer_offline_status__init, "PeerOfflineStatus");
  if (d) {
    m.peer = d->uid;
    // An out-of-range reason must not index past the table.
    const int32_t r = d->reason >= 0 && d->reason <= 3 ? d->reason : 3;
    m.reason = text(kPeerOfflineReason[r]);
  }
  send_hempi(ch, PELMO_ID_PEER_OFFLINE_STATUS, &m, lts, now);
}

// The token itself never goes into a report: it would travel in clear to a server chosen by
// an unauthenticated look-up. The report says only that a renewal happened.
void pelmo_event_renew_token(const pelmo_channel_info_t *ch, kosu_ts_t now) {
  if (!ch) return;
  HEMPI_BEGIN(Io__Zeltu__Pb__Hempi__RenewToken, io__zeltu__pb__hempi__renew_token__init,
              "RenewToken");
  send_hempi(ch, PELMO_ID_RENEW_TOKEN, &m, lts, now);
}

void pelmo_event_renew_token_res(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                 const int32_t *res_code) {
  if (!ch) return;
  HEMPI_BEGIN(Io__Zeltu__Pb__Hempi__RenewTokenRes, io__zeltu__pb__hempi__renew_token_res__init,
              "RenewTokenRes");
  // A null pointer stands for no result code: res_code keeps its init value and the report still
  // goes out.
  if (res_code) m.res_code = *res_code;
  send_hempi(ch, PELMO_ID_RENEW_TOKEN_RES, &m, lts, now);
}

// Relies on both message types naming their fields peer, width and height. Those arrive as plain
// values, so ch is the one argument that needs a null check.
#define FRAME_EVENT(fn, Type, INIT, name, id)                                           \
  void fn(const pelmo_channel_info_t *ch, kosu_ts_t now, int32_t width, int32_t height, \
          int64_t peer) {                                                               \
    if (!ch) return;                                                                    \
    HEMPI_BEGIN(Type, INIT, name);                                                      \
    m.peer = peer;                                                                      \
    m.width = width;                                                                    \
    m.height = height;                                                                  \
    send_hempi(ch, id, &m, lts, now);                                                   \
  }
FRAME_EVENT(pelmo_event_first_video_frame_decoded, Io__Zeltu__Pb__Hempi__FirstVideoFrameDecoded,
            io__zeltu__pb__hempi__first_video_frame_decoded__init, "FirstVideoFrameDecoded",
            PELMO_ID_FIRST_VIDEO_FRAME_DECODED)
FRAME_EVENT(pelmo_event_first_video_frame_drawed, Io__Zeltu__Pb__Hempi__FirstVideoFrameDrawed,
            io__zeltu__pb__hempi__first_video_frame_drawed__init, "FirstVideoFrameDrawed",
            PELMO_ID_FIRST_VIDEO_FRAME_DRAWED)

void pelmo_event_P2pStunLoginSuccess(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                     const char *sdkip, const kosu_sk_addr_t *stun_addr) {
  if (!ch) return;
  HEMPI_BEGIN(Io__Zeltu__Pb__Hempi__P2pStunLoginSuccess,
              io__zeltu__pb__hempi__p2p_stun_login_success__init, "P2pStunLoginSuccess");
  char server[64];
  addr_text(stun_addr, server);
  // Overrides the local address that fill_head put into ip, so it must come after HEMPI_BEGIN. A
  // null sdkip gives an empty ip, not a return to local_ip.
  m.ip = text(sdkip);
  m.serverip = server;
  send_hempi(ch, PELMO_ID_P2P_STUN_LOGIN_SUCCESS, &m, lts, now);
}

void pelmo_event_P2pStunLoginFailed(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                    const char *sdkip, const kosu_sk_addr_t *stun_addr) {
  if (!ch) return;
  HEMPI_BEGIN(Io__Zeltu__Pb__Hempi__P2pStunLoginFailed,
              io__zeltu__pb__hempi__p2p_stun_login_failed__init, "P2pStunLoginFailed");
  char server[64];
  addr_text(stun_addr, server);
  m.ip = text(sdkip);
  m.serverip = server;
  send_hempi(ch, PELMO_ID_P2P_STUN_LOGIN_FAILED, &m, lts, now);
}

void pelmo_event_P2pPeerTryTouch(const pelmo_channel_info_t *ch, kosu_ts_t now, uint32_t peer_uid,
                                 const kosu_sk_addr_t *lan, const kosu_sk_addr_t *wan) {
  if (!ch) return;
  HEMPI_BEGIN(Io__Zeltu__Pb__Hempi__P2pPeerTryTouch, io__zeltu__pb__hempi__p2p_peer_try_touch__init,
              "P2pPeerTryTouch");
  // Two buffers, because both texts must exist side by side when send_hempi packs the message.
  char lan_s[64], wan_s[64];
  addr_text(lan, lan_s);
  addr_text(wan, wan_s);
  m.peer = peer_uid;
  m.peerlanip = lan_s;
  m.peerwanip = wan_s;
  send_hempi(ch, PELMO_ID_P2P_PEER_TRY_TOUCH, &m, lts, now);
}

void pelmo_event_P2pPeerConnected(const pelmo_channel_info_t *ch, kosu_ts_t now, uint32_t peer_uid,
                                  const kosu_sk_addr_t *addr) {
  if (!ch) return;
  HEMPI_BEGIN(Io__Zeltu__Pb__Hempi__P2pPeerConnected,
              io__zeltu__pb__hempi__p2p_peer_connected__init, "P2pPeerConnected");
  char ip[64];
  addr_text(addr, ip);
  m.peer = peer_uid;
  m.peerip = ip;
  send_hempi(ch, PELMO_ID_P2P_PEER_CONNECTED, &m, lts, now);
}

void pelmo_event_P2pPeerDisconnected(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                     uint32_t peer_uid, const char *reason) {
  if (!ch) return;
  HEMPI_BEGIN(Io__Zeltu__Pb__Hempi__P2pPeerDisconnected,
              io__zeltu__pb__hempi__p2p_peer_disconnected__init, "P2pPeerDisconnected");
  m.peer = peer_uid;
  m.reason = text(reason);
  send_hempi(ch, PELMO_ID_P2P_PEER_DISCONNECTED, &m, lts, now);
}

void pelmo_event_P2pStart(const pelmo_channel_info_t *ch, kosu_ts_t now, uint32_t threshold,
                          const wev_string_t *label) {
  if (!ch) return;
  HEMPI_BEGIN(Io__Zeltu__Pb__Hempi__P2pStart, io__zeltu__pb__hempi__p2p_start__init, "P2pStart");
  // Starts empty so that a missing label still gives m.label a terminated string to point to. The
  // buffer sits outside the if because the message uses it until the send.
  char lbl[256] = "";
  if (label) kosu_dynamic_string_strcpy_out(lbl, sizeof(lbl), label);
  m.threshold = static_cast<int32_t>(threshold);
  m.label = lbl;
  send_hempi(ch, PELMO_ID_P2P_START, &m, lts, now);
}

void pelmo_event_P2pStop(const pelmo_channel_info_t *ch, kosu_ts_t now, const char *reason) {
  if (!ch) return;
  HEMPI_BEGIN(Io__Zeltu__Pb__Hempi__P2pStop, io__zeltu__pb__hempi__p2p_stop__init, "P2pStop");
  m.reason = text(reason);
  send_hempi(ch, PELMO_ID_P2P_STOP, &m, lts, now);
}

void pelmo_event_rdt_try_connect_peer(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                      uint32_t peer_uid, const char *reason) {
  // The literals 26, 27 and 28 in these three functions are the eids of the shared Event message;
  // each must stay paired with its name, and a new rdt event needs one of its own.
  rdt_event(ch, now, 26, "RdtTryConnectPeer", peer_uid, reason);
}
void pelmo_event_rdt_peer_connected(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                    uint32_t peer_uid, const char *reason) {
  rdt_event(ch, now, 27, "RdtPeerConnected", peer_uid, reason);
}
void pelmo_event_rdt_peer_disconnected(const pelmo_channel_info_t *ch, kosu_ts_t now,
                                       uint32_t peer_uid, const char *reason) {
  rdt_event(ch, now, 28, "RdtPeerDisconnected", peer_uid, reason);
}

}  // extern "C"
