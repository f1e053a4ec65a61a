/*
 * rtm_manager.h: the real-time messaging manager of a service: the link to a messaging server
 * (access-point look-up, login with the ticket, keep-alive, reconnects, kick and exit events)
 * and the peer messages sent and received over it (numbering, compression, results, resend,
 * time-out, de-duplication). Service thread only, except rtm_enable_flag (atomic) and the
 * deliverers, which run on the callback thread with their own queued records.
 */
#ifndef MIVO_RTC_RTM_MANAGER_H
#define MIVO_RTC_RTM_MANAGER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "kosu_atomic.h"
#include "kosu_marshalling.h"
#include "kosu_mpq_timer.h"
#include "kosu_socket.h"
#include "kosu_time.h"
#include "minizip/zip.h"
#include "rtc_list.h"
#include "rtc_service.h"
#include "transport.h"
#include "wev_base.h"
#include "wev_rtm.h"
#include "zeltu_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum rtm_link_type_e {
  RTM_LINK_TYPE_TCP = 1,
  RTM_LINK_TYPE_TCP_TLS = 2,
  RTM_LINK_TYPE_BEX = 3,
  RTM_LINK_TYPE_BEX_TLS = 4,
  RTM_LINK_TYPE_MAX = 5,
} rtm_link_type_e;

typedef enum rtm_state_t {
  RTM_STATE_IDLE = 0,
  RTM_STATE_START = 1,
  RTM_STATE_RUNNING = 2,
  RTM_STATE_STOP = 3,
  RTM_STATE_EXIT = 4,
} rtm_state_t;

#define RTM_UID_MAX 64
#define RTM_PAYLOAD_BUF 32768
#define RTM_TX_SLOTS 720
#define RTM_RX_SLOTS 1920
#define RTM_RES_SLOTS 720
#define RTM_RX_ID_BUCKETS 2048 /* powers of two above the slot counts */
#define RTM_RES_ID_BUCKETS 1024
#define RTM_SERVER_TYPE_IN 0
#define RTM_STREAM_TYPE 2 /* kDefaultReliableStream */
#define RTM_COMPRESS_MIN 128
#define RTM_OPT_BASE 3
#define RTM_OPT_COMPRESSED 0x1000
#define RTM_OPT_INFLATE_MASK 0x3000
#define RTM_KEEPALIVE_MS 12500
#define RTM_PING_PERIOD_MS 5000
#define RTM_CONNECT_TIMEOUT_MS 5000 /* a connect still pending after this moves on */
#define RTM_TX_CHECK_PERIOD_MS 1000
#define RTM_TX_TIMEOUT_MS 10000
#define RTM_TX_RESEND_AT_MS 6000
#define RTM_TX_RECONNECT_RESEND_MS 5000
#define RTM_DIALOGUE_IDLE_MS 10000

typedef struct rtm_server_s {
  struct list_head node;
  kosu_sk_addr_t sk_addr;
  wev_ticket_t ticket;
} rtm_server_t;

typedef struct rtm_peer {
  struct list_head node;
  char peer_id[RTM_UID_MAX + 1];
  uint64_t dialogue_id;
  uint32_t seq;
  kosu_ts_t last_sent;
} rtm_peer;

typedef struct rtm_cached_msg_s {
  struct list_head link; /* pool's used or free list */
  struct list_head node; /* tx_cached or rx_cached */
  uint64_t dialogue_id;
  uint64_t seq;
  uint64_t msg_id;
  rtm_msg_state_e state;
  kosu_ts_t ts;
  uint8_t rexfer_times;
  bool aged_resent; /* the one resend at RTM_TX_RESEND_AT_MS is done */
  uint16_t id_next; /* received ids: the next slot + 1 in this one's bucket, 0 for none */
  wev_bytes_t payload;
} rtm_cached_msg_t;

typedef struct rtm_cached_msg_buf_s {
  uint32_t size;
  rtc_list_t used_list;
  rtc_list_t free_list;
  rtm_cached_msg_t *msgs;
} rtm_cached_msg_buf_t;

typedef struct rtm_cached_msg_res_s {
  struct list_head link;
  struct list_head node;
  uint64_t instance_id;
  uint64_t dialogue_id;
  uint64_t seq;
  uint16_t id_next; /* the next slot + 1 in this one's bucket, 0 for none */
} rtm_cached_msg_res_t;

typedef struct rtm_cached_msg_res_buf_s {
  uint32_t size;
  rtc_list_t used_list;
  rtc_list_t free_list;
  rtm_cached_msg_res_t *msg_ress;
} rtm_cached_msg_res_buf_t;

typedef struct rtm_tx_total_s {
  uint32_t tx_cnts, tx_cnts_received, tx_cnts_unreachable, tx_cnts_timeout;
  float tx_ratio_received, tx_ratio_unreachable, tx_ratio_timeout;
  uint32_t tx_rexfer_times, tx_failed_times, tx_reject_times, tx_resmiss_times;
  uint16_t tx_delay_min, tx_delay_max, tx_delay_avg;
  uint32_t rx_cnts, rx_bytes;
} rtm_tx_total_t;

