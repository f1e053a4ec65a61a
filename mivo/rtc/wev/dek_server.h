/*
 * dek_server.h: an edge-server candidate (address, origin, ticket), owned by
 * the channel's candidate list.
 * Service thread only.
 */
#ifndef MIVO_RTC_DEK_SERVER_H
#define MIVO_RTC_DEK_SERVER_H

#include "kosu_list.h"
#include "kosu_socket.h"
#include "wev_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dek_server {
  struct list_head node;
  server_type_t type;
  kosu_sk_addr_t sk_addr;
  wev_ticket_t ticket;
} dek_server;

/* A new zeroed candidate with a copy of addr and, when given, of the ticket;
 * NULL without memory. */
dek_server *dek_server_create(server_type_t type, const kosu_sk_addr_t *addr,
                              const wev_ticket_t *ticket);
void dek_server_destroy(dek_server *s);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_DEK_SERVER_H */
