// The channel's statistics snapshots: every 6 s the local streams' rates and counters and
// one entry per online remote user, every 2 s the delays; and the edge-server ping items.
#include <stdlib.h>
#include <string.h>

#include "average.h"
#include "network_controller.h"
#include "send_side_congestion_controller.h"
#include "kosu_mm.h"
#include "mabe_client.h"
#include "rtc_channel.h"
#include "rtc_channel_video.h"
#include "rtc_log.h"
#include "rtc_statistic.h"
#include "rtc_user.h"
#include "video_stream.h"
#include "wev_dek_session.h"

namespace {

// Turns running counters of the channel into periodic snapshots. Byte counters keep growing and
// are differenced against a base saved at the previous 6 s run, while frame and retransmission
// counters are zeroed after being copied. The divisors are fixed at six seconds and do not look at
// now_p, so channel_statistic must be called once per interval; an extra call would shorten the
// next one and lower its rates. Both snapshot functions rebuild the per-user array and fill it in
// the order of the online list.
constexpr uint32_t kUplinkLossMinPkts = 90;

// Bytes of a 6 s interval to kbit/s, rounded down and capped at 65535. For example 750000 bytes
// are 6000000 bits, and 6000000 / 6000 gives 1000; fewer than 750 bytes give 0.
uint16_t kbps_6s(uint64_t bytes) {
  const uint64_t k = bytes * 8 / 6000;
  return (uint16_t)(k > UINT16_MAX ? UINT16_MAX : k);
}
uint16_t sat16(uint64_t v) { return (uint16_t)(v > UINT16_MAX ? UINT16_MAX : v); }

// Keeps a high-water mark across intervals: the streams' own maxima are zeroed after each run, but
// this one is lowered only by channel_statistic_init.
void note_max(channel_stat_t *stat, uint32_t bytes) {
  if (bytes > stat->n_sent_pkt_bytes_max) stat->n_sent_pkt_bytes_max = sat16(bytes);
}

// One zeroed entry per online remote user, up to the cap; the entries in list order.
void make_user_entries(rtc_channel_t *ch, channel_stat_t *stat) {
  // Counts first, so that the array can be allocated in one piece; the local user has no entry.
  uint32_t n = 0;
  rtc_user_t *u;
  list_for_each_entry(u, &ch->users.rtc_users.head, node) {
    if (!u->is_local) n++;
  }
  if (n > CHANNEL_STAT_USERS_MAX) n = CHANNEL_STAT_USERS_MAX;
  // The previous entries are released before the new ones exist, so pointers into stat->users do
  // not survive a snapshot. Clearing both fields here leaves a valid empty array when there are no
  // users or the allocation fails.
  kosu_free(stat->users);
  stat->users = nullptr;
  stat->n_users = 0;
  if (n == 0) return;
  stat->users = static_cast<rtc_user_stat_t *>(kosu_calloc(n, sizeof(rtc_user_stat_t)));
  if (!stat->users) return;
  // Set only after the allocation succeeded; the filling loops stop at n_users and so write
  // nothing when it failed.
  stat->n_users = n;
}

void local_audio_6s(rtc_channel_t *ch, channel_stat_t *stat) {
  user_audio_stream *s = &ch->media.audio_stream;
  audio_stream_stat_t *st = &s->stat;
  local_stream_stat_t *a = &stat->local_audio;
  a->kbps = kbps_6s(st->xfer.n_xfer_bytes - st->xfer_6s_base.n_xfer_bytes);
  // An interval that rounds to 0 kbit/s updates kbps alone. The other audio fields, and the
  // stream's frame_rate, keep the values of the last interval that had traffic.
  if (a->kbps != 0) {
    a->kbps_origin = kbps_6s(st->xfer.n_xfer_origin_bytes - st->xfer_6s_base.n_xfer_origin_bytes);
    a->kbps_retran = kbps_6s(st->xfer.n_xfer_retran_bytes - st->xfer_6s_base.n_xfer_retran_bytes);
    a->n_send_frames_rate = sat16(st->n_xfer_frames / 6);
    s->frame_rate = a->n_send_frames_rate;
    a->n_retrans_sent = sat16(st->n_retrans_sent);
    a->n_retrans_req_received = sat16(st->n_retrans_req_recv);
    a->n_overlapped_frames = sat16(st->n_overlapped_frames);
    a->fec_ratio = ch->media.audio_fec_ratio.actual_ratio;
    a->codec = s->codec;
    a->id = 0;
    note_max(stat, st->pkt_bytes_max);
  }
  const channel_usage_stat_t &u = ch->stats.usage;
  // The packet counts must be read before the next line zeroes them. The previous loss goes in as
  // well, since an interval without sent packets keeps it.
  stat->audio_uplink_lost = channel_uplink_lost(
      u.dek_n_audio_last_6s_tx_pkts, u.dek_n_audio_last_6s_rx_pkts, stat->audio_uplink_lost);
  ch->stats.usage.dek_n_audio_last_6s_tx_pkts = ch->stats.usage.dek_n_audio_last_6s_rx_pkts = 0;
  // The new base for the next interval's differences. It has to follow all the reads above, or the
  // rates would come out as 0.
  st->xfer_6s_base = st->xfer;
  st->n_xfer_frames = st->n_overlapped_frames = 0;
  st->n_frames_to_user = st->n_bytes_to_user = 0;
  st->n_retrans_sent = st->n_retrans_recv = st->n_retrans_req_sent = st->n_retrans_req_recv = 0;
  st->pkt_bytes_max = 0;
}

// Fills one entry per existing local stream, packed from index 0. If only stream 1 exists, its
// numbers are in local_video[0] with id 1, so readers must go by id and n_video_streams, not by
// the index.
void local_video_6s(rtc_channel_t *ch, channel_stat_t *stat) {
  stat->n_video_streams = 0;
  uint64_t origin = 0, med = 0;
  for (uint8_t id = 0; id < 2; id++) {
    user_video_stream *s = video_streams_get_local(ch, id, 0);
    if (!s) continue;
    video_stream_stat_t *st = &s->stat;
    xfer_stat_t *b = &st->xfer_6s_base;
    local_video_stat_t *v = &stat->local_video[stat->n_video_streams];
    local_stream_stat_t *vb = &v->base;
    const uint32_t o = st->n_xfer_origin_bytes - b->n_xfer_origin_bytes;
    const uint32_t m = st->n_xfer_origin_med_bytes - b->n_xfer_origin_med_bytes;
    vb->kbps = kbps_6s(st->n_xfer_bytes - b->n_xfer_bytes);
    vb->kbps_origin = kbps_6s(o);
    vb->kbps_origin_med = kbps_6s(m);
    vb->kbps_origin_fec = kbps_6s(st->n_xfer_origin_fec_bytes - b->n_xfer_origin_fec_bytes);
    vb->kbps_retran = kbps_6s(st->n_xfer_retran_bytes - b->n_xfer_retran_bytes);
    vb->n_send_frames_rate = st->n_xfer_frames / 6;
    s->frame_rate = vb->n_send_frames_rate;
    v->n_key_sent = st->n_key_frame;
    v->n_key_req_recv = st->n_key_req_recv;
    vb->n_retrans_sent = st->n_retrans_sent;
    vb->n_retrans_req_received = st->n_retrans_req_recv;
    vb->n_overlapped_frames = st->n_overlapped_frames;
    vb->fec_ratio = ch->media.video_fec_ratio[id].actual_ratio;
    // Packet counts are clamped to 255 before the cast, which would otherwise wrap: 260 would show
    // as 4.
    vb->media_pkg_num = (uint8_t)(st->media_pkg_num > UINT8_MAX ? UINT8_MAX : st->media_pkg_num);
    vb->fec_pkg_num = (uint8_t)(st->fec_pkg_num > UINT8_MAX ? UINT8_MAX : st->fec_pkg_num);
    vb->width = sat16(s->width);
    vb->height = sat16(s->height);
    vb->codec = s->codec;
    vb->id = id;
    note_max(stat, st->pkt_bytes_max);
    origin += o;
    med += m;
    stat->n_video_streams++;
    // The video byte counters sit directly in the stream's stat, so the base is saved field by
    // field. A new cumulative counter needs a line here as well as its difference above.
    b->n_xfer_input_bytes = st->n_xfer_input_bytes;
    b->n_xfer_bytes = st->n_xfer_bytes;
    b->n_xfer_origin_bytes = st->n_xfer_origin_bytes;
    b->n_xfer_origin_med_bytes = st->n_xfer_origin_med_bytes;
    b->n_xfer_origin_fec_bytes = st->n_xfer_origin_fec_bytes;
    b->n_xfer_retran_bytes = st->n_xfer_retran_bytes;
    // Interval counters restart from zero once copied.
    st->n_xfer_frames = st->n_key_frame = st->n_key_req_sent = st->n_key_req_recv = 0;
    st->n_retrans_sent = st->n_retrans_recv = st->n_retrans_req_sent = st->n_retrans_req_recv = 0;
    st->n_overlapped_frames = st->n_frames_to_user = st->n_k_frames_to_user = 0;
    st->n_bytes_to_user = 0;
    st->n_fec_recovered_frames = st->media_pkg_num = st->fec_pkg_num = st->pkt_bytes_max = 0;
  }
  // Sums over both streams in bit/s, not kbit/s: 750000 bytes in six seconds give 1000000. With no
  // local stream both become 0.
  ch->stats.bps_recent_video = (uint32_t)(med * 8 / 6);
  ch->stats.bps_recent_video_and_fec = (uint32_t)(origin * 8 / 6);
  const channel_usage_stat_t &u = ch->stats.usage;
  stat->video_uplink_lost = channel_uplink_lost(
      u.dek_n_video_last_6s_tx_pkts, u.dek_n_video_last_6s_rx_pkts, stat->video_uplink_lost);
  ch->stats.usage.dek_n_video_last_6s_tx_pkts = ch->stats.usage.dek_n_video_last_6s_rx_pkts = 0;
}

void add_item(wev_vector_t *v, uint8_t type, uint32_t value) {
  const u8_u32_pair_t p{type, value};
  kosu_dynamic_array_add_elems(v, &p, sizeof(p), 1);
}

}  // namespace

