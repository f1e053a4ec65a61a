/* bex_stream_kinds.h: the stream kinds of the default factory: unreliable, datagram,
 * reliable (in order, exactly once, under flow control) and block.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_STREAM_KINDS_H
#define BEX_STREAM_KINDS_H

#include "bex_data_slicer.h"
#include "bex_stream_base.h"

#define BEX_RELIABLE_MAX_BUFFER 131072
#define BEX_RELIABLE_WINDOW 16384
#define BEX_RELIABLE_MAX_WINDOW 16777216
#define BEX_UNRELIABLE_RETRY_TIMES 5

typedef struct unreliable_stream_config {
  writer_type_e writer_type;
  uint16_t retry_times;
  void *context;
} unreliable_stream_cfg_t;

typedef struct reliable_stream_config {
  void *context;
  writer_type_e writer_type;
  uint32_t default_flow_control_window_size;
  uint32_t max_flow_control_window_size;
} reliable_stream_cfg_t;

typedef struct block_config {
  void *context;
  uint16_t retry_times;
} block_config_t;

struct reliable_received_buffer;

typedef struct reliable_stream {
  stream_base_t super;
  struct reliable_received_buffer *received_buffer_; /* slot i: sequence start + i */
  uint32_t received_buffer_start_seq_;
  bool is_stream_readable_before_;
  bool destroyed_;
  bool write_side_destroy_;
  stream_data_slicer_t *slicer_;
  uint64_t window_violations_; /* frames refused: past the window, or overfilling it */
  uint64_t held_bytes_;        /* message bytes waiting in the reordering buffer */
  uint64_t held_cost_;     /* memory the reordering buffer takes: slots and the blocks they keep */
  uint64_t memory_resets_; /* resets because the session had no room for a held frame */
  bool broken_;            /* reset for lack of memory: receives nothing more */
} reliable_stream_t;

struct block_book;

typedef struct block_stream {
  stream_base_t super;
  struct block_book *book_; /* the blocks by number, recycled records, loss candidates */
  int block_span_ms_;       /* > 0: lost frames of redundant blocks wait that long */
  uint32_t largest_acked_block_;
  bool rexfer_fec_packet_;
} block_stream_t;

#define BEX_BLOCK_IDLE_MS 3000
#define BEX_BLOCK_FREE_RECORDS 128

stream_base_t *unreliable_stream_create(uint16_t id, const stream_base_visitor_t *delegate,
                                        stream_serializer_interface_t *serializer, uint16_t type_id,
                                        const wev_bytes_t *meta, direction_e direction,
                                        const unreliable_stream_cfg_t *cfg);
stream_base_t *datagram_stream_create(uint16_t id, const stream_base_visitor_t *delegate,
                                      stream_serializer_interface_t *serializer, uint16_t type_id,
                                      const wev_bytes_t *meta, direction_e direction,
                                      void *context);
stream_base_t *reliable_stream_create(uint16_t id, const stream_base_visitor_t *delegate,
                                      stream_serializer_interface_t *serializer, uint16_t type_id,
                                      const wev_bytes_t *meta, direction_e direction,
                                      const reliable_stream_cfg_t *cfg);
stream_base_t *block_stream_create(uint16_t id, const stream_base_visitor_t *delegate,
                                   stream_serializer_interface_t *serializer, uint16_t type_id,
                                   const wev_bytes_t *meta, direction_e direction,
                                   const block_config_t *cfg);

void block_stream_enable_rexfer_fec_packet(stream_base_t *stream, bool enable);
/* Blocks being tracked and loss candidates waiting, for whoever watches the bookkeeping. */
size_t block_stream_block_count(const stream_base_t *stream);
size_t block_stream_loss_candidate_count(const stream_base_t *stream);

#endif /* BEX_STREAM_KINDS_H */
