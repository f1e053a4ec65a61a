/*
 * net_udp.h: the UDP socket client.
 * The queue thread that created the client (the service thread).
 */
#ifndef MIVO_RTC_NET_UDP_H
#define MIVO_RTC_NET_UDP_H

#include <stdbool.h>

#include "net_client.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NET_UDP_RECV_PKT_SIZE 1472

typedef struct udp_client udp_client_t;

typedef struct udp_callback {
  /* One datagram from `from`; the bytes live only during the call. */
  void (*on_data)(udp_client_t *client, void *data, size_t len, const kosu_sk_addr_t *from);
  /* A socket error: a negative event (negated errno or another negative code). */
  void (*on_event)(udp_client_t *client, int event);
} udp_callback_t;

typedef struct udp_config {
  udp_callback_t callback;
  net_context_t *context;
  kosu_sk_addr_t dstaddr; /* family 0: none yet */
} udp_config_t;

struct udp_client {
  net_base_client_t base;
  net_context_t *m_context;
  udp_callback_t m_cb;
};

udp_client_t *net_udp_create(udp_config_t *config);
/* 0 once bound, or -1 (logged); sends return bytes or -1 with errno. */
int net_udp_connect_addr(udp_client_t *client, const kosu_sk_addr_t *addr);
int net_udp_connect(udp_client_t *client); /* the stored destination */
ssize_t net_udp_send_data(udp_client_t *client, const kosu_sk_addr_t *to, const void *data,
                          size_t len);
void net_udp_disconnect(udp_client_t *client);
void net_udp_destroy(udp_client_t *client);
/* Whether the client holds no socket / holds one; false for NULL. */
bool net_udp_is_closed(const udp_client_t *client);
bool net_udp_is_connected(const udp_client_t *client);

/* Queue callbacks; argv[0] is the client. */
void net_udp_on_data(void *data, size_t len, uintptr_t argc, uintptr_t *argv,
                     const kosu_sk_addr_t *from);
void net_udp_on_event(kosu_fd_t fd, int event, uintptr_t argc, uintptr_t *argv);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_NET_UDP_H */
