/*
 * rtc_channel_video.h: the channel's video messages (typed handlers and the edge-server
 * dispatch entries that read them from the buffer) and its video streams, bound to the
 * channel's table of calls. Service thread only.
 */
#ifndef RTC_CHANNEL_VIDEO_H
#define RTC_CHANNEL_VIDEO_H

#include <stdint.h>

#include "kosu_psb.h"
#include "kosu_socket.h"
#include "kosu_time.h"
#include "rtc_service.h"
#include "video_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rtc_user rtc_user_t;
struct PVideoData4;
struct PVideo4RexferRes;
struct PVideoRexferReq4;
struct PVideoSwitchStreamReq;
struct PZeltuRTCPToClient;
struct PVideoRtcpFeedback;

/* The channel's sending stream stream_id (0 or 1), made when missing and create is set. */
user_video_stream *video_streams_get_local(rtc_channel_t *ch, uint8_t stream_id, int create);
/* The receiving stream stream_id of a remote user, made when missing and create is set. */
user_video_stream *rtc_user_video_stream(rtc_channel_t *ch, rtc_user_t *user, uint8_t stream_id,
                                         int create);

/* One retransmission answer to the stream's peers; the bytes sent, or <= 0. Each one sent counts
 * a packet and its payload bytes in the channel's usage record. */
int channel_send_PVideo4RexferRes_to_peers(rtc_channel_t *ch, const struct PVideo4RexferRes *res);

#define VIDEO_HANDLER_DECL(msg)                                                   \
  void handle_##msg(rtc_channel_t *ch, const kosu_sk_addr_t *from, struct msg *m, \
                    const kosu_ts_t *now_p)
VIDEO_HANDLER_DECL(PVideoData4);
VIDEO_HANDLER_DECL(PVideo4RexferRes);
VIDEO_HANDLER_DECL(PVideoRexferReq4);
VIDEO_HANDLER_DECL(PVideoSwitchStreamReq);
VIDEO_HANDLER_DECL(PZeltuRTCPToClient);
VIDEO_HANDLER_DECL(PVideoRtcpFeedback);
#undef VIDEO_HANDLER_DECL

/* PVideoRtcpFeedback's entry is the channel's (rtc_channel_dek.h): it keeps the reliable-data
 * kind for the sessions. */
#define VIDEO_PSB_HANDLER_DECL(msg)                                                          \
  void handle_##msg##_packet(rtc_channel_t *ch, const kosu_sk_addr_t *from, kosu_psb_t *psb, \
                             const kosu_ts_t *now_p)
VIDEO_PSB_HANDLER_DECL(PVideoData4);
VIDEO_PSB_HANDLER_DECL(PVideo4RexferRes);
VIDEO_PSB_HANDLER_DECL(PVideoRexferReq4);
VIDEO_PSB_HANDLER_DECL(PZeltuRTCPToClient);
VIDEO_PSB_HANDLER_DECL(PVideoSwitchStreamReq);
#undef VIDEO_PSB_HANDLER_DECL

#ifdef __cplusplus
}
#endif

#endif /* RTC_CHANNEL_VIDEO_H */
