// Bounded reader over borrowed bytes with the 62-bit var-int.
#include "bex_data_reader.h"

#include <string.h>

#include "kosu_mm.h"
#include "rtc_log.h"

// Reads bytes and variable-length integers in order from memory it does not own, which must
// outlive the reader. Reads check the remaining length first and advance the position on success.
void data_reader_init(data_reader_t *reader, const void *data, size_t length) {
  reader->data_ = (const uint8_t *)data;
  reader->len_ = data ? length : 0;
  reader->pos_ = 0;
}

bool data_reader_read_bytes(data_reader_t *reader, void *out, size_t size) {
  if (!reader || (size && !out)) return false;
  // Subtracting can't underflow because pos_ never exceeds len_, while pos_ + size could overflow.
  if (reader->len_ - reader->pos_ < size) {
    // Jumping to the end makes a loop on data_reader_is_done_reading stop after the failure.
    reader->pos_ = reader->len_;
    RTC_LOGW(LM_BEX, "Do not have enough data to read\n");
    return false;
  }
  if (size) memcpy(out, reader->data_ + reader->pos_, size);
  reader->pos_ += size;
  return true;
}

bool data_reader_read_var_int62(data_reader_t *reader, uint64_t *value) {
  if (!reader || !value) return false;
  if (reader->pos_ >= reader->len_) {
    RTC_LOGW(LM_BEX, "Read var int62 failed\n");
    return false;
  }
  const uint8_t *p = reader->data_ + reader->pos_;
  // The top two bits of the first byte select 1, 2, 4 or 8 bytes: 0x41 gives 1, so the width is 2.
  size_t width = (size_t)1 << (p[0] >> 6);
  if (reader->len_ - reader->pos_ < width) {
    RTC_LOGE(LM_BEX, "Remaining bytes is less than %zu bytes\n", width);
    return false;
  }
  // The low six bits start the value, most significant first: 0x41 0x2C reads as 0x012C, which is
  // 300.
  uint64_t v = p[0] & 0x3F;
  for (size_t i = 1; i < width; i++) v = (v << 8) | p[i];
  if (width > 1)
    RTC_LOGD(LM_BEX, "Read var int62 result[%llu], %zu byte encoding\n", (unsigned long long)v,
             width);
  reader->pos_ += width;
  *value = v;
  return true;
}

bool data_reader_seek(data_reader_t *reader, size_t size) {
  if (!reader) return false;
  if (reader->len_ - reader->pos_ < size) {
    reader->pos_ = reader->len_;
    RTC_LOGE(LM_BEX, "Data reader seek faield\n");
    return false;
  }
  reader->pos_ += size;
  return true;
}

bool data_reader_is_done_reading(const data_reader_t *reader) {
  if (!reader) {
    RTC_LOGE(LM_BEX, "Invalid input args\n");
    return false;
  }
  return reader->pos_ >= reader->len_;
}
