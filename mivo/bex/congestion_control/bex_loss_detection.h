/* bex_loss_detection.h: loss detection over the sent-packet record: packet and time
 * thresholds with an adaptive reordering threshold.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_LOSS_DETECTION_H
#define BEX_LOSS_DETECTION_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bex_rtt_stats.h"
#include "bex_config.h"
#include "bex_outgoing_pkt_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct loss_detection_interface loss_detection_interface_t;
struct loss_detection_interface {
  loss_detection_type_e type;
  void (*destroy)(loss_detection_interface_t *self);
  bool (*detect_lost_packets)(loss_detection_interface_t *self, outgoing_pkt_stream_t *stream,
                              const kosu_ts_t *now, const rtt_stats_t *rtt, uint32_t detect_end,
                              int64_t loss_delay_hint);
  void (*spurious_loss_detected)(loss_detection_interface_t *self, outgoing_pkt_stream_t *stream,
                                 const rtt_stats_t *rtt, kosu_ts_t ack_receive_time,
                                 kosu_ts_t packet_sent_time, uint32_t packet_number);
  kosu_ts_t (*get_loss_timeout)(const loss_detection_interface_t *self);
  void (*set_from_config)(loss_detection_interface_t *self, const bex_config_t *config);
};

typedef struct adaptive_sequence_loss_algorithm {
  loss_detection_interface_t super;
  void *context_;
  kosu_ts_t loss_detection_timeout_; /* 0: none */
  int64_t max_loss_delay_;
  size_t reordering_threshold_;
  size_t min_reordering_threshold_;
  size_t max_reordering_threshold_;
  size_t spurious_lost_count_;
  uint32_t last_adjust_reordering_threshold_;
} adaptive_sequence_loss_algorithm_t;

/* kAdaptiveSequence only; kAdaptiveTime has no algorithm. */
loss_detection_interface_t *loss_detection_create(loss_detection_type_e type, void *context,
                                                  int64_t max_loss_delay);
void loss_detection_destroy(loss_detection_interface_t *algorithm);

#ifdef __cplusplus
}
#endif

#endif /* BEX_LOSS_DETECTION_H */
