// Audio messages of a channel and its side of the audio streams: the table the streams call
// (settings, errors, delivery), sending a frame, received frames and resends checked and
// decrypted for the receive pipeline, resend requests for a user's gaps, and answers to such
// requests from the local stream's window. Service thread only.
#include "rtc_channel_audio.h"

#include <string.h>

#include "audio_receive.h"
#include "crypt_obj.h"
#include "rtc_packet.h"
#include "kosu_mm.h"
#include "rtc_pelmo_report.h"
#include "rtc_channel.h"
#include "rtc_channel_broadcast.h"
#include "rtc_channel_dek.h"
#include "rtc_channel_p2p.h"
#include "rtc_service_on.h"
#include "rtc_log.h"
#include "rtc_user.h"
#include "wev_dek_audio.h"

namespace {

// Incoming messages enter through the generated packet handlers at the end, which unmarshal, call
// the typed handler and then release the message. Audio data and resend answers of either version
// meet in receive(), which checks the user, opens the frame and puts it into that user's stream.
// Resend requests go the other way: the newer form is turned into the older one, and each number
// still held in the channel's own stream is sent again within the requester's budget. First sends
// and resends draw their packet numbers from one counter, media.audio_stream.pkt_seq.
constexpr uint16_t kServerType = 1;
// Added to the payload's byte count to give a frame's len: a 160-byte payload has len 167.
// Whatever changes the payload's size has to redo the sum.
constexpr int kPayloadLenExtra = 7;

// With allocated 0 the values are borrowed from someone else's buffer, so only the pointer is
// dropped. A second call does nothing.
void bytes_free(kosu_dynamic_bytes_t *b) {
  if (b->allocated) kosu_free(b->values);
  b->values = nullptr;
  b->count = b->allocated = 0;
}

// An owned copy, so that decryption and the window may keep or replace it.
bool bytes_own(kosu_dynamic_bytes_t *b) {
  // Already owned bytes are kept as they are; bytes without values give false, and the caller
  // drops the frame.
  if (b->allocated || !b->values) return b->values != nullptr;
  void *copy = kosu_malloc(b->count ? b->count : 1);
  memcpy(copy, b->values, b->count);
  b->values = copy;
  b->allocated = b->count;
  return true;
}

// A message that does not unmarshal is counted as the service's trivial error.
template <typename T>
bool unmarshal(rtc_channel_t *ch, const kosu_type_info_t *type, T *msg, kosu_psb_t *psb) {
  // Initialised before parsing, so that the failure path can release a half-filled message. After
  // true the caller owns the message and has to finish it with kosu_fini_typed_obj.
  kosu_init_typed_obj(type, msg);
  if (kosu_unmarshal(type, msg, psb) < 0) {
    RTC_LOG_RATELIMITED(LM_RCV_AUD, RTC_LOG_WARNING, 1000, 5, "unmarshal audio message failed\n");
    if (ch->service) ch->service->stat.n_recent_trivial_err++;
    kosu_fini_typed_obj(type, msg);
    return false;
  }
  return true;
}

kosu_ts_t now_of(const kosu_ts_t *now_p) { return now_p ? *now_p : kosu_tick_now(); }

// The cast holds because channel_audio_stream_init stores the channel itself as the stream's
// owner.
rtc_channel_t *channel_of(void *owner) { return static_cast<rtc_channel_t *>(owner); }

void ops_settings(void *owner, audio_stream_settings_t *out) {
  const rtc_channel_t *ch = channel_of(owner);
  out->codec_opt = ch->opt.audio_codec_opt;
  out->decode = ch->opt.enable_audio_decode;
  out->jitter_buffer = ch->opt.enable_audio_jitter_buffer;
  out->ai_qos = ch->opt.enable_audio_ai_qos;
  // The stream sees a mixer only while the option is on, even if the channel has one.
  out->mixer = ch->opt.enable_audio_mixer ? ch->media.audio_mixer : nullptr;
}

void ops_on_error(void *owner, int code, const char *text) {
  rtc_channel_t *ch = channel_of(owner);
  service_on_error(ch->service, ch, code, text);
}

void ops_deliver(void *owner, user_audio_stream *s, audio_data_type_e type, uint16_t sent_ts,
                 void *data, size_t len, kosu_ts_t now, const kosu_ts_t *queued) {
  service_on_audio_data(channel_of(owner)->service, s, type, sent_ts, data, len, &now, queued);
}

// Filled by position, so the order must follow audio_stream_ops_t. Streams keep a pointer to this
// table, which therefore has static lifetime.
constexpr audio_stream_ops_t kAudioOps = {ops_settings, ops_on_error, ops_deliver};

bool has_audio_handler(const rtc_channel_t *ch) {
  const rtc_service_t *s = ch->service;
  return s && (s->handler.on_audio_data || s->handler.on_mixed_audio_data);
}

// The input hook, then decryption when the channel encrypts media; false (error raised when
// it did not decrypt) when the frame is dropped.
bool open_frame(rtc_channel_t *ch, uint32_t uid, PAudioFrame *f, kosu_ts_t now) {
  if (!bytes_own(&f->payload)) return false;
  rtc_packet_t pkt;
  // The hook runs before decryption, so on an encrypted channel it sees the payload as it came off
  // the wire. It works on a copy of the array header, and its payload is adopted only when it
  // returns 0.
  if (ch->service && ch->service->handler.on_packet_input_hook) {
    memset(&pkt, 0, sizeof(pkt));
    pkt.type = RTC_PACKET_TYPE_AUDIO;
    pkt.uid = uid;
    pkt.seq = f->seq;
    pkt.payload = f->payload;
    if (service_on_packet_hook(ch, true, &pkt) == 0) f->payload = pkt.payload;
  }
  if (!channel_is_media_crypto(ch)) return true;
  memset(&pkt, 0, sizeof(pkt));
  pkt.type = RTC_PACKET_TYPE_AUDIO;
  pkt.uid = uid;
  pkt.seq = f->seq;
  pkt.recv_ts = now;
  rtc_packet_lend_payload(&pkt, &f->payload);
  // A missing cipher object counts as a failed decryption, so an encrypted channel drops the frame
  // instead of passing it on undecrypted.
  const int r = ch->join.crypt_obj ? crypt_obj_decrypt_pkt(ch->join.crypt_obj, &pkt) : -1;
  // Taken back before the result is looked at, so that the failure path frees the buffer through
  // the frame and leaves it empty for the message's later release.
  rtc_packet_take_payload(&pkt, &f->payload);
  if (r < 0) {
    RTC_LOG_RATELIMITED(LM_CRYPT, RTC_LOG_ERROR, 1000, 5, "decrypt audio packets failed\n");
    bytes_free(&f->payload);
    channel_on_decrypt_failed(ch, uid, "audio:decrypt error", now);
    return false;
  }
  // Decryption may change the payload's size, so len is computed again from what is left.
  f->len = (uint16_t)(f->payload.count + kPayloadLenExtra);
  return true;
}

// Common end of all received audio: original is true for a first transmission and false for the
// answer to a resend request. The frame stays the caller's to release, whichever way this returns.
void receive(rtc_channel_t *ch, uint32_t uid, uint16_t ssrc, PAudioFrame *f, bool original,
             kosu_ts_t now) {
  if (!has_audio_handler(ch)) {
    RTC_LOGI(LM_RCV_AUD, "not register audio handler\n");
    return;
  }
  // Our own audio coming back is dropped before it can make a user record.
  if (uid == ch->join.uid) return;
  // On an encrypted channel a frame that does not decrypt is no one's: it makes no user
  // record, raises no join and marks no one active.
  const bool crypto = channel_is_media_crypto(ch);
  if (crypto && !open_frame(ch, uid, f, now)) return;
  rtc_user_t *user = channel_get_rtc_user(ch, uid);
  if (!user || user->is_local) return;
  // Returns before the activity time is touched, so audio of a user we do not subscribe to does
  // not keep that user active. The sync deals with the subscription state instead.
  if (!rtc_user_is_subscribe_audio(user)) {
    RTC_LOGN(LM_RCV_AUD, "not subscribe audio uid=%u, will do mute\n", uid);
    channel_sync_user_subscripted_streams(ch, user);
    return;
  }
  user->last_active_at = now;
  // Audio that arrives shows the user is not muted, whatever the last state said.
  user->user_flags &= ~RTC_USER_F_AUDIO_MUTED;
  // Without encryption the opening waits until here, which spares the payload copy for frames the
  // checks above turn away.
  if (!crypto && !open_frame(ch, uid, f, now)) return;
  // Checked after the opening, because the hook or the decryption may have left nothing.
  if (f->payload.count == 0) {
    RTC_LOG_RATELIMITED(LM_RCV_AUD, RTC_LOG_ERROR, 1000, 5, "Invalid audio payload\n");
    return;
  }
  // The stream, its window and its analyzer come with the user's first frame, not with the
  // record.
  user_audio_stream *s = rtc_user_audio_stream(ch, user, 1);
  if (!s) return;
  // Length and codec are read first, since the insert may take or replace the payload.
  const uint32_t len = f->payload.count;
  const uint8_t codec = f->codec;
  // The stream's drop count is a running one, so the service gets the difference: 12 before and 15
  // after adds 3. This happens before the result is checked, so drops during a refused insert
  // count too.
  const uint32_t dropped = s->n_arrival_dropped;
  const int r = audio_stream_insert(s, ssrc, f, original, now);
  if (ch->service)
    ch->service->stat.n_audio_pkts_recent_dropped_recent += s->n_arrival_dropped - dropped;
  if (r < 0) return;
  // Only frames the stream accepted are counted, with their size after decryption.
  ch->stats.usage.dek_n_audio_rx_bytes += len;
  ch->stats.usage.dek_n_audio_total_rx_pkts++;
  if (r == 1) pelmo_report_first_audio_packet_received_event(ch, codec, uid, &now);
}

void receive_v3(rtc_channel_t *ch, PAudioData_v3 *m, bool original, kosu_ts_t now) {
  auto *frames = static_cast<PAudioFrame *>(m->frames.values);
  // Each frame is judged by itself: one that is refused does not stop those after it.
  for (uint16_t i = 0; frames && i < m->frames.count; i++)
    receive(ch, m->uid, m->ssrc, &frames[i], original, now);
}

void receive_v2(rtc_channel_t *ch, PAudioData_v2 *m, bool original, kosu_ts_t now) {
  PAudioFrame f;
  f.seq = m->seq;
  f.sent_ts = m->sent_ts;
  f.len = m->len;
  f.codec = m->codec;
  f.ts = m->ts;
  f.payload = m->payload;
  // The payload now belongs to f. Without this reset the message's own release would free the same
  // buffer again after bytes_free below.
  kosu_dynamic_array_init(&m->payload);
  receive(ch, m->uid, 0, &f, original, now);
  bytes_free(&f.payload);
}

// A requester's flood must not make us send without bound: each gets a budget per second.
bool rexfer_budget_take(rtc_channel_t *ch, uint32_t uid, kosu_ts_t now) {
  // Finds the requester's slot, or else reuses the one whose window began longest ago, so a fixed
  // table serves any number of requesters.
  audio_rexfer_budget_t *slot = nullptr, *oldest = &ch->media.audio_rexfer_budget[0];
  for (audio_rexfer_budget_t &b : ch->media.audio_rexfer_budget) {
    if (b.uid == uid) {
      slot = &b;
      break;
    }
    if (b.window_at < oldest->window_at) oldest = &b;
  }
  if (!slot) {
    slot = oldest;
    slot->uid = uid;
    slot->window_at = now;
    slot->answered = 0;
  }
  // The window is fixed, not sliding: one begun at 5000 still counts at 5999 and starts again from
  // zero at 6000.
  if (now >= slot->window_at + 1000) {
    slot->window_at = now;
    slot->answered = 0;
  }
  if (slot->answered >= RTC_AUDIO_REXFER_ANSWERS_PER_SEC) return false;
  // Charged before the send, so an answer that fails to go out still uses up budget.
  slot->answered++;
  return true;
}

void answer_one(rtc_channel_t *ch, const audio_packet *held, kosu_ts_t now) {
  user_audio_stream *s = &ch->media.audio_stream;
  PAudioFrame f;
  // The frame keeps its first number, codec and times, so the receiver can put it in its gap; only
  // the packet around it gets a new number and time. The payload points into the held packet and
  // is not freed here.
  f.seq = held->seq;
  f.sent_ts = held->sent_ts;
  f.codec = held->codec;
  f.ts = held->ts;
  kosu_dynamic_array_init_with(&f.payload, held->data.values, held->data.count);
  f.len = (uint16_t)(f.payload.count + kPayloadLenExtra);
  PAudioRexferRes_v4 res;
  memset(&res, 0, sizeof(res));
  res.cid = ch->join.cid;
  res.uid = ch->join.uid;
  res.ssrc = (uint16_t)s->ssrc;
  res.seq = (uint16_t)s->pkt_seq++;
  res.ts = (uint16_t)now;
  res.flags = channel_is_media_crypto(ch) ? 1 : 0;
  kosu_dynamic_array_init_with(&res.frames, &f, 1);
  const int sent = ____channel_send_typed_req_to_peers(ch, kServerType, URI_PAudioRexferRes_v4,
                                                       &PAudioRexferRes_v4_struct_type, &res, 0);
  // Only a send that reported success enters the usage and resend counts.
  if (sent > 0) {
    ch->stats.usage.dek_n_audio_total_tx_pkts++;
    ch->stats.usage.dek_n_audio_tx_bytes += f.payload.count;
    s->stat.n_retrans_sent++;
    s->stat.xfer.n_xfer_bytes += f.payload.count;
    s->stat.xfer.n_xfer_retran_bytes += f.payload.count;
  }
}

}  // namespace

