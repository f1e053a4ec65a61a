/*
 * bex_session_api.h: what the reliable-UDP socket client needs of the reliable UDP transport:
 * the session builder (client endpoint of one connection), sessions, streams and their
 * visitors.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet.
 */
#ifndef BEX_SESSION_H
#define BEX_SESSION_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bex_config.h"
#include "kosu_mpq_timer.h"
#include "kosu_socket.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Four ASCII letters, the first in the lowest byte. */
typedef uint32_t bex_tag_t;
#define BEX_TAG(a, b, c, d)                                                                     \
  ((bex_tag_t)(uint8_t)(a) | ((bex_tag_t)(uint8_t)(b) << 8) | ((bex_tag_t)(uint8_t)(c) << 16) | \
   ((bex_tag_t)(uint8_t)(d) << 24))
#define BEX_TAG_AESG BEX_TAG('A', 'E', 'S', 'G')
#define BEX_TAG_P256 BEX_TAG('P', '2', '5', '6')

typedef enum stream_factory_type_e {
  kStreamFactoryDefault = 0,
  kStreamFactoryMedia = 1,
} stream_factory_type_e;

enum {
  kDefaultUnreliableStream = 0,
  kDefaultDatagramStream = 1,
  kDefaultReliableStream = 2,
  kDefaultBlockStream = 3,
  kDefaultFecReliableStream = 4,
  kDefaultStreamTypeCount = 5,
};
enum {
  kMediaUnreliableStream = 0,
  kMediaDatagramStream = 1,
  kMediaAudioStream = 2,
  kMediaVideoHighStream = 3,
  kMediaVideoLowStream = 4,
  kMediaControlStream = 5,
  kMediaStreamTypeCount = 6,
};

typedef enum priority_e {
  kHighestPriority = 0,
  kHighPriority = 1,
  kNormalPriority = 4,
  kLowestPriority = 8,
} priority_e;

typedef enum write_result_e {
  kWriteResultOk = 0,
  kWriteResultMsgTooBig = 1,
  kWriteResultPending = 2,
  kWriteResultNoBuffer = 3,
  kWriteResultBrokenPipe = 4,
  kWriteResultInvalidFormat = 5,
} write_result_e;

typedef enum trigger_mode_e {
  kLevelTrigger = 0,
  kEdgeTrigger = 1,
} trigger_mode_e;

typedef int source_e;     /* who closed a session */
typedef int error_code_e; /* why */

typedef struct session session_t;
typedef struct connection connection_t;
typedef struct stream_base stream_base_t;
typedef struct session_builder session_builder_t;

typedef struct incoming_stream_visitor {
  bool (*on_stream_frame_received)(void *ctx, wev_bytes_t *data);
} incoming_stream_visitor_t;

typedef struct outgoing_stream_visitor {
  void (*on_stream_writable)(void *ctx, size_t available);
} outgoing_stream_visitor_t;

typedef enum end_point_e { kEndPointPeer = 0, kEndPointSelf = 1 } end_point_e;

/* What a stream's writer reports of its frames; empty slots are skipped. */
typedef struct stream_stats_visitor {
  void *ctx;
  void (*on_frame_sent)(void *ctx, size_t bytes, bool first_time, bool retransmission);
  void (*on_frame_lost)(void *ctx, size_t bytes);
  void (*on_frame_acked)(void *ctx, uint8_t *data, size_t bytes);
  void (*on_frame_received)(void *ctx, size_t bytes, bool duplicate);
} stream_stats_visitor_t;

/* Public operations of every stream, reached through stream_base_t::stream_interface; the
 * stream itself is laid out in bex/stream/bex_stream_base.h. */
