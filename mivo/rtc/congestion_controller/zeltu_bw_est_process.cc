// Bandwidth estimator rate process: trigger, bounds, first estimate, indicator-based
// controller and the common tail that smooths, holds, bounds and outputs the estimate.
#include <math.h>

#include <algorithm>

#include "zeltu_bw_est.h"
#include "rsfec.h"
#include "rtc_log.h"

namespace {

// Recomputes the bandwidth estimate on passes where b_bandwidth_send is set, which the quick-up
// rule may do itself just before the test. ZeltuBwEst_Process fills a Pass with the limits and the
// previous estimate, then takes one of three paths: the first estimate, the delay-based step or
// the indicator-based controller. common_tail follows on each path, runs the hold-on, applies the
// bounds and clears the trigger. Counters, RTT minima and hold-on times stay in BackChannel, so
// one pass's output is the next one's starting point.
constexpr int32_t kNoVideoStreamKbps = 1024000;

// Working values of one call. E is signed and 64 bits wide, so cuts can't wrap below zero as in
// the unsigned channel field, while prev_bw_est keeps the starting value that tells a raise from a
// cut.
struct Pass {
  int64_t at;
  int64_t E;  // the estimate being moved, kbit/s
  int64_t prev_bw_est;
  uint32_t max_bw_cfg;
  uint32_t min_bw_thresh;
  int32_t agg_level_combined;
  // allow_hold_cond depends on the level alone; allow_hold also needs smoothing to be on already.
  // A cut turns smoothing on, so the tail tests the first for cuts and the second otherwise.
  bool allow_hold_cond;
  bool allow_hold;
  bool bandwidth_promotion;
  bool delay_based;
  bool hold_for_big_acci;
};

int32_t acc_diff(const BackChannel *bc) {
  return bc->accumulated_indicator_send - bc->accumulated_indicator_base_send;
}

// Takes the current RTT plus 20, between 15 and 800, as the new minimum and makes acc_diff 0. A
// delay that has become permanent thus stops counting as congestion, and the controller can climb
// again.
void reset_local_minimal_rtt(BackChannel *bc) {
  bc->accumulated_indicator_base_send = bc->accumulated_indicator_send;
  bc->local_minimal_RTD = bc->local_minimal_RTD_live =
      std::clamp(bc->current_round_trip_delay + 20, 15, 800);
}

void end_holdon(BackChannel *bc, int64_t at) {
  bc->start_bwe_holdon_time = -1;
  bc->delock_bwe_holdon_start_time = (int32_t)at;
}

bool holdon_running(const BackChannel *bc) { return bc->start_bwe_holdon_time > 0; }

// Only a hold-on that runs ends: ending an idle one would restart the idle time after which
// the hold-on count returns to 0.
void end_running_holdon(BackChannel *bc, int64_t at) {
  if (holdon_running(bc)) end_holdon(bc, at);
}

// Quick-up rule: recompute now and then while the link looks idle and clean.
void time_to_update(ZeltuBwEst *self, int64_t at) {
  BackChannel *bc = self->bc;
  int64_t holdon_time = 20000;
  if (bc->bwe_holdon_cnt >= 5 && bc->bwe_holdon_cnt <= 7)
    holdon_time = 60000;
  else if (bc->bwe_holdon_cnt > 7)
    holdon_time = 120000;
  if (bc->last_bw_update_time <= 0 || bc->round_trip_count < 6) return;
  int32_t avgrtt = bc->avg_round_trip_delay;
  if (avgrtt <= 0) {
    int32_t sum = 0;
    for (int32_t i = 0; i < bc->round_trip_count; i++) sum += bc->round_trip_delay[i];
    avgrtt = sum / bc->round_trip_count;
  }
  if (bc->avg_rtt_min == 0) bc->avg_rtt_min = avgrtt;
  bc->avg_rtt_min = std::min(bc->avg_rtt_min, avgrtt);
  int32_t crtt = bc->current_round_trip_delay;
  bool small_rtt_diff = bc->avg_rtt_min > 0 && crtt <= bc->avg_rtt_min + 50;
  // Signs of load move the start of the quiet period forward: a raised RTT, loss from 0.08 up, or
  // a recent cut. The quick-up needs holdon_time without such a sign, so frequent hold-ons
  // lengthen the wait from 20000 to 60000 or 120000.
  if (!small_rtt_diff && (avgrtt > 49 || crtt > 99 || bc->global_round_trip_delay >= 50))
    bc->last_quick_bw_up_stop_time = at;
  if (bc->packet_loss_rate_send >= 0.08) bc->last_quick_bw_up_stop_time = at;
  bc->last_quick_bw_up_stop_time =
      std::max(bc->last_quick_bw_up_stop_time, bc->last_bw_decrease_time);
  int64_t check_gap = std::max(140, bc->avg_rtt_min);
  if (at - bc->last_bw_update_time >= check_gap && bc->has_update_rtt &&
      bc->get_good_bad_inf_send_bk && self->max_bitrate_send_kbps_ >= 300 &&
      at - bc->last_quick_bw_up_stop_time >= holdon_time && self->target_send_bitrate_ > 0 &&
      (int64_t)self->max_bitrate_send_kbps_ - self->target_send_bitrate_ >= 101 &&
      bc->average_packet_loss_rate < 0.1) {
    bc->b_bandwidth_send = true;
    bc->get_good_bad_inf_send_bk = false;
    RTC_LOGD(LM_BWE, "need change bwe\n");
  }
}

void first_estimate(ZeltuBwEst *self, Pass &p) {
  BackChannel *bc = self->bc;
  bc->first_time_in_check_bandwidth = 0;
  if (bc->prev_target_send_br > 0) {
    bc->first_time_in_check_bandwidth = -3;
  } else {
    // Seeds a weighted mean of the first received rates: 0.15 here, then 0.25 and 0.6 in
    // indicator_based, together 1. A channel that already has a target skips that phase with -3.
    bc->init_accu_recv_kbps = (uint32_t)(bc->bandwidth_send * 0.15);
    bc->init_prev_recv_kbps = bc->bandwidth_send;
  }
  if (bc->prev_target_send_br > 0 && bc->prev_est_bw > 0) {
    p.E = bc->prev_est_bw;
    bc->target_send_bitrate = bc->prev_target_send_br;
    return;
  }
  int32_t s = self->prev_target_send_br_;
  if (s <= 0) {
    uint32_t m = self->max_bitrate_send_kbps_ ? self->max_bitrate_send_kbps_ : 750;
    // A max of 2000 gives 1000, capped to 400; 750 gives 350 and 600 gives 200. start_kbps_
    // replaces the guess, and the max is applied afterwards so that it bounds a configured start
    // as well.
    s = m >= 1000 ? (int32_t)(m / 2) : m >= 601 ? 350 : 200;
    s = std::min(s, 400);
    if (self->start_kbps_ > 0) s = self->start_kbps_;
    if (self->max_bitrate_send_kbps_ != 0) s = std::min<int64_t>(s, self->max_bitrate_send_kbps_);
    self->prev_target_send_br_ = s;
  }
  bc->prev_target_send_br = bc->target_send_bitrate = s;
  p.E = (int64_t)(s / 9.0f);
  bc->prev_est_bw = (int32_t)p.E;
}

// Flags a received rate well below what was sent: with x = 1000, a bw of 850 qualifies, being more
// than 100 short. A rate no more than 150 below recent_max_bw_ doesn't, and the flag stays until
// common_tail clears it.
void major_congestion_test(ZeltuBwEst *self, const Pass &p) {
  BackChannel *bc = self->bc;
  int64_t bw = bc->bandwidth_send;
  if (bc->is_major_congestion || bw >= (int64_t)self->recent_max_bw_ - 150) return;
  int64_t x = self->video_sent_br_ > 0 ? self->video_sent_br_ : p.prev_bw_est;
  x = std::min(x, p.prev_bw_est);
  if (x > bw + 100 || bw < (int64_t)(0.6f * (float)x)) bc->is_major_congestion = true;
}

// Steps of the indicator-based controller, from the delay threshold to the floor.
void indicator_based(ZeltuBwEst *self, Pass &p) {
  BackChannel *bc = self->bc;
  const int32_t crtt = bc->current_round_trip_delay, avg = bc->avg_round_trip_delay;
  const int32_t global = bc->global_round_trip_delay, min = bc->local_minimal_RTD,
                live = bc->local_minimal_RTD_live;
  const int64_t bw = bc->bandwidth_send;
  // Read once at the start, so a reset_local_minimal_rtt further down doesn't change the tests
  // after it; common_tail computes the difference afresh and then sees 0.
  const int32_t acc = acc_diff(bc);
  const int32_t level = self->bandwidth_aggressive_level_;
  int64_t &E = p.E;

  int32_t T = p.allow_hold ? live + 90 : min + 110;
  if (crtt < T) {
    // The smaller the indicator growth, the faster the climb: from 1000 the tiers give 1030, 1016,
    // 1013, then no change from 60 to 79 and 920 from 80 on.
    if (acc <= 19) {
      E = E + (E >> 6) + 15;
      p.bandwidth_promotion = true;
    } else if (acc <= 39) {
      E = E + (E >> 7) + 9;
      p.bandwidth_promotion = true;
    } else if (acc <= 59) {
      E = E + (E >> 7) + 6;
      p.bandwidth_promotion = true;
    } else if (acc <= 79) {
      p.hold_for_big_acci = true;
    } else {
      E = (int64_t)(E * 0.92);
      p.bandwidth_promotion = true;
    }
  } else {
    bool severe = (avg >= 401 && avg > min + 280) || (avg >= 251 && avg > 3 * min + 240);
    bool medium =
        ((avg >= 201 && avg > min + 180) || (avg >= 151 && avg > 2 * min)) && avg > global;
    // The cut grows with acc: above 200 down to the received rate, or by 1/16 if E is already at
    // or below it, then 1/32 and 1/64. At 100 or less E stays, but the pass still counts as
    // delay_based and postpones the quick-up.
    if (severe) {
      if (acc > 200) {
        if (E > bw) {
          E = bw;
          major_congestion_test(self, p);
        } else {
          E -= E >> 4;
        }
      } else if (acc > 150) {
        E -= E >> 5;
      } else if (acc > 100) {
        E -= E >> 6;
      }
      bc->last_bw_decrease_time = p.at;
      p.delay_based = true;
    } else if (medium) {
      if (acc > 250) {
        if (E > bw) {
          E = bw;
          major_congestion_test(self, p);
        } else {
          E -= E >> 5;
        }
      } else if (acc > 200) {
        E -= E >> 6;
      } else if (acc > 100) {
        E -= E >> 7;
      }
      bc->last_bw_decrease_time = p.at;
      p.delay_based = true;
    }
  }

  // Delay check while smoothing.
  if (bc->bw_smooth_switch && bc->has_update_rtt && E == p.prev_bw_est) {
    // Reached just when no step above moved E, so one pass doesn't cut twice for the same delay.
    bool high = (bc->current_round_trip_delay_max > live + 140 && avg > global) || avg > live + 120;
    if (high) {
      p.delay_based = true;
      if (p.allow_hold) {
        int64_t prev = p.prev_bw_est;
        if (acc > 150)
          E = prev - (prev >> 4);
        else if (acc > 80)
          E = prev - (prev >> 5);
        bc->last_bw_decrease_time = p.at;
      }
    }
  }

  // Minimum-RTT reset.
  if (bc->bw_smooth_switch && bc->has_update_rtt) {
    // A high delay with little variation looks like a new base rather than a queue, so the minimum
    // is moved up to it. Levels from 3 on also accept a long hold, or a hold-on whose ceiling was
    // reached.
    bool V = bc->var_rtt < 3, W = avg < live + 45;
    bool reset;
    if (level <= 2)
      reset = p.delay_based && V;
    else
      reset = (V && (p.delay_based || p.hold_for_big_acci)) ||
              (p.hold_for_big_acci && bc->consec_hold_for_big_acci >= 3 && avg < live + 50) ||
              ((V || W) && holdon_running(bc) && E >= bc->curr_holdon_bwe_max);
    if (reset) {
      reset_local_minimal_rtt(bc);
      if (level >= 3) end_running_holdon(bc, p.at);
    }
  }

  // Initial phase: the first two received rates may set the estimate directly.
  if ((bc->first_time_in_check_bandwidth == 0 || bc->first_time_in_check_bandwidth == -1) &&
      bw != bc->init_prev_recv_kbps) {
    int32_t was = bc->first_time_in_check_bandwidth--;
    bc->init_prev_recv_kbps = (uint32_t)bw;
    bool disable_bw_drop =
        avg > 0 && bc->current_round_trip_delay_max < min + 40 && avg < min + 20 && avg < 100;
    int32_t rmax = bc->init_rtt_max, rmin = bc->init_rtt_min, amin = bc->avg_rtt_min;
    bool B = amin > 0 && rmax > amin + 400, C = rmin > 0 && rmax > rmin + 500;
    if (was == 0) {
      bc->init_accu_recv_kbps += (uint32_t)(0.25 * bw);
      if ((B || C) && rmax >= 501 && !disable_bw_drop) {
        bc->init_accu_recv_kbps = (uint32_t)(bc->init_accu_recv_kbps + 0.6 * bw);
        E = bc->init_accu_recv_kbps;
        bc->bw_smooth_switch = true;
        bc->smoothed_bw = (double)E;
        bc->first_time_in_check_bandwidth = -3;
        bc->last_bw_decrease_time = p.at;
        p.allow_hold = p.allow_hold_cond;
      }
    } else {
      bc->init_accu_recv_kbps = (uint32_t)(bc->init_accu_recv_kbps + 0.6 * bw);
      double avg_loss = bc->average_packet_loss_rate;
      bc->init_loss_max = std::max(bc->init_loss_max, avg_loss);
      bool R = (amin > 0 && rmax > amin + 250) || (rmin > 0 && rmax > rmin + 350);
      bool L = bc->init_loss_max > 0.4 || avg_loss > 0.25;
      if (!disable_bw_drop && (B || C || (R && L))) {
        double x = bc->init_accu_recv_kbps;
        // Adds back what was lost on the way: 900 at loss 0.1 gives 1000, then 1000 / 0.9 = 1111.
        // This is skipped once init_loss_max reaches 0.3.
        if (1 - avg_loss > 0.2 && bc->init_loss_max < 0.3) x /= (1 - avg_loss);
        E = (int64_t)(x / 0.9);
        bc->bw_smooth_switch = true;
        bc->smoothed_bw = (double)E;
        bc->last_bw_decrease_time = p.at;
        p.allow_hold = p.allow_hold_cond;
      }
    }
  }

  bc->bandwidth_promotion = p.bandwidth_promotion;
  bc->delay_congestion = p.delay_based;
  bc->loss_congestion = false;
  bc->major_congestion = bc->is_major_congestion;

  // Never below what the peer already receives.
  if ((level > 3 || !bc->bw_smooth_switch || E > p.prev_bw_est) && E < bw) E = bw;

  // Cut when the peer receives far less than expected.
  int64_t expect = (int64_t)(E * 0.9 - 20);
  if (p.prev_bw_est > 0 && self->video_sent_br_ > 0)
    expect = std::min<int64_t>(self->video_sent_br_,
                               (int64_t)std::min<double>((double)expect, p.prev_bw_est * 0.9 - 20));
  int32_t acc_thr = 300;
  double trloss = 0.2;
  if (level == 4) {
    acc_thr = 800;
    trloss = 0.5;
  } else if (level == 3) {
    trloss = acc < 60 ? 0.4 : 0.3;
  }
  double avg_loss = bc->average_packet_loss_rate;
  // Since 2 * bw is below expect, and expect below 0.9 * E, both results are cuts. Higher levels
  // tolerate more loss before this applies.
  if ((avg_loss > trloss || (acc > acc_thr && avg_loss > 0.2)) && 2 * bw < expect &&
      ((expect > 300 && acc > acc_thr / 2) || bw >= 151)) {
    E = acc > 400 ? bw : 2 * bw;
    bc->last_bw_decrease_time = p.at;
  }

  // Without round-trip samples the received rate alone bounds the estimate.
  if (bc->has_update_rtt) {
    bc->bandwidth_send_congestion_total = 0;
    bc->no_update_rtt_counter = 0;
  } else {
    bc->bandwidth_send_congestion_total += (uint32_t)bw;
    bc->no_update_rtt_counter++;
    if (bc->no_update_rtt_counter >= 5) {
      // Five passes without RTT samples give a mean received rate m; with m = 100 an estimate of
      // 300 is cut to 200, because 300 * 0.9 - 20 = 250 exceeds 200.
      int64_t m = bc->bandwidth_send_congestion_total / bc->no_update_rtt_counter;
      if (m >= 81 && E * 0.9 - 20 > 2 * m) {
        E = 2 * m;
        bc->last_bw_decrease_time = p.at;
        bc->bandwidth_send_congestion_total = 0;
        bc->no_update_rtt_counter = 0;
      }
    }
  }
  E = std::max<int64_t>(E, 49);
}

void common_tail(ZeltuBwEst *self, Pass &p) {
  BackChannel *bc = self->bc;
  int64_t &E = p.E;
  const int32_t avg = bc->avg_round_trip_delay, live = bc->local_minimal_RTD_live;
  const int32_t level = self->bandwidth_aggressive_level_;
  const int32_t acc = acc_diff(bc);

  bool decrease = E < p.prev_bw_est;
  bool S = decrease ? p.allow_hold_cond : p.allow_hold;
  if (decrease) bc->bw_smooth_switch = true;
  if (bc->bw_smooth_switch) {
    // Follows rises slower than falls: from 1000, an E of 1200 gives 1020 and one of 800 gives
    // 960. The result isn't output itself but becomes the hold-on ceiling.
    if ((double)E >= bc->smoothed_bw)
      bc->smoothed_bw = bc->smoothed_bw * (double)0.9f + (double)E * (double)0.1f;
    else
      bc->smoothed_bw = bc->smoothed_bw * (double)0.8f + (double)E * (double)0.2f;
  } else {
    bc->smoothed_bw = (double)E;
  }
  if (decrease && p.allow_hold_cond) {
    uint32_t s = (uint32_t)bc->smoothed_bw;
    bc->curr_holdon_bwe_max = s > 0 ? s : self->max_bitrate_send_kbps_;
    bc->start_bwe_holdon_time = (int32_t)p.at;
    // A ceiling less than 80 above the previous one is treated as the same limit hit again: after
    // 1000, 1050 raises the count and keeps 1000, while 1100 replaces it without counting.
    if (bc->previous_holdon_bwe_max + 80 > bc->curr_holdon_bwe_max) {
      bc->bwe_holdon_cnt++;
      bc->curr_holdon_bwe_max = std::min(bc->curr_holdon_bwe_max, bc->previous_holdon_bwe_max);
    }
    bc->previous_holdon_bwe_max = bc->curr_holdon_bwe_max;
    bc->consec_bwe_up_cnt = 0;
    bc->consec_good_rtt_cnt = 0;
  } else {
    if (!S) end_running_holdon(bc, p.at);
    bc->consec_bwe_up_cnt = E == p.prev_bw_est ? 0 : bc->consec_bwe_up_cnt + 1;
  }

  bc->consec_hold_for_big_acci = p.hold_for_big_acci ? bc->consec_hold_for_big_acci + 1 : 0;

  if (E >= p.min_bw_thresh) {
    bc->consec_reach_min_bw_cnt = 0;
  } else {
    if (bc->is_major_congestion) {
      bc->is_major_congestion = false;
      self->recent_max_bw_ = (int32_t)p.min_bw_thresh;
    }
    int32_t earlier = bc->consec_reach_min_bw_cnt++;
    bool cond = S && avg >= live + 60;
    int32_t reach_min_thresh =
        cond && (earlier < 3 || !bc->has_update_rtt || bc->var_rtt > 4) ? 30 : 0;
    if (cond && earlier >= 3 && bc->has_update_rtt && bc->var_rtt <= 1 && holdon_running(bc))
      end_holdon(bc, p.at);
    if (bc->consec_reach_min_bw_cnt >= reach_min_thresh) reset_local_minimal_rtt(bc);
  }
  // acc can rest between 60 and 79, where the controller holds; after 21 such passes the reset
  // makes it 0 so that the estimate can climb again.
  if (bc->consec_hold_for_big_acci >= 21 && bc->current_round_trip_delay_max > 0 && avg > 0)
    reset_local_minimal_rtt(bc);

  bc->current_round_trip_delay_max = 0;
  E = std::min<int64_t>(E, p.max_bw_cfg);

  // Good-RTT counting.
  int32_t v = level < 2 ? bc->var_rtt : (avg ? bc->var_rtt * 100 / avg : 0);
  bool lossy = bc->packet_loss_rate_send >= 0.08;
  int32_t lim1 = level < 2 ? (lossy ? 2 : 8) : 20;
  int32_t ind = level < 2 ? 10 : 30;
  int32_t lim2 = level < 2 ? (lossy ? 2 : 5) : 10;
  // The order of the tests matters: below level 2 with low loss, a variation of 6 counts as good
  // while acc is under 10, yet clears the count from 10 on, as it exceeds lim2.
  if (v <= lim1 && acc < ind) {
    bc->consec_good_rtt_cnt++;
  } else if (v > lim2) {
    bc->consec_good_rtt_cnt = 0;
  } else {
    int32_t min = bc->local_minimal_RTD;
    bool grow =
        level < 2 ? (acc <= 70 && avg < 50) || avg < 20 || (avg < 90 && acc < 37)
                  : (acc <= 80 && avg < min + 50) || avg < min + 30 || (avg < min + 80 && acc < 51);
    if (grow) bc->consec_good_rtt_cnt++;
  }

  if (holdon_running(bc)) {
    // Repeated hits hold longer, 20000 per count below level 2 and 10000 from level 2 up. A count
    // of 0 gives no minimum time, so that hold-on ends in the pass that started it and sets no
    // ceiling.
    int64_t hold_time_min = level < 2 ? std::min<int64_t>(bc->bwe_holdon_cnt * 20000LL, 150000)
                                      : std::min<int64_t>(bc->bwe_holdon_cnt * 10000LL, 40000);
    int32_t up_lim = level < 2 ? 10 : 5, good_lim = level < 2 ? 8 : 4,
            good_high = level < 2 ? 25 : 10;
    if (p.at - bc->start_bwe_holdon_time >= hold_time_min ||
        (bc->consec_bwe_up_cnt >= up_lim && bc->consec_good_rtt_cnt >= good_lim) ||
        bc->consec_good_rtt_cnt >= good_high)
      end_holdon(bc, p.at);
    else
      E = std::min<int64_t>(E, bc->curr_holdon_bwe_max);
  } else if (bc->delock_bwe_holdon_start_time > 0 &&
             p.at - bc->delock_bwe_holdon_start_time > 60000) {
    bc->bwe_holdon_cnt = 0;
  }

  RTC_LOGI(LM_BWE,
           "uid=%u bandwidth_promotion=%d delay_congestion=%d loss_congestion=%d "
           "major_congestion=%d CC:%d|%d\n",
           self->uid, bc->bandwidth_promotion, bc->delay_congestion, bc->loss_congestion,
           bc->major_congestion, bc->jump_to_CC_1, bc->jump_to_CC_2);

  // The lower bound comes after the hold-on ceiling, which may lie beneath it.
  E = std::max<int64_t>(E, p.min_bw_thresh);
  E = std::min<int64_t>(E, p.max_bw_cfg);

  // Takes back the division by 0.8 that ZeltuBwEst_Process applied to the limits: a max of 800
  // allows E up to 1000, and 1000 * 0.8 = 800.
  int32_t total_rate = (int32_t)(E * 0.8);
  bc->target_send_bitrate = total_rate;
  RTC_LOGD(LM_BWE, "max_video_bandwidth %u total_rate %d\n", (unsigned)E, total_rate);
  bc->prev_target_send_br = total_rate;
  bc->prev_est_bw = (int32_t)E;
  bc->max_video_bandwidth = (uint32_t)E;
  if (E >= p.prev_bw_est) {
    bc->is_major_congestion = false;
    self->recent_max_bw_ = (int32_t)E;
  }
  bc->target_bitrate = (uint32_t)total_rate;
  // Cleared so that the next pass can tell whether a new RTT sample came in.
  bc->has_update_rtt = false;
  bc->last_bw_update_time = p.at;
  self->prev_target_send_br_ = self->target_send_bitrate_ = self->target_bitrate_ = total_rate;
  self->max_video_bandwidth_ = (int32_t)E;
  bc->b_bandwidth_send = false;
  self->target_fec_level_ =
      fec_ratio_cal_target_native((uint8_t)(bc->average_packet_loss_rate_smooth * 100));
}

}  // namespace

