/* bex_stream_frame.h: the stream frame (type 1) with its option, meta and payload sections.
 * Pure functions: any thread. */
#ifndef BEX_STREAM_FRAME_H
#define BEX_STREAM_FRAME_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bex_base.h"
#include "bex_data_writer.h"
#include "kosu_list.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STREAM_FRAME_HEADER_SIZE 6
#define STREAM_FLAG_OPTIONS 0x1
#define STREAM_FLAG_META_DATA 0x2
#define STREAM_FLAG_PUSH 0x4

typedef struct stream_frame_header {
  uint16_t common; /* type 1, length of the whole frame */
  uint16_t stream_id;
  uint16_t flags; /* stream_flags_t: options, meta_data, push */
} stream_frame_header_t;

typedef struct stream_frame {
  struct list_head node;
  stream_frame_header_t header_;
  wev_bytes_t opt_;
  wev_bytes_t meta_;
  wev_bytes_t payload_;
  wev_bytes_t serialized_cached_; /* kept empty */
  bool force_send;
  uint16_t stream_factory;
  uint16_t stream_type;
  uint16_t server_type;
  uint16_t server_uri;
} stream_frame_t;

stream_frame_t *stream_frame_create(uint16_t stream_id);
void stream_frame_destroy(stream_frame_t *frame);
size_t stream_frame_serialized_size(const stream_frame_t *frame);
/* 0, or -1 for NULL or a writer without room. */
int stream_frame_serialize_header_to(stream_frame_t *frame, data_writer_t *out);
int stream_frame_serialize_to(stream_frame_t *frame, data_writer_t *out);
/* data holds the frame, len its header length: 0, or -1 when it is not whole. */
int stream_frame_serialize_from(stream_frame_t *frame, const uint8_t *data, size_t len);
/* The same with the payload pointing into data (not copied): data outlives the frame. */
int stream_frame_view_from(stream_frame_t *frame, const uint8_t *data, size_t len);
bool stream_frame_set_meta(stream_frame_t *frame, const wev_bytes_t *meta);
bool stream_frame_set_opt(stream_frame_t *frame, const wev_bytes_t *opt);
bool stream_frame_set_payload(stream_frame_t *frame, const void *data, size_t len);
bool stream_frame_take_payload(stream_frame_t *frame, wev_bytes_t *payload);

#ifdef __cplusplus
}
#endif

#endif /* BEX_STREAM_FRAME_H */
