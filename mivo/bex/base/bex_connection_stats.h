/* bex_connection_stats.h: a connection's statistics record, per-stream byte lists and the
 * rate computation between two records.
 * Any thread; a record is used by one thread at a time. */
#ifndef BEX_CONNECTION_STATS_H
#define BEX_CONNECTION_STATS_H

#include <stdbool.h>
#include <stdint.h>

#include "bex_base.h"
#include "bex_windowed_filter.h"
#include "rtc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Describes one connection's statistics: running counters, rates derived from them, and optional
   values that may be unknown. Init prepares a record, and delta fills its rates by comparing it
   with an earlier record. Stream lists are shared by pointer between records, and is_master
   decides which record frees them. Bytes added to a stream count until the next rate computation,
   which resets them. */
#define BEX_CONTROL_FRAME_STATS 5 /* kinds 0..3 and all kinds */

typedef struct stream_s {
  uint32_t bytes; /* since the last rate computation */
  /* Bits per second over the last closed interval; 0 in a new node until the first computation. */
  bandwidth_t bandwidth;
} stream_t;

/* The link is embedded in the node, so list code works on the link and list_entry recovers the
   node from it. */
typedef struct stream_stats_node {
  struct list_head node;
  uint16_t stream_id;
  stream_t stream_;
} stream_stats_node_t;

/* A list of stream_stats_node_t, which add_bytes keeps to one node per stream id. */
typedef rtc_list_t stream_stats_t;

/* Optional values: is_set false means unknown, value then 0. */
typedef struct {
  bool is_set;
  uint32_t value;
} bex_stat_u32_t;
typedef struct {
  bool is_set;
  int32_t value;
} bex_stat_i32_t;
typedef struct {
  bool is_set;
  float value;
} bex_stat_float_t;
typedef struct {
  bool is_set;
  bandwidth_t value;
} bex_stat_bw_t;
/* Here value can be non-null while is_set is false, because a master record creates its empty list
   in init. */
typedef struct {
  bool is_set;
  stream_stats_t *value;
} bex_stat_streams_t;

typedef struct connection_stats {
  /* The byte and packet counters are running totals that may wrap at 32 bits; delta relies on
     unsigned subtraction to cope with that. */
  uint32_t total_bytes_input, total_padding_bytes_input, accepted_bytes_input,
      accepted_padding_bytes_input;
  uint32_t bytes_sent, padding_bytes_sent, packets_sent, retransmittable_packets_sent,
      packets_discarded, no_retransmittable_bytes_sent, retransmittable_bytes_sent;
  /* Both lists are created only for a master record; elsewhere they are null or borrowed through
     assign. */
  stream_stats_t *outgoing_streams;
  stream_stats_t *incoming_streams;
  uint32_t bytes_received, padding_bytes_received, packets_received,
      retransmittable_packets_received, packets_processed, no_retransmittable_bytes_received,
      retransmittable_bytes_received;
  uint32_t control_frame_bytes_sent[BEX_CONTROL_FRAME_STATS];
  uint32_t control_frame_bytes_received[BEX_CONTROL_FRAME_STATS];
  uint32_t slowstart_count, slowstart_num_rtts, slowstart_packets_sent, slowstart_bytes_sent,
      slowstart_packets_lost, slowstart_bytes_lost;
  int64_t slowstart_duration;
  bex_time_t slowstart_start_time;
  uint32_t tcp_loss_events;
  int64_t srtt_ms;
  uint32_t max_packet_length, max_frame_length;
  bandwidth_t estimated_bandwidth, pacing_rate;
  bool bandwidth_in_limit;
  uint32_t queueing_bytes;
  /* Bits per second, written by connection_stats_delta from the counters above; 0 after init until
     then. */
  bandwidth_t total_received, retransmittable_received, no_retransmittable_received,
      padding_received, total_sent, retransmittable_sent, no_retransmittable_sent, padding_sent,
      total_input, accepted_input, accepted_padding_input;
  bandwidth_t control_frame_sent[BEX_CONTROL_FRAME_STATS];
  bandwidth_t control_frame_received[BEX_CONTROL_FRAME_STATS];
  /* Packets per second, from the same call. */
  uint32_t retransmittable_received_pps, retransmittable_sent_pps;
  bex_stat_u32_t delay_ms;
  bex_stat_i32_t round_trip_jitter100;
  bex_stat_i32_t round_trip_jitter95;
  bex_stat_i32_t round_trip_jitter90;
  bex_stat_i32_t round_trip_jitter80;
  bex_stat_u32_t packet_count;
  bex_stat_u32_t lost_count;
  bex_stat_u32_t spurious_lost_count;
  bex_stat_float_t lost_ratio;
  bex_stat_i32_t uplink_jitter100;
  bex_stat_i32_t uplink_jitter95;
  bex_stat_i32_t uplink_jitter90;
  bex_stat_i32_t uplink_jitter80;
  bex_stat_i32_t downlink_jitter100;
  bex_stat_i32_t downlink_jitter95;
  bex_stat_i32_t downlink_jitter90;
  bex_stat_i32_t downlink_jitter80;
  bex_stat_streams_t peer_outgoing_streams;
  /* Like the other peer values, this starts as unknown, since init zeroes the record. */
  bex_stat_bw_t peer_estimated_bandwidth;
  bex_stat_bw_t peer_total_sent;
  bex_stat_bw_t peer_padding_sent;
  bex_stat_u32_t peer_max_packet_length;
  bex_stat_u32_t peer_max_frame_length;
  bex_stat_float_t peer_lost_ratio;
  bex_stat_i32_t peer_jitter95;
  bex_stat_u32_t peer_queueing_time;
  float recent_reorder_ratio;
  int64_t max_reorder_delay;
  /* Prepared by init and released by fini, so a record needs both calls even when it owns no
     lists. */
  windowed_filter_t max_round_trip_jitter;
  bool is_master; /* owns the stream lists */
} connection_stats_t;

/* 0. */
int connection_stats_init(connection_stats_t *stats, bool is_master);
void connection_stats_fini(connection_stats_t *stats);
/* Copies everything except is_master; the list pointers are shared, not duplicated. */
void connection_stats_assign(connection_stats_t *self, const connection_stats_t *other);
/* Rates of cur over the interval (ms) since prev. */
void connection_stats_delta(connection_stats_t *cur, const connection_stats_t *prev,
                            bex_time_delta_t interval);
/* Keeps the list object, so a master record needs no new init afterwards. */
void connection_stats_clear_peer_stats(connection_stats_t *stats);

stream_stats_t *stream_stats_create(void);
void stream_stats_destroy(stream_stats_t *stats);
void stream_stats_clear(stream_stats_t *stats);
/* Creates the stream's entry when needed; a null list is ignored. */
void stream_stats_add_bytes(stream_stats_t *stats, uint16_t stream_id, uint32_t bytes);
/* The node belongs to the list and may be freed by the next stream_stats_stats or clear, so don't
   keep the pointer across them. */
stream_stats_node_t *stream_stats_find(stream_stats_t *stats, uint16_t stream_id);
/* Call once per interval, in ms; an interval of 0 or less changes nothing. */
void stream_stats_stats(stream_stats_t *stats, bex_time_delta_t interval);

#ifdef __cplusplus
}
#endif

#endif /* BEX_CONNECTION_STATS_H */
