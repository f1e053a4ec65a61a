/* kosu_socket_internal.h: IPv6 address classing behind the kosu_ipv6_addr_* calls (kosu's
 * files and tests). */
#ifndef KOSU_SOCKET_INTERNAL_H
#define KOSU_SOCKET_INTERNAL_H

#include <netinet/in.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The address's type and scope bits. */
int __ipv6_addr_type(const struct in6_addr *a6);

#ifdef __cplusplus
}
#endif

#endif /* KOSU_SOCKET_INTERNAL_H */
