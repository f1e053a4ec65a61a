// The control frame: kind, sender's id, stream id, then a var-int byte offset or an option
// block.
#include "bex_control_frame.h"

#include <string.h>

#include "bex_data_reader.h"
#include "bex_frame.h"
#include "kosu_mm.h"
#include "kosu_pool.h"
#include "rtc_log.h"

// Builds, writes and reads control frames, which share a 7-byte fixed part and carry an opaque
// payload_. The create functions encode the payload up front, serialize_to copies it out, and
// serialize_from stores it undecoded until control_frame_byte_offset or control_frame_option
// interprets it. Those two do not look at the kind, so the caller must pick the one that matches
// control_frame_type_. Each frame owns its payload, and both of its link nodes start out pointing
// at themselves.
control_frame_t *control_frame_default_create(void) {
  control_frame_t *f = (control_frame_t *)kosu_pool_zalloc(sizeof(*f));
  INIT_LIST_HEAD(&f->node);
  INIT_LIST_HEAD(&f->manager_node);
  return f;
}

control_frame_t *control_frame_create(control_frame_type kind, uint16_t control_frame_id,
                                      uint16_t stream_id, uint64_t byte_offset) {
  // A length of zero means the offset has no var-int form; returning here, before anything is
  // allocated, leaves nothing to clean up.
  size_t n = data_writer_get_var_int62_len(byte_offset);
  if (!n) return nullptr;
  control_frame_t *f = control_frame_default_create();
  f->control_frame_type_ = kind;
  f->control_frame_id_ = control_frame_id;
  f->stream_id_ = stream_id;
  uint8_t *buf = (uint8_t *)kosu_pool_alloc(n);
  data_writer_t w;
  data_writer_init_with(&w, buf, n);
  data_writer_write_var_int62(&w, byte_offset);
  // The buffer is handed to payload_ and not copied, so it must not be freed here;
  // control_frame_destroy releases it.
  kosu_dynamic_array_init_with(&f->payload_, buf, (uint16_t)n);
  RTC_LOGD(LM_BEX, "Control frame byte offset[%zu]\n", n);
  return f;
}

control_frame_t *control_frame_create_with_option(const stream_options_t *options,
                                                  uint16_t stream_id) {
  if (!options) return nullptr;
  wev_bytes_t block = {};
  if (!stream_opt_serialize_to(options, &block)) return nullptr;
  control_frame_t *f = control_frame_default_create();
  f->control_frame_type_ = kOptionFrame;
  f->stream_id_ = stream_id;
  // The struct assignment moves the block into the frame, which frees it from then on.
  // control_frame_id_ stays 0 on this path.
  f->payload_ = block;
  return f;
}

void control_frame_destroy(control_frame_t *frame) {
  if (!frame) return;
  bex_bytes_free(&frame->payload_);
  kosu_free(frame);
}

size_t control_frame_serialize_size(const control_frame_t *frame) {
  return frame ? CONTROL_FRAME_FIXED_SIZE + frame->payload_.count : 0;
}

int control_frame_serialize_to(const control_frame_t *frame, data_writer_t *out) {
  if (!frame || !out) return -1;
  size_t size = control_frame_serialize_size(frame);
  // As the whole size is checked first, the fixed offsets below need no checks of their own and a
  // failure writes nothing. A 4-byte payload gives 7 + 4 = 11 bytes.
  if (size > BEX_FRAME_MAX_LENGTH || out->capacity_ - out->length_ < size) return -1;
  uint8_t *p = out->buffer_ + out->length_;
  bex_store_u16(p, bex_frame_header(kControlFrame, (unsigned)size));
  p[2] = (uint8_t)frame->control_frame_type_;
  bex_store_u16(p + 3, frame->control_frame_id_);
  bex_store_u16(p + 5, frame->stream_id_);
  if (frame->payload_.count) memcpy(p + 7, frame->payload_.values, frame->payload_.count);
  out->length_ += size;
  return 0;
}

int control_frame_serialize_from(control_frame_t *frame, const uint8_t *data, size_t len) {
  if (!frame || !data || len < BEX_FRAME_HEADER_SIZE) return -1;
  size_t flen = bex_frame_header_length(bex_load_u16(data));
  // Requiring at least 7 bytes covers the reads of kind, id and stream id below.
  if (len < flen || flen < CONTROL_FRAME_FIXED_SIZE) {
    RTC_LOGE(LM_BEX, "Frame length[%zu], len[%zu]\n", flen, len);
    return -1;
  }
  // The kind is checked before the cast so that the enum holds one of its four declared values,
  // and before the frame is changed.
  if (data[2] >= kControlFrameTypeCount) {
    RTC_LOGE(LM_BEX, "Control frame type is over kControlFrameTypeCount\n");
    return -1;
  }
  frame->control_frame_type_ = (control_frame_type)data[2];
  frame->control_frame_id_ = bex_load_u16(data + 3);
  frame->stream_id_ = bex_load_u16(data + 5);
  bex_bytes_assign(&frame->payload_, data + CONTROL_FRAME_FIXED_SIZE,
                   len - CONTROL_FRAME_FIXED_SIZE);
  RTC_LOGD(LM_BEX, "Control frame length[%u], frame type[%u], frame id[%u], stream id[%u]\n",
           (unsigned)flen, data[2], frame->control_frame_id_, frame->stream_id_);
  return 0;
}

// Returns 0 for a null frame and for a payload that does not decode, which a caller cannot tell
// from a real offset of 0.
uint64_t control_frame_byte_offset(const control_frame_t *frame) {
  if (!frame) return 0;
  data_reader_t r;
  data_reader_init(&r, frame->payload_.values, frame->payload_.count);
  uint64_t v = 0;
  if (!data_reader_read_var_int62(&r, &v)) return 0;
  RTC_LOGD(LM_BEX, "Control frame window update byte offset[%llu]\n", (unsigned long long)v);
  return v;
}

bool control_frame_option(const control_frame_t *frame, stream_options_t *options) {
  if (!frame || !options) return false;
  return stream_opt_serialize_from(options, (const uint8_t *)frame->payload_.values,
                                   frame->payload_.count);
}
