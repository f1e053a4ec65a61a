/* bex_frame.h: the 2-byte header every frame of a data packet starts with.
 * Pure functions: any thread. */
#ifndef BEX_FRAME_H
#define BEX_FRAME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum frame_type {
  kAckFrame = 0,
  kStreamFrame = 1,
  kPingFrame = 2,
  kCloseFrame = 3,
  kCongestionFeedbackFrame = 4,
  kControlFrame = 5,
  kFrameTypeCount = 6,
} frame_type;

typedef enum static_stream_id { kAllStreamId = 0, kPaddingStreamId = 0xFFFF } static_stream_id;

#define BEX_FRAME_HEADER_SIZE 2
#define BEX_FRAME_MAX_LENGTH 2047

/* bits 0-4 type, bits 5-15 length of the whole frame */
static inline uint16_t bex_frame_header(unsigned type, unsigned length) {
  return (uint16_t)((type & 0x1F) | ((length & 0x7FF) << 5));
}
static inline unsigned bex_frame_header_type(uint16_t h) { return h & 0x1F; }
static inline unsigned bex_frame_header_length(uint16_t h) { return h >> 5; }

#ifdef __cplusplus
}
#endif

#endif /* BEX_FRAME_H */
