/* bex_data_writer.h: fixed-capacity writer with the 62-bit var-int.
 * Pure functions: any thread. */
#ifndef BEX_DATA_WRITER_H
#define BEX_DATA_WRITER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BEX_VAR_INT62_LIMIT (1ULL << 62)

typedef struct data_writer {
  uint8_t *buffer_; /* owned unless borrowed_ */
  size_t capacity_;
  size_t length_;
  bool borrowed_;
} data_writer_t;

/* Writes into the caller's buffer; nothing to destroy. */
void data_writer_init_with(data_writer_t *writer, void *buffer, size_t capacity);
/* false, nothing written, for a value >= 2^62 or when the encoding does not fit. */
bool data_writer_write_var_int62(data_writer_t *writer, uint64_t value);
/* 1, 2, 4 or 8; 0 for a value >= 2^62. */
size_t data_writer_get_var_int62_len(uint64_t value);
bool data_writer_write_bytes(data_writer_t *writer, const void *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* BEX_DATA_WRITER_H */