extern "C" {

// Without a user this sets up the channel's own sending stream: peer uid 0 and not remote.
void channel_audio_stream_init(rtc_channel_t *ch, user_audio_stream *s, rtc_user_t *user) {
  audio_stream_owner_t o{};
  o.ops = &kAudioOps;
  o.owner = ch;
  o.peer_uid = user ? user->uid : 0;
  o.remote = user != nullptr;
  audio_stream_init(s, &o);
}

user_audio_stream *rtc_user_audio_stream(rtc_channel_t *ch, rtc_user_t *user, int create) {
  if (!user) return nullptr;
  // An existing stream is returned whatever create says. With create 0 a missing one gives NULL,
  // so a lookup does not allocate.
  if (user->audio_stream || !create || !ch) return user->audio_stream;
  auto *s = static_cast<user_audio_stream *>(kosu_calloc(1, sizeof(user_audio_stream)));
  if (!s) return nullptr;
  channel_audio_stream_init(ch, s, user);
  user->audio_stream = s;
  return s;
}

void rtc_user_free_audio_stream(rtc_user_t *user) {
  if (!user || !user->audio_stream) return;
  audio_stream_cleanup(user->audio_stream);
  kosu_free(user->audio_stream);
  // Cleared so that a repeated call does nothing and a later frame of the user can get a new
  // stream.
  user->audio_stream = nullptr;
}

void rtc_send_audio_packet(rtc_channel_t *ch, audio_packet *pkt, const kosu_ts_t *now_p) {
  if (!ch || !pkt) return;
  user_audio_stream *s = &ch->media.audio_stream;
  const kosu_ts_t now = now_of(now_p);
  PAudioData_v3 m;
  memset(&m, 0, sizeof(m));
  m.cid = ch->join.cid;
  m.uid = ch->join.uid;
  m.ssrc = (uint16_t)s->ssrc;
  m.seq = (uint16_t)s->pkt_seq++;
  // Only the low 16 bits of the clock travel: 70000 ms is sent as 4464, so the value wraps about
  // every 65.5 seconds.
  m.ts = (uint16_t)now;
  m.flags = channel_is_media_crypto(ch) ? 1 : 0;
  PAudioFrame f;
  f.seq = pkt->seq;
  f.sent_ts = m.ts;
  f.codec = pkt->codec;
  f.ts = pkt->ts;
  kosu_dynamic_array_init_with(&f.payload, pkt->data.values, pkt->data.count);
  f.len = (uint16_t)(f.payload.count + kPayloadLenExtra);
  // Written back to the packet so that a later resend, which copies sent_ts from the held packet,
  // carries the time of the first send.
  pkt->sent_ts = m.ts;
  kosu_dynamic_array_init_with(&m.frames, &f, 1);
  RTC_LOGD(LM_SND_AUD, "audio pkt sent, frm_seq %d, pkt_seq %d\n", (int)f.seq, (int)m.seq);
  ____channel_send_typed_req_to_peers(ch, kServerType, URI_PAudioData_v3,
                                      &PAudioData_v3_struct_type, &m, 2);
}

void rtc_send_audio_rexfer_req(rtc_channel_t *ch, rtc_user_t *user, const kosu_ts_t *now_p) {
  if (!ch || !user) return;
  const kosu_ts_t now = now_of(now_p);
  // Room for the largest request. The message below only points at this array, which lives until
  // the function returns.
  uint16_t seqs[RTC_AUDIO_REXFER_REQ_MAX];
  const uint16_t n =
      audio_stream_collect_rexfer_seqs(user->audio_stream, ch->dek.ms_dek_rtt, now, seqs);
  if (n > 0) {
    // The direct path's form carries the asking time; the edge server knows only the old one.
    if (channel_is_p2p_ready(ch)) {
      PAudioRexferReq_v3 req;
      req.cid = ch->join.cid;
      req.uid = ch->join.uid;
      req.peer_uid = user->uid;
      kosu_dynamic_array_init_with(&req.seqs, seqs, n);
      req.req_ms = (uint32_t)now;
      ____channel_send_typed_req_to_peers(ch, kServerType, URI_PAudioRexferReq_v3,
                                          &PAudioRexferReq_v3_struct_type, &req, 0);
    } else {
      PAudioRexferReq_v2 req;
      req.cid = ch->join.cid;
      req.uid = ch->join.uid;
      req.peer_uid = user->uid;
      kosu_dynamic_array_init_with(&req.seqs, seqs, n);
      ____channel_send_typed_req_to_peers(ch, kServerType, URI_PAudioRexferReq_v2,
                                          &PAudioRexferReq_v2_struct_type, &req, 0);
    }
  }
}

void handle_PAudioData_v3(rtc_channel_t *ch, const kosu_sk_addr_t *, struct PAudioData_v3 *m,
                          const kosu_ts_t *now_p) {
  if (!ch || !m) return;
  const kosu_ts_t now = now_of(now_p);
  receive_v3(ch, m, true, now);
  // Only first transmissions report an arrival. Resend answers follow our own requests, not the
  // sender's rhythm, and would mislead the tick's alignment.
  channel_on_audio_arrival(ch, now);
}

void handle_PAudioRexferRes_v4(rtc_channel_t *ch, const kosu_sk_addr_t *, struct PAudioData_v3 *m,
                               const kosu_ts_t *now_p) {
  // Resend answers have the layout of the data message and take the same path, marked as not
  // original.
  if (ch && m) receive_v3(ch, m, false, now_of(now_p));
}

void handle_PAudioData_v2(rtc_channel_t *ch, const kosu_sk_addr_t *, struct PAudioData_v2 *m,
                          const kosu_ts_t *now_p) {
  if (!ch || !m) return;
  const kosu_ts_t now = now_of(now_p);
  receive_v2(ch, m, true, now);
  channel_on_audio_arrival(ch, now);
}

void handle_PAudioRexferRes_v2(rtc_channel_t *ch, const kosu_sk_addr_t *, struct PAudioData_v2 *m,
                               const kosu_ts_t *now_p) {
  if (ch && m) receive_v2(ch, m, false, now_of(now_p));
}

void handle_PAudioRexferReq_v2(rtc_channel_t *ch, const kosu_sk_addr_t *,
                               struct PAudioRexferReq_v2 *req, const kosu_ts_t *now_p) {
  // A request meant for another uid, or one without numbers, is ignored.
  if (!ch || !req || req->peer_uid != ch->join.uid || req->seqs.count == 0 || !req->seqs.values)
    return;
  // Only a member the channel knows may make us resend (an audience member, offline to us,
  // too); anyone else gets nothing back.
  if (req->uid == ch->join.uid || !channel_find_rtc_user(ch, req->uid)) {
    RTC_LOG_RATELIMITED(LM_SND_AUD, RTC_LOG_WARNING, 1000, 5,
                        "audio rexfer req from non-member %u ignored\n", req->uid);
    return;
  }
  const kosu_ts_t now = now_of(now_p);
  user_audio_stream *s = &ch->media.audio_stream;
  const auto *seqs = static_cast<const uint16_t *>(req->seqs.values);
  // Numbers beyond the limit are ignored, which also keeps done[] within its bounds.
  const uint16_t n =
      req->seqs.count < RTC_AUDIO_REXFER_REQ_MAX ? req->seqs.count : RTC_AUDIO_REXFER_REQ_MAX;
  uint16_t done[RTC_AUDIO_REXFER_REQ_MAX];
  uint16_t n_done = 0;
  for (uint16_t i = 0; i < n; i++) {
    const uint16_t seq = seqs[i];
    bool dup = false;
    // A number repeated in one request is answered once: 5, 5, 7 leads to two lookups, for 5 and
    // 7.
    for (uint16_t j = 0; j < n_done && !dup; j++) dup = done[j] == seq;
    if (dup) continue;
    done[n_done++] = seq;
    s->stat.n_retrans_req_recv++;
    const audio_packet *held = audio_stream_find_packet(s, seq);
    // A packet no longer held is skipped before the budget is asked, so it costs the requester
    // nothing.
    if (!held) {
      RTC_LOG_RATELIMITED(LM_SND_AUD, RTC_LOG_WARNING, 1000, 5,
                          "audio rexfer req can't be handled, seq %u\n", (unsigned)seq);
      continue;
    }
    if (!rexfer_budget_take(ch, req->uid, now)) {
      RTC_LOG_RATELIMITED(LM_SND_AUD, RTC_LOG_WARNING, 1000, 5,
                          "audio rexfer budget of %u used up\n", req->uid);
      // The time is the same for the whole loop, so once the budget is used up the remaining
      // numbers would be refused too.
      break;
    }
    answer_one(ch, held, now);
  }
}

void handle_PAudioRexferReq_v3(rtc_channel_t *ch, const kosu_sk_addr_t *from,
                               struct PAudioRexferReq_v3 *req, const kosu_ts_t *now_p) {
  if (!req) return;
  PAudioRexferReq_v2 v2;
  v2.cid = req->cid;
  v2.uid = req->uid;
  v2.peer_uid = req->peer_uid;
  // Only the array header is copied, so the numbers still belong to req and v2 must not be
  // released. The asking time is not used for the answer.
  v2.seqs = req->seqs;
  handle_PAudioRexferReq_v2(ch, from, &v2, now_p);
}

// The message lives only for the handler call and is released right after it, so a handler that
// takes a buffer out must reset the field, as receive_v2 does.
#define AUDIO_PSB_HANDLER(msg, type)                                                         \
  void handle_##msg##_packet(rtc_channel_t *ch, const kosu_sk_addr_t *from, kosu_psb_t *psb, \
                             const kosu_ts_t *now_p) {                                       \
    if (!ch || !psb) return;                                                                 \
    msg m;                                                                                   \
    if (!unmarshal(ch, &type, &m, psb)) return;                                              \
    handle_##msg(ch, from, &m, now_p);                                                       \
    kosu_fini_typed_obj(&type, &m);                                                          \
  }
AUDIO_PSB_HANDLER(PAudioData_v2, PAudioData_v2_struct_type)
AUDIO_PSB_HANDLER(PAudioData_v3, PAudioData_v3_struct_type)
AUDIO_PSB_HANDLER(PAudioRexferRes_v2, PAudioRexferRes_v2_struct_type)
AUDIO_PSB_HANDLER(PAudioRexferRes_v4, PAudioRexferRes_v4_struct_type)
AUDIO_PSB_HANDLER(PAudioRexferReq_v2, PAudioRexferReq_v2_struct_type)
AUDIO_PSB_HANDLER(PAudioRexferReq_v3, PAudioRexferReq_v3_struct_type)
#undef AUDIO_PSB_HANDLER

}  // extern "C"
