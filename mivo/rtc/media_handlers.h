/*
 * media_handlers.h: the media pipeline's handlers of received edge-server and peer messages,
 * its send paths for audio packets and retransmission requests, and the channel's reaction
 * to a new bandwidth estimate: the audio ones in audio/rtc_audio.cc, the video ones in
 * video_stream/video_messages.cc.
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
struct PVideoData4;
struct PVideo4RexferRes;
struct PVideoRexferReq4;
struct PVideoSwitchStreamReq;
struct PZeltuRTCPToClient;
struct PVideoRtcpFeedback;

struct user_video_stream;
/* Video receive steps shared with the reorder cache. */
void rtc_video_add_packet(struct user_video_stream *stream, struct PVideoData4 *video,
                          bool is_original, bool is_key_frame, const kosu_ts_t *now_p);
void rtc_video_do_send_intra_request(struct user_video_stream *stream);
/* Back to waiting for a key frame unless already waiting. */
void rtc_video_stream_reset_state(struct user_video_stream *stream, const kosu_ts_t *now_p);
/* One retransmission request for seqs to the stream's sender. */
void rtc_video_send_rexfer_list(struct user_video_stream *stream, const uint16_t *seqs, uint32_t n,
                                const kosu_ts_t *now_p);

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
MEDIA_HANDLER_DECL(PVideoData4);
MEDIA_HANDLER_DECL(PVideo4RexferRes);
MEDIA_HANDLER_DECL(PVideoRexferReq4);
MEDIA_HANDLER_DECL(PVideoSwitchStreamReq);
MEDIA_HANDLER_DECL(PZeltuRTCPToClient);
MEDIA_HANDLER_DECL(PVideoRtcpFeedback);
#undef MEDIA_HANDLER_DECL

#ifdef __cplusplus
}
#endif

#endif /* MEDIA_HANDLERS_H */
