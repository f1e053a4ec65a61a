/* bex_network.h: the endpoint's UDP socket, over the I/O table the net layer fills.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_NETWORK_H
#define BEX_NETWORK_H

#include <stddef.h>
#include <stdint.h>

#include "bex_session_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct network_handle network_handle_t;

typedef struct network_event_callback {
  void (*on_packet_received)(void *context, network_handle_t *handle,
                             const kosu_sk_addr_t *local_addr, const kosu_sk_addr_t *remote_addr,
                             const uint8_t *data, size_t len);
  void (*on_packet_sent)(void *context, network_handle_t *handle, const kosu_sk_addr_t *local_addr,
                         const kosu_sk_addr_t *remote_addr, const uint8_t *data, size_t len);
} network_event_callback_t;

struct network_handle {
  void *context;
  const bex_io_ops_t *io;
  void *sock; /* owned, through io */
  kosu_sk_addr_t remote_addr_;
  network_event_callback_t callback_;
};

/* Opens a datagram socket on an ephemeral port, served on the calling thread's queue. */
network_handle_t *network_create(const network_cfg_t *cfg);
void network_register_event_callback(network_handle_t *handle,
                                     const network_event_callback_t *callback);
/* Bytes sent or -1. */
int32_t network_send_buffer(network_handle_t *handle, const kosu_sk_addr_t *remote,
                            const void *data, size_t len);
void network_destroy(network_handle_t *handle);

#ifdef __cplusplus
}
#endif

#endif /* BEX_NETWORK_H */
