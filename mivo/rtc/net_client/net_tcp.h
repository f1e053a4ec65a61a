/*
 * net_tcp.h: the TCP socket client, with an optional keep-alive timer that calls the
 * owner's cycle slot and closes and reopens a connection that stays silent too long.
 * Times are wall-clock seconds compared with unsigned 32-bit subtraction.
 * The queue thread that created the client (the service thread).
 */
#ifndef MIVO_RTC_NET_TCP_H
#define MIVO_RTC_NET_TCP_H

#include <stdbool.h>

#include "kosu_mpq_timer.h"
#include "net_client.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NET_TCP_READ_SIZE 4096
#define NET_TCP_CONNECT_TIMEOUT_MS 5000
#define NET_TCP_KEEPALIVE_PERIOD_MS 500
#define NET_TCP_CYCLE_SPACING_SEC 3 /* on_cycle once more than this has passed */
#define NET_TCP_DEFAULT_TIMEOUT_SEC 10

typedef struct tcp_client tcp_client_t;

typedef enum tcp_status_e {
  TCP_CLIENT_INIT = 0,
  TCP_CLIENT_CONNECTING = 1,
  TCP_CLIENT_CONNECTED = 2,
} tcp_status_e;

typedef struct tcp_callback {
  void (*on_data)(tcp_client_t *client, void *data, size_t len, const kosu_sk_addr_t *addr);
  /* Failed or hung up; the socket is already closed. */
  void (*on_event)(tcp_client_t *client, int event);
  /* 1: established; 0: closed by the peer or by the idle check. */
  void (*on_connect)(tcp_client_t *client, int connected);
  /* Length of the first complete packet in data; absent: every read is one packet. */
  ssize_t (*on_chkpkt)(tcp_client_t *client, const void *data, size_t len);
  void (*on_cycle)(tcp_client_t *client);
} tcp_callback_t;

typedef struct tcp_config {
  tcp_callback_t callback;
  net_context_t *context;
  kosu_sk_addr_t dstaddr; /* family 0: none yet */
  uint8_t keep_alive;
  uint32_t timeout; /* idle limit in seconds, 0: 10 */
} tcp_config_t;

struct tcp_client {
  net_base_client_t base;
  net_context_t *m_context;
  tcp_callback_t m_cb;
  tcp_status_e m_status;
  kosu_timer_t m_timer; /* keep-alive timer, only while m_keep_alive */
  uint32_t m_timeout;
  uint32_t m_keep_alive;
  uint32_t m_last_ping;
  uint32_t m_last_active;
  bool m_user_closed; /* closed by the owner: the idle check leaves it closed */
};

tcp_client_t *net_tcp_create(tcp_config_t *config);
/* 0 once the connect is under way, or -1 (logged); sends return bytes or -1 with errno. */
int net_tcp_connect_addr(tcp_client_t *client, const kosu_sk_addr_t *addr);
int net_tcp_connect(tcp_client_t *client); /* the stored destination */
ssize_t net_tcp_send_data(tcp_client_t *client, const void *data, size_t len);
void net_tcp_disconnect(tcp_client_t *client);
void net_tcp_close(tcp_client_t *client);
void net_tcp_destroy(tcp_client_t *client);
/* TCP_CLIENT_CONNECTED; false for NULL. */
bool net_tcp_is_connected(const tcp_client_t *client);
/* Counts as activity now: the idle check starts over (for owners; the transports never call it). */
void net_tcp_activate(tcp_client_t *client);

/* Keep-alive steps, given the current wall-clock second. */
void net_tcp_check_ping(tcp_client_t *client, uint32_t now);
void net_tcp_check_connection(tcp_client_t *client, uint32_t now);

/* Queue callbacks; argv[0] is the client. */
ssize_t net_tcp_on_chkpkt(const void *data, size_t len, uintptr_t argc, uintptr_t *argv);
void net_tcp_on_data(void *data, size_t len, uintptr_t argc, uintptr_t *argv);
void net_tcp_on_event(kosu_fd_t fd, int event, uintptr_t argc, uintptr_t *argv);
void net_tcp_on_timer(kosu_timer_t timer, const kosu_ts_t *now, uintptr_t argc, uintptr_t *argv);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_NET_TCP_H */
