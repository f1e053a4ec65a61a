/* bex_stream_base.h: the common stream every stream kind is built on: public operations,
 * the overridable operations its kinds replace, and the entry points the session calls.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_STREAM_BASE_H
#define BEX_STREAM_BASE_H

#include "bex_session_api.h"
#include "bex_stream_screener.h"
#include "bex_stream_writer_interface.h"
#include "kosu_list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct flow_control_config {
  uint32_t default_flow_control_window_size;
  uint32_t max_flow_control_window_size;
} flow_control_config_t;

typedef struct stream_config {
  void *context; /* the session */
  bool has_writer;
  writer_config_t writer;
  bool has_flow_control;
  flow_control_config_t flow_control;
} stream_config_t;

/* Operations the kinds replace; the common stream fills every slot. */
typedef struct stream_base_ops {
  void (*on_inner_timer)(stream_base_t *s, const kosu_ts_t *now);
  void (*on_frame_received)(stream_base_t *s, uint32_t seq, stream_frame_t *frame);
  void (*on_frame_sent)(stream_base_t *s, uint32_t seq, stream_frame_t *frame);
  void (*on_frame_acked_internal)(stream_base_t *s, uint32_t seq, stream_frame_t *frame,
                                  int64_t rtt, const kosu_ts_t *now);
  bool (*on_frame_lost_internal)(stream_base_t *s, uint32_t seq,
                                 stream_frame_t *frame); /* true: retransmit */
  void (*on_start_destroying)(stream_base_t *s, source_e source, error_code_e code,
                              const char *detail);
  write_result_e (*on_send_stream_data)(stream_base_t *s, wev_bytes_t *payload, int flags,
                                        priority_e priority);
  void (*on_set_self_max_retry_times)(stream_base_t *s, uint16_t n);
  void (*destroy)(stream_base_t *s);
} stream_base_ops_t;

struct stream_base {
  const stream_interface_t *stream_interface;
  uint64_t stream_id_;
  int stream_factory_;
  int stream_type_;
  stream_base_ops_t ops;
  struct list_head node;                /* in one of the session's stream lists */
  struct list_head timely_calling_node; /* in the session's timely-calling list */
  bool inited;
  void *context; /* the session */
  const stream_stats_visitor_t *stats_visitor_;
  const stream_base_visitor_t *delegate_;
  stream_writer_interface_t *stream_writer_; /* none on incoming streams */
  stream_writer_visitor_t writer_visitor_;
  stream_serializer_interface_t *serializer_;
  flow_controller_t *flow_controller_;
  uint32_t seq_mask_;
  void *ctx_;
  stream_options_t *options_;
  wev_bytes_t meta_;
  priority_e priority_;
  bool is_write_blocked_;
  bool force_enable_timely_calling_;
  bool need_timely_calling_;
  stream_screener_t *screener_;
  kosu_ts_t first_send_time_;
  bool ever_acked_;
  void *incoming_stream_context;
  const incoming_stream_visitor_t *incoming_stream_visitor_;
  trigger_mode_e incoming_trigger_mode_;
  void *outgoing_stream_context;
  const outgoing_stream_visitor_t *outgoing_stream_visitor_;
  trigger_mode_e outgoing_trigger_mode_;
  size_t outgoing_watermark_;
};

/* Common construction: 0, or -1 with everything released. The kind then replaces its ops. */
int stream_base_ctor(stream_base_t *stream, uint16_t stream_id,
                     const stream_base_visitor_t *delegate,
                     stream_serializer_interface_t *serializer, uint16_t type_id,
                     const wev_bytes_t *meta, const stream_config_t *config);
void stream_base_dtor(stream_base_t *stream);
void stream_base_del(stream_base_t *stream);
void stream_base_destroy(stream_base_t *stream);
write_result_e stream_base_send_stream_data(stream_base_t *stream, wev_bytes_t *payload, int flags);
kosu_ts_t stream_base_now(const stream_base_t *stream);

/* What the session calls. */
void stream_base_on_stream_frame_received(stream_base_t *stream, stream_frame_t *frame);
bool stream_base_on_stream_frame_acked(stream_base_t *stream, stream_frame_t *frame, int64_t rtt,
                                       const kosu_ts_t *now);
void stream_base_on_stream_frame_lost(stream_base_t *stream, stream_frame_t *frame);
bool stream_base_willing_to_write(stream_base_t *stream, priority_e *priority);
size_t stream_base_write_heading_frame(stream_base_t *stream);
void stream_base_start_destroying(stream_base_t *stream, source_e source, error_code_e code,
                                  const char *detail);
void stream_base_on_timer(stream_base_t *stream, const kosu_ts_t *now);
bool stream_base_parse_seq_in_stream_frame(const stream_base_t *stream, const stream_frame_t *frame,
                                           uint32_t *seq);
void stream_base_on_window_update(stream_base_t *stream, uint64_t offset);
void stream_base_on_remote_blocked(stream_base_t *stream, uint64_t offset);
void stream_base_on_remote_finished(stream_base_t *stream, uint64_t offset);
void stream_base_set_max_retry_times(stream_base_t *stream, uint16_t n, end_point_e end_point);
void stream_base_set_force_enable_timely_calling(stream_base_t *stream, bool enable);
/* Hands a message to the incoming visitor; its answer. */
bool stream_base_recv_stream_data(stream_base_t *stream, wev_bytes_t *message);
void stream_base_destroy_and_callback(stream_base_t *stream, source_e source, error_code_e code,
                                      const char *detail);

#ifdef __cplusplus
}
#endif

#endif /* BEX_STREAM_BASE_H */
