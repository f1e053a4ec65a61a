/*
 * data_stream_engine.h: the data-stream engine of a channel: local sending streams with
 * their rate limits, numbering, resend caches and syncs; per remote stream receive
 * windows with ordering, de-duplication, NAKs and the give-up after 5 s. It takes the
 * time from its caller and reaches the channel through its ops table only.
 *
 * Service thread only; nothing is locked.
 */
#ifndef DATA_STREAM_ENGINE_H
#define DATA_STREAM_ENGINE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "rtc_packet.h"
#include "kosu_marshalling.h"
#include "kosu_time.h"
#include "wev_dek_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

struct data_stream_engine;
typedef struct data_stream_engine data_stream_engine_t;
typedef uint16_t stream_id_t;

#define DATA_STREAM_F_RELIABLE 0x8000
#define DATA_STREAM_F_ORDERED 0x4000
#define DATA_STREAM_F_ACCOUNT 0x2000
#define DATA_STREAM_F_RESERVED 0x1000

#define DATA_STREAM_MAX_STREAMS 5
#define DATA_STREAM_MAX_MSG_LEN 1024
#define DATA_STREAM_CHANNEL_HISTORY 300
#define DATA_STREAM_STREAM_HISTORY 60
#define DATA_STREAM_BYTES_PER_SEC 30720
#define DATA_STREAM_CACHE_SLOTS 300
#define DATA_STREAM_WINDOW_SLOTS 360
#define DATA_STREAM_GIVE_UP_MS 5000
#define DATA_STREAM_TIMER_MS 50
/* Resends answered per NAK and per second, whatever the requests ask. */
#define DATA_STREAM_NAK_ANSWER_MAX 10
#define DATA_STREAM_RESEND_PER_SEC 300
/* Receive records kept: remote users (as many as the channel's user records, so an online
 * member always has one), and streams per remote user. */
#define DATA_STREAM_MAX_PEERS 1024
#define DATA_STREAM_MAX_PEER_STREAMS DATA_STREAM_MAX_STREAMS

/* What the engine needs of its channel; ctx is handed back on every call. */
typedef struct data_stream_ops {
  /* Sends a typed message of server type 1 to the peers; result not examined. */
  int (*send)(void *ctx, uint16_t uri, const kosu_type_info_t *type, const void *msg,
              int stream_type);
  /* Copies the payload. */
  void (*deliver)(void *ctx, uint32_t uid, int stream_id, const char *data, size_t length,
                  uint64_t sent_ts);
  void (*error)(void *ctx, int code, const char *text);
  /* Whether stream payloads are encrypted on this channel. */
  bool (*crypto_on)(void *ctx);
  int (*encrypt)(void *ctx, rtc_packet_t *pkt);
  int (*decrypt)(void *ctx, rtc_packet_t *pkt);
  /* Whether a message of this sender may be delivered at all (marks it active). */
  bool (*accept_sender)(void *ctx, uint32_t uid, kosu_ts_t now);
  uint16_t (*rtt_ms)(void *ctx);
  uint32_t (*local_cid)(void *ctx);
  uint32_t (*local_uid)(void *ctx);
} data_stream_ops_t;

data_stream_engine_t *data_stream_engine_create(const data_stream_ops_t *ops, void *ctx);
void data_stream_engine_destroy(data_stream_engine_t *self);

/* 0, or -ERR_INVALID_PARAM / -ERR_INVALID_STATE / -ERR_TOO_MANY_DATA_STREAMS (create);
 * send adds -ERR_NOT_EXIST_STREAM_ID, -ERR_DATA_STREAM_SEND_TOO_OFTEN,
 * -ERR_DATA_STREAM_BITRATE_LIMIT, -ERR_NO_MEMORY and -ERR_ENCRYPTION. */
int data_stream_engine_create_stream(data_stream_engine_t *self, int *stream_id, bool reliable,
                                     bool ordered, kosu_ts_t now);
int data_stream_engine_send_msg(data_stream_engine_t *self, int stream_id, const char *data,
                                size_t length, kosu_ts_t now);
void data_stream_engine_on_peer_offline(data_stream_engine_t *self, uint32_t uid);
/* Every DATA_STREAM_TIMER_MS: syncs, NAKs, give-ups. */
void data_stream_engine_on_timer(data_stream_engine_t *self, kosu_ts_t now);

/* Received messages; the payloads are taken over (moved or freed). */
void data_stream_engine_on_message(data_stream_engine_t *self, PStreamMessage *msg, kosu_ts_t now);
void data_stream_engine_on_sync(data_stream_engine_t *self, const PStreamMessageSync *sync,
                                kosu_ts_t now);
void data_stream_engine_on_nak(data_stream_engine_t *self, const PStreamMessageNak *nak,
                               kosu_ts_t now);

#ifdef __cplusplus
}
#endif

#endif /* DATA_STREAM_ENGINE_H */
