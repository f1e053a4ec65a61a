/* bex_sent_packet_manager.h: numbers, seals and writes data packets, queueing the
 * retransmittable ones the send gate holds back.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_SENT_PACKET_MANAGER_H
#define BEX_SENT_PACKET_MANAGER_H

#include <stdbool.h>
#include <stdint.h>

#include "bex_connection_stats.h"
#include "bex_context.h"
#include "bex_send_algorithm_interface.h"
#include "bex_outgoing_pkt_stream.h"
#include "bex_packet_writer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sent_packet_manager_delegate {
  void (*on_packet_sent)(void *context, data_pkt_t *packet,
                         const kosu_ts_t *now); /* takes the packet */
  void (*on_write_blocked)(void *context);
  void (*on_can_write)(void *context);
} sent_packet_manager_delegate_t;

typedef struct sent_packet_manager_config {
  connection_ctx_t *conn_ctx;
  void *context;
  sent_packet_manager_delegate_t callback;
  connection_stats_t *stats;
  uint32_t init_pkt_no;
  outgoing_pkt_stream_t *out_pkt_stream;
  packet_writer_config_t writer;
  bool need_cc; /* false: no congestion gate at all */
} sent_packet_manager_config_t;

typedef struct sent_packet_manager {
  connection_ctx_t *conn_ctx_;
  void *context;
  sent_packet_manager_delegate_t callback_;
  packet_writer_t *packet_writer_;
  kosu_timer_t send_alarm_;
  bool enable_congestion_control_limit_;
  bool need_cc_;
  send_algorithm_interface_t *send_algorithm_;
  connection_stats_t *connection_stats_;
  outgoing_pkt_stream_t *outgoing_packet_stream_;
  rtc_list_t queued_packets_;
  uint32_t next_pkt_no_;
  kosu_ts_t now_; /* the time of the current call */
  /* Sealed packets take their GCM nonce from the 24-bit number: with limit_numbers_ no
   * number is used twice under the same keys, and the owner closes before they run out. */
  bool limit_numbers_;
  uint32_t packets_numbered_;
} sent_packet_manager_t;

#define SPM_PKT_NO_SPACE (1u << 24)
/* Numbers left before the owner must close: room for what one timer turn may still send. */
#define SPM_PKT_NO_CLOSE_MARGIN 65536u

sent_packet_manager_t *sent_packet_manager_create(const sent_packet_manager_config_t *config);
void sent_packet_manager_destroy(sent_packet_manager_t *manager);
/* true when written now, false when queued; takes the packet either way. */
bool sent_packet_manager_send_packet(sent_packet_manager_t *manager, data_pkt_t *packet,
                                     const kosu_ts_t *now);
bool sent_packet_manager_force_send_packet(sent_packet_manager_t *manager, data_pkt_t *packet,
                                           const kosu_ts_t *now);
bool sent_packet_manager_can_write(sent_packet_manager_t *manager, bool has_retransmittable_data);
void sent_packet_manager_write_if_not_blocked(sent_packet_manager_t *manager, const kosu_ts_t *now);
bool sent_packet_manager_has_queued_data(const sent_packet_manager_t *manager);
void sent_packet_manager_clear(sent_packet_manager_t *manager);
void sent_packet_manager_set_send_algorithm(sent_packet_manager_t *manager,
                                            send_algorithm_interface_t *algorithm);
void sent_packet_manager_set_congestion_control_limit(sent_packet_manager_t *manager, bool enabled);

#ifdef __cplusplus
}
#endif

#endif /* BEX_SENT_PACKET_MANAGER_H */
