/*
 * rtc_channel_audio.h: the audio messages of a channel (typed handlers and the edge-server
 * dispatch entries that read them from the buffer), its send paths for audio frames and
 * resend requests, and its audio streams, bound to the channel's table of calls. Service
 * thread only.
 */
#ifndef RTC_CHANNEL_AUDIO_H
#define RTC_CHANNEL_AUDIO_H

#include <stdbool.h>
#include <stdint.h>

#include "audio_receive.h"
#include "audio_stream.h"
#include "kosu_marshalling.h"
#include "kosu_psb.h"
#include "kosu_socket.h"
#include "kosu_time.h"
#include "rtc_service.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rtc_user rtc_user_t;
struct PAudioData_v2;
struct PAudioData_v3;
struct PAudioRexferReq_v2;
struct PAudioRexferReq_v3;

/* Answers to resend requests served per requester and second. */
#define RTC_AUDIO_REXFER_ANSWERS_PER_SEC 250

/* The channel's own stream (user NULL) or a remote user's, bound to the channel. */
void channel_audio_stream_init(rtc_channel_t *ch, user_audio_stream *stream, rtc_user_t *user);
/* The user's receiving stream, made (with create) when it has none; NULL without one. */
user_audio_stream *rtc_user_audio_stream(rtc_channel_t *ch, rtc_user_t *user, int create);
/* Frees the user's receiving stream; it has none after. */
void rtc_user_free_audio_stream(rtc_user_t *user);

void rtc_send_audio_packet(rtc_channel_t *ch, audio_packet *pkt, const kosu_ts_t *now);
/* The resend request due now for the user's lost frames (v3 on the direct path, else v2). */
void rtc_send_audio_rexfer_req(rtc_channel_t *ch, rtc_user_t *user, const kosu_ts_t *now_p);

#define AUDIO_HANDLER_DECL(msg)                                                   \
  void handle_##msg(rtc_channel_t *ch, const kosu_sk_addr_t *from, struct msg *m, \
                    const kosu_ts_t *now_p)
AUDIO_HANDLER_DECL(PAudioData_v2);
AUDIO_HANDLER_DECL(PAudioData_v3);
AUDIO_HANDLER_DECL(PAudioRexferReq_v2);
AUDIO_HANDLER_DECL(PAudioRexferReq_v3);
#undef AUDIO_HANDLER_DECL
/* The resends share the data messages' layouts. */
void handle_PAudioRexferRes_v2(rtc_channel_t *ch, const kosu_sk_addr_t *from,
                               struct PAudioData_v2 *m, const kosu_ts_t *now_p);
void handle_PAudioRexferRes_v4(rtc_channel_t *ch, const kosu_sk_addr_t *from,
                               struct PAudioData_v3 *m, const kosu_ts_t *now_p);

void handle_PAudioData_v2_packet(rtc_channel_t *ch, const kosu_sk_addr_t *from, kosu_psb_t *psb,
                                 const kosu_ts_t *now_p);
void handle_PAudioData_v3_packet(rtc_channel_t *ch, const kosu_sk_addr_t *from, kosu_psb_t *psb,
                                 const kosu_ts_t *now_p);
void handle_PAudioRexferRes_v2_packet(rtc_channel_t *ch, const kosu_sk_addr_t *from,
                                      kosu_psb_t *psb, const kosu_ts_t *now_p);
void handle_PAudioRexferRes_v4_packet(rtc_channel_t *ch, const kosu_sk_addr_t *from,
                                      kosu_psb_t *psb, const kosu_ts_t *now_p);
void handle_PAudioRexferReq_v2_packet(rtc_channel_t *ch, const kosu_sk_addr_t *from,
                                      kosu_psb_t *psb, const kosu_ts_t *now_p);
void handle_PAudioRexferReq_v3_packet(rtc_channel_t *ch, const kosu_sk_addr_t *from,
                                      kosu_psb_t *psb, const kosu_ts_t *now_p);

#ifdef __cplusplus
}
#endif

#endif /* RTC_CHANNEL_AUDIO_H */
