// Failing stand-ins for the media pipeline until it exists: nothing is encoded, decoded,
// stored, sent or created; each call that would act logs so and returns its failure value
// (NULL, -1, false, 254 for an unknown codec). The media pipeline replaces this file.
#include "audio/audio_codec.h"
#include "audio/audio_stream.h"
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

// Downlink echo processing.
audio_downlink_3a_t *audio_downlink_3a_create(rtc_channel_t *, rtc_channel_options_t *) {
  MEDIA_FAIL(nullptr);
}
int audio_downlink_3a_destroy(audio_downlink_3a_t *) { return -1; }
int audio_downlink_3a_encode(audio_downlink_3a_t *, kosu_dynamic_bytes_t *, int, int) {
  MEDIA_FAIL(-1);
}
void audio_downlink_3a_stereo_2_mono_process(uint8_t *, size_t *, uint8_t) { MEDIA_NOT_BUILT(); }


// Pacer.
video_paced_sender_t *video_paced_sender_create(video_paced_send_f, void *, uint32_t) {
  MEDIA_FAIL(nullptr);
}
void video_paced_sender_destroy(video_paced_sender_t *) {}
void video_paced_sender_send(video_paced_sender_t *, const kosu_ts_t *) { MEDIA_NOT_BUILT(); }
uint8_t video_paced_sender_income_frame(video_paced_sender_t *, kosu_dynamic_bytes_t *, uint16_t,
                                        rtc_video_snd_frm_info_t *, const kosu_ts_t *) {
  MEDIA_FAIL(0);
}
void video_paced_sender_get_statistics(video_paced_sender_t *, paced_sender_stats_t *out) {
  if (out) out->avg_delay = 0;
  MEDIA_NOT_BUILT();
}
void video_paced_sender_get_video_frame_stats(video_paced_sender_t *, uint32_t *uplink_ms) {
  if (uplink_ms) *uplink_ms = 0;
  MEDIA_NOT_BUILT();
}

// Video streams.

// Send paths and message handlers.
void rtc_send_audio_packet(rtc_channel_t *, audio_packet *, const kosu_ts_t *) {
  MEDIA_NOT_BUILT();
}
// Called from every remote user's 20 ms timer: quietly nothing to do.
void rtc_send_audio_rexfer_req(rtc_channel_t *, rtc_user_t *, const kosu_ts_t *) {}
void rtc_user_check_audio_stream_queued_packets(rtc_channel_t *, rtc_user_t *,
                                                const kosu_ts_t *) {}
void rtc_user_get_audio_frame_from_jitter(rtc_channel_t *, rtc_user_t *, const kosu_ts_t *) {}
void rtc_user_check_video_streams_queued_packets(rtc_channel_t *, rtc_user_t *,
                                                 const kosu_ts_t *) {}

#define MEDIA_HANDLER_NOT_BUILT(msg)                                                       \
  void handle_##msg(rtc_channel_t *, const kosu_sk_addr_t *, struct msg *, const kosu_ts_t *) { \
    MEDIA_NOT_BUILT();                                                                     \
  }
MEDIA_HANDLER_NOT_BUILT(PAudioData_v2)
MEDIA_HANDLER_NOT_BUILT(PAudioData_v3)
MEDIA_HANDLER_NOT_BUILT(PAudioRexferRes_v2)
MEDIA_HANDLER_NOT_BUILT(PAudioRexferRes_v4)
MEDIA_HANDLER_NOT_BUILT(PAudioRexferReq_v2)
MEDIA_HANDLER_NOT_BUILT(PAudioRexferReq_v3)
