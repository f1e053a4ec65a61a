/*
 * net_bex.h: the reliable-UDP socket client: one session of the reliable UDP transport,
 * one outgoing stream per stream type made on first use, every incoming frame to the owner.
 * The queue thread that created the client (the service thread).
 */
#ifndef MIVO_RTC_NET_BEX_H
#define MIVO_RTC_NET_BEX_H

#include "bex_session_api.h"
#include "net_client.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct bex_client bex_client_t;

typedef enum bex_client_status_e {
  BEX_CLIENT_INIT = 0,
  BEX_CLIENT_CONNECTING = 1,
  BEX_CLIENT_CONNECTED = 2,
} bex_client_status_e;

typedef struct bex_client_callback {
  void (*on_data)(bex_client_t *client, void *data, size_t len, const kosu_sk_addr_t *addr);
  void (*on_event)(bex_client_t *client, int event);
  void (*on_connect)(bex_client_t *client, int connected);
  void (*on_network_changed)(bex_client_t *client, int64_t bandwidth_bps, float loss, int rtt_ms);
} bex_client_callback_t;

typedef struct bex_client_cfg {
  const char *name;
  net_context_t *context;
  bex_client_callback_t bex_cb;
  bex_config bex_cfg;
  stream_factory_type_e sf_type;
  kosu_sk_addr_t remote_addr;
} bex_client_cfg_t;

typedef struct bex_client_stream {
  stream_base_t *stream;
} bex_client_stream_t;

struct bex_client {
  net_base_client_t base;
  const char *name;
  net_context_t *m_context;
  stream_factory_type_e sf_type;
  bex_client_status_e status_;
  bex_config config_;
  bex_client_callback_t cb_;
  session_builder_t *session_builder_;
  session_t *session_;
  uint32_t out_streams_cnt_;
  bex_client_stream_t *out_streams_;
  wev_bytes_t early_data_;
  wev_bytes_t meta_data_;
  int64_t bwe_start_bps_, bwe_min_bps_, bwe_max_bps_;
};

bex_client_t *net_bex_create(bex_client_cfg_t *cfg);
/* 0 once the handshake is started, or -1 (logged): to the stored destination, to a new one,
 * or to a new one with early data riding in the handshake (copied; the caller keeps data). */
int net_bex_connect(bex_client_t *client);
int net_bex_connect_addr(bex_client_t *client, const kosu_sk_addr_t *addr);
int net_bex_connect_with_early_data(bex_client_t *client, const kosu_sk_addr_t *addr, uint8_t *data,
                                    size_t len);
void net_bex_disconnect(bex_client_t *client);
/* len, or -1; the stream copies the bytes. */
ssize_t net_bex_send_data(bex_client_t *client, const uint8_t *data, size_t len, int stream_type);
void net_bex_destroy(bex_client_t *client);
/* Takes meta's bytes over (meta is left empty): the meta data of the media factory's audio and
 * video streams made from now on. 0, or -1 for a NULL argument. */
int net_bex_set_meta_data(bex_client_t *client, wev_bytes_t *meta);
/* Stores the bit rates and, with the media factory and an accepted session, hands them to the
 * connection now; a session accepted later gets them then. */
void net_bex_set_bitrate(bex_client_t *client, int64_t start_bps, int64_t min_bps, int64_t max_bps);
/* BEX_CLIENT_CONNECTED; false for NULL. */
bool net_bex_is_connected(const bex_client_t *client);

/* The reliable UDP transport's I/O table over the UDP socket client (process-wide). */
const bex_io_ops_t *net_bex_io(void);
/* How the table defers a free: set by the owner while it runs (the service), NULL when none
 * (a free then runs at once). */
typedef int (*net_defer_free_f)(void *obj, void (*destroy)(void *obj));
void net_bex_set_defer_free(net_defer_free_f defer);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_NET_BEX_H */
