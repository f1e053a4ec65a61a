// The ping frame: a header of length 2 and type 2, nothing else.
#include "bex_ping_frame.h"

#include "kosu_mm.h"
#include "kosu_pool.h"

ping_frame_t *ping_frame_create(void) {
  ping_frame_t *f = (ping_frame_t *)kosu_pool_alloc(sizeof(*f));
  f->header = PING_FRAME_VALUE;
  return f;
}

void ping_frame_destroy(ping_frame_t *frame) { kosu_free(frame); }

size_t ping_frame_serialized_size(void) { return 2; }
