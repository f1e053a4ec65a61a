// The UDP socket client: one datagram socket on the creating thread's queue.
#include "net_udp.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>

#include "kosu_mm.h"
#include "rtc_log.h"

extern "C" {

// Keeps a bound datagram socket for an owner and passes its datagrams and errors on through
// callbacks. net_udp_connect_addr does not tie the socket to a peer: it records the destination,
// binds a fresh socket, registers it with the queue and swaps it in, while each send names its own
// target. m_sk is the whole connection state, set by a successful connect and reset to -1 by a
// disconnect or a socket error.
udp_client_t *net_udp_create(udp_config_t *config) {
  RTC_CHECK(config, nullptr);
  udp_client_t *client = static_cast<udp_client_t *>(kosu_calloc(1, sizeof(udp_client_t)));
  if (!client) {
    RTC_LOGE(LM_TRANS, "[udp] Create failed.\n");
    return nullptr;
  }
  client->base.m_type = kSockUdp;
  client->base.m_sk = -1;
  client->base.m_dst_addr = config->dstaddr;
  net_client_set_addr_str(client->base.m_dst_str, &client->base.m_dst_addr);
  client->m_context = config->context;
  client->m_cb = config->callback;
  if (config->dstaddr.sa.sa_family != 0 && net_udp_connect_addr(client, &config->dstaddr) < 0)
    RTC_LOGE(LM_TRANS, "[udp_client] net_udp_connect failed\n");
  return client;
}

int net_udp_connect_addr(udp_client_t *client, const kosu_sk_addr_t *addr) {
  RTC_CHECK(client, -1);
  if (!addr || addr->sa.sa_family == 0) {
    RTC_LOGE(LM_TRANS, "[udp] invalid af family\n");
    return -1;
  }
  // net_udp_connect passes the client's own field, which needs no copy. The destination is
  // recorded before the socket steps, so it stays changed even when one of them fails.
  if (addr != &client->base.m_dst_addr) client->base.m_dst_addr = *addr;
  net_client_set_addr_str(client->base.m_dst_str, &client->base.m_dst_addr);

  int af = addr->sa.sa_family;
  kosu_fd_t sk = kosu_socket(af, SOCK_DGRAM, IPPROTO_UDP);
  if (sk < 0) {
    RTC_LOGC(LM_TRANS, "[udp] Failed to create socket, err: %d\n", errno);
    return -1;
  }
  // Only the slot of the address family is filled; the other stays -1, meaning no socket there.
  kosu_ip_sk_t pair = {-1, -1};
  (af == AF_INET6 ? pair.v6 : pair.v4) = sk;
  // Until the swap below, sk belongs to this function, so each failure path closes it and leaves
  // m_sk as it was.
  if (kosu_ip_sk_bind_port_only(&pair, af, 0) < 0) {
    RTC_LOGC(LM_TRANS, "[udp] Failed to bind socket, err: %d\n", errno);
    kosu_close(sk);
    return -1;
  }
  if (kosu_mpq_add_dgram_socket(sk, NET_UDP_RECV_PKT_SIZE, net_udp_on_data, net_udp_on_event, 1,
                                client) < 0) {
    RTC_LOGC(LM_TRANS, "[udp] Failed to add socket, err: %d\n", errno);
    kosu_close(sk);
    return -1;
  }
  // Only now drop the old socket, so a failed reconnect keeps a working one.
  if (client->base.m_sk >= 0) {
    RTC_LOGI(LM_TRANS, "[udp][%03d] close\n", client->base.m_sk);
    kosu_close(client->base.m_sk);
  }
  client->base.m_sk = sk;
  netc_get_sk_addr(af, sk, &client->base.m_src_addr);
  net_client_set_addr_str(client->base.m_src_str, &client->base.m_src_addr);
  RTC_LOGI(LM_TRANS, "[udp][%03d] Create success, src=%s\n", sk,
           netc_get_addr_info(&client->base.m_src_addr));
  return 0;
}

// Reopens the client after a disconnect or a socket error; with no destination stored, family 0
// makes it return -1.
int net_udp_connect(udp_client_t *client) {
  RTC_CHECK(client, -1);
  return net_udp_connect_addr(client, &client->base.m_dst_addr);
}

// The target is the caller's, not m_dst_addr; a NULL one gives -1 with EINVAL.
ssize_t net_udp_send_data(udp_client_t *client, const kosu_sk_addr_t *to, const void *data,
                          size_t len) {
  RTC_CHECK(client, -1);
  return netc_send_udp_data(client->base.m_sk, to, data, len);
}

// Safe to repeat, since the second call finds -1. The destination and callbacks stay, so
// net_udp_connect can open a new socket.
void net_udp_disconnect(udp_client_t *client) {
  RTC_CHECK_VOID(client);
  if (client->base.m_sk >= 0) kosu_close(client->base.m_sk);
  client->base.m_sk = -1;
}

void net_udp_destroy(udp_client_t *self) {
  RTC_CHECK_VOID(self);
  net_udp_disconnect(self);
  kosu_free(self);
}

bool net_udp_is_closed(const udp_client_t *client) { return client && client->base.m_sk == -1; }

bool net_udp_is_connected(const udp_client_t *client) { return client && client->base.m_sk != -1; }

void net_udp_on_data(void *data, size_t len, uintptr_t argc, uintptr_t *argv,
                     const kosu_sk_addr_t *from) {
  udp_client_t *client = argc ? reinterpret_cast<udp_client_t *>(argv[0]) : nullptr;
  if (!client) {
    RTC_LOGE(LM_TRANS, "[udp] on data error\n");
    return;
  }
  if (client->m_cb.on_data) client->m_cb.on_data(client, data, len, from);
}

void net_udp_on_event(kosu_fd_t fd, int event, uintptr_t argc, uintptr_t *argv) {
  udp_client_t *client = argc ? reinterpret_cast<udp_client_t *>(argv[0]) : nullptr;
  if (!client) {
    RTC_LOGE(LM_TRANS, "[udp] on event error\n");
    return;
  }
  if (event >= 0) return;
  // The queue closes the descriptor after a negative event; forget it first so a later
  // disconnect cannot close a number that has been handed out again.
  if (client->base.m_sk == fd) client->base.m_sk = -1;
  // Comes last, with nothing of the client read afterwards. If the failed socket was the current
  // one, the owner already sees the client as closed here; an error on a replaced socket leaves
  // m_sk alone.
  if (client->m_cb.on_event) client->m_cb.on_event(client, event);
}

}  // extern "C"
