/* bex_stream_serializer_interface.h: how a stream numbers its messages on the wire.
 * Pure functions: any thread. */
#ifndef BEX_STREAM_SERIALIZER_INTERFACE_H
#define BEX_STREAM_SERIALIZER_INTERFACE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bex_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum block_encode_method_e {
  kUnknown = -1,
  kNoFec = 0,
  kWebRtc = 1,
  kRsCode = 2,
} block_encode_method_e;

/* What a block stream needs to know of each of its frames; only a serializer that lays blocks
 * out in its payload provides it. */
typedef struct block_info {
  uint32_t block_no;
  uint16_t total_frame_count;
  uint16_t effective_frame_count;
  uint16_t sub_frame_seq;
  block_encode_method_e encode_method;
} block_info_t;

typedef struct stream_serializer_interface stream_serializer_interface_t;
struct stream_serializer_interface {
  void (*destroy)(stream_serializer_interface_t *self);
  size_t (*serialized_size)(const stream_serializer_interface_t *self, const wev_bytes_t *raw);
  bool (*serialize_to)(stream_serializer_interface_t *self, const wev_bytes_t *raw,
                       wev_bytes_t *out);
  /* raw views the message bytes inside serialized. */
  bool (*serialize_from)(const stream_serializer_interface_t *self, const wev_bytes_t *serialized,
                         wev_bytes_t *raw, uint64_t *offset);
  bool (*parse_seq)(const stream_serializer_interface_t *self, const wev_bytes_t *serialized,
                    uint32_t *seq);
  uint32_t (*seq_mask)(const stream_serializer_interface_t *self);
  bool (*parse_offset)(const stream_serializer_interface_t *self, const wev_bytes_t *serialized,
                       uint64_t *offset);
  bool (*parse_block_info)(const stream_serializer_interface_t *self, const wev_bytes_t *serialized,
                           block_info_t *info);
  size_t (*max_serialized_overhead)(const stream_serializer_interface_t *self);
};

void stream_serializer_interface_destroy(stream_serializer_interface_t *serializer);

#ifdef __cplusplus
}
#endif

#endif /* BEX_STREAM_SERIALIZER_INTERFACE_H */
