/*
 * pelmo_lbs_client.h: the report look-up client: PGetReportAPAddrsReq (uri 63) to the
 * access point's port 9700 over "pelmo_lbs" (through the selector's host), and the answer's
 * addresses handed to its owner. Service thread only.
 */
#ifndef PELMO_LBS_CLIENT_H
#define PELMO_LBS_CLIENT_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_socket.h"
#include "kosu_time.h"
#include "wev_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pelmo_selector pelmo_selector_t;

typedef void (*pelmo_lbs_callback)(void *context, const kosu_sk_addr_t *addr, wev_ticket_t *ticket);

#define PELMO_LBS_FLAG_REPORT 32
#define PELMO_LBS_OUTSTANDING 8

/* A look-up still waiting for its answer. */
typedef struct pelmo_lbs_request {
  bool live;
  kosu_sk_addr_t to; /* the server it went to */
  uint64_t opid;     /* rising: orders the look-ups */
} pelmo_lbs_request_t;

typedef struct pelmo_lbs_client {
  pelmo_selector_t *pelmo_sel;
  pelmo_lbs_callback cb;
  void *domain; /* the host's name resolver under domain limits, or NULL */
  pelmo_lbs_request_t sent[PELMO_LBS_OUTSTANDING];
  unsigned next_sent;
  uint64_t last_opid; /* the last request's, so that each request's is its own */
} pelmo_lbs_client_t;

pelmo_lbs_client_t *pelmo_lbs_client_create(pelmo_selector_t *sel, pelmo_lbs_callback cb);
void pelmo_lbs_client_destroy(pelmo_lbs_client_t *client);
void pelmo_lbs_client_request(pelmo_lbs_client_t *client);
/* Notes a request sent to the server to (the request path and tests); the oldest of
 * PELMO_LBS_OUTSTANDING is forgotten. */
void pelmo_lbs_client_remember(pelmo_lbs_client_t *client, const kosu_sk_addr_t *to, uint64_t opid);
/* True when an answer from the server from belongs to an outstanding request, whatever the
 * answer's opid; the oldest such request is then answered. */
bool pelmo_lbs_client_take(pelmo_lbs_client_t *client, const kosu_sk_addr_t *from);

#ifdef __cplusplus
}
#endif

#endif /* PELMO_LBS_CLIENT_H */
