// The adaptive sequence loss algorithm: a packet is lost when enough later packets were
// acknowledged, or when it is older than about two round trips; spurious losses tune the
// reordering threshold.
#include "bex_loss_detection.h"

#include <algorithm>

#include "bex_packet_number.h"
#include "kosu_mm.h"
#include "rtc_log.h"

// Decides which packets in flight are lost and adapts how much reordering it tolerates. Callers go
// through the function table that loss_detection_create fills. A detection pass walks the
// sent-packet queue, marks losses in the stream and leaves a timeout for the first packet it
// cannot yet judge. Reports of spurious losses feed a ratio that moves the reordering threshold
// between its bounds, and the next pass uses the new threshold.
typedef adaptive_sequence_loss_algorithm_t asl_t;

// The cast works because super is the first member, so both pointers share one address.
static asl_t *asl(const loss_detection_interface_t *s) {
  return (asl_t *)(void *)const_cast<loss_detection_interface_t *>(s);
}

static void asl_destroy(loss_detection_interface_t *s) { kosu_free(asl(s)); }

static bool asl_detect(loss_detection_interface_t *self, outgoing_pkt_stream_t *stream,
                       const kosu_ts_t *now, const rtt_stats_t *rtt, uint32_t detect_end,
                       int64_t hint) {
  if (!self || !stream || !rtt || !now) return false;
  asl_t *a = asl(self);
  int64_t delay = hint;
  int64_t max_rtt = std::max(rtt->latest_rtt_, rtt_stats_smoothed_or_initial_rtt(rtt));
  bool computed = hint < 0;
  // A negative hint asks for the delay to be computed here. With a caller's hint, the stored
  // timeout is left as it was.
  if (computed) {
    a->loss_detection_timeout_ = 0;
    float d = std::min((float)a->max_loss_delay_,
                       2.0f * (float)max_rtt + 0.5f * (float)rtt->mean_deviation_);
    // For a max_rtt of 50 and a deviation of 10 this gives 2 * 50 + 5 = 105 ms, unless
    // max_loss_delay_ is smaller. The result is never below 5 ms.
    delay = std::max<int64_t>(5, (int64_t)d);
  }
  uint32_t largest = stream->largest_acked_;
  // With nothing in flight, first below equals n, the loop is skipped and a computed pass ends
  // with no timeout.
  uint32_t n = circular_deque_size(&stream->queue_);
  // Everything before the oldest packet in flight is settled: start there.
  uint32_t first =
      stream->start_inflight_seq_ == PKT_NUM_NONE || stream->start_packet_seq_ == PKT_NUM_NONE
          ? n
          : pkt_num_minus_pkt_num(stream->start_inflight_seq_, stream->start_packet_seq_);
  for (uint32_t i = first; i < n; i++) {
    pkt_trans_info_t *r = *(pkt_trans_info_t **)circular_deque_at(&stream->queue_, i);
    if (r->state != kInflight) continue;
    if (pkt_num_greater(r->pkt_no, detect_end)) {
      RTC_LOGD(LM_BEX, "Detect end pkt no[%u]\n", detect_end);
      break;
    }
    // With a threshold of 1, packet 10 is lost once 12 is acknowledged, but not at 11, since 10 +
    // 1 must be strictly less than the largest.
    if (largest != PKT_NUM_NONE &&
        pkt_num_less(pkt_num_plus_delta(r->pkt_no, (uint32_t)a->reordering_threshold_), largest)) {
      RTC_LOGD(LM_BEX, "Lost packet number[%u], largest acked[%u]\n", r->pkt_no, largest);
      outgoing_pkt_stream_mark_as_lost(stream, r->pkt_no);
      continue;
    }
    int64_t spent = (int64_t)(*now - r->sent_time);
    if (spent > delay) {
      RTC_LOGD(LM_BEX,
               "Lost packet number[%u], expired in %llu ms, time spent %llu ms, max rtt[%llu]\n",
               r->pkt_no, (unsigned long long)delay, (unsigned long long)spent,
               (unsigned long long)max_rtt);
      outgoing_pkt_stream_mark_as_lost(stream, r->pkt_no);
      continue;
    }
    // A timeout is kept only if a later packet was already acknowledged; otherwise the
    // retransmission manager can fall back to its probe timeout. Sent at 1000 with a delay of 105,
    // the packet gets 1109, just past the point where spent exceeds delay.
    if (computed && largest != PKT_NUM_NONE && pkt_num_less(r->pkt_no, largest))
      a->loss_detection_timeout_ = r->sent_time + (kosu_ts_t)delay + 4;
    // Stop at the first undecided packet: those behind it have higher numbers and were sent later,
    // so they are no closer to being lost.
    break;
  }
  return true;
}

