/* bex_close_frame.h: the close frame (type 3) for a stream or the whole connection.
 * Pure functions: any thread. */
#ifndef BEX_CLOSE_FRAME_H
#define BEX_CLOSE_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include "bex_base.h"
#include "bex_data_writer.h"
#include "kosu_list.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CLOSE_FRAME_FIXED_SIZE 6

typedef struct close_frame {
  struct list_head node;
  uint16_t header;
  uint16_t stream_id; /* 0: the connection */
  uint16_t error_code;
  wev_string_t detail; /* NUL included in its count */
} close_frame_t;

close_frame_t *close_frame_create(uint16_t stream_id, uint16_t error_code, const char *detail);
void close_frame_destroy(close_frame_t *frame);
size_t close_frame_serialize_size(const close_frame_t *frame);
/* 0, or -1 for NULL or a writer without room. */
int close_frame_serialize_to(const close_frame_t *frame, data_writer_t *out);
/* 0, or -1 for NULL or bytes shorter than the frame says (nothing trusted then). */
int close_frame_serialize_from(close_frame_t *frame, const uint8_t *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* BEX_CLOSE_FRAME_H */
