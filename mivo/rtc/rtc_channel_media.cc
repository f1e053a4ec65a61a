// The channel's local media: the audio and video send bodies, the last steps of every audio
// and video packet (numbering, encryption, output hook, send, counters, retransmission
// cache), mute, FEC reset, and the media view the application's threads read.
#include <stdlib.h>
#include <string.h>

#include "audio_codec.h"
#include "audio_mixer.h"
#include "audio_stream.h"
#include "send_side_congestion_controller.h"
#include "fec_room.h"
#include "crypt_obj.h"
#include "rtc_packet.h"
#include "kosu_mm.h"
#include "rtc_channel_audio.h"
#include "pacer.h"
#include "rtc_pelmo_report.h"
#include "rtc_channel.h"
#include "rtc_channel_broadcast.h"
#include "rtc_channel_dek.h"
#include "rtc_channel_video.h"
#include "rtc_common.h"
#include "rtc_service_on.h"
#include "rtc_log.h"
#include "rtc_user.h"
#include "average.h"
#include "video_receive.h"
#include "video_stream.h"
#include "wev_dek_video.h"

namespace {

// Carries a channel's own audio and video to the edge server or to peers. An audio frame is
// encoded where needed, numbered, protected, sent and cached in one call. A video frame gets
// headers and perhaps FEC packets, then enters the pacer, whose callback numbers, protects, sends
// and caches single packets. A statistics pass turns byte totals into rates and picks the
// automatic FEC ratio, while the congestion controller sets the target through a callback table.
// Preparation must precede sending, as it creates the pacer and controller. Mute and codec state
// is also published for other threads.
constexpr uint16_t kServerType = 1;
constexpr uint32_t kPacerStartBps = 1024000;
// Codes sent in the broadcast about a local mute or unmute; mute_local picks one of the four.
constexpr uint16_t kInnerMuteAudio = 1, kInnerMuteVideo = 4;
constexpr uint16_t kInnerUnmuteAudio = 6, kInnerUnmuteVideo = 7;
// Masks for subscribed_streams: audio is bit 0 and video takes bits 1 and 2 (2 + 4 = 6), so both
// video bits switch together.
constexpr uint32_t kSubAudio = 1u, kSubVideo = 6u;
constexpr uint32_t kRemoteAudioMutedAll = 0x4u, kRemoteVideoMutedAll = 0x8u;
constexpr uint32_t kEncryptedMark = 0x2u;
constexpr uint8_t kFeedbackWanted = 0x40;
constexpr uint32_t kAacKeepAliveEvery = 15;

// The media view of each connection that the application's threads may read, kept in a
// table apart from the channel records (which the service thread reuses and frees). The
// service thread is the only writer: it stores the view, then the id (release); a reader
// finds the id, takes the view and checks the id again (acquire). Open addressing; a
// removed id leaves a tombstone so that ids placed after it stay reachable.
constexpr uint64_t kGateKnown = 1u << 7;
constexpr uint64_t kGateJoined = 1, kGateAudioMuted = 2, kGateVideoMuted = 4;
// Marks a removed slot and therefore cannot serve as a connection id. 0 is ruled out the same way,
// as it marks an unused slot.
constexpr connection_id_t kGateTombstone = 0xFFFFFFFFu;
constexpr uint32_t kGateSlots = 4096;  // well above the connections a service may hold

// A slot's id may change from 0 to an id, to the tombstone and on to another id, but it never
// returns to 0. Probing depends on this to stop at the first 0.
struct gate_slot {
  connection_id_t conn_id;  // 0: never used
  uint64_t gate;
};
gate_slot g_gates[kGateSlots];

// Ids 5 and 4101 both start at slot 5, since 4101 % 4096 = 5, so the second one lands in slot 6.
// When 5 is removed, its slot holds the tombstone and a search for 4101 walks on past it. A slot
// still at 0 ends the search, because an id is placed no further than the first free slot on its
// path.
gate_slot *gate_find(connection_id_t id) {
  for (uint32_t i = 0; i < kGateSlots; i++) {
    // The sum may wrap at 32 bits: 4096 divides 2^32, so the probe simply goes on at slot 0.
    gate_slot *s = &g_gates[(id + i) % kGateSlots];
    const connection_id_t c = __atomic_load_n(&s->conn_id, __ATOMIC_ACQUIRE);
    if (c == id) return s;
    if (c == 0) return nullptr;
  }
  return nullptr;
}

// Service thread only: the first unused or removed slot on id's probe path.
gate_slot *gate_free_slot(connection_id_t id) {
  for (uint32_t i = 0; i < kGateSlots; i++) {
    gate_slot *s = &g_gates[(id + i) % kGateSlots];
    const connection_id_t c = __atomic_load_n(&s->conn_id, __ATOMIC_ACQUIRE);
    if (c == 0 || c == kGateTombstone) return s;
  }
  return nullptr;
}

// A non-zero allocated means the bytes are owned. With 0 they are borrowed or absent, and just the
// pointer is cleared. Afterwards a second call has nothing to free.
void bytes_free(kosu_dynamic_bytes_t *b) {
  if (b->allocated) kosu_free(b->values);
  b->values = nullptr;
  b->count = b->allocated = 0;
}

// Encryption and the output hook replace the payload in place; a failure leaves it as it was.
void protect_payload(rtc_channel_t *ch, rtc_packet_type_e type, uint16_t seq, kosu_ts_t now,
                     kosu_dynamic_bytes_t *payload, bool *encrypted) {
  rtc_packet_t pkt;
  // Encryption runs ahead of the output hook, so the hook gets the encrypted bytes. Both steps are
  // given the packet's seq, which must therefore be assigned before this call.
  if (ch->join.crypt_obj && channel_is_media_crypto(ch)) {
    memset(&pkt, 0, sizeof(pkt));
    pkt.type = type;
    pkt.uid = ch->join.uid;
    pkt.seq = seq;
    pkt.sent_ts = (uint16_t)now;
    rtc_packet_lend_payload(&pkt, payload);
    const int r = crypt_obj_encrypt_pkt(ch->join.crypt_obj, &pkt);
    // Taken back on success and on failure, so that whichever buffer pkt holds after the call ends
    // up in the caller's struct again.
    rtc_packet_take_payload(&pkt, payload);
    if (r == 0) {
      if (encrypted) *encrypted = true;
    } else {
      RTC_LOGE(LM_CRYPT, "[%s] encrypt %s data failed\n", ch->name_id,
               type == RTC_PACKET_TYPE_AUDIO ? "audio" : "video");
    }
  }
  if (ch->service && ch->service->handler.on_packet_output_hook) {
    memset(&pkt, 0, sizeof(pkt));
    pkt.type = type;
    pkt.uid = ch->join.uid;
    pkt.seq = seq;
    pkt.sent_ts = (uint16_t)now;
    pkt.payload = *payload;
    // The hook gets a copy of the payload struct, so a new pointer or length set by it takes
    // effect just when it returns 0.
    if (service_on_packet_hook(ch, false, &pkt) == 0) *payload = pkt.payload;
  }
}

// Sets or clears one mute bit, publishes it and, once joined, broadcasts the change. A mute is
// also reported as the end of sending; an unmute has no report here.
void mute_local(rtc_channel_t *ch, bool mute, uint32_t bit, bool audio) {
  if (mute)
    ch->media.local_mute |= bit;
  else
    ch->media.local_mute &= ~bit;
  RTC_LOGN(LM_SRV, "[%s] mute local %s: %d\n", ch->name_id, audio ? "audio" : "video", (int)mute);
  // Published ahead of the join test, so that the application's threads see the mute on a channel
  // that has not joined yet.
  channel_publish_media_gate(ch);
  if (ch->join.state != cst_joined) return;
  const uint16_t inner = mute ? (audio ? kInnerMuteAudio : kInnerMuteVideo)
                              : (audio ? kInnerUnmuteAudio : kInnerUnmuteVideo);
  ____channel_send_PBroadcastPacket(ch, inner, 0, nullptr, nullptr);
  if (mute) {
    const kosu_ts_t now = kosu_tick_now();
    pelmo_reason_data_t why{"Mute-Self;"};
    if (audio)
      pelmo_report_audio_sending_stopped_event(ch, &why, &now);
    else
      pelmo_report_video_sending_stopped_event(ch, &why, &now);
  }
}

// media must equal one of the two masks exactly. A combination of both matches neither branch and
// changes no user.
void update_all_users(rtc_channel_t *ch, bool mute, uint32_t media) {
  rtc_list_t *lists[] = {&ch->users.rtc_users, &ch->users.rtc_users_offline};
  for (rtc_list_t *l : lists) {
    // A list that was not initialised has a null next pointer and cannot be walked.
    if (!l->head.next) continue;
    rtc_user_t *u;
    list_for_each_entry(u, &l->head, node) {
      if (media == kSubVideo)
        rtc_user_set_video_mute_state(u, mute, MUTE_OP_LOCAL_SUBSCRIBE_CHANGE);
      else if (media == kSubAudio)
        rtc_user_set_audio_mute_state(u, mute, MUTE_OP_LOCAL_SUBSCRIBE_CHANGE);
    }
  }
}

// Changes what we receive from one user, or from everybody when remote_uid is 0. The case for
// everybody also changes the channel's default subscription, and both end with a sync and a
// report.
void mute_remote(rtc_channel_t *ch, uint32_t remote_uid, bool mute, bool audio) {
  // With the version moved on, an older one reported back no longer matches in
  // channel_subscribe_state_sync and leads to another sync.
  channel_dek_bump_sync_version(ch);
  const kosu_ts_t now = kosu_tick_now();
  const uint32_t sub = audio ? kSubAudio : kSubVideo;
  if (remote_uid == 0) {
    const uint32_t flag = audio ? kRemoteAudioMutedAll : kRemoteVideoMutedAll;
    if (mute) {
      channel_set_flag_bits(ch, flag, true);
      // With subscribed_streams at 7, muting video gives 7 & ~6 = 1, and unmuting brings back 1 |
      // 6 = 7.
      ch->media.subscribed_streams &= ~sub;
    } else {
      channel_set_flag_bits(ch, flag, false);
      ch->media.subscribed_streams |= sub;
    }
    update_all_users(ch, mute, sub);
    channel_sync_user_subscripted_streams(ch, nullptr);
    pelmo_mute_all_data_t d{mute ? 1 : 0};
    if (audio)
      pelmo_report_audio_mute_all_status_event(ch, &d, &now);
    else
      pelmo_report_video_mute_all_status_event(ch, &d, &now);
    return;
  }
  rtc_user_t *user = channel_find_rtc_user(ch, remote_uid);
  bool created = false;
  if (!user) {
    RTC_LOGI(LM_SRV, "[%s] Not remote user %u, create one\n", ch->name_id, remote_uid);
    // The setting needs a record to live in, so an unknown uid gets one, which is flagged as
    // offline and put in the offline list.
    user = rtc_user_create(ch, nullptr, remote_uid);
    if (!user) {
      RTC_LOGE(LM_SRV, "[%s] Create user for %u failed\n", ch->name_id, remote_uid);
      return;
    }
    if (!ch->users.rtc_users_offline.head.next) rtc_list_init(&ch->users.rtc_users_offline);
    user->user_flags |= RTC_USER_F_OFFLINE;
    rtc_list_add_tail(&ch->users.rtc_users_offline, &user->node);
    created = true;
  }
  if (audio)
    rtc_user_set_audio_mute_state(user, mute, MUTE_OP_LOCAL_SUBSCRIBE_CHANGE);
  else
    rtc_user_set_video_mute_state(user, mute, MUTE_OP_LOCAL_SUBSCRIBE_CHANGE);
  channel_sync_user_subscripted_streams(ch, user);
  // A record made just for this call is dropped again when it says nothing beyond the channel's
  // defaults. In cst_init it is kept. user is gone after this block, which is why the report below
  // uses remote_uid.
  if (created && ch->join.state != cst_init &&
      user->subscribed_streams == ch->media.subscribed_streams) {
    rtc_list_del(&ch->users.rtc_users_offline, &user->node);
    rtc_user_destroy(user);
  }
  pelmo_mute_peer_data_t d{remote_uid, mute ? 1 : 0};
  if (audio)
    pelmo_report_audio_mute_peer_status_event(ch, &d, &now);
  else
    pelmo_report_video_mute_peer_status_event(ch, &d, &now);
}

// The congestion controller's view of its channel.
const char *cc_name(void *ctx) { return static_cast<rtc_channel_t *>(ctx)->name_id; }
bool cc_uplink(void *ctx) {
  return static_cast<rtc_channel_t *>(ctx)->media.bandwidth_est_opt.enable_bandwidth_est_uplink;
}
bool cc_user_online(void *ctx, uint32_t uid) {
  return channel_find_online_rtc_user(static_cast<rtc_channel_t *>(ctx), uid) != nullptr;
}
// A ratio of -1 is passed on as it is; it stands for the automatic mode handled in
// channel_statistic_update.
void cc_fec_config(void *ctx, bool *enable, int *ratio) {
  const rtc_channel_t *ch = static_cast<rtc_channel_t *>(ctx);
  *enable = ch->opt.fec_config.enable;
  *ratio = ch->opt.fec_config.ratio;
}
// Takes the controller's result. The ratio goes to the first local video stream, if there is one,
// and to the channel's own record. The service then learns the media share, while the pacer gets
// the whole target.
void cc_apply_target(void *ctx, uint32_t bps, uint8_t fec_ratio) {
  auto *ch = static_cast<rtc_channel_t *>(ctx);
  if (user_video_stream *s = video_streams_get_local(ch, 0, 0)) s->target_ratio = fec_ratio;
  ch->media.video_fec_ratio[0].target_ratio = fec_ratio;
  channel_update_target_bw(ch, bps, fec_ratio);
  video_paced_sender_update_bw(ch->media.video_paced_sender, bps);
}
int64_t cc_now(void *) { return (int64_t)kosu_tick_now(); }
// "rtc.zeltu_cc_version" picks the controller of each new estimator.
int cc_version(void *ctx) { return static_cast<rtc_channel_t *>(ctx)->priv_cfg.zeltu_cc_ver; }
// The first local video stream's rate of the last second; -1 without such a stream.
int cc_video_kbps(void *ctx) {
  auto *ch = static_cast<rtc_channel_t *>(ctx);
  return video_streams_get_local(ch, 0, 0) ? (int)ch->media.rates.tx_video_kbps : -1;
}
// Matched to the struct's fields by position, so a reordered field there needs the same move here.
constexpr cc_channel_ops_t kCcOps = {cc_name,        cc_uplink,     cc_version,      cc_video_kbps,
                                     cc_user_online, cc_fec_config, cc_apply_target, cc_now};

}  // namespace

