/* bex_stream_visitor.h: the records a stream shares with its session and its writer: the
 * session's delegate, the writer's visitor and the optional statistics visitor.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_STREAM_VISITOR_H
#define BEX_STREAM_VISITOR_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bex_connection_stats.h"
#include "bex_stream_options.h"
#include "bex_session_api.h"
#include "bex_type.h"
#include "bex_stream_frame.h"
#include "kosu_time.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Filled by the session; every call passes `session` first. */
typedef struct stream_base_visitor {
  void *session;
  write_result_e (*write_data)(void *session,
                               stream_frame_t *frame); /* kWriteResultOk takes the frame */
  write_result_e (*write_data_group)(void *session, rtc_list_t *frames);
  void (*send_blocked)(void *session, uint16_t id, uint64_t offset);
  void (*send_window_update)(void *session, uint16_t id, uint64_t offset);
  void (*send_finish)(void *session, uint16_t id, uint64_t offset);
  void (*send_option)(void *session, uint16_t id, const stream_options_t *options);
  void (*on_stream_destroyed)(void *session, uint16_t id, source_e source, error_code_e code,
                              const char *detail);
  void (*on_unrecoverable_error)(void *session, error_code_e code, const char *detail);
  void (*on_queueing_bytes_updated)(void *session, int32_t delta);
  void (*on_handshake_finish)(void *session, uint16_t id, int64_t network_delay,
                              int64_t write_delay);
  void (*update_stream_priority)(void *session, uint16_t id, priority_e priority);
  size_t (*max_frame_size)(void *session);
  int64_t (*link_rtt)(void *session);
  connection_stats_t *(*get_stats)(void *session);
  const char *(*end_point)(void *session);
  void (*on_need_timely_calling)(void *session, stream_base_t *stream, bool need);
  kosu_ts_t (*now)(void *session); /* the session's clock; none reads 0 */
  /* Charges delta bytes of held received data to the session (negative: gives them back);
   * false when a charge does not fit the session's bound, and nothing is charged. */
  bool (*hold_received)(void *session, int64_t delta);
} stream_base_visitor_t;

typedef struct stream_writer_visitor {
  void (*on_frame_sent)(void *ctx, uint32_t seq, stream_frame_t *frame);
  void (*on_frame_acked)(void *ctx, uint32_t seq, stream_frame_t *frame, int64_t rtt,
                         const kosu_ts_t *now);
  bool (*on_frame_lost)(void *ctx, uint32_t seq, stream_frame_t *frame); /* true: retransmit */
  void (*on_queueing_bytes_updated)(void *ctx, int32_t delta);
} stream_writer_visitor_t;

static inline kosu_ts_t stream_delegate_now(const stream_base_visitor_t *d) {
  return d && d->now ? d->now(d->session) : 0;
}

#ifdef __cplusplus
}
#endif

#endif /* BEX_STREAM_VISITOR_H */
