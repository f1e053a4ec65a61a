// A remote user's received media handed to the application in order: audio decoded or as it
// came, directly or through the jitter buffer; complete or FEC-recoverable video frames, with
// stale ones given up. Driven by the user's 20 ms timer (service thread).
#include <string.h>

#include "audio_codec.h"
#include "audio_jitter.h"
#include "audio_mixer.h"
#include "audio_stream.h"
#include "kosu_mm.h"
#include "rtc_channel.h"
#include "rtc_event.h"
#include "rtc_log.h"
#include "rtc_statistic.h"
#include "rtc_channel_dek.h"
#include "rtc_user.h"
#include "video_receive.h"
#include "video_stream.h"

namespace {

constexpr int kPacketsPerTurn = 3;
constexpr kosu_ts_t kOutOfOrderWaitMs = 400;
constexpr uint16_t kHeaderLen = 3;
constexpr int kPcmBufferMs = 100;

bool is_aac(uint8_t codec) { return codec >= 66 && codec <= 79; }

// The decoded (or copied) payload of pkt, or NULL when the packet is only consumed.
void *take_payload(rtc_channel_t *ch, rtc_user_t *user, audio_packet *pkt, bool gap,
                   size_t *len_out, audio_data_type_e *type_out) {
  user_audio_stream *s = &user->audio_stream;
  uint8_t *payload = static_cast<uint8_t *>(pkt->data.values);
  size_t len = pkt->data.count;
  if (!payload || len < kHeaderLen) return nullptr;
  if (len == kHeaderLen) {
    RTC_LOGW(LM_RCV_AUD,
             "[%s] empty payload, check whether audio profile is (0, 5) on remote peer(0, 1)\n",
             ch->name_id);
    return nullptr;
  }
  if (is_aac(pkt->codec) && len <= 4) return nullptr;
  if (payload[2] >= 32) {
    RTC_LOGE(LM_RCV_AUD, "[%s] no handler for multi-frame packet, frame cnt:%d\n", ch->name_id,
             payload[2] >> 4);
    return nullptr;
  }
  if (!ch->enable_audio_decode) {
    const size_t n = len - kHeaderLen;
    void *copy = kosu_malloc(n);
    memcpy(copy, payload + kHeaderLen, n);
    *len_out = n;
    *type_out = audio_codec_to_outer(pkt->codec);
    return copy;
  }
  if (!s->acm_decoder && audio_stream_init_decoder(s) != 0) {
    RTC_LOG_RATELIMITED(LM_RCV_AUD, RTC_LOG_ERROR, 1000, 5, "[%s] decode audio failed\n",
                        ch->name_id);
    return nullptr;
  }
  const int rate = s->acm_decoder->codec_param.sample_rate;
  const int channels =
      s->acm_decoder->codec_param.channel_num > 0 ? s->acm_decoder->codec_param.channel_num : 1;
  int cap = rate * channels * 2 * kPcmBufferMs / 1000;
  auto *pcm = static_cast<int16_t *>(kosu_malloc((size_t)cap));
  size_t body_len = len - kHeaderLen;
  audio_downlink_3a_stereo_2_mono_process(payload + kHeaderLen, &body_len, pkt->codec);
  int out_len = cap;
  const int r =
      acm_decode(s->acm_decoder, payload + kHeaderLen,
                 (int16_t)(body_len > INT16_MAX ? INT16_MAX : body_len), pcm, &out_len, gap);
  if (r <= 0) {
    RTC_LOG_RATELIMITED(LM_RCV_AUD, RTC_LOG_ERROR, 1000, 5, "[%s] decode failure\n", ch->name_id);
    kosu_free(pcm);
    return nullptr;
  }
  const uint16_t interval = (uint16_t)((int64_t)(r / 2) / channels * 1000 / rate);
  if (s->frame_interval == 0) {
    s->frame_interval = interval;
    RTC_LOGN(LM_RCV_AUD, "uid=%u audio duration=%u\n", user->uid, (unsigned)interval);
  } else if (s->frame_interval != interval) {
    RTC_LOGE(LM_RCV_AUD, "uid=%u audio interval changed: %u => %u\n", user->uid,
             (unsigned)s->frame_interval, (unsigned)interval);
    s->frame_interval = interval;
    audio_jitter_destory(s->audio_jitter);
    s->audio_jitter = nullptr;
  }
  *len_out = (size_t)r;
  *type_out = AUDIO_DATA_TYPE_PCM;
  return pcm;
}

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
  for (user_video_stream *s : user->video_streams)
    if (s) video_stream_pull(s, *now_p);
}

void user_rcv_audio_push_into_jitter(rtc_user_t *user, kosu_ts_t queued_ts, char *pcm, int len) {
  if (!user) return;
  user_audio_stream *s = &user->audio_stream;
  if (!s->audio_jitter && (audio_stream_init_jitter_buffer(s) != 0 || !s->audio_jitter)) {
    RTC_LOGE(LM_RCV_AUD, "init audio jitter buffer failed\n");
    return;
  }
  audio_jitter_statistics(s->audio_jitter, queued_ts);
  audio_jitter_push_frame(s->audio_jitter, pcm, len > 0 ? (uint32_t)len : 0);
}

