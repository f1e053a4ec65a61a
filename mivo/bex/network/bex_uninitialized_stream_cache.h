/* bex_uninitialized_stream_cache.h: frames that arrive for a stream before it can be created,
 * held for a while and within bounds, and the streams destroyed recently whose late frames
 * are dropped.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_UNINITIALIZED_STREAM_CACHE_H
#define BEX_UNINITIALIZED_STREAM_CACHE_H

#include "bex_stream_frame.h"
#include "kosu_time.h"
#include "rtc_list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a peer can make a session hold: incoming streams at most as many as outgoing ones
 * may exist, and frames of not-yet-created streams for a few streams and bytes only. */
#define BEX_MAX_INCOMING_STREAMS 30000
#define BEX_UNINITIALIZED_MAX_STREAMS 64
#define BEX_UNINITIALIZED_MAX_BYTES (256u * 1024u)

typedef struct uninitialized_stream_cache_delegate {
  void (*on_uninitialized_stream_expired)(void *context, rtc_list_t *expired);
  int64_t (*link_rtt)(void *context);
} uninitialized_stream_cache_delegate_t;

typedef struct uninitialized_stream_frames {
  struct list_head node;
  kosu_ts_t construct_time_;
  uint16_t stream_id;
  rtc_list_t frames_; /* owned, arrival order */
  size_t bytes_;
} uninitialized_stream_frames_t;

typedef struct destroyed_stream {
  struct list_head node;
  uint16_t stream_id;
  kosu_ts_t destroy_time;
} destroyed_stream_t;

typedef struct uninitialized_stream_cache {
  void *context;
  uninitialized_stream_cache_delegate_t delegate_;
  kosu_ts_t last_check_time_;
  rtc_list_t cached_streams_;
  rtc_list_t recent_destroyed_streams_;
  size_t cached_bytes_;
  size_t refused_; /* frames dropped for the bounds */
} uninitialized_stream_cache_t;

uninitialized_stream_cache_t *uninitialized_stream_cache_create(
    void *session, const uninitialized_stream_cache_delegate_t *delegate);
void uninitialized_stream_cache_destroy(uninitialized_stream_cache_t *cache);
/* Copies what it keeps; false when dropped (destroyed recently, or over the bounds). */
bool uninitialized_stream_cache_add_cache(uninitialized_stream_cache_t *cache,
                                          const stream_frame_t *frame, kosu_ts_t now);
/* The entry of the id, unlinked and now the caller's; none when there is none. */
uninitialized_stream_frames_t *uninitialized_stream_cache_take_cache(
    uninitialized_stream_cache_t *cache, uint16_t id);
void uninitialized_stream_cache_on_incoming_stream_created(uninitialized_stream_cache_t *cache,
                                                           uint16_t id);
void uninitialized_stream_cache_on_incoming_stream_destroyed(uninitialized_stream_cache_t *cache,
                                                             uint16_t id, kosu_ts_t now);
void uninitialized_stream_cache_on_timer(uninitialized_stream_cache_t *cache, kosu_ts_t now);
void uninitialized_stream_frames_destroy(uninitialized_stream_frames_t *entry);

#ifdef __cplusplus
}
#endif

#endif /* BEX_UNINITIALIZED_STREAM_CACHE_H */