typedef struct stream_interface {
  /* Copies the bytes before it returns. */
  write_result_e (*send_stream_data)(stream_base_t *stream, wev_bytes_t *data, int flags,
                                     priority_e priority);
  /* Kept, not copied: the visitor outlives the stream or is registered again as none. */
  void (*register_stats_visitor)(stream_base_t *stream, const stream_stats_visitor_t *visitor);
  void (*register_incoming_stream_visitor)(stream_base_t *stream,
                                           const incoming_stream_visitor_t *visitor,
                                           trigger_mode_e mode, void *ctx);
  void (*register_outgoing_stream_visitor)(stream_base_t *stream,
                                           const outgoing_stream_visitor_t *visitor,
                                           trigger_mode_e mode, void *ctx);
  void (*set_outgoing_stream_visitor_watermark)(stream_base_t *stream, size_t watermark);
  uint16_t (*stream_id)(stream_base_t *stream);
  uint16_t (*type_id)(stream_base_t *stream);
  void (*set_context)(stream_base_t *stream, void *ctx);
  void (*set_priority)(stream_base_t *stream, priority_e priority);
  priority_e (*priority)(stream_base_t *stream);
  /* The interleaving writer's settings; false without a writer or without such a writer. */
  bool (*set_frame_interleave)(stream_base_t *stream, uint8_t frame_count, uint8_t interleave);
  bool (*get_frame_interleave)(stream_base_t *stream, uint8_t *frame_count, uint8_t *interleave);
  void (*set_feeding_timeout)(stream_base_t *stream, int64_t ms);
  /* kEndPointSelf: this stream's retry limit (block streams only); kEndPointPeer: asks the peer,
   * with an option control frame, to apply it to its outgoing stream of this id. */
  void (*set_max_retry_times)(stream_base_t *stream, uint16_t n, end_point_e end_point);
  bool (*notify_remote_instantly)(stream_base_t *stream);
  size_t (*get_available_send_buffer)(stream_base_t *stream);
  void (*clear)(stream_base_t *stream);
} stream_interface_t;

/* Empty slots are skipped. */
typedef struct session_visitor {
  void (*on_incoming_stream_created)(void *ctx, stream_base_t *stream);
  void (*on_incoming_stream_closed_with_error)(void *ctx, stream_base_t *stream);
  void (*on_outgoing_stream_closed_with_error)(void *ctx, stream_base_t *stream);
  void (*on_max_frame_length_changed)(void *ctx, size_t length);
  void (*on_queueing_bytes_updated)(void *ctx, size_t bytes);
  void (*on_write_blocked)(void *ctx);
  void (*on_can_write)(void *ctx);
  /* The session has ended; its streams are gone. */
  void (*on_session_closed)(void *ctx, session_t *session, source_e source, error_code_e code,
                            const char *detail);
  void (*on_remote_address_changed)(void *ctx, const kosu_sk_addr_t *addr);
  void (*on_incoming_stream_closed)(void *ctx, stream_base_t *stream);
  void (*on_outgoing_stream_closed)(void *ctx, stream_base_t *stream);
} session_visitor_t;

/* Its first member is the connection (bex/network/bex_session.h). */

/* How an endpoint reaches the network; the net layer fills it (net_bex_io()). */
typedef void (*bex_io_datagram_f)(void *ctx, const kosu_sk_addr_t *from, const uint8_t *data,
                                  size_t len);
typedef struct bex_io_ops {
  /* A datagram socket towards remote on an ephemeral port, served on the calling thread's
   * queue: each datagram received goes to on_datagram(ctx, ...). NULL on failure. */
  void *(*open)(const kosu_sk_addr_t *remote, bex_io_datagram_f on_datagram, void *ctx);
  /* Bytes sent, or -1. */
  int32_t (*send)(void *sock, const kosu_sk_addr_t *remote, const void *data, size_t len);
  void (*close)(void *sock);
  /* Runs destroy(obj) on a later tick of the owner: 0, or -1 when it cannot (the caller then
   * destroys at once). */
  int (*defer_free)(void *obj, void (*destroy)(void *obj));
  /* The address as log text, in a buffer the next call overwrites. */
  const char *(*addr_text)(const kosu_sk_addr_t *addr);
} bex_io_ops_t;

typedef struct network_cfg {
  void *ctx;
  kosu_sk_addr_t remote_addr;
  const bex_io_ops_t *io; /* set by the builder from its configuration */
} network_cfg_t;

typedef struct session_builder_callback {
  /* Once, on the builder's queue, when the handshake has completed. */
  void (*on_session_accepted)(void *ctx, session_t *session, wev_bytes_t *early_data);
  /* remote: the address the attempt went to; connect_ctx: the ctx of its connect_params. */
  void (*on_handshake_error_with_context)(void *ctx, const kosu_sk_addr_t *remote,
                                          error_event_type_e error, uintptr_t connect_ctx);
} session_builder_callback_t;

typedef struct session_builder_cfg {
  const char *name;       /* copied */
  void *ctx_;             /* first argument of every builder and session callback */
  const bex_io_ops_t *io; /* kept; outlives the builder */
  network_cfg_t net_cfg_;
  stream_factory_type_e sf_type;
  session_builder_callback_t callback_;
  bex_config bex_config_; /* copied */
} session_builder_cfg_t;

