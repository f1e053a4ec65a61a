/* bex_data_slicer.h: cuts a reliable stream's message into slices that fit a stream frame.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_DATA_SLICER_H
#define BEX_DATA_SLICER_H

#include "bex_stream_writer_interface.h"

typedef struct stream_data_slicer {
  stream_writer_interface_t *stream_writer_;
  const stream_base_visitor_t *stream_base_visitor_;
  uint32_t fixed_overhead_size_;
} stream_data_slicer_t;

stream_data_slicer_t *stream_data_slicer_create(stream_writer_interface_t *writer,
                                                const stream_base_visitor_t *delegate,
                                                uint32_t fixed_overhead_size);
void stream_data_slicer_destroy(stream_data_slicer_t *slicer);
/* The longest slice of payload one frame takes, in *limit: kWriteResultOk, or
 * kWriteResultNoBuffer when the cache cannot take the whole message with every slice's header,
 * or a frame has no room.
 * An empty payload is Ok with *limit 0: nothing to send. */
write_result_e stream_data_slicer_slice_size(const stream_data_slicer_t *slicer,
                                             const wev_bytes_t *payload, size_t *limit);
/* Slice i of payload cut at limit, a view into it (valid while payload is). */
wev_bytes_t stream_data_slicer_slice(const wev_bytes_t *payload, size_t limit, size_t i);

#endif /* BEX_DATA_SLICER_H */
