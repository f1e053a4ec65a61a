/* bex_dangling_connection.h: one client connection attempt: hello with back-off, the server's
 * answer checked, the client response, keys derived, and the result handed to the owner.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_DANGLING_CONNECTION_H
#define BEX_DANGLING_CONNECTION_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bex_context.h"
#include "bex_connection.h"
#include "bex_crypter.h"
#include "bex_crypto_client_config.h"
#include "bex_config.h"
#include "bex_network.h"
#include "bex_type.h"
#include "bex_initial_packet.h"
#include "kosu_list.h"
#include "kosu_mpq_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum connection_state {
  STATE_UNCONNECTED = 0,
  STATE_SYN_SENT = 1,
  STATE_SYN_RCVD = 2,
} connection_state_t;

typedef struct dangling_connection dangling_connection_t;

typedef struct dangling_connection_delegate {
  void (*on_handshake_error)(void *ctx, dangling_connection_t *dangling,
                             const kosu_sk_addr_t *remote, error_event_type_e event);
  /* The pair and the packets belong to the callee only as far as it copies them, except the
   * pair, which it takes over. */
  void (*on_handshake_finished)(void *ctx, const kosu_sk_addr_t *local,
                                const kosu_sk_addr_t *remote, initial_info_t *info,
                                bex_config *remote_config, wev_bytes_t *own_early_data,
                                wev_bytes_t *peer_early_data, initial_packet_t *local_last_response,
                                initial_packet_t *peer_last_response, crypter_pair_t *pair,
                                uintptr_t user_ctx);
  void (*on_client_reconnect)(void *ctx, dangling_connection_t *dangling);
} dangling_connection_delegate_t;

/* Where handshake datagrams go; without it they go to the network handle. */
typedef int32_t (*dangling_send_fn)(void *send_ctx, const kosu_sk_addr_t *remote, const void *data,
                                    size_t len);

typedef struct dangling_connection_config {
  connection_ctx_t *conn_ctx;
  void *ctx; /* the owner, first argument of the delegate */
  const dangling_connection_delegate_t *visitor;
  const bex_config *bex_cfg;
  uint64_t connection_key;
  network_handle_t *network;
  dangling_send_fn send;
  void *send_ctx;
} dangling_connection_config_t;

struct dangling_connection {
  struct list_head node;
  connection_ctx_t *conn_ctx_;
  void *context;
  const dangling_connection_delegate_t *visitor_;
  bex_config bex_config_;
  network_handle_t *network_;
  dangling_send_fn send_;
  void *send_ctx_;
  wev_bytes_t opt_;
  wev_bytes_t early_data_;
  uint16_t protocol_version_;
  connection_state_t state_;
  kosu_timer_t dangling_timer_;
  kosu_ts_t next_client_hello_should_at_;
  uint32_t retry_times_;
  uint32_t protection_rate_;
  kosu_ts_t handshake_begin_time_;
  crypto_client_config_t *crypto_config_;
  crypter_pair_t *crypter_pair_;
  uint64_t connection_id_;
  initial_packet_t *client_hello_;
  initial_packet_t *client_response_;
  wev_bytes_t *cached_data_packets_;
  size_t cached_count_;
  kosu_sk_addr_t remote_addr;
  perspective_e perspective_;
  wev_bytes_t serialized_remote_config_;
  uintptr_t ctx_;
};

#define DANGLING_TIMER_INTERVAL_MS 100
#define DANGLING_MAX_CACHED_DATA_PKTS 16

dangling_connection_t *dangling_connection_create(const dangling_connection_config_t *config);
/* 0, or -1 when the hello cannot be made (protection asked for but not available included). */
int dangling_connection_connect(dangling_connection_t *dangling, const kosu_sk_addr_t *remote,
                                connect_params_t *params);
/* The packet is the parsed datagram; 0 when it was taken, -1 for a reset either way. */
int dangling_process_init_pkt(dangling_connection_t *dangling, network_handle_t *network,
                              const kosu_sk_addr_t *local, const kosu_sk_addr_t *remote,
                              initial_packet_t *packet);
/* 0 once it establishes the connection; else -1 (before the handshake a reset is sent and
 * the hello retried later; after it the packet is cached for the connection). */
int dangling_process_data_pkt(dangling_connection_t *dangling, network_handle_t *network,
                              const kosu_sk_addr_t *local, const kosu_sk_addr_t *remote,
                              const uint8_t *data, size_t len);
/* The 100 ms timer's work, for callers that drive it by hand. */
void dangling_connection_on_timer(dangling_connection_t *dangling, kosu_ts_t now);
void dangling_connection_destroy(dangling_connection_t *dangling);
void dangling_destroy_cached_data_pkt(dangling_connection_t *dangling);
/* min(150 * 2^retry, 2000) ms. */
kosu_ts_t dangling_hello_backoff(uint32_t retry_times);

#ifdef __cplusplus
}
#endif

#endif /* BEX_DANGLING_CONNECTION_H */
