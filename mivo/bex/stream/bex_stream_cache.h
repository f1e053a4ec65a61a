/* bex_stream_cache.h: a stream's outgoing messages, held by sequence number from hand-over
 * until acknowledged, used up or expired, with the queue of those waiting to be written.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_STREAM_CACHE_H
#define BEX_STREAM_CACHE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bex_base.h"
#include "bex_sending_queue.h"
#include "circular_deque/circular_deque.h"
#include "kosu_time.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CACHED_FRAME_PUSH 0x01
#define CACHED_FRAME_NON_RETRANSMITTABLE 0x02
#define CACHED_FRAME_VALID 0x04
#define CACHED_FRAME_EVER_SENT 0x08
#define CACHED_FRAME_ACKED 0x10
#define CACHED_FRAME_IN_QUEUE 0x20

#define STREAM_CACHE_NO_REXMIT_LIMIT 0xFFFF

typedef struct cached_frame {
  uint32_t seq;
  size_t origin_size; /* message bytes before serialisation */
  uint16_t retry_times;
  uint16_t send_times;
  uint16_t lost_times;
  kosu_ts_t sent_ts;
  priority_e priority;
  wev_bytes_t payload; /* the serialised message */
  uint8_t flags_repr;
  uint16_t stream_factory, stream_type, server_type, server_uri;
} cached_frame_t;

typedef struct cached_frame_config {
  bool valid;
  kosu_ts_t sent_ts;
  uint32_t seq;
} cached_frame_cfg_t;

typedef struct stream_cache_visitor {
  void (*on_queueing_bytes_updated)(void *context, int32_t delta);
} stream_cache_visitor_t;

typedef struct stream_cache_config {
  void *context;
  uint32_t seq_mask;
  stream_cache_visitor_t visitor;
  sending_queue_type_e queue_type;
} stream_cache_cfg_t;

typedef struct stream_cache {
  void *context;
  uint32_t mask_;
  uint32_t advance_;
  stream_cache_visitor_t visitor_;
  kosu_ts_t last_active_time_;
  kosu_ts_t last_success_time_;
  int32_t dropped_streak_count_;
  uint32_t start_frame_seq_;
  bool initialized_;
  uint16_t max_rexmit_times_;
  int64_t expiration_;
  size_t max_buffer_size_;
  size_t cached_buffer_size_;
  circular_deque_t frames_; /* cached_frame_t pointers; slot i is start_frame_seq_ + i */
  sending_queue_t *sending_queue_;
  int32_t last_queueing_bytes_;
} stream_cache_t;

cached_frame_t *cached_frame_create(const cached_frame_cfg_t *cfg);
void cached_frame_destroy(cached_frame_t *frame);
void cached_frame_dtor(cached_frame_t *frame);
void cached_frame_pptr_delete(void *slot);

stream_cache_t *stream_cache_create(const stream_cache_cfg_t *cfg);
void stream_cache_destroy(stream_cache_t *cache);
/* true: the cache took the frame; false: it stays with the caller. */
bool stream_cache_add_frame(stream_cache_t *cache, cached_frame_t *frame, kosu_ts_t now);
cached_frame_t *stream_cache_get_first_sending_frame(stream_cache_t *cache);
void stream_cache_pop_first_sending_frame(stream_cache_t *cache);
bool stream_cache_mark_as_first_sent(stream_cache_t *cache, uint32_t seq);
bool stream_cache_mark_as_acked(stream_cache_t *cache, uint32_t seq, kosu_ts_t now);
bool stream_cache_check_lost(stream_cache_t *cache, uint32_t seq);
bool stream_cache_mark_as_lost(stream_cache_t *cache, uint32_t seq, kosu_ts_t now);
void stream_cache_erase_useless_frames(stream_cache_t *cache, kosu_ts_t now);
void stream_cache_clear(stream_cache_t *cache);
size_t stream_cache_get_remaining_cache_size(const stream_cache_t *cache);
size_t stream_cache_get_queueing_bytes(const stream_cache_t *cache);

#ifdef __cplusplus
}
#endif

#endif /* BEX_STREAM_CACHE_H */
