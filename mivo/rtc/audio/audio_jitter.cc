// The audio jitter buffer: arrival statistics, the play/speed-up/rebuffer decisions and the
// PCM byte ring. Handed the arrival times; reads no clock.
#include "audio_jitter.h"

#include <math.h>
#include <string.h>

#include "kosu_mm.h"
#include "rtc_log.h"

namespace {

// Evens out irregular packet arrival by holding PCM in a byte ring and handing it out in 20 ms
// frames. Each arrival feeds audio_jitter_statistics, whose smoothed interval and deviation give
// the target delay; pushes raise frame_cnt, and audio_jitter_get_frame compares that count with
// the target to choose silence, normal play or dropping every second frame. last_decision carries
// the state from one call to the next. The byte ring and frame_cnt are changed together, so code
// that touches one must keep the other in step.
constexpr uint32_t kRingFrames = 100;
// At most one drop line per second of playout.
constexpr uint16_t kDropLogEvery = 50;
// 1680 ms is 84 frames, so leaving NULL needs more than 88 buffered. That stays below the 98 at
// which audio_jitter_is_full holds pushes back; a higher cap could ask for a fill level that is
// never reached and leave the stream silent.
constexpr float kMaxTargetMs = 1680.0f;

// Reads up to n bytes into dst (NULL discards); the rest of dst is zero-filled.
void ring_take(ringbuf_handle_t r, uint8_t *dst, uint32_t n) {
  const int avail = ringbuf_getdatasize(r);
  const int take = avail < (int)n ? (avail > 0 ? avail : 0) : (int)n;
  if (take > 0) {
    if (dst)
      ringbuf_read(reinterpret_cast<char *>(dst), take, r);
    else
      ringbuf_pull(r, take);
  }
  // A short ring still gives a full frame, so no stale bytes of the caller's buffer are played.
  if (dst && (uint32_t)take < n) memset(dst + take, 0, n - (uint32_t)take);
}

void fill_param(audio_pcm_param_t *p, uint32_t rate, uint16_t channels, uint16_t duration) {
  p->sample_rate = rate;
  p->channel_num = channels;
  p->duration = duration;
  // The product is taken in 64 bits so that a large rate cannot wrap. 48000 Hz mono at 20 ms gives
  // 960 samples and 1920 bytes.
  p->sample_cnt = (uint32_t)((uint64_t)rate * channels * duration / 1000);
  p->sample_size = 2 * p->sample_cnt;
}

int read_frame(audio_jitter_t *j, char *out) {
  ring_take(j->audio_data, reinterpret_cast<uint8_t *>(out), j->param_out.sample_size);
  // The count may already be 0 here, and an unsigned decrement would wrap to 65535.
  if (j->frame_cnt > 0) j->frame_cnt--;
  return GET_NORMAL_FRAME;
}

// Plays one frame and throws the next away, so the buffer shrinks by two frames per tick. With one
// frame or none left there is nothing to drop, and the call counts as normal play.
int speedup_step(audio_jitter_t *j, char *out) {
  ring_take(j->audio_data, reinterpret_cast<uint8_t *>(out), j->param_out.sample_size);
  if (j->frame_cnt <= 1) {
    if (j->frame_cnt > 0) j->frame_cnt--;
    return GET_NORMAL_FRAME;
  }
  ring_take(j->audio_data, nullptr, j->param_out.sample_size);
  j->frame_cnt = (uint16_t)(j->frame_cnt - 2);
  j->n_dropped++;
  j->drops_unlogged++;
  return GET_SPEED_FRAME;
}

// Audio that arrives faster than it plays (a sender pushing PCM ahead of real time, or a
// burst after a stall) is thrown away here; say so, with the count, once a second at most.
void log_drops(audio_jitter_t *j) {
  // The countdown runs in calls, not in time: 50 calls of 20 ms make one second. Drops made
  // meanwhile stay in drops_unlogged and come out in a later line, even if that call drops
  // nothing.
  if (j->drop_log_quiet > 0) j->drop_log_quiet--;
  if (j->drops_unlogged > 0 && j->drop_log_quiet == 0) {
    RTC_LOGW(LM_RCV_AUD,
             "uid=%u jitter buffer dropped %u frames that came faster than real time (%u in "
             "all)\n",
             j->peer_uid, j->drops_unlogged, j->n_dropped);
    j->drops_unlogged = 0;
    j->drop_log_quiet = kDropLogEvery;
  }
}

int silence(char *out, int size) {
  memset(out, 0, (size_t)size);
  return GET_ZERO_FRAME;
}

}  // namespace

