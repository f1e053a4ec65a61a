/* bex_ack_collector.h: answers every retransmittable data packet received with an ack frame.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_ACK_COLLECTOR_H
#define BEX_ACK_COLLECTOR_H

#include <stdbool.h>
#include <stdint.h>

#include "bex_packet_generator.h"
#include "kosu_time.h"
#include "rtc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ack_collector_config {
  void *context;
  packet_generator_t *generator; /* where the ack frames go */
  bool ack_ack;
  int64_t ack_delay;
  kosu_ts_t now; /* the connection's start */
} ack_collector_config_t;

typedef struct ack_collector {
  void *context;
  packet_generator_t *generator_;
  int64_t ack_delay_;
  kosu_ts_t last_ack_time_;
  rtc_list_t never_sent_packet_numbers_;
  rtc_list_t received_packet_numbers_;
  rtc_list_t received_packet_times_;
  kosu_ts_t connection_begin_time_;
  bool ack_ack_;
  uint32_t largest_acked_received_;
  uint32_t least_acked_unsent_;
} ack_collector_t;

ack_collector_t *ack_collector_create(const ack_collector_config_t *config);
void ack_collector_destroy(ack_collector_t *collector);
void ack_collector_on_data_packet_received(ack_collector_t *collector, const data_pkt_t *packet,
                                           const kosu_ts_t *now);

#ifdef __cplusplus
}
#endif

#endif /* BEX_ACK_COLLECTOR_H */
