// The video pacer: a fixed ring of 480 queued packets drained in 20 ms slots at 2.5 times the
// target rate, with a 1 s head time-out and drop-until-key-frame on overflow. Takes the time
// from its caller; reads no clock.
#include "pacer.h"

#include <string.h>

#include "kosu_mm.h"
#include "rtc_log.h"
#include "rtc_priv_cfg.h"
#include "rsfec.h"
#include "video_codec.h"
#include "wev_dek_video.h"

namespace {

// Spreads the packets of encoded frames over time so that a large frame does not leave in one
// burst. Frames enter through video_paced_sender_income_frame, which copies their packets into the
// ring, and leave through slot_send, which hands them to the xfer_pkt callback in arrival order.
// The caller must keep calling video_paced_sender_send, since queueing alone starts no timer. Both
// ends share the ring indices and the packet and byte counts without a lock, so calls on one
// sender must not overlap. Without a ring, frames go straight to the callback.
constexpr uint32_t kRing = VIDEO_PACER_RING;
constexpr kosu_ts_t kReportEveryMs = 1000;
constexpr uint8_t kDeltaFrameBit = 0x10;

// req stays an initialised typed object for the ring's whole life, queued or not, so each refill
// has to finalise it first.
struct record {
  PVideoData4 req;
  kosu_ts_t will_time_out_at;
  uint8_t is_end_of_frame;
  uint8_t is_media;
  uint8_t stream_id;
  kosu_ts_t in_queue_ms;
  kosu_ts_t capture_ms;
};

}  // namespace

struct video_paced_sender {
  video_paced_send_f xfer_pkt;
  video_paced_error_f on_error;
  void *xfer_context;
  bool drop_mode;
  // Set when a delta frame is dropped on overflow; cleared by the next key frame.
  bool need_key_frame;
  bool accelerate_key_frame;
  bool enable;
  bool bandwidth_est;
  kosu_ts_t next_slot_should_at;
  uint32_t n_bytes_per_slot;
  uint32_t n_bytes_per_sec;
  uint32_t bps;
  uint32_t n_bytes_remain;
  uint32_t n_pkts_remain;
  // Bytes sent beyond the last slot's budget, owed by the next one.
  int32_t n_bytes_overused_last_slot;
  uint16_t index_first_pkt;
  // Equals index_first_pkt only when the ring is empty, as the ring is never filled completely.
  uint16_t index_next_of_last_pkt;
  record *records;
  // The earliest time at which the next time-out may be reported, not the time of the last one.
  kosu_ts_t last_report_overused;
  uint32_t n_pkts_sent;
  uint64_t delay_ms;
  uint32_t video_frames_total;
  uint32_t video_frame_process_total_cost_ms;
};

