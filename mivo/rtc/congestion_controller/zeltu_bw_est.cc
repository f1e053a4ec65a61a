// Bandwidth estimator state: creation and resets, rate bounds, feedback intake and outputs.
#include "zeltu_bw_est.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "rsfec.h"
#include "rtc_log.h"

namespace {

// Turns back-channel reports about sent video into round-trip, loss and bandwidth figures, and
// hands out the target rate. ZeltuBwEst_SetSentFrameInfo stores send times;
// ZeltuBwEst_SetFeedbackMsg checks a message's framing and passes the body to good_bad_intake,
// which times a frame against those send times, or to bandwidth_intake, which reads the rate and
// the tagged loss fields. Both write into the one BackChannel record that the estimator owns, and
// ZeltuBwEst_GetNetworkParameters reads from it. Create must come first, and a frame's send time
// must be stored before the feedback that names it.
constexpr uint8_t kSignature = 0xAA;
constexpr uint8_t kVersion1Mark = 0xA0;
constexpr uint8_t kTypeBandwidth = 4;
constexpr uint8_t kTypeGoodBadPn = 8;
constexpr size_t kHeaderLen = 5;
constexpr size_t kHeaderLenV1Bandwidth = 3;
constexpr size_t kGoodBadFixedLen = 5;  // n and the first frame number
// Doubles as "nothing measured yet" for the minima and as the ceiling for one sample. Sixteen such
// samples sum to 1,599,984, so the ring's int32_t total cannot overflow.
constexpr int32_t kNoRtt = 99999;
constexpr int32_t kIndicatorLimit = 1 << 24;  // ms; far beyond any real queue

uint16_t be16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
// Values above 1 (the top bit set) are no fraction: taken as 1.
double fraction(const uint8_t *p) { return std::min(be16(p) / 32768.0, 1.0); }

// The loss averages: faster up than down.
double average_loss(double avg, double l) {
  // A rise weighs the new value 3/8, a fall only 1/8: from 0.1 a loss of 0.5 gives 0.25, while
  // from 0.5 a loss of 0.1 gives 0.45.
  return l >= avg ? (5 * avg + 3 * l) / 8 : (7 * avg + l) / 8;
}

// Feeds one round trip r, measured at time at, into two stores: a 16-slot ring behind the
// averages, kept in both modes, and a longer timed history that is kept only for the delay-based
// controller.
void take_rtt_sample(ZeltuBwEst *self, int64_t at, int32_t r) {
  BackChannel *bc = self->bc;
  bc->current_round_trip_delay = r;
  // Zero stands for "unset" here, so the first sample has to seed the minimum; otherwise std::min
  // would hold it at 0.
  if (bc->init_rtt_min == 0) bc->init_rtt_min = r;
  bc->current_round_trip_delay_max = std::max(bc->current_round_trip_delay_max, r);
  // The init extremes cover the start phase only. A soft reset puts the counter at 1, and they
  // freeze once it is below -1.
  if (bc->first_time_in_check_bandwidth >= -1) {
    bc->init_rtt_min = std::min(bc->init_rtt_min, r);
    bc->init_rtt_max = std::max(bc->init_rtt_max, r);
  }
  int32_t pos = bc->round_trip_pos;
  RTC_LOGD(LM_BWE, "current_round_trip_delay= %d = (%lld - %lld), pos=%u = (%u & %u)\n", r,
           (long long)at, (long long)(at - r), (unsigned)((pos + 1) & 15), (unsigned)(pos + 1),
           15u);
  // The sum is kept by swapping the slot's old value for the new one, so it must run before the
  // slot is overwritten. Unused slots are 0, which makes the first lap plain addition.
  bc->total_round_trip_delay += r - bc->round_trip_delay[pos];
  bc->round_trip_delay[pos] = r;
  bc->round_trip_pos = (pos + 1) % kBcRttRingLen;
  if (bc->round_trip_count < kBcRttRingLen) bc->round_trip_count++;
  // Averages wait for a full ring. Until then avg_round_trip_delay stays 0, which later steps take
  // as "no average yet".
  if (bc->round_trip_count >= kBcRttRingLen) {
    int32_t avg = bc->total_round_trip_delay / kBcRttRingLen;
    // -1 is the soft reset's mark for "no average so far": the first full ring seeds all four
    // values at once, and later ones only lower the local minima.
    if (bc->global_round_trip_delay == -1) {
      bc->global_round_trip_delay = bc->local_minimal_RTD = bc->local_minimal_RTD_live =
          bc->avg_round_trip_delay = avg;
    } else {
      bc->avg_round_trip_delay = avg;
      bc->local_minimal_RTD = std::min(bc->local_minimal_RTD, avg);
      bc->local_minimal_RTD_live = std::min(bc->local_minimal_RTD_live, avg);
    }
    bc->local_minimal_RTD = std::clamp(bc->local_minimal_RTD, 15, 800);
    bc->local_minimal_RTD_live = std::clamp(bc->local_minimal_RTD_live, 15, 800);
    // Half the new average and half the old value: 200 with a new average of 100 becomes 150.
    bc->global_round_trip_delay = (avg + bc->global_round_trip_delay) / 2;
  }
  // Moves a tenth of the way to the latest deviation and drops the fraction: with an average of
  // 100, r = 120 and an old value of 10, the result is 2 + 9 = 11.
  bc->var_rtt = (int32_t)(abs(r - bc->avg_round_trip_delay) * 0.1f + bc->var_rtt * 0.9f);
  RTC_LOGD(LM_BWE, "crtt(%u) artt(%u) grtt(%u) varrtt(%u) min(%u)\n", (unsigned)r,
           (unsigned)bc->avg_round_trip_delay, (unsigned)bc->global_round_trip_delay,
           (unsigned)bc->var_rtt, (unsigned)bc->local_minimal_RTD);
  // Before the ring is full the mean of the samples so far stands in. The count was raised above,
  // so the division never sees 0.
  int32_t a = bc->avg_round_trip_delay;
  if (a == 0) a = bc->total_round_trip_delay / bc->round_trip_count;
  if (bc->avg_rtt_min == 0) bc->avg_rtt_min = a;
  bc->avg_rtt_min = std::min(bc->avg_rtt_min, a);
  // A spike must pass both tests: with an average of 100 it must exceed 600 ms, with an average of
  // 200 it must exceed 800 ms.
  if (bc->round_trip_count >= kBcRttRingLen && r > 600 && r > 4 * bc->avg_round_trip_delay) {
    bc->b_bandwidth_send = true;
    RTC_LOGI(LM_BWE, "need_change_br\n");
  }
  if (!self->enableCopaCongestionControl) return;

  // times and rtts are parallel arrays, so both indices and both counts must move together. When
  // the history is full, the new sample replaces the oldest.
  bc->times[bc->timeIndex] = at;
  bc->rtts[bc->rttIndex] = r;
  bc->timeIndex = (bc->timeIndex + 1) % kBcRttHistoryLen;
  bc->rttIndex = (bc->rttIndex + 1) % kBcRttHistoryLen;
  if (bc->timeCount < kBcRttHistoryLen) bc->timeCount++;
  if (bc->rttCount < kBcRttHistoryLen) bc->rttCount++;
  if (r < bc->baseRtt) bc->baseRtt = r;
  // srtt is a windowed minimum, not a smoothed mean. It drops at once with a lower sample but can
  // rise only in the recomputation below.
  if (bc->srtt == 0) {
    bc->srtt = r;
    bc->lastCalculationTime = (uint32_t)at;
  } else {
    bc->srtt = std::min(bc->srtt, r);
  }
  // After more than 5 s, srtt is rebuilt as the lowest non-zero sample of the last 5000 ms, so
  // that an old low value stops holding it down.
  if (at > (int64_t)bc->lastCalculationTime + 5000) {
    int32_t best = 0;
    // The walk starts at the oldest sample. Adding the length keeps the index from going negative:
    // timeIndex 5 with 10 samples starts at 595.
    for (int32_t k = 0, i = (bc->timeIndex - bc->timeCount + kBcRttHistoryLen) % kBcRttHistoryLen;
         k < bc->timeCount; k++, i = (i + 1) % kBcRttHistoryLen) {
      if (bc->rtts[i] != 0 && bc->times[i] >= at - 5000 && (best == 0 || bc->rtts[i] < best))
        best = bc->rtts[i];
    }
    if (best != 0) bc->srtt = best;
    bc->lastCalculationTime = (uint32_t)at;
    RTC_LOGD(LM_BWE,
             "[RTT Measurement] uid %u update srtt: srtt = %d, lastCalculationTime: %d "
             "currentTime: %u. \n",
             self->uid, bc->srtt, (int)bc->lastCalculationTime, (unsigned)at);
  }
  int32_t prev_min = bc->curMinRtt;
  // Holds the latest sample, capped at kNoRtt, rather than a running minimum.
  bc->curMinRtt = std::min(r, kNoRtt);
  RTC_LOGD(LM_BWE,
           "[RTT Measurement] uid %u curRtt = %d, curMinRtt = %d, prevMinRtt = %d, srtt = %d, "
           "baseRtt: %d send bandwidth: %d.\n",
           self->uid, r, bc->curMinRtt, prev_min, bc->srtt, bc->baseRtt, (int)bc->bandwidth_send);
  // Trim samples older than maxTime, oldest first.
  bool base_gone = false;
  uint32_t limit = (uint32_t)(at - bc->maxTime);
  int32_t i = (bc->timeIndex - bc->timeCount + kBcRttHistoryLen) % kBcRttHistoryLen;
  // Samples lie in arrival order, so the loop can stop at the first one young enough. Dropped
  // slots are zeroed because the rescan below takes 0 as empty.
  while (bc->timeCount > 0 && (uint32_t)bc->times[i] < limit) {
    if (bc->rtts[i] <= bc->baseRtt) base_gone = true;
    bc->times[i] = 0;
    bc->rtts[i] = 0;
    bc->timeCount--;
    if (bc->rttCount > 0) bc->rttCount--;
    i = (i + 1) % kBcRttHistoryLen;
  }
  // A full rescan is needed only if a dropped sample was at or below the base. With no sample
  // left, baseRtt stays at kNoRtt, and the next smaller round trip replaces it.
  if (base_gone) {
    bc->baseRtt = kNoRtt;
    for (int32_t k = 0; k < kBcRttHistoryLen; k++)
      if (bc->rtts[k] != 0 && bc->rtts[k] < bc->baseRtt) bc->baseRtt = bc->rtts[k];
  }
}

// Reads a run of per-frame flags: a count byte, a big-endian first frame number, then one bit per
// frame. The newest flagged frame yields the round trip. With first = 100, n = 10 and the last set
// flag at j = 6, frame 106's send time is used and the run ends at frame 109. The caller has
// already checked the length.
void good_bad_intake(ZeltuBwEst *self, int64_t at, const uint8_t *body, size_t, bool v1) {
  BackChannel *bc = self->bc;
  bc->get_good_bad_inf_send_bk = true;
  if (v1) {
    RTC_LOGE(LM_BWE, "should now enter!!!\n");
  } else {
    uint32_t n = body[0];
    uint32_t first = be32(body + 1);
    const uint8_t *bits = body + kGoodBadFixedLen;
    // A run that starts before the last processed frame is late and is not timed. More than 45
    // frames behind, or ahead of the last sent frame, means the two sides no longer agree on
    // numbering, and the record starts over.
    if (bc->prev_processed_end_frame_number > first) {
      RTC_LOGI(LM_BWE, "late bad pic\n");
      if (bc->prev_processed_end_frame_number - first > 45 ||
          (self->current_frn_ > 0 && first > (uint32_t)self->current_frn_))
        BackChannel_SoftReset(bc);
    } else {
      bc->start_frame_number_send = first;
      // The caller checked that the n flags are present.
      int64_t newest = -1;
      // The position is back at 0 after each intake and n fits in a byte, so a run stays well
      // within the 1024 entries.
      if (n + bc->position_in_good_bad_info_buffer <= kBcGoodBadBufferLen) {
        for (uint32_t j = 0; j < n; j++) {
          // The first frame is the top bit of the first byte: j = 10 reads bit 5 of byte 1.
          uint32_t flag = (bits[j >> 3] >> (7 - (j & 7))) & 1u;
          bc->good_bad_info_buffer[bc->position_in_good_bad_info_buffer + j] = flag;
          if (flag) newest = j;
        }
        bc->position_in_good_bad_info_buffer += n;
        bc->last_good_bad_info_received_time = at;
      }
      if (newest >= 0) {
        // Must use the same modulo as ZeltuBwEst_SetSentFrameInfo. A 0 in the slot means no send
        // time was stored, and then no sample is taken.
        int64_t t = self->frame_time_stamp_[(first + (uint32_t)newest) % kBwEstFrameTimes];
        if (t != 0) {
          bc->last_good_bad_pic_sent_time = t;
          bc->has_update_rtt = true;
          // A send time from long ago (a stale slot) must not overflow the ring's sum.
          take_rtt_sample(self, at, at > t ? (int32_t)std::min<int64_t>(at - t, kNoRtt) : 0);
        }
      }
    }
  }
  // One past the run's last frame. It is 0 after a soft reset, and subtracting 1 would then wrap
  // the unsigned number to its maximum and make later runs look late.
  uint32_t end = bc->start_frame_number_send + bc->position_in_good_bad_info_buffer;
  if (end != 0) bc->prev_processed_end_frame_number = end - 1;
  bc->position_in_good_bad_info_buffer = 0;
  bc->last_good_bad_msg_time = at;
  bc->bcm_active = true;
}

// Reads the bandwidth, then a chain of tagged fields. A field carries no length of its own, so
// each case must advance p and len by exactly its size, and an unknown tag ends the loop because
// nothing says where the next one starts. Values read before a cut-off field are kept.
void bandwidth_intake(ZeltuBwEst *self, int64_t at, const uint8_t *p, size_t len, bool v1) {
  BackChannel *bc = self->bc;
  if (v1) {
    uint16_t ts = be16(p);
    // A repeated report is dropped so that its loss is not averaged twice. With bandwidth_send
    // still 0 nothing has been taken yet, so a first report stamped 0 gets through.
    if (ts == bc->bwe_report_ts && bc->bandwidth_send != 0) return;
    bc->bwe_report_ts = ts;
    p += 2;
    len -= 2;
  }
  bc->bandwidth_send = be16(p);
  p += 2;
  len -= 2;
  bool after_fec = false, role = false;
  // Too short for a loss field: no tag is read, the after-FEC losses become 0 and the role falls
  // back to 1 below.
  if (len < 3) {
    bc->packet_loss_rate_after_fec_send = bc->average_packet_loss_rate_after_fec = 0;
    after_fec = true;  // already cleared
  }
  bool done = len < 3;
  while (!done && len > 0) {
    // Version 0 keeps the tag in the upper seven bits, version 1 uses the whole byte: 0x0A in
    // version 0 is tag 5.
    uint8_t tag = v1 ? p[0] : (uint8_t)(p[0] >> 1);
    switch (tag) {
      case 5: {
        if (len < 3) {
          done = true;
          break;
        }
        double l = fraction(p + 1);
        bc->packet_loss_rate_send = l;
        bc->average_packet_loss_rate = average_loss(bc->average_packet_loss_rate, l);
        double a = bc->average_packet_loss_rate, s = bc->average_packet_loss_rate_smooth;
        // Smooths the average a second time, again faster up than down. From zero, a loss of
        // 0x4000 is 0.5, the average becomes 0.1875 and this value 0.09375.
        bc->average_packet_loss_rate_smooth = a >= s ? 0.5f * s + 0.5f * a : 0.7f * s + 0.3f * a;
        if (bc->first_time_in_check_bandwidth >= -1)
          bc->init_loss_max = std::max(bc->init_loss_max, l);
        p += 3;
        len -= 3;
        break;
      }
      case 15: {
        if (len < 3) {
          done = true;
          break;
        }
        double t = fraction(p + 1);
        bc->packet_loss_rate_after_fec_send = t;
        // A residual loss of 1% or less clears the average at once instead of letting it decay.
        bc->average_packet_loss_rate_after_fec =
            t <= 0.01 ? 0 : average_loss(bc->average_packet_loss_rate_after_fec, t);
        after_fec = true;
        p += 3;
        len -= 3;
        break;
      }
      case 6:
        if (len < 4) {
          done = true;
          break;
        }
        bc->max_burst_send = p[1];
        bc->most_often_burst_send = p[2];
        bc->most_often_burst_count_send = p[3];
        p += 4;
        len -= 4;
        break;
      case 7:
        if (len < 9) {
          done = true;
          break;
        }
        // Both numbers are sent offset by 0x80000000, but the accumulated one has its sign turned
        // round: raw 0x80000064 gives 100 here, while the accumulated field needs 0x7FFFFF9C for
        // 100.
        bc->indicator_send = (int32_t)(be32(p + 1) - 0x80000000u);
        // Bounded so that differences with the baseline stay in range.
        bc->accumulated_indicator_send = (int32_t)std::clamp<int64_t>(
            0x80000000LL - be32(p + 5), -kIndicatorLimit, kIndicatorLimit);
        // The lowest value seen since the soft reset, which starts it at 0. The reported jitter is
        // the distance above it, hence never negative.
        bc->accumulated_indicator_base_send =
            std::min(bc->accumulated_indicator_base_send, bc->accumulated_indicator_send);
        p += 9;
        len -= 9;
        break;
      case 13:
        if (len < 2) {
          done = true;
          break;
        }
        bc->client_role = p[1] > 3 ? 1 : p[1];
        role = true;
        p += 2;
        len -= 2;
        break;
      // Ends the loop whether or not the value is present, so fields placed after this one are not
      // read.
      case 16:
        if (len >= 3) bc->burst_loss_rate = fraction(p + 1);
        done = true;
        break;
      case 17:
        if (len >= 7) {
          bc->plain_loss_rate_fd_ = fraction(p + 1);
          bc->after_arq_loss_rate_fd_ = fraction(p + 3);
          bc->after_fec_loss_rate_fd_ = fraction(p + 5);
          RTC_LOGD(LM_BWE, "lr:%.3f, lr_ARQ:%.3f, lr_FEC:%.3f\n", bc->plain_loss_rate_fd_,
                   bc->after_arq_loss_rate_fd_, bc->after_fec_loss_rate_fd_);
          // Counts as an after-FEC report, which keeps the clearing after the loop from wiping the
          // values of tag 15.
          after_fec = true;
          p += 7;
          len -= 7;
        } else {
          p += 1;
          len -= 1;
        }
        break;
      default:
        done = true;
        break;
    }
  }
  // A report without after-FEC figures means zero, not "as before"; a missing role likewise means
  // 1.
  if (!after_fec) bc->packet_loss_rate_after_fec_send = bc->average_packet_loss_rate_after_fec = 0;
  if (!role) bc->client_role = 1;
  bc->last_bwe_msg_time = at;
  bc->bwe_active = true;
  bc->b_bandwidth_send = true;
  RTC_LOGD(LM_BWE,
           "[%s] [BCM-BandWidth] uid=%u bandwidth=%u loss %lf loss_avg %lf loss_smo %lf loss_fec "
           "%lf loss_fec_avg %lf\n",
           "bwe", self->uid, bc->bandwidth_send, bc->packet_loss_rate_send,
           bc->average_packet_loss_rate, bc->average_packet_loss_rate_smooth,
           bc->packet_loss_rate_after_fec_send, bc->average_packet_loss_rate_after_fec);
}

}  // namespace