static void asl_spurious(loss_detection_interface_t *self, outgoing_pkt_stream_t *,
                         const rtt_stats_t *rtt, kosu_ts_t ack_receive_time,
                         kosu_ts_t packet_sent_time, uint32_t packet_number) {
  if (!self || !rtt) return;
  asl_t *a = asl(self);
  // The first report just sets the base from which packets are counted.
  if (a->last_adjust_reordering_threshold_ == PKT_NUM_NONE) {
    a->last_adjust_reordering_threshold_ = packet_number;
    return;
  }
  if (packet_number <= a->last_adjust_reordering_threshold_) {
    RTC_LOGD(LM_BEX, "Packet number[%u], threshold[%u]\n", packet_number,
             a->last_adjust_reordering_threshold_);
    return;
  }
  int64_t r = (int64_t)(ack_receive_time - packet_sent_time);
  // An acknowledgement this late points to delay rather than reordering, so it must not raise the
  // threshold.
  if (r > 3 * std::max(rtt->latest_rtt_, rtt->smoothed_rtt_)) {
    RTC_LOGD(LM_BEX, "Not because of packet reorder\n");
    return;
  }
  a->spurious_lost_count_++;
  uint32_t total = packet_number - a->last_adjust_reordering_threshold_;
  // Under 300 packets the ratio is too coarse to act on; the count keeps growing meanwhile.
  if (total < 300) return;
  float ratio = (float)a->spurious_lost_count_ / (float)total;
  RTC_LOGD(LM_BEX,
           "Spurious ratio[%.2f], total_sent[%zu], spurious_lost_count[%zu], "
           "reordering_threshold[%zu]\n",
           (double)ratio, (size_t)total, a->spurious_lost_count_, a->reordering_threshold_);
  bool restart = false;
  // For example, 4 spurious losses in 300 packets give 0.013, so one more packet of reordering is
  // tolerated, up to the maximum.
  if (ratio > 0.01f) {
    if (a->reordering_threshold_ < a->max_reordering_threshold_) a->reordering_threshold_++;
    restart = true;
    RTC_LOGD(LM_BEX, "Spurious lost too much[%.2f], adjust reordering_threshold[%zu]\n",
             (double)ratio, a->reordering_threshold_);
  } else if (total > 900 && ratio < 0.001f) {
    // The count is at least 1 here, so the ratio falls below 0.001 only once total passes 1000.
    if (a->reordering_threshold_ > a->min_reordering_threshold_) a->reordering_threshold_--;
    restart = true;
    RTC_LOGD(LM_BEX, "Spurious lost little[%.2f], adjust reordering threshold[%zu]\n",
             (double)ratio, a->reordering_threshold_);
  }
  // A ratio between the limits keeps the threshold, but after 1500 packets counting restarts so
  // that old history does not dilute new losses.
  if (restart || total > 1500) {
    a->last_adjust_reordering_threshold_ = packet_number;
    a->spurious_lost_count_ = 0;
  }
}

static kosu_ts_t asl_timeout(const loss_detection_interface_t *self) {
  return self ? asl(self)->loss_detection_timeout_ : 0;
}

static void asl_set_from_config(loss_detection_interface_t *self, const bex_config_t *cfg) {
  if (!self || !cfg) return;
  asl_t *a = asl(self);
  // Bounds that cross would let the threshold walk out of both.
  size_t lo = cfg->min_reordering_threshold.is_set ? cfg->min_reordering_threshold.value
                                                   : a->min_reordering_threshold_;
  size_t hi = cfg->max_reordering_threshold.is_set ? cfg->max_reordering_threshold.value
                                                   : a->max_reordering_threshold_;
  // A minimum of 5 against a current maximum of 3 is dropped whole, leaving the old bounds and
  // threshold in place.
  if (lo > hi) return;
  a->min_reordering_threshold_ = lo;
  a->max_reordering_threshold_ = hi;
  // The current threshold may lie outside the new bounds, so pull it in at once.
  a->reordering_threshold_ = std::clamp(a->reordering_threshold_, lo, hi);
}

loss_detection_interface_t *loss_detection_create(loss_detection_type_e type, void *context,
                                                  int64_t max_loss_delay) {
  // Other types yield null, which loss_detection_destroy and retrans_manager_mode both accept.
  if (type != kAdaptiveSequence) return nullptr;
  asl_t *a = (asl_t *)kosu_calloc(1, sizeof(*a));
  a->super = {kAdaptiveSequence, asl_destroy, asl_detect,
              asl_spurious,      asl_timeout, asl_set_from_config};
  a->context_ = context;
  a->max_loss_delay_ = max_loss_delay;
  a->reordering_threshold_ = 1;
  a->min_reordering_threshold_ = 1;
  a->max_reordering_threshold_ = 3;
  a->last_adjust_reordering_threshold_ = PKT_NUM_NONE;
  return &a->super;
}

void loss_detection_destroy(loss_detection_interface_t *algorithm) {
  if (algorithm && algorithm->destroy) algorithm->destroy(algorithm);
}
