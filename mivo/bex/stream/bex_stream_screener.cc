// Screening of arrival-order streams: a window of received marks by sequence number that
// forgets entries after 10 s and restarts after a long run of out-of-range frames.
#include "bex_stream_screener.h"

#include "kosu_mm.h"
#include "rtc_log.h"

namespace {
// time is set when the slot is pushed and not refreshed when a late frame fills it, so entries age
// from the front.
struct entry {
  uint8_t received;
  kosu_ts_t time;
};
static_assert(sizeof(entry) == 16, "16 bytes per sequence number");
constexpr kosu_ts_t kExpireCheckMs = 500, kEntryLifeMs = 10000, kQuietResetMs = 2000;
constexpr uint32_t kAdvance = 8096;
constexpr int kMaxDroppedStreak = 128;
}  // namespace

stream_screener_t *stream_screener_create(uint32_t seq_mask) {
  stream_screener_t *s = (stream_screener_t *)kosu_calloc(1, sizeof(*s));
  s->mask_ = seq_mask;
  element_info_t info = {"stream_screener.frames", sizeof(entry), nullptr};
  circular_deque_init(&s->frames_, &info);
  return s;
}

void stream_screener_destroy(stream_screener_t *screener) {
  if (!screener) return;
  circular_deque_fini(&screener->frames_);
  kosu_free(screener);
}

static bool push(stream_screener_t *s, bool received, kosu_ts_t now) {
  entry e = {(uint8_t)received, now};
  return circular_deque_push_back(&s->frames_, &e);
}

bool stream_screener_add_frame(stream_screener_t *s, uint32_t seq, kosu_ts_t now) {
  if (!s) return false;
  const uint32_t mask = s->mask_, h = mask / 2;
  seq &= mask;
  if (now - s->last_check_expired_time_ >= kExpireCheckMs) {
    s->last_check_expired_time_ = now;
    // One entry stays so that the window keeps its place in the sequence. The start moves with
    // each pop because entry i must stand for start + i.
    while (circular_deque_size(&s->frames_) > 1 &&
           ((entry *)circular_deque_front(&s->frames_))->time + kEntryLifeMs < now) {
      circular_deque_pop_front(&s->frames_);
      s->start_frames_seq_ = (s->start_frames_seq_ + 1) & mask;
    }
  }
  s->last_active_tick_ms_ = now;
  for (;;) {
    uint32_t n = circular_deque_size(&s->frames_);
    if (!n) {
      s->start_frames_seq_ = seq;
      push(s, true, now);
      break;
    }
    // Masked subtraction survives the wrap: with mask 65535, S 65534 and n 4, E is 2, and seq 1
    // gives d 3 and back 1, the last entry.
    uint32_t S = s->start_frames_seq_, E = (S + n) & mask, d = (seq - S) & mask;
    bool out = seq != S && (d == 0 || d >= h);
    if (!out) {
      uint32_t back = (E - seq) & mask;
      if (back != 0 && back < h) {
        entry *e = (entry *)circular_deque_at(&s->frames_, d);
        // A duplicate also shows that the window still fits the sender, so it resets the quiet
        // time and the streak too.
        s->last_acked_tick_ms_ = now;
        s->dropped_streak_count_ = 0;
        if (e->received) return false;  // a duplicate
        e->received = 1;
        return true;
      }
      uint32_t ahead = ((E - seq) + kAdvance) & mask;
      if (ahead != 0 && ahead < h) {
        // With E 105, seq 108 first pushes unreceived marks for 105 to 107, so each of those can
        // still be delivered once if it comes late.
        for (uint32_t x = E; x != seq; x = (x + 1) & mask) push(s, false, now);
        push(s, true, now);
        break;
      }
    }
    // Within 2 s of the last in-window frame, 128 refusals in a row pass and the 129th restarts;
    // after that quiet time the first one does. The next pass finds the window empty and accepts
    // this frame.
    if (now <= s->last_acked_tick_ms_ + kQuietResetMs &&
        s->dropped_streak_count_++ < kMaxDroppedStreak)
      return false;
    // Long quiet or too many refusals: start a fresh window at this frame.
    circular_deque_clear(&s->frames_);
    s->last_acked_tick_ms_ = s->last_active_tick_ms_;
    s->dropped_streak_count_ = 0;
    s->start_frames_seq_ = 0;
  }
  s->last_acked_tick_ms_ = now;
  s->dropped_streak_count_ = 0;
  return true;
}