extern "C" {

// Saves the fields that must outlive the reset, wipes the record and puts them back. A new field
// that has to survive needs both a save and a restore; one whose empty value is not 0 needs a line
// in the last block.
void BackChannel_SoftReset(BackChannel *bc) {
  if (!bc) {
    RTC_CHECK_LOG("bc");
    return;
  }
  RTC_LOGN(LM_BWE, "BackChannel_SoftReset\n");
  // Kept across a soft reset: the estimate, the activity and the reported flags.
  uint32_t uid = bc->uid;
  // The pointer must be carried over: after the wipe it would be lost, and the next flag intake
  // would write through null.
  uint32_t *buf = bc->good_bad_info_buffer;
  uint32_t max_video_bandwidth = bc->max_video_bandwidth;
  int32_t prev_est_bw = bc->prev_est_bw, prev_target_send_br = bc->prev_target_send_br;
  uint32_t target_bitrate = bc->target_bitrate;
  int32_t target_send_bitrate = bc->target_send_bitrate;
  bool bcm_active = bc->bcm_active, bwe_active = bc->bwe_active;
  int64_t last_gb = bc->last_good_bad_msg_time, last_bwe = bc->last_bwe_msg_time;
  int64_t last_dec = bc->last_bw_decrease_time, last_qs = bc->last_quick_bw_up_stop_time;
  bool f1 = bc->bandwidth_promotion, f2 = bc->delay_congestion, f3 = bc->loss_congestion,
       f4 = bc->major_congestion;
  int32_t cc1 = bc->jump_to_CC_1, cc2 = bc->jump_to_CC_2;
  bool s1 = bc->extra_smooth_mode_, s2 = bc->detect_small_network_buffer,
       s3 = bc->detect_loss_type_;

  memset(bc, 0, sizeof(*bc));
  bc->uid = uid;
  bc->good_bad_info_buffer = buf;
  bc->max_video_bandwidth = max_video_bandwidth;
  bc->prev_est_bw = prev_est_bw;
  bc->prev_target_send_br = prev_target_send_br;
  bc->target_bitrate = target_bitrate;
  bc->target_send_bitrate = target_send_bitrate;
  bc->bcm_active = bcm_active;
  bc->bwe_active = bwe_active;
  bc->last_good_bad_msg_time = last_gb;
  bc->last_bwe_msg_time = last_bwe;
  bc->last_bw_decrease_time = last_dec;
  bc->last_quick_bw_up_stop_time = last_qs;
  bc->bandwidth_promotion = f1;
  bc->delay_congestion = f2;
  bc->loss_congestion = f3;
  bc->major_congestion = f4;
  bc->jump_to_CC_1 = cc1;
  bc->jump_to_CC_2 = cc2;
  bc->extra_smooth_mode_ = s1;
  bc->detect_small_network_buffer = s2;
  bc->detect_loss_type_ = s3;

  // Starting values for which 0 would be wrong: -1 marks "not set", and kNoRtt lets the first
  // smaller round trip win the minimum.
  bc->global_round_trip_delay = -1;
  bc->first_time_in_check_bandwidth = 1;
  bc->smoothed_bw = 200.0;
  bc->previous_holdon_bwe_max = 20000;
  bc->start_bwe_holdon_time = -1;
  bc->delock_bwe_holdon_start_time = -1;
  bc->last_bw_update_time = -1;
  bc->baseRtt = kNoRtt;
  bc->curMinRtt = kNoRtt;
  bc->maxTime = kNoRtt;
  bc->delta = 0.5f;
  bc->velocity = 1;
  bc->slowStart = true;
}

// Builds an estimator ready for use. A null config or channel aborts the process, while failed
// memory returns null, so callers must check the result. The caller ends its life with
// ZeltuBwEst_Destroy.
ZeltuBwEst *ZeltuBwEst_Create(const ZeltuBwEstConfig *config) {
  if (!config) {
    RTC_CHECK_LOG("config");
    abort();
  }
  if (!config->ch) {
    RTC_CHECK_LOG("config->ch");
    abort();
  }
  ZeltuBwEst *self = (ZeltuBwEst *)calloc(1, sizeof(ZeltuBwEst));
  BackChannel *bc = (BackChannel *)calloc(1, sizeof(BackChannel));
  uint32_t *buf = (uint32_t *)calloc(kBcGoodBadBufferLen, sizeof(uint32_t));
  int64_t *times = (int64_t *)calloc(kBwEstFrameTimes, sizeof(int64_t));
  // All four blocks or none: free accepts null, so one path cleans up any mix of failures.
  if (!self || !bc || !buf || !times) {
    free(self);
    free(bc);
    free(buf);
    free(times);
    return nullptr;
  }
  INIT_LIST_HEAD(&self->node);
  self->cid = config->cid;
  self->uid = config->uid;
  self->ch = config->ch;
  self->video_kbps = config->video_kbps;
  bc->good_bad_info_buffer = buf;
  // Set before the soft reset because it carries these fields over; they keep their values through
  // later resets too.
  bc->target_send_bitrate = -1;
  bc->detect_small_network_buffer = true;
  BackChannel_SoftReset(bc);
  RTC_LOGI(LM_BWE, "Create BackChannel %p success!\n", (void *)bc);
  bc->uid = config->uid;
  self->bc = bc;
  self->frame_time_stamp_ = times;
  self->min_bitrate_ = -1;
  self->start_kbps_ = -1;
  self->switched_algorithm_sensitive_level = -1;
  self->bandwidth_aggressive_level_ = SingleBroadcaster;
  // Needs self->bc in place, as it writes the jump flags there. The reset that follows keeps them.
  ZeltuBwEst_SetCcVersion(self, config->cc_version);
  ZeltuBwEst_Reset(self);
  const TargetRateConstraints &c = config->constraints;
  // Rates not set in the config default to 50, 6500 and 1024 kbit/s.
  ZeltuBwEst_SetBitrates(self, c.min_data_rate.is_set ? c.min_data_rate.value : 50000,
                         c.max_data_rate.is_set ? c.max_data_rate.value : 6500000,
                         c.starting_rate.is_set ? c.starting_rate.value : 1024000);
  RTC_LOGI(LM_BWE, "Create ZeltuBwEst %p success!\n", (void *)self);
  return self;
}

// Accepts null. It does not unlink node, so the estimator must be off any list before this call,
// or its neighbours would point to freed memory.
void ZeltuBwEst_Destroy(ZeltuBwEst *self) {
  if (!self) return;
  if (self->bc) free(self->bc->good_bad_info_buffer);
  free(self->bc);
  free(self->frame_time_stamp_);
  free(self);
}

// Forgets measurements, send times and outputs but keeps identity, rate bounds and controller
// version. With target_bitrate_ at 0, ZeltuBwEst_GetNetworkParameters goes back to offering the
// start rate.
void ZeltuBwEst_Reset(ZeltuBwEst *self) {
  if (!self) {
    RTC_CHECK_LOG("self");
    return;
  }
  RTC_LOGI(LM_BWE, "Reset ZeltuBwEst %p\n", (void *)self);
  // No frame sent yet; the "ahead of the last sent frame" test in good_bad_intake is skipped while
  // this is not positive.
  self->current_frn_ = -1;
  memset(self->frame_time_stamp_, 0, kBwEstFrameTimes * sizeof(int64_t));
  self->video_sent_br_ = 0;
  self->sent_packets_ = 0;
  self->target_bitrate_ = 0;
  self->target_send_bitrate_ = -1;
  self->prev_target_send_br_ = 0;
  self->max_video_bandwidth_ = 0;
  self->recent_max_bw_ = -1;
  self->target_fec_level_ = 0;
  self->last_output_target_br_ = 0;
  self->last_output_fec_level_ = 0;
  self->last_output_rtt_ = 0;
  self->last_output_loss_ = 0;
  self->switched_algorithm_sensitive_level = -1;
  BackChannel_SoftReset(self->bc);
}

// Takes bit/s and stores whole kbit/s, dropping the remainder: 1,024,900 becomes 1024.
void ZeltuBwEst_SetBitrates(ZeltuBwEst *self, int64_t min_bps, int64_t max_bps, int64_t start_bps) {
  if (!self) {
    RTC_CHECK_LOG("self");
    return;
  }
  RTC_LOGN(LM_BWE, "set bwe params:[%p] [%u, %u], %u\n", (void *)self, (unsigned)(min_bps / 1000),
           (unsigned)(max_bps / 1000), (unsigned)(start_bps / 1000));
  self->min_bitrate_ = (int32_t)(min_bps / 1000);
  self->max_bitrate_send_kbps_ = (uint32_t)(max_bps / 1000);
  self->start_kbps_ = (int32_t)(start_bps / 1000);
}

// Sets exactly one of the two jump flags; any value other than ZeltuCcVer_2 selects the first
// controller.
void ZeltuBwEst_SetCcVersion(ZeltuBwEst *self, ZeltuCcVersion ver) {
  if (!self) {
    RTC_CHECK_LOG("self");
    return;
  }
  RTC_LOGC(LM_BWE, "set cc version %d\n", (int)ver);
  self->enableCopaCongestionControl = ver == ZeltuCcVer_2;
  self->bc->jump_to_CC_1 = ver != ZeltuCcVer_2;
  self->bc->jump_to_CC_2 = ver == ZeltuCcVer_2;
}

void ZeltuBwEst_SetSentFrameInfo(ZeltuBwEst *self, uint32_t frn, int64_t at_time) {
  if (!self) {
    RTC_CHECK_LOG("self");
    return;
  }
  self->current_frn_ = (int32_t)frn;
  // Only the last 256 frame numbers have a slot of their own: frame 300 overwrites frame 44.
  // at_time must come from the same clock as ZeltuFeedback.time, since the two are subtracted.
  self->frame_time_stamp_[frn % kBwEstFrameTimes] = at_time;
}

// Tells the two framings apart, finds type and body, and lets an intake run only once the body is
// known to be long enough. False means the measurements were left untouched.
bool ZeltuBwEst_SetFeedbackMsg(ZeltuBwEst *self, const ZeltuFeedback *msg) {
  if (!self || !msg || !msg->payload_values || msg->payload_len == 0) {
    RTC_CHECK_LOG("self && msg && msg->payload_values && msg->payload_len");
    return false;
  }
  self->bc->remote_feedback_valid = msg->remote_feedback_valid;
  const uint8_t *p = msg->payload_values;
  size_t len = msg->payload_len;
  int ver;
  uint8_t type;
  const uint8_t *body;
  size_t body_len;
  // Version 0: two signature bytes, a type in the low seven bits, then a little-endian body
  // length, unlike the big-endian numbers inside the body.
  if (len >= 2 && p[0] == kSignature && p[1] == kSignature) {
    ver = 0;
    if (len < kHeaderLen) {
      RTC_LOGE(LM_BWE, "get bcm failed.\n");
      return false;
    }
    type = p[2] & 0x7f;
    body = p + kHeaderLen;
    // The header's length is believed only as far as the bytes reach.
    body_len = std::min<size_t>((size_t)(p[3] | (p[4] << 8)), len - kHeaderLen);
  } else if (p[0] == kVersion1Mark) {
    ver = 1;
    if (len < kHeaderLen || (msg->uri != 4 && msg->uri != 5)) {
      RTC_LOGE(LM_BWE, "get bcm failed.\n");
      return false;
    }
    // Version 1 takes the type from the uri, not from the payload.
    type = msg->uri == 4 ? kTypeGoodBadPn : kTypeBandwidth;
    size_t hdr = msg->uri == 4 ? kHeaderLen : kHeaderLenV1Bandwidth;
    body = p + hdr;
    body_len = len - hdr;
  } else {
    RTC_LOGD(LM_BWE, "Get bcm version failed.\n");
    return false;
  }
  // Every field read below must lie inside the body.
  bool whole;
  // For version 0 flags the fixed part is tested first so that body[0] may be read: n = 10 needs 5
  // + 2 = 7 bytes. Version 1 flags pass at any length, as their intake reads no body.
  if (type == kTypeGoodBadPn)
    whole = ver == 1 ||
            (body_len >= kGoodBadFixedLen && body_len >= kGoodBadFixedLen + (body[0] + 7u) / 8u);
  else if (type == kTypeBandwidth)
    whole = body_len >= (ver == 1 ? 4u : 2u);
  else
    whole = false;
  if (!whole) {
    RTC_LOGE(LM_BWE, "get bcm failed.\n");
    return false;
  }
  RTC_LOGD(LM_BWE, "[%u] handle bc msg: type %u ver %d\n", self->uid, type, ver);
  if (type == kTypeGoodBadPn)
    good_bad_intake(self, msg->time, body, body_len, ver == 1);
  else
    bandwidth_intake(self, msg->time, body, body_len, ver == 1);
  return true;
}

// Fills the outputs and returns true when the caller should act on them. They are written even
// when the result is false, except on a null argument. Loss is scaled to 0..255, so 0.1 gives 25.
bool ZeltuBwEst_GetNetworkParameters(ZeltuBwEst *self, int32_t *target_bps, uint8_t *loss,
                                     int64_t *rtt, int64_t *jitter, uint8_t *fec_level) {
  if (!self || !target_bps || !loss || !rtt || !jitter || !fec_level) {
    RTC_CHECK_LOG("self && target_bps && loss && rtt && jitter && fec_level");
    return false;
  }
  BackChannel *bc = self->bc;
  // No estimate yet: the start rate is offered with neutral figures, and nothing is recorded as
  // output.
  if (self->target_bitrate_ == 0 && self->start_kbps_ > 0) {
    *target_bps = self->start_kbps_ * 1000;
    *loss = 0;
    *rtt = 0;
    *jitter = 0;
    *fec_level = 0;
    return true;
  }
  *target_bps = self->target_bitrate_ * 1000;
  *rtt = bc->avg_round_trip_delay;
  *loss = (uint8_t)(bc->average_packet_loss_rate * 255);
  *jitter = (int64_t)bc->accumulated_indicator_send - bc->accumulated_indicator_base_send;
  *fec_level = self->target_fec_level_;
  // Still below the start rate before any decrease: that rate stays its estimate, or another
  // estimator's change would pull the combined target down to the climbing value.
  const bool climbing = !bc->congestion_reached &&
                        self->target_bitrate_ >= self->last_output_target_br_ &&
                        self->target_bitrate_ <= self->start_kbps_;
  if (climbing) *target_bps = self->start_kbps_ * 1000;
  if (self->target_bitrate_ == self->last_output_target_br_ &&
      self->target_fec_level_ == self->last_output_fec_level_)
    return false;
  bool result = true;
  // Until the first decrease, steps up to the start rate are counted but not announced. With a
  // start rate of 1024, targets 300 and 500 return false; a following 450 sets congestion_reached
  // and returns true. The flag then holds until a soft reset.
  if (!bc->congestion_reached) {
    if (self->target_bitrate_ < self->last_output_target_br_) {
      bc->congestion_reached = true;
    } else if (self->target_bitrate_ <= self->start_kbps_) {
      bc->bwe_update_cnt++;
      RTC_LOGI(LM_BWE, "climbing epoch=%d target_bitrate %d\n", bc->bwe_update_cnt,
               self->target_bitrate_);
      result = false;
    }
  }
  // Recorded for unannounced steps too, so that the next call detects a decrease against the
  // latest step.
  self->last_output_target_br_ = self->target_bitrate_;
  self->last_output_fec_level_ = self->target_fec_level_;
  self->last_output_rtt_ = *rtt;
  self->last_output_loss_ = bc->average_packet_loss_rate;
  return result;
}

uint32_t GetMediaTargetBps(uint32_t target_bps, uint8_t r) {
  // r parts of media to one part of FEC, in whole percent: r = 3 gives 75, r = 2 gives 66, and r =
  // 0 means no FEC.
  uint32_t share = r == 0 ? 100 : (r * 100u) / (r + 1u);
  // The 64-bit product matters: at a share of 100, 32 bits would overflow above about 42.9 Mbit/s.
  return (uint32_t)((uint64_t)target_bps * share / 100);
}

// Large congestion halves the smaller of bottleneck and last estimate. Otherwise the cap is 80% of
// the estimate, raised to safeTargetBitrate if the bottleneck is more than twice that: estimate
// 800, safe rate 700 and bottleneck 1500 give 640, then 700.
void UpdateMaxVideoBandwidth(ZeltuBwEst *self, bool large_congestion) {
  BackChannel *bc = self->bc;
  if (large_congestion) {
    bc->max_video_bandwidth = (uint32_t)std::min(bc->bottleneckBW * 0.5, bc->prev_est_bw * 0.5);
  } else {
    bc->max_video_bandwidth = (uint32_t)(int32_t)(bc->prev_est_bw * 0.8);
    if (bc->bottleneckBW > 2 * bc->safeTargetBitrate)
      bc->max_video_bandwidth = std::max(bc->max_video_bandwidth, bc->safeTargetBitrate);
  }
}

}  // extern "C"
