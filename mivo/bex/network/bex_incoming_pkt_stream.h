/* bex_incoming_pkt_stream.h: the receiver's record of data packet numbers: duplicate and
 * out-of-window checks and the receive counters.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_INCOMING_PKT_STREAM_H
#define BEX_INCOMING_PKT_STREAM_H

#include <stdint.h>

#include "bex_connection_stats.h"
#include "bex_packet_number_indexed_queue.h"
#include "bex_data_packet.h"
#include "kosu_time.h"

#ifdef __cplusplus
extern "C" {
#endif

#define INCOMING_PKT_WINDOW 1000000u

typedef enum recv_result { kRecvResOk = 0, kRecvResDup = 1, kRecvResInsane = 2 } recv_result;

typedef struct incoming_pkt_info {
  indexed_queue_entry_header_t hdr;
  uint32_t pkt_no;
  kosu_ts_t recv_ts;
} incoming_pkt_info_t;

typedef struct incoming_pkt_stream {
  connection_stats_t *context; /* the connection's statistics */
  packet_number_indexed_queue_t queue_;
  uint32_t start_pkt_no_; /* numbers below are no longer accepted */
  uint32_t largest_received_;
} incoming_pkt_stream_t;

/* pkt_no: the peer's first packet number. */
incoming_pkt_stream_t *incoming_pkt_stream_create(uint32_t pkt_no, connection_stats_t *stats);
void incoming_pkt_stream_destroy(incoming_pkt_stream_t *stream);
recv_result is_valid_pkt_no_to_be_received(incoming_pkt_stream_t *stream, uint32_t pkt_num);
void incoming_pkt_stream_on_pkt_received(incoming_pkt_stream_t *stream, const data_pkt_t *pkt,
                                         const kosu_ts_t *now);
void incoming_pkt_stream_erase_expired_packets(incoming_pkt_stream_t *stream, int64_t expiration,
                                               const kosu_ts_t *now);

#ifdef __cplusplus
}
#endif

#endif /* BEX_INCOMING_PKT_STREAM_H */