extern "C" {

const char *channel_get_isp(rtc_channel_t *ch) {
  return ch ? mabe_client_get_isp(ch->join.mabe_client) : nullptr;
}

// Loss of an interval in percent, 0 to 100, rounded down.
int8_t channel_uplink_lost(uint32_t sent, uint32_t received, int8_t prev) {
  // Nothing sent says nothing about the link, so the last known value stands.
  if (sent == 0) return prev;
  // Under 90 packets the sample counts as too small and gives 0. More received than sent, possible
  // when counts straddle two intervals, also gives 0, because the unsigned subtraction below would
  // wrap.
  if (sent < kUplinkLossMinPkts || received > sent) return 0;
  // 200 sent and 150 received give 50 * 100 / 200 = 25. The 64-bit product cannot overflow.
  return (int8_t)((uint64_t)(sent - received) * 100 / sent);
}

// For a fresh structure: it overwrites the users pointer without freeing it, so one already filled
// must go through channel_statistic_fini first. Other fields are left as they are.
void channel_statistic_init(channel_stat_t *stat) {
  if (!stat) return;
  stat->users = nullptr;
  stat->n_users = 0;
  stat->n_sent_pkt_bytes_max = 0;
}

void channel_statistic_fini(channel_stat_t *stat) {
  if (!stat) return;
  kosu_free(stat->users);
  stat->users = nullptr;
  stat->n_users = 0;
}

void channel_statistic(rtc_channel_t *ch, channel_stat_t *stat, const kosu_ts_t *now_p) {
  if (!ch || !stat || !now_p) return;
  stat->ms_dek_rtt = ch->dek.ms_dek_rtt;
  make_user_entries(ch, stat);
  uint32_t i = 0;
  rtc_user_t *u;
  list_for_each_entry(u, &ch->users.rtc_users.head, node) {
    if (u->is_local) continue;
    // Reached when more users are online than the cap, or when the array could not be allocated.
    if (i >= stat->n_users) break;
    rtc_user_statistic(u, &stat->users[i++], now_p);
  }
  local_audio_6s(ch, stat);
  local_video_6s(ch, stat);
  TargetTransferRate t;
  // Without a controller or a current estimate, the loss and round trip of the previous snapshot
  // stay in place.
  if (ch->media.send_side_cc_ &&
      SendSideCongestionController_GetCurrentTarget(ch->media.send_side_cc_, &t, nullptr)) {
    // The ratio becomes a whole percent by truncation: 0.256 gives 25.
    stat->percent_send_loss = (uint8_t)(int)(t.network_estimate.loss_ratio * 100);
    stat->send_rtt = (uint16_t)t.network_estimate.round_trip_time;
  }
}

void channel_statistic_2s(rtc_channel_t *ch, channel_stat_t *stat, const kosu_ts_t *now_p) {
  if (!ch || !stat || !now_p) return;
  if (ch->media.video_paced_sender) {
    video_paced_sender_get_video_frame_stats(ch->media.video_paced_sender,
                                             &stat->video_uplink_cost_ms);
    video_paced_sender_get_statistics(ch->media.video_paced_sender, &stat->ps_stat);
  }
  const average_t *avg = ch->join.audio_average;
  // A missing average or one without samples gives 0, which also avoids dividing by zero.
  stat->audio_uplink_cost_ms = avg && avg->cnt ? (uint32_t)(avg->sum / avg->cnt) : 0;
  // Replaces the user entries of this stat. If the same structure also serves channel_statistic,
  // the entries written there are gone after this call.
  make_user_entries(ch, stat);
  uint32_t i = 0;
  rtc_user_t *u;
  list_for_each_entry(u, &ch->users.rtc_users.head, node) {
    if (u->is_local) continue;
    if (i >= stat->n_users) break;
    rtc_user_stat_t *e = &stat->users[i++];
    rtc_audio_freeze_statistic(u, u->audio_stream, e, now_p);
    rtc_audio_downlink_process_time_statistic(u, e);
    rtc_video_downlink_process_time_statistic(u, e);
    rtc_end2end_statistic(u, e);
  }
}

// Adds the sizes of the first n_media packets to the stream's input counter. The caller must
// supply at least that many elements; a stream that does not exist yet is not created, and its
// bytes go uncounted.
void channel_statistic_on_input_video(rtc_channel_t *ch, uint8_t stream_id,
                                      const kosu_dynamic_bytes_t *pkts, uint32_t n_media) {
  if (!ch || !pkts) return;
  user_video_stream *s = video_streams_get_local(ch, stream_id, 0);
  if (!s) return;
  for (uint32_t i = 0; i < n_media; i++) s->stat.n_xfer_input_bytes += pkts[i].count;
}

void channel_set_dek_stat(rtc_channel_t *ch, PPing1_v7 *req) {
  if (!ch || !req) return;
  const channel_usage_stat_t &u = ch->stats.usage;
  add_item(&req->video_stat, 2, u.dek_n_video_total_tx_pkts);
  add_item(&req->video_stat, 3, u.dek_n_video_total_tx_pkts);
  add_item(&req->audio_stat, 8, u.dek_n_audio_total_rx_pkts);
  add_item(&req->audio_stat, 9, u.dek_n_audio_total_tx_pkts);
}

}  // extern "C"
