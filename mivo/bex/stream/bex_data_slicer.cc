// The data slicer: a message longer than one frame's room is sent as views of it, one a frame;
// the serializer makes the only copy the stream keeps.
#include "bex_data_slicer.h"

#include <stdlib.h>

#include "bex_base.h"

stream_data_slicer_t *stream_data_slicer_create(stream_writer_interface_t *writer,
                                                const stream_base_visitor_t *delegate,
                                                uint32_t fixed_overhead_size) {
  stream_data_slicer_t *s = static_cast<stream_data_slicer_t *>(calloc(1, sizeof(*s)));
  if (!s) return nullptr;
  s->stream_writer_ = writer;
  s->stream_base_visitor_ = delegate;
  s->fixed_overhead_size_ = fixed_overhead_size;
  return s;
}

void stream_data_slicer_destroy(stream_data_slicer_t *s) { free(s); }

write_result_e stream_data_slicer_slice_size(const stream_data_slicer_t *s,
                                             const wev_bytes_t *payload, size_t *limit) {
  *limit = 0;
  if (!payload || payload->count == 0) return kWriteResultOk;
  if (!s || !s->stream_writer_) return kWriteResultNoBuffer;
  swi_t *w = s->stream_writer_;
  size_t frame = s->stream_base_visitor_ && s->stream_base_visitor_->max_frame_size
                     ? s->stream_base_visitor_->max_frame_size(s->stream_base_visitor_->session)
                     : 0;
  size_t overhead = s->fixed_overhead_size_ + w->get_reserved_frame_size_for_meta(w);
  if (frame <= overhead) return kWriteResultNoBuffer;
  size_t cut = frame - overhead;
  // The cache takes each slice with its header; a message is refused whole, before any slice
  // is queued, unless every slice fits: a refusal must leave nothing of it sent.
  size_t slices = (payload->count + cut - 1) / cut;
  if (w->get_remaining_cache_size(w) < payload->count + slices * s->fixed_overhead_size_)
    return kWriteResultNoBuffer;
  *limit = cut;
  return kWriteResultOk;
}

wev_bytes_t stream_data_slicer_slice(const wev_bytes_t *payload, size_t limit, size_t i) {
  size_t at = i * limit;
  size_t n = payload->count - at < limit ? payload->count - at : limit;
  return {(uint16_t)n, 0, static_cast<uint8_t *>(payload->values) + at};  // allocated 0: a view
}
