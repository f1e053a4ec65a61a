/*
 * net_client.h: the common head of the socket clients (UDP, TCP, reliable UDP).
 * A client owns one socket attached to the queue of the thread that created it;
 * it is created, used and destroyed on that thread only.
 */
#ifndef MIVO_RTC_NET_CLIENT_H
#define MIVO_RTC_NET_CLIENT_H

#include "kosu_iofd.h"
#include "kosu_socket.h"
#include "netc.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum SocketType {
  kSockUdp = 1,
  kSockTcp = 2,
  kSockBex = 3,
} SocketType;

/* The owner's opaque pointer, handed back through the client. */
typedef void net_context_t;

typedef struct net_base_client {
  SocketType m_type;
  kosu_fd_t m_sk; /* -1: no socket */
  kosu_sk_addr_t m_src_addr;
  kosu_sk_addr_t m_dst_addr;
  char m_src_str[NETC_IP_STR_LEN]; /* masked, for logs */
  char m_dst_str[NETC_IP_STR_LEN];
} net_base_client_t;

/* Destroys a client of any kind by its m_type. */
void net_client_destroy(net_base_client_t *client);

/* Rewrites str (NETC_IP_STR_LEN bytes) with the masked IP text of addr. */
void net_client_set_addr_str(char *str, const kosu_sk_addr_t *addr);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_NET_CLIENT_H */
