/* bex_connection_builder.h: the endpoint's demultiplexer: datagrams by connection key to
 * established and dangling connections, connection attempts, and finished handshakes
 * turned into established connections.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_CONNECTION_BUILDER_H
#define BEX_CONNECTION_BUILDER_H

#include <stddef.h>
#include <stdint.h>

#include "bex_established_connection.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connection_builder_event {
  /* The connection stays the builder's; early data is borrowed for the call. */
  void (*on_connection_accepted)(void *context, connection_t *connection, wev_bytes_t *early_data);
  void (*on_handshake_error)(void *context, const kosu_sk_addr_t *remote, error_event_type_e event,
                             uintptr_t connect_ctx);
} connection_builder_event_t;

typedef struct connection_builder_cfg {
  void *context_;
  session_builder_t *session_builder; /* timers and name of every connection context */
  connection_builder_event_t visitor_;
  const bex_config *bex_config_;
  bool need_cc;
  network_handle_t *network;
  dangling_send_fn send; /* tests: where datagrams go instead of the network */
  void *send_ctx;
  const kosu_ts_t *clock; /* read by the connections */
} connection_builder_cfg_t;

typedef struct error_event_stats {
  uint32_t count;
} error_event_stats_t;

typedef struct connection_builder {
  void *context;
  session_builder_t *session_builder;
  connection_builder_event_t visitor_;
  bex_config bex_config_;
  bool need_cc;
  network_handle_t *network_;
  dangling_send_fn send_;
  void *send_ctx_;
  const kosu_ts_t *clock_;
  struct list_head connection_ctxs_, established_connections_, dangling_connections_,
      free_established_connections_, free_dangling_connectons_;
  dangling_connection_delegate_t dangling_conn_visitor;
  established_delegate_t established_visitor;
  error_event_stats_t error_stats_[kErrorEventTypeCount];
  /* Resets answered to data for keys nobody holds, in the second that began at the stamp. */
  kosu_ts_t stray_reset_second_;
  uint32_t stray_resets_;
} connection_builder_t;

/* The most resets per second answered to data packets for keys nobody holds; the rest of such
 * data is dropped unanswered. */
#define BEX_STRAY_DATA_RESETS_PER_SEC 8

connection_builder_t *connection_builder_create(const connection_builder_cfg_t *cfg);
/* 0 once the handshake is started, or -1 (logged) for bad arguments or no memory. */
int connection_builder_connect(connection_builder_t *builder, const kosu_sk_addr_t *remote,
                               connect_params_t *params);
void connection_builder_on_packet_received(connection_builder_t *builder,
                                           const kosu_sk_addr_t *local,
                                           const kosu_sk_addr_t *remote, const uint8_t *data,
                                           size_t len);
void connection_builder_destroy(connection_builder_t *builder);
/* The key of an address: CityHash64 of its address bytes then port bytes, as held. */
uint64_t bex_connection_key_from_addr(const kosu_sk_addr_t *addr);

#ifdef __cplusplus
}
#endif

#endif /* BEX_CONNECTION_BUILDER_H */
