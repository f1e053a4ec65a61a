// rtc_channel_video.cc: the channel's video messages and its side of the video streams: the
// table the streams call (send, ids, round trip, frame ready, delivery), received packets and
// retransmissions handed to the receive pipeline, retransmission requests answered from the
// sending streams, key-frame requests both ways and the feedback of users and the edge server.
#include "rtc_channel_video.h"

#include <string.h>

#include "send_side_congestion_controller.h"
#include "crypt_obj.h"
#include "kosu_marshalling.h"
#include "kosu_mm.h"
#include "rtc_pelmo_report.h"
#include "rtc_channel.h"
#include "rtc_channel_broadcast.h"
#include "rtc_channel_dek.h"
#include "rtc_service_on.h"
#include "rtc_log.h"
#include "rtc_packet.h"
#include "rtc_priv_cfg.h"
#include "rtc_user.h"
#include "rtp_packet.h"
#include "video_receive.h"
#include "video_stream.h"
#include "wev_dek_video.h"

namespace {

// Moves video between the network messages and the stream objects. A received packet, original or
// resent, passes validation, the input hook, decryption and the subscription check before
// video_receive_insert queues it; completed frames come back through kVideoOps and end at the
// service. In the other direction, resend requests are answered from frames the local streams
// still hold, within limits per packet and per requester. Key-frame requests and bandwidth
// feedback go to the application and the send-side controller. Streams hold the channel as their
// untyped owner, so it must outlive them.
constexpr uint16_t kServerTypeVideo = 1;
// Bits of header.reserved. Bits 8 to 15 of the same field hold the FEC packet count that the
// receive log prints.
constexpr uint32_t kReservedRtpStyle = 0x1;
constexpr uint32_t kReservedEncrypted = 0x2;
constexpr kosu_ts_t kIntraToUserPeriodMs = 1000;
// A request names at most this many packets, and one requester gets at most kRexferPerWindow
// answers per kRexferWindowMs, however many requests it sends.
constexpr uint32_t kRexferReqMax = 64;
constexpr uint32_t kRexferPerWindow = 400;
constexpr kosu_ts_t kRexferWindowMs = 1000;

rtc_channel_t *channel_of(void *owner) { return static_cast<rtc_channel_t *>(owner); }

int ops_send(void *owner, uint16_t uri, const kosu_type_info_t *type, const void *msg, int hint) {
  return ____channel_send_typed_req_to_peers(channel_of(owner), kServerTypeVideo, uri, type, msg,
                                             hint);
}

void ops_ids(void *owner, uint32_t *cid, uint32_t *uid) {
  *cid = channel_of(owner)->join.cid;
  *uid = channel_of(owner)->join.uid;
}

uint32_t ops_rtt_ms(void *owner) { return channel_of(owner)->dek.ms_dek_rtt; }

// peer is the user that owner_of stored, which is null for a local stream.
void ops_frame_ready(void *owner, user_video_stream *s, kosu_ts_t now) {
  rtc_user_check_video_streams_queued_packets(channel_of(owner), static_cast<rtc_user_t *>(s->peer),
                                              &now);
}

// Takes over data: an empty frame's buffer is freed here, any other is handed on to the service.
// It must therefore be a block that kosu_free can release.
void ops_deliver(void *owner, user_video_stream *s, const video_frame *f, video_data_type_e codec,
                 void *data, size_t size, kosu_ts_t now) {
  rtc_channel_t *ch = channel_of(owner);
  // Runs ahead of the size test, so an empty frame can also be the one reported as first.
  if (ch->join.first_video_frame) {
    channel_first_video_frame_done(ch);
    const uint32_t peer = s->remote ? s->peer_uid : 0;
    pelmo_report_first_video_frame_decoded_event(ch, 0, 0, peer, &now);
    pelmo_report_first_video_frame_drawed_event(ch, 0, 0, peer, &now);
  }
  if (size == 0) {
    kosu_free(data);
    return;
  }
  service_on_video_data(ch->service, s, codec, s->stream_id, f->is_key_frame, f->frame_seq, f->ts,
                        data, size, &now, &f->queued_ts);
}

// Positional, in the field order of video_stream_ops_t.
constexpr video_stream_ops_t kVideoOps = {ops_send, ops_ids, ops_rtt_ms, ops_frame_ready,
                                          ops_deliver};

// A null user describes the sending side: remote is false and peer_uid 0. With a user the stream
// is a receiving one that belongs to that peer.
video_stream_owner_t owner_of(rtc_channel_t *ch, rtc_user_t *user) {
  video_stream_owner_t o{};
  o.ops = &kVideoOps;
  o.owner = ch;
  o.peer = user;
  o.peer_uid = user ? user->uid : 0;
  o.remote = user != nullptr;
  o.downlink_estimation = ch->media.bandwidth_est_opt.enable_bandwidth_est_downlink;
  return o;
}

void feedback_to_cc(rtc_channel_t *ch, uint32_t cid, uint32_t uid, int uri, const wev_bytes_t &p,
                    kosu_ts_t now) {
  // Without a send-side controller or payload there is nothing to feed, and the message is
  // dropped.
  if (!ch->media.send_side_cc_ || !p.values) return;
  ZeltuFeedback fb;
  memset(&fb, 0, sizeof(fb));
  fb.time = static_cast<int64_t>(now);
  fb.cid = cid;
  fb.uid = uid;
  fb.uri = uri;
  // Borrowed from the message, so the pointer is good only until this call returns.
  fb.payload_values = static_cast<const uint8_t *>(p.values);
  fb.payload_len = p.count;
  SendSideCongestionController_OnZeltuFeedback(ch->media.send_side_cc_, &fb);
}

void rtc_video_deliver_intra_request(rtc_channel_t *ch, uint32_t from_uid, const char *from,
                                     kosu_ts_t now) {
  RTC_LOGI(LM_RCV_VID, "Got idr from %u %s\n", from_uid, from);
  // The limit is shared by all requesters of the channel. A request passed on at 5000 ms moves the
  // next slot to 6000: one at 5999 is dropped, whoever sent it, and one at 6000 goes through. The
  // log line above appears for dropped ones too.
  if (now < ch->media.next_intra_req_to_user_at) return;
  ch->media.next_intra_req_to_user_at = now + kIntraToUserPeriodMs;
  service_on_key_frame_gen_req(ch->service, ch, from_uid, 0);
}

// Decrypts in place; false (error raised) when the packet must be dropped.
bool video_crypto_ok(rtc_channel_t *ch, PVideoData4 *v, const kosu_ts_t now) {
  const bool flagged = v->header.reserved & kReservedEncrypted;
  // The channel's setting and the packet's flag must agree. A flagged packet on an unencrypted
  // channel is as undecodable as an unflagged one on an encrypted channel is unacceptable, and
  // both raise a decrypt error.
  if (!channel_is_media_crypto(ch)) {
    if (!flagged) return true;
    RTC_LOG_RATELIMITED(LM_RCV_VID, RTC_LOG_ERROR, 1000, 5,
                        "encryption is not enabled for the SDK, drop video pkt\n");
    channel_on_decrypt_failed(ch, v->common.uid, "video:not enabled", now);
    return false;
  }
  if (!flagged) {
    RTC_LOG_RATELIMITED(LM_RCV_VID, RTC_LOG_ERROR, 1000, 5,
                        "encryption flag is not set for the video pkt, drop video pkt\n");
    channel_on_decrypt_failed(ch, v->common.uid, "video:not set", now);
    return false;
  }
  // Decryption writes in place: never into the datagram a payload may still point into.
  if (!video_payload_own(&v->payload)) {
    RTC_LOGE(LM_RCV_VID, "no memory to decrypt video pkt %u\n", v->common.seq);
    return false;
  }
  rtc_packet_t pkt;
  memset(&pkt, 0, sizeof(pkt));
  pkt.type = RTC_PACKET_TYPE_VIDEO;
  pkt.uid = v->common.uid;
  pkt.seq = v->common.seq;
  pkt.recv_ts = now;
  rtc_packet_lend_payload(&pkt, &v->payload);
  // A channel without a crypt object takes the same path as a failed decryption.
  const int r = ch->join.crypt_obj ? crypt_obj_decrypt_pkt(ch->join.crypt_obj, &pkt) : -1;
  // The payload goes back to v before the result is examined, so that on failure too v holds the
  // buffer its owner will release.
  rtc_packet_take_payload(&pkt, &v->payload);
  if (r != 0) {
    RTC_LOG_RATELIMITED(LM_RCV_VID, RTC_LOG_ERROR, 1000, 5, "crypt_obj_decrypt_pkt failed\n");
    channel_on_decrypt_failed(ch, v->common.uid, "video:decrypt err", now);
    return false;
  }
  return true;
}

// The application's input hook; its replacement, when it made one, becomes the payload.
void video_input_hook(rtc_channel_t *ch, PVideoData4 *v) {
  if (!ch->service || !ch->service->handler.on_packet_input_hook) return;
  rtc_packet_t pkt;
  memset(&pkt, 0, sizeof(pkt));
  pkt.type = RTC_PACKET_TYPE_VIDEO;
  pkt.uid = v->common.uid;
  pkt.seq = v->common.seq;
  pkt.payload = v->payload;
  // pkt.payload began as a plain copy of v's descriptor, so adopting it takes over the pointer,
  // count and ownership mark together. On any other result v stays as it was.
  if (service_on_packet_hook(ch, true, &pkt) == 0) v->payload = pkt.payload;
}

// Common path of original and resent packets. The checks run in a deliberate order, and each early
// return drops the packet before it touches the statistics.
void rcv_video_data(rtc_channel_t *ch, PVideoData4 *v, const kosu_ts_t *now_p, bool is_original) {
  rtc_service_t *service = ch->service;
  if (!service || !service->handler.on_video_data) {
    RTC_LOGI(LM_RCV_VID, "not register video handler\n");
    return;
  }
  // The sender's output hook ran on the encrypted payload, so ours runs before decrypting.
  // A packet that does not decrypt makes no user record, stream or event.
  const bool crypto = channel_is_media_crypto(ch);
  if (crypto) video_input_hook(ch, v);
  if (!video_crypto_ok(ch, v, *now_p)) return;
  rtc_user_t *user = channel_get_rtc_user(ch, v->common.uid);
  // Packets carrying this device's own uid are not played back.
  if (!user || user->is_local || user->uid == ch->join.uid) return;
  if (!rtc_user_is_subscribe_video(user)) {
    RTC_LOGN(LM_RCV_VID, "not subscribe video uid=%u, will do mute\n", user->uid);
    // The sender still believes this side wants its video, so the subscription is synchronised
    // again and the packet dropped.
    channel_sync_user_subscripted_streams(ch, user);
    return;
  }
  // The low four bits are the stream id, 0 or 1; the rest marks the frame kind, with values under
  // 16 meaning a key frame. So 0x01 is a key frame of stream 1 and 0x11 another frame of it.
  const uint8_t stream_id = v->header.video_type & 0x0f;
  if (stream_id > 1) {
    RTC_LOGE(LM_RCV_VID, "Rcv invalid video stream_id %u\n", stream_id);
    return;
  }
  user->last_active_at = *now_p;
  // Arriving video proves that the peer is not muted.
  user->user_flags &= ~RTC_USER_F_VIDEO_MUTED;
  // An encrypted channel already ran the hook above, so a packet meets it once. Here it runs after
  // the subscription and stream checks.
  if (!crypto) video_input_hook(ch, v);
  user_video_stream *s = rtc_user_video_stream(ch, user, stream_id, 1);
  if (!s) return;
  RTC_LOGI(LM_RCV_VID,
           "video_data: uid=%u origin=%d idr=%d web=%d frame_seq=%u n_pkts=%u n_pkts_fec=%u "
           "subseq=%u seq=%u expect_seq=%u len=%u\n",
           user->uid, is_original, v->header.video_type < 16,
           static_cast<int>(v->header.reserved & kReservedRtpStyle), v->header.frame_seq,
           v->header.n_pkts, (v->header.reserved >> 8) & 0xff, v->header.subseq, v->common.seq,
           s->pkt_seq, v->payload.count);
  if (!is_original) RTC_LOGI(LM_RCV_VID, "video rexfer pkt received, seq %d\n", v->common.seq);
  // Copied out first, so the counters below do not depend on what video_receive_insert leaves in
  // v.
  const int codec = v->header.codec;
  const uint32_t len = v->payload.count;
  const int r = video_receive_insert(s, v, is_original, *now_p);
  // A refused packet is not counted; a result of 1 also triggers the first-packet report.
  if (r < 0) return;
  channel_usage_stat_t &u = ch->stats.usage;
  u.dek_n_video_total_rx_pkts++;
  u.dek_n_video_rx_bytes += len;
  if (is_original) u.dek_n_video_rx_orig_bytes += len;
  if (r == 1) pelmo_report_first_video_packet_received_event(ch, codec, user->uid, now_p);
}

// On a lossy uplink an answer goes out more than once so that one copy gets through.
int rexfer_copies(const rtc_channel_t *ch) {
  // Up to 30 percent loss sends one copy, 31 to 40 two, and 41 or more three.
  const int loss = ch->stats.stat.video_uplink_lost;
  return loss > 40 ? 3 : loss > 30 ? 2 : 1;
}

bool rexfer_allowed(rtc_user_t *requester, kosu_ts_t now) {
  if (!requester) return false;
  // A window opens with the first answer after the old one expired. A clock that jumped backwards
  // opens one as well, since the requester might otherwise wait a long time with a used-up
  // allowance.
  if (now >= requester->rexfer_window_at + kRexferWindowMs || now < requester->rexfer_window_at) {
    requester->rexfer_window_at = now;
    requester->rexfer_answered = 0;
  }
  if (requester->rexfer_answered >= kRexferPerWindow) return false;
  // Counts granted answers alone; refusals do not extend the wait.
  requester->rexfer_answered++;
  return true;
}

}  // namespace