// Returns NULL without parameters, or when 100 output frames come to zero bytes or do not fit an
// int. Output frames are 20 ms whatever the input duration; the caller owns the result and ends it
// with audio_jitter_destory.
audio_jitter_t *audio_jitter_create(const audio_pcm_param_t *param, bool ai_mode,
                                    uint32_t peer_uid) {
  if (!param) return nullptr;
  audio_pcm_param_t out;
  fill_param(&out, param->sample_rate, param->channel_num, 20);
  const uint64_t cap = (uint64_t)out.sample_size * kRingFrames;
  if (cap == 0 || cap >= 0x7FFFFFFF) {
    RTC_LOGE(LM_RCV_AUD, "init audio_data buffer fail !\n");
    return nullptr;
  }
  auto *j = static_cast<audio_jitter_t *>(kosu_calloc(1, sizeof(audio_jitter_t)));
  j->peer_uid = peer_uid;
  j->param = *param;
  j->param_out = out;
  j->ai_mode = ai_mode;
  j->audio_data = ringbuf_create((int)cap);
  audio_jitter_reset(j);
  return j;
}

// Empties the ring and restarts the estimate and the decision, but keeps the parameters, ai_mode
// and the drop counters.
void audio_jitter_reset(audio_jitter_t *j) {
  if (!j) return;
  j->di = j->param.duration;
  j->vi = 0;
  j->started = false;
  j->estimate_num = 0;
  j->last_decision = JITTER_NULL;
  j->last_packet_receive_ts = 0;
  // Input frames need not be a multiple of 20 ms. 60 ms gives 3 units and no rest; 30 ms gives 1
  // unit and a rest of 10 that audio_jitter_push_frame adds up.
  j->frame_cnt_inc = (uint16_t)(j->param.duration / 20);
  j->frame_cnt_res_flag = (uint16_t)(j->param.duration % 20);
  j->frame_cnt_res = 0;
  j->frame_cnt = 0;
  ringbuf_clear(j->audio_data);
}

void audio_jitter_destory(audio_jitter_t *j) {
  if (!j) return;
  ringbuf_destroy(j->audio_data);
  kosu_free(j);
}

// Both averages start from the second arrival. With di 20, vi 0 and a gap of 60 during warm-up, di
// becomes 20.8, vi 0.1 * 39.2 = 3.92 and the target 60 ms.
void audio_jitter_statistics(audio_jitter_t *j, kosu_ts_t queued_ts) {
  if (!j || j->ai_mode) return;
  if (j->last_packet_receive_ts != 0) {
    const float d = (float)(queued_ts - j->last_packet_receive_ts);
    const bool warmup = j->estimate_num <= 149;
    if (warmup) j->estimate_num++;
    // The limits scale with di: at 20 ms, gaps under 100 ms get the faster weights, those under
    // 2000 ms the slower ones, and longer pauses leave the estimate alone.
    if (d < 5 * j->di) {
      const float w = warmup ? 0.9f : 0.98f;
      j->di = 0.98f * j->di + 0.02f * d;
      j->vi = w * j->vi + (1 - w) * fabsf(j->di - d);
    } else if (d < 100 * j->di) {
      const float w = warmup ? 0.9f : 0.985f;
      j->di = 0.985f * j->di + 0.015f * d;
      j->vi = w * j->vi + (1 - w) * fabsf(j->di - d);
    }
  }
  j->last_packet_receive_ts = queued_ts;
}

float audio_jitter_target_ms(const audio_jitter_t *j) {
  const float t = j->di + 10 * j->vi;
  return t < kMaxTargetMs ? t : kMaxTargetMs;
}

