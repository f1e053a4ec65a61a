/* bex_session.h: numbered streams multiplexed over one established connection, as the rest
 * of the SDK sees it.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_NETWORK_SESSION_H
#define BEX_NETWORK_SESSION_H

#include <stdbool.h>
#include <stdint.h>

#include "bex_connection.h"
#include "bex_uninitialized_stream_cache.h"
#include "bex_write_scheduler.h"
#include "bex_stream_factory_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BEX_MAX_OUTGOING_STREAMS 30000
#define BEX_SESSION_TIMER_MS 20
/* What all incoming streams of a session may hold out of order, slots and blocks counted. */
#define BEX_SESSION_MAX_HELD_RECEIVED (8u << 20)

struct session {
  connection_t *connection_; /* not owned */
  bool inited;
  void *context;
  stream_base_visitor_t stream_base_visitor_;
  connection_ctx_t *conn_ctx_;
  perspective_e perspective_;
  stream_factory_interface_t *stream_factory_;
  const session_visitor_t *visitor_;
  kosu_timer_t session_timer_;
  uint16_t available_outgoing_stream_id_;
  struct list_head incoming_streams_, outgoing_streams_, closing_outgoing_streams_,
      closing_incoming_streams_, timely_calling_streams_;
  uint32_t outgoing_count_, incoming_count_;
  write_scheduler_t *write_scheduler_;
  bex_time_t last_pending_time_;
  bool is_pending_;
  bool is_closing_;
  size_t max_stream_frame_payload_size_;
  int64_t queueing_bytes_;
  uninitialized_stream_cache_t *uninitialized_incoming_stream_cache_;
  connection_visitor_t conn_visitor;
  uint64_t held_received_;     /* charged by the incoming streams' reordering buffers */
  uint64_t max_held_received_; /* BEX_SESSION_MAX_HELD_RECEIVED unless an owner lowered it */
  bool
      withhold_window_updates_; /* a test server's fault: the peer's sending stalls at its window */
};

session_t *session_create(connection_t *connection, stream_factory_type_e sf_type,
                          const session_visitor_t *visitor, const bex_config *config);
void session_destroy(session_t *session);
stream_base_t *session_get_stream(session_t *session, uint16_t id);
void session_close_session(session_t *session, error_code_e code, const char *detail,
                           int64_t delay_close_timeout);
void session_set_from_config(session_t *session, const bex_config *config);
/* The session timer's work, for owners that drive it by hand. */
void session_on_timer(session_t *session, kosu_ts_t now);
/* While on, window updates are dropped; turning it off announces every incoming stream's window
 * again, since the dropped ones are not resent. */
void session_withhold_window_updates(session_t *session, bool on);

#ifdef __cplusplus
}
#endif

#endif /* BEX_NETWORK_SESSION_H */
