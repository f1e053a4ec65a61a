/*
 * rdt_session.h: a reliable data session with one remote user: the handshake that agrees on
 * the session's incarnation number, then a command stream and a data stream, each a KCP
 * control block. The owner carries the datagrams and takes the messages and events through
 * rdt_session_ops_t, and hands in the time at every call. Service thread only.
 */
#ifndef RDT_SESSION_H
#define RDT_SESSION_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kosu_time.h"
#include "ikcp.h"
#include "rdt_stream_stat.h"
#include "rtc_packet.h"
#include "zeltu_rtc_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RDT_PACKET_HDR_SIZE 8
#define RDT_VERSION 1
#define RDT_FLAG_ACK 0x01
#define RDT_FLAG_SYN 0x02
#define RDT_FLAG_CFM 0x04
#define RDT_FLAG_CAP 0x08
#define RDT_FLAG_KEP 0x10

#define RDT_CMD_MSG_MAX 256
#define RDT_DATA_MSG_MAX 131072
#define RDT_RECV_BUFFER_SIZE (RDT_DATA_MSG_MAX + 42)
#define RDT_HANDSHAKE_PERIOD_MS 400
#define RDT_HANDSHAKE_BACKOFF_AFTER_MS 10000
#define RDT_HANDSHAKE_PERIOD_MAX_MS 60000
#define RDT_HANDSHAKE_TIMEOUT_MS 180101
#define RDT_TOKEN_BUCKET_BYTES 524288
#define RDT_CMD_PER_SECOND 100

typedef enum rdt_handshake_state_e {
  RDT_HANDSHAKE_STATE_CLOSED = 0,
  RDT_HANDSHAKE_STATE_SYN_SENT = 1,
  RDT_HANDSHAKE_STATE_SYN_RCVD = 2,
  RDT_HANDSHAKE_STATE_ESTABLISHED = 3,
  RDT_HANDSHAKE_STATE_CONFIRM = 4,
} rdt_handshake_state_e;

typedef enum rdt_event_e {
  RDT_EVENT_TRY_CONNECT = 0,
  RDT_EVENT_CONNECTED = 1,
  RDT_EVENT_DISCONNECTED = 2,
} rdt_event_e;

/* What a session needs of its owner; ctx is handed back on every call. Every slot is set. */
typedef struct rdt_session_ops {
  /* One session datagram to the peer (the direct path when it is ready, else the edge). */
  void (*send)(void *ctx, const char *buf, int len);
  /* A whole message of a stream, decrypted: the owner takes heap bytes over (and sets
   * allocated to 0) or copies borrowed ones. */
  void (*deliver)(void *ctx, rdt_stream_type_e stream, rtc_bytes_t *msg);
  void (*state_changed)(void *ctx, rdt_state_e state);
  void (*event)(void *ctx, rdt_event_e event, const char *reason, kosu_ts_t now);
  void (*error)(void *ctx, int code, const char *text);
  /* The direct path lifts the relayed path's rate limits. */
  bool (*p2p_ready)(void *ctx);
  /* Whether messages are encrypted; encrypt and decrypt return 0 or < 0 (failed). */
  bool (*crypto_on)(void *ctx);
  int (*encrypt)(void *ctx, rtc_packet_t *pkt);
  int (*decrypt)(void *ctx, rtc_packet_t *pkt);
  uint32_t (*local_uid)(void *ctx);
  /* Bytes a data stream queues before it blocks, read when the stream starts. */
  uint32_t (*queue_bytes_max)(void *ctx);
} rdt_session_ops_t;

typedef struct rdt_session {
  const rdt_session_ops_t *ops;
  void *ctx;
  uint32_t peer_uid;
  connection_id_t conn_id;
  rdt_state_e state;
  bool rdt_auto_connect;
  rdt_handshake_state_e handshake_state;
  kosu_ts_t handshake_period;
  kosu_ts_t handshake_start_ts;
  uint32_t host_UCF;
  uint32_t peer_UCF;
  uint32_t nego_UCF;
  ze_ikcpcb *streams[RDT_STREAM_COUNT];
  rdt_stream_stat_t stats[RDT_STREAM_COUNT];
  char buffer[RDT_RECV_BUFFER_SIZE];
  kosu_ts_t next_handshake_at;
  kosu_ts_t last_cmd_check_at;
  uint32_t last_cmd_check_cnt;
  kosu_ts_t next_tb_upd_at;
  int32_t input_token_bucket;
  /* When the session last answered a SYN+ACK or sent a notice of its number unasked: two
   * sides would otherwise answer each other's answers for ever. 0: never. */
  kosu_ts_t last_synack_answer_at;
  /* A SYN+ACK of ours went out while established: a peer that answers every SYN+ACK sends
   * one back, which must not be answered again, whatever the round trip. */
  bool synack_echo_due;
} rdt_session_t;

typedef struct rdt_session_config {
  const rdt_session_ops_t *ops;
  void *ctx;
  uint32_t peer_uid;
  connection_id_t conn_id; /* the status info's */
  bool rdt_auto_connect;
} rdt_session_config_t;
/* Sends the first handshake packet; NULL without ops or memory. */
rdt_session_t *rdt_session_create(const rdt_session_config_t *config, kosu_ts_t now);
void rdt_session_destroy(rdt_session_t *self);
void rdt_session_on_timer(rdt_session_t *self, kosu_ts_t now);
bool rdt_session_is_connected(const rdt_session_t *self);
bool rdt_session_is_established(const rdt_session_t *self);
rdt_state_e rdt_session_get_state(const rdt_session_t *self);
/* 0; -1; -2 blocked; -3 command too long; -4 encryption; -5 data too long. */
int rdt_session_send_data(rdt_session_t *self, rdt_stream_type_e type, const void *msg,
                          size_t length, kosu_ts_t now);
/* 0, or -1 for NULL arguments. */
int rdt_session_get_status_info(rdt_session_t *self, rdt_status_info_t *info);
/* One received session datagram (handshake packet or KCP segments). */
void rdt_session_on_data(rdt_session_t *self, const wev_bytes_t *bytes, kosu_ts_t now);
/* Interval statistics of both streams; stats[i] is written only for streams that exist. */
void rdt_session_statistic(rdt_session_t *self, rdt_stream_stat_t stats[RDT_STREAM_COUNT],
                           kosu_ts_t now);
/* The owner holds an established session PENDING while it has no login, OPENED after. */
void rdt_session_update_state(rdt_session_t *self, rdt_state_e state);
rdt_handshake_state_e rdt_session_get_handshake_state(const rdt_session_t *self);

/* Log names. */
const char *rdt_state_name(rdt_state_e state);
const char *rdt_handshake_state_name(rdt_handshake_state_e state);

#ifdef __cplusplus
}
#endif

#endif /* RDT_SESSION_H */
