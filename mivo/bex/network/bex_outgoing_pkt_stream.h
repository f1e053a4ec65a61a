/* bex_outgoing_pkt_stream.h: the record of every sent data packet until it is acknowledged,
 * declared lost or expired.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_OUTGOING_PKT_STREAM_H
#define BEX_OUTGOING_PKT_STREAM_H

#include <stdbool.h>
#include <stdint.h>

#include "bex_connection_stats.h"
#include "bex_data_packet.h"
#include "circular_deque/circular_deque.h"
#include "kosu_time.h"
#include "rtc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum packet_state_e {
  kInflight = 0,
  kLost = 1,
  kAcked = 2,
  kNonRetransmittable = 3
} packet_state_e;

typedef struct pkt_trans_info {
  struct list_head acked_node;
  struct list_head lost_node;
  packet_state_e state;
  kosu_ts_t sent_time;
  int64_t round_trip_delay;          /* -1 until known */
  int64_t remote_recv_relative_time; /* -1 until known */
  uint32_t pkt_no;
  data_pkt_t *p_data_packet; /* owned; none once processed */
  bool is_spurious_lost;
} pkt_trans_info_t;

/* Told when a packet already declared lost is acknowledged. */
typedef struct outgoing_pkt_stream_delegate {
  void (*on_spurious_lost_detected)(void *context, uint32_t pkt_no, const kosu_ts_t *now,
                                    kosu_ts_t sent_time);
} outgoing_pkt_stream_delegate_t;

typedef struct outgoing_pkt_stream {
  void *context;
  outgoing_pkt_stream_delegate_t delegate_;
  kosu_ts_t connection_begin_time_;
  circular_deque_t queue_; /* pkt_trans_info_t pointers, oldest first, consecutive numbers */
  uint32_t bytes_in_flight_;
  uint32_t packets_in_flight_;
  uint32_t start_packet_seq_;
  uint32_t start_inflight_seq_;
  uint32_t largest_acked_;
  uint32_t largest_sent_packet_;
  rtc_list_t acked_pkts_;
  rtc_list_t lost_pkts_;
  kosu_ts_t last_packet_sent_time_;
  kosu_ts_t last_inflight_packet_sent_time_;
} outgoing_pkt_stream_t;

pkt_trans_info_t *pkt_trans_info_create(const kosu_ts_t *sent_time, data_pkt_t *packet);
void pkt_trans_info_destroy(pkt_trans_info_t *info);
void pkt_trans_info_dtor(pkt_trans_info_t *info);
void pkt_trans_info_pptr_delete(void *slot);

outgoing_pkt_stream_t *outgoing_pkt_stream_create(void *context, const kosu_ts_t *now);
void outgoing_pkt_stream_set_delegate(outgoing_pkt_stream_t *stream,
                                      const outgoing_pkt_stream_delegate_t *delegate);
void outgoing_pkt_stream_destroy(outgoing_pkt_stream_t *stream);
/* The stream owns the packet from here on. */
void outgoing_pkt_stream_on_packet_sent(outgoing_pkt_stream_t *stream, data_pkt_t *packet,
                                        const kosu_ts_t *now);
bool outgoing_pkt_stream_mark_as_acked(outgoing_pkt_stream_t *stream, uint32_t pkt_num,
                                       const kosu_ts_t *now, int64_t ack_delay,
                                       int64_t remote_recv_relative_time);
bool outgoing_pkt_stream_mark_as_lost(outgoing_pkt_stream_t *stream, uint32_t pkt_num);
pkt_trans_info_t *outgoing_pkt_stream_get_trans_info(outgoing_pkt_stream_t *stream,
                                                     uint32_t pkt_num);
kosu_ts_t outgoing_pkt_stream_get_cache_begin_time(outgoing_pkt_stream_t *stream);
void outgoing_pkt_stream_erase_expired_packets(outgoing_pkt_stream_t *stream, int64_t expiration,
                                               const kosu_ts_t *now);
/* Link statistics of the records sent within interval ms; false (stats untouched) for no
 * records. */
bool outgoing_pkt_stream_calculate_link_stats(outgoing_pkt_stream_t *stream, const kosu_ts_t *now,
                                              int64_t interval, connection_stats_t *link_stats);
rtc_list_t *outgoing_packet_stream_take_acked_packets(outgoing_pkt_stream_t *stream);
rtc_list_t *outgoing_packet_stream_take_lost_packets(outgoing_pkt_stream_t *stream);

#ifdef __cplusplus
}
#endif

#endif /* BEX_OUTGOING_PKT_STREAM_H */
