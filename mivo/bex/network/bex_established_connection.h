/* bex_established_connection.h: an accepted connection with the last handshake packets of
 * both sides, to answer a repeated server hello or a request to resend the response.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_ESTABLISHED_CONNECTION_H
#define BEX_ESTABLISHED_CONNECTION_H

#include <stddef.h>
#include <stdint.h>

#include "bex_connection.h"
#include "bex_dangling_connection.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct established_conn established_conn_t;

typedef struct established_delegate {
  void (*on_established_error)(void *ctx, established_conn_t *es, const kosu_sk_addr_t *remote,
                               error_event_type_e event);
  void (*on_client_reconnect)(void *ctx, established_conn_t *es);
  void (*on_connection_closed)(void *ctx, established_conn_t *es);
  bool (*may_reset)(void *ctx, established_conn_t *es); /* none: always */
} established_delegate_t;

typedef struct established_connection_config {
  connection_ctx_t *conn_ctx;
  void *context;
  const established_delegate_t *delegate;
  network_handle_t *network;
  dangling_send_fn send;
  void *send_ctx;
  const kosu_sk_addr_t *remote; /* the peer: copied */
} established_connection_config_t;

struct established_conn {
  struct list_head node;
  connection_ctx_t *conn_ctx_;
  void *context;
  uint64_t connection_key;
  uint64_t connection_id_;
  initial_packet_t *local_last_response_;
  initial_packet_t *remote_last_response_;
  connection_t *connection_;
  const established_delegate_t *delegate_;
  connection_event_visitor_t conn_event_visitor;
  network_handle_t *network_;
  dangling_send_fn send_;
  void *send_ctx_;
  kosu_sk_addr_t remote_addr; /* the peer: only its datagrams count */
};

/* Copies both packets and takes the connection over. */
established_conn_t *established_conn_create(const established_connection_config_t *config,
                                            const initial_packet_t *local_last_response,
                                            const initial_packet_t *remote_last_response,
                                            connection_t *connection);
/* 0 when taken, or when a packet that does not repeat the server hello was answered with a reset
 * (the connection then reported invalid); -1 for NULL, the peer's reset (reported), a SYN where
 * the hello had none (answered with a reset, reported), or a packet left unanswered because the
 * reset budget is spent (the connection stays). */
int established_conn_process_init_pkt(established_conn_t *es, network_handle_t *network,
                                      const kosu_sk_addr_t *local, const kosu_sk_addr_t *remote,
                                      initial_packet_t *packet);
int established_conn_process_data_pkt(established_conn_t *es, network_handle_t *network,
                                      const kosu_sk_addr_t *local, const kosu_sk_addr_t *remote,
                                      uint8_t *data, size_t len);
void established_conn_close(established_conn_t *es);
void established_conn_destroy(established_conn_t *es);

#ifdef __cplusplus
}
#endif

#endif /* BEX_ESTABLISHED_CONNECTION_H */