typedef struct rtm_tx_inter_s {
  uint32_t tx_cnts, tx_cnts_received, tx_cnts_unreachable, tx_cnts_timeout;
  uint32_t tx_bytes, tx_bytes_received, tx_bytes_unreachable, tx_bytes_timeout;
  uint32_t tx_kbps, tx_kbps_received, tx_kbps_unreachable, tx_kbps_timeout;
  float tx_ratio_received, tx_ratio_unreachable, tx_ratio_timeout;
  uint32_t tx_failed_times, tx_reject_times, tx_resmiss_times;
  uint16_t tx_delay_min, tx_delay_max, tx_delay_avg;
  uint32_t rx_cnts, rx_bytes, rx_kbps;
} rtm_tx_inter_t;

typedef struct rtm_usage_stat_s {
  uint32_t connection_lost_cnt;
  uint16_t connection_delay_min, connection_delay_max, connection_delay_avg;
  rtm_tx_total_t total;
  rtm_tx_inter_t inter;
} rtm_usage_stat_t;

/*
 * Where the manager's output goes. The defaults send through rtm_trans, queue the
 * application's callbacks to the callback thread and ask the service's access point; tests
 * replace them.
 */
typedef struct rtm_ops_s {
  ssize_t (*send)(struct rtm_manager *m, uint16_t uri, const kosu_type_info_t *type,
                  const void *msg);
  void (*on_event)(struct rtm_manager *m, const char *user_id, rtm_event_type_e event,
                   uint32_t code);
  void (*on_data)(struct rtm_manager *m, const char *peer_id, const uint8_t *data, uint32_t len);
  void (*on_result)(struct rtm_manager *m, const char *peer_id, uint64_t msg_id,
                    rtm_msg_state_e state);
  /* An address request for messaging servers to the access point in use, and the move to
   * the next access point (the service's by default). */
  void (*ask_ap)(struct rtm_manager *m, const kosu_ts_t *now);
  void (*next_ap)(struct rtm_manager *m);
} rtm_ops_t;

struct domain_manager;

struct rtm_manager {
  int try2connect_ap_cnt; /* access-point requests since the last reply (service sockets) */
  rtc_service_t *rtm_context;
  rtc_transport_t *rtm_trans;
  zeltu_rtm_handler_t handler;
  rtm_link_type_e link_type;
  bool enable_compression;
  rtm_usage_stat_t stat;
  kosu_atomic_t rtm_enable_flag;
  kosu_timer_t rtm_timer;
  rtm_state_t rtm_state;
  uint32_t err_code;
  uint64_t instance_id;
  char user_id[RTM_UID_MAX + 1];
  rtc_list_t peers;
  uint8_t *payload;   /* RTM_PAYLOAD_BUF bytes */
  zip_streams_t *zip; /* reused for every message's compression and inflation */
  rtc_list_t tx_cached, rx_cached;
  rtm_cached_msg_buf_t tx_cache_buf, rx_cache_buf;
  rtc_list_t tx_res_cached;
  rtm_cached_msg_res_buf_t tx_res_cache_buf;
  /* Buckets of the ids in rx_cached and tx_res_cached (the newest slot + 1, 0 when empty), so
   * a duplicate is found without walking up to 1920 entries. */
  uint16_t *rx_ids, *res_ids;
  uint32_t tx_message_cnt;
  kosu_ts_t next_clear_tx_message_cnt_at, next_check_tx_timeout, next_ping_at, next_stat_at;
  kosu_ts_t will_time_out_at;
  kosu_ts_t connect_started_at;  /* when the pending connect began; 0: none */
  kosu_ts_t login_first_sent_at; /* first login on the current connection; 0: none yet */
  rtc_list_t rtm_servers;
  const wev_string_t *ticket; /* the connected server's ticket, in its list entry */
  char *token;
  struct domain_manager *domain_manager_;
  rtm_ops_t ops;
  bool cb_wake_held; /* callbacks queued now leave the callback thread asleep... */
  bool cb_wake_owed; /* ...and one was: rtm_wake_callbacks wakes it */
  int in_callback;   /* depth of transport callbacks running now */
  bool fini_pending; /* fini asked inside a callback: freed from a queued call */
};

/* Service thread. init sets service->rtm_manager_handle; 0 or -1. */
int rtm_manager_init(rtc_service_t *service, const zeltu_rtm_handler_t *handler, const char *uid,
                     const char *token);
