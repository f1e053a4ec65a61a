/* bex_connection.h: one established association with a peer: packet protection, loss
 * recovery and the send path, the alive keeper, and the events it raises for its session.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_CONNECTION_H
#define BEX_CONNECTION_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bex_connection_stats.h"
#include "bex_context.h"
#include "bex_loss_detection.h"
#include "bex_retransmission_manager.h"
#include "bex_send_algorithm_interface.h"
#include "bex_crypto_utils.h"
#include "bex_config.h"
#include "bex_type.h"
#include "bex_ack_collector.h"
#include "bex_congestion_feedback_manager.h"
#include "bex_control_frame_manager.h"
#include "bex_incoming_pkt_stream.h"
#include "bex_link_health_scorer.h"
#include "bex_outgoing_pkt_stream.h"
#include "bex_packet_generator.h"
#include "bex_padding_generator.h"
#include "bex_sent_packet_manager.h"
#include "bex_close_frame.h"
#include "bex_control_frame.h"
#include "bex_stream_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BEX_CONNECTION_MAX_PACKET_SIZE 1400
#define BEX_FRAME_OVERHEAD 26
#define BEX_INFLIGHT_EXPIRED_DELAY 3000
#define BEX_REMOTE_TIMEOUT 10000
#define BEX_PING_INTERVAL 3000

typedef void *connection_context_t;

typedef enum loss_detect_mode_e { kAllSentPackets = 0, kUntilLargestAcked = 1 } loss_detect_mode_e;

/* Events for the session; every slot may be none. Frames stay owned by the connection. */
typedef struct connection_visitor {
  bool (*on_frame_acked)(connection_context_t ctx, stream_frame_t *frame, int64_t round_trip_delay,
                         const kosu_ts_t *now);
  void (*on_frame_lost)(connection_context_t ctx, stream_frame_t *frame);
  void (*on_stream_frame_received)(connection_context_t ctx, stream_frame_t *frame);
  void (*on_control_frame_received)(connection_context_t ctx, control_frame_t *frame);
  void (*on_max_stream_frame_length_changed)(connection_context_t ctx, uint32_t length);
  void (*on_stream_closed)(connection_context_t ctx, uint16_t stream_id, source_e source,
                           error_code_e code, const char *detail);
  void (*on_connection_closed)(connection_context_t ctx, source_e source, error_code_e code,
                               const char *detail);
  void (*on_write_blocked)(connection_context_t ctx);
  void (*on_can_write)(connection_context_t ctx, uint32_t *queueing_bytes);
  void (*on_congestion_window_change)(connection_context_t ctx, int64_t congestion_window);
  void (*on_remote_address_changed)(connection_context_t ctx, kosu_sk_addr_t *old_addr,
                                    kosu_sk_addr_t *new_addr);
} connection_visitor_t;

typedef struct connection_event_visitor {
  void (*on_connection_closed)(void *lower_context, connection_t *connection);
} connection_event_visitor_t;

typedef struct alive_keeper_delegate {
  void (*on_remote_timeout)(void *context);
  void (*time_to_ping)(void *context);
} alive_keeper_delegate_t;

typedef struct alive_keeper_config {
  void *context;
  alive_keeper_delegate_t callback;
  kosu_ts_t now;
  int64_t remote_timeout_delay; /* 0: off */
  int64_t local_ping_delay;     /* 0: off */
} alive_keeper_config_t;

typedef struct alive_keeper {
  void *context;
  alive_keeper_delegate_t callback_;
  int64_t remote_timeout_;
  int64_t ping_interval_;
  kosu_ts_t last_remote_active_ms_;
  kosu_ts_t last_local_active_ms_;
} alive_keeper_t;

alive_keeper_t *alive_keeper_create(const alive_keeper_config_t *config);
void alive_keeper_destroy(alive_keeper_t *keeper);
void alive_keeper_on_packet_received(alive_keeper_t *keeper, const kosu_ts_t *now);
void alive_keeper_on_packet_sent(alive_keeper_t *keeper, const kosu_ts_t *now);
void alive_keeper_on_timer(alive_keeper_t *keeper, const kosu_ts_t *now);
void alive_keeper_set_ping_interval(alive_keeper_t *keeper, int64_t ms);
void alive_keeper_set_remote_timeout(alive_keeper_t *keeper, int64_t ms);
int64_t alive_keeper_remote_timeout(const alive_keeper_t *keeper); /* 0 for none */

typedef struct initial_info {
  uint32_t remote_initial_sequence;
  uint32_t local_initial_sequence;
  uint64_t handshake_delay; /* ms */
  uint64_t connection_id;
  perspective_e perspective;
} initial_info_t;

