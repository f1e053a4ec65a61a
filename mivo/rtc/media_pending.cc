// Failing stand-ins for the media pipeline until it exists: nothing is encoded, decoded,
// stored, sent or created; each call that would act logs so and returns its failure value
// (NULL, -1, false, 254 for an unknown codec). The media pipeline replaces this file.
#include "audio/audio_codec.h"
#include "audio/audio_stream.h"
#include "congestion_controller/send_side_congestion_controller.h"
#include "media_handlers.h"
#include "pacer.h"
#include "recv_analyzer.h"
#include "rsfec/rsfec.h"
#include "rtc_log.h"
#include "rtp_packet.h"
#include "rtc_user.h"
#include "video_stream.h"

#define MEDIA_NOT_BUILT() RTC_LOG(LM_CODEC, RTC_LOG_ERROR, "media pipeline not built\n")
#define MEDIA_FAIL(ret) \
  do {                  \
    MEDIA_NOT_BUILT();  \
    return ret;         \
  } while (0)

// Frame regrouping.
uint8_t *video_frame_regroup_pkts(struct video_frame *, PACKETIZER_TYPE, size_t *size) {
  if (size) *size = 0;
  MEDIA_FAIL(nullptr);
}

// FEC.
int FecDecode(struct video_frame *, struct video_frame *) { MEDIA_FAIL(0); }
uint32_t GetMediaTargetBps(uint32_t, uint8_t) { MEDIA_FAIL(0); }

// Congestion control.
SendSideCongestionController *SendSideCongestionController_Create(
    SendSideCongestionControllerConfig *) {
  MEDIA_FAIL(nullptr);
}
void SendSideCongestionController_Destroy(SendSideCongestionController *) {}
void SendSideCongestionController_Reset(SendSideCongestionController *) { MEDIA_NOT_BUILT(); }
void SendSideCongestionController_SetBweBitrates(SendSideCongestionController *, int, int, int) {
  MEDIA_NOT_BUILT();
}
void SendSideCongestionController_OnBexNetworkParametersReceived(SendSideCongestionController *,
                                                                 int64_t, uint32_t, float) {
  MEDIA_NOT_BUILT();
}
void SendSideCongestionController_RemoveUser(SendSideCongestionController *, uint32_t) {
  MEDIA_NOT_BUILT();
}
void SendSideCongestionController_OnSentFrame(SendSideCongestionController *, SentFrame) {
  MEDIA_NOT_BUILT();
}
void SendSideCongestionController_OnSentPacket(SendSideCongestionController *, SentPacket) {
  MEDIA_NOT_BUILT();
}

// Video streams.
void video_stream_send_goodbad_pic(user_video_stream_t *, struct video_frame *, bool,
                                   const kosu_ts_t *) {
  MEDIA_NOT_BUILT();
}
void video_stream_check_send_goodbad_pic(user_video_stream *, const kosu_ts_t *) {
  MEDIA_NOT_BUILT();
}
user_video_stream *video_streams_get_local(rtc_channel_t *, uint8_t, int) { MEDIA_FAIL(nullptr); }
user_video_stream *video_streams_get(rtc_channel_t *, rtc_user *, user_video_stream **, uint8_t,
                                     int) {
  MEDIA_FAIL(nullptr);
}
void video_streams_cleanup(user_video_stream *[2], bool) {}
void video_stream_reset(user_video_stream *, bool) {}
video_frame *video_stream_insert_video_packet(user_video_stream *, struct PVideoData4 *, int,
                                              const kosu_ts_t *) {
  MEDIA_FAIL(nullptr);
}
int video_stream_remove_frame(user_video_stream *, video_frame *) { MEDIA_FAIL(-1); }
void video_stream_delete_frame(user_video_stream *, video_frame *) { MEDIA_NOT_BUILT(); }
video_frame *video_frames_q_get_min_seq_frame(rtc_video_frames_t *) { return nullptr; }
void video_frame_parse_payload(const video_frame *, video_frame *) { MEDIA_NOT_BUILT(); }
void rtc_video_send_intra_request(user_video_stream *, const kosu_ts_t *) { MEDIA_NOT_BUILT(); }
void rtc_user_send_video_rexfer_req(rtc_channel_t *, rtc_user_t *, user_video_stream *,
                                    const kosu_ts_t *) {
  MEDIA_NOT_BUILT();
}
void webrtc_user_send_video_rexfer_req(webrtc_video_cache_t *, const kosu_ts_t *) {
  MEDIA_NOT_BUILT();
}
void webrtc_video_cache_check_deliver(webrtc_video_cache_t *, const kosu_ts_t *) {}

// Send paths and message handlers.
void rtc_user_check_video_streams_queued_packets(rtc_channel_t *, rtc_user_t *,
                                                 const kosu_ts_t *) {}
void ControlHandler_OnNetworkChanged(rtc_channel_t *, uint32_t, uint8_t) { MEDIA_NOT_BUILT(); }

#define MEDIA_HANDLER_NOT_BUILT(msg)                                                       \
  void handle_##msg(rtc_channel_t *, const kosu_sk_addr_t *, struct msg *, const kosu_ts_t *) { \
    MEDIA_NOT_BUILT();                                                                     \
  }
MEDIA_HANDLER_NOT_BUILT(PVideoData4)
MEDIA_HANDLER_NOT_BUILT(PVideo4RexferRes)
MEDIA_HANDLER_NOT_BUILT(PVideoRexferReq4)
MEDIA_HANDLER_NOT_BUILT(PVideoSwitchStreamReq)
MEDIA_HANDLER_NOT_BUILT(PZeltuRTCPToClient)
MEDIA_HANDLER_NOT_BUILT(PVideoRtcpFeedback)
