// The default stream serializer: sequence number, byte offset on reliable streams, message.
#include "bex_default_stream_serializer.h"

#include <string.h>

#include "bex_data_reader.h"
#include "bex_data_writer.h"
#include "kosu_mm.h"
#include "rtc_log.h"

// Frames a message for sending and takes it apart again, behind a table of function pointers.
// Serializing puts a two-byte number and, if the object was created with offsets, a var-int byte
// offset in front of the message, then moves both counters on; the reading functions decode or
// skip the same fields and leave the counters alone. The counters change without a lock, so
// serialize and give-back calls on one object must not overlap. Nothing in the bytes tells whether
// an offset is present, so both ends must be created with the same setting.
void stream_serializer_interface_destroy(stream_serializer_interface_t *serializer) {
  if (serializer && serializer->destroy) serializer->destroy(serializer);
}

// The cast holds because super is the first member of default_stream_serializer_t; it must stay
// first.
static default_stream_serializer_t *dss(const stream_serializer_interface_t *s) {
  return (default_stream_serializer_t *)(void *)const_cast<stream_serializer_interface_t *>(s);
}

// The var-int's length depends on the current offset, so the result holds for the next message
// only while send_offset_ is unchanged.
static size_t ser_size(const stream_serializer_interface_t *s, const wev_bytes_t *raw) {
  size_t n = (raw ? raw->count : 0) + 2;
  if (dss(s)->with_offset_) n += data_writer_get_var_int62_len(dss(s)->send_offset_);
  return n;
}

static bool ser_to(stream_serializer_interface_t *s, const wev_bytes_t *raw, wev_bytes_t *out) {
  if (!raw || !out) return false;
  default_stream_serializer_t *d = dss(s);
  size_t n = ser_size(s, raw);
  // The length is stored in 16 bits below. Without an offset, 65533 message bytes give 65535 and
  // pass, while 65534 give 65536 and are refused with the counters untouched.
  if (n > 0xFFFF) {
    RTC_LOGE(LM_BEX, "Create data writer failed\n");
    return false;
  }
  uint8_t *buf = (uint8_t *)kosu_malloc(n);
  data_writer_t w;
  data_writer_init_with(&w, buf, n);
  bex_store_u16(buf, d->send_seq_);
  w.length_ = 2;
  if (d->with_offset_) data_writer_write_var_int62(&w, d->send_offset_);
  data_writer_write_bytes(&w, raw->values, raw->count);
  // Frees what out held, so out must be initialised before the call. It must not be the same
  // object as raw, whose count is read again below.
  bex_bytes_free(out);
  kosu_dynamic_array_init_with(out, buf, (uint16_t)w.length_);
  // Advanced after the header is written: message 0 of 100 bytes carries offset 0, and the next
  // one carries number 1 and offset 100. The 16-bit number wraps from 65535 to 0.
  d->send_seq_++;
  d->send_offset_ += raw->count;
  return true;
}

static bool ser_from(const stream_serializer_interface_t *s, const wev_bytes_t *serialized,
                     wev_bytes_t *raw, uint64_t *offset) {
  if (!serialized || !raw) {
    RTC_LOGE(LM_BEX, "Create data reader failed\n");
    return false;
  }
  data_reader_t r;
  data_reader_init(&r, serialized->values, serialized->count);
  if (!data_reader_seek(&r, 2)) RTC_LOGE(LM_BEX, "Data reader seek failed\n");
  // The var-int is read even when the caller passes no offset pointer, because reading it moves
  // r.pos_ to the start of the message.
  if (dss(s)->with_offset_) {
    uint64_t off = 0;
    if (!data_reader_read_var_int62(&r, &off)) {
      RTC_LOGE(LM_BEX, "Data reader read offset failed\n");
      return false;
    }
    if (offset) {
      *offset = off;
      RTC_LOGD(LM_BEX, "Data reader offset[%llu]\n", (unsigned long long)off);
    }
  }
  // raw is overwritten without being freed, and it points into serialized, which must outlive it.
  kosu_dynamic_array_init_with(raw, (uint8_t *)serialized->values + r.pos_,
                               (uint16_t)(r.len_ - r.pos_));
  raw->allocated = 0;  // a view
  return true;
}

static bool ser_parse_seq(const stream_serializer_interface_t *, const wev_bytes_t *serialized,
                          uint32_t *seq) {
  if (!serialized || !serialized->count) {
    RTC_LOGD(LM_BEX, "Stream frame without payload\n");
    return false;
  }
  if (serialized->count < 2 || !seq) return false;
  *seq = bex_load_u16((const uint8_t *)serialized->values);
  RTC_LOGD(LM_BEX, "Data reader read seq[%u]\n", *seq);
  return true;
}

static uint32_t ser_seq_mask(const stream_serializer_interface_t *s) { return dss(s)->seq_mask_; }

static bool ser_parse_offset(const stream_serializer_interface_t *s, const wev_bytes_t *serialized,
                             uint64_t *offset) {
  if (!dss(s)->with_offset_) {
    RTC_LOGE(LM_BEX, "Data is without offset\n");
    return false;
  }
  if (!serialized || !offset) {
    RTC_LOGE(LM_BEX, "Create data reader failed\n");
    return false;
  }
  data_reader_t r;
  data_reader_init(&r, serialized->values, serialized->count);
  if (!data_reader_seek(&r, 2)) {
    RTC_LOGE(LM_BEX, "Seek seq failed\n");
    return false;
  }
  if (!data_reader_read_var_int62(&r, offset)) {
    RTC_LOGE(LM_BEX, "Data reader read offset[%llu]\n", (unsigned long long)*offset);
    return false;
  }
  RTC_LOGD(LM_BEX, "Parse offset[%llu]\n", (unsigned long long)*offset);
  return true;
}

// An upper bound, not the size for one message: two bytes of number plus at most eight of var-int.
static size_t ser_overhead(const stream_serializer_interface_t *) {
  return STREAM_SERIALIZER_MAX_OVERHEAD;
}

void default_stream_serializer_destroy(stream_serializer_interface_t *serializer) {
  kosu_free(dss(serializer));
}

stream_serializer_interface_t *default_stream_serializer_create(bool with_offset) {
  // Zeroed memory starts both counters at 0. The table below is filled by position, so its order
  // must follow the interface struct.
  default_stream_serializer_t *d = (default_stream_serializer_t *)kosu_calloc(1, sizeof(*d));
  d->super = {default_stream_serializer_destroy,
              ser_size,
              ser_to,
              ser_from,
              ser_parse_seq,
              ser_seq_mask,
              ser_parse_offset,
              nullptr,
              ser_overhead};
  d->with_offset_ = with_offset;
  d->seq_mask_ = STREAM_SEQ_MASK;
  return &d->super;
}

// raw_len is the message length before framing. From number 8 and offset 600, giving back 100
// bytes returns to 7 and 500. Call it before another message is serialized, or the wrong number is
// reused.
void default_stream_serializer_give_back(stream_serializer_interface_t *s, size_t raw_len) {
  if (!s) return;
  default_stream_serializer_t *d = dss(s);
  d->send_seq_--;
  d->send_offset_ -= raw_len;
}
