// Counter reports: every 2 s the delay and cost counters, every 6 s the service, channel,
// local-video, remote-user and reliable-data counters, each group one CounterCompact.
#include <stdlib.h>

#include <vector>

#include "compiled/counter.pb-c.h"
#include "kosu_mm.h"
#include "pelmo_report.h"
#include "rtc_log.h"

// Turns a snapshot of counters into id and value items and sends them in groups, one message to a
// group. A Pass owns the item slots: group functions fill it with add and close the group with
// send, which empties it for the next. Service, channel and local-video messages carry no peer,
// user messages carry the uid. A failed send ends the whole report, since a group runs only if
// those before it succeeded. The last reported send-failure counts outlive a pass.
#define COUNTER_GROUP_ITEMS_NUM_MAX 128

namespace {

constexpr int32_t kTagErrorCode = 6;

// Last reported send-failure counts, shared by all channels (service thread only).
uint32_t g_last_audio_send_failed = 0;
uint32_t g_last_video_send_failed = 0;

// One pass: a fixed set of item slots reused by every group.
class Pass {
 public:
  // All items of a pass share one lts, the channel's wall time, while now goes only to the report
  // call. Callers must see ok() return true before the first add, which writes to items_ without a
  // check of its own.
  Pass(const pelmo_channel_info_t *ch, kosu_ts_t now)
      : ch_(ch), now_(now), lts_((int64_t)ch->wall_ms) {
    items_ = static_cast<Io__Zeltu__Pb__Item *>(
        kosu_calloc(COUNTER_GROUP_ITEMS_NUM_MAX, sizeof(Io__Zeltu__Pb__Item)));
  }
  ~Pass() { kosu_free(items_); }
  // A copy would free items_ a second time.
  Pass(const Pass &) = delete;
  Pass &operator=(const Pass &) = delete;

  bool ok() const { return items_ != nullptr; }
  void add(int32_t id, int64_t value, uint32_t stream_id = 0) {
    // Fills at most 127 of the 128 slots, then aborts the process, so a group must stay inside
    // that. The largest here, a user's two video streams, takes 2 * 33 + 1 = 67 items.
    if (!(n_ < COUNTER_GROUP_ITEMS_NUM_MAX - 1)) {
      RTC_LOGW(LM_PELMO, "Check (%s) error\n", "*i_items < COUNTER_GROUP_ITEMS_NUM_MAX - 1");
      abort();
    }
    // Slots are reused, so INIT has to clear has_streamid and whatever else an earlier group left.
    Io__Zeltu__Pb__Item *it = &items_[n_];
    *it = IO__ZELTU__PB__ITEM__INIT;
    it->has_lts = it->has_id = it->has_value = it->has_tagerrorcode = 1;
    it->lts = lts_;
    it->id = static_cast<Io__Zeltu__Pb__Id>(id);
    // A uint32 above INT32_MAX therefore arrives negative: 4294967295 is sent as -1.
    it->value = (int32_t)(uint32_t)(uint64_t)value;  // wider values keep their low 32 bits
    it->tagerrorcode = kTagErrorCode;
    if (stream_id >= 1) {
      it->has_streamid = 1;
      it->streamid = stream_id;
    }
    // protobuf-c takes a repeated message field as an array of pointers, which is why a filled
    // slot is also listed in ptrs_.
    ptrs_[n_++] = it;
  }
  uint16_t count() const { return n_; }
  // Packs and sends the group (peer < 0: none); false ends the pass.
  bool send(int64_t peer) {
    Io__Zeltu__Pb__CounterCompact msg = IO__ZELTU__PB__COUNTER_COMPACT__INIT;
    msg.sid = const_cast<char *>(ch_->sid ? ch_->sid : "");
    if (peer >= 0) {
      msg.has_peer = 1;
      msg.peer = peer;
    }
    msg.n_items = n_;
    msg.items = ptrs_;
    const size_t size = io__zeltu__pb__counter_compact__get_packed_size(&msg);
    // Reset before the checks, so a group that fails is dropped instead of running into the next.
    // msg already holds its own count and ptrs_ is untouched, so the packing below still sees
    // every item.
    n_ = 0;
    if (size == 0) {
      RTC_LOGW(LM_PELMO, "get_packed_size\n");
      return false;
    }
    buf_.resize(size);
    if (io__zeltu__pb__counter_compact__pack(&msg, buf_.data()) != size) {
      RTC_LOGW(LM_PELMO, "pack\n");
      return false;
    }
    pelmo_report_message(ch_, now_, PELMO_ID_COUNTER_COMPACT, buf_.data(), size);
    return true;
  }

