/*
 * zeltu_bw_est.h: one bandwidth estimator per remote user (uid 0: the local uplink), its
 * back-channel record, feedback intake, rate process and outputs. Rates inside are kbit/s.
 * Service thread only.
 */
#ifndef ZELTU_BW_EST_H
#define ZELTU_BW_EST_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the estimator, its settings and the calls that drive it. A ZeltuBwEst holds identity,
   rate bounds and last outputs, and owns one BackChannel with everything learned from feedback.
   Sent frames and ZeltuFeedback messages go in, ZeltuBwEst_Process recomputes the estimate, and
   ZeltuBwEst_GetNetworkParameters gives the result. Rates cross the interface in bit/s but are
   stored in kbit/s. The structs carry no lock, so all calls have to stay on one thread. */
typedef struct OptionalRate {
  bool is_set;
  int64_t value; /* bit/s */
} OptionalRate;

typedef struct TargetRateConstraints {
  int64_t at_time;
  OptionalRate min_data_rate;
  OptionalRate max_data_rate;
  OptionalRate starting_rate;
} TargetRateConstraints;

/* One received back-channel message; cid and uid 0 for the edge server's uplink reports. */
typedef struct ZeltuFeedback {
  /* In ms, on the same clock as the send times given to ZeltuBwEst_SetSentFrameInfo. */
  int64_t time;
  uint32_t cid;
  uint32_t uid;
  /* Matters for version 1 payloads only, where 4 means picture flags and 5 a bandwidth report. */
  int uri;
  /* Must stay readable for the length of the ZeltuBwEst_SetFeedbackMsg call; null or zero length
     is refused. */
  const uint8_t *payload_values;
  uint32_t payload_len;
  bool remote_feedback_valid;
} ZeltuFeedback;

typedef enum ZeltuCcVersion {
  ZeltuCcVer_1 = 1,
  ZeltuCcVer_2 = 2,
} ZeltuCcVersion;

typedef enum BandwidthAggressiveLevel {
  Automatic = 0,
  BroadcastingDefault = 1,
  BroadcastingPlus = 2,
  SingleBroadcaster = 3,
  Communication = 4,
  CopaMode = 5,
} BandwidthAggressiveLevel;

/* Array sizes. The flag buffer must hold at least 255 entries, the most one message can carry, and
   the frame times bound how old a frame may be and still be timed. */
enum {
  kBcGoodBadBufferLen = 1024,
  kBcRttRingLen = 16,
  kBcRttHistoryLen = 600,
  kBwEstFrameTimes = 256,
};

/* The first local video stream's send rate in kbit/s, or -1 when there is none. */
typedef int (*zeltu_bwe_video_kbps_f)(void *ch);

typedef struct ZeltuBwEstConfig {
  uint32_t cid;
  uint32_t uid;
  void *ch;
  zeltu_bwe_video_kbps_f video_kbps; /* may be NULL: no local video stream */
  TargetRateConstraints constraints;
  ZeltuCcVersion cc_version;
} ZeltuBwEstConfig;

/* Everything learned from one peer's feedback. BackChannel_SoftReset wipes it as raw bytes, so
   members must remain plain data, and any new pointer needs saving there. */
