// The retransmission deadline: the loss algorithm's time-out when it has one, else a probe
// time-out after the last packet in flight that backs off by 1.5 per expiry up to 600 ms.
#include "bex_retransmission_manager.h"

#include <algorithm>

#include "bex_ack_frame.h"
#include "kosu_mm.h"
#include "rtc_log.h"

// Keeps one deadline per manager and acts when it passes. Sent packets and acknowledgements
// recompute it from the loss algorithm's timeout or from the RTT statistics; a periodic check
// compares it with the clock and calls the matching delegate. A probe expiry also grants a budget
// of probe packets, and the deadline stays off until sending has used that budget up. An
// acknowledgement that yields an RTT sample clears the backoff.
retransmission_manager_t *retrans_manager_create(const retransmission_manager_config_t *cfg) {
  if (!cfg) return nullptr;
  retransmission_manager_t *m = (retransmission_manager_t *)kosu_calloc(1, sizeof(*m));
  m->context = cfg->context;
  m->delegate_ = cfg->delegate;
  m->connection_stats_ = cfg->stats;
  m->outgoing_packet_stream_ = cfg->outgoing_pkt_stream;
  m->rtt_stats_ = rtt_stats_create();
  // The setter rejects values of 0 or less and would keep its own default of 100, so 1 is passed
  // instead.
  rtt_stats_set_initial_rtt_ms(m->rtt_stats_, cfg->initial_rtt > 0 ? cfg->initial_rtt : 1);
  m->pto_enable_ = true;
  m->max_probe_packets_per_pto_ = 2;
  m->pto_delay_multiplier_ = 1.0f;
  return m;
}

// Frees the RTT statistics, which the manager created, and itself. The loss algorithm, packet
// stream and connection statistics are not freed here.
void retrans_manager_destroy(retransmission_manager_t *m) {
  if (!m) return;
  rtt_stats_destroy(m->rtt_stats_);
  kosu_free(m);
}

void retrans_manager_set_loss_algorithm(retransmission_manager_t *m,
                                        loss_detection_interface_t *a) {
  if (m) m->loss_algorithm_ = a;
}

// A nonzero timeout from the loss algorithm takes precedence over the probe timeout.
retransmission_timeout_mode_t retrans_manager_mode(const retransmission_manager_t *m) {
  if (m->loss_algorithm_ && m->loss_algorithm_->get_loss_timeout(m->loss_algorithm_))
    return kLossMode;
  return m->pto_enable_ ? kPtoMode : kLossMode;
}

int64_t retrans_manager_pto_delay(const retransmission_manager_t *m) {
  const rtt_stats_t *r = m->rtt_stats_;
  int64_t d =
      std::max(r->latest_rtt_, rtt_stats_smoothed_or_initial_rtt(r) +
                                   std::max<int64_t>(r->mean_deviation_, PTO_MIN_DEVIATION_MS));
  // With a smoothed RTT of 100, a deviation of 10 and a latest RTT of 90, d is 100 + 20 = 120.
  // Successive expiries give 180, 270 and 405 ms, then the 600 ms cap.
  float pto = std::min((float)d * m->pto_delay_multiplier_, (float)PTO_MAX_MS);
  return (int64_t)pto;
}

static void recompute(retransmission_manager_t *m, kosu_ts_t now) {
  outgoing_pkt_stream_t *out = m->outgoing_packet_stream_;
  // While probes are still owed no deadline runs, so a second expiry cannot come before they are
  // sent.
  if (!out || out->bytes_in_flight_ == 0 || m->probe_packet_budget_count_ > 0) {
    RTC_LOGD(LM_BEX, "No packets in flight or have already queued a tlp transmission\n");
    m->retransmission_time_ = 0;
    return;
  }
  // Both modes keep the deadline at least 2 ms ahead, even when the computed time has already
  // passed.
  if (retrans_manager_mode(m) == kPtoMode)
    m->retransmission_time_ = std::max<kosu_ts_t>(
        now + 2, out->last_inflight_packet_sent_time_ + (kosu_ts_t)retrans_manager_pto_delay(m));
  else
    m->retransmission_time_ =
        std::max<kosu_ts_t>(now + 2, m->loss_algorithm_->get_loss_timeout(m->loss_algorithm_));
}

