/* bex_control_frame.h: the control frame (type 5): window update, blocked, finish, option.
 * Pure functions: any thread. */
#ifndef BEX_CONTROL_FRAME_H
#define BEX_CONTROL_FRAME_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bex_base.h"
#include "bex_data_writer.h"
#include "bex_stream_options.h"
#include "kosu_list.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CONTROL_FRAME_FIXED_SIZE 7

typedef enum control_frame_type {
  kWindowUpdateFrame = 0,
  kBlockedFrame = 1,
  kFinishFrame = 2,
  kOptionFrame = 3,
  kControlFrameTypeCount = 4,
} control_frame_type;

typedef enum control_frame_state {
  kControlFrameUnsent = 0,
  kControlFrameUnacked = 1,
  kControlFrameLost = 2,
  kControlFrameAcked = 3,
} control_frame_state;

typedef struct control_frame {
  struct list_head node;         /* in a packet */
  struct list_head manager_node; /* in its control frame manager */
  control_frame_state state_;
  control_frame_type control_frame_type_;
  uint16_t control_frame_id_;
  uint16_t stream_id_;
  wev_bytes_t payload_;
} control_frame_t;

control_frame_t *control_frame_create(control_frame_type kind, uint16_t control_frame_id,
                                      uint16_t stream_id, uint64_t byte_offset);
control_frame_t *control_frame_create_with_option(const stream_options_t *options,
                                                  uint16_t stream_id);
/* An empty frame for parsing. */
control_frame_t *control_frame_default_create(void);
void control_frame_destroy(control_frame_t *frame);
size_t control_frame_serialize_size(const control_frame_t *frame);
/* 0, or -1 for NULL or a writer without room. */
int control_frame_serialize_to(const control_frame_t *frame, data_writer_t *out);
/* 0, or -1 for NULL or bytes shorter than the frame says (nothing trusted then). */
int control_frame_serialize_from(control_frame_t *frame, const uint8_t *data, size_t len);
uint64_t control_frame_byte_offset(const control_frame_t *frame);
bool control_frame_option(const control_frame_t *frame, stream_options_t *options);

#ifdef __cplusplus
}
#endif

#endif /* BEX_CONTROL_FRAME_H */
