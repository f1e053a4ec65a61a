// The stream frame: stream id, flags, optional option and meta sections (u8 length each),
// then the payload up to the frame's end.
#include "bex_stream_frame.h"

#include <string.h>

#include "bex_frame.h"
#include "kosu_mm.h"
#include "kosu_pool.h"
#include "rtc_log.h"

// Holds one stream frame and converts it to and from wire bytes. Setters fill the sections and
// raise the flag that announces option or meta; the payload needs no flag because it runs to the
// end of the frame. Serializing computes the size, writes the header with that length, then
// appends the payload. Reading goes through one parser that either copies the payload or points it
// into the input, and this choice decides who owns those bytes.
stream_frame_t *stream_frame_create(uint16_t stream_id) {
  stream_frame_t *f = (stream_frame_t *)kosu_pool_zalloc(sizeof(*f));
  // The length stays 0 until stream_frame_serialize_header_to fills it in.
  f->header_.common = bex_frame_header(kStreamFrame, 0);
  f->header_.stream_id = stream_id;
  return f;
}

void stream_frame_destroy(stream_frame_t *frame) {
  if (!frame) return;
  bex_bytes_free(&frame->opt_);
  bex_bytes_free(&frame->meta_);
  // A payload borrowed by stream_frame_view_from has allocated 0, so its bytes stay with their
  // owner.
  bex_bytes_free(&frame->payload_);
  bex_bytes_free(&frame->serialized_cached_);
  kosu_free(frame);
}

size_t stream_frame_serialized_size(const stream_frame_t *frame) {
  if (!frame) return 0;
  size_t n = STREAM_FRAME_HEADER_SIZE + frame->payload_.count;
  // The flag decides, not the count, so a flagged empty section still costs its length byte. A
  // 100-byte payload with 3 bytes of meta gives 6 + 100 + 1 + 3 = 110.
  if (frame->header_.flags & STREAM_FLAG_OPTIONS) n += 1 + frame->opt_.count;
  if (frame->header_.flags & STREAM_FLAG_META_DATA) n += 1 + frame->meta_.count;
  return n;
}

// Writes everything except the payload, yet the length it stores covers the payload too, so the
// caller must place exactly payload_.count bytes right after it.
int stream_frame_serialize_header_to(stream_frame_t *frame, data_writer_t *out) {
  if (!frame || !out) return -1;
  size_t size = stream_frame_serialized_size(frame);
  size_t head = size - frame->payload_.count;
  bool opt = frame->header_.flags & STREAM_FLAG_OPTIONS;
  bool meta = frame->header_.flags & STREAM_FLAG_META_DATA;
  // The length field has 11 bits, and bex_frame_header would silently mask a larger size. Room is
  // checked for the head only, since the payload may be written separately.
  if (size > BEX_FRAME_MAX_LENGTH || (opt && frame->opt_.count > 255) ||
      (meta && frame->meta_.count > 255) || out->capacity_ - out->length_ < head)
    return -1;
  // For a size of 110 this is 110 << 5 | 1, or 0x0DC1.
  frame->header_.common = bex_frame_header(kStreamFrame, (unsigned)size);
  uint8_t *p = out->buffer_ + out->length_;
  bex_store_u16(p, frame->header_.common);
  bex_store_u16(p + 2, frame->header_.stream_id);
  bex_store_u16(p + 4, frame->header_.flags);
  p += STREAM_FRAME_HEADER_SIZE;
  if (opt) {
    *p++ = (uint8_t)frame->opt_.count;
    if (frame->opt_.count) memcpy(p, frame->opt_.values, frame->opt_.count);
    p += frame->opt_.count;
  }
  if (meta) {
    *p++ = (uint8_t)frame->meta_.count;
    if (frame->meta_.count) memcpy(p, frame->meta_.values, frame->meta_.count);
  }
  out->length_ += head;
  return 0;
}

