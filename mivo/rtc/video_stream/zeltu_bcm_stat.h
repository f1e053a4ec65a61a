/*
 * zeltu_bcm_stat.h: receiver statistics of one remote video stream (arrival windows, loss
 * detector, decode results) and the back-channel reports they produce for the sender: the
 * good/bad-picture report and the bandwidth report.
 * Service thread only.
 */
#ifndef ZELTU_BCM_STAT_H
#define ZELTU_BCM_STAT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kosu_time.h"

#ifdef __cplusplus
extern "C" {
#endif

struct user_video_stream;

enum {
  kBcmFeedbackGoodBad = 4, /* PVideoRtcpFeedback uri */
  kBcmFeedbackBandwidth = 5,
  kBcmTypeBandwidth = 4, /* back-channel message types */
  kBcmTypeGoodBadPn = 8,
  kBcmBandwidthReportLen = 39,
  kBcmGoodBadMax = 64,
};

/* Where a report goes: uri 4 or 5 and the message bytes. NULL: to the stream's sender through
 * the stream's owner (video_stream_send_feedback). */
typedef void (*zeltu_bcm_send_f)(void *ctx, uint16_t uri, const uint8_t *msg, size_t len);

typedef struct ZeltuBcmStatisticsConfig {
  struct user_video_stream *stream;
  zeltu_bcm_send_f send;
  void *send_ctx;
} ZeltuBcmStatisticsConfig;

typedef struct ZeltuBcmStatistics ZeltuBcmStatistics;

/* The figures of one bandwidth report; fractions in 0..1. */
typedef struct ZeltuBcmBandwidthReport {
  uint32_t kbps;
  double loss;
  uint32_t max_burst;
  uint32_t most_often_burst;
  uint32_t most_often_burst_count;
  int32_t indicator;
  int32_t accumulated_delay;
  double loss_after_fec;
  double loss_raw;
  double loss_after_arq;
  double burst_loss_rate;
} ZeltuBcmBandwidthReport;

ZeltuBcmStatistics *ZeltuBcmStat_Create(const ZeltuBcmStatisticsConfig *config);
void ZeltuBcmStat_Destroy(ZeltuBcmStatistics *self);
void ZeltuBcmStat_Reset(ZeltuBcmStatistics *self);
void ZeltuBcmStat_OnDecodeResult(ZeltuBcmStatistics *self, uint32_t frame_num, uint16_t min_seq,
                                 uint16_t max_seq, bool decodable, uint16_t wait_time,
                                 const kosu_ts_t *now_p);
void ZeltuBcmStat_OnRecvPacket(ZeltuBcmStatistics *self, uint16_t seq, uint32_t timestamp,
                               uint16_t size, int64_t now_ms, uint8_t retrans_flag);
/* Packets the loss detector holds (bounded, see the cap in the source). */
size_t ZeltuBcmStat_TrackedPackets(const ZeltuBcmStatistics *self);

/* Message writers: the bytes written (12 + B for n frames; 39), 0 when out is too small or n
 * is outside 1..64. bits: n + 5 decode bits, frame bits first, then the repeated bits. */
size_t ZeltuBcm_WriteGoodBadPic(uint8_t *out, size_t cap, uint8_t n, uint32_t first_frame,
                                const uint8_t *bits, uint16_t wait_ms);
size_t ZeltuBcm_WriteBandwidth(uint8_t *out, size_t cap, const ZeltuBcmBandwidthReport *r);

int64_t Uint16Unwrap(int64_t *last_value, uint16_t value);

#ifdef __cplusplus
}
#endif

#endif /* ZELTU_BCM_STAT_H */
