// A channel's quality reports: the channel and its service read into the report head and the
// figures the report builders take.
#include "rtc_pelmo_report.h"

#include <netinet/in.h>
#include <string.h>

#include <vector>

#include "ap_client.h"
#include "dek_server.h"
#include "dek_session.h"
#include "kosu_mpq.h"
#include "network_controller.h"
#include "p2p.h"
#include "recv_analyzer.h"
#include "rtc_channel.h"
#include "rtc_channel_p2p.h"
#include "rtc_common.h"
#include "rtc_log.h"
#include "rtc_service.h"
#include "rtc_statistic.h"
#include "rtc_user.h"
#include "send_side_congestion_controller.h"
#include "transport.h"
#include "zeltu_rtc_api.h"

// Turns the state of a channel and its service into reports for the pelmo builders, with
// channel_pelmo_info filling the head they share. An event call pairs that head with a time and
// passes its arguments on. The two counter calls collect into the shared snapshot ch->stats.stat,
// copy the figures out, report them and release the snapshot, and that order matters because the
// figures are read between init and fini. pelmo_report_jusp instead walks the remote users and
// reports an analysed receive window for a user's audio and first video stream.
static_assert(RDT_STREAM_COUNT == 2, "the counters report two reliable-data streams");

namespace {

// The head of one report and its time: now_p, or the clock when the caller has no time.
struct Head {
  pelmo_channel_info_t info;
  kosu_ts_t now;
  // The clock stands in for the report time only. channel_pelmo_info gets now_p itself, so without
  // a caller's time the report is still stamped, but its elapsed time is worked out from NULL.
  Head(rtc_channel_t *ch, const kosu_ts_t *now_p) : now(now_p ? *now_p : kosu_tick_now()) {
    channel_pelmo_info(ch, now_p, &info);
  }
};

pelmo_rdt_figures_t rdt_figures(const rdt_stream_stat_t &s) {
  // Zeroed first, so a figure that is added to the struct but not copied below reads as 0 instead
  // of stack contents.
  pelmo_rdt_figures_t f = {};
  // The set flag lives one level down, in the stream's inter part, while the figures beside it are
  // plain fields.
  f.is_set = s.inter.is_set;
  f.send_pkts = s.send_pkts;
  f.send_kbps = s.send_kbps;
  f.send_srtt = s.send_srtt;
  f.send_retx_pkts = s.send_retx_pkts;
  f.send_cwnd = s.send_cwnd;
  f.recv_pkts = s.recv_pkts;
  f.recv_kbps = s.recv_kbps;
  f.recv_retx_pkts = s.recv_retx_pkts;
  f.deli_pkts = s.deli_pkts;
  f.deli_kbps = s.deli_kbps;
  return f;
}

// The users' entries of the channel's snapshot as the counters read them.
std::vector<pelmo_user_stat_t> user_entries(const channel_stat_t &s) {
  // The entries start zeroed, and a snapshot with no users gives an empty vector, so the loop does
  // not run and the report carries n_users 0.
  std::vector<pelmo_user_stat_t> v(s.n_users);
  for (uint32_t i = 0; i < s.n_users; i++) {
    const rtc_user_stat_t &u = s.users[i];
    pelmo_user_stat_t &e = v[i];
    e.uid = u.uid;
    e.audio = u.audio;
    e.video[0] = u.video[0];
    e.video[1] = u.video[1];
    // Both reliable-data streams are copied by fixed index. The assertion at the top of the file
    // stops the build if the number of streams changes and these two lines no longer cover them.
    e.rdt[0] = rdt_figures(u.rdt[0]);
    e.rdt[1] = rdt_figures(u.rdt[1]);
    e.n_video_streams = u.n_video_streams;
    e.n_rcv_pkt_bytes_max = u.n_rcv_pkt_bytes_max;
  }
  return v;
}

// Fills the part of the counters that does not depend on the snapshot. The caller must pass zeroed
// counters, because without a service the lower fields are left as they are.
void service_figures(rtc_channel_t *ch, pelmo_counters_t *c) {
  rtc_service_t *svc = ch->service;
  c->task_queue_num = service_task_queue_num();
  // A queue id of 0 or below is not asked for its length. The count then reads 0, the same as for
  // an empty queue.
  c->cb_queued = svc && svc->cb_q > 0 ? kosu_mpq_queued_count(svc->cb_q) : 0;
  c->audio_send_failed = service_audio_send_failed_num();
  c->video_send_failed = service_video_send_failed_num();
  // The queue and send-failure counts above come from functions that take no service, so they are
  // filled even for a channel that has none.
  if (!svc) return;
  // These recent counts cover the time since the last 6 s report. They are only read here;
  // pelmo_report_counters_per_6s zeroes them after the report has been handed over.
  c->audio_dropped_recent = svc->stat.n_audio_pkts_recent_dropped_recent;
  c->video_dropped_recent = svc->stat.n_video_frames_recent_dropped_recent;
  c->trivial_err_recent = svc->stat.n_recent_trivial_err;
  c->channel_count = svc->channels.count;
}

// Adds the channel's own figures, partly read live from the channel and partly from the snapshot
// s, which must already be collected and not yet released.
void channel_figures(rtc_channel_t *ch, const channel_stat_t &s, pelmo_counters_t *c) {
  rtc_user_t *u;
  list_for_each_entry(u, &ch->users.rtc_users.head, node) {
    // Counts up from the caller's zero. With one local and three remote users in the list, peers
    // ends at 3.
    if (!u->is_local) c->peers++;
  }
  c->mute_status = channel_get_mute_status(ch);
  // The controller must exist, be ready and have its qos part before the peer statistics are read.
  // Otherwise has_p2p stays false, which tells missing figures apart from real zeros.
  if (ch->join.p2p_controller && p2p_controller_is_ready(ch->join.p2p_controller) &&
      ch->join.p2p_controller->qos) {
    const p2p_peer_stat_t &ps = ch->join.p2p_controller->qos->peer_stat;
    c->has_p2p = true;
    c->p2p_tx_kbps = ps.total.txKBitRate;
    c->p2p_rx_kbps = ps.total.rxKBitRate;
    c->p2p_tx_lost = ps.total.txLost;
    c->p2p_rx_lost = ps.total.rxLost;
    c->p2p_rtt = ps.rtt;
  }
  TargetTransferRate t;
  // Starts at a value that is set before the query, so the comparison below never reads an
  // uninitialised type.
  int type = -1;
  // The version is reported only when a current target was obtained and it came from the ZELTU
  // controller. For another controller type has_cc_version stays false and cc_version keeps its 0.
  if (ch->media.send_side_cc_ &&
      SendSideCongestionController_GetCurrentTarget(ch->media.send_side_cc_, &t, &type) &&
      type == CONGESTION_CONTROLLER_TYPE_ZELTU_CC) {
    c->has_cc_version = true;
    c->cc_version = t.network_estimate.cc_version;
  }
  c->video_target_bps = ch->media.video_target_bps;
  c->video_target_media_bps = ch->media.video_target_media_bps;
  c->local_audio = s.local_audio;
  c->local_video[0] = s.local_video[0];
  c->local_video[1] = s.local_video[1];
  c->n_video_streams = s.n_video_streams;
  c->ms_dek_rtt = s.ms_dek_rtt;
  c->n_sent_pkt_bytes_max = s.n_sent_pkt_bytes_max;
  c->audio_uplink_lost = s.audio_uplink_lost;
  c->video_uplink_lost = s.video_uplink_lost;
  c->send_rtt = s.send_rtt;
  c->percent_send_loss = s.percent_send_loss;
}

// The WAN address the dispatch server saw, read as the edge server's is (0 for IPv6).
void jusp_dest(rtc_channel_t *ch, pelmo_jusp_figures_t *f) {
  kosu_sk_addr_t a;
  // A WAN address that does not parse as an IP address leaves has_dest false, so the report
  // carries no destination.
  if (!kosu_ip_sk_addr_from_string(&a, channel_get_wanip(ch), 0)) return;
  f->has_dest = true;
  // has_dest is already true here: an IPv6 address counts as a known destination whose number is
  // 0, and only the IPv4 case below overwrites it.
  f->dest_ip = 0;
  // Copies the four address bytes as they lie in memory, with no byte-order conversion, to match
  // how jusp_send fills source_ip.
  if (a.sa.sa_family == AF_INET) memcpy(&f->dest_ip, &a.in.sin_addr, sizeof(f->dest_ip));
}

// One window of a stream's pair of analyzers: the old one analysed and the two swapped, the
// matrix (NULL when the window got nothing); the first pass only makes the old one.
const net_rcv_quality_matrix_t *jusp_window(net_rcv_analyzer_t **current, net_rcv_analyzer_t **old,
                                            uint16_t lost_bar_at) {
  // The pair fills up over the first passes. Pass 1 creates old and reports nothing, pass 2
  // analyses that still unused analyzer and swaps, and pass 3 analyses the one that was current up
  // to pass 2. A window is therefore reported one period after it closed.
  if (!*old) {
    *old = net_rcv_analyzer_new();
    return nullptr;
  }
  const net_rcv_quality_matrix_t *m = net_rcv_analyzer_analyze(*old, lost_bar_at);
  // Swapping the pointers reuses the two analyzers instead of allocating one per period. The
  // caller's stream fields are changed through the double pointers, so the stream goes on with the
  // analyzer that was just analysed.
  net_rcv_analyzer_t *analyzed = *old;
  *old = *current;
  *current = analyzed;
  // The matrix comes from the analyzer that has just become current, so the caller reads it at
  // once, before the stream goes on receiving.
  return m;
}

// One receive-quality report about user u; false when it did not pack (the pass ends).
bool jusp_send(rtc_channel_t *ch, const rtc_user_t *u, const net_rcv_quality_matrix_t *m,
               kosu_ts_t now, bool video, uint8_t stream_id) {
  pelmo_jusp_figures_t f = {};
  f.peer = u->uid;
  f.video = video;
  f.stream_id = stream_id;
  // Estimates the one-way delay as half the round trip to the edge server plus the user's own
  // dek_delay: an ms_dek_rtt of 80 and a dek_delay of 30 give 40 + 30 = 70.
  f.delay = ch->dek.ms_dek_rtt / 2 + u->dek_delay;
  f.jitter_90 = m->jitter_90;
  f.jitter_95 = m->jitter_95;
  f.jitter_100 = m->jitter_100;
  f.lost_400 = m->lost_400;
  f.lost_800 = m->lost_800;
  f.lost_2000 = m->lost_2000;
  // The source is the edge server in use. With none chosen yet, or one reached over IPv6,
  // has_source stays false and the address and port stay 0.
  if (ch->dek.used_dek && ch->dek.used_dek->sk_addr.sa.sa_family == AF_INET) {
    // As the address lies in the socket address: network byte order read as host integers.
    f.has_source = true;
    memcpy(&f.source_ip, &ch->dek.used_dek->sk_addr.in.sin_addr, sizeof(f.source_ip));
    // The port keeps its network byte order too, so on a little-endian host port 80 (bytes 00 50)
    // is reported as 0x5000 = 20480.
    f.source_port = ch->dek.used_dek->sk_addr.in.sin_port;
  }
  jusp_dest(ch, &f);
  pelmo_channel_info_t info;
  // Passes &now, never NULL, so the elapsed time in the head and the report time come from the
  // same instant.
  channel_pelmo_info(ch, &now, &info);
  return pelmo_report_jusp_one(&info, now, &f);
}

}  // namespace

