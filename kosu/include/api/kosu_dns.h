/* Host-name look-ups on the LTWP pool, answered on the asking queue.
 * Any thread; the answer is queued to the queue the call names. */
#ifndef KOSU_DNS_H
#define KOSU_DNS_H

#include <netdb.h>
#include <stdarg.h>
#include <stdint.h>

#include "kosu_mpq.h"
#include "kosu_socket.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Queue the look-up; the answer is f(queued_ts_p, robj, argc + 3, argv) with
 * argv[0] = hostname, argv[1] = addresses stored, argv[2] = addrs, then the
 * caller's words. It runs on q with robj NULL, or on the worker with robj
 * (void *)1 when q is gone; f owns hostname and addrs in both cases.
 * 0 when queued, -1 with errno (EPERM for argc > 64). */
int kosu_tcp_resolve_host_async(const char *hostname, uint16_t port, kosu_sk_addrinfo_t *addrs,
                                int addr_count, kosu_mpq_t q, kosu_mpq_func_argv_t f,
                                uintptr_t argc, ...);
int kosu_udp_resolve_host_async(const char *hostname, uint16_t port, kosu_sk_addrinfo_t *addrs,
                                int addr_count, kosu_mpq_t q, kosu_mpq_func_argv_t f,
                                uintptr_t argc, ...);
int kosu_tcp_resolve_host_asyncv(const char *hostname, uint16_t port, kosu_sk_addrinfo_t *addrs,
                                 int addr_count, kosu_mpq_t q, kosu_mpq_func_argv_t f,
                                 uintptr_t argc, va_list args);
int kosu_udp_resolve_host_asyncv(const char *hostname, uint16_t port, kosu_sk_addrinfo_t *addrs,
                                 int addr_count, kosu_mpq_t q, kosu_mpq_func_argv_t f,
                                 uintptr_t argc, va_list args);

/* The resolver behind the look-ups (getaddrinfo / freeaddrinfo by default).
 * Tests install their own so that no query leaves the host; NULL restores
 * the system resolver. Set it while no look-up is in flight. */
struct addrinfo;
typedef int (*kosu_dns_getaddrinfo_t)(const char *node, const char *service,
                                      const struct addrinfo *hints, struct addrinfo **res);
typedef void (*kosu_dns_freeaddrinfo_t)(struct addrinfo *res);
void kosu_dns_set_resolver(kosu_dns_getaddrinfo_t gai_f, kosu_dns_freeaddrinfo_t free_f);

#ifdef __cplusplus
}
#endif

#endif
