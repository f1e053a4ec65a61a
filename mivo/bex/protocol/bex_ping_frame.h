/* bex_ping_frame.h: the ping frame (type 2), always the two bytes 42 00.
 * Pure functions: any thread. */
#ifndef BEX_PING_FRAME_H
#define BEX_PING_FRAME_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PING_FRAME_VALUE 0x0042

typedef struct ping_frame {
  uint16_t header;
} ping_frame_t;

ping_frame_t *ping_frame_create(void);
void ping_frame_destroy(ping_frame_t *frame);
size_t ping_frame_serialized_size(void);

#ifdef __cplusplus
}
#endif

#endif /* BEX_PING_FRAME_H */
