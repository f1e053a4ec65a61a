/*
 * video_messages.h: the edge-server dispatch entries of the video messages: each reads its
 * message from the buffer and hands it to its handler (media_handlers.h).
 */
#ifndef VIDEO_MESSAGES_H
#define VIDEO_MESSAGES_H

#include "kosu_psb.h"
#include "kosu_socket.h"
#include "kosu_time.h"
#include "rtc_service.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VIDEO_PSB_HANDLER_DECL(msg)                                                          \
  void handle_##msg##_packet(rtc_channel_t *ch, const kosu_sk_addr_t *from, kosu_psb_t *psb, \
                             const kosu_ts_t *now_p)
VIDEO_PSB_HANDLER_DECL(PVideoData4);
VIDEO_PSB_HANDLER_DECL(PVideo4RexferRes);
VIDEO_PSB_HANDLER_DECL(PVideoRexferReq4);
VIDEO_PSB_HANDLER_DECL(PVideoRtcpFeedback);
VIDEO_PSB_HANDLER_DECL(PZeltuRTCPToClient);
VIDEO_PSB_HANDLER_DECL(PVideoSwitchStreamReq);
#undef VIDEO_PSB_HANDLER_DECL

#ifdef __cplusplus
}
#endif

#endif /* VIDEO_MESSAGES_H */