extern "C" {

// With create 0 this is a plain lookup that gives null for a missing stream; the owner record
// matters when a stream is made.
user_video_stream *video_streams_get_local(rtc_channel_t *ch, uint8_t stream_id, int create) {
  if (!ch) return nullptr;
  const video_stream_owner_t o = owner_of(ch, nullptr);
  return video_streams_get(ch->media.local_video_streams, stream_id, create, &o);
}

user_video_stream *rtc_user_video_stream(rtc_channel_t *ch, rtc_user_t *user, uint8_t stream_id,
                                         int create) {
  if (!ch || !user) return nullptr;
  const video_stream_owner_t o = owner_of(ch, user);
  return video_streams_get(user->video_streams, stream_id, create, &o);
}

int channel_send_PVideo4RexferRes_to_peers(rtc_channel_t *ch, const PVideo4RexferRes *res) {
  if (!ch || !res) return -1;
  const int r = ____channel_send_typed_req_to_peers(ch, kServerTypeVideo, URI_PVideo4RexferRes,
                                                    &PVideo4RexferRes_struct_type, res, 0);
  // Counted per call, so an answer sent in three copies adds three packets.
  if (r > 0) {
    ch->stats.usage.dek_n_video_total_tx_pkts++;
    ch->stats.usage.dek_n_video_tx_bytes += res->payload.count;
  }
  return r;
}

void handle_PVideoData4(rtc_channel_t *ch, const kosu_sk_addr_t *, struct PVideoData4 *v,
                        const kosu_ts_t *now_p) {
  if (!ch || !v || !now_p) return;
  if (!dek_prot_is_PVideoData4_valid(v)) {
    RTC_LOGW(LM_RCV_VID, "Invalid video\n");
    return;
  }
  rcv_video_data(ch, v, now_p, true);
}

void handle_PVideo4RexferRes(rtc_channel_t *ch, const kosu_sk_addr_t *,
                             struct PVideo4RexferRes *res, const kosu_ts_t *now_p) {
  if (!ch || !res || !now_p) return;
  if (!dek_prot_is_PVideo4RexferRes_valid(res)) {
    RTC_LOGW(LM_RCV_VID, "Invalid res\n");
    return;
  }
  PVideoData4 v;
  // Zeroing matters for the end of the function: without an extension, its allocated mark stays 0
  // and nothing is freed for it.
  memset(&v, 0, sizeof(v));
  v.common = res->common;
  v.header = res->header;
  if (res->header.reserved & VIDEO_DATA4_RESERVED_HAS_EXTENSION) {
    v.extension.tag = res->extension.tag;
    // Moved rather than copied, so that res no longer owns the bytes and they are released once,
    // through v.
    kosu_dynamic_array_take(&v.extension.contents, &res->extension.contents);
  }
  kosu_dynamic_array_take(&v.payload, &res->payload);
  rcv_video_data(ch, &v, now_p, false);
  // Tests v as the receive path left it: the hook or the decryption may have put another buffer
  // there, and a payload that was handed on is no longer marked as allocated.
  if (v.payload.allocated) kosu_free(v.payload.values);
  if (v.extension.contents.allocated) kosu_free(v.extension.contents.values);
}

void handle_PVideoRexferReq4(rtc_channel_t *ch, const kosu_sk_addr_t *,
                             struct PVideoRexferReq4 *req, const kosu_ts_t *now_p) {
  if (!ch || !req || !now_p) return;
  if (req->peer_uid != ch->join.uid) return;  // only this device's own packets are resent
  const uint8_t id = req->stream_type & 0x0f;
  user_video_stream *s = video_streams_get_local(ch, id, 0);
  if (!s) {
    RTC_LOGE(LM_SND_VID, "No stream with id %u\n", id);
    return;
  }
  // Any member the channel knows may ask, an audience member (offline to us) too.
  rtc_user_t *requester = req->uid == ch->join.uid ? nullptr : channel_find_rtc_user(ch, req->uid);
  const auto *seqs = static_cast<const uint16_t *>(req->seqs.values);
  // A null array counts as empty, whatever its count says.
  uint32_t n = seqs ? req->seqs.count : 0;
  if (n > kRexferReqMax) n = kRexferReqMax;
  const rtc_global_priv_cfg_t *cfg =
      ch->service && ch->service->cfg ? ch->service->cfg : rtc_global_priv_cfg_get();
  // Without any configuration the limit is 0, and every packet is then refused below.
  const int max_cnt = cfg ? cfg->video_retrans_cnt : 0;
  for (uint32_t i = 0; i < n; i++) {
    const uint16_t seq = seqs[i];
    // Counted before the lookup, so requests that cannot be answered show up in the statistics
    // too.
    s->stat.n_retrans_req_recv++;
    video_frame *f = video_stream_find_frame_by_pkt_seq(s, seq);
    if (!f) {
      RTC_LOGW(LM_SND_VID, "[rexfer] cannot handle seq=%u, null frame\n", seq);
      continue;
    }
    // The 16-bit cast keeps the index right when sequence numbers wrap inside a frame:
    // first_pkt_seq 65534 and seq 1 give 3.
    const auto sub = static_cast<uint16_t>(seq - f->first_pkt_seq);
    video_packet_status_t &ps = f->pkts_status[sub];
    // This limit belongs to the packet and is shared by all who ask for it, while the next one
    // belongs to the requester.
    if (ps.rexfer_cnt >= max_cnt) {
      RTC_LOGW(LM_SND_VID, "[rexfer] cannot handle seq=%u, exceed times=%u\n", seq, ps.rexfer_cnt);
      continue;
    }
    // Placed after the other checks, so packets that cannot be resent use up no allowance. Once it
    // is spent the rest of the list is abandoned: with full requests of 64 in one window, six use
    // 384 and the seventh gets 16 answers. An unknown requester gets none.
    if (!rexfer_allowed(requester, *now_p)) {
      RTC_LOGW(LM_SND_VID, "[rexfer] requests from %u over the limit\n", req->uid);
      return;
    }
    PVideo4RexferRes res;
    memset(&res, 0, sizeof(res));
    res.common.cid = ch->join.cid;
    res.common.uid = ch->join.uid;
    res.common.seq = seq;
    res.common.sent_ts = ps.sent_ts;
    // Echoes the time value of the request back to the requester.
    res.res_common.req_ms = req->req_ms;
    res.header.frame_seq = f->frame_seq;
    res.header.n_pkts = f->n_pkts_total;
    res.header.subseq = sub;
    // Same layout as the receive path reads: stream 1 gives 0x01 for a key frame and 0x11
    // otherwise.
    res.header.video_type = static_cast<uint8_t>(id | (f->is_key_frame ? 0 : 0x10));
    res.header.codec = f->codec;
    res.header.flags = 0x18;
    res.header.protocol_version = 10;
    // The answer carries no extension, and a receiver that saw the flag would look for one.
    res.header.reserved = f->reserved & ~VIDEO_DATA4_RESERVED_HAS_EXTENSION;
    res.payload = f->pkts[sub];
    res.payload.allocated = 0;  // borrowed from the frame
    s->stat.n_retrans_sent++;
    s->stat.n_xfer_bytes += 2u * res.payload.count;
    s->stat.n_xfer_retran_bytes += 2u * res.payload.count;
    f->rexfer_cnt++;
    // ps refers into the frame, so the count lasts across requests. It rises by one per answer,
    // however many copies go out.
    ps.rexfer_cnt++;
    for (int c = rexfer_copies(ch); c > 0; c--) channel_send_PVideo4RexferRes_to_peers(ch, &res);
    RTC_LOGI(LM_SND_VID,
             "[rexfer] video rexfer num=%u frame=%u rexfer=%u range=[%u-%u, %u/%u] seq=%u "
             "rexfer=%u\n",
             n, f->frame_seq, f->rexfer_cnt, f->first_pkt_seq,
             static_cast<uint16_t>(f->first_pkt_seq + f->n_pkts_total - 1), sub, f->n_pkts_total,
             seq, ps.rexfer_cnt);
  }
}

void handle_PVideoRtcpFeedback(rtc_channel_t *ch, const kosu_sk_addr_t *,
                               struct PVideoRtcpFeedback *m, const kosu_ts_t *now_p) {
  if (!ch || !m || !now_p) return;
  if (m->peer_uid != ch->join.uid) {
    RTC_LOGW(LM_RCV_VID, "PVideoRtcpFeedback not for me %u, %u -> %u\n", ch->join.uid, m->uid,
             m->peer_uid);
    return;
  }
  // Feedback keeps an online user alive but does not bring an offline one back.
  if (rtc_user_t *u = channel_find_online_rtc_user(ch, m->uid)) u->last_active_at = *now_p;
  // The kind of feedback is the uri inside the message, not the uri of the message itself.
  switch (m->uri) {
    case VIDEO_FEEDBACK_INTRA_REQUEST:
    case VIDEO_FEEDBACK_INTRA_REQUEST_QUICK:
      rtc_video_deliver_intra_request(ch, m->uid, "PVideoRtcpFeedback", *now_p);
      break;
    case VIDEO_FEEDBACK_GOODBAD_PIC:
    case VIDEO_FEEDBACK_BANDWIDTH_ESTIMATION:
      // Skipped when downlink estimation is off; the ids and kind are handed on, unlike in
      // handle_PZeltuRTCPToClient, which passes zeros.
      if (ch->media.bandwidth_est_opt.enable_bandwidth_est_downlink)
        feedback_to_cc(ch, m->cid, m->uid, m->uri, m->payload, *now_p);
      break;
    case VIDEO_FEEDBACK_CUSTOM_PACKET:
      service_on_media_ctrl_msg(ch->service, ch, m->uid,
                                static_cast<const char *>(m->payload.values), m->payload.count);
      break;
    default:
      // 201 (reliable data) waits for the reliable-data sessions' receive entry.
      RTC_LOG(LM_RCV_VID, RTC_LOG_DEBUG, "unknown rtcp feedback type: type %u len %u\n", m->uri,
              m->payload.count);
      break;
  }
}

// Feedback from the edge server: two signature bytes of 0xAA, then a type in the low seven bits of
// the third byte.
void handle_PZeltuRTCPToClient(rtc_channel_t *ch, const kosu_sk_addr_t *,
                               struct PZeltuRTCPToClient *m, const kosu_ts_t *now_p) {
  if (!ch || !m || !now_p) return;
  const auto *b = static_cast<const uint8_t *>(m->payload.values);
  const uint32_t len = b ? m->payload.count : 0;
  // Requiring five bytes makes the reads of b[0] to b[2] below valid; a null payload counts as
  // length 0 and ends here.
  if (len <= 4) {
    RTC_LOGW(LM_RCV_VID, "Parse rtcp len %u < %u failed\n", len, 5u);
    RTC_LOGW(LM_RCV_VID, "Parse rtcp feedback failed\n");
    return;
  }
  if (b[0] != 0xAA || b[1] != 0xAA) {
    RTC_LOGW(LM_RCV_VID, "Parse rtcp signature %x failed\n",
             static_cast<unsigned>(b[0] << 8 | b[1]));
    RTC_LOGW(LM_RCV_VID, "Parse rtcp feedback failed\n");
    return;
  }
  // The top bit is masked off, so 0x83 and 0x03 are both type 3, a key-frame request.
  const uint8_t type = b[2] & 0x7f;
  if (type == 3) {
    rtc_video_deliver_intra_request(ch, m->uid, "PZeltuRTCPToClient", *now_p);
    return;
  }
  if (type == 4 || type == 8) {
    if (ch->media.bandwidth_est_opt.enable_bandwidth_est_uplink)
      feedback_to_cc(ch, 0, 0, 0, m->payload, *now_p);
    return;
  }
  RTC_LOG(LM_RCV_VID, RTC_LOG_DEBUG, "No support PZeltuRTCPToClient:%u\n", type);
}

// A peer that switches streams needs a key frame of the new one to start decoding. The request
// goes straight to the service and does not use the one-per-second slot of
// rtc_video_deliver_intra_request. The low byte of streamType names the stream.
void handle_PVideoSwitchStreamReq(rtc_channel_t *ch, const kosu_sk_addr_t *,
                                  struct PVideoSwitchStreamReq *req, const kosu_ts_t *) {
  if (!ch || !req || req->peer_uid != ch->join.uid) return;
  service_on_key_frame_gen_req(ch->service, ch, req->uid,
                               static_cast<uint8_t>(req->streamType & 0xff));
}

}  // extern "C"

