/* bex_simple_stream_writer.h: the trivial stream writer: a cache of every outgoing message,
 * one frame per write turn, retransmission, retry limit and expiry.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_SIMPLE_STREAM_WRITER_H
#define BEX_SIMPLE_STREAM_WRITER_H

#include "bex_simple_meta_frame_writer.h"
#include "bex_stream_writer_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct simple_stream_writer {
  stream_writer_interface_t super;
  stream_cache_t *cache_;
  stream_writer_env_t env_;
  const stream_stats_visitor_t *stats_;
  bool is_cache_borrowed_;
  bool lazy_writing_meta_;
  simple_meta_frame_writer_t *meta_writer_;
  kosu_ts_t first_write_time_;
  int64_t check_interval_;
  kosu_ts_t last_check_expired_time_;
} simple_stream_writer_t;

/* A given cache is borrowed. */
stream_writer_interface_t *simple_stream_writer_create(const stream_writer_env_t *env,
                                                       sending_queue_type_e type,
                                                       stream_cache_t *cache);
void simple_stream_writer_destroy(stream_writer_interface_t *writer);

#ifdef __cplusplus
}
#endif

#endif /* BEX_SIMPLE_STREAM_WRITER_H */
