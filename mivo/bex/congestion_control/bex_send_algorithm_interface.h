/* bex_send_algorithm_interface.h: the congestion-control interface of a connection and its
 * only algorithm, a no-op one.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_SEND_ALGORITHM_INTERFACE_H
#define BEX_SEND_ALGORITHM_INTERFACE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bex_connection_stats.h"
#include "bex_rtt_stats.h"
#include "bex_type.h"
#include "bex_outgoing_pkt_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One entry of the acked or lost array given to on_congestion_event. conn_process_acked fills in
   both times from the packet's record; conn_invoke_loss_detection sets them to -1, because a lost
   packet has no acknowledgement to measure. */
typedef struct send_algorithm_congestion_packet {
  pkt_num_t packet_number;
  uint32_t bytes;
  int64_t remote_recv_relative_time; /* -1 unknown */
  int64_t round_trip_time;           /* -1 unknown */
} send_algorithm_congestion_packet_t;

/* A partial update: each setting has its own is_set, so a caller zeroes the struct, fills in one
   setting and leaves the others marked as not given. The connection sends the flags, the jitter
   gain and the jitter compensation switch in separate calls. */
typedef struct send_algorithm_private_config {
  struct {
    bool is_set;
    uint32_t value;
  } private_flags;
  struct {
    bool is_set;
    float value;
  } congestion_window_compensation_jitter_gain;
  struct {
    bool is_set;
    bool value;
  } enable_congestion_window_jitter_compensation;
  struct {
    bool is_set;
    bool value;
  } use_probed_bandwidth_in_slow_start;
} send_algorithm_private_config_t;

typedef struct send_algorithm_base send_algorithm_base_t;
typedef send_algorithm_base_t sab_t;
/* A function table and its state in one struct; each function gets the struct back as self. The
   connection checks a slot for null before calling it, but d_limited_padding calls padding_rate
   and bandwidth_estimate unchecked, so an algorithm that keeps it must fill both. */
struct send_algorithm_base {
  /* Releases the object itself, so self must not be used afterwards. */
  void (*destroy)(sab_t *self);
  bool (*should_send_probing_packet)(sab_t *self);
  void (*set_initial_congestion_window_in_packets)(sab_t *self, uint32_t packets);
  void (*set_initial_bandwidth_estimation)(sab_t *self, bandwidth_t bw);
  /* Both arrays are borrowed for the call: the connection clears and refills the same storage for
     a later event. Either one may be empty. */
  void (*on_congestion_event)(sab_t *self, bool rtt_updated, uint32_t prior_in_flight,
                              bex_time_t event_time,
                              const send_algorithm_congestion_packet_t *acked, size_t n_acked,
                              const send_algorithm_congestion_packet_t *lost, size_t n_lost);
  /* The connection reads bytes_in_flight before it hands the new packet to the outgoing stream. */
  void (*on_packet_sent)(sab_t *self, bex_time_t sent_time, uint32_t bytes_in_flight,
                         pkt_num_t packet_number, uint32_t bytes, bool is_retransmittable);
  void (*on_retransmission_timeout)(sab_t *self, bool packets_retransmitted);
  /* The connection passes 0 for a peer value that is not set, and 0 for packets. */
  void (*on_congestion_feedback)(sab_t *self, bandwidth_t peer_estimate,
                                 bandwidth_t peer_total_sent, float peer_loss_ratio,
                                 uint32_t packets);
  void (*on_queuing_bytes_update)(sab_t *self, bex_time_t now, uint32_t queueing_bytes);
  void (*on_application_limited)(sab_t *self, uint32_t bytes_in_flight);
  bool (*maybe_bandwidth_limited)(sab_t *self);
  bex_time_delta_t (*time_until_send)(sab_t *self, bex_time_t now, uint32_t bytes_in_flight,
                                      bool has_retransmittable_data);
  bandwidth_t (*pacing_rate)(sab_t *self);
  bandwidth_t (*padding_rate)(sab_t *self);
  bandwidth_t (*limited_padding_rate)(sab_t *self);
  bandwidth_t (*bandwidth_estimate)(sab_t *self);
  uint32_t (*get_congestion_window)(sab_t *self);
  bool (*in_slow_start)(sab_t *self);
  bool (*in_recovery)(sab_t *self);
  bool (*is_probing_for_more_bandwidth)(sab_t *self);
  void (*show_debug_state)(sab_t *self);
  uint32_t (*get_slow_start_threshold)(sab_t *self);
  congestion_control_type_e (*get_congestion_control_type)(sab_t *self);
  void (*adjust_network_parameters)(sab_t *self, bandwidth_t bandwidth, bex_time_delta_t rtt_delta);
  void (*set_application_params)(sab_t *self, bandwidth_t min_source, bandwidth_t max_source);
  void (*set_padding_limits)(sab_t *self, bandwidth_t min_padding, bandwidth_t max_padding);
  void (*set_actual_source_bitrate)(sab_t *self, bandwidth_t bitrate);
  void (*set_private_config)(sab_t *self, const send_algorithm_private_config_t *config);
  /* The maximum comes before the minimum here, the reverse of the argument order of
     set_padding_limits; positional initializers depend on it. */
  bandwidth_t max_padding_bitrate_;
  bandwidth_t min_padding_bitrate_;
  congestion_control_type_e type;
};

/* base must stay the first member, since destroy receives &base and frees that address. */
typedef struct send_algorithm_interface {
  send_algorithm_base_t base;
  bool is_fake;
} send_algorithm_interface_t;

/* send_algorithm_interface_create reads only is_fake, which the connection sets to the negation of
   need_cc_. */
typedef struct send_algorithm_interface_config {
  bex_time_t now;
  rtt_stats_t *rtt_stats;
  outgoing_pkt_stream_t *outgoing_packet_stream;
  congestion_control_type_e type;
  connection_stats_t *stats;
  uint32_t initial_congestion_window;
  bool is_fake;
} send_algorithm_interface_config_t;

/* The template copied into each new no-op object; changing a copy does not affect it. */
extern const send_algorithm_base_t g_send_algorithm_basa_default;

/* Display name of a type; "unknown type" outside 0..8. */
const char *congestion_control_type_name(int type);
/* The no-op algorithm when is_fake; none otherwise (no real algorithm exists). */
send_algorithm_interface_t *send_algorithm_interface_create(
    const send_algorithm_interface_config_t *config);
void send_algorithm_interface_destroy(send_algorithm_interface_t *algorithm);

#ifdef __cplusplus
}
#endif

#endif /* BEX_SEND_ALGORITHM_INTERFACE_H */