typedef struct connect_params {
  wev_bytes_t early_data; /* sent with the client hello */
  bex_config remote_config;
  const char *hostname;
  int64_t connect_timeout;
  bool force;
  void *ctx;
} connect_params_t;

struct timer_proxy_mgr_s;

struct network_handle;
struct connection_builder;

struct session_builder {
  struct network_handle *network_; /* owned: the endpoint's UDP socket */
  const bex_io_ops_t *io_;
  char *name_;                    /* owned copy of the configuration's name */
  struct timer_proxy_mgr_s *tpm_; /* every bex timer of this endpoint */
  bool delay_destroying;
  void *context;
  session_t *session_p; /* owned; made when a connection is accepted */
  kosu_timer_t timer_;  /* the 20 ms queue timer; -1 when none */
  struct connection_builder *connection_builder_;
  stream_factory_type_e sf_type;
  session_builder_callback_t callback_;
  bex_config config_;
  kosu_ts_t clock_; /* what the connections read as now */
};

/* NULL, after a log line, when any step fails (cfg->io missing included); what was made is
 * destroyed. */
session_builder_t *session_builder_create(session_builder_cfg_t *cfg);
/* 0, or -1 for a NULL builder or when the connection builder refuses. */
int session_builder_connect(session_builder_t *builder, const kosu_sk_addr_t *remote,
                            connect_params_t *params);
/* The connections' now becomes the clock's: an owner calls it before it sends from outside a
 * datagram or timer callback, so that a sent packet's time is not that of the last event. */
void session_builder_update_clock(session_builder_t *builder);
/* Socket and timer now, the rest on a later tick of the I/O table's owner (at once when it
 * cannot defer). */
void session_builder_destroy(session_builder_t *builder);
/* The first step alone: no datagram and no timer reaches the builder after it. */
void session_builder_destroy_upper_half(session_builder_t *builder);
/* The previous visitor; NULL detaches; ctx replaced only when given. */
const session_visitor_t *session_register_visitor(session_t *session,
                                                  const session_visitor_t *visitor, void *ctx);
/* NULL when closing, meta longer than 255 bytes, or 30000 outgoing streams exist. */
stream_base_t *session_create_outgoing_stream(session_t *session, uint16_t type, wev_bytes_t *meta);
void connection_set_application_params(connection_t *connection, bandwidth_t min_source,
                                       bandwidth_t max_source);
void connection_set_padding_limits(connection_t *connection, bandwidth_t min_padding,
                                   bandwidth_t max_padding);
/* The connection the session runs on. */
connection_t *session_connection(const session_t *session);
/* Closes the stream of that id from this side: an outgoing one waits in the closing list for its
 * close frame to be acknowledged, an incoming one is destroyed at once. Nothing for an id of the
 * other direction or one the session does not hold. */
void session_destroy_outgoing_stream(session_t *session, uint16_t id, error_code_e code,
                                     const char *detail);
void session_destroy_incoming_stream(session_t *session, uint16_t id, error_code_e code,
                                     const char *detail);
/* One control frame of that kind for stream id, handed to the connection. */
void session_send_blocked(session_t *session, uint16_t id, uint64_t byte_offset);
void session_send_window_update(session_t *session, uint16_t id, uint64_t byte_offset);
void session_send_finish(session_t *session, uint16_t id, uint64_t byte_offset);
struct stream_options;
void session_send_option(session_t *session, uint16_t id, const struct stream_options *options);
/* The connection's, for a session; nothing, 0 or NULL without one. */
void session_set_application_params(session_t *session, bandwidth_t min_source,
                                    bandwidth_t max_source);
void session_set_padding_limits(session_t *session, bandwidth_t min_padding,
                                bandwidth_t max_padding);
void session_set_congestion_control_type(session_t *session, congestion_control_type_e type);
void session_set_loss_detection_type(session_t *session, loss_detection_type_e type);
const kosu_sk_addr_t *session_remote(const session_t *session);
const kosu_sk_addr_t *session_local(const session_t *session);
int64_t session_link_rtt(const session_t *session);
bandwidth_t session_pacing_rate(const session_t *session);
bandwidth_t session_bandwidth_estimate(const session_t *session);
struct connection_stats;
struct connection_stats *session_get_stats(session_t *session);
/* A stream's table of calls, its id, and the factory and type that made it. */
const stream_interface_t *stream_base_interface(const stream_base_t *stream);
uint64_t stream_base_id(const stream_base_t *stream);
int stream_base_factory(const stream_base_t *stream);
int stream_base_type(const stream_base_t *stream);

#ifdef __cplusplus
}
#endif

#endif /* BEX_SESSION_H */