typedef struct BackChannel {
  uint32_t uid;
  /* Good/bad-picture intake. */
  uint32_t start_frame_number_send;
  /* Last frame of the run handled most recently; a run starting below it counts as late. */
  uint32_t prev_processed_end_frame_number;
  uint32_t *good_bad_info_buffer;
  /* Entries filled by the message in hand; back to 0 when its intake ends. */
  uint32_t position_in_good_bad_info_buffer;
  bool get_good_bad_inf_send_bk;
  int64_t last_good_bad_pic_sent_time;
  int64_t last_good_bad_msg_time;
  int64_t last_good_bad_info_received_time;
  /* Round trip, ms. */
  int32_t total_round_trip_delay;
  int32_t round_trip_delay[kBcRttRingLen];
  int32_t round_trip_count;
  int32_t round_trip_pos;
  int32_t avg_round_trip_delay;
  /* -1 until the ring has filled once, then the halfway point between its old value and each new
     average. */
  int32_t global_round_trip_delay;
  int32_t current_round_trip_delay;
  int32_t current_round_trip_delay_max;
  /* Lowest ring average so far, held within 15 to 800 ms. */
  int32_t local_minimal_RTD;
  int32_t local_minimal_RTD_live;
  int32_t init_rtt_min;
  int32_t init_rtt_max;
  int32_t avg_rtt_min;
  int32_t var_rtt;
  bool has_update_rtt;
  /* Estimate. */
  uint32_t max_video_bandwidth;
  uint32_t init_prev_recv_kbps;
  uint32_t init_accu_recv_kbps;
  int32_t prev_est_bw;
  int32_t prev_target_send_br;
  /* Set to 1 by a soft reset; while it is at least -1, the init_ extremes are still collected. */
  int32_t first_time_in_check_bandwidth;
  /* Bandwidth intake. */
  int64_t last_bwe_msg_time;
  bool bcm_active;
  bool bwe_active;
  bool b_bandwidth_send;
  uint32_t bandwidth_send;
  uint32_t bandwidth_send_fixed;
  /* Stamp of the last version 1 report taken, used to drop repeats. */
  uint16_t bwe_report_ts;
  uint32_t target_bitrate;
  int32_t target_send_bitrate;
  double packet_loss_rate_send;
  double packet_loss_rate_after_fec_send;
  double average_packet_loss_rate;
  double average_packet_loss_rate_after_fec;
  double average_packet_loss_rate_smooth;
  double init_loss_max;
  int32_t indicator_send;
  int32_t accumulated_indicator_send;
  /* Minimum of accumulated_indicator_send, and the zero point for the reported jitter. */
  int32_t accumulated_indicator_base_send;
  uint32_t max_burst_send;
  uint32_t most_often_burst_send;
  uint32_t most_often_burst_count_send;
  double burst_loss_rate;
  int32_t client_role;
  double plain_loss_rate_fd_;
  double after_arq_loss_rate_fd_;
  double after_fec_loss_rate_fd_;
  /* Rate process. */
  bool bw_smooth_switch;
  double smoothed_bw;
  uint32_t previous_holdon_bwe_max;
  uint32_t curr_holdon_bwe_max;
  int32_t start_bwe_holdon_time;
  int32_t delock_bwe_holdon_start_time;
  int32_t bwe_holdon_cnt;
  int32_t consec_bwe_up_cnt;
  int32_t consec_good_rtt_cnt;
  int32_t consec_hold_for_big_acci;
  int32_t consec_reach_min_bw_cnt;
  uint32_t bandwidth_send_congestion_total;
  uint32_t no_update_rtt_counter;
  bool is_major_congestion;
  int64_t last_bw_update_time;
  int64_t last_bw_decrease_time;
  int64_t last_quick_bw_up_stop_time;
  /* Round-trip history of the delay-based controller. */
  int64_t times[kBcRttHistoryLen];
  int32_t rtts[kBcRttHistoryLen];
  int32_t timeIndex;
  int32_t timeCount;
  int32_t rttIndex;
  int32_t rttCount;
  /* Lowest round trip in the kept history, or kNoRtt when there is none. */
  int32_t baseRtt;
  int32_t curMinRtt;
  /* Lowest round trip of a recent window, in spite of being updated like a running value. */
  int32_t srtt;
  /* Age in ms beyond which history samples are dropped. */
  int32_t maxTime;
  uint32_t lastCalculationTime;
  /* Delay-based controller. */
  float delta;
  int32_t avgBandwidth;
  int32_t curDirection;
  int32_t prevDirection;
  int32_t velocity;
  int64_t timeSinceDirection;
  int64_t previousUpdateTime;
  int64_t previouLossTime;
  bool slowStart;
  bool isCongestion;
  uint32_t lastProbeTime;
  uint32_t lastCongestionTime;
  /* Limited-bandwidth detection. */
  bool isNonLossCongestion;
  bool detectLimitedBandwidthDeepBuffers;
  bool detectLimitedBandwidthShallowBuffers;
  int32_t delayDetectionTimes;
  int32_t lossDetectionTimes;
  int32_t lastReceivedBR;
  bool isReachLossRatePeak;
  double lastDetectedLossRate;
  double lastDetectedAvgLossRate;
  double startLossRate;
  double startAvgLossRate;
  uint32_t safeTargetBitrate;
  bool limitedBandwidthShallowBuffers;
  int32_t startTargetBitrate;
  int32_t randomLossAccumulationCount;
  uint32_t lastRandomLossDetectedTime;
  uint32_t lastLossCongestionDetectedTime;
  int32_t lossCongestionAccumulationCount;
  uint32_t bottleneckBW;
  bool isNonDelayCongestion;
  int32_t lastDetectedRtt;
  int32_t startDetectedRtt;
  bool isReachRTTPeak;
  bool lock_loss_detection;
  bool lock_delay_detection;
  /* Reported flags. */
  bool bandwidth_promotion;
  bool delay_congestion;
  bool loss_congestion;
  bool major_congestion;
  /* Exactly one of this pair is 1 after ZeltuBwEst_SetCcVersion; both survive a soft reset. */
  int32_t jump_to_CC_1;
  int32_t jump_to_CC_2;
  /* Fixed settings. */
  bool extra_smooth_mode_;
  bool detect_small_network_buffer;
  bool detect_loss_type_;
  bool remote_feedback_valid;
  int32_t bwe_update_cnt;
  /* Set at the first drop of the target and cleared by a soft reset; until then, steps up to the
     start rate are not announced. */
  bool congestion_reached;
} BackChannel;

