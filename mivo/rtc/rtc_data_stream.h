/*
 * rtc_data_stream.h: a channel's data-stream manager: local sending streams with
 * their rate limits, numbering, resend caches and syncs; per remote stream receive
 * windows with ordering, de-duplication, NAKs and the give-up after 5 s.
 *
 * Service thread only; nothing is locked.
 */
#ifndef MIVO_RTC_DATA_STREAM_H
#define MIVO_RTC_DATA_STREAM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "rtc_packet.h"
#include "kosu_marshalling.h"
#include "kosu_psb.h"
#include "kosu_socket.h"
#include "kosu_time.h"
#include "wev_dek_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtc_channel;
struct data_stream_mgr;
typedef struct data_stream_mgr data_stream_mgr_t;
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

/*
 * What the manager needs of its channel. The channel's own table is used unless a
 * test gives another; ctx is handed back on every call.
 */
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

/* Registers the 50 ms timer on the channel's timer proxy manager; NULL on failure. */
data_stream_mgr_t *data_stream_mgr_create(struct rtc_channel *ch);
/* Without a timer: the owner calls data_stream_mgr_on_timer itself. */
data_stream_mgr_t *data_stream_mgr_create_with_ops(const data_stream_ops_t *ops, void *ctx);
void data_stream_mgr_destroy(data_stream_mgr_t *self);

/* 0, or -ERR_INVALID_PARAM / -ERR_INVALID_STATE / -ERR_TOO_MANY_DATA_STREAMS (create);
 * send adds -ERR_NOT_EXIST_STREAM_ID, -ERR_DATA_STREAM_SEND_TOO_OFTEN,
 * -ERR_DATA_STREAM_BITRATE_LIMIT, -ERR_NO_MEMORY and -ERR_ENCRYPTION. */
int data_stream_mgr_create_stream(data_stream_mgr_t *self, int *stream_id, bool reliable,
                                  bool ordered);
int data_stream_mgr_send_msg(data_stream_mgr_t *self, int stream_id, const char *data,
                             size_t length);
void data_stream_mgr_on_peer_offline(data_stream_mgr_t *self, uint32_t uid);
void data_stream_mgr_on_timer(data_stream_mgr_t *self, kosu_ts_t now);

/* Received messages; the payloads are taken over (moved or freed). */
void data_stream_mgr_on_message(data_stream_mgr_t *self, PStreamMessage *msg, kosu_ts_t now);
void data_stream_mgr_on_sync(data_stream_mgr_t *self, const PStreamMessageSync *sync,
                             kosu_ts_t now);
void data_stream_mgr_on_nak(data_stream_mgr_t *self, const PStreamMessageNak *nak, kosu_ts_t now);

/* Edge-server uri handlers (server type 1): unmarshal, then hand to the channel's manager. */
void handle_PStreamMessage_packet(struct rtc_channel *ch, const kosu_sk_addr_t *from,
                                  kosu_psb_t *psb, const kosu_ts_t *now_p);
void handle_PStreamMessageUnreliable_packet(struct rtc_channel *ch, const kosu_sk_addr_t *from,
                                            kosu_psb_t *psb, const kosu_ts_t *now_p);
void handle_PStreamMessageRexferred_packet(struct rtc_channel *ch, const kosu_sk_addr_t *from,
                                           kosu_psb_t *psb, const kosu_ts_t *now_p);
void handle_PStreamMessageSync_packet(struct rtc_channel *ch, const kosu_sk_addr_t *from,
                                      kosu_psb_t *psb, const kosu_ts_t *now_p);
void handle_PStreamMessageNak_packet(struct rtc_channel *ch, const kosu_sk_addr_t *from,
                                     kosu_psb_t *psb, const kosu_ts_t *now_p);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_RTC_DATA_STREAM_H */
