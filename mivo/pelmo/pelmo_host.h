/*
 * pelmo_host.h: what report-server discovery asks of its owner, one table of calls the service
 * fills (rtc_pelmo_host.cc), so that the selector and the look-up client include nothing of it:
 * the address family and built-in report hosts, DNS look-ups, the access point (its look-up
 * address, whether there is one, moving on), the look-up request, host names for addresses,
 * the events it raises and the wall clock. Service thread only.
 */
#ifndef PELMO_HOST_H
#define PELMO_HOST_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_socket.h"
#include "rtc_net_types.h"
#include "wev_ap.h"
#include "wev_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Addresses of a name the host resolved (count 0 or addrs NULL: the look-up failed). */
typedef void (*pelmo_dns_callback)(void *arg, const char *host, int count,
                                   const kosu_sk_addrinfo_t *addrs);
/* A report server's address (and ticket, or NULL) found for the caller. */
typedef void (*pelmo_addr_callback)(void *context, const kosu_sk_addr_t *addr,
                                    wev_ticket_t *ticket);

typedef struct pelmo_host {
  /* The family the service's network uses. */
  network_ip_type_e (*ip_type)(void *ctx);
  /* True when servers are reached by host name only (their names derive from addresses). */
  bool (*domain_limit)(void *ctx);
  /* The built-in report host names: their count, *hosts set to them (NULL entries skipped). */
  uint32_t (*report_hosts)(void *ctx, const char *const **hosts);
  /* A repeating look-up of host:port; its id, 0 on failure. cb(arg, ...) on every answer. */
  uint32_t (*dns_register)(void *ctx, const char *host, uint16_t port, pelmo_dns_callback cb,
                           void *arg);
  void (*dns_unregister)(void *ctx, uint32_t id);
  void (*dns_restart)(void *ctx, uint32_t id);
  /* The selector chose another server (the report transport follows it). */
  void (*on_select)(void *ctx);
  bool (*network_available)(void *ctx);
  /* Whether an access point is in use, and moving to the next one. */
  bool (*has_ap)(void *ctx);
  void (*next_ap)(void *ctx);
  /* The access point's report look-up address, or NULL. */
  const kosu_sk_addr_t *(*lbs_addr)(void *ctx);
  /* The app id and area code the look-up request carries ("" when none). */
  const char *(*app_id)(void *ctx);
  const char *(*area_code)(void *ctx);
  /* Sends the look-up request to the access point over "pelmo_lbs". */
  void (*send_lbs_request)(void *ctx, const kosu_sk_addr_t *to, const PGetReportAPAddrsReq *req);
  /* Host names for addresses under domain limits: a resolver that calls cb(cb_ctx, ...) with
   * each address it resolves (NULL when none), one resolution, and its end. */
  void *(*domain_open)(void *ctx, const char *tag, pelmo_addr_callback cb, void *cb_ctx);
  void (*domain_resolve)(void *ctx, void *domain, const kosu_sk_addr_t *addr);
  void (*domain_close)(void *ctx, void *domain);
  /* The look-up answered with this error code. */
  void (*on_lbs_error)(void *ctx, uint32_t code);
  /* Wall-clock ms (the look-up's operation ids are made of it). */
  uint64_t (*wall_ms)(void *ctx);
  void *ctx;
} pelmo_host_t;

#ifdef __cplusplus
}
#endif

#endif /* PELMO_HOST_H */
