/* bex_packet_generator.h: puts frames into data packets (one frame per packet) and hands
 * each finished packet on.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_PACKET_GENERATOR_H
#define BEX_PACKET_GENERATOR_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bex_connection_stats.h"
#include "bex_data_packet.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PKT_GENERATOR_MIN_PADDING 25

typedef struct packet_generator_delegate {
  void (*on_generate_data_packet)(void *context, data_pkt_t *packet); /* takes the packet */
} packet_generator_delegate_t;

typedef struct packet_generator_config {
  void *context;
  packet_generator_delegate_t delegate;
  size_t max_packet_size;
  crypter_pair_t *crypter_pair; /* borrowed */
  uint64_t connection_id;       /* 0: none */
  connection_stats_t *stats;    /* accepted input and per-stream bytes; may be none */
} packet_generator_config_t;

typedef struct packet_generator {
  void *context;
  packet_generator_delegate_t delegate_;
  size_t max_packet_size_;
  crypter_pair_t *crypter_pair_;
  uint64_t connection_id_;
  connection_stats_t *stats_;
  data_pkt_t *cached_packet_;
} packet_generator_t;

packet_generator_t *packet_generator_create(const packet_generator_config_t *config);
void packet_generator_destroy(packet_generator_t *generator);
/* Each takes the frame when it returns true; on false the caller keeps it. */
bool pkt_generator_add_stream_frame(packet_generator_t *generator, stream_frame_t *frame);
bool pkt_generator_add_ack_frame(packet_generator_t *generator, ack_frame_t *frame);
bool pkt_generator_add_control_frame(packet_generator_t *generator, control_frame_t *frame);
bool pkt_generator_add_close_frame(packet_generator_t *generator, close_frame_t *frame);
bool pkt_generator_add_congestion_feedback_frame(packet_generator_t *generator,
                                                 congestion_feedback_frame_t *frame);
bool pkt_generator_add_ping_frame(packet_generator_t *generator);
bool pkt_generator_add_padding_pkt(packet_generator_t *generator, uint32_t padding_bytes);
data_pkt_t *pkt_generator_compose_padding_pkt(packet_generator_t *generator,
                                              uint32_t padding_bytes);
void pkt_generator_flush(packet_generator_t *generator);
void pkt_generator_set_max_packet_size(packet_generator_t *generator, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* BEX_PACKET_GENERATOR_H */
