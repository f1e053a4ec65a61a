/*
 * media_handlers.h: the media pipeline's handlers of received edge-server and peer messages,
 * its send paths for audio packets and retransmission requests, and the channel's reaction
 * to a new bandwidth estimate. Built by the media pipeline; until then each handler logs
 * and drops its message (media_pending.cc).
 */
#ifndef MEDIA_HANDLERS_H
#define MEDIA_HANDLERS_H

#include <stdbool.h>
#include <stdint.h>

#include "audio_stream.h"
#include "kosu_socket.h"
#include "kosu_time.h"
#include "rtc_service.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Messages of the network catalogue. */
struct PAudioData_v2;
struct PAudioData_v3;
struct PAudioRexferReq_v2;
struct PAudioRexferReq_v3;

void rtc_send_audio_packet(rtc_channel_t *ch, audio_packet *pkt, const kosu_ts_t *now);
void rtc_send_audio_rexfer_req(rtc_channel_t *ch, rtc_user_t *user, const kosu_ts_t *now_p);

#define MEDIA_HANDLER_DECL(msg)                                                   \
  void handle_##msg(rtc_channel_t *ch, const kosu_sk_addr_t *from, struct msg *m, \
                    const kosu_ts_t *now_p)
MEDIA_HANDLER_DECL(PAudioData_v2);
MEDIA_HANDLER_DECL(PAudioData_v3);
/* The resends share the data messages' layouts. */
void handle_PAudioRexferRes_v2(rtc_channel_t *ch, const kosu_sk_addr_t *from,
                               struct PAudioData_v2 *m, const kosu_ts_t *now_p);
void handle_PAudioRexferRes_v4(rtc_channel_t *ch, const kosu_sk_addr_t *from,
                               struct PAudioData_v3 *m, const kosu_ts_t *now_p);
MEDIA_HANDLER_DECL(PAudioRexferReq_v2);
MEDIA_HANDLER_DECL(PAudioRexferReq_v3);
#undef MEDIA_HANDLER_DECL

#ifdef __cplusplus
}
#endif

#endif /* MEDIA_HANDLERS_H */