 private:
  const pelmo_channel_info_t *ch_;
  kosu_ts_t now_;
  int64_t lts_;
  Io__Zeltu__Pb__Item *items_ = nullptr;
  Io__Zeltu__Pb__Item *ptrs_[COUNTER_GROUP_ITEMS_NUM_MAX] = {};
  uint16_t n_ = 0;
  std::vector<uint8_t> buf_;
};

bool service_group(Pass &p, const pelmo_counters_t &c) {
  const size_t mem = kosu_memused();
  // Item 511 is left out when kosu_memused gives 0. The shift turns bytes into KiB: 1536000 gives
  // 1500.
  if (mem != 0) {
    const uint32_t kib = (uint32_t)mem >> 10;
    RTC_LOGI(LM_PELMO, "memused=%u(KB)\n", kib);
    p.add(511, kib);
  }
  p.add(4000, c.task_queue_num);
  p.add(4001, c.cb_queued > 0 ? c.cb_queued : 0);
  if (c.audio_dropped_recent) p.add(4002, c.audio_dropped_recent);
  if (c.video_dropped_recent) p.add(4003, c.video_dropped_recent);
  const uint32_t af = c.audio_send_failed, vf = c.video_send_failed;
  // Sends the running count, not the difference, and remembers it in the same expression: with 5
  // remembered, 5 adds nothing and 7 adds 7.
  if (af != g_last_audio_send_failed) p.add(4004, g_last_audio_send_failed = af);
  if (vf != g_last_video_send_failed) p.add(4005, g_last_video_send_failed = vf);
  if (c.trivial_err_recent) p.add(4006, c.trivial_err_recent);
  if (c.channel_count > 1) p.add(4007, c.channel_count);
  return p.send(-1);
}

bool channel_group(Pass &p, const pelmo_counters_t &s) {
  // Clamped because add would turn a larger count negative.
  p.add(49, s.peers > INT32_MAX ? INT32_MAX : s.peers);
  p.add(25, s.mute_status);
  if (s.has_p2p) {
    p.add(192, s.p2p_tx_kbps);
    p.add(193, s.p2p_rx_kbps);
    p.add(194, s.p2p_tx_lost);
    p.add(195, s.p2p_rx_lost);
    p.add(44, s.p2p_rtt);
  }
  const local_stream_stat_t &a = s.local_audio;
  p.add(4100, a.kbps);
  p.add(4101, a.kbps_origin);
  p.add(4102, a.n_retrans_sent);
  p.add(4103, a.n_retrans_req_received);
  p.add(4104, a.n_overlapped_frames);
  p.add(4105, a.fec_ratio);
  p.add(19, a.kbps);
  p.add(817, a.kbps_retran);
  p.add(22, a.n_send_frames_rate);
  p.add(21, a.codec);
  p.add(4106, s.ms_dek_rtt);
  p.add(4107, s.n_sent_pkt_bytes_max);
  p.add(4109, s.n_video_streams);
  p.add(502, s.audio_uplink_lost);
  p.add(503, s.video_uplink_lost);
  p.add(90, s.send_rtt);
  p.add(91, s.percent_send_loss);
  // Two flags spell out the version: 1 gives 1 and 0, 2 gives 0 and 1, another value gives 0 and
  // 0. Without has_cc_version neither item is added.
  if (s.has_cc_version) {
    p.add(748, s.cc_version == 1);
    p.add(749, s.cc_version == 2);
  }
  return p.send(-1);
}

bool local_video_group(Pass &p, const pelmo_counters_t &s) {
  // Audio and video bitrates add up to item 36: audio 48 with streams of 500 and 1200 reports
  // 1748.
  uint32_t total = s.local_audio.kbps;
  // Reads two streams at most, which also keeps the group within the item limit.
  for (uint8_t i = 0; i < s.n_video_streams && i < 2; i++) {
    const local_video_stat_t &v = s.local_video[i];
    const local_stream_stat_t &b = v.base;
    const uint32_t sid = b.id;
    p.add(4200, b.kbps, sid);
    // Stream 0 uses ids of its own and goes without a stream id, as add leaves out 0; in the other
    // branch streams share ids and are told apart by sid.
    if (sid != 0) {
      p.add(88, b.kbps_origin, sid);
      p.add(89, b.n_send_frames_rate, sid);
    } else {
      p.add(83, b.kbps);
      p.add(523, b.kbps_origin_med);
      p.add(306, b.kbps_retran);
      p.add(650, b.kbps_origin_fec);
      p.add(713, s.video_target_media_bps);
      p.add(84, b.n_send_frames_rate);
    }
    p.add(92, s.video_target_bps / 1000, sid);
    p.add(4201, b.kbps_origin, sid);
    p.add(4202, b.n_retrans_sent, sid);
    p.add(4203, b.n_retrans_req_received, sid);
    p.add(4204, b.n_overlapped_frames, sid);
    p.add(4205, b.fec_ratio, sid);
    p.add(673, b.media_pkg_num, sid);
    p.add(674, b.fec_pkg_num, sid);
    p.add(4206, v.n_key_sent, sid);
    p.add(4207, v.n_key_req_recv, sid);
    if (b.width || b.height) {
      p.add(sid != 0 ? 917 : 85, b.width, sid);
      p.add(sid != 0 ? 918 : 86, b.height, sid);
    }
    if (sid == 0) p.add(121, b.codec);
    total += b.kbps;
  }
  p.add(36, total);
  return p.send(-1);
}

// Sends audio, then video, then reliable-data figures as separate messages for one user. total_rx
// runs on across users, so item 37 holds the sum so far: users receiving 300 and 500 report 300
// and 800.
bool user_groups(Pass &p, const pelmo_user_stat_t &u, uint32_t *total_rx) {
  const rtc_user_stream_stat_t &a = u.audio;
  p.add(20, a.kbps);
  p.add(509, a.kbps);
  p.add(779, a.kbps_retran);
  p.add(4300, a.kbps);
  p.add(4301, a.kbps_origin);
  p.add(4302, a.n_buf_frames);
  p.add(4303, a.ms_buf_queued);
  p.add(4304, a.n_frames_tu);
  p.add(56, a.n_recv_frames_rate);
  p.add(4305, a.kbps_tu);
  p.add(4306, a.percent_lost_tu);
  p.add(4307, a.jitter_tu);
  p.add(4314, a.pkt_seq_offset);
  p.add(4315, a.local_remote_ts_ratio_tu);
  p.add(4308, a.n_retrans_received);
  p.add(4309, a.n_retrans_req_sent);
  p.add(4310, a.n_overlapped_frames);
  p.add(4311, a.n_fec_recovered_frames);
  p.add(4312, u.n_rcv_pkt_bytes_max);
  p.add(4313, u.n_video_streams);
  if (!p.send(u.uid)) return false;
  *total_rx += a.kbps;
  for (uint8_t j = 0; j < u.n_video_streams && j < 2; j++) {
    const rtc_user_video_stat_t &v = u.video[j];
    const rtc_user_stream_stat_t &b = v.base;
    const uint32_t sid = b.stream_id;
    p.add(98, b.percent_lost_after_fec, sid);
    p.add(744, b.percent_lost_after_arq, sid);
    p.add(745, b.percent_loss_raw, sid);
    p.add(94, b.n_recv_frames_rate, sid);
    p.add(93, b.kbps, sid);
    p.add(696, b.kbps_origin_fec, sid);
    p.add(712, b.kbps_retran, sid);
    p.add(4400, b.kbps, sid);
    p.add(4401, b.kbps_origin, sid);
    p.add(4402, b.n_buf_frames, sid);
    p.add(4403, b.ms_buf_queued, sid);
    p.add(4404, b.n_frames_tu, sid);
    p.add(4405, b.kbps_tu, sid);
    p.add(4406, b.percent_lost_tu, sid);
    p.add(4407, b.jitter_tu, sid);
    p.add(4408, b.n_retrans_received, sid);
    p.add(4409, b.n_retrans_req_sent, sid);
    p.add(4410, b.n_overlapped_frames, sid);
    p.add(4411, b.n_fec_recovered_frames, sid);
    p.add(4412, v.n_k_received, sid);
    p.add(4413, v.n_k_req_sent, sid);
    p.add(4414, v.ms_ahead_audio, sid);
    p.add(4415, b.pkt_seq_offset, sid);
    p.add(4416, v.n_k_to_user, sid);
    p.add(4417, b.local_remote_ts_ratio_tu, sid);
    p.add(sid != 0 ? 137 : 95, v.width, sid);
    p.add(sid != 0 ? 138 : 96, v.height, sid);
    p.add(159, v.freeze_time_600ms, sid);
    p.add(158, v.freeze_count_600ms, sid);
    p.add(303, v.freeze_time_500ms, sid);
    p.add(302, v.freeze_count_500ms, sid);
    p.add(313, v.freeze_time_200ms, sid);
    p.add(312, v.freeze_count_200ms, sid);
    *total_rx += b.kbps;
  }
  p.add(37, *total_rx);
  if (!p.send(u.uid)) return false;
  const pelmo_rdt_figures_t &c = u.rdt[0], &d = u.rdt[1];
  if (c.is_set) {
    p.add(4600, c.send_pkts);
    p.add(4601, c.send_srtt);
    p.add(4602, c.send_retx_pkts);
    p.add(4603, c.recv_pkts);
    p.add(4604, c.deli_pkts);
    p.add(4605, c.send_cwnd);
    p.add(4606, c.recv_retx_pkts);
  }
  if (d.is_set) {
    p.add(4607, d.send_kbps);
    p.add(4608, d.send_srtt);
    p.add(4609, d.send_retx_pkts);
    p.add(4610, d.recv_kbps);
    p.add(4611, d.deli_kbps);
    p.add(4612, d.send_cwnd);
    p.add(4613, d.recv_retx_pkts);
  }
  // The first two messages always have items, but this one is empty when neither figure set is
  // filled, and then it is not sent.
  if (p.count() > 0 && !p.send(u.uid)) return false;
  return true;
}

}  // namespace

