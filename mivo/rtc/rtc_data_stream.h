/*
 * rtc_data_stream.h: a channel's side of its data-stream engine: the engine on the
 * channel's table, its timer, and the edge-server uri handlers of stream messages.
 *
 * Service thread only; nothing is locked.
 */
#ifndef MIVO_RTC_DATA_STREAM_H
#define MIVO_RTC_DATA_STREAM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "data_stream_engine.h"
#include "kosu_psb.h"
#include "kosu_socket.h"
#include "kosu_time.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtc_channel;
struct data_stream_mgr;
typedef struct data_stream_mgr data_stream_mgr_t;

/* The engine on the channel's table, its 50 ms timer registered on the channel's timer proxy
 * manager; NULL on failure. */
data_stream_mgr_t *data_stream_mgr_create(struct rtc_channel *ch);
/* Without a timer, on another table: the owner runs the engine's timer itself. */
data_stream_mgr_t *data_stream_mgr_create_with_ops(const data_stream_ops_t *ops, void *ctx);
/* Unregisters the timer, then destroys the engine. */
void data_stream_mgr_destroy(data_stream_mgr_t *self);
/* The engine's calls at the service clock's now (see data_stream_engine.h). */
int data_stream_mgr_create_stream(data_stream_mgr_t *self, int *stream_id, bool reliable,
                                  bool ordered);
int data_stream_mgr_send_msg(data_stream_mgr_t *self, int stream_id, const char *data,
                             size_t length);
void data_stream_mgr_on_peer_offline(data_stream_mgr_t *self, uint32_t uid);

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