extern "C" {

// Gathers byte totals first, turns them into rates by comparing them with the previous pass, then
// picks the FEC ratio from the fresh video figures. It sets its own next due time at the end.
void channel_statistic_update(rtc_channel_t *ch, const kosu_ts_t *now_p) {
  if (!ch || !now_p) return;
  uint64_t tx_a = ch->media.audio_stream.stat.xfer.n_xfer_bytes, tx_v = 0, rx_a = 0, rx_v = 0;
  audio_stream_statistic_update(&ch->media.audio_stream);
  user_video_stream *high = video_streams_get_local(ch, 0, 0);
  if (high) tx_v = high->stat.n_xfer_bytes;
  if (ch->users.rtc_users.head.next) {
    rtc_user_t *u;
    list_for_each_entry(u, &ch->users.rtc_users.head, node) {
      if (u->audio_stream) rx_a += u->audio_stream->stat.xfer.n_xfer_bytes;
      if (u->video_streams[0]) rx_v += u->video_streams[0]->stat.n_xfer_bytes;
      if (!u->is_local) user_statistic_update_audio(u);
    }
  }
  for (uint8_t id = 0; id < 2; id++) {
    user_video_stream *v = video_streams_get_local(ch, id, 0);
    if (!v) continue;
    video_stream_statistic_update(v);
    const video_stream_stat_t &st = v->stat;
    RTC_LOGN(LM_STAT,
             "[%s] [%d] target=%u input=%d all=%d orig=%d orig_med=%d origin_fec=%d retran=%d\n",
             ch->name_id, (int)id, ch->media.video_target_bps, st.kbps_input, st.kbps,
             st.kbps_origin, st.kbps_origin_med, st.kbps_origin_fec, st.kbps_retran);
  }
  // A user who left (or a stream reset) takes its bytes along: such a second counts 0.
  auto kbps = [](uint64_t cur, uint64_t *prev) {
    const uint64_t d = cur >= *prev ? cur - *prev : 0;
    *prev = cur;
    // 125000 bytes since the last pass give 125000 * 8 / 1000 = 1000 kbps. No elapsed time enters
    // the sum, so the figure relies on passes one second apart.
    const uint64_t k = d * 8 / 1000;
    // A rate above 65535 kbps stays at that value instead of wrapping in 16 bits.
    return (uint16_t)(k > UINT16_MAX ? UINT16_MAX : k);
  };
  channel_rates_t &r = ch->media.rates;
  r.tx_audio_kbps = kbps(tx_a, &r.tx_audio_bytes);
  r.tx_video_kbps = kbps(tx_v, &r.tx_video_bytes);
  r.rx_audio_kbps = kbps(rx_a, &r.rx_audio_bytes);
  r.rx_video_kbps = kbps(rx_v, &r.rx_video_bytes);
  // -1 leaves the ratio to this pass. A fixed ratio is set in channel_reset_fec_ratio and is not
  // touched here.
  if (ch->opt.fec_config.ratio == -1 && high) {
    // What the target leaves beside the media picks the high stream's FEC ratio.
    const uint64_t t = ch->media.video_target_bps;
    const uint64_t sent = (uint64_t)high->stat.kbps_origin * 1000;
    // The excess over the target in percent: 1200000 sent against a target of 1000000 gives 20. A
    // target of 0 gives 0, which also avoids dividing by it.
    ch->media.video_send_overused = t > 0 && sent > t ? (uint32_t)((sent - t) * 100 / t) : 0;
    const uint64_t m = (uint64_t)high->stat.kbps_origin_med * 1000;
    ch->media.video_send_fec_room = channel_fec_room((uint32_t)t, m);
    RTC_LOGI(LM_FEC, "[%s] user send bitrate %d, target_bps %d, fec_room %d\n", ch->name_id,
             (int)sent, (int)t, (int)ch->media.video_send_fec_room);
    // The new ratio comes from the ratio record and the room just measured, and the record is
    // updated just when the value differs.
    const uint8_t ratio =
        fec_ratio_cal_actual(&ch->media.video_fec_ratio[0], ch->media.video_send_fec_room);
    if (ratio != ch->media.video_fec_ratio[0].actual_ratio)
      fec_ratio_update(&ch->media.video_fec_ratio[0], ratio);
  }
  if (ch->users.rtc_users.head.next) {
    rtc_user_t *u;
    list_for_each_entry(u, &ch->users.rtc_users.head, node) {
      if (!u->is_local) user_statistic_update_video(u, now_p);
    }
  }
  channel_set_statistic_due(ch, *now_p + 1000);
}

uint32_t channel_fec_room(uint32_t target_bps, uint64_t media_bps) {
  return fec_room_percent(target_bps, media_bps);
}

// Drops sent packets and frames from the resend caches once they are 2048 ms old. Both local video
// streams are covered besides audio, and missing streams are skipped.
void channel_expire_send_caches(rtc_channel_t *ch, kosu_ts_t now) {
  if (!ch) return;
  constexpr uint32_t kKeepMs = 2048;
  user_audio_stream *a = &ch->media.audio_stream;
  // The guard limits the walk to the queue's capacity, so it ends even if the queue keeps
  // returning a packet.
  for (int guard = 0; guard < a->audio_frames_q.capacity; guard++) {
    audio_packet *p = audio_frames_q_get_min_seq_packet(&a->audio_frames_q);
    // The unsigned difference survives the wrap of the 32-bit clock: a packet queued at 4294967196
    // and checked at 100 is 200 ms old. The queue gives its lowest seq first, so the first packet
    // that is young enough ends the walk.
    if (!p || (uint32_t)now - (uint32_t)p->queued_ts < kKeepMs) break;
    // Taken out of the queue before it is deleted, or the queue would be left pointing at freed
    // memory.
    audio_stream_remove_packet(a, p);
    audio_packet_delete(p);
  }
  for (user_video_stream *v : ch->media.local_video_streams) {
    if (!v) continue;
    for (int guard = 0; guard < VIDEO_FRAMES_Q_SLOTS; guard++) {
      video_frame *f = video_frames_q_get_min_seq_frame(&v->video_frames_q);
      if (!f || (uint32_t)now - f->ts_ms < kKeepMs) break;
      // A frame that could not be removed is still in the queue, so it must not be deleted, and
      // trying again would meet the same frame.
      if (video_stream_remove_frame(v, f) != 0) break;
      video_stream_delete_frame(v, f);
    }
  }
}

void channel_update_target_bw(rtc_channel_t *ch, uint32_t target_bps, uint8_t fec_ratio) {
  if (!ch) return;
  ch->media.video_target_bps = target_bps;
  // The service gets the rate without FEC, while video_target_bps keeps the whole target for the
  // statistics pass.
  ch->media.video_target_media_bps = GetMediaTargetBps(target_bps, fec_ratio);
  service_on_target_bw_changed(ch->service, ch, ch->media.video_target_media_bps);
  RTC_LOGN(LM_BWE, "[%s] bwe-update: fec_ratio %u, target_kbps(+fec/-fec) %u/%u\n", ch->name_id,
           (unsigned)fec_ratio, target_bps / 1000, ch->media.video_target_media_bps / 1000);
}

// Packs join state, mute bits and codec options into one 64-bit word, so that a single atomic
// store replaces the view and a reader cannot see half of a change. Call it after a change to one
// of these, or readers keep the old view.
void channel_publish_media_gate(rtc_channel_t *ch) {
  // Both values have a meaning of their own in the table, so a channel with such an id is not
  // published.
  if (!ch || ch->conn_id == 0 || ch->conn_id == kGateTombstone) return;
  uint64_t g = kGateKnown;
  if (ch->join.state == cst_joined) g |= kGateJoined;
  if (ch->media.local_mute & RTC_CHANNEL_F_LOCAL_AUDIO_MUTED) g |= kGateAudioMuted;
  if (ch->media.local_mute & RTC_CHANNEL_F_LOCAL_VIDEO_MUTED) g |= kGateVideoMuted;
  const audio_codec_option_t &o = ch->opt.audio_codec_opt;
  // Codec type takes bits 8 to 13, channels 16 to 23, duration 24 to 31 and sample rate the upper
  // 32. One channel, 20 ms and 16000 Hz become 1 << 16, 20 << 24 and 16000 << 32. Larger values
  // are cut by the masks, and channel_media_gate_find must use the same layout.
  g |= (uint64_t)((unsigned)o.audio_codec_type & 0x3f) << 8;
  g |= (uint64_t)((unsigned)o.pcm_channel_num & 0xff) << 16;
  g |= (uint64_t)((unsigned)o.pcm_duration & 0xff) << 24;
  g |= (uint64_t)(uint32_t)o.pcm_sample_rate << 32;
  gate_slot *slot = gate_find(ch->conn_id);
  // A free slot is looked for just after the search has failed. Taking a tombstone while the id
  // sits further along its path would put the id in the table twice.
  if (!slot) slot = gate_free_slot(ch->conn_id);
  if (!slot) return;
  __atomic_store_n(&slot->gate, g, __ATOMIC_RELEASE);
  __atomic_store_n(&slot->conn_id, ch->conn_id, __ATOMIC_RELEASE);
}

void channel_unpublish_media_gate(connection_id_t conn_id) {
  gate_slot *slot = gate_find(conn_id);
  if (!slot) return;
  // The view is cleared ahead of the id, so a reader that matched the id in between finds
  // kGateKnown unset and reports no connection.
  __atomic_store_n(&slot->gate, (uint64_t)0, __ATOMIC_RELEASE);
  __atomic_store_n(&slot->conn_id, kGateTombstone, __ATOMIC_RELEASE);
}

// May run on the application's threads and takes no lock. On false, out is all zero unless it was
// null.
bool channel_media_gate_find(connection_id_t conn_id, channel_media_gate_t *out) {
  if (!out) return false;
  memset(out, 0, sizeof(*out));
  // gate_find compares ids before it tests for 0, so an id of 0 would match an unused slot and the
  // tombstone a removed one.
  if (conn_id == 0 || conn_id == kGateTombstone) return false;
  // Four rounds bound the wait: a reader whose slot changes hands each time gives up with false.
  for (int tries = 0; tries < 4; tries++) {
    gate_slot *slot = gate_find(conn_id);
    if (!slot) return false;
    const uint64_t g = __atomic_load_n(&slot->gate, __ATOMIC_ACQUIRE);
    // The slot may have gone to another connection meanwhile: look again then.
    if (__atomic_load_n(&slot->conn_id, __ATOMIC_ACQUIRE) != conn_id) continue;
    if (!(g & kGateKnown)) return false;
    out->joined = (g & kGateJoined) != 0;
    out->audio_muted = (g & kGateAudioMuted) != 0;
    out->video_muted = (g & kGateVideoMuted) != 0;
    out->codec_opt.audio_codec_type = static_cast<audio_codec_type_e>((g >> 8) & 0x3f);
    out->codec_opt.pcm_channel_num = (int)((g >> 16) & 0xff);
    out->codec_opt.pcm_duration = (int)((g >> 24) & 0xff);
    out->codec_opt.pcm_sample_rate = (int)(uint32_t)(g >> 32);
    return true;
  }
  return false;
}

void channel_media_reset_local_mute(rtc_channel_t *ch) { ch->media.local_mute = 0; }

void channel_media_reset_subscriptions(rtc_channel_t *ch, bool audio, bool video) {
  // The literals are the same masks as kSubAudio and kSubVideo, so both flags together give 7.
  ch->media.subscribed_streams = 0;
  if (audio) ch->media.subscribed_streams |= 1u;
  if (video) ch->media.subscribed_streams |= 6u;
}

void channel_media_reset_targets(rtc_channel_t *ch) {
  // The same figure as the pacer's start rate. Media gets the whole target, with nothing set aside
  // for FEC, until a new target is applied.
  ch->media.video_target_bps = ch->media.video_target_media_bps = 1024000;
}

// Builds the channel's media objects and may run again on a channel that has them: the earlier
// downlink, mixer, controller and pacer are destroyed before their replacements are made.
void channel_media_prepare(rtc_channel_t *ch, const rtc_channel_options_t *options) {
  if (!ch) return;
  channel_audio_stream_init(ch, &ch->media.audio_stream, nullptr);
  // Random bytes can come out as 0, and the loop draws again until they do not.
  uint32_t ssrc = 0;
  while (ssrc == 0) utils_rand_bytes(&ssrc, sizeof(ssrc));
  ch->media.audio_stream.ssrc = ssrc;
  memset(ch->media.audio_rexfer_budget, 0, sizeof(ch->media.audio_rexfer_budget));
  for (rtp_sender_status_t &s : ch->media.video_sender) rtp_sender_status_init(&s, 2);
  fec_ratio_init(&ch->media.audio_fec_ratio, nullptr, ch);
  for (fec_ratio_t &r : ch->media.video_fec_ratio) fec_ratio_init(&r, nullptr, ch);
  // Its destroy call logs a NULL handle as an error; a channel without one has nothing to free.
  if (ch->media.audio_downlink_3a) audio_downlink_3a_destroy(ch->media.audio_downlink_3a);
  ch->media.audio_downlink_3a = nullptr;
  if (options && options->enable_audio_downlink_aec) {
    // The create call works on a copy, so the caller's const options stay unchanged.
    rtc_channel_options_t o = *options;
    ch->media.audio_downlink_3a = audio_downlink_3a_create(
        &ch->media.audio_stream, ch->service ? ch->service->log_cfg.log_path : nullptr, &o);
    if (!ch->media.audio_downlink_3a) RTC_LOGE(LM_SRV, "audio downlink create failed\n");
  }
  audio_mixer_destroy(ch->media.audio_mixer);
  ch->media.audio_mixer = nullptr;
  if (ch->opt.enable_audio_mixer) {
    // Two-channel sends still leave mono frames at the receivers.
    const audio_codec_option_t &o = ch->opt.audio_codec_opt;
    audio_pcm_param_t p{};
    p.sample_rate = o.pcm_sample_rate > 0 ? (uint32_t)o.pcm_sample_rate : 0;
    p.channel_num = ch->opt.enable_audio_downlink_aec
                        ? 1
                        : (uint16_t)(o.pcm_channel_num > 0 ? o.pcm_channel_num : 0);
    p.duration = 20;
    // At 16000 Hz and one channel this is 16000 * 1 * 20 / 1000 = 320 samples and, at two bytes
    // each, 640 bytes. The frame length is fixed at 20 ms and does not follow pcm_duration.
    p.sample_cnt = (uint32_t)((uint64_t)p.sample_rate * p.channel_num * 20 / 1000);
    p.sample_size = 2 * p.sample_cnt;
    ch->media.audio_mixer = audio_mixer_create(&p);
    if (!ch->media.audio_mixer) {
      RTC_CHECK_LOG("ch->audio_mixer");
      abort();
    }
  }
  ch->media.bandwidth_est_opt.enable_bandwidth_est = true;
  ch->media.bandwidth_est_opt.enable_bandwidth_est_uplink = true;
  ch->media.bandwidth_est_opt.enable_bandwidth_est_downlink = true;
  SendSideCongestionController_Destroy(ch->media.send_side_cc_);
  SendSideCongestionControllerConfig cc{};
  cc.type = CONGESTION_CONTROLLER_TYPE_ZELTU_CC;
  cc.context = ch;
  cc.is_set = true;
  // All three bounds are the application's: a start of 0 starts from nothing, never from a
  // default that may lie above its maximum.
  cc.start_bps = (int)ch->opt.bwe_start_bps;
  cc.start_bps_is_set = true;
  cc.min_bps = (int)ch->opt.bwe_min_bps;
  cc.min_bps_is_set = true;
  cc.max_bps = (int)ch->opt.bwe_max_bps;
  // A maximum of 0 is passed as not set, so it does not cap the rate at nothing.
  cc.max_bps_is_set = ch->opt.bwe_max_bps > 0;
  cc.ops = &kCcOps;
  ch->media.send_side_cc_ = SendSideCongestionController_Create(&cc);
  // Without a controller the estimation flags are cleared. The pacer created below is then told
  // that estimation is off, and video packets no longer ask for feedback.
  if (!ch->media.send_side_cc_) ch->media.bandwidth_est_opt = bandwidth_est_opt_t{};
  video_paced_sender_destroy(ch->media.video_paced_sender);
  // Comes after the controller because it reads the flag that a failed create clears. Its
  // callbacks hold ch as a plain pointer, so the pacer must be destroyed before the channel record
  // goes away.
  ch->media.video_paced_sender = video_paced_sender_create(
      [](void *ctx, uint8_t stream_id, PVideoData4 *req, uint8_t eof, uint8_t media, uint8_t drop,
         const kosu_ts_t *now_p) {
        channel_xfer_video_packet(static_cast<rtc_channel_t *>(ctx), stream_id, req, eof != 0,
                                  media != 0, drop != 0, now_p);
      },
      [](void *ctx, int code, const char *text) {
        auto *c = static_cast<rtc_channel_t *>(ctx);
        service_on_error(c->service, c, code, text);
      },
      ch, kPacerStartBps, ch->media.bandwidth_est_opt.enable_bandwidth_est);
  channel_publish_media_gate(ch);
}

// Frees what channel_media_prepare made and clears each handle, so that the checks for null
// elsewhere hold afterwards.
void channel_media_cleanup(rtc_channel_t *ch) {
  if (!ch) return;
  audio_stream_cleanup(&ch->media.audio_stream);
  // The zeroed stream has a null audio_frames, which makes channel_xfer_audio_packet2 return
  // early.
  memset(&ch->media.audio_stream, 0, sizeof(ch->media.audio_stream));
  if (ch->media.audio_downlink_3a) audio_downlink_3a_destroy(ch->media.audio_downlink_3a);
  ch->media.audio_downlink_3a = nullptr;
  audio_mixer_destroy(ch->media.audio_mixer);
  ch->media.audio_mixer = nullptr;
  video_paced_sender_destroy(ch->media.video_paced_sender);
  ch->media.video_paced_sender = nullptr;
  SendSideCongestionController_Destroy(ch->media.send_side_cc_);
  ch->media.send_side_cc_ = nullptr;
  ch->media.bandwidth_est_opt = bandwidth_est_opt_t{};
  // This refreshes the view but leaves it in the table; taking it out is up to
  // channel_unpublish_media_gate.
  channel_publish_media_gate(ch);
}

// Hands over one mixed frame when something was mixed since the last reset. The samples are
// limited first, and the mixer is reset after the callback because the callback reads its buffer.
void channel_deliver_mixed_audio(rtc_channel_t *ch) {
  if (!ch || !ch->opt.enable_audio_mixer || !ch->media.audio_mixer ||
      !ch->media.audio_mixer->is_mixing)
    return;
  audio_mixer_t *m = ch->media.audio_mixer;
  audio_mixer_limit(m);
  service_on_mixed_audio_data(ch->service, ch, reinterpret_cast<char *>(m->mixed_data),
                              m->param.sample_size);
  audio_mixer_reset(m);
}

uint32_t channel_get_mute_status(const rtc_channel_t *ch) {
  // The mute bits alone: reading them never touches the channel's other flags.
  return ch ? ch->media.local_mute &
                  (RTC_CHANNEL_F_LOCAL_AUDIO_MUTED | RTC_CHANNEL_F_LOCAL_VIDEO_MUTED)
            : 0;
}

// Numbers, protects, sends, counts and caches one encoded audio packet. With copy set to 0 the
// packet takes over the bytes in data; otherwise the caller keeps them.
void channel_xfer_audio_packet2(rtc_channel_t *ch, int codec, kosu_dynamic_bytes_t *data,
                                int sample_count, int copy, bool is_media, const kosu_ts_t *now_p) {
  if (!ch || !data || !now_p) return;
  // A packet refused here uses up no sequence number, and data stays with the caller even when
  // copy is 0.
  if (ch->join.state != cst_joined || (ch->media.local_mute & RTC_CHANNEL_F_LOCAL_AUDIO_MUTED))
    return;
  if (!ch->media.audio_stream.audio_frames_q.audio_frames) return;
  user_audio_stream *s = &ch->media.audio_stream;
  const kosu_ts_t now = *now_p;
  audio_packet pkt;
  memset(&pkt, 0, sizeof(pkt));
  s->frm_seq++;
  // The clock counts samples and moves before the packet is stamped: from 0, a first frame of 320
  // samples carries 320.
  s->ts_cur += (uint32_t)sample_count;
  // The stream counts in frm_seq, and the packet carries its low 16 bits, so 65535 is followed by
  // 0.
  pkt.seq = (uint16_t)s->frm_seq;
  pkt.ts = s->ts_cur;
  pkt.queued_ts = now;
  pkt.sent_ts = (uint16_t)now;
  pkt.codec = (uint8_t)codec;
  if (copy) {
    kosu_dynamic_bytes_copy_data(&pkt.data, data->values, data->count);
  } else {
    pkt.data = *data;
    // The bytes now belong to pkt. Emptying the caller's struct keeps a later free there from
    // releasing them a second time.
    kosu_dynamic_array_init(data);
  }
  protect_payload(ch, RTC_PACKET_TYPE_AUDIO, pkt.seq, now, &pkt.data, nullptr);
  rtc_send_audio_packet(ch, &pkt, now_p);
  // Read after protection, so the counters hold the size really sent, with whatever encryption or
  // the hook added.
  const uint32_t len = pkt.data.count;
  ch->stats.usage.dek_n_audio_tx_bytes += len;
  ch->stats.usage.dek_n_audio_tx_orig_bytes += len;
  s->stat.xfer.n_xfer_bytes += len;
  if (is_media) s->stat.xfer.n_xfer_origin_bytes += len;
  s->stat.n_xfer_frames++;
  if (len > s->stat.pkt_bytes_max) s->stat.pkt_bytes_max = len;
  // The resend window gets the packet as it went out, with its number set and its payload
  // protected.
  audio_stream_insert_audio_packet2(s, &pkt);
  s->codec = (uint8_t)codec;
  if (!s->first_pkt_sent) {
    s->first_pkt_sent = true;
    pelmo_report_first_audio_packet_sent_event(ch, codec, now_p);
  }
}

// Takes a buffer laid out as header, alignment gap and audio. PCM is encoded behind the header;
// data that is already encoded is passed on. On -1 the packet has not been sent and the caller
// still has to free buf. A muted or unjoined channel gives 0.
int channel_send_audio_frame(rtc_channel_t *ch, audio_data_type_e data_type,
                             kosu_dynamic_bytes_t *buf, int hdr_len, int align_len,
                             kosu_ts_t capture_ts, const kosu_ts_t *now_p) {
  if (!ch || !buf || !now_p || !buf->values || hdr_len < 0 || align_len < 0 ||
      buf->count < hdr_len + align_len)
    return -1;
  user_audio_stream *s = &ch->media.audio_stream;
  const uint8_t *bytes = static_cast<const uint8_t *>(buf->values);
  // Measured now, because encoding below replaces the contents and length of buf.
  const uint32_t pcm_bytes = (uint32_t)(buf->count - hdr_len - align_len);
  int codec = 0;
  int samples = 0;
  if (data_type == AUDIO_DATA_TYPE_PCM) {
    const audio_codec_option_t &o = ch->opt.audio_codec_opt;
    if (ch->media.audio_downlink_3a) {
      codec = audio_codec_to_downlink_3a_inner(o.audio_codec_type);
      if (audio_downlink_3a_encode(ch->media.audio_downlink_3a, buf, hdr_len, align_len) != 0) {
        RTC_LOGE(LM_SND_AUD, "Audio downlink 3A process failed\n");
        return -1;
      }
      // Four bytes make one sample position, two channels of 16 bits: 1280 bytes give 320. G722
      // gets half of that, 160.
      samples = (int)(pcm_bytes / (o.audio_codec_type == AUDIO_CODEC_TYPE_G722 ? 8 : 4));
    } else {
      acm_encoder_t *enc = s->acm_encoder;
      if (!enc) {
        RTC_LOGE(LM_SND_AUD, "Audio codec is not available to encode\n");
        return -1;
      }
      const float ratio =
          enc->codec_param.min_compress_ratio > 0 ? enc->codec_param.min_compress_ratio : 1.0f;
      // Room for the header, the worst expected compression and 16 spare bytes. With a 3-byte
      // header, 640 bytes of PCM and a ratio of 2 this is 3 + 320 + 16 = 339.
      const size_t cap = (size_t)hdr_len + (size_t)((float)pcm_bytes / ratio) + 16;
      auto *out = static_cast<uint8_t *>(kosu_malloc(cap));
      memcpy(out, bytes, (size_t)hdr_len);
      int out_len = (int)(cap - (size_t)hdr_len);
      // The alignment byte puts the samples on an even address.
      const auto *pcm = reinterpret_cast<const int16_t *>(bytes + hdr_len + align_len);
      const int r = acm_encode(enc, pcm, pcm_bytes, out + hdr_len, &out_len);
      if (r < 0) {
        RTC_LOGE(LM_SND_AUD, "acm encode failed.\n");
        kosu_free(out);
        return -1;
      }
      const size_t total = (size_t)hdr_len + (size_t)out_len;
      // count has 16 bits, so a longer result could not be described and would be cut short.
      if (total > UINT16_MAX) {
        kosu_free(out);
        return -1;
      }
      // The old bytes are freed this late because pcm points into them, and so that the error
      // returns above leave buf as it was.
      bytes_free(buf);
      buf->values = out;
      buf->count = (uint16_t)total;
      // Capped to fit 16 bits. What matters is that it is not 0, since bytes_free takes that as
      // not owned.
      buf->allocated = (uint16_t)(cap > UINT16_MAX ? UINT16_MAX : cap);
      codec = enc->codec_param.packet_type;
      const int channels = o.pcm_channel_num > 0 ? o.pcm_channel_num : 1;
      samples = (int)(pcm_bytes / (uint32_t)channels / 2);
      // The RTP clock of G722 runs at 8000 Hz although it samples at 16000 Hz, so 320 samples
      // count as 160.
      if (o.audio_codec_type == AUDIO_CODEC_TYPE_G722) samples /= 2;
    }
  } else {
    const uint8_t inner = audio_codec_to_inner(data_type);
    if (inner == AUDIO_CODEC_INNER_UNKNOWN) {
      RTC_LOGW(LM_MIN, "Unsupported audio data type %d\n", (int)data_type);
      return -1;
    }
    codec = inner;
    // The codec's table row is kept on the stream and looked up again just when the codec changes.
    if (!s->codec_inst.is_set || s->codec_inst.value.packet_type != inner) {
      const audio_codec_inst_t *row = audio_codec_inst_get(inner);
      if (row) {
        s->codec_inst.value = *row;
        s->codec_inst.is_set = true;
      }
    }
    if (s->codec_inst.is_set)
      samples = audio_codec_get_sample_per_frame(&s->codec_inst.value,
                                                 ch->opt.audio_codec_opt.pcm_duration);
    if (align_len > 0) {
      // An encoded frame carries no alignment byte: close the gap behind the header.
      auto *b = static_cast<uint8_t *>(buf->values);
      // Source and target overlap, hence memmove. With a 3-byte header and 1 alignment byte, the
      // data moves from offset 4 to offset 3.
      memmove(b + hdr_len, b + hdr_len + align_len, pcm_bytes);
      buf->count = (uint16_t)(hdr_len + pcm_bytes);
    }
  }
  // With copy at 0 the bytes move out of buf when the packet is sent. If the channel is muted or
  // not joined they stay in it, so the caller frees buf either way.
  channel_xfer_audio_packet2(ch, codec, buf, samples, 0, true, now_p);
  if (ch->join.audio_average) {
    // A capture time later than now counts as no delay instead of wrapping to a huge value.
    const kosu_ts_t cost = *now_p > capture_ts ? *now_p - capture_ts : 0;
    average_add(ch->join.audio_average, (int32_t)(cost > INT32_MAX ? INT32_MAX : cost));
  }
  // AAC receivers need a packet now and then to keep their decoder's clock: every 15th
  // frame is followed by a 1-byte keep-alive frame of the same type, sent here at once (this
  // thread must never wait on its own queue). It is a frame like the application's: one
  // frame of time on the clock, counted as media and in the keep-alive count. Two counts in
  // a row are never both multiples of 15, so this goes one level deep.
  if (data_type != AUDIO_DATA_TYPE_PCM && audio_codec_is_aac((uint8_t)codec) &&
      ++s->snd_seq % kAacKeepAliveEvery == 0) {
    const uint8_t ka[] = {0x00, 0x27, 0x10, 0x11};
    kosu_dynamic_bytes_t b;
    kosu_dynamic_array_init(&b);
    // Owned bytes: the send path keeps them in the window for resends.
    kosu_dynamic_bytes_copy_data(&b, ka, sizeof(ka));
    // Three of the four bytes are header and one is payload. Passing now as the capture time adds
    // a delay of 0 to the average.
    channel_send_audio_frame(ch, data_type, &b, (int)sizeof(ka) - 1, 0, *now_p, now_p);
    bytes_free(&b);
  }
  return 0;
}

// The pacer calls this for one packet at a time. It numbers the packet, tells the congestion
// controller, protects and sends it, then updates the stream's counters and resend cache. A muted
// or unjoined channel returns before a number is used.
void channel_xfer_video_packet(rtc_channel_t *ch, uint8_t stream_id, PVideoData4 *req,
                               bool is_end_of_frame, bool is_media, bool is_drop,
                               const kosu_ts_t *now_p) {
  if (!ch || !req || !now_p) return;
  if (ch->join.state != cst_joined || (ch->media.local_mute & RTC_CHANNEL_F_LOCAL_VIDEO_MUTED))
    return;
  const kosu_ts_t now = *now_p;
  // The last argument of 1 asks for the stream to be made if it is missing; the lookups that pass
  // 0 accept its absence.
  user_video_stream *stream = video_streams_get_local(ch, stream_id, 1);
  // Without a stream record the channel's own counters number the packets.
  const uint8_t idx = stream_id & 1;
  uint32_t *pkt_seq = stream ? &stream->pkt_seq : &ch->media.video_pkt_seq_fallback[idx];
  uint32_t *frame_seq = stream ? &stream->frame_seq : &ch->media.video_frame_seq_fallback[idx];
  req->common.cid = ch->join.cid;
  req->common.uid = ch->join.uid;
  req->common.seq = (uint16_t)(*pkt_seq)++;
  req->common.sent_ts = (uint16_t)now;
  // Stamped before the counter moves, so the packet that ends a frame still carries that frame's
  // number.
  req->header.frame_seq = *frame_seq;
  if (ch->media.bandwidth_est_opt.enable_bandwidth_est_downlink)
    req->header.flags |= kFeedbackWanted;
  if (is_end_of_frame) {
    (*frame_seq)++;
    if (stream) stream->stat.n_xfer_frames++;
  }
  RTC_LOGI(LM_SND_VID, "[%s] video pkt sent: med=%d drop=%d frame_seq=%u seq=%u[%u:%u] len=%u\n",
           ch->name_id, (int)is_media, (int)is_drop, req->header.frame_seq,
           (unsigned)req->common.seq, (unsigned)req->header.subseq, (unsigned)req->header.n_pkts,
           (unsigned)req->payload.count);
  // A dropped packet has already taken its sequence number, so the receiver sees a gap where it
  // would have been. It is neither sent, reported to the controller nor cached.
  if (is_drop) return;
  if (ch->media.bandwidth_est_opt.enable_bandwidth_est && ch->media.send_side_cc_) {
    // Frames are reported for stream 0 and at their first packet, subseq 0, while sent packets are
    // reported for both streams.
    if (stream_id == 0 && req->header.subseq == 0)
      SendSideCongestionController_OnSentFrame(ch->media.send_side_cc_,
                                               SentFrame{(int64_t)now, req->header.frame_seq});
    SendSideCongestionController_OnSentPacket(ch->media.send_side_cc_,
                                              SentPacket{(int64_t)now, req->common.seq});
  }
  bool encrypted = false;
  protect_payload(ch, RTC_PACKET_TYPE_VIDEO, req->common.seq, now, &req->payload, &encrypted);
  // The mark is set just when encryption succeeded, so it matches what the payload holds.
  if (encrypted) req->header.reserved |= kEncryptedMark;
  // Taken after protection, so the counters below show the size on the wire.
  const uint32_t len = req->payload.count;
  const int r = ____channel_send_typed_req_to_peers(ch, kServerType, URI_PVideoData4,
                                                    &PVideoData4_struct_type, req, 0);
  // A failed send is logged and left out of the channel's usage counts, but the packet still goes
  // on to the stream's counters and the cache below.
  if (r >= 0) {
    ch->stats.usage.dek_n_video_total_tx_pkts++;
    ch->stats.usage.dek_n_video_tx_bytes += len;
    ch->stats.usage.dek_n_video_tx_orig_bytes += len;
  } else {
    RTC_LOG_RATELIMITED(LM_SND_VID, RTC_LOG_ERROR, 1000, 5,
                        "[%s] send video to peers failed, errno=%d\n", ch->name_id, r);
  }
  // Packets numbered by the fallback counters have no stream to count them or to keep them for
  // resends.
  if (!stream) return;
  video_stream_stat_t &st = stream->stat;
  st.n_xfer_bytes += len;
  st.n_xfer_origin_bytes += len;
  if (is_media) {
    st.n_xfer_origin_med_bytes += len;
    st.media_pkg_num++;
  } else {
    st.n_xfer_origin_fec_bytes += len;
    st.fec_pkg_num++;
  }
  if (len > st.pkt_bytes_max) st.pkt_bytes_max = (uint16_t)(len > UINT16_MAX ? UINT16_MAX : len);
  if (req->header.n_pkts > st.frame_pkt_num_max) st.frame_pkt_num_max = req->header.n_pkts;
  if (!stream->first_pkt_sent) {
    stream->first_pkt_sent = true;
    st.frame_pkt_num_max = req->header.n_pkts;
    pelmo_report_first_video_packet_sent_event(ch, req->header.codec, now_p);
  }
  // Cached last, with number, flags and protected payload as they were sent.
  video_stream_insert_video_packet(stream, req, 0, now_p);
}

// Writes the packet headers, adds FEC packets when the ratio and frame size call for them, and
// gives the result to the pacer. The return value of 0 says the pacer was given the frame, not
// that it has been sent.
int channel_send_video_frame(rtc_channel_t *ch, kosu_dynamic_bytes_t *pkts, uint32_t n,
                             struct rtc_video_snd_frm_info *info, struct RtpPacket *tmpl,
                             const kosu_ts_t *now_p) {
  if (!ch || !pkts || !info || !tmpl || !now_p || n == 0) return -1;
  const uint8_t s = info->stream_id & 1;
  // Headers go in before FEC encoding, so that the encoder works on finished media packets.
  rtp_sender_set_header(&ch->media.video_sender[s], pkts, n, tmpl, info);
  channel_statistic_on_input_video(ch, s, pkts, n);
  fec_info_t fec{0, n, n, kRsfec};
  info->fec_info = &fec;
  kosu_dynamic_bytes_t *all = pkts;
  const uint8_t r = ch->media.video_fec_ratio[s].actual_ratio;
  // Small frames go without FEC unless they are key frames. With a ratio of 20 the limit is 20 / 4
  // = 5, so 6 packets are the least that get it; a ratio of 0 turns it off for key frames too.
  if (ch->opt.fec_config.enable && r != 0 && (n > (uint32_t)r / 4 || info->is_key_frame)) {
    // FecEncode frees the array it is given and moves its packets: hand it a copy of the
    // caller's array, and on success the caller's entries no longer own their bytes.
    const uint32_t n_media = n;
    auto *work = static_cast<kosu_dynamic_bytes_t *>(kosu_malloc(n * sizeof(*pkts)));
    if (work) memcpy(work, pkts, n * sizeof(*pkts));
    all = work;
    if (work && FecEncode(&ch->media.video_sender[s], r, &all, &n, &fec, tmpl) == 0 &&
        all != work) {
      // The media bytes now belong to the new array. Zeroed entries have allocated at 0, so a free
      // by the caller does nothing.
      memset(pkts, 0, n_media * sizeof(*pkts));
    } else {
      // FEC is optional: if the copy or the encoding failed, the frame goes out with its media
      // packets alone, and n returns to their number.
      kosu_free(work);
      all = pkts;
      n = n_media;
    }
    if (all != pkts) {
      info->n_pkts = (uint16_t)n;
      RTC_LOG_RATELIMITED(LM_FEC, RTC_LOG_INFO, 1000, 5,
                          "[%s] fec_encode, ratio=%u med_pkt_num %d, fec_pkt_num %d\n", ch->name_id,
                          (unsigned)r, (int)fec.med_pkt_num, (int)fec.fec_pkt_num);
    }
  }
  if (n > UINT16_MAX) n = UINT16_MAX;
  // The array built for FEC is freed right after this call, so the pacer must not hold on to it.
  video_paced_sender_income_frame(ch->media.video_paced_sender, all, (uint16_t)n, info, now_p);
  if (all != pkts) {
    // The FEC array is ours; the media packets in it were moved from the caller's.
    for (uint32_t i = 0; i < n; i++) bytes_free(&all[i]);
    kosu_free(all);
  }
  // fec is a local variable, so the pointer must not outlive this call.
  info->fec_info = nullptr;
  if (info->is_key_frame) {
    // The pacer makes the stream with the frame's first packet, perhaps later: make it here,
    // so that the first key frame's size reaches the reports too.
    user_video_stream *v = video_streams_get_local(ch, s, 1);
    if (v) {
      v->width = info->width > 0 ? (uint32_t)info->width : 0;
      v->height = info->height > 0 ? (uint32_t)info->height : 0;
      v->codec = info->codec;
    }
    if (s == 0) {
      // The size of stream 0 is kept in 16 bits; a width or height outside that range is stored as
      // 0.
      ch->bcast.video_width =
          (uint16_t)(info->width > 0 && info->width <= UINT16_MAX ? info->width : 0);
      ch->bcast.video_height =
          (uint16_t)(info->height > 0 && info->height <= UINT16_MAX ? info->height : 0);
    }
  }
  return 0;
}

void channel_mute_local_audio(rtc_channel_t *ch, bool mute) {
  if (ch) mute_local(ch, mute, RTC_CHANNEL_F_LOCAL_AUDIO_MUTED, true);
}
void channel_mute_local_video(rtc_channel_t *ch, bool mute) {
  if (ch) mute_local(ch, mute, RTC_CHANNEL_F_LOCAL_VIDEO_MUTED, false);
}
// A remote_uid of 0 means everybody, here and in the video counterpart.
void channel_mute_remote_audio(rtc_channel_t *ch, uint32_t remote_uid, bool mute) {
  if (ch) mute_remote(ch, remote_uid, mute, true);
}
void channel_mute_remote_video(rtc_channel_t *ch, uint32_t remote_uid, bool mute) {
  if (ch) mute_remote(ch, remote_uid, mute, false);
}

// Asks one user, or with remote_uid 0 each user in the online list, for a key frame of the given
// stream. In a request to everybody, a user without that stream is logged and the others are still
// asked.
void channel_request_video_key_frame(rtc_channel_t *ch, uint32_t remote_uid,
                                     video_stream_type_e stream_type) {
  if (!ch) return;
  const kosu_ts_t now = kosu_tick_now();
  const uint8_t id = (uint8_t)stream_type;
  auto request = [&](rtc_user_t *user) {
    user_video_stream *stream = rtc_user_video_stream(ch, user, id, 0);
    if (!stream) {
      RTC_LOGW(LM_MIN, "[%s] No stream %u for user %u!\n", ch->name_id, (unsigned)id, user->uid);
      return;
    }
    RTC_LOGI(LM_RCV_VID, "user req key frame\n");
    video_stream_request_key_frame(stream, now);
  };
  if (remote_uid == 0) {
    if (!ch->users.rtc_users.head.next) return;
    rtc_user_t *u;
    list_for_each_entry(u, &ch->users.rtc_users.head, node) request(u);
    return;
  }
  rtc_user_t *user = channel_find_rtc_user(ch, remote_uid);
  if (!user) {
    RTC_LOGE(LM_MIN, "[%s] No remote user %u\n", ch->name_id, remote_uid);
    return;
  }
  request(user);
}

// Returns the ratios to their starting point: audio to 0, video to the configured ratio when one
// is fixed.
void channel_reset_fec_ratio(rtc_channel_t *ch) {
  if (!ch) return;
  ch->media.audio_fec_ratio.actual_ratio = 0;
  for (fec_ratio_t &r : ch->media.video_fec_ratio) {
    r.actual_ratio = r.target_ratio = 0;
    // In automatic mode, -1, the ratios stay at 0 until the controller and the statistics pass
    // supply values. The test also keeps -1 from being cast to 255.
    if (ch->opt.fec_config.ratio >= 0)
      r.actual_ratio = r.target_ratio = (uint8_t)ch->opt.fec_config.ratio;
  }
}

}  // extern "C"
