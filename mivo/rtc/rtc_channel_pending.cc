// Failing stand-ins for the channel and signalling calls the service makes, until the
// channel layer exists. Each logs and reports failure; none pretends to have worked.
#include "kosu_mm.h"
#include "rtc_channel.h"
#include "rtc_log.h"
#include "rtc_user.h"

// Gives the service something to link against: a call logs its own name at error level and does
// nothing else. The void calls leave the caller without a sign of failure except the log, while
// the two send calls also return -1. Arguments are not read, so no state changes and no pointer is
// followed.
#define CHANNEL_NOT_BUILT(what) RTC_LOG(LM_SRV, RTC_LOG_ERROR, "%s: channel layer not built\n", what)

void channel_mute_local_audio(rtc_channel_t *, bool) { CHANNEL_NOT_BUILT("channel_mute_local_audio"); }
void channel_mute_local_video(rtc_channel_t *, bool) { CHANNEL_NOT_BUILT("channel_mute_local_video"); }
void channel_mute_remote_audio(rtc_channel_t *, uint32_t, bool) {
  CHANNEL_NOT_BUILT("channel_mute_remote_audio");
}
void channel_mute_remote_video(rtc_channel_t *, uint32_t, bool) {
  CHANNEL_NOT_BUILT("channel_mute_remote_video");
}
void channel_reset_fec_ratio(rtc_channel_t *) { CHANNEL_NOT_BUILT("channel_reset_fec_ratio"); }
void channel_request_video_key_frame(rtc_channel_t *, uint32_t, video_stream_type_e) {
  CHANNEL_NOT_BUILT("channel_request_video_key_frame");
}
// The frame is neither copied nor freed here, so it stays with the caller after the -1.
int channel_send_audio_frame(rtc_channel_t *, audio_data_type_e, kosu_dynamic_bytes_t *, int, int,
                             kosu_ts_t, const kosu_ts_t *) {
  CHANNEL_NOT_BUILT("channel_send_audio_frame");
  return -1;
}
// As for audio, buffer, frame info and packet are left untouched on failure.
int channel_send_video_frame(rtc_channel_t *, kosu_dynamic_bytes_t *, uint32_t,
                             struct rtc_video_snd_frm_info *, struct RtpPacket *,
                             const kosu_ts_t *) {
  CHANNEL_NOT_BUILT("channel_send_video_frame");
  return -1;
}