extern "C" {

// Builds the head from live channel and service state. Several fields are plain pointers into the
// channel, the service or static text, so a head is meant to be used at once and not kept beyond
// the report call.
void channel_pelmo_info(rtc_channel_t *ch, const kosu_ts_t *now_p, pelmo_channel_info_t *out) {
  *out = pelmo_channel_info_t{};
  // out has already been reset, so a NULL channel still gives a defined, empty head instead of
  // stale fields.
  if (!ch) return;
  rtc_service_t *s = ch->service;
  // A channel may have no service. From here on, each field taken from the service falls back to
  // nullptr, 0 or an empty string.
  out->sender = s ? s->pelmo : nullptr;
  out->wall_ms = kosu_time_ms();
  out->elapse = channel_elapsed(ch, now_p);
  out->sid = ch->join.session_uuid;
  out->cname = ch->join.name;
  const char *ip = s ? transport_get_src_str(s->pelmo_trans) : nullptr;
  // Unlike the ids below, the local address is never NULL: a missing service or unknown source
  // address gives an empty string.
  out->local_ip = ip ? ip : "";
  out->isp_name = channel_get_isp(ch);
  out->cid = ch->join.cid;
  out->uid = ch->join.uid;
  out->ccga_success_count = ch->mabe.ccga_success_count;
  out->login_success_count = ch->dek.login_success_count;
  out->channel_count = s ? s->channels.count : 0;
  out->app_id = s ? s->app_id : nullptr;
  out->device_id = s ? s->device_id : nullptr;
  out->install_id = s ? s->service_uuid : nullptr;
  // The user name is passed only when the service works with string uids; otherwise it is nullptr
  // and the numeric uid stands alone.
  out->string_uid = s && s->use_string_uid ? ch->join.uname : nullptr;
  out->sdk_version = zeltu_rtc_get_version();
  out->git_commit = rtc_get_git_commit();
  out->net_type = s ? static_cast<int32_t>(s->network_type) : 0;
  out->area = s ? static_cast<int32_t>(s->area) : 0;
  out->profile = ch->opt.ch_profile;
  out->role = ch->opt.ch_role;
}

void pelmo_report_session_event(rtc_channel_t *ch, const kosu_ts_t *now_p) {
  if (!ch) return;
  Head h(ch, now_p);
  pelmo_event_session(&h.info, h.now);
}

// The event record is read for its result code here and is then passed on whole, so it must stay
// valid until the call returns.
void pelmo_report_mabe_event(rtc_channel_t *ch, void *data, const kosu_ts_t *now_p) {
  if (!ch || !data) return;
  const auto *d = static_cast<const pelmo_conn_event_data_t *>(data);
  Head h(ch, now_p);
  // A result code of 0 stays 0 without a lookup. Other codes are translated from the ap code space
  // to the zeltu one, and the builder gets both: the raw code inside d and the translated one as
  // ec.
  const int32_t ec = d->sc ? ap_res_code_2_zeltu_code(static_cast<ap_res_code_t>(d->sc)) : 0;
  pelmo_event_mabe(&h.info, h.now, d, ec);
}

void pelmo_report_dek_event(rtc_channel_t *ch, void *data, const kosu_ts_t *now_p) {
  if (!ch || !data) return;
  const auto *d = static_cast<const pelmo_conn_event_data_t *>(data);
  Head h(ch, now_p);
  // Works as in the mabe event, but dek codes have their own table. The two conversions must not
  // be exchanged, since the same number may mean different things in each.
  const int32_t ec = d->sc ? dek_res_code_to_zeltu_code(static_cast<dek_res_code_t>(d->sc)) : 0;
  pelmo_event_dek(&h.info, h.now, d, ec);
}

void pelmo_report_quit_event(rtc_channel_t *ch, const kosu_ts_t *now_p) {
  if (!ch) return;
  Head h(ch, now_p);
  pelmo_event_quit(&h.info, h.now);
}

// The events whose record or arguments pass through unchanged.
#define PASS_ON(fn, event, params, ...)   \
  void fn params {                        \
    if (!ch) return;                      \
    Head h(ch, now_p);                    \
    event(&h.info, h.now, ##__VA_ARGS__); \
  }

// Each use of the macro defines one extern "C" function. The parameter list must name its channel
// ch and its time now_p, because the body uses those names, and what follows the list is handed to
// the builder after the head and the time. ##__VA_ARGS__ drops the comma when nothing follows, as
// for the renew-token event. A data pointer is cast but not checked here, so a NULL goes through
// to the builder.
PASS_ON(pelmo_report_first_audio_packet_sent_event, pelmo_event_first_audio_packet_sent,
        (rtc_channel_t * ch, int codec, const kosu_ts_t *now_p), codec)
PASS_ON(pelmo_report_first_video_packet_sent_event, pelmo_event_first_video_packet_sent,
        (rtc_channel_t * ch, int codec, const kosu_ts_t *now_p), codec)
PASS_ON(pelmo_report_first_audio_packet_received_event, pelmo_event_first_audio_packet_received,
        (rtc_channel_t * ch, int codec, int64_t peer, const kosu_ts_t *now_p), codec, peer)
PASS_ON(pelmo_report_first_video_packet_received_event, pelmo_event_first_video_packet_received,
        (rtc_channel_t * ch, int codec, int64_t peer, const kosu_ts_t *now_p), codec, peer)
PASS_ON(pelmo_report_first_video_frame_decoded_event, pelmo_event_first_video_frame_decoded,
        (rtc_channel_t * ch, int32_t width, int32_t height, int64_t peer, const kosu_ts_t *now_p),
        width, height, peer)
PASS_ON(pelmo_report_first_video_frame_drawed_event, pelmo_event_first_video_frame_drawed,
        (rtc_channel_t * ch, int32_t width, int32_t height, int64_t peer, const kosu_ts_t *now_p),
        width, height, peer)
PASS_ON(pelmo_report_audio_sending_stopped_event, pelmo_event_audio_sending_stopped,
        (rtc_channel_t * ch, void *data, const kosu_ts_t *now_p),
        static_cast<const pelmo_reason_data_t *>(data))
PASS_ON(pelmo_report_video_sending_stopped_event, pelmo_event_video_sending_stopped,
        (rtc_channel_t * ch, void *data, const kosu_ts_t *now_p),
        static_cast<const pelmo_reason_data_t *>(data))
PASS_ON(pelmo_report_audio_mute_peer_status_event, pelmo_event_audio_mute_peer_status,
        (rtc_channel_t * ch, void *data, const kosu_ts_t *now_p),
        static_cast<const pelmo_mute_peer_data_t *>(data))
PASS_ON(pelmo_report_video_mute_peer_status_event, pelmo_event_video_mute_peer_status,
        (rtc_channel_t * ch, void *data, const kosu_ts_t *now_p),
        static_cast<const pelmo_mute_peer_data_t *>(data))
PASS_ON(pelmo_report_audio_mute_all_status_event, pelmo_event_audio_mute_all_status,
        (rtc_channel_t * ch, void *data, const kosu_ts_t *now_p),
        static_cast<const pelmo_mute_all_data_t *>(data))
PASS_ON(pelmo_report_video_mute_all_status_event, pelmo_event_video_mute_all_status,
        (rtc_channel_t * ch, void *data, const kosu_ts_t *now_p),
        static_cast<const pelmo_mute_all_data_t *>(data))
PASS_ON(pelmo_report_peer_online_status_event, pelmo_event_peer_online_status,
        (rtc_channel_t * ch, void *data, const kosu_ts_t *now_p),
        static_cast<const pelmo_peer_online_data_t *>(data))
PASS_ON(pelmo_report_peer_offline_status_event, pelmo_event_peer_offline_status,
        (rtc_channel_t * ch, void *data, const kosu_ts_t *now_p),
        static_cast<const pelmo_peer_offline_data_t *>(data))
PASS_ON(pelmo_report_renew_token_event, pelmo_event_renew_token,
        (rtc_channel_t * ch, void *, const kosu_ts_t *now_p))
PASS_ON(pelmo_report_renew_token_res_event, pelmo_event_renew_token_res,
        (rtc_channel_t * ch, int32_t *res_code, const kosu_ts_t *now_p), res_code)
PASS_ON(pelmo_report_event_rdt_try_connect_peer, pelmo_event_rdt_try_connect_peer,
        (rtc_channel_t * ch, uint32_t peer_uid, const char *reason, const kosu_ts_t *now_p),
        peer_uid, reason)
PASS_ON(pelmo_report_event_rdt_peer_connected, pelmo_event_rdt_peer_connected,
        (rtc_channel_t * ch, uint32_t peer_uid, const char *reason, const kosu_ts_t *now_p),
        peer_uid, reason)
PASS_ON(pelmo_report_event_rdt_peer_disconnected, pelmo_event_rdt_peer_disconnected,
        (rtc_channel_t * ch, uint32_t peer_uid, const char *reason, const kosu_ts_t *now_p),
        peer_uid, reason)
PASS_ON(pelmo_report_P2pStunLoginSuccess, pelmo_event_P2pStunLoginSuccess,
        (rtc_channel_t * ch, const kosu_ts_t *now_p, const char *sdkip,
         const kosu_sk_addr_t *stun_addr),
        sdkip, stun_addr)
PASS_ON(pelmo_report_P2pStunLoginFailed, pelmo_event_P2pStunLoginFailed,
        (rtc_channel_t * ch, const kosu_ts_t *now_p, const char *sdkip,
         const kosu_sk_addr_t *stun_addr),
        sdkip, stun_addr)
PASS_ON(pelmo_report_P2pPeerTryTouch, pelmo_event_P2pPeerTryTouch,
        (rtc_channel_t * ch, const kosu_ts_t *now_p, uint32_t peer_uid, const kosu_sk_addr_t *lan,
         const kosu_sk_addr_t *wan),
        peer_uid, lan, wan)
PASS_ON(pelmo_report_P2pPeerConnected, pelmo_event_P2pPeerConnected,
        (rtc_channel_t * ch, const kosu_ts_t *now_p, uint32_t peer_uid, const kosu_sk_addr_t *addr),
        peer_uid, addr)
PASS_ON(pelmo_report_P2pPeerDisconnected, pelmo_event_P2pPeerDisconnected,
        (rtc_channel_t * ch, const kosu_ts_t *now_p, uint32_t peer_uid, const char *reason),
        peer_uid, reason)
PASS_ON(pelmo_report_P2pStart, pelmo_event_P2pStart,
        (rtc_channel_t * ch, const kosu_ts_t *now_p, uint32_t threshold, wev_string_t *label),
        threshold, label)
PASS_ON(pelmo_report_P2pStop, pelmo_event_P2pStop,
        (rtc_channel_t * ch, const kosu_ts_t *now_p, const char *reason), reason)

void pelmo_report_jusp(rtc_channel_t *ch, const kosu_ts_t *now_p) {
  if (!ch) {
    RTC_CHECK_LOG("ch");
    return;
  }
  const kosu_ts_t now = now_p ? *now_p : kosu_tick_now();
  // Set before the users are visited, so an early return below still leaves the next pass one full
  // period away and does not retry at once.
  channel_set_pelmo_jusp_due(ch, now + PELMO_JUSP_PERIOD_MS);
  // The bar for counting a packet as lost follows the round trip: with an ms_dek_rtt of 120 it is
  // 480.
  const auto lost_bar_at = static_cast<uint16_t>(4 * ch->dek.ms_dek_rtt);
  rtc_user_t *u;
  list_for_each_entry(u, &ch->users.rtc_users.head, node) {
    if (u->is_local) continue;
    user_audio_stream *a = u->audio_stream;
    if (a && a->current_net_rcv_quality) {  // audio from this user so far
      const net_rcv_quality_matrix_t *m =
          jusp_window(&a->current_net_rcv_quality, &a->old_net_rcv_quality, lost_bar_at);
      // A window without a matrix is skipped and the walk goes on. A report that did not pack ends
      // the whole pass, so the users after this one are neither analysed nor swapped until the
      // next period.
      if (m && !jusp_send(ch, u, m, now, false, 0)) return;
    }
    // Only the first video stream of a user is reported, under its own stream_id; audio is always
    // sent with stream id 0.
    user_video_stream *v = u->video_streams[0];
    if (v && v->current_net_rcv_quality) {
      const net_rcv_quality_matrix_t *m =
          jusp_window(&v->current_net_rcv_quality, &v->old_net_rcv_quality, lost_bar_at);
      if (m && !jusp_send(ch, u, m, now, true, v->stream_id)) return;
    }
  }
}

void pelmo_report_counters_per_6s(rtc_channel_t *ch, const kosu_ts_t *now_p) {
  if (!ch) {
    RTC_CHECK_LOG("ch");
    return;
  }
  const kosu_ts_t now = now_p ? *now_p : kosu_tick_now();
  // The snapshot belongs to the channel and is shared with the 2 s report, so each report
  // initialises, fills and releases it within one call.
  channel_stat_t &s = ch->stats.stat;
  channel_statistic_init(&s);
  channel_statistic(ch, &s, &now);
  channel_set_pelmo_6s_due(ch, now + PELMO_COUNTER_6S_PERIOD_MS);
  // Zeroing is required: service_figures and channel_figures leave fields out when a source is
  // missing, and peers is counted up from 0.
  pelmo_counters_t c = {};
  service_figures(ch, &c);
  channel_figures(ch, s, &c);
  const std::vector<pelmo_user_stat_t> users = user_entries(s);
  // The counters only point at the vector's storage, so users must stay in scope until the report
  // call has returned.
  c.users = users.data();
  c.n_users = static_cast<uint32_t>(users.size());
  pelmo_channel_info_t info;
  channel_pelmo_info(ch, &now, &info);
  pelmo_report_counters_6s(&info, now, &c);
  if (ch->service) {  // the recent counts start again once reported
    // Reset only after pelmo_report_counters_6s has taken the counts; zeroing them earlier would
    // report 0. The counts belong to the service, so the reset holds for all its channels.
    rtc_service_stat_t &st = ch->service->stat;
    st.n_audio_pkts_recent_dropped_recent = 0;
    st.n_video_frames_recent_dropped_recent = 0;
    st.n_recent_trivial_err = 0;
  }
  // Must come last: figures, user entries and report are all made from the snapshot before it is
  // released.
  channel_statistic_fini(&s);
}

// Follows the order of the 6 s report, but collects with channel_statistic_2s and fills just three
// channel figures and the user entries. It does not touch the service's recent counts, which stay
// for the 6 s report.
void pelmo_report_counters_per_2s(rtc_channel_t *ch, const kosu_ts_t *now_p) {
  if (!ch) {
    RTC_CHECK_LOG("ch");
    return;
  }
  const kosu_ts_t now = now_p ? *now_p : kosu_tick_now();
  channel_stat_t &s = ch->stats.stat;
  channel_statistic_init(&s);
  channel_statistic_2s(ch, &s, &now);
  channel_set_pelmo_2s_due(ch, now + PELMO_COUNTER_2S_PERIOD_MS);
  // The fields that this shorter report does not set stay 0.
  pelmo_counters_t c = {};
  c.video_uplink_cost_ms = s.video_uplink_cost_ms;
  c.audio_uplink_cost_ms = s.audio_uplink_cost_ms;
  c.pacer_avg_delay = s.ps_stat.avg_delay;
  const std::vector<pelmo_user_stat_t> users = user_entries(s);
  c.users = users.data();
  c.n_users = static_cast<uint32_t>(users.size());
  pelmo_channel_info_t info;
  channel_pelmo_info(ch, &now, &info);
  pelmo_report_counters_2s(&info, now, &c);
  channel_statistic_fini(&s);
}

}  // extern "C"