void retrans_manager_on_packet_sent(retransmission_manager_t *m, bool is_retransmittable,
                                    const kosu_ts_t *now) {
  if (!m || !now) return;
  // Count down before recomputing, or the last probe would still see a budget and leave the
  // deadline off. The packet must already be in the stream's bytes in flight for the same reason.
  if (m->probe_packet_budget_count_ > 0) m->probe_packet_budget_count_--;
  if (!is_retransmittable) return;
  recompute(m, *now);
  RTC_LOGD(LM_BEX, "on packet sent, mode[%d], delay[%llu], time[%llu]\n",
           (int)retrans_manager_mode(m), (unsigned long long)retrans_manager_pto_delay(m),
           (unsigned long long)m->retransmission_time_);
}

bool retrans_manager_on_ack_frames(retransmission_manager_t *m, const rtc_list_t *ack_frames,
                                   const kosu_ts_t *now) {
  if (!m || !ack_frames || !now) return false;
  bool found = false;
  const struct list_head *pos;
  list_for_each(pos, &ack_frames->head) {
    const ack_frame_t *f = list_entry(pos, ack_frame_t, node);
    pkt_num_t largest = ack_frame_largest_observed(f);
    // The send time comes from the stream's record, so this has to run before acknowledged packets
    // are removed from it. A frame without a record gives no sample.
    pkt_trans_info_t *r = outgoing_pkt_stream_get_trans_info(m->outgoing_packet_stream_, largest);
    if (!r) {
      RTC_LOGW(LM_BEX, "Get trans info failed\n");
      continue;
    }
    int64_t send_delta = (int64_t)(*now - r->sent_time);
    RTC_LOGD(LM_BEX, "Sent packet num[%u], send_delta[%llu], ack_delay[%llu]\n", largest,
             (unsigned long long)send_delta, (unsigned long long)f->ack_delay_);
    rtt_stats_update_rtt(m->rtt_stats_, send_delta, f->ack_delay_, now);
    found = true;
  }
  recompute(m, *now);
  if (found) {
    RTC_LOGD(LM_BEX, "Reset all retransmit counters any time a new packet is acked\n");
    m->consecutive_pto_count_ = 0;
    m->pto_delay_multiplier_ = 1.0f;
  }
  return found;
}

void retrans_manager_check_retransmission_timeout(retransmission_manager_t *m,
                                                  const kosu_ts_t *now) {
  if (!m || !now) return;
  if (!m->retransmission_time_) {
    RTC_LOGD(LM_BEX, "Retransmission time is uninitialized\n");
    return;
  }
  // The deadline itself does not count as expired; the clock must be past it.
  if (*now <= m->retransmission_time_) return;
  // Clear it before the delegate runs, so that a deadline set by packets sent from the callback
  // can be told from the old one at the end.
  m->retransmission_time_ = 0;
  if (!m->outgoing_packet_stream_ || !m->outgoing_packet_stream_->bytes_in_flight_) {
    RTC_LOGD(LM_BEX, "No packets in flight, clear retransmission_time\n");
    return;
  }
  if (retrans_manager_mode(m) == kPtoMode) {
    m->consecutive_pto_count_++;
    m->pto_delay_multiplier_ *= 1.5f;
    // Granted before the callback, because any packet sent there already draws on it through
    // retrans_manager_on_packet_sent.
    m->probe_packet_budget_count_ = m->max_probe_packets_per_pto_;
    if (m->delegate_.on_tail_loss_probe_timeout)
      m->delegate_.on_tail_loss_probe_timeout(m->context, m->consecutive_pto_count_,
                                              m->max_probe_packets_per_pto_, now);
  } else if (m->delegate_.on_normal_loss_timeout) {
    m->delegate_.on_normal_loss_timeout(m->context, now);
  }
  // Keep a deadline the callback has set; otherwise work one out from the state it left.
  if (!m->retransmission_time_) recompute(m, *now);
}