typedef struct connection_cfg {
  connection_ctx_t
      *conn_ctx; /* may be none: no timer registered, the owner calls connection_on_timer */
  initial_info_t init_info;
  const connection_event_visitor_t *lower;
  const connection_visitor_t *upper;
  crypter_pair_t **crypter_pair_pp; /* taken; the creator's pointer is cleared */
  const kosu_sk_addr_t *local;
  const kosu_sk_addr_t *remote;
  bool need_cc;
  const kosu_ts_t *clock;        /* the time source every entry point reads */
  packet_writer_config_t writer; /* where sealed datagrams go */
} connection_cfg_t;

struct connection {
  int init_state;
  connection_ctx_t *conn_ctx_;
  connection_context_t context;
  void *lower_context;
  bool using_pacing_;
  bool closing_;
  bool timer_enabled_;
  const connection_event_visitor_t *lower_;
  const connection_visitor_t *upper_;
  perspective_e perspective_;
  crypter_pair_t *crypter_pair_;
  kosu_sk_addr_t local, remote;
  kosu_timer_t timer_;
  const kosu_ts_t *clock_;
  kosu_ts_t high_resolution_ts, low_resolution_ts;
  kosu_ts_t last_check_lost_time_, last_compute_link_stats_time_, last_debug_stats_time_;
  int64_t max_inflight_expired_delay_;
  bool need_cc_;
  uint64_t connection_id_;
  packet_generator_t *packet_generator_;
  padding_generator_t *padding_generator_;
  incoming_pkt_stream_t *incoming_pkt_stream_;
  outgoing_pkt_stream_t *outgoing_pkt_stream_;
  alive_keeper_t *alive_keeper_;
  ack_collector_t *ack_collector_;
  congestion_feedback_manager_t *congestion_feedback_manager_;
  loss_detection_interface_t *loss_algorithm_;
  send_algorithm_interface_t *send_algorithm_;
  control_frame_manager_t *control_frame_manager_;
  sent_packet_manager_t *sent_packet_manager_;
  retransmission_manager_t *retransmission_manager_;
  connection_stats_t connection_stats_;
  connection_stats_t prev_connection_stats_;
  link_health_scorer_t *link_health_scorer_;
  bool peer_ever_answered_;
  uintptr_t ctx_;
  void *congestion_lists_; /* the acked and lost lists kept between acks */
};

connection_t *connection_create(const connection_cfg_t *con_cfg);
void connection_destroy(connection_t *connection);
const connection_visitor_t *connection_register_visitor(connection_t *connection,
                                                        const connection_visitor_t *upper);
void connection_set_context(connection_t *connection, connection_context_t context);
const connection_event_visitor_t *connection_register_event_visitor(
    connection_t *connection, const connection_event_visitor_t *lower);
void connection_set_lower_context(connection_t *connection, void *context);
void connection_destroy_from_lower(connection_t *connection);

/* 0: taken as a data packet of this connection; -1: dropped. */
int connection_on_pkt_recv(connection_t *connection, const kosu_sk_addr_t *local,
                           const kosu_sk_addr_t *remote, uint8_t *data, size_t len);
/* true: the connection owns the frame; false: the caller keeps it. */
bool connection_send_stream_data(connection_t *connection, stream_frame_t *frame);
void connection_send_control_frame(connection_t *connection, control_frame_t *frame);
void connection_close_stream(connection_t *connection, uint16_t stream_id, error_code_e code,
                             const char *details);
void connection_close_connection(connection_t *connection, error_code_e code, const char *detail);
void connection_close_connection_instantly(connection_t *connection, error_code_e code,
                                           const char *detail);
/* The periodic body; the registered timer calls it every 10 ms. */
void connection_on_timer(connection_t *connection);
/* Flushes what the generator holds into packets. */
void connection_flush(connection_t *connection);

/* 0, or -1 for NULL. */
int connection_set_from_config(connection_t *connection, const bex_config *config);
void connection_set_congestion_control_type(connection_t *connection,
                                            congestion_control_type_e type);
void connection_set_loss_detection_type(connection_t *connection, loss_detection_type_e type);

int64_t connection_link_rtt(const connection_t *connection);
/* The stored addresses; NULL for no connection. */
const kosu_sk_addr_t *connection_remote(const connection_t *connection);
const kosu_sk_addr_t *connection_local(const connection_t *connection);
/* The send algorithm's; 0 for no connection. */
bandwidth_t connection_pacing_rate(const connection_t *connection);
bandwidth_t connection_bandwidth_estimate(const connection_t *connection);
/* Hands the frames over one by one as connection_send_stream_data does; the ones taken leave the
 * list, the rest stay the caller's. True when every frame was taken. */
bool connection_send_stream_data_group(connection_t *connection, rtc_list_t *frames);

#ifdef __cplusplus
}
#endif

#endif /* BEX_CONNECTION_H */