int stream_frame_serialize_to(stream_frame_t *frame, data_writer_t *out) {
  if (stream_frame_serialize_header_to(frame, out) != 0) {
    RTC_LOGE(LM_BEX, "Stream frame serialize header failed\n");
    return -1;
  }
  // The writer checks the payload's room itself; when this fails, the header is already in out.
  if (!data_writer_write_bytes(out, frame->payload_.values, frame->payload_.count)) return -1;
  return 0;
}

// A section of u8 length n and n bytes at *p; false when it does not end inside the frame.
static bool take_section(const uint8_t **p, const uint8_t *end, wev_bytes_t *dst) {
  if (*p >= end) return false;
  size_t n = **p;
  // At least the length byte is left here, so the subtraction cannot wrap.
  if ((size_t)(end - *p - 1) < n) return false;
  bex_bytes_assign(dst, *p + 1, n);
  *p += 1 + n;
  return true;
}

// The payload's end comes from len, not from the length in the header, which is only logged; the
// caller must pass the length of this frame alone. After -1 the frame may already hold a section,
// which stream_frame_destroy releases.
static int parse(stream_frame_t *frame, const uint8_t *data, size_t len, bool borrow) {
  if (!frame || !data || len < STREAM_FRAME_HEADER_SIZE) return -1;
  const uint8_t *end = data + len;
  frame->header_.common = bex_load_u16(data);
  frame->header_.stream_id = bex_load_u16(data + 2);
  frame->header_.flags = bex_load_u16(data + 4);
  const uint8_t *p = data + STREAM_FRAME_HEADER_SIZE;
  if ((frame->header_.flags & STREAM_FLAG_OPTIONS) && !take_section(&p, end, &frame->opt_))
    return -1;
  if ((frame->header_.flags & STREAM_FLAG_META_DATA) && !take_section(&p, end, &frame->meta_))
    return -1;
  if (borrow) {
    if (end - p > 0xFFFF) return -1;  // the count is 16 bits
    // Releases an earlier owned payload before its pointer is overwritten, which would otherwise
    // leak it.
    bex_bytes_free(&frame->payload_);
    frame->payload_.count = (uint16_t)(end - p);
    frame->payload_.values = const_cast<uint8_t *>(p);  // allocated stays 0: not ours to free
  } else {
    bex_bytes_assign(&frame->payload_, p, (size_t)(end - p));
  }
  RTC_LOGD(LM_BEX,
           "Stream frame stream id[%04x], length[%u], reserved flag[%02x], payload length[%u]\n",
           frame->header_.stream_id, bex_frame_header_length(frame->header_.common),
           frame->header_.flags >> 3, (unsigned)frame->payload_.count);
  return 0;
}

int stream_frame_serialize_from(stream_frame_t *frame, const uint8_t *data, size_t len) {
  return parse(frame, data, len, false);
}

int stream_frame_view_from(stream_frame_t *frame, const uint8_t *data, size_t len) {
  return parse(frame, data, len, true);
}

bool stream_frame_set_meta(stream_frame_t *frame, const wev_bytes_t *meta) {
  if (!frame || !meta || bex_bytes_assign(&frame->meta_, meta->values, meta->count) != 0)
    return false;
  // Raised even for empty meta, which then travels as a single zero length byte. The 255-byte
  // limit is enforced only when the frame is serialized.
  frame->header_.flags |= STREAM_FLAG_META_DATA;
  return true;
}

bool stream_frame_set_opt(stream_frame_t *frame, const wev_bytes_t *opt) {
  if (!frame || !opt || bex_bytes_assign(&frame->opt_, opt->values, opt->count) != 0) return false;
  frame->header_.flags |= STREAM_FLAG_OPTIONS;
  return true;
}

bool stream_frame_set_payload(stream_frame_t *frame, const void *data, size_t len) {
  return frame && bex_bytes_assign(&frame->payload_, data, len) == 0;
}

bool stream_frame_take_payload(stream_frame_t *frame, wev_bytes_t *payload) {
  if (!frame || !payload) return false;
  bex_bytes_free(&frame->payload_);
  frame->payload_ = *payload;
  // Empties the caller's struct after the move so that the buffer is not freed twice.
  kosu_dynamic_array_init(payload);
  return true;
}
