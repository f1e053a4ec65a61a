/* bex_uninitialized_stream_cache.h: frames of incoming streams that cannot be created yet,
 * and the ids of streams destroyed lately whose late frames are dropped. */
#ifndef BEX_UNINITIALIZED_STREAM_CACHE_H
#define BEX_UNINITIALIZED_STREAM_CACHE_H

#include <stdint.h>

#include "bex/protocol/bex_stream_frame.h"
#include "kosu_list.h"
#include "kosu_time.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct uninitialized_stream_frames {
  struct list_head node;
  kosu_ts_t construct_time_;
  uint16_t stream_id;
  struct list_head frames_; /* stream_frame_t by node, arrival order; owned */
  uint32_t count;
} uninitialized_stream_frames_t;

typedef struct uninit_stream_cache_delegate {
  void (*on_uninitialized_stream_expired)(void *context, struct list_head *expired);
  int64_t (*link_rtt)(void *context);
} uninit_stream_cache_delegate_t;

typedef struct uninitialized_stream_cache {
  void *context;
  uninit_stream_cache_delegate_t delegate_;
  kosu_ts_t last_check_time_;
  struct list_head cached_streams_;
  struct list_head recent_destroyed_streams_;
} uninitialized_stream_cache_t;

#define UNINIT_CACHE_MAX_FRAMES 256 /* per stream: a peer cannot make us hold more */

uninitialized_stream_cache_t *uninitialized_stream_cache_create(void *context,
                                                                const uninit_stream_cache_delegate_t *delegate);
void uninitialized_stream_cache_destroy(uninitialized_stream_cache_t *cache);
/* Takes the frame's meta, options and payload into a cached copy. */
void uninitialized_stream_cache_add_cache(uninitialized_stream_cache_t *cache, stream_frame_t *frame, kosu_ts_t now);
uninitialized_stream_frames_t *uninitialized_stream_cache_take_cache(uninitialized_stream_cache_t *cache, uint16_t id);
void uninitialized_stream_cache_on_incoming_stream_created(uninitialized_stream_cache_t *cache, uint16_t id);
void uninitialized_stream_cache_on_incoming_stream_destroyed(uninitialized_stream_cache_t *cache, uint16_t id,
                                                             kosu_ts_t now);
void uninitialized_stream_cache_on_timer(uninitialized_stream_cache_t *cache, kosu_ts_t now);
void uninitialized_stream_frames_destroy(uninitialized_stream_frames_t *entry);

#ifdef __cplusplus
}
#endif

#endif /* BEX_UNINITIALIZED_STREAM_CACHE_H */