namespace {

// With bandwidth estimation off, bps is ignored for a fixed rate. 1,000,000 bps gives 2,500,000
// bps, 312,500 bytes a second and 6,250 bytes for each of the 50 slots.
void set_rate(video_paced_sender_t *p, uint32_t bps) {
  const uint32_t rate = p->bandwidth_est ? bps : VIDEO_PACER_NO_BWE_BPS;
  p->bps = rate;
  p->n_bytes_per_sec = (uint32_t)(int64_t)((float)rate * 2.5f) >> 3;
  p->n_bytes_per_slot = (uint32_t)((float)p->n_bytes_per_sec / 50.0f);
}

void count_frame(video_paced_sender_t *p, kosu_ts_t capture, kosu_ts_t now) {
  p->video_frames_total++;
  // A capture time later than now adds no cost, but the frame still counts in the average.
  if (now > capture) p->video_frame_process_total_cost_ms += (uint32_t)(now - capture);
}

// Initialises req without finalising it, so a record in use must be finalised before the call, and
// the result afterwards.
void fill(PVideoData4 *req, uint16_t subseq, kosu_dynamic_bytes_t *pkt,
          const rtc_video_snd_frm_info_t *info) {
  kosu_init_typed_obj(&PVideoData4_struct_type, req);
  video_get_pvideo4_packet(req, subseq, pkt, info);
}

// Media packets come first in a frame: with med_pkt_num 8 of 10 packets, indices 0 to 7 are media
// and 8 and 9 are not.
uint32_t media_count(const rtc_video_snd_frm_info_t *info, uint16_t n) {
  return info->fec_info ? info->fec_info->med_pkt_num : n;
}

// Sends packet after packet at once, without the ring.
void send_direct(video_paced_sender_t *p, kosu_dynamic_bytes_t *pkts, uint16_t n,
                 const rtc_video_snd_frm_info_t *info, kosu_ts_t now, bool count) {
  const uint32_t med = media_count(info, n);
  for (uint16_t i = 0; i < n; i++) {
    PVideoData4 req;
    fill(&req, i, &pkts[i], info);
    p->xfer_pkt(p->xfer_context, info->stream_id, &req, (uint8_t)(i + 1u == info->n_pkts),
                (uint8_t)(i < med), 0, &now);
    kosu_fini_typed_obj(&PVideoData4_struct_type, &req);
  }
  if (count) count_frame(p, info->capture_ts, now);
}

bool is_key_record(const record &r) { return (r.req.header.video_type & kDeltaFrameBit) == 0; }

// A flush spends the whole queue at once and ignores the slot time; otherwise one slot's budget is
// spent, if the slot is due. drop is only passed on to the callback.
void slot_send(video_paced_sender_t *p, bool flush, bool drop, kosu_ts_t now) {
  if (p->n_pkts_remain == 0) return;
  int64_t budget;
  if (flush) {
    budget = p->n_bytes_remain;
    // Frames too large for the rate flush one after another: a few lines a second tell it.
    RTC_LOG_RATELIMITED(LM_SND_VID, RTC_LOG_WARNING, 1000, 5, "Sender flush %u pkts\n",
                        p->n_pkts_remain);
  } else {
    if (now < p->next_slot_should_at) return;
    budget = (int64_t)p->n_bytes_per_slot - p->n_bytes_overused_last_slot;
    if (budget < 0) budget = 0;
    // Key-frame packets at the head may raise the budget to about three slots. With 6,250 bytes a
    // slot and 1,200-byte packets, 11 packets lift it to 19,450, past the cap of 18,750; the first
    // delta packet ends the raise.
    const int64_t cap = 3 * (int64_t)p->n_bytes_per_slot;
    if (p->accelerate_key_frame && budget < cap) {
      for (uint16_t i = p->index_first_pkt; i != p->index_next_of_last_pkt && budget < cap;
           i = (uint16_t)((i + 1) % kRing)) {
        if (!is_key_record(p->records[i])) break;
        budget += p->records[i].req.payload.count;
      }
    }
    if (budget > p->n_bytes_remain) budget = p->n_bytes_remain;
  }
  p->n_bytes_overused_last_slot = 0;
  p->n_bytes_remain -= (uint32_t)budget;
  if (budget > 0) {
    // A packet goes out whole while even one byte of budget is left. A budget of 5,250 sends five
    // packets of 1,200 bytes and ends at -750, so the next slot gets 750 less.
    while (p->n_pkts_remain > 0 && budget >= 1) {
      record &r = p->records[p->index_first_pkt];
      const uint32_t len = r.req.payload.count;
      p->n_pkts_remain--;
      RTC_LOGD(LM_SND_VID, "send pace index %d flush=%d\n", (int)p->index_first_pkt, (int)flush);
      p->xfer_pkt(p->xfer_context, r.stream_id, &r.req, r.is_end_of_frame, r.is_media,
                  (uint8_t)drop, &now);
      if (r.is_end_of_frame) count_frame(p, r.capture_ms, now);
      if (now > r.in_queue_ms) p->delay_ms += now - r.in_queue_ms;
      p->n_pkts_sent++;
      budget -= len;
      // Frees the sent payload now, and leaves the record initialised for the next fill or for
      // destroy.
      kosu_fini_typed_obj(&PVideoData4_struct_type, &r.req);
      kosu_init_typed_obj(&PVideoData4_struct_type, &r.req);
      p->index_first_pkt = (uint16_t)((p->index_first_pkt + 1) % kRing);
    }
    if (budget < 0) {
      // The overshoot leaves the queue's count and is taken off the next slot.
      const int64_t over = -budget;
      p->n_bytes_remain = over >= p->n_bytes_remain ? 0 : p->n_bytes_remain - (uint32_t)over;
      p->n_bytes_overused_last_slot = (int32_t)(over > INT32_MAX ? INT32_MAX : over);
    }
  }
  if (p->n_pkts_remain == 0) p->n_bytes_remain = 0;
  if (flush && (p->n_bytes_remain || p->n_pkts_remain))
    RTC_LOGC(LM_SND_VID, "n_bytes_to_send %u should be zero\n", p->n_bytes_remain);
  RTC_LOGD(LM_SND_VID, "n_bytes_remain %d, n_pkts_remain %d\n", (int)p->n_bytes_remain,
           (int)p->n_pkts_remain);
  // Counting from the planned time keeps the 20 ms rhythm when a call is a little late: due at
  // 1000 and called at 1007, the next slot is 1020. Called at 1100 it is 1100, so missed slots are
  // not made up.
  const kosu_ts_t next = p->next_slot_should_at + VIDEO_PACER_SLOT_MS;
  p->next_slot_should_at = next > now ? next : now;
}

void report(video_paced_sender_t *p, int code, const char *text) {
  if (p->on_error) p->on_error(p->xfer_context, code, text);
}

}  // namespace