extern "C" void ZeltuBwEst_Process(ZeltuBwEst *self, int64_t at_time) {
  if (!self) {
    RTC_CHECK_LOG("self");
    return;
  }
  BackChannel *bc = self->bc;
  if (bc->jump_to_CC_2) {
    int kbps = self->video_kbps ? self->video_kbps(self->ch) : -1;
    // A missing callback or a negative rate yields a value so large that caps at twice the sent
    // rate don't bind. The indicator-based controller gets 0, which it reads as no sent rate
    // known.
    self->video_sent_br_ = kbps >= 0 ? kbps : kNoVideoStreamKbps;
  } else {
    self->video_sent_br_ = 0;
  }
  self->sent_packets_ = 0;
  if (!bc->bcm_active && !bc->bwe_active) return;
  if (bc->start_bwe_holdon_time <= 0) time_to_update(self, at_time);
  if (!bc->b_bandwidth_send) return;

  Pass p{};
  p.at = at_time;
  uint32_t max_kbps = self->max_bitrate_send_kbps_ ? self->max_bitrate_send_kbps_ : 800;
  p.max_bw_cfg = (uint32_t)(max_kbps / 0.8);
  p.min_bw_thresh = 0;
  if (self->min_bitrate_ > 0) {
    int64_t x = (int64_t)(self->min_bitrate_ / 0.8);
    // A minimum above the max is dropped, not clamped, so min_bw_thresh stays 0 and the two bounds
    // can't cross.
    if (x >= 1 && x <= p.max_bw_cfg) p.min_bw_thresh = (uint32_t)x;
  }
  RTC_LOGD(LM_BWE, "[%u] bcm_active=%d bwe_active=%d\n", self->uid, bc->bcm_active, bc->bwe_active);
  p.agg_level_combined =
      self->enableCopaCongestionControl && self->switched_algorithm_sensitive_level != -1
          ? self->switched_algorithm_sensitive_level
          : self->bandwidth_aggressive_level_;
  p.allow_hold_cond = p.agg_level_combined < 4;
  p.allow_hold = p.allow_hold_cond && bc->bw_smooth_switch;
  if (self->video_sent_br_ >= 51)
    bc->bandwidth_send_fixed =
        std::min<uint32_t>(bc->bandwidth_send, 2u * (uint32_t)self->video_sent_br_);
  p.E = bc->max_video_bandwidth;
  p.prev_bw_est = p.E;

  if (bc->first_time_in_check_bandwidth == 1) {
    first_estimate(self, p);
  } else if (self->enableCopaCongestionControl && !bc->isCongestion) {
    bc->max_video_bandwidth = (uint32_t)p.E;
    ZeltuBwEst_DelayBasedStep(self, at_time, p.max_bw_cfg, p.min_bw_thresh);
    p.E = bc->max_video_bandwidth;
  } else {
    if (self->enableCopaCongestionControl) bc->bottleneckBW = (uint32_t)p.E;
    indicator_based(self, p);
  }
  common_tail(self, p);
}
