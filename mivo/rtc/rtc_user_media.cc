// A remote user's video streams pulled together, and the coding delay of the audio codecs.
// Service thread.
#include "rtc_service.h"
#include "rtc_user.h"
#include "video_receive.h"
#include "video_stream.h"

namespace {

// Inner codec and its coding delay; the last row ends the table (it matches nothing).
struct codec_delay {
  int inner;
  int ms;
};
constexpr codec_delay kCodecDelays[] = {{120, 20}, {121, 20}, {122, 20}, {79, 330},
                                        {78, 220}, {73, 160}, {72, 160}, {77, 160},
                                        {75, 160}, {74, 120}, {80, 60},  {0, -1}};

}  // namespace

extern "C" {

int rtc_audio_codec_delay_ms(uint8_t inner) {
  // The walk stops at the end row: µ-law (inner 0) has no coding delay of its own.
  for (const codec_delay &d : kCodecDelays) {
    if (d.ms < 0) break;
    if (d.inner == inner) return d.ms;
  }
  return 0;
}

void rtc_user_check_video_streams_queued_packets(rtc_channel_t *ch, rtc_user_t *user,
                                                 const kosu_ts_t *now_p) {
  if (!ch || !user || !now_p) return;
  for (user_video_stream *s : user->video_streams) {
    if (!s) continue;
    const uint32_t dropped = s->n_frames_dropped;
    video_stream_pull(s, *now_p);
    if (ch->service)
      ch->service->stat.n_video_frames_recent_dropped_recent += s->n_frames_dropped - dropped;
  }
}

}  // extern "C"