void rtc_user_check_audio_stream_queued_packets(rtc_channel_t *ch, rtc_user_t *user,
                                                const kosu_ts_t *now_p) {
  if (!ch || !user || !now_p) return;
  user_audio_stream *s = &user->audio_stream;
  rtc_audio_frames_t *q = &s->audio_frames_q;
  const kosu_ts_t now = *now_p;
  for (int i = 0; i < kPacketsPerTurn && s->frm_seq != AUDIO_SEQ_NONE && q->count > 0; i++) {
    audio_packet *pkt = audio_frames_q_get_min_seq_packet(q);
    if (!pkt) break;
    bool gap = false;
    if (s->last_to_user_seq != AUDIO_SEQ_NONE && pkt->seq != (uint16_t)(s->last_to_user_seq + 1)) {
      if (now < pkt->queued_ts + kOutOfOrderWaitMs) break;
      RTC_LOGI(LM_RCV_AUD, "[%s] ignore timeout pkt, skip %u => %u\n", ch->name_id,
               (unsigned)(uint16_t)s->last_to_user_seq, (unsigned)pkt->seq);
      gap = true;
    }
    if (ch->enable_audio_jitter_buffer && s->audio_jitter && audio_jitter_is_full(s->audio_jitter))
      break;
    size_t len = 0;
    audio_data_type_e type = AUDIO_DATA_TYPE_PCM;
    void *data = take_payload(ch, user, pkt, gap, &len, &type);
    const uint16_t seq = pkt->seq;
    const uint16_t sent_ts = pkt->sent_ts;
    const kosu_ts_t queued_ts = pkt->queued_ts;
    const uint32_t payload_len = pkt->data.count;
    if (data) {
      if (ch->enable_audio_jitter_buffer) {
        if (gap) user_rcv_audio_push_into_jitter(user, now, nullptr, 0);
        user_rcv_audio_push_into_jitter(user, queued_ts, static_cast<char *>(data), (int)len);
        kosu_free(data);
      } else {
        service_on_audio_data(ch->service, s, type, sent_ts, data, len, now_p, &queued_ts);
      }
      seq_lost_calculator_update(&s->lost_calculator, seq);
      jitter_calculator_update(&s->jitter_calculator, sent_ts, now_p);
      if (s->last_to_user_at != 0) {
        const uint16_t d = (uint16_t)(sent_ts - s->last_to_user_ts);
        const int ad = (int16_t)d < 0 ? -(int)(int16_t)d : (int)(int16_t)d;
        s->latest_local_remote_ts_ratio =
            ad == 0 ? 1024 : (uint32_t)(((now - s->last_to_user_at) * 1024) / (kosu_ts_t)ad);
      }
      rtc_calc_freeze_time(s, now_p, true, true);
      s->last_to_user_ts = sent_ts;
      s->last_to_user_at = now;
      s->stat.n_frames_to_user++;
      s->stat.n_bytes_to_user += payload_len;
    }
    // Consumed either way: the next packet must not wait for one that will never be handed.
    s->last_to_user_seq = seq;
    audio_stream_remove_packet(s, pkt);
    audio_packet_delete(pkt);
  }
}

void rtc_user_get_audio_frame_from_jitter(rtc_channel_t *ch, rtc_user_t *user,
                                          const kosu_ts_t *now_p) {
  if (!ch || !user || !ch->enable_audio_jitter_buffer) return;
  user_audio_stream *s = &user->audio_stream;
  audio_jitter_t *j = s->audio_jitter;
  if (!j) return;
  if (ch->enable_audio_ai_qos && audio_jitter_is_empty(j)) return;
  const int size = (int)j->param_out.sample_size;
  if (size <= 0) return;
  char *frame = static_cast<char *>(kosu_malloc((size_t)size));
  if (!frame) {
    RTC_LOGE(LM_RCV_AUD, "[%s] malloc failure, size %d\n", ch->name_id, size);
    return;
  }
  const int r = audio_jitter_get_frame(j, frame, size);
  // Silence of a filling buffer adds nothing; only real audio marks the tick as mixed.
  if (r != GET_ZERO_FRAME && ch->enable_audio_mixer && ch->audio_mixer)
    audio_mixer_domix(ch->audio_mixer, reinterpret_cast<const int16_t *>(frame), (uint32_t)size / 2,
                      (int)j->param_out.sample_rate);
  service_on_audio_data(ch->service, s, AUDIO_DATA_TYPE_PCM, 0, frame, (size_t)size, now_p,
                        nullptr);
  if (audio_jitter_is_started(j)) {
    const bool real = r != GET_ZERO_FRAME;
    rtc_calc_freeze_time(s, now_p, real, real);
  }
}

}  // extern "C"
