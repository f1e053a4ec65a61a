// Fixed-capacity writer with the 62-bit var-int.
#include "bex_data_writer.h"

#include <string.h>

#include "kosu_mm.h"
#include "rtc_log.h"

// Appends bytes and variable-length integers to a caller's buffer of fixed size. Each write checks
// the free space first, so a refused write leaves the buffer and length_ unchanged. A null buffer
// gets capacity 0.
void data_writer_init_with(data_writer_t *writer, void *buffer, size_t capacity) {
  writer->buffer_ = (uint8_t *)buffer;
  writer->capacity_ = buffer ? capacity : 0;
  writer->length_ = 0;
  writer->borrowed_ = true;
}

size_t data_writer_get_var_int62_len(uint64_t value) {
  if (value >= BEX_VAR_INT62_LIMIT) {
    RTC_LOGC(LM_BEX, "Attemped to encode a value[%llu], but it is too big for VarInt62\n",
             (unsigned long long)value);
    return 0;
  }
  // Two bits of the encoding hold the width, leaving 6, 14, 30 or 62 for the value.
  if (value < 64) return 1;
  if (value < 16384) return 2;
  if (value < (1ULL << 30)) return 4;
  return 8;
}

bool data_writer_write_var_int62(data_writer_t *writer, uint64_t value) {
  if (!writer || value >= BEX_VAR_INT62_LIMIT) return false;
  size_t width = data_writer_get_var_int62_len(value);
  if (writer->capacity_ - writer->length_ < width) return false;
  uint8_t *p = writer->buffer_ + writer->length_;
  // Fills from the last byte backwards, which puts the most significant byte first.
  for (size_t i = width; i-- > 0;) {
    p[i] = (uint8_t)value;
    value >>= 8;
  }
  // Indexed by width. The value leaves the top two bits of p[0] clear, so 300 is stored as 01 2C
  // and becomes 41 2C.
  static const uint8_t kLengthCode[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xC0};
  p[0] |= kLengthCode[width];
  writer->length_ += width;
  return true;
}

bool data_writer_write_bytes(data_writer_t *writer, const void *data, size_t len) {
  if (!writer || (!data && len)) {
    RTC_LOGE(LM_BEX, "Invalid args, data writer[%p], data[%p]\n", (void *)writer, data);
    return false;
  }
  if (writer->capacity_ - writer->length_ < len) return false;
  if (len) memcpy(writer->buffer_ + writer->length_, data, len);
  writer->length_ += len;
  return true;
}