extern "C" {

video_paced_sender_t *video_paced_sender_create_with(video_paced_send_f send,
                                                     video_paced_error_f on_error, void *context,
                                                     uint32_t bps,
                                                     const video_paced_sender_config_t *cfg) {
  // on_error may be null, as report checks it; send may not.
  if (!send || !cfg) return nullptr;
  auto *p = static_cast<video_paced_sender_t *>(kosu_calloc(1, sizeof(video_paced_sender_t)));
  if (!p) return nullptr;
  p->xfer_pkt = send;
  p->on_error = on_error;
  p->xfer_context = context;
  p->drop_mode = cfg->drop_mode;
  p->accelerate_key_frame = cfg->accelerate_key_frame;
  p->bandwidth_est = cfg->bandwidth_est;
  // If the ring cannot be allocated, the sender is still returned, with enable false, and sends
  // directly.
  if (cfg->enable) {
    p->records = static_cast<record *>(kosu_calloc(kRing, sizeof(record)));
    if (p->records) {
      for (uint32_t i = 0; i < kRing; i++)
        kosu_init_typed_obj(&PVideoData4_struct_type, &p->records[i].req);
      p->enable = true;
      RTC_LOGN(LM_SND_VID, "pacer is enable\n");
    } else {
      RTC_LOGE(LM_SND_VID, "pacer is cann't enable\n");
    }
  }
  set_rate(p, bps);
  return p;
}

video_paced_sender_t *video_paced_sender_create(video_paced_send_f send,
                                                video_paced_error_f on_error, void *context,
                                                uint32_t bps, bool bandwidth_est) {
  const rtc_global_priv_cfg_t *g = rtc_global_priv_cfg_get();
  video_paced_sender_config_t cfg{};
  // Without a global configuration the pacer and drop mode are on and key-frame acceleration is
  // off.
  cfg.enable = g ? g->pacer_enable : true;
  cfg.drop_mode = g ? g->pacer_drop : true;
  cfg.accelerate_key_frame = g ? g->accelerate_key_frame : false;
  cfg.bandwidth_est = bandwidth_est;
  return video_paced_sender_create_with(send, on_error, context, bps, &cfg);
}

// Packets still queued are released without being sent; flush first if they should go out.
void video_paced_sender_destroy(video_paced_sender_t *p) {
  if (!p) return;
  if (p->records) {
    for (uint32_t i = 0; i < kRing; i++)
      kosu_fini_typed_obj(&PVideoData4_struct_type, &p->records[i].req);
    kosu_free(p->records);
  }
  kosu_free(p);
}

// Packets already queued are drained at the new rate from the next slot on.
void video_paced_sender_update_bw(video_paced_sender_t *p, uint32_t bps) {
  if (p) set_rate(p, bps);
}

uint32_t video_paced_sender_queued(const video_paced_sender_t *p) {
  return p ? p->n_pkts_remain : 0;
}

// Returns 1 when the frame was queued or sent, 0 when it was refused.
uint8_t video_paced_sender_income_frame(video_paced_sender_t *p, kosu_dynamic_bytes_t *pkts,
                                        uint16_t n, rtc_video_snd_frm_info_t *info,
                                        const kosu_ts_t *now_p) {
  if (!p || !info || !now_p || (n > 0 && !pkts)) return 0;
  const kosu_ts_t now = *now_p;
  if (!p->enable) {
    send_direct(p, pkts, n, info, now, true);
    return 1;
  }
  // Later delta frames build on the dropped one, so they are refused until a key frame restarts
  // decoding.
  if (p->drop_mode && p->need_key_frame) {
    if (!info->is_key_frame) return 0;
    p->need_key_frame = false;
  }
  if (n == 0) {
    RTC_LOGE(LM_SND_VID, "pkts num should not be zero\n");
    return 0;
  }
  // >= keeps at least one record free: 400 queued plus 80 new already overflows, since a full ring
  // would have equal indices and look empty.
  if (p->n_pkts_remain + n >= kRing) {
    RTC_LOG_RATELIMITED(LM_SND_VID, RTC_LOG_WARNING, 1000, 5,
                        "Sender flush (n_pkts %u + %u will overflow pace queue %u)\n",
                        p->n_pkts_remain, (unsigned)n, kRing);
    // Only the new delta frame is lost; what is queued stays and keeps its pace.
    if (p->drop_mode && !info->is_key_frame) {
      p->need_key_frame = true;
      return 0;
    }
    slot_send(p, true, p->drop_mode, now);
    // Too large even for an empty ring. It is sent after the flush, so older packets still go
    // first.
    if (n >= kRing) {
      send_direct(p, pkts, n, info, now, false);
      return 1;
    }
    report(p, 300, "pacer-full");
  }
  if (p->n_pkts_remain == 0) {
    p->index_first_pkt = p->index_next_of_last_pkt = 0;
    p->n_bytes_remain = 0;
  }
  const uint32_t med = media_count(info, n);
  uint16_t j = p->index_next_of_last_pkt;
  for (uint16_t i = 0; i < n; i++) {
    record &r = p->records[j];
    kosu_fini_typed_obj(&PVideoData4_struct_type, &r.req);
    p->n_bytes_remain += pkts[i].count;
    fill(&r.req, i, &pkts[i], info);
    // Compared with the frame's own packet count, not with n.
    r.is_end_of_frame = (uint8_t)(i + 1u == info->n_pkts);
    r.is_media = (uint8_t)(i < med);
    r.stream_id = info->stream_id;
    r.will_time_out_at = now + VIDEO_PACER_TIMEOUT_MS;
    r.in_queue_ms = now;
    r.capture_ms = info->capture_ts;
    j = (uint16_t)((j + 1) % kRing);
  }
  p->n_pkts_remain += n;
  p->index_next_of_last_pkt = j;
  return 1;
}

void video_paced_sender_send(video_paced_sender_t *p, const kosu_ts_t *now_p) {
  if (!p || !now_p || !p->enable || p->n_pkts_remain == 0) return;
  const kosu_ts_t now = *now_p;
  const record &head = p->records[p->index_first_pkt];
  // The head is the oldest packet, so testing it covers the queue. Once it has waited too long,
  // everything queued goes out at once.
  if (now >= head.will_time_out_at) {
    RTC_LOG_RATELIMITED(LM_SND_VID, RTC_LOG_WARNING, 1000, 5,
                        "[flush] timeout first_index=%d seq=%u\n", (int)p->index_first_pkt,
                        (unsigned)head.req.header.frame_seq);
    if (now >= p->last_report_overused) {
      p->last_report_overused = now + kReportEveryMs;
      report(p, 300, "pacer-timeout");
    }
    slot_send(p, true, false, now);
  }
  // Returns at once when the flush above has emptied the ring.
  slot_send(p, false, false, now);
}

void video_paced_sender_flush(video_paced_sender_t *p, const kosu_ts_t *now_p) {
  if (!p || !now_p || !p->enable) return;
  slot_send(p, true, p->drop_mode, *now_p);
}

// Average queueing delay in ms since the previous call, as reading resets both counters. Packets
// sent directly are not included.
void video_paced_sender_get_statistics(video_paced_sender_t *p, paced_sender_stats_t *out) {
  if (!p || !out) return;
  out->avg_delay = p->n_pkts_sent ? (int64_t)(p->delay_ms / p->n_pkts_sent) : 0;
  p->delay_ms = 0;
  p->n_pkts_sent = 0;
}

// Average time from capture to a frame's last packet since the previous call; 0 when no frame was
// counted.
void video_paced_sender_get_video_frame_stats(video_paced_sender_t *p, uint32_t *uplink_ms) {
  if (!p || !uplink_ms) return;
  *uplink_ms =
      p->video_frame_process_total_cost_ms / (p->video_frames_total ? p->video_frames_total : 1);
  p->video_frame_process_total_cost_ms = 0;
  p->video_frames_total = 0;
}

}  // extern "C"