/* One estimator. It owns bc and frame_time_stamp_, which ZeltuBwEst_Destroy frees; ch is only
   borrowed. */
typedef struct ZeltuBwEst {
  struct list_head node;
  uint32_t cid;
  uint32_t uid;
  void *ch;
  zeltu_bwe_video_kbps_f video_kbps;
  BackChannel *bc;
  int32_t current_frn_;
  /* Send times in kBwEstFrameTimes slots, indexed by frame number modulo that size; 0 means none
     stored. */
  int64_t *frame_time_stamp_;
  int32_t video_sent_br_;
  uint32_t sent_packets_;
  uint32_t max_bitrate_send_kbps_;
  int32_t min_bitrate_;
  int32_t start_kbps_;
  /* In kbit/s; 0 means no estimate yet, and the start rate is given out instead. */
  int32_t target_bitrate_;
  int32_t target_send_bitrate_;
  int32_t prev_target_send_br_;
  int32_t max_video_bandwidth_;
  int32_t recent_max_bw_;
  uint8_t target_fec_level_;
  /* Target at the last recorded output; the next one is compared with it to tell a climb from a
     drop. */
  int32_t last_output_target_br_;
  uint8_t last_output_fec_level_;
  int64_t last_output_rtt_;
  double last_output_loss_;
  /* Also decides whether round trips enter the timed history of BackChannel. */
  bool enableCopaCongestionControl;
  int32_t switched_algorithm_sensitive_level;
  int32_t bandwidth_aggressive_level_;
} ZeltuBwEst;

ZeltuBwEst *ZeltuBwEst_Create(const ZeltuBwEstConfig *config);
void ZeltuBwEst_Destroy(ZeltuBwEst *self);
void ZeltuBwEst_Reset(ZeltuBwEst *self);
/* Unlike ZeltuBwEst_Reset, leaves the send times and last outputs alone, so feedback intake can
   call it in mid-stream. */
void BackChannel_SoftReset(BackChannel *bc);
void ZeltuBwEst_SetBitrates(ZeltuBwEst *self, int64_t min_bps, int64_t max_bps, int64_t start_bps);
void ZeltuBwEst_SetCcVersion(ZeltuBwEst *self, ZeltuCcVersion ver);
void ZeltuBwEst_SetSentFrameInfo(ZeltuBwEst *self, uint32_t frn, int64_t at_time);
bool ZeltuBwEst_SetFeedbackMsg(ZeltuBwEst *self, const ZeltuFeedback *msg);
/* A false result can mean "nothing new" as well as a null argument. */
bool ZeltuBwEst_GetNetworkParameters(ZeltuBwEst *self, int32_t *target_bps, uint8_t *loss,
                                     int64_t *rtt, int64_t *jitter, uint8_t *fec_level);
/* The media share of target_bps beside FEC at ratio r. */
uint32_t GetMediaTargetBps(uint32_t target_bps, uint8_t r);
/* Expects a valid self, with prev_est_bw, bottleneckBW and safeTargetBitrate already up to date,
   as the cap is derived from them. */
void UpdateMaxVideoBandwidth(ZeltuBwEst *self, bool large_congestion);
/* One recompute of the estimate at at_time (the rate process). */
void ZeltuBwEst_Process(ZeltuBwEst *self, int64_t at_time);
/* The delay-based controller's step; its limited-bandwidth detection runs at its end. */
void ZeltuBwEst_DelayBasedStep(ZeltuBwEst *self, int64_t at_time, uint32_t max_bw_cfg,
                               uint32_t min_bw_thresh);
void DetectLimitedBandwidthShallowBuffers(ZeltuBwEst *self, int64_t at_time,
                                          uint32_t min_bw_thresh);
void DetectLimitedBandwidthDeepBuffers(ZeltuBwEst *self, int64_t at_time, uint32_t min_bw_thresh);

#ifdef __cplusplus
}
#endif

#endif /* ZELTU_BW_EST_H */
