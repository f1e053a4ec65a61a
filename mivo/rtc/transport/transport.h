/*
 * transport.h: the connection object every protocol client owns. It hides which
 * socket client carries the bytes, builds the envelope of each typed message in its
 * own send buffer, tracks a connection status, cuts byte streams back into envelopes
 * and reports to its owner through four slots. Service thread only; nothing locked.
 */
#ifndef MIVO_RTC_TRANSPORT_H
#define MIVO_RTC_TRANSPORT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "kosu_list.h"
#include "kosu_marshalling.h"
#include "kosu_psb.h"
#include "kosu_socket.h"
#include "kosu_time.h"
#include "net_client.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TRANSPORT_BUF_MIN 1472
#define TRANSPORT_BUF_MAX 33792 /* 0x8400 */

typedef enum TransportType {
  kUdp = 0,
  kTcp = 1,
  kBex = 2,
  kUdpWithUdpProxy = 3,
  kTcpWithUdpProxy = 4,
  kUdpWithTcpProxy = 5,
  kTcpWithTcpProxy = 6,
} TransportType;

typedef enum TransportStatus {
  TRANS_INIT = 0,
  TRANS_DISCONNECTED = 1,
  TRANS_CONNECTING = 2,
  TRANS_CONNECTED = 3,
} TransportStatus;

typedef enum TransportErrorType {
  kSocketError = 0,
  kServerLinkError = 1,
  kProxyDestroyed = 2,
  kProxyInterrupted = 3,
  kBexError = 4,
} TransportErrorType;

typedef struct rtc_transport rtc_transport_t;
/* A typed message named by its descriptor, for transport_send_desc_req. */
typedef struct wev_data_desc {
  uint16_t server_type;
  uint16_t uri;
  const kosu_type_info_t *type;
  const char *type_name;
} wev_data_desc_t;
typedef struct stream_buffer stream_buffer_t;
typedef void transport_context_t;

/* Any slot may be empty. Received bytes live only during the call. */
typedef struct transport_callback {
  /* A datagram (UDP), one whole envelope (stream kinds with slicing) or a raw chunk. */
  void (*on_data)(rtc_transport_t *transport, void *data, size_t len, const kosu_sk_addr_t *from);
  /* The socket client failed; the transport is already back in TRANS_INIT. */
  void (*on_error)(rtc_transport_t *transport, TransportErrorType error);
  /* Stream kinds: 1 established, 0 gone; the status is already set. */
  void (*on_connect)(rtc_transport_t *transport, int connected);
  /* Reliable-UDP kind only. */
  void (*on_network_changed)(rtc_transport_t *transport, int64_t bandwidth_bps, float loss,
                             int rtt_ms);
} transport_callback_t;

/* Copied at creation; the caller may reuse it at once. */
typedef struct transport_config {
  const char *name;
  SocketType sock_type;
  bool is_direct; /* ignored: every transport is direct */
  transport_context_t *context;
  transport_callback_t callback;
  kosu_sk_addr_t dst_addr; /* family 0: none yet */
  uint32_t res_header_size;
  uint32_t max_packet_size; /* clamped to 1472..33792 */
  bool is_handle_slice;
  bool is_keep_alive;
  uint32_t conn_timeout;
  int32_t sf_type;
  bool is_encrypt;
  const char *domain;
  uint32_t stream_cap; /* TCP: the stream buffer's cap on an envelope, 0 for the 10 MiB default */
} transport_config_t;

struct rtc_transport {
  struct list_head node;
  TransportType m_type;
  char *m_name;
  bool m_is_direct;
  transport_context_t *m_context;
  transport_callback_t m_cb;
  net_base_client_t *m_client;
  kosu_sk_addr_t m_dstaddr;
  TransportStatus m_status;
  kosu_ts_t m_last_conn; /* wall-clock ms of the last connect attempt */
  uint8_t *m_data_buf;
  uint32_t m_data_buf_len;
  kosu_psb_t *m_data_psb; /* no storage of its own */
  uint32_t m_res_header_size;
  bool is_encrypt;
  bool m_is_handle_slice;
  stream_buffer_t *m_stream_buf;
  bool m_in_list;
};

rtc_transport_t *transport_create(transport_config_t *config);
void transport_destroy(rtc_transport_t *transport);
/* Connects (a UDP transport binds): 0 when started or already under way, -1 (logged) for a
 * bad address or a failed start. */
int transport_connect_addr(rtc_transport_t *transport, const kosu_sk_addr_t *addr);
int transport_connect(rtc_transport_t *transport);
/* Reliable-UDP kind only: connects to addr with data (copied) riding in the handshake; 0, or -1
 * (logged) for another kind or a failed start. Never short-cut by a connect under way. */
int transport_connect_with_early_data(rtc_transport_t *transport, const kosu_sk_addr_t *addr,
                                      uint8_t *data, size_t len);
void transport_disconnect(rtc_transport_t *transport);
bool transport_is_connected(const rtc_transport_t *transport);
bool transport_need_reconnect(const rtc_transport_t *transport);
/* No transport is a proxy: 0. */
int transport_is_proxy(const rtc_transport_t *transport);
/* Every configuration is accepted: 0. */
int transport_check_config(const transport_config_t *config);

const char *transport_get_src_str(const rtc_transport_t *transport);
const kosu_sk_addr_t *transport_get_src_addr(const rtc_transport_t *transport);
const char *transport_get_dst_str(const rtc_transport_t *transport);
const kosu_sk_addr_t *transport_get_dst_addr(const rtc_transport_t *transport);

/* Bytes sent, or -1. UDP needs `to`; TCP needs TRANS_CONNECTED; stream_type is for
 * the reliable-UDP kind only. */
ssize_t transport_send_data(rtc_transport_t *transport, const kosu_sk_addr_t *to,
                            const uint8_t *data, uint32_t len, int stream_type);
/* Wraps msg in the envelope and sends it; only while TRANS_CONNECTED. Allocates nothing. */
ssize_t transport_send_typed_data(rtc_transport_t *transport, const kosu_sk_addr_t *to,
                                  uint16_t server_type, uint16_t uri, const kosu_type_info_t *type,
                                  const void *msg, int stream_type);
/* The envelope of msg as desc names it, from the very start of the send buffer (no reserved
 * bytes), sent whatever the status: the kind's result, or -1. */
ssize_t transport_send_desc_req(rtc_transport_t *transport, const kosu_sk_addr_t *to,
                                const wev_data_desc_t *desc, const void *msg, int stream_type);

/* Reliable-UDP kind only (its client's calls); -1 (logged) for another kind, -1 silently for a
 * transport without client. meta's bytes are taken over. */
int transport_set_meta_data(rtc_transport_t *transport, kosu_dynamic_array_t *meta);
void transport_set_bitrate(rtc_transport_t *transport, int64_t start_bps, int64_t min_bps,
                           int64_t max_bps);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_TRANSPORT_H */
