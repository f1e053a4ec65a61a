/* bex_data_reader.h: bounded reader over borrowed bytes with the 62-bit var-int.
 * Pure functions: any thread. */
#ifndef BEX_DATA_READER_H
#define BEX_DATA_READER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct data_reader {
  const uint8_t *data_;
  size_t len_;
  size_t pos_; /* 0 <= pos_ <= len_ */
} data_reader_t;

/* On the stack, for per-packet use. */
void data_reader_init(data_reader_t *reader, const void *data, size_t length);
/* false (position at the end) when fewer than size bytes remain. */
bool data_reader_read_bytes(data_reader_t *reader, void *out, size_t size);
/* false, position unchanged, when the encoding runs past the end. */
bool data_reader_read_var_int62(data_reader_t *reader, uint64_t *value);
bool data_reader_seek(data_reader_t *reader, size_t size);
bool data_reader_is_done_reading(const data_reader_t *reader);

#ifdef __cplusplus
}
#endif

#endif /* BEX_DATA_READER_H */
