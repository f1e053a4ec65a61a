/* bex_retransmission_manager.h: the retransmission deadline (loss time-out or probe
 * time-out) and the RTT statistics it keeps.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_RETRANSMISSION_MANAGER_H
#define BEX_RETRANSMISSION_MANAGER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bex_connection_stats.h"
#include "bex_loss_detection.h"
#include "bex_rtt_stats.h"
#include "bex_type.h"
#include "bex_outgoing_pkt_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PTO_MAX_MS 600
#define PTO_MIN_DEVIATION_MS 20

typedef struct retransmission_manager_delegate {
  void (*on_normal_loss_timeout)(void *context, const kosu_ts_t *now);
  void (*on_tail_loss_probe_timeout)(void *context, size_t consecutive_pto_count,
                                     size_t probe_packet_budget, const kosu_ts_t *now);
} retransmission_manager_delegate_t;

typedef struct retransmission_manager_config {
  void *context;
  retransmission_manager_delegate_t delegate;
  int64_t initial_rtt; /* ms; 0 means 1 */
  connection_stats_t *stats;
  outgoing_pkt_stream_t *outgoing_pkt_stream;
} retransmission_manager_config_t;

typedef struct retransmission_manager {
  void *context;
  retransmission_manager_delegate_t delegate_;
  void *send_algorithm_; /* borrowed; the no-op algorithm keeps no state here */
  loss_detection_interface_t *loss_algorithm_;
  outgoing_pkt_stream_t *outgoing_packet_stream_;
  connection_stats_t *connection_stats_;
  kosu_ts_t retransmission_time_; /* 0: none */
  rtt_stats_t *rtt_stats_;
  size_t probe_packet_budget_count_;
  bool pto_enable_;
  size_t max_probe_packets_per_pto_;
  size_t consecutive_pto_count_;
  float pto_delay_multiplier_;
} retransmission_manager_t;

retransmission_manager_t *retrans_manager_create(const retransmission_manager_config_t *config);
void retrans_manager_destroy(retransmission_manager_t *manager);
void retrans_manager_set_loss_algorithm(retransmission_manager_t *manager,
                                        loss_detection_interface_t *algorithm);
retransmission_timeout_mode_t retrans_manager_mode(const retransmission_manager_t *manager);
int64_t retrans_manager_pto_delay(const retransmission_manager_t *manager);
void retrans_manager_on_packet_sent(retransmission_manager_t *manager, bool is_retransmittable,
                                    const kosu_ts_t *now);
/* true when the largest acknowledged packet of at least one frame was still recorded. */
bool retrans_manager_on_ack_frames(retransmission_manager_t *manager, const rtc_list_t *ack_frames,
                                   const kosu_ts_t *now);
void retrans_manager_check_retransmission_timeout(retransmission_manager_t *manager,
                                                  const kosu_ts_t *now);

#ifdef __cplusplus
}
#endif

#endif /* BEX_RETRANSMISSION_MANAGER_H */
