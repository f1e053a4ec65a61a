// The data slicer: a message longer than one frame's room becomes several copied slices.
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

write_result_e stream_data_slicer_add_stream_data(stream_data_slicer_t *s,
                                                  const wev_bytes_t *payload,
                                                  std::vector<stream_slice_t> *slices) {
  if (!payload || payload->count == 0) return kWriteResultOk;
  if (!s || !s->stream_writer_) return kWriteResultNoBuffer;
  swi_t *w = s->stream_writer_;
  if (w->get_remaining_cache_size(w) < payload->count) return kWriteResultNoBuffer;
  size_t frame = s->stream_base_visitor_ && s->stream_base_visitor_->max_frame_size
                     ? s->stream_base_visitor_->max_frame_size(s->stream_base_visitor_->session)
                     : 0;
  size_t overhead = s->fixed_overhead_size_ + w->get_reserved_frame_size_for_meta(w);
  if (frame <= overhead) return kWriteResultNoBuffer;
  size_t limit = frame - overhead;
  if (payload->count < limit) {
    slices->push_back({*payload, false});
    return kWriteResultOk;
  }
  const uint8_t *p = static_cast<const uint8_t *>(payload->values);
  size_t left = payload->count;
  while (left) {
    size_t n = left < limit ? left : limit;
    stream_slice_t sl = {{}, true};
    if (bex_bytes_assign(&sl.bytes, p, n) != 0) {
      stream_data_slicer_release(slices);
      return kWriteResultNoBuffer;
    }
    slices->push_back(sl);
    p += n;
    left -= n;
  }
  return kWriteResultOk;
}

void stream_data_slicer_release(std::vector<stream_slice_t> *slices) {
  for (auto &s : *slices)
    if (s.owned) bex_bytes_free(&s.bytes);
  slices->clear();
}
