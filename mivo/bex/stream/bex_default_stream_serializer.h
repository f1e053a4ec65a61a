/* bex_default_stream_serializer.h: u16 sequence number, optional var-int byte offset, then
 * the message.
 * Pure functions: any thread. */
#ifndef BEX_DEFAULT_STREAM_SERIALIZER_H
#define BEX_DEFAULT_STREAM_SERIALIZER_H

#include "bex_stream_serializer_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STREAM_SEQ_MASK 0x7FFF
#define STREAM_SERIALIZER_MAX_OVERHEAD 10

typedef struct default_stream_serializer {
  stream_serializer_interface_t super;
  bool with_offset_;
  uint32_t seq_mask_;
  uint16_t send_seq_;
  uint64_t send_offset_;
} default_stream_serializer_t;

stream_serializer_interface_t *default_stream_serializer_create(bool with_offset);
void default_stream_serializer_destroy(stream_serializer_interface_t *serializer);

/* Undoes the last serialize_to of raw_len message bytes, so a message refused after it was
 * numbered leaves no gap in the sequence numbers or offsets. */
void default_stream_serializer_give_back(stream_serializer_interface_t *serializer, size_t raw_len);

#ifdef __cplusplus
}
#endif

#endif /* BEX_DEFAULT_STREAM_SERIALIZER_H */