extern "C" {

void pelmo_report_counters_6s(const pelmo_channel_info_t *ch, kosu_ts_t now,
                              const pelmo_counters_t *c) {
  if (!ch || !c) {
    RTC_CHECK_LOG("ch");
    return;
  }
  Pass p(ch, now);
  // The && chain fixes the order and stops at the first failure, so users are reported only after
  // the three groups without a peer went out. If the slots could not be allocated, nothing is
  // sent.
  if (p.ok() && service_group(p, *c) && channel_group(p, *c) && local_video_group(p, *c)) {
    uint32_t total_rx = 0;
    for (uint32_t i = 0; i < c->n_users; i++)
      if (!user_groups(p, c->users[i], &total_rx)) break;
  }
}

void pelmo_report_counters_2s(const pelmo_channel_info_t *ch, kosu_ts_t now,
                              const pelmo_counters_t *c) {
  if (!ch || !c) {
    RTC_CHECK_LOG("ch");
    return;
  }
  Pass p(ch, now);
  if (p.ok()) {
    p.add(521, c->video_uplink_cost_ms);
    p.add(524, c->audio_uplink_cost_ms);
    p.add(770, c->pacer_avg_delay);
    // go holds the latest send result, so once a send has failed the loop ends before adding items
    // for the next user.
    bool go = p.send(-1);
    for (uint32_t i = 0; go && i < c->n_users; i++) {
      const pelmo_user_stat_t &u = c->users[i];
      p.add(160, u.audio.freeze_count_200ms);
      p.add(161, u.audio.freeze_time_200ms);
      p.add(525, u.audio.downlink_process_cost_ms);
      p.add(572, u.audio.end2end_delay_ms);
      for (uint8_t j = 0; j < u.n_video_streams && j < 2; j++) {
        p.add(522, u.video[j].base.downlink_process_cost_ms);
        p.add(571, u.video[j].base.end2end_delay_ms);
      }
      go = p.send(u.uid);
    }
  }
}

}  // extern "C"
