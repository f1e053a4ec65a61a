/*
 * rtc_audio.h: the audio messages of a channel: the received-message entry points the
 * edge-server dispatch calls, the common receive path and the resend-answer limits.
 * The typed handlers and the send paths are declared in media_handlers.h.
 */
#ifndef RTC_AUDIO_H
#define RTC_AUDIO_H

#include <stdbool.h>
#include <stdint.h>

#include "kosu_marshalling.h"
#include "kosu_psb.h"
#include "kosu_socket.h"
#include "kosu_time.h"
#include "rtc_service.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Most numbers one resend request asks for, and answers served per requester and second. */
#define RTC_AUDIO_REXFER_REQ_MAX 101
#define RTC_AUDIO_REXFER_ANSWERS_PER_SEC 250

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

#endif /* RTC_AUDIO_H */
