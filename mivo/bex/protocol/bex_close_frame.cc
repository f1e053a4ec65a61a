// The close frame: stream id, error code and an optional NUL-terminated detail.
#include "bex_close_frame.h"

#include <string.h>

#include "bex_frame.h"
#include "kosu_mm.h"
#include "kosu_pool.h"
#include "rtc_log.h"

// Leaves room for the frame header's 11-bit length.
#define CLOSE_DETAIL_MAX (BEX_FRAME_MAX_LENGTH - CLOSE_FRAME_FIXED_SIZE)

// Builds, writes and parses the frame that closes a stream or the connection. The detail is kept
// with its terminating NUL counted, so the size, the bytes written and the text in the log all
// rely on that one count. Creating and parsing each allocate the detail, and destroying the frame
// releases it.
close_frame_t *close_frame_create(uint16_t stream_id, uint16_t error_code, const char *detail) {
  close_frame_t *f = (close_frame_t *)kosu_pool_zalloc(sizeof(*f));
  f->stream_id = stream_id;
  f->error_code = error_code;
  if (detail) {
    // A longer detail is cut so that text and NUL together still fit the header's length field. An
    // empty string still stores its NUL and gives 7 bytes, while a null detail gives 6.
    size_t n = strnlen(detail, CLOSE_DETAIL_MAX - 1);
    uint8_t *v = (uint8_t *)kosu_malloc(n + 1);
    memcpy(v, detail, n);
    v[n] = 0;
    kosu_dynamic_array_init_with(&f->detail, v, (uint16_t)(n + 1));
  }
  // Computed last, because the size depends on the detail.
  f->header = bex_frame_header(kCloseFrame, (unsigned)close_frame_serialize_size(f));
  return f;
}

void close_frame_destroy(close_frame_t *frame) {
  if (!frame) return;
  bex_bytes_free(&frame->detail);
  kosu_free(frame);
}

size_t close_frame_serialize_size(const close_frame_t *frame) {
  return frame ? CLOSE_FRAME_FIXED_SIZE + frame->detail.count : 0;
}

int close_frame_serialize_to(const close_frame_t *frame, data_writer_t *out) {
  if (!frame || !out) return -1;
  size_t size = close_frame_serialize_size(frame);
  if (out->capacity_ - out->length_ < size) return -1;
  uint8_t *p = out->buffer_ + out->length_;
  // The header is built again from the current size; the stored header field is not used for
  // writing.
  bex_store_u16(p, bex_frame_header(kCloseFrame, (unsigned)size));
  bex_store_u16(p + 2, frame->stream_id);
  bex_store_u16(p + 4, frame->error_code);
  if (frame->detail.count) memcpy(p + 6, frame->detail.values, frame->detail.count);
  out->length_ += size;
  return 0;
}

// The frame must already be initialized, since its previous detail is freed; the checks come
// first, so a rejected input changes nothing.
int close_frame_serialize_from(close_frame_t *frame, const uint8_t *data, size_t len) {
  if (!frame || !data || len < BEX_FRAME_HEADER_SIZE) return -1;
  unsigned flen = bex_frame_header_length(bex_load_u16(data));
  if (flen < CLOSE_FRAME_FIXED_SIZE || len < flen) {
    RTC_LOGE(LM_BEX, "Input data len[%zu], frame len[%u], close_frame_layout_t len[%u]\n", len,
             flen, (unsigned)CLOSE_FRAME_FIXED_SIZE);
    return -1;
  }
  frame->header = bex_load_u16(data);
  frame->stream_id = bex_load_u16(data + 2);
  frame->error_code = bex_load_u16(data + 4);
  bex_bytes_free(&frame->detail);
  if (len > CLOSE_FRAME_FIXED_SIZE) {
    size_t n = len - CLOSE_FRAME_FIXED_SIZE;
    uint8_t *v = (uint8_t *)kosu_malloc(n + 1);
    memcpy(v, data + CLOSE_FRAME_FIXED_SIZE, n);
    // The text on the wire may lack a NUL; this one lets the log print it as a string.
    v[n] = 0;
    kosu_dynamic_array_init_with(&frame->detail, v, (uint16_t)(n + 1));
  }
  RTC_LOGD(LM_BEX, "Close frame serialized from data, stream id[%u], error code[%u], detail[%s]\n",
           frame->stream_id, frame->error_code,
           frame->detail.count ? (const char *)frame->detail.values : "");
  return 0;
}
