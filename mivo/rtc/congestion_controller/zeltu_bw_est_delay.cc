// Bandwidth estimator, controller version 2: the delay-based step and the limited-bandwidth
// detection (shallow and deep bottleneck buffers) that can hand over to version 1.
#include <math.h>

#include <algorithm>

#include "zeltu_bw_est.h"
#include "rtc_log.h"

namespace {

// Moves the estimate max_video_bandwidth once per pass from round-trip delay and loss, then lets
// two probes overrule the result. ZeltuBwEst_DelayBasedStep picks a direction, updates velocity
// and delta, changes the estimate and runs the shallow-buffer probe, then the deep-buffer one.
// Probe state stays in BackChannel between calls, so a probe advances by at most one step per pass
// and compares fresh loss or delay with what it stored earlier. When the deep probe confirms a
// bottleneck, hand_over makes later passes use the indicator-based controller.
constexpr int32_t kNoRtt = 99999;

// Lifts the estimate to safeTargetBitrate, but just when bottleneckBW is over twice that rate, so
// with 312 it must exceed 624. It can raise but not lower, so callers write the new estimate
// first.
void safe_rule(BackChannel *bc) {
  if (bc->bottleneckBW > 2 * bc->safeTargetBitrate)
    bc->max_video_bandwidth = std::max(bc->max_video_bandwidth, bc->safeTargetBitrate);
}

void set_E(BackChannel *bc, double v) { bc->max_video_bandwidth = (uint32_t)(int64_t)v; }

// Makes the current loss the new baseline and sets the step counter to 0. With running true the
// probe starts or restarts, with false it ends; lock_loss_detection is left to the caller.
void shallow_probe_reset(BackChannel *bc, bool running) {
  bc->detectLimitedBandwidthShallowBuffers = running;
  bc->isNonLossCongestion = false;
  bc->lastDetectedLossRate = bc->packet_loss_rate_send;
  bc->lastDetectedAvgLossRate = bc->average_packet_loss_rate;
  bc->lossDetectionTimes = 0;
  bc->isReachLossRatePeak = false;
}

void deep_probe_reset(BackChannel *bc) {
  bc->detectLimitedBandwidthDeepBuffers = false;
  bc->isNonDelayCongestion = false;
  bc->delayDetectionTimes = 0;
  bc->lastReceivedBR = 0;
  bc->isReachRTTPeak = false;
  bc->lastDetectedRtt = bc->startDetectedRtt = 0;
}

// startDetectedRtt stays fixed until the next start, for the overall verdict, while
// lastDetectedRtt moves on with the steps. Also called in mid-probe when delay still climbs, to
// count again from the higher value.
void deep_probe_start(BackChannel *bc) {
  bc->detectLimitedBandwidthDeepBuffers = true;
  bc->lastDetectedRtt = bc->startDetectedRtt = bc->current_round_trip_delay;
  bc->lastReceivedBR = (int32_t)bc->bandwidth_send;
  bc->delayDetectionTimes = 0;
  bc->isReachRTTPeak = false;
}

// isCongestion is what ZeltuBwEst_Process tests to route later passes to the indicator-based
// controller. velocity and delta go back to 1 so that no accumulated step size survives the
// change.
void hand_over(ZeltuBwEst *self) {
  BackChannel *bc = self->bc;
  bc->isCongestion = true;
  self->switched_algorithm_sensitive_level = SingleBroadcaster;
  self->bandwidth_aggressive_level_ = SingleBroadcaster;
  bc->jump_to_CC_1 = 1;
  bc->jump_to_CC_2 = 0;
  bc->velocity = 1;
  bc->delta = 1.0f;
}

// Truncates to ten-thousandths so that loss rates compare as integers: 0.12345 and 0.12349 both
// give 1234 and count as unchanged, and 500 units are five percentage points.
int32_t loss_units(double v) { return (int32_t)(v * 10000); }

}  // namespace

