// The TCP socket client: a non-blocking connect on the creating thread's queue, the
// connection's events turned into owner callbacks, and the optional keep-alive timer.
#include "net_tcp.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>

#include "kosu_mm.h"
#include "rtc_log.h"

namespace {

// Gives an owner one stream socket at a time and turns the queue's reports about it into
// callbacks. net_tcp_connect_addr registers a new socket with the client as its argument, so the
// queue callbacks find the client in argv[0]. m_status goes to CONNECTING there, to CONNECTED on
// the first writable event and back to INIT in net_tcp_close. m_last_active ties the parts
// together: connects, data and failures renew it, and the timer reopens a connection whose value
// is too old.
uint32_t now_sec() { return static_cast<uint32_t>(kosu_time_sec()); }

tcp_client_t *arg_client(uintptr_t argc, uintptr_t *argv) {
  return argc ? reinterpret_cast<tcp_client_t *>(argv[0]) : nullptr;
}

}  // namespace

extern "C" {

tcp_client_t *net_tcp_create(tcp_config_t *config) {
  RTC_CHECK(config, nullptr);
  tcp_client_t *client = static_cast<tcp_client_t *>(kosu_calloc(1, sizeof(tcp_client_t)));
  if (!client) {
    RTC_LOGE(LM_TRANS, "[tcp][%3d] create failed.\n", -1);
    return nullptr;
  }
  client->base.m_type = kSockTcp;
  // calloc left 0 here, which is a valid descriptor number, so "no socket" must be written out
  // before any close looks at it.
  client->base.m_sk = -1;
  client->m_context = config->context;
  client->m_cb = config->callback;
  client->m_timer = -1;
  if (config->dstaddr.sa.sa_family == 0) return client;

  // A failed connect does not fail the create. m_last_active is then still 0, so with keep-alive
  // on, the first timer tick finds the idle limit passed and tries again; without it the owner has
  // to connect again.
  if (net_tcp_connect_addr(client, &config->dstaddr) < 0)
    RTC_LOGE(LM_TRANS, "[tcp] connect failed.\n");
  client->m_timeout = config->timeout ? config->timeout : NET_TCP_DEFAULT_TIMEOUT_SEC;
  client->m_keep_alive = config->keep_alive;
  if (client->m_keep_alive)
    client->m_timer =
        kosu_mpq_set_timer(NET_TCP_KEEPALIVE_PERIOD_MS, net_tcp_on_timer, nullptr, 1, client);
  return client;
}

int net_tcp_connect_addr(tcp_client_t *client, const kosu_sk_addr_t *addr) {
  RTC_CHECK(client, -1);
  if (!addr || addr->sa.sa_family == 0) {
    RTC_LOGE(LM_TRANS, "[tcp] Invalid af family\n");
    return -1;
  }
  // An attempt under way or an established connection is dropped first, without a callback. If the
  // new connect then fails, the client stays in INIT with no socket.
  if (client->m_status != TCP_CLIENT_INIT) {
    RTC_LOGW(LM_TRANS, "[tcp] ignore connect @ status %u\n", client->m_status);
    net_tcp_close(client);
  }
  // net_tcp_connect and the idle check pass the client's own m_dst_addr; the comparison sees equal
  // pointers and skips copying it onto itself.
  if (!netc_is_same_address(addr, &client->base.m_dst_addr)) client->base.m_dst_addr = *addr;
  net_client_set_addr_str(client->base.m_dst_str, &client->base.m_dst_addr);

  int af = client->base.m_dst_addr.sa.sa_family;
  kosu_fd_t sk = kosu_socket(af, SOCK_STREAM, IPPROTO_TCP);
  if (sk < 0) {
    RTC_LOGW(LM_TRANS, "[tcp] create socket failed @ status %u\n", client->m_status);
    return -1;
  }
  if (kosu_mpq_connect(sk, &client->base.m_dst_addr.sa, netc_get_addr_len(af),
                       NET_TCP_CONNECT_TIMEOUT_MS, NET_TCP_READ_SIZE, net_tcp_on_chkpkt,
                       net_tcp_on_data, net_tcp_on_event, 1, client) < 0) {
    // Taken before the close and the log, since either may change errno.
    int e = errno;
    kosu_close(sk);
    RTC_LOGE(LM_TRANS, "[tcp] connect %s failed @ status %u err %d errno %d\n",
             client->base.m_dst_str, client->m_status, -1, e);
    return -1;
  }
  if (client->base.m_sk >= 0) {
    RTC_LOGI(LM_TRANS, "[tcp][%03d] close\n", client->base.m_sk);
    kosu_close(client->base.m_sk);
  }
  client->base.m_sk = sk;
  client->m_status = TCP_CLIENT_CONNECTING;
  // Starting counts as activity, which gives the handshake a full idle limit of its own.
  client->m_last_active = now_sec();
  // Once a connect is under way, the idle check applies again after an earlier net_tcp_disconnect.
  client->m_user_closed = false;
  netc_get_sk_addr(af, sk, &client->base.m_src_addr);
  net_client_set_addr_str(client->base.m_src_str, &client->base.m_src_addr);
  RTC_LOGN(LM_TRANS, "[tcp][%3d] Creat success, src=%s\n", sk,
           netc_get_addr_info(&client->base.m_src_addr));
  RTC_LOGN(LM_TRANS, "[tcp][%3d] connecting %s\n", sk, client->base.m_dst_str);
  return 0;
}

int net_tcp_connect(tcp_client_t *client) {
  RTC_CHECK(client, -1);
  return net_tcp_connect_addr(client, &client->base.m_dst_addr);
}

ssize_t net_tcp_send_data(tcp_client_t *client, const void *data, size_t len) {
  RTC_CHECK(client, -1);
  return netc_send_tcp_data(client->base.m_sk, data, len);
}

void net_tcp_disconnect(tcp_client_t *client) {
  RTC_CHECK_VOID(client);
  net_tcp_close(client);
  // The owner closed it: the idle check must not bring it back.
  client->m_user_closed = true;
}

// Calls nobody and leaves m_user_closed alone, so after a close caused by the peer or an error the
// idle check may still reconnect. A second call finds -1 and closes nothing.
void net_tcp_close(tcp_client_t *client) {
  RTC_CHECK_VOID(client);
  if (client->base.m_sk >= 0) kosu_close(client->base.m_sk);
  client->base.m_sk = -1;
  client->m_status = TCP_CLIENT_INIT;
}

void net_tcp_destroy(tcp_client_t *client) {
  RTC_CHECK_VOID(client);
  RTC_LOGI(LM_TRANS, "[tcp][%3d] destroy\n", client->base.m_sk);
  net_tcp_close(client);
  // The timer carries the raw client pointer, so it must be gone before the memory is.
  if (KOSU_ID_VALID(client->m_timer)) kosu_mpq_kill_timer(client->m_timer);
  kosu_free(client);
}

bool net_tcp_is_connected(const tcp_client_t *client) {
  return client && client->m_status == TCP_CLIENT_CONNECTED;
}

void net_tcp_activate(tcp_client_t *client) {
  RTC_CHECK_VOID(client);
  client->m_last_active = now_sec();
}

void net_tcp_check_ping(tcp_client_t *client, uint32_t now) {
  RTC_CHECK_VOID(client);
  if (client->m_status != TCP_CLIENT_CONNECTED) return;
  // Ticks come every 500 ms, but more than 3 whole seconds must pass: with m_last_ping 100, second
  // 103 is skipped and 104 runs the slot. m_last_ping starts at 0, so the first tick after
  // connecting runs it at once.
  if (static_cast<uint32_t>(now - client->m_last_ping) <= NET_TCP_CYCLE_SPACING_SEC) return;
  client->m_last_ping = now;
  if (client->m_cb.on_cycle) client->m_cb.on_cycle(client);
}

void net_tcp_check_connection(tcp_client_t *client, uint32_t now) {
  RTC_CHECK_VOID(client);
  if (client->m_user_closed) return;
  // With m_last_active 100 and a limit of 10, second 110 still passes and 111 reconnects. The
  // unsigned difference also holds across the wrap: from 0xFFFFFFFE to 3 is 5.
  if (static_cast<uint32_t>(now - client->m_last_active) <= client->m_timeout) return;
  RTC_LOGI(LM_TRANS, "[tcp][%3d] connection to %s timeout since %u now %u\n", client->base.m_sk,
           client->base.m_dst_str, client->m_last_active, now);
  // Remembered before net_tcp_close resets m_sk, so retries that start without a socket do not
  // report the same loss again.
  bool had_socket = client->base.m_sk >= 0;
  if (had_socket) {
    RTC_LOGI(LM_TRANS, "[tcp][%3d] close timeout connection %d %s\n", client->base.m_sk,
             client->base.m_sk, client->base.m_dst_str);
    net_tcp_close(client);
  }
  RTC_LOGI(LM_TRANS, "[tcp] timeout and re connecting %s\n", client->base.m_dst_str);
  // A failed attempt still counts as activity, so it is retried after the idle limit.
  if (net_tcp_connect_addr(client, &client->base.m_dst_addr) < 0) client->m_last_active = now;
  // Told last: the owner may destroy the client from this callback.
  if (had_socket && client->m_cb.on_connect) client->m_cb.on_connect(client, 0);
}

ssize_t net_tcp_on_chkpkt(const void *data, size_t len, uintptr_t argc, uintptr_t *argv) {
  tcp_client_t *client = arg_client(argc, argv);
  if (client && client->m_cb.on_chkpkt) return client->m_cb.on_chkpkt(client, data, len);
  return static_cast<ssize_t>(len);
}

void net_tcp_on_data(void *data, size_t len, uintptr_t argc, uintptr_t *argv) {
  tcp_client_t *client = arg_client(argc, argv);
  if (!client) {
    RTC_LOGE(LM_TRANS, "[tcp] on data error, self is null\n");
    return;
  }
  client->m_last_active = now_sec();
  if (!client->m_cb.on_data) return;
  if (len == 0) {
    RTC_LOGN(LM_TRANS, "[tcp][%3d] To Close because: Remote peer close the socket\n",
             client->base.m_sk);
    net_tcp_close(client);
    if (client->m_cb.on_connect) client->m_cb.on_connect(client, 0);
    return;
  }
  client->m_cb.on_data(client, data, len, &client->base.m_dst_addr);
}

void net_tcp_on_event(kosu_fd_t fd, int event, uintptr_t argc, uintptr_t *argv) {
  tcp_client_t *client = arg_client(argc, argv);
  if (!client) {
    RTC_LOGE(LM_TRANS, "[tcp][%3d] on event error, self is null\n", fd);
    return;
  }
  if (fd != client->base.m_sk) return;  // a socket this client has already let go
  if (event == KOSU_FD_EV_WRITABLE) {
    // Writable while connecting means the connect has finished; later writable events must not
    // announce it a second time.
    if (client->m_status != TCP_CLIENT_CONNECTING) return;
    client->m_status = TCP_CLIENT_CONNECTED;
    RTC_LOGN(LM_TRANS, "[tcp][%03d] on event write ready, callback on_connect\n", fd);
    if (client->m_cb.on_connect) client->m_cb.on_connect(client, 1);
    return;
  }
  if (event == KOSU_FD_EV_HUP) {
    RTC_LOGE(LM_TRANS, "[tcp][%3d] connection hup @ %s\n", fd, client->base.m_dst_str);
  } else if (event < 0) {
    RTC_LOGE(LM_TRANS, "[tcp][%3d] connection error %x @ %s\n", fd, -event, client->base.m_dst_str);
  } else {
    RTC_LOGI(LM_TRANS, "[tcp][%3d] on event %d\n", fd, event);
    return;
  }
  // Restarts the idle limit, so the timer's reconnect comes after a full m_timeout rather than on
  // the next tick.
  client->m_last_active = now_sec();
  net_tcp_close(client);
  if (client->m_cb.on_event) client->m_cb.on_event(client, event);
}

void net_tcp_on_timer(kosu_timer_t timer, const kosu_ts_t *now, uintptr_t argc, uintptr_t *argv) {
  (void)timer;
  (void)now;
  tcp_client_t *client = arg_client(argc, argv);
  if (!client) return;
  uint32_t sec = now_sec();
  // Both steps share one clock reading. The idle check goes last because its final callback may
  // free the client, and nothing touches it afterwards.
  net_tcp_check_ping(client, sec);
  net_tcp_check_connection(client, sec);
}

}  // extern "C"
