/*
 * rdt_session.h: a reliable data session with one remote user of a channel: the handshake that
 * agrees on the session's incarnation number, then a command stream and a data stream, each a
 * KCP control block, carried inside feedback messages (inner uri 201) to the peer. Service
 * thread only.
 */
#ifndef RDT_SESSION_H
#define RDT_SESSION_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kosu_time.h"
#include "ikcp.h"
#include "rdt_stream_stat.h"
#include "rtc_channel.h"
#include "rtc_user.h"
#include "wev_base.h"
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

typedef struct rdt_session {
  rtc_user *peer;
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
  /* When an established session last answered a SYN+ACK: two established sides would
   * otherwise answer each other's answers for ever. 0: never. */
  kosu_ts_t last_synack_answer_at;
} rdt_session_t;

typedef struct rdt_session_config {
  rtc_user_t *peer;
  bool rdt_auto_connect;
} rdt_session_config_t;
rdt_session_t *rdt_session_create(rdt_session_config_t *config);
void rdt_session_destroy(rdt_session_t *self);
void rdt_session_on_timer(rdt_session_t *self, const kosu_ts_t *now_p);
bool rdt_session_is_connected(const rdt_session_t *self);
bool rdt_session_is_established(const rdt_session_t *self);
rdt_state_e rdt_session_get_state(const rdt_session_t *self);
/* 0; -1; -2 blocked; -3 command too long; -4 encryption; -5 data too long. */
int rdt_session_send_data(rdt_session_t *self, rdt_stream_type_e type, const void *msg,
                          size_t length);
/* 0, or -1 for NULL arguments. */
int rdt_session_get_status_info(rdt_session_t *self, rdt_status_info_t *info);
/* The remote user's session, NULL without user or session. */
rdt_session_t *channel_find_rdt_session(rtc_channel_t *ch, uint32_t uid);
/* Established sessions go to PENDING (the channel lost its login). */
void rdt_session_notify_pending(rtc_channel_t *ch);
/* One received session datagram (handshake packet or KCP segments). */
void rdt_session_on_data(rdt_session_t *self, wev_bytes_t *bytes);
/* Every established session of the channel goes to OPENED (after a login). */
void rdt_session_remove_pending(rtc_channel_t *ch);
/* Interval statistics of both streams; stats[i] is written only for streams that exist. */
void rdt_session_statistic(rdt_session_t *self, rdt_stream_stat_t stats[RDT_STREAM_COUNT],
                           const kosu_ts_t *now_p);
void rdt_session_update_state(rdt_session_t *self, rdt_state_e state);
void rdt_session_report_event(rdt_session_t *self, rdt_event_e event, const char *reason);
rdt_handshake_state_e rdt_session_get_handshake_state(const rdt_session_t *self);

/* Log names. */
const char *rdt_state_name(rdt_state_e state);
const char *rdt_handshake_state_name(rdt_handshake_state_e state);

#ifdef __cplusplus
}
#endif

#endif /* RDT_SESSION_H */