extern "C" {

// unmarshal: kosu_unmarshal, or kosu_unmarshal_view where the handler copies what it keeps of
// the datagram (a video packet's payload goes once into its frame's slot).
#define VIDEO_PSB_HANDLER_WITH(msg, unmarshal)                                               \
  void handle_##msg##_packet(rtc_channel_t *ch, const kosu_sk_addr_t *from, kosu_psb_t *psb, \
                             const kosu_ts_t *now_p) {                                       \
    if (!ch || !psb) return;                                                                 \
    msg m;                                                                                   \
    kosu_init_typed_obj(&msg##_struct_type, &m);                                             \
    if (unmarshal(&msg##_struct_type, &m, psb) >= 0) {                                       \
      const kosu_ts_t now = now_p ? *now_p : kosu_tick_now();                                \
      handle_##msg(ch, from, &m, &now);                                                      \
    } else {                                                                                 \
      RTC_LOG_RATELIMITED(LM_RCV_VID, RTC_LOG_WARNING, 1000, 5,                              \
                          "unmarshal video message failed\n");                               \
      if (ch->service) ch->service->stat.n_recent_trivial_err++;                             \
    }                                                                                        \
    kosu_fini_typed_obj(&msg##_struct_type, &m);                                             \
  }
// The generated handler finalises the message on success and failure alike, so a partly parsed one
// is released too. A null now_p is replaced by the current tick.
#define VIDEO_PSB_HANDLER(msg) VIDEO_PSB_HANDLER_WITH(msg, kosu_unmarshal)
// The view leaves the payload pointing into the datagram, so it is valid only during the handler;
// this is why video_crypto_ok calls video_payload_own before decrypting in place.
VIDEO_PSB_HANDLER_WITH(PVideoData4, kosu_unmarshal_view)
VIDEO_PSB_HANDLER(PVideo4RexferRes)
VIDEO_PSB_HANDLER(PVideoRexferReq4)
// PVideoRtcpFeedback reaches handle_PVideoRtcpFeedback through the channel, which keeps the
// reliable-data kind for the sessions.
VIDEO_PSB_HANDLER(PZeltuRTCPToClient)
VIDEO_PSB_HANDLER(PVideoSwitchStreamReq)
#undef VIDEO_PSB_HANDLER
#undef VIDEO_PSB_HANDLER_WITH

}  // extern "C"
