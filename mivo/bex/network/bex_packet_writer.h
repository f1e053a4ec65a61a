/* bex_packet_writer.h: writes a connection's datagrams to its peer.
 * The endpoint's thread only: the service thread in the SDK, the server loop in testnet. */
#ifndef BEX_PACKET_WRITER_H
#define BEX_PACKET_WRITER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kosu_socket.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes sent or -1; the endpoint's network in the transport, a pipe in tests. */
typedef int32_t (*pkt_writer_send_f)(void *context, const kosu_sk_addr_t *remote, const void *data,
                                     size_t len);

typedef struct packet_writer_config {
  void *context;
  pkt_writer_send_f send;
  void *upper;
  const kosu_sk_addr_t *local;
  const kosu_sk_addr_t *remote;
} packet_writer_config_t;

typedef struct packet_writer {
  void *context;
  pkt_writer_send_f send_;
  void *upper;
  kosu_sk_addr_t local;
  kosu_sk_addr_t remote;
} packet_writer_t;

packet_writer_t *pkt_writer_create(const packet_writer_config_t *config);
void pkt_writer_destroy(packet_writer_t *writer);
/* What the send callback returns (bytes, or negative), or -1 for NULL. */
int32_t pkt_writer_write(packet_writer_t *writer, const void *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* BEX_PACKET_WRITER_H */
