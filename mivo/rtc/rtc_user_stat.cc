// A remote user's receive statistics: its 6-second and 2-second entries of the channel
// snapshot, and audio freeze counting at each hand-over.
#include <stdlib.h>
#include <string.h>

#include "audio_stream.h"
#include "rdt_session.h"
#include "rtc_channel.h"
#include "rtc_log.h"
#include "rtc_statistic.h"
#include "rtc_user.h"
#include "video_stream.h"

namespace {

// What a user without an audio stream reads as.
const user_audio_stream kNoAudio = {};

// A gap above 80 and up to 200 ms falls in the 80 ms class and a longer one in the 200 ms class,
// so one gap is not counted in both.
constexpr uint32_t kFreeze80Ms = 80;
constexpr uint32_t kFreeze200Ms = 200;
// The most one gap adds to the 200 ms total in a single call. The gap is measured from the last
// hand-over each time, so without the cap a long silence would add its whole length again at each
// snapshot.
constexpr uint32_t kFreezeCapMs = 2000;

// Bytes of a 6-second period in kbit/s, saturated to the 16-bit field.
uint16_t kbps_6s(uint64_t bytes) {
  // Bits divided by the period's 6000 ms are kbit/s, rounded down: 750000 bytes give 1000, and
  // fewer than 750 bytes give 0.
  const uint64_t k = bytes * 8 / 6000;
  return (uint16_t)(k > UINT16_MAX ? UINT16_MAX : k);
}
// Bytes of one second in kbit/s.
uint16_t kbps_1s(uint64_t bytes) {
  // Bits per 1000 ms, rounded down: 125 bytes give 1 kbit/s.
  const uint64_t k = bytes * 8 / 1000;
  return (uint16_t)(k > UINT16_MAX ? UINT16_MAX : k);
}
// A bare cast would wrap, turning 65536 into 0; here it reads 65535.
uint16_t sat16(uint64_t v) { return (uint16_t)(v > UINT16_MAX ? UINT16_MAX : v); }
// The larger value is put first, so the unsigned result cannot wrap to a huge number when a total
// has gone down.
uint32_t absdiff(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// Starts the next 6-second period. The byte totals in xfer keep growing and only their base moves
// up to them; the other counters hold one period and go back to zero. The 1-second base is left
// alone, so the two measurements do not disturb each other.
void reset_audio_period(audio_stream_stat_t *st) {
  st->xfer_6s_base = st->xfer;
  st->n_xfer_frames = 0;
  st->n_overlapped_frames = 0;
  st->n_frames_to_user = 0;
  st->n_bytes_to_user = 0;
  st->n_retrans_sent = st->n_retrans_recv = 0;
  st->n_retrans_req_sent = st->n_retrans_req_recv = 0;
  st->pkt_bytes_max = 0;
}

// The video counterpart of reset_audio_period. The byte totals are direct fields of the stat here,
// so each is copied into the base by name; a new total needs its own line, or its rate would cover
// more than one period.
void reset_video_period(video_stream_stat_t *st) {
  st->xfer_6s_base.n_xfer_input_bytes = st->n_xfer_input_bytes;
  st->xfer_6s_base.n_xfer_bytes = st->n_xfer_bytes;
  st->xfer_6s_base.n_xfer_origin_bytes = st->n_xfer_origin_bytes;
  st->xfer_6s_base.n_xfer_origin_med_bytes = st->n_xfer_origin_med_bytes;
  st->xfer_6s_base.n_xfer_origin_fec_bytes = st->n_xfer_origin_fec_bytes;
  st->xfer_6s_base.n_xfer_retran_bytes = st->n_xfer_retran_bytes;
  st->n_xfer_frames = st->n_key_frame = st->n_key_req_sent = st->n_key_req_recv = 0;
  st->n_retrans_sent = st->n_retrans_recv = st->n_retrans_req_sent = st->n_retrans_req_recv = 0;
  st->n_overlapped_frames = st->n_frames_to_user = st->n_k_frames_to_user = 0;
  st->n_bytes_to_user = 0;
  st->n_fec_recovered_frames = st->media_pkg_num = st->fec_pkg_num = st->pkt_bytes_max = 0;
}

// Fills the audio entry from what was counted since the last call, then opens a new period. Calls
// are expected 6 seconds apart, since the divisors are fixed.
void rtc_audio_statistic(user_audio_stream *s, rtc_user_stat_t *stat, kosu_ts_t now) {
  audio_stream_stat_t *st = &s->stat;
  rtc_user_stream_stat_t *a = &stat->audio;
  a->stream_id = 0;
  a->codec = s->codec;
  a->kbps = kbps_6s(st->xfer.n_xfer_bytes - st->xfer_6s_base.n_xfer_bytes);
  // Below 750 bytes the rate is 0 and the remaining fields keep what the caller had put in them.
  if (a->kbps != 0) {
    a->kbps_origin = kbps_6s(st->xfer.n_xfer_origin_bytes - st->xfer_6s_base.n_xfer_origin_bytes);
    a->kbps_retran = kbps_6s(st->xfer.n_xfer_retran_bytes - st->xfer_6s_base.n_xfer_retran_bytes);
    // Frames per second over the 6-second period: 300 frames give 50.
    a->n_recv_frames_rate = sat16(st->n_xfer_frames / 6);
    s->frame_rate = a->n_recv_frames_rate;
    a->n_buf_frames = s->audio_frames_q.count;
    if (audio_packet *old = audio_frames_q_get_min_seq_packet(&s->audio_frames_q)) {
      // Age of the queued packet with the lowest sequence number; a queue time that is not before
      // now counts as 0 rather than wrapping.
      a->ms_buf_queued = sat16(now > old->queued_ts ? now - old->queued_ts : 0);
      // The difference is taken modulo 65536 and then read as signed, so it survives a sequence
      // wrap: frm_seq 2 against a queued 65534 gives 4.
      a->pkt_seq_offset = (int16_t)(uint16_t)(s->frm_seq - old->seq);
    }
    a->n_frames_tu = sat16(st->n_frames_to_user);
    // Jitter, loss and the clock ratio describe what was handed to the user, so they are filled in
    // only when something was handed over in this period.
    if (a->n_frames_tu != 0) {
      a->kbps_tu = kbps_6s(st->n_bytes_to_user);
      a->jitter_tu = s->jitter_calculator.j;
      a->percent_lost_tu = seq_lost_calculator_analyze(&s->lost_calculator);
      a->local_remote_ts_ratio_tu = s->latest_local_remote_ts_ratio;
    }
    a->n_retrans_received = sat16(st->n_retrans_recv);
    a->n_retrans_req_sent = sat16(st->n_retrans_req_sent);
    a->n_overlapped_frames = sat16(st->n_overlapped_frames);
    // One maximum is shared by audio and video: each stream can raise it and none lowers it.
    if (st->pkt_bytes_max > stat->n_rcv_pkt_bytes_max)
      stat->n_rcv_pkt_bytes_max = sat16(st->pkt_bytes_max);
  }
  // Runs for a quiet period too, so its few bytes are dropped instead of being added to the next
  // period's rate.
  reset_audio_period(st);
}

// Writes one entry for each stream that received bytes in the period, packed without gaps, so an
// entry's index is not the stream's slot; stream_id tells them apart. It reads stat->audio, which
// must be filled first.
void rtc_video_statistic(rtc_user_t *user, rtc_user_stat_t *stat, kosu_ts_t now) {
  stat->n_video_streams = 0;
  const user_audio_stream *as = user->audio_stream ? user->audio_stream : &kNoAudio;
  for (user_video_stream *s : user->video_streams) {
    if (!s) continue;
    video_stream_stat_t *st = &s->stat;
    const xfer_stat_t &b = st->xfer_6s_base;
    // Tests bytes and not the rounded rate, so a stream with a few bytes still gets an entry with
    // kbps 0. A skipped stream also keeps its period counters and base.
    if (st->n_xfer_bytes - b.n_xfer_bytes == 0) continue;
    rtc_user_video_stat_t *v = &stat->video[stat->n_video_streams];
    rtc_user_stream_stat_t *vb = &v->base;
    vb->kbps = kbps_6s(st->n_xfer_bytes - b.n_xfer_bytes);
    vb->kbps_origin = kbps_6s(st->n_xfer_origin_bytes - b.n_xfer_origin_bytes);
    vb->kbps_origin_med = kbps_6s(st->n_xfer_origin_med_bytes - b.n_xfer_origin_med_bytes);
    vb->kbps_origin_fec = kbps_6s(st->n_xfer_origin_fec_bytes - b.n_xfer_origin_fec_bytes);
    vb->kbps_retran = kbps_6s(st->n_xfer_retran_bytes - b.n_xfer_retran_bytes);
    vb->n_recv_frames_rate = st->n_xfer_frames / 6;
    s->frame_rate = vb->n_recv_frames_rate;
    vb->n_buf_frames = s->video_frames_q.count;
    if (video_frame *old = video_frames_q_get_min_seq_frame(&s->video_frames_q)) {
      vb->ms_buf_queued = sat16(now > old->queued_ts ? now - old->queued_ts : 0);
      // Sequence number of the frame's last packet, wrapped to 16 bits: first 65530 with 10
      // packets ends at 3.
      const uint16_t last = (uint16_t)(old->first_pkt_seq + old->n_pkts_total - 1);
      // Signed distance modulo 65536 from that last packet to the stream's current pkt_seq.
      vb->pkt_seq_offset = (int16_t)(uint16_t)(s->pkt_seq - last);
    }
    vb->n_frames_tu = st->n_frames_to_user;
    if (vb->n_frames_tu != 0) {
      vb->kbps_tu = kbps_6s(st->n_bytes_to_user);
      vb->jitter_tu = s->jitter_calculator.j;
      if (s->lost_calculator) vb->percent_lost_tu = seq_lost_calculator_analyze(s->lost_calculator);
      v->n_k_to_user = st->n_k_frames_to_user;
      if (s->last_to_user_at != 0) vb->local_remote_ts_ratio_tu = s->latest_local_remote_ts_ratio;
    }
    vb->percent_loss_raw = st->percent_loss_raw;
    vb->percent_lost_after_arq = st->percent_lost_after_arq;
    vb->percent_lost_after_fec = st->percent_lost_after_fec;
    vb->n_retrans_received = st->n_retrans_recv;
    vb->n_retrans_req_sent = st->n_retrans_req_sent;
    v->n_k_received = st->n_key_frame;
    v->n_k_req_sent = st->n_key_req_sent;
    // Needs both kinds handed to the user in this period, otherwise one of the timestamps would be
    // stale. The result is positive when the audio timestamp is the later one: audio 5040 and
    // video 5000 give 40.
    if (stat->audio.kbps != 0 && stat->audio.n_frames_tu != 0 && vb->n_frames_tu != 0)
      v->ms_ahead_audio = (int16_t)(uint16_t)(as->last_to_user_ts - s->last_to_user_ts);
    vb->n_overlapped_frames = st->n_overlapped_frames;
    vb->n_fec_recovered_frames = st->n_fec_recovered_frames;
    vb->stream_id = s->stream_id;
    vb->codec = s->codec;
    stat->n_video_streams++;
    if (st->pkt_bytes_max > stat->n_rcv_pkt_bytes_max)
      stat->n_rcv_pkt_bytes_max = st->pkt_bytes_max;
    RTC_LOGI(LM_FEC, "frames received %u, lost %u, recoved %u, rexfer req= %u, rexfer rcv= %u\n",
             (unsigned)st->n_xfer_frames, (unsigned)vb->percent_lost_tu,
             (unsigned)st->n_fec_recovered_frames, (unsigned)st->n_retrans_req_sent,
             (unsigned)st->n_retrans_recv);
    RTC_LOGI(LM_PELMO, "recv bitrate %d kbps, incl fec %d kbps\n", (int)vb->kbps_origin_med,
             (int)vb->kbps_origin);
    RTC_LOGI(LM_PELMO, "recv frame rate %u\n", (unsigned)vb->n_recv_frames_rate);
    v->height = sat16(s->height);
    v->width = sat16(s->width);
    // Freezes of the period: each figure's growth since the previous snapshot.
    struct {
      // The running total, its value at the previous snapshot, and the snapshot field that takes
      // the difference.
      uint32_t *cur, *last, *out;
    } f[] = {{&st->freeze_time_600ms, &st->freeze_time_600ms_last, &v->freeze_time_600ms},
             {&st->freeze_time_500ms, &st->freeze_time_500ms_last, &v->freeze_time_500ms},
             {&st->freeze_time_200ms, &st->freeze_time_200ms_last, &v->freeze_time_200ms},
             {&st->freeze_count_600ms, &st->freeze_count_600ms_last, &v->freeze_count_600ms},
             {&st->freeze_count_500ms, &st->freeze_count_500ms_last, &v->freeze_count_500ms},
             {&st->freeze_count_200ms, &st->freeze_count_200ms_last, &v->freeze_count_200ms}};
    // A total of 1400 that stood at 900 last time reports 500, and 1400 becomes the new mark. The
    // totals themselves are not reset.
    for (auto &e : f) {
      *e.out = absdiff(*e.cur, *e.last);
      *e.last = *e.cur;
    }
    // Has to stay last: b refers to the base inside this stream's stat, and the reset overwrites
    // it along with the counters read above.
    reset_video_period(st);
  }
}

// Average per frame, rounded to nearest by adding half the divisor: 10 ms over 4 frames is (10 +
// 2) / 4 = 3. The sum is taken in 64 bits so that it cannot overflow, and no frames give 0. Both
// counters are cleared, so each call covers the time since the previous one.
uint32_t average_cost(uint32_t *total_ms, uint32_t *frames) {
  const uint32_t r = *frames ? (uint32_t)(((uint64_t)*total_ms + *frames / 2) / *frames) : 0;
  *total_ms = *frames = 0;
  return r;
}

}  // namespace

extern "C" {

// Rates since the previous call, after which the base catches up with the totals. The divisor is a
// fixed second, so calls 2 seconds apart would show twice the real rate.
void audio_stream_statistic_update(user_audio_stream *s) {
  if (!s) return;
  audio_stream_stat_t *st = &s->stat;
  st->kbps = kbps_1s(st->xfer.n_xfer_bytes - st->xfer_1s_base.n_xfer_bytes);
  st->kbps_origin = kbps_1s(st->xfer.n_xfer_origin_bytes - st->xfer_1s_base.n_xfer_origin_bytes);
  st->kbps_retran = kbps_1s(st->xfer.n_xfer_retran_bytes - st->xfer_1s_base.n_xfer_retran_bytes);
  st->xfer_1s_base = st->xfer;
}

// Same scheme as the audio update, with its own 1-second base next to the 6-second one. The bases
// are copied only after the rates have been taken from them.
void video_stream_statistic_update(user_video_stream *s) {
  if (!s) return;
  video_stream_stat_t *st = &s->stat;
  xfer_stat_t *b = &st->xfer_1s_base;
  st->kbps_input = kbps_1s(st->n_xfer_input_bytes - b->n_xfer_input_bytes);
  st->kbps = kbps_1s(st->n_xfer_bytes - b->n_xfer_bytes);
  st->kbps_origin = kbps_1s(st->n_xfer_origin_bytes - b->n_xfer_origin_bytes);
  st->kbps_origin_med = kbps_1s(st->n_xfer_origin_med_bytes - b->n_xfer_origin_med_bytes);
  st->kbps_origin_fec = kbps_1s(st->n_xfer_origin_fec_bytes - b->n_xfer_origin_fec_bytes);
  st->kbps_retran = kbps_1s(st->n_xfer_retran_bytes - b->n_xfer_retran_bytes);
  b->n_xfer_input_bytes = st->n_xfer_input_bytes;
  b->n_xfer_bytes = st->n_xfer_bytes;
  b->n_xfer_origin_bytes = st->n_xfer_origin_bytes;
  b->n_xfer_origin_med_bytes = st->n_xfer_origin_med_bytes;
  b->n_xfer_origin_fec_bytes = st->n_xfer_origin_fec_bytes;
  b->n_xfer_retran_bytes = st->n_xfer_retran_bytes;
}

// A user without an audio stream passes null on, which the called function ignores.
void user_statistic_update_audio(rtc_user_t *user) {
  if (user) audio_stream_statistic_update(user->audio_stream);
}

// Empty slots are passed on as null and ignored there. The time argument is unused because the
// rates assume one second between calls.
void user_statistic_update_video(rtc_user_t *user, const kosu_ts_t *) {
  if (!user) return;
  for (user_video_stream *s : user->video_streams) video_stream_statistic_update(s);
}

// Audio goes before video because the video part reads the audio entry to compute ms_ahead_audio.
// Without an audio stream that entry stays as the caller passed it, so the caller should hand in a
// cleared one.
void rtc_user_statistic(rtc_user_t *user, rtc_user_stat_t *stat, const kosu_ts_t *now_p) {
  if (!user || !stat || !now_p) return;
  stat->uid = user->uid;
  if (user->audio_stream) rtc_audio_statistic(user->audio_stream, stat, *now_p);
  rtc_video_statistic(user, stat, *now_p);
  if (user->rdt_session) rdt_session_statistic(user->rdt_session, stat->rdt, *now_p);
}

// Classifies the time since audio was last handed to the user and reports how much the freeze
// totals grew since the previous call. It does not move last_to_user_at, so an ongoing silence is
// counted once more at each call.
void rtc_audio_freeze_statistic(rtc_user_t *user, user_audio_stream *s, rtc_user_stat_t *stat,
                                const kosu_ts_t *now_p) {
  if (!user || !s || !stat || !now_p) return;
  const kosu_ts_t now = *now_p;
  audio_stream_stat_t *st = &s->stat;
  stat->uid = user->uid;
  // Cleared first, so a muted stream, or one that has not played yet, reports no gap.
  st->freeze_time_2s_cal = 0;
  // A zero last_to_user_at means nothing was handed over yet, and a muted user is expected to be
  // silent; neither counts as a freeze.
  if (!(user->user_flags & RTC_USER_F_AUDIO_MUTED) && s->last_to_user_at != 0) {
    const uint64_t g = now > s->last_to_user_at ? now - s->last_to_user_at : 0;
    // A gap of 150 ms adds 150 to the 80 ms class below; a gap of 5000 ms adds only 2000 here.
    if (g > kFreeze200Ms) {
      st->freeze_time_200ms += (uint32_t)(g < kFreezeCapMs ? g : kFreezeCapMs);
      st->freeze_count_200ms++;
    } else if (g > kFreeze80Ms) {
      st->freeze_time_80ms += (uint32_t)g;
      st->freeze_count_80ms++;
    }
    // Holds the gap without the 2000 ms cap, limited only by the width of the field.
    st->freeze_time_2s_cal = (uint32_t)(g > UINT32_MAX ? UINT32_MAX : g);
    RTC_LOGD(LM_PELMO, "report : freeze_interval = %u\n", st->freeze_time_2s_cal);
  }
  struct {
    uint32_t *cur, *last, *out;
  } f[] = {
      {&st->freeze_time_80ms, &st->freeze_time_80ms_last, &stat->audio.freeze_time_80ms},
      {&st->freeze_time_200ms, &st->freeze_time_200ms_last, &stat->audio.freeze_time_200ms},
      {&st->freeze_count_80ms, &st->freeze_count_80ms_last, &stat->audio.freeze_count_80ms},
      {&st->freeze_count_200ms, &st->freeze_count_200ms_last, &stat->audio.freeze_count_200ms}};
  // Runs for a muted stream as well, so the four output fields are written on each call that
  // passes the checks above.
  for (auto &e : f) {
    *e.out = absdiff(*e.cur, *e.last);
    *e.last = *e.cur;
  }
  st->last_freeze_statistic_at = now;
}

// Reading the average also clears its counters, so a second call with no frames in between reports
// 0.
void rtc_audio_downlink_process_time_statistic(rtc_user_t *user, rtc_user_stat_t *stat) {
  if (!user || !stat) return;
  if (!user->audio_stream) {
    stat->audio.downlink_process_cost_ms = 0;
    return;
  }
  audio_stream_stat_t *st = &user->audio_stream->stat;
  stat->audio.downlink_process_cost_ms =
      average_cost(&st->downlink_process_total_cost_ms, &st->downlink_frame_total);
}

// Entries are numbered over the non-null streams, including those without traffic, unlike in
// rtc_video_statistic. rtc_end2end_statistic walks the same way and reads these costs by index, so
// it must run after this on the same snapshot with the stream list unchanged.
void rtc_video_downlink_process_time_statistic(rtc_user_t *user, rtc_user_stat_t *stat) {
  if (!user || !stat) return;
  stat->n_video_streams = 0;
  for (user_video_stream *s : user->video_streams) {
    if (!s) continue;
    rtc_user_stream_stat_t *b = &stat->video[stat->n_video_streams].base;
    b->downlink_process_cost_ms =
        average_cost(&s->stat.downlink_process_total_cost_ms, &s->stat.downlink_frame_total);
    RTC_LOGI(LM_PELMO, "index=%u, downlink_process_cost_ms=%u\n", (unsigned)stat->n_video_streams,
             b->downlink_process_cost_ms);
    stat->n_video_streams++;
  }
}

// Adds up the delay from the sender to the local user. With a round trip of 60 and a dek_delay of
// 10, p is 40; a 20 ms codec, 15 ms on the peer's side and 5 ms here make 80. It needs the
// downlink costs to be in the snapshot already.
void rtc_end2end_statistic(rtc_user_t *user, rtc_user_stat_t *stat) {
  if (!user || !stat || !user->ch) return;
  stat->n_video_streams = 0;
  const uint32_t p = user->ch->dek.ms_dek_rtt / 2 + user->dek_delay;
  // Without an audio stream the codec is 0 and the uplink cost 0, so the audio figure comes down
  // to p plus the downlink cost.
  const user_audio_stream *as = user->audio_stream ? user->audio_stream : &kNoAudio;
  stat->audio.end2end_delay_ms = (uint32_t)rtc_audio_codec_delay_ms(as->codec) + p +
                                 as->stat.peer_uplink_cost_ms +
                                 stat->audio.downlink_process_cost_ms;
  RTC_LOGI(LM_PELMO, "user id = %u, audio end2end delay  = %u\n", user->uid,
           stat->audio.end2end_delay_ms);
  // The index must advance exactly as in rtc_video_downlink_process_time_statistic, or a stream
  // would pick up another stream's cost. No codec delay is added for video.
  for (user_video_stream *s : user->video_streams) {
    if (!s) continue;
    rtc_user_stream_stat_t *b = &stat->video[stat->n_video_streams].base;
    b->end2end_delay_ms = p + s->stat.peer_uplink_cost_ms + b->downlink_process_cost_ms;
    RTC_LOGI(LM_PELMO, "user id = %u, video index = %u,  video end2end delay = %u\n", user->uid,
             (unsigned)s->stream_id, b->end2end_delay_ms);
    stat->n_video_streams++;
  }
}

}  // extern "C"