// A frame is stored whole or refused whole. The count grows by the configured duration and not by
// len, so each push must hold exactly one param.duration of audio.
int audio_jitter_push_frame(audio_jitter_t *j, const char *pcm, uint32_t len) {
  if (!j || !pcm || len == 0) return -1;
  if (len > 0x7FFFFFFF || (int)len > ringbuf_getfreesize(j->audio_data)) {
    RTC_LOGE(LM_RCV_AUD, "uid=%u jitter buffer is full, frame_cnt=%d\n", j->peer_uid,
             (int)j->frame_cnt);
    return -1;
  }
  ringbuf_write(j->audio_data, pcm, (int)len);
  j->frame_cnt = (uint16_t)(j->frame_cnt + j->frame_cnt_inc);
  // With 30 ms frames the first push counts 1 and keeps 10 over; the second counts 1, reaches 20
  // and adds one more, so 60 ms is 3 units.
  if (j->frame_cnt_res_flag) {
    j->frame_cnt_res = (uint16_t)(j->frame_cnt_res + j->frame_cnt_res_flag);
    if (j->frame_cnt_res >= 20) {
      j->frame_cnt++;
      j->frame_cnt_res = (uint16_t)(j->frame_cnt_res - 20);
    }
  }
  return 0;
}

namespace {

int take_frame(audio_jitter_t *j, char *out, int size) {
  if (!out || size <= 0) return GET_ZERO_FRAME;
  // A size other than one output frame would put the ring out of step with frame_cnt, so it is
  // answered with silence and nothing is read.
  if (!j || (uint32_t)size != j->param_out.sample_size) return silence(out, size);
  // This mode has no start delay and no speed-up: whatever is buffered plays at once. It also
  // never sets started.
  if (j->ai_mode) {
    if (j->frame_cnt > 0) {
      j->last_decision = JITTER_NORMAL;
      return read_frame(j, out);
    }
    j->last_decision = JITTER_NULL;
    return silence(out, size);
  }
  // The thresholds lie apart so that the state does not flip back and forth. At a target of 20 ms,
  // t is 1: play starts at 9 frames, speed-up begins at 18 and ends at 4.
  const float t = audio_jitter_target_ms(j) / 20.0f;
  const float f = j->frame_cnt;
  switch (j->last_decision) {
    case JITTER_NULL:
      if (f >= 9 && f > t + 4) {
        j->started = true;
        RTC_LOGN(LM_RCV_AUD, "uid=%u NULL to NORMAL: jitter=%f, frame_cnt=%d\n\n", j->peer_uid,
                 (double)(t * 20), (int)j->frame_cnt);
        j->last_decision = JITTER_NORMAL;
        return read_frame(j, out);
      }
      return silence(out, size);
    case JITTER_NORMAL:
      if (f > t + 16) {
        RTC_LOGI(LM_RCV_AUD, "uid=%u NORMAL to SPEEDUP: jitter=%.2f, frame_cnt=%d\n\n", j->peer_uid,
                 (double)(t * 20), (int)j->frame_cnt);
        j->last_decision = JITTER_SPEEDUP;
        return speedup_step(j, out);
      }
      if (j->frame_cnt > 0) return read_frame(j, out);
      RTC_LOGI(LM_RCV_AUD, "uid=%u NORMAL to NULL: jitter=%.2f, frame_cnt=%d\n\n", j->peer_uid,
               (double)(t * 20), (int)j->frame_cnt);
      j->last_decision = JITTER_NULL;
      return silence(out, size);
    case JITTER_SPEEDUP:
    default:
      if (f < t + 4) {
        RTC_LOGI(LM_RCV_AUD, "uid=%u SPEEDUP to NORMAL: jitter=%.2f, frame_cnt=%d\n\n", j->peer_uid,
                 (double)(t * 20), (int)j->frame_cnt);
        j->last_decision = JITTER_NORMAL;
        return read_frame(j, out);
      }
      return speedup_step(j, out);
  }
}

}  // namespace

int audio_jitter_get_frame(audio_jitter_t *j, char *out, int size) {
  const int r = take_frame(j, out, size);
  if (j) log_drops(j);
  return r;
}

// Counts the next push as well, so at most 98 of the 100 frames are used and an uncounted rest
// under 20 ms still fits.
bool audio_jitter_is_full(const audio_jitter_t *j) {
  return j && j->frame_cnt + j->frame_cnt_inc > 98;
}

bool audio_jitter_is_empty(const audio_jitter_t *j) { return !j || j->frame_cnt == 0; }

bool audio_jitter_is_started(const audio_jitter_t *j) { return j && j->started; }