extern "C" {

// The order counts: the direction is judged with the delta left by the previous pass, then
// velocity and delta are updated, and the new values size the change. The probes run last because
// they may replace the estimate.
void ZeltuBwEst_DelayBasedStep(ZeltuBwEst *self, int64_t at, uint32_t max_bw_cfg,
                               uint32_t min_bw_thresh) {
  BackChannel *bc = self->bc;
  self->switched_algorithm_sensitive_level = CopaMode;
  self->bandwidth_aggressive_level_ = CopaMode;
  bc->jump_to_CC_1 = 0;
  bc->jump_to_CC_2 = 1;
  const int32_t crtt = bc->current_round_trip_delay;
  const double loss = bc->packet_loss_rate_send, avg_loss = bc->average_packet_loss_rate;

  // Raises while 12000 * RTT exceeds estimate * (RTT - baseRtt) * delta. With RTT 100, baseRtt 50
  // and delta 0.5 the turning point is 1200000 / 25 = 48000; a larger delta brings it down.
  float rhs = (float)bc->max_video_bandwidth * ((float)(crtt - bc->baseRtt) * bc->delta);
  bool increase = (float)(int32_t)(uint32_t)((int64_t)crtt * 12000) > rhs;
  RTC_LOGD(LM_BWE,
           "uid %u compute increase: %d current RTT %d base RTT %d delta %.2f max bandwidth %d\n",
           self->uid, increase, crtt, bc->baseRtt, bc->delta, (int)bc->max_video_bandwidth);

  if (bc->avgBandwidth == 0)
    bc->avgBandwidth = (int32_t)bc->bandwidth_send_fixed;
  else
    bc->avgBandwidth = (int32_t)(0.8 * bc->avgBandwidth + 0.2 * bc->bandwidth_send_fixed);

  // curDirection collects votes, +1 or -1 per pass, until the window below closes. A vote against
  // prevDirection drops a raised velocity to 1 at once, so large steps don't carry on past a turn.
  if (increase) {
    bc->curDirection++;
    if (bc->velocity > 1 && bc->prevDirection < 0) {
      bc->velocity = 1;
      bc->timeSinceDirection = at;
    }
  } else {
    bc->curDirection--;
    if (bc->velocity > 1 && bc->prevDirection > 0) {
      bc->velocity = 1;
      bc->timeSinceDirection = at;
    }
  }
  // The window closes after two round trips. If its net vote has the sign of the previous window
  // and the direction has lasted over three round trips, velocity doubles. A tied vote of 0 counts
  // as a turn and resets it.
  if (at - bc->previousUpdateTime >= 2LL * crtt) {
    if ((bc->prevDirection > 0 && bc->curDirection > 0) ||
        (bc->prevDirection < 0 && bc->curDirection < 0)) {
      if (at - bc->timeSinceDirection > 3LL * crtt) bc->velocity *= 2;
      bc->velocity = std::min(bc->velocity, 65535);
    } else {
      bc->velocity = 1;
      bc->timeSinceDirection = at;
    }
    bc->prevDirection = bc->curDirection;
    bc->curDirection = 0;
    bc->previousUpdateTime = at;
  }
  RTC_LOGD(LM_BWE, "uid %u update velocity %d\n", self->uid, bc->velocity);

  // A larger delta shrinks the steps and favours decreases. Loss above 0.3 doubles it up to 2,
  // loss above 0.2 just caps it at 2, loss between about 0.19 and 0.2 doubles it at most once per
  // baseRtt, and lower loss relaxes it.
  if (loss > 0.3) {
    bc->delta = std::min(2.0f, 2 * bc->delta);
  } else if (loss > 0.2) {
    bc->delta = std::min(2.0f, bc->delta);
  } else if (loss - 0.18 > 0.01) {
    if (bc->previouLossTime < at - bc->baseRtt) {
      bc->delta = 2 * bc->delta;
      bc->previouLossTime = at;
    }
  } else {
    // Adds 1 to the inverse: 2 becomes 0.67, and the next pass would give 0.4, which the floor
    // lifts to 0.5.
    bc->delta = (float)(1.0 / (1.0 / bc->delta + 1));
    if (bc->delta <= 0.5f) bc->delta = 0.5f;
  }
  RTC_LOGD(LM_BWE, "uid %u update delta %.2f\n", self->uid, bc->delta);

  uint32_t &E = bc->max_video_bandwidth;
  // Slow start multiplies by 1.8 per pass, 1000 to 1800, until the first decrease ends it and
  // leaves 35 percent, 1000 to 350. The exits below end it without touching the estimate.
  if (bc->slowStart) {
    if (increase) {
      E = (uint32_t)(int64_t)(E + 0.8 * E);
    } else {
      bc->slowStart = false;
      E = (uint32_t)(int64_t)(E * 0.35);
    }
    bc->safeTargetBitrate = 312;
    RTC_LOGI(LM_BWE, "uid %u calculate safeTargetBitrate %d \n", self->uid,
             (int)bc->safeTargetBitrate);
    // The larger loss figure scales the received rate up to what was sent: 900 at loss 0.1
    // suggests 1000, and an estimate over 1300 has then run ahead of the link.
    double worst = std::max(loss, avg_loss);
    // With every packet lost the allowance has no bound.
    if ((bc->bandwidth_send_fixed >= 313 && worst < 1 &&
         E > (int64_t)(bc->bandwidth_send_fixed / (1 - worst)) + 300) ||
        bc->target_send_bitrate >= (int64_t)max_bw_cfg) {
      bc->slowStart = false;
      RTC_LOGI(LM_BWE, "uid %u slowstart stage ends\n", self->uid);
    }
    if (bc->target_send_bitrate >= 0.8 * max_bw_cfg) {
      bc->slowStart = false;
      RTC_LOGI(LM_BWE, "uid %u slowstart stage ends by targetBitrate grow up to maxBandwidth.\n",
               self->uid);
    }
  } else {
    int32_t v, m;
    float d;
    // velocity counts just when the previous window agrees with the direction. Going up, a short
    // RTT gives a larger factor, 20 for RTT 50 and 10 for 100; an RTT of 0 gives 1, which avoids a
    // division by zero.
    if (increase) {
      v = bc->prevDirection > 0 ? bc->velocity : 1;
      d = bc->delta;
      m = crtt >= 1 && crtt <= 999 ? 1000 / crtt : 1;
    } else {
      int32_t avg = bc->avg_round_trip_delay;
      v = bc->prevDirection < 0 ? bc->velocity : 1;
      d = avg_loss < 0.4 ? (float)(1.0 / (1.0 / bc->delta + 1)) : bc->delta;
      m = crtt > avg && avg > 0 ? crtt / avg : 1;
    }
    // The integer division comes first, so velocity 1 contributes 1 and velocity 2 contributes 3.
    // Going up with RTT 100, velocity 1 and delta 0.5 gives 1 * 10 * 8 = 80, then 80 / 0.5 = 160.
    int32_t product = (int32_t)(((int64_t)v * 1500) / 1000 * m * 8);
    int32_t change = (int32_t)((float)product / d);
    RTC_LOGD(LM_BWE, "uid %u compute change %d: velocity %d  magic_number %d delta %.2f\n",
             self->uid, change, v, m, d);
    // velocity can reach 65535, so without the upper bound one pass could swing the estimate
    // wildly.
    change = std::clamp(change, 50, 300);
    if (increase) {
      E += (uint32_t)change;
    } else if (E >= 75 && E > (uint32_t)change) {
      E -= (uint32_t)change;
    } else {
      bc->velocity = 1;
      bc->timeSinceDirection = at;
      // A step larger than the estimate halves it; the bounds lift it again.
      E = E >= (uint32_t)change ? (E - (uint32_t)change) / 2 : E / 2;
    }
  }
  // Keeps the estimate within twice the rate really sent, so it can't run away while little is
  // sent. The inner maximum stops a negative rate from wrapping to a huge unsigned cap.
  E = std::min<uint32_t>(E, 2u * (uint32_t)std::max(self->video_sent_br_, 0));

  if (bc->detect_small_network_buffer)
    DetectLimitedBandwidthShallowBuffers(self, at, min_bw_thresh);
  DetectLimitedBandwidthDeepBuffers(self, at, min_bw_thresh);

  RTC_LOGI(LM_BWE,
           "uid %u Congestion Control Info Velocity %d Increase flag %d Delta %.2f RecvKbps %u "
           "SendKbps %u CWND %d RTT %d Average Bandwidth %d Instant Loss Ratio %.6f "
           "LossRateAfterFEC %f\n",
           self->uid, bc->velocity, increase, bc->delta, bc->bandwidth_send,
           (unsigned)self->video_sent_br_, (int)bc->max_video_bandwidth, crtt, bc->avgBandwidth,
           loss, bc->after_fec_loss_rate_fd_);
}

void DetectLimitedBandwidthShallowBuffers(ZeltuBwEst *self, int64_t at, uint32_t min_bw_thresh) {
  BackChannel *bc = self->bc;
  const double loss = bc->packet_loss_rate_send, avg_loss = bc->average_packet_loss_rate;
  const int64_t prev = bc->prev_est_bw;
  const uint32_t bw = bc->bandwidth_send;
  const uint32_t now = (uint32_t)at;
  // Growth of the minimum RTT over srtt tells the probes apart: up to 350 this one may start, from
  // 351 on the deep one.
  int32_t gap = bc->curMinRtt - bc->srtt;

  int32_t n = bc->randomLossAccumulationCount;
  // After n random-loss verdicts in a row a new probe waits n^n * 5000: 5000 for 1, 20000 for 2,
  // and the cap of 60000 from 3 on. The cap is applied before the cast because n^n soon leaves the
  // uint32_t range.
  uint32_t duration = n <= 0 ? 0 : (uint32_t)std::min(60000.0, trunc(pow(n, n) * 5000));
  bool backoff_over = bc->lastRandomLossDetectedTime + duration < now;
  if (backoff_over && n > 0)
    RTC_LOGD(LM_BWE,
             "uid %u release high random loss trigger limit %d randomLossAccumulationCount %d "
             "lastRandomLossDetectedTime %d currentTime %d limitationDuration %d\n",
             self->uid, 1, n, (int)bc->lastRandomLossDetectedTime, (int)now, (int)duration);

  if (gap <= 350 && !bc->slowStart && (self->uid != 0 || !bc->remote_feedback_valid) &&
      !bc->lock_loss_detection && !bc->detectLimitedBandwidthShallowBuffers &&
      !bc->detectLimitedBandwidthDeepBuffers && backoff_over &&
      !bc->limitedBandwidthShallowBuffers && avg_loss > 0.85) {
    bc->startTargetBitrate = (int32_t)prev;
    bc->startLossRate = loss;
    bc->startAvgLossRate = avg_loss;
    bc->bottleneckBW = std::max(bw, min_bw_thresh);
    shallow_probe_reset(bc, true);
    bc->slowStart = false;
    bc->velocity = 1;
    bc->lock_loss_detection = true;
    RTC_LOGI(LM_BWE,
             "uid %u start detection for limited bandwidth scenario with a small network buffer! "
             "current loss rate %f currentLossRateAfterFEC %f bottleneckBW %d \n",
             self->uid, loss, bc->after_fec_loss_rate_fd_, (int)bc->bottleneckBW);
  }

  if (bc->detectLimitedBandwidthShallowBuffers) {
    int32_t I = loss_units(loss), A = loss_units(avg_loss);
    int32_t I1 = loss_units(bc->lastDetectedLossRate), A1 = loss_units(bc->lastDetectedAvgLossRate);
    // Identical figures are taken as no new loss report, so the counter stands still and the old
    // values aren't judged again. The estimate is still written, since the delay-based step has
    // already moved it in this pass.
    if (bc->lossDetectionTimes != 0 && A != 0 && A == A1 && I == I1) {
      RTC_LOGI(LM_BWE,
               "uid %u wait for loss rate update! lastDetectedAvgLossRate %f "
               "currentDetectedAvgLossRate %f lastDetectedLossRate %f currentDetectedLossRate %f "
               "currentLossRateAfterFEC %f bottleneckBW %d \n",
               self->uid, bc->lastDetectedAvgLossRate, avg_loss, bc->lastDetectedLossRate, loss,
               bc->after_fec_loss_rate_fd_, (int)bc->bottleneckBW);
      if (loss > 0.7)
        set_E(bc, std::min(0.6 * bc->max_video_bandwidth, 0.6 * prev));
      else
        bc->max_video_bandwidth = (uint32_t)prev;
      safe_rule(bc);
      return;
    }
    if (bc->lossDetectionTimes == 1) {
      // Loss still climbs after the first cut, so the baseline wasn't the peak. The reset puts the
      // counter back to 0 and this same call runs the first step again, so later steps are
      // measured from the latest peak.
      if (A > A1 || I >= I1) {
        if (I + 500 > I1) {
          set_E(bc, 0.6 * prev);
          safe_rule(bc);
        }
        if (prev > bc->bottleneckBW && bw > bc->bottleneckBW)
          bc->bottleneckBW = (bw + bc->bottleneckBW) / 2;
        RTC_LOGI(LM_BWE,
                 "uid %u detect a LossRate peak! lastDetectedAvgLossRate %f "
                 "currentDetectedAvgLossRate %f lastDetectedLossRate %f currentDetectedLossRate %f "
                 "currentLossRateAfterFEC %f \n",
                 self->uid, bc->lastDetectedAvgLossRate, avg_loss, bc->lastDetectedLossRate, loss,
                 bc->after_fec_loss_rate_fd_);
        shallow_probe_reset(bc, true);
        I1 = loss_units(bc->lastDetectedLossRate);
        A1 = loss_units(bc->lastDetectedAvgLossRate);
      } else if (!bc->isReachLossRatePeak) {
        bc->isReachLossRatePeak = true;
        RTC_LOGI(LM_BWE,
                 "uid %u already reach the LossRate peak! last detected LossRate %f current "
                 "detected LossRate %f currentLossRateAfterFEC %f \n",
                 self->uid, bc->lastDetectedLossRate, loss, bc->after_fec_loss_rate_fd_);
      }
    }
    int32_t &t = bc->lossDetectionTimes;
    if (t == 0) {
      // The cut starts from prev_est_bw, which discards the delay-based change of this pass. Five
      // cuts by 0.8 take 1000 to about 328, by 0.6 to about 78, unless a lower bound steps in.
      set_E(bc, loss > 0.7 ? prev * 0.6 : prev * 0.8);
      safe_rule(bc);
      t = 1;
      RTC_LOGI(LM_BWE, "uid %u set first bitrate %d\n", self->uid, (int)bc->max_video_bandwidth);
    } else if (t >= 1 && t <= 4) {
      if (I > I1 && A > A1) {
        bc->isNonLossCongestion = true;
        RTC_LOGI(LM_BWE,
                 "uid %u random loss fluctuation is detected! %d detection lastDetectedLossRate "
                 "%f currentLossRate %f lastDetectedAvgLossRate %f currentAvgLossRate %f \n",
                 self->uid, t, bc->lastDetectedLossRate, loss, bc->lastDetectedAvgLossRate,
                 avg_loss);
      } else {
        set_E(bc, I + 500 > I1 ? prev * 0.6 : prev * 0.8);
        safe_rule(bc);
        RTC_LOGI(LM_BWE,
                 "uid %u %d detection set bitrate %d lastDetectedLossRate %f currentLossRate %f "
                 "currentLossRateAfterFEC %f lastDetectedAvgLossRate %f currentAvgLossRate %f \n",
                 self->uid, t, (int)bc->max_video_bandwidth, bc->lastDetectedLossRate, loss,
                 bc->after_fec_loss_rate_fd_, bc->lastDetectedAvgLossRate, avg_loss);
        bc->lastDetectedLossRate = loss;
        bc->lastDetectedAvgLossRate = avg_loss;
        t++;
        if (t == 5) {
          int32_t S = loss_units(bc->startLossRate);
          // Loss must have fallen clearly to count as congestion. Started at 0.90, a current 0.46
          // is above half and counts as random; started at 0.80, it must be down to 0.70 or less.
          if ((S >= 8501 && S / 2 < I) || I > (int32_t)(bc->startLossRate * 10000 - 1000)) {
            bc->isNonLossCongestion = true;
            RTC_LOGI(LM_BWE,
                     "uid %u random loss fluctuation is detected! %d detection startLossRate %f "
                     "currentLossRate %f \n",
                     self->uid, t, bc->startLossRate, loss);
          }
        }
      }
    }
    // The flag has to be read before the reset, which clears it. A random verdict raises the count
    // that lengthens the wait before another probe, while the opposite verdict sets it to 0.
    if (bc->isNonLossCongestion) {
      shallow_probe_reset(bc, false);
      bc->limitedBandwidthShallowBuffers = false;
      bc->max_video_bandwidth = bc->safeTargetBitrate;
      bc->randomLossAccumulationCount++;
      bc->lossCongestionAccumulationCount = 0;
      bc->lastRandomLossDetectedTime = now;
      bc->lock_loss_detection = false;
      RTC_LOGI(LM_BWE,
               "uid %u not a limited bandwidth scenario with a small network buffer! consecutive "
               "random loss counts %d set to start taget bitrate %d\n",
               self->uid, bc->randomLossAccumulationCount, bc->startTargetBitrate);
    } else if (t >= 5) {
      bc->limitedBandwidthShallowBuffers = true;
      bc->randomLossAccumulationCount = 0;
      bc->lossCongestionAccumulationCount++;
      bc->lastLossCongestionDetectedTime = now;
      bc->lock_loss_detection = false;
      RTC_LOGI(LM_BWE,
               "uid %u Limited Bandwidth scenario with a small network buffer is detected! "
               "targetBitrate %d bottleneckBandwidth %d currentLossRate %f "
               "currentLossRateAfterFEC %f \n",
               self->uid, (int)bc->max_video_bandwidth, (int)bc->bottleneckBW, loss,
               bc->after_fec_loss_rate_fd_);
      shallow_probe_reset(bc, false);
    }
  }

  if (bc->limitedBandwidthShallowBuffers) {
    // Repeated congestion verdicts hold longer: 45000, 90000, 135000, then 150000. A verdict
    // reached in this call enters here at once, so its rate is replaced by the rules below.
    uint32_t hold = (uint32_t)std::min(bc->lossCongestionAccumulationCount * 45000, 150000);
    if (bc->lastLossCongestionDetectedTime + hold < now) {
      RTC_LOGI(LM_BWE,
               "uid %u release hold on congestion scenario %d lossCongestionAccumulationCount %d "
               "lastLossCongestionDetectedTime %d currentTime %d holdOnTime %d \n",
               self->uid, 1, bc->lossCongestionAccumulationCount,
               (int)bc->lastLossCongestionDetectedTime, (int)now, (int)hold);
      bc->limitedBandwidthShallowBuffers = false;
    } else if (avg_loss * 100 > 50 || loss * 100 > 60) {
      set_E(bc, 0.95 * prev);
      safe_rule(bc);
      RTC_LOGI(LM_BWE,
               "uid %u set Target bitrate %d for Limited Bandwidth scenario with a small network "
               "buffer  previousTargetBitrate %d averageLossRate %f currentLossRate %f "
               "currentLossRateAfterFEC %f \n",
               self->uid, (int)bc->max_video_bandwidth, (int)prev, avg_loss, loss,
               bc->after_fec_loss_rate_fd_);
    } else {
      if (0.9 * prev > bc->bottleneckBW && bc->bottleneckBW < bw) {
        bc->bottleneckBW = (uint32_t)(0.82 * bc->bottleneckBW + 0.18 * bw);
        RTC_LOGI(LM_BWE,
                 "uid %u set bottleneck bandwidth %d for Limited Bandwidth scenario with a small "
                 "network buffer  averageLossRate %f currentLossRate %f "
                 "currentLossRateAfterFEC %f \n",
                 self->uid, (int)bc->bottleneckBW, avg_loss, loss, bc->after_fec_loss_rate_fd_);
      }
      // Recovery adds 250 per pass up to a ceiling whose headroom over bottleneckBW shrinks with
      // the seconds since the verdict: 250 at 0, 210 at 4 and none from 10 on. The inner maximum
      // keeps the ceiling from sinking below bottleneckBW.
      int64_t E = prev + 250;
      int64_t s = (now - bc->lastLossCongestionDetectedTime) / 1000;
      int64_t threshold =
          (int64_t)bc->bottleneckBW + 250 + std::max<int64_t>(-250, (int64_t)(-2.5 * s * s));
      if (E > threshold) {
        E = threshold;
        RTC_LOGI(LM_BWE,
                 "uid %u reach the bottleneck bandwidth %d duration %d bitrateThreshold %d "
                 "averageLossRate %f currentLossRate %f currentLossRateAfterFEC %f \n",
                 self->uid, (int)bc->bottleneckBW, (int)s, (int)threshold, avg_loss, loss,
                 bc->after_fec_loss_rate_fd_);
      }
      bc->max_video_bandwidth = (uint32_t)std::max<int64_t>(E, 0);
    }
  }
}

void DetectLimitedBandwidthDeepBuffers(ZeltuBwEst *self, int64_t at, uint32_t min_bw_thresh) {
  BackChannel *bc = self->bc;
  const int32_t crtt = bc->current_round_trip_delay;
  const int64_t prev = bc->prev_est_bw;
  const uint32_t bw = bc->bandwidth_send;
  // Without an RTT, or with srtt still at kNoRtt, there is nothing to compare, so no probe starts
  // or advances.
  if (crtt == 0 || bc->srtt == kNoRtt) return;
  uint32_t &E = bc->max_video_bandwidth;

  // A delay above 2000 needs no probe: half the previous estimate, or safeTargetBitrate if larger,
  // is set and control passes over at once, overruling what the shallow probe has just written.
  if (crtt > 2000) {
    E = std::max<uint32_t>(bc->safeTargetBitrate, (uint32_t)(int64_t)(0.5 * prev));
    hand_over(self);
    bc->slowStart = false;
    if (bc->bottleneckBW == 0) bc->bottleneckBW = bw;
    bc->lastProbeTime = bc->lastCongestionTime = (uint32_t)at;
    deep_probe_reset(bc);
    RTC_LOGI(LM_BWE,
             "uid %u Limitted Bandwidth scenario with a large network buffer is detected! "
             "Current Delay %d Detected Time %d, reset CC 1.0\n",
             self->uid, crtt, (int)at);
    return;
  }

  if ((self->uid != 0 || !bc->remote_feedback_valid) && !bc->detectLimitedBandwidthShallowBuffers &&
      !bc->limitedBandwidthShallowBuffers && !bc->lock_delay_detection &&
      !bc->detectLimitedBandwidthDeepBuffers && bc->curMinRtt - bc->srtt >= 351) {
    bc->bottleneckBW = std::max<uint32_t>((uint32_t)std::min<int64_t>(prev, bw), min_bw_thresh);
    bc->startTargetBitrate = (int32_t)prev;
    RTC_LOGI(LM_BWE,
             "uid %u start detection for limited bandwidth scenario with a deep buffer! Current "
             "MinRTT %d Static RTT %d bottleneckBW %d\n",
             self->uid, bc->curMinRtt, bc->srtt, (int)bc->bottleneckBW);
    bc->slowStart = false;
    bc->velocity = 1;
    bc->lock_delay_detection = true;
    deep_probe_start(bc);
  }
  if (!bc->detectLimitedBandwidthDeepBuffers) return;

  int32_t &t = bc->delayDetectionTimes;
  bool large = (bc->current_round_trip_delay_max - bc->srtt) > 250;
  bool decided = false;
  // Delay is back under 500 while the received rate moved by more than 1000 either way, or exceeds
  // twice an estimate above 350. That is treated as a passing limit, which ends the probe.
  if (t > 0 && crtt < 500 &&
      ((int64_t)bw > (int64_t)bc->lastReceivedBR + 1000 || (E > 350 && bw > 2 * E) ||
       (int64_t)bw + 1000 < bc->lastReceivedBR)) {
    bc->isNonDelayCongestion = true;
    if (prev > bc->bottleneckBW)
      bc->bottleneckBW = (uint32_t)((std::min<int64_t>(prev, bw) + bc->bottleneckBW) / 2);
    RTC_LOGI(LM_BWE,
             "uid %u detected a transient limited bandwidth scenario with a large network "
             "buffer! last receiving bitrate %d current receiving bitrate %d bottleneck bandwidth "
             "%d \n",
             self->uid, bc->lastReceivedBR, (int)bw, (int)bc->bottleneckBW);
    decided = true;
  } else if (t > 0 && crtt == bc->lastDetectedRtt) {
    UpdateMaxVideoBandwidth(self, large);
    RTC_LOGI(LM_BWE,
             "uid %u wait for rtt update! last detected RTT %d current detected RTT, "
             "current_round_trip_delay %d\n",
             self->uid, bc->lastDetectedRtt, crtt);
    decided = true;
  }
  if (!decided) {
    if (t == 1) {
      if (crtt < bc->lastDetectedRtt) {
        if (!bc->isReachRTTPeak) {
          bc->isReachRTTPeak = true;
          RTC_LOGI(LM_BWE,
                   "uid %u already reach the RTT peak! last detected RTT %d current "
                   "detected RTT %d\n",
                   self->uid, bc->lastDetectedRtt, crtt);
        }
      } else if (crtt > bc->lastDetectedRtt) {
        if (bc->bottleneckBW + 500 > bw) bc->bottleneckBW = (bw + bc->bottleneckBW) / 2;
        RTC_LOGI(LM_BWE,
                 "uid %u detect a RTT peak! last detected RTT %d current detected RTT "
                 "%d bottleneckBW %d\n",
                 self->uid, bc->lastDetectedRtt, crtt, (int)bc->bottleneckBW);
        // This sets the counter to 0, and as t refers to that field, the test below takes the
        // first step again in this same call.
        deep_probe_start(bc);
      }
    }
    if (t == 0) {
      UpdateMaxVideoBandwidth(self, large);
      RTC_LOGI(LM_BWE, "uid %u first time set bitrate %d \n", self->uid, (int)E);
      t = 1;
    } else {
      if (t <= 3) {
        RTC_LOGI(LM_BWE, "uid %u %d detection! lastDetectedRtt %d current Rtt %d\n", self->uid, t,
                 bc->lastDetectedRtt, crtt);
        // A rise of 50 or more, or no fall while still over 90 above srtt, means that the lower
        // rate didn't drain the delay.
        if (crtt >= bc->lastDetectedRtt + 50 ||
            (crtt >= bc->lastDetectedRtt && crtt > bc->srtt + 90)) {
          bc->isNonDelayCongestion = true;
          RTC_LOGI(LM_BWE,
                   "uid %u RTT random fluctuation is detected! %d detection "
                   "lastDetectedRtt %d current Rtt %d\n",
                   self->uid, t, bc->lastDetectedRtt, crtt);
        } else {
          UpdateMaxVideoBandwidth(self, large);
          bc->lastDetectedRtt = crtt;
          bc->lastReceivedBR = (int32_t)bw;
        }
        t++;
      }
      // Over the whole probe the delay must drop by at least 90. From 600 to 520 is a fall of 80
      // and is taken as a longer path, while 500 is accepted as a draining queue.
      if (t >= 4 && bc->startDetectedRtt < crtt + 90) {
        bc->isNonDelayCongestion = true;
        RTC_LOGI(LM_BWE,
                 "uid %u Base RTT migration is detected! %d detection firstDetectedRtt "
                 "%d current Rtt %d\n",
                 self->uid, t, bc->startDetectedRtt, crtt);
      }
    }
  }

  if (bc->isNonDelayCongestion) {
    E = bc->safeTargetBitrate;
    RTC_LOGI(LM_BWE,
             "uid %u not a limited bandwidth scenario is detected! set to start taget "
             "bitrate %d\n",
             self->uid, bc->startTargetBitrate);
    bc->lock_delay_detection = false;
    deep_probe_reset(bc);
  } else if (t >= 4) {
    bc->lastProbeTime = bc->lastCongestionTime = (uint32_t)at;
    RTC_LOGI(LM_BWE,
             "uid %u Limited Bandwidth scenario with a large network buffer is detected! Target "
             "bitrate %d Current MinRTT %d Static RTT %d Bottleneck Bandwidth %d Detected Time "
             "%d\n",
             self->uid, (int)E, bc->curMinRtt, bc->srtt, (int)bc->bottleneckBW, (int)at);
    // With delay still over 250 above srtt the rate stays below the guessed capacity so the queue
    // can drain: a bottleneck of 1000 and a previous estimate of 600 give max(800, 300) = 800.
    // Once delay is near srtt, a lower estimate is raised to the guess.
    if (crtt > bc->srtt + 250)
      E = (uint32_t)(int64_t)std::max(0.8 * bc->bottleneckBW, 0.5 * prev);
    else if ((crtt < bc->srtt + 90 && E < bc->bottleneckBW) ||
             (E <= 249 && E + 400 < bc->bottleneckBW))
      E = bc->bottleneckBW;
    E = std::max(E, bc->safeTargetBitrate);
    hand_over(self);
    bc->lock_delay_detection = false;
    deep_probe_reset(bc);
    RTC_LOGN(LM_BWE, "uid %u Reset to CC 1.0 !\n", self->uid);
  }
}

}  // extern "C"