/* Clears service->rtm_manager_handle and frees m (deferred while in m's own callback): 0. */
int rtm_manager_fini(rtm_manager_t *m);
void rtm_manager_set_enable(rtm_manager_t *m, int enable);
/* 0, or -1 (logged) for NULL or, to start, while messaging is not enabled. */
int rtm_manager_stop(rtm_manager_t *m, const char *reason, int code);
int rtm_manager_start(rtm_manager_t *m, const char *reason);
bool rtm_manager_is_running(const rtm_manager_t *m);
const char *rtm_manager_get_uid(const rtm_manager_t *m);
/* Adds one to the messages sent in the current second; the new count. */
int rtm_manager_count_tx(rtm_manager_t *m);
void rtm_manager_on_network_changed(rtm_manager_t *m, const netchg_info_t *info);
/* Access-point answers (service sockets). */
void rtm_manager_on_get_addr_err(rtc_service_t *service, rtm_manager_t *m, uint32_t code);
void rtm_manager_on_get_addr(rtc_service_t *service, rtm_manager_t *m, const kosu_sk_addr_t *addr,
                             const wev_ticket_t *ticket);
void rtm_manager_get_link_kind(const rtm_manager_t *m, bool *reliable_udp, bool *tcp_encrypted);
/* The login event code for an access-point refusal. */
uint32_t rtm_ap_code_to_event_code(uint32_t code);
/* The login event code for a refused login reply. */
uint32_t rtm_login_code_to_event_code(uint32_t code);
/* 0, or -1 for NULL. */
int rtm_manager_event_callback(rtm_manager_t *m, const char *peer_id, uint32_t error_code);

/* The timer body, one step; exposed for tests on a fake clock. */
void rtm_manager_on_timer_step(rtm_manager_t *m, const kosu_ts_t *now);
/* One received envelope from the transport. */
void rtm_manager_on_data(rtm_manager_t *m, const void *data, size_t len, const kosu_ts_t *now);
/* A random id from the kernel's source, never below 2^32 and below 2^63. */
uint64_t rtm_random_id(void);

/* Record without service, transport or timer, for the message engine's tests and fuzzing. */
rtm_manager_t *rtm_manager_create_detached(const char *uid, const rtm_ops_t *ops);
void rtm_manager_destroy_detached(rtm_manager_t *m);

/* Server list (rtm_server.cc). */
rtm_server_t *rtm_add_server_to_list(rtm_manager_t *m, const kosu_sk_addr_t *addr,
                                     const wev_ticket_t *ticket);
void rtm_remove_first_server_from_list(rtm_manager_t *m);
void rtm_remove_all_servers(rtm_manager_t *m);
void rtm_server_destroy(rtm_server_t *entry);
/* The built-in servers with their default ticket, unless the service reaches servers by name
 * only; 0, or -1 for NULL. The login path does not use them. */
int rtm_add_default_servers(rtm_manager_t *m);
/* 0 once a connect is started, or -1 with no server left. */
int rtm_select_one_server_to_connect(rtm_manager_t *m, const kosu_ts_t *now);

/* Peer messages (rtm_message.cc). Sends: 0; -ERR_RTM_EXCEED_MSG_SIZE or
 * -ERR_RTM_EXCEED_SND_BUFFER; -1 for bad arguments or no memory (the API passes them on). */
int rtm_manager_send_peer_message(rtm_manager_t *m, const char *peer_id, uint32_t msg_id,
                                  const void *data, size_t length);
int rtm_send_peer_message_at(rtm_manager_t *m, const char *peer_id, uint64_t msg_id,
                             const uint8_t *data, size_t length, kosu_ts_t now);
void rtm_on_PMessageV1(rtm_manager_t *m, const PMessageV1 *msg, kosu_ts_t now);
void rtm_on_PMessageResV1(rtm_manager_t *m, const PMessageResV1 *res, kosu_ts_t now);
void rtm_check_tx_timeout(rtm_manager_t *m, kosu_ts_t now, bool reconnect);
rtm_peer *rtm_find_peer(rtm_manager_t *m, const char *peer_id);
/* 0, or -1 with no memory. */
int rtm_caches_init(rtm_manager_t *m);
void rtm_caches_fini(rtm_manager_t *m);
rtm_cached_msg_t *rtm_cache_get(rtm_cached_msg_buf_t *pool);
void rtm_cache_put(rtm_cached_msg_buf_t *pool, rtm_cached_msg_t *slot);

/* Callbacks to the application (rtm_event.cc): the default ops. */
void rtm_queue_event(rtm_manager_t *m, const char *user_id, rtm_event_type_e event, uint32_t code);
void rtm_queue_data(rtm_manager_t *m, const char *peer_id, const uint8_t *data, uint32_t len);
/* The application is about to be told of a message or a result (uri): its callback thread
 * wakes while the rest is decoded (and inflated). */
void rtm_nudge_callbacks(rtm_manager_t *m, uint16_t uri);
/* Wakes the callback thread for what was queued while cb_wake_held was set. */
void rtm_wake_callbacks(rtm_manager_t *m);
void rtm_queue_result(rtm_manager_t *m, const char *peer_id, uint64_t msg_id,
                      rtm_msg_state_e state);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_RTM_MANAGER_H */
