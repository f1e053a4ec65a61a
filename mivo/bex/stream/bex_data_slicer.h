/* bex_data_slicer.h: cuts a reliable stream's message into slices that fit a stream frame.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_DATA_SLICER_H
#define BEX_DATA_SLICER_H

#include <vector>

#include "bex_stream_writer_interface.h"

typedef struct stream_data_slicer {
  stream_writer_interface_t *stream_writer_;
  const stream_base_visitor_t *stream_base_visitor_;
  uint32_t fixed_overhead_size_;
} stream_data_slicer_t;

/* One slice: a view of the message, or an owned copy. */
typedef struct stream_slice {
  wev_bytes_t bytes;
  bool owned;
} stream_slice_t;

stream_data_slicer_t *stream_data_slicer_create(stream_writer_interface_t *writer,
                                                const stream_base_visitor_t *delegate,
                                                uint32_t fixed_overhead_size);
void stream_data_slicer_destroy(stream_data_slicer_t *slicer);
write_result_e stream_data_slicer_add_stream_data(stream_data_slicer_t *slicer,
                                                  const wev_bytes_t *payload,
                                                  std::vector<stream_slice_t> *slices);
void stream_data_slicer_release(std::vector<stream_slice_t> *slices);

#endif /* BEX_DATA_SLICER_H */
