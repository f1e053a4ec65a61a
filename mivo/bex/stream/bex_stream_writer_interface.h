/* bex_stream_writer_interface.h: the sending machinery of one stream behind a slot table, and
 * the factory that builds it from a stream's writer configuration.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_STREAM_WRITER_INTERFACE_H
#define BEX_STREAM_WRITER_INTERFACE_H

#include "bex_flow_controller.h"
#include "bex_sending_queue.h"
#include "bex_stream_cache.h"
#include "bex_stream_serializer_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct stream_writer_interface stream_writer_interface_t;
typedef stream_writer_interface_t swi_t;
struct stream_writer_interface {
  bool (*willing_to_write)(swi_t *w, priority_e *priority);
  bool (*nothing_to_write)(swi_t *w);
  size_t (*write_heading_frame)(swi_t *w);
  write_result_e (*write_new_frame)(
      swi_t *w, cached_frame_t *frame); /* kWriteResultNoBuffer: still the caller's */
  bool (*retransfer_frame)(swi_t *w, uint32_t seq);
  bool (*on_stream_frame_acked)(swi_t *w, stream_frame_t *frame, int64_t rtt, const kosu_ts_t *now);
  void (*on_stream_frame_lost)(swi_t *w, stream_frame_t *frame);
  void (*clear)(swi_t *w);
  void (*on_timer)(swi_t *w, const kosu_ts_t *now);
  void (*notify_remote_instantly)(swi_t *w);
  void (*set_max_retry_times)(swi_t *w, uint16_t n);
  void (*set_expiration)(swi_t *w, int64_t ms);
  void (*set_max_buffer_size)(swi_t *w, size_t n);
  size_t (*get_reserved_frame_size_for_meta)(swi_t *w);
  uint32_t (*get_queueing_bytes)(swi_t *w);
  uint32_t (*get_remaining_cache_size)(swi_t *w);
  kosu_ts_t (*first_write_time)(swi_t *w);
  void (*register_stats_visitor)(swi_t *w, const stream_stats_visitor_t *visitor);
  void (*set_feeding_timeout)(swi_t *w, int64_t ms);
  bool (*set_frame_interleace)(swi_t *w, uint8_t frame_count, uint8_t interleave);
  bool (*get_frame_interleave)(swi_t *w, uint8_t *frame_count, uint8_t *interleave);
  void (*destroy)(swi_t *w);
};

typedef struct opt_u16 {
  bool is_set;
  uint16_t value;
} opt_u16_t;
typedef struct opt_i64 {
  bool is_set;
  int64_t value;
} opt_i64_t;
typedef struct opt_size {
  bool is_set;
  size_t value;
} opt_size_t;

typedef struct writer_config {
  writer_type_e writer_type;
  sending_queue_type_e queueing_type;
  opt_u16_t max_retry_times;
  opt_i64_t expiration;
  opt_i64_t missing_frame_expiration;
  opt_size_t max_buffer_size;
} writer_config_t;

/* What a writer needs of its stream. */
typedef struct stream_writer_env {
  void *stream;
  const stream_base_visitor_t *delegate;
  flow_controller_t *flow_controller; /* may be none */
  const stream_stats_visitor_t *stats;
  const stream_writer_visitor_t *visitor;
  const stream_serializer_interface_t *serializer; /* reads sequence numbers back */
  const wev_bytes_t *meta;
  const stream_options_t *options;
  uint16_t stream_id;
  const priority_e *stream_priority;
} stream_writer_env_t;

/* Only kTrivial is built. */
stream_writer_interface_t *stream_writer_create(const stream_writer_env_t *env,
                                                const writer_config_t *cfg);
void stream_writer_destroy(stream_writer_interface_t *writer);

#ifdef __cplusplus
}
#endif

#endif /* BEX_STREAM_WRITER_INTERFACE_H */
