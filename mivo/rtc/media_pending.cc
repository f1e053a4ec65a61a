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

// FEC ratio.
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
void webrtc_user_send_video_rexfer_req(webrtc_video_cache_t *, const kosu_ts_t *) {
  MEDIA_NOT_BUILT();
}
void webrtc_video_cache_check_deliver(webrtc_video_cache_t *, const kosu_ts_t *) {}

// Send paths and message handlers.
void ControlHandler_OnNetworkChanged(rtc_channel_t *, uint32_t, uint8_t) { MEDIA_NOT_BUILT(); }
