// The stream cache: a window of cached frames indexed by (seq - start) & mask, and the
// sending queue of the numbers waiting to be written.
#include "bex_stream_cache.h"

#include "kosu_mm.h"
#include "kosu_pool.h"
#include "rtc_log.h"

namespace {
// How far past the end of the window a number may jump and still be accepted; the gap is filled
// with placeholders.
constexpr uint32_t kAdvance = 8096;
constexpr int64_t kDefaultExpirationMs = 6000;
// After this long without a successful add, an out-of-range number restarts the window at once.
constexpr kosu_ts_t kQuietResetMs = 2000;
// Bounds how many out-of-range numbers in a row are refused before the window restarts anyway.
constexpr int32_t kMaxDroppedStreak = 128;
}  // namespace

static bool has(const cached_frame_t *f, uint8_t flag) { return f->flags_repr & flag; }

// The frame starts at normal priority with no flags beyond what the configuration asks for. With
// valid unset it is a placeholder or a frame not yet taken into the cache.
cached_frame_t *cached_frame_create(const cached_frame_cfg_t *cfg) {
  // One a message in flight: a pool record, not a heap call.
  cached_frame_t *f = (cached_frame_t *)kosu_pool_zalloc(sizeof(*f));
  f->priority = kNormalPriority;
  if (cfg) {
    f->seq = cfg->seq;
    f->sent_ts = cfg->sent_ts;
    if (cfg->valid) f->flags_repr |= CACHED_FRAME_VALID;
  }
  return f;
}

void cached_frame_dtor(cached_frame_t *frame) {
  if (frame) bex_bytes_free(&frame->payload);
}

void cached_frame_destroy(cached_frame_t *frame) {
  if (!frame) return;
  cached_frame_dtor(frame);
  kosu_free(frame);
}

// The window stores pointers, so its element destructor receives the address of a slot and has to
// follow it to reach the frame.
void cached_frame_pptr_delete(void *slot) {
  cached_frame_t **p = (cached_frame_t **)slot;
  cached_frame_destroy(*p);
  *p = nullptr;
}

static uint32_t slots(stream_cache_t *c) { return circular_deque_size(&c->frames_); }

static cached_frame_t *slot_at(stream_cache_t *c, uint32_t i) {
  return *(cached_frame_t **)circular_deque_at(&c->frames_, i);
}

// The frame of seq when it is a real frame inside the window, else none.
static cached_frame_t *valid_frame(stream_cache_t *c, uint32_t seq) {
  // The unsigned subtraction handles wrap-around: with a mask of 0xFFFF, start 65534 and seq 1 the
  // index is 3. A number before the start becomes a very large index and fails the next check.
  uint32_t i = (seq - c->start_frame_seq_) & c->mask_;
  if (i >= slots(c)) return nullptr;
  cached_frame_t *f = slot_at(c, i);
  return f && has(f, CACHED_FRAME_VALID) ? f : nullptr;
}

// Passes on the difference since the last report, so the listener can keep a sum over many
// streams. It must follow every change to the queue, or that sum drifts.
static void report_queueing(stream_cache_t *c) {
  int32_t now = (int32_t)c->sending_queue_->queueing_bytes(c->sending_queue_);
  if (now == c->last_queueing_bytes_) return;
  int32_t delta = now - c->last_queueing_bytes_;
  c->last_queueing_bytes_ = now;
  if (c->visitor_.on_queueing_bytes_updated)
    c->visitor_.on_queueing_bytes_updated(c->context, delta);
}

// The queue gets the number, not the pointer, so a frame may leave the window while its entry
// still waits. A non-zero retry count marks the entry as a retransmission.
static void enqueue(stream_cache_t *c, cached_frame_t *f) {
  c->sending_queue_->push(c->sending_queue_, f->seq, f->payload.count, f->retry_times != 0,
                          f->priority);
  f->flags_repr |= CACHED_FRAME_IN_QUEUE;
  report_queueing(c);
}

// True once a frame has been sent, is not waiting to go again and may not be retried. With a limit
// of 3, a frame queued for its third retry is kept until that retry leaves the queue.
static bool used_up(const stream_cache_t *c, const cached_frame_t *f) {
  return has(f, CACHED_FRAME_EVER_SENT) && !has(f, CACHED_FRAME_IN_QUEUE) &&
         (has(f, CACHED_FRAME_NON_RETRANSMITTABLE) ||
          (c->max_rexmit_times_ != STREAM_CACHE_NO_REXMIT_LIMIT &&
           f->retry_times >= c->max_rexmit_times_));
}

static bool expired(const stream_cache_t *c, const cached_frame_t *f, kosu_ts_t now) {
  // Compared as an age: a "never" expiration of INT64_MAX must not overflow into "always".
  return now > f->sent_ts && (int64_t)(now - f->sent_ts) > c->expiration_;
}

stream_cache_t *stream_cache_create(const stream_cache_cfg_t *cfg) {
  if (!cfg) return nullptr;
  sending_queue_t *q = sending_queue_create(cfg->queue_type);
  if (!q) {
    RTC_LOGE(LM_BEX, "Create sending queue failed\n");
    return nullptr;
  }
  stream_cache_t *c = (stream_cache_t *)kosu_calloc(1, sizeof(*c));
  c->context = cfg->context;
  c->mask_ = cfg->seq_mask;
  c->advance_ = kAdvance;
  c->visitor_ = cfg->visitor;
  // Without further settings a frame is retried with no count limit, and only its age ends it.
  c->max_rexmit_times_ = STREAM_CACHE_NO_REXMIT_LIMIT;
  c->expiration_ = kDefaultExpirationMs;
  c->sending_queue_ = q;
  element_info_t info = {"stream_cache.frames*", sizeof(cached_frame_t *),
                         cached_frame_pptr_delete};
  circular_deque_init(&c->frames_, &info);
  RTC_LOGD(LM_BEX,
           "Create stream cache[%p] success, max rexmit times[%u], expiration[%lld], sending queue "
           "type[%d]\n",
           (void *)c, c->max_rexmit_times_, (long long)c->expiration_, (int)cfg->queue_type);
  return c;
}

void stream_cache_destroy(stream_cache_t *cache) {
  if (!cache) return;
  sending_queue_destroy(cache->sending_queue_);
  circular_deque_fini(&cache->frames_);
  kosu_free(cache);
}

// The age used for expiry is counted from here, when the frame enters the cache, and not from its
// first transmission.
static void take(cached_frame_t *f, kosu_ts_t now) {
  f->sent_ts = now;
  f->flags_repr |= CACHED_FRAME_VALID;
}

// Places a frame in the window by its number and queues it for sending. On true the cache owns the
// frame; on false it remains the caller's. A time of 0 is refused.
bool stream_cache_add_frame(stream_cache_t *c, cached_frame_t *frame, kosu_ts_t now) {
  if (!c || !frame || !now) return false;
  // Done before the size check so that finished frames at the front do not take room from the new
  // one.
  stream_cache_erase_useless_frames(c, now);
  // A maximum of 0 turns this check off.
  if (c->max_buffer_size_ && c->max_buffer_size_ < c->cached_buffer_size_ + frame->payload.count) {
    RTC_LOGE(LM_BEX, "Cache failed: add new frame will exceed max buffer size\n");
    return false;
  }
  c->last_active_time_ = now;
  const uint32_t mask = c->mask_, h = mask / 2;
  uint32_t seq = frame->seq & mask;
  // Runs at most twice: a number that does not fit either returns or clears the cache, and the
  // second pass then takes the first-frame branch.
  for (;;) {
    if (!c->initialized_) {
      c->initialized_ = true;
      c->start_frame_seq_ = seq;
      take(frame, now);
      circular_deque_push_back(&c->frames_, &frame);
      enqueue(c, frame);
      RTC_LOGD(LM_BEX, "Add stream cache first time\n");
      break;
    }
    // S is the first number held, E the one just past the last, and d the distance of the new
    // number from S, all modulo the mask. Distances of half the range or more count as lying
    // behind.
    uint32_t S = c->start_frame_seq_, n = slots(c), E = (S + n) & mask, d = (seq - S) & mask;
    bool out = seq != S && (d == 0 || d >= h);
    if (!out) {
      uint32_t back = (E - seq) & mask;
      // The number falls inside the window, 1 to n places before E, so a slot for it already
      // exists.
      if (back != 0 && back < h) {
        RTC_LOGI(LM_BEX,
                 "Add out ordered stream cached frame, seq[%u], start frame seq[%u], cached frame "
                 "count[%u]\n",
                 seq, S, n);
        cached_frame_t **slot = (cached_frame_t **)circular_deque_at(&c->frames_, d);
        // The number is already held by a real frame, so the new one is refused. It still counts
        // as a sign of a healthy sequence and resets the streak.
        if (*slot && has(*slot, CACHED_FRAME_VALID)) {
          c->last_success_time_ = now;
          c->dropped_streak_count_ = 0;
          return false;
        }
        // Removes the placeholder by hand, because overwriting the slot does not run the window's
        // element destructor.
        cached_frame_destroy(*slot);
        *slot = frame;
        take(frame, now);
        enqueue(c, frame);
        break;
      }
      // Accepts numbers from E up to 8095 beyond it. Adding the advance moves that range to
      // positive values: a number equal to E gives 8096, and E + 8096 gives 0 and is refused.
      uint32_t ahead = ((E - seq) + c->advance_) & mask;
      if (ahead != 0 && ahead < h) {
        RTC_LOGD(LM_BEX,
                 "Add advanced stream cached frame, seq[%u], start frame seq[%u], cached frame "
                 "count[%u]\n",
                 seq, S, n);
        // Keeps the index equal to the distance from S. With S = 10, five frames and seq 18,
        // placeholders 15, 16 and 17 are added and the frame lands at index 8.
        for (uint32_t i = n; i < d; i++) {
          cached_frame_cfg_t cfg = {false, now, (S + i) & mask};
          cached_frame_t *ph = cached_frame_create(&cfg);
          circular_deque_push_back(&c->frames_, &ph);
        }
        take(frame, now);
        circular_deque_push_back(&c->frames_, &frame);
        enqueue(c, frame);
        break;
      }
    }
    RTC_LOGW(LM_BEX, "Add frame insane, start seq[%u], end seq[%u], seq[%u]\n", S, E, seq);
    // Within the quiet period the first 128 misfits are refused and the next one resets the
    // window. Once the period has passed, the reset comes at once and the counter is not touched.
    if (now <= c->last_success_time_ + kQuietResetMs &&
        c->dropped_streak_count_++ < kMaxDroppedStreak)
      return false;
    RTC_LOGW(LM_BEX,
             "Lost too much, reset cache, last_success_time[%llu], now[%llu], "
             "dropped_streak_count[%d]\n",
             (unsigned long long)c->last_success_time_, (unsigned long long)now,
             c->dropped_streak_count_);
    // Drops all cached frames and the queue, so messages not yet sent are lost; the new number
    // becomes the start.
    stream_cache_clear(c);
  }
  c->last_success_time_ = now;
  c->dropped_streak_count_ = 0;
  c->cached_buffer_size_ += frame->origin_size;
  return true;
}

// Returns the next frame to write without removing it, discarding stale entries on the way. The
// caller pops it with stream_cache_pop_first_sending_frame after writing.
cached_frame_t *stream_cache_get_first_sending_frame(stream_cache_t *c) {
  if (!c) return nullptr;
  while (!c->sending_queue_->empty(c->sending_queue_) && slots(c)) {
    uint32_t i = (c->sending_queue_->front(c->sending_queue_) - c->start_frame_seq_) & c->mask_;
    cached_frame_t *f = i < slots(c) ? slot_at(c, i) : nullptr;
    if (f && !has(f, CACHED_FRAME_ACKED)) return f;
    // Stale: acknowledged meanwhile, or erased from the window.
    if (f) f->flags_repr &= (uint8_t)~CACHED_FRAME_IN_QUEUE;
    c->sending_queue_->pop(c->sending_queue_);
    report_queueing(c);
  }
  return nullptr;
}

void stream_cache_pop_first_sending_frame(stream_cache_t *c) {
  if (!c || c->sending_queue_->empty(c->sending_queue_) || !slots(c)) return;
  uint32_t seq = c->sending_queue_->front(c->sending_queue_);
  uint32_t i = (seq - c->start_frame_seq_) & c->mask_;
  // The flag must go together with the queue entry: while it is set, the frame cannot be marked as
  // lost and is not considered used up.
  if (i < slots(c) && slot_at(c, i)) slot_at(c, i)->flags_repr &= (uint8_t)~CACHED_FRAME_IN_QUEUE;
  c->sending_queue_->pop(c->sending_queue_);
  report_queueing(c);
  RTC_LOGD(LM_BEX, "Pop first sending frame, seq[%u]\n", seq);
}

// True for the first transmission only, while send_times counts all of them.
bool stream_cache_mark_as_first_sent(stream_cache_t *c, uint32_t seq) {
  cached_frame_t *f = c ? valid_frame(c, seq) : nullptr;
  if (!f) {
    RTC_LOGE(LM_BEX, "Did not get frame from queue\n");
    return false;
  }
  f->send_times++;
  if (has(f, CACHED_FRAME_EVER_SENT)) {
    RTC_LOGD(LM_BEX, "Frame[%u] ever sent\n", seq);
    return false;
  }
  f->flags_repr |= CACHED_FRAME_EVER_SENT;
  return true;
}

// Accepts one acknowledgement for a frame that was sent; repeats and unknown numbers return false.
bool stream_cache_mark_as_acked(stream_cache_t *c, uint32_t seq, kosu_ts_t now) {
  cached_frame_t *f = c ? valid_frame(c, seq) : nullptr;
  if (!f || !has(f, CACHED_FRAME_EVER_SENT) || has(f, CACHED_FRAME_ACKED)) return false;
  f->flags_repr |= CACHED_FRAME_ACKED;
  // The payload is released now, but the record stays as a marker until all frames before it are
  // finished too, because the window shrinks only from the front.
  bex_bytes_free(&f->payload);
  if ((seq & c->mask_) == c->start_frame_seq_) stream_cache_erase_useless_frames(c, now);
  return true;
}

// Asks whether a loss of this frame would call for another send, without changing anything.
// Acknowledged or already queued frames need none.
bool stream_cache_check_lost(stream_cache_t *c, uint32_t seq) {
  cached_frame_t *f = c ? valid_frame(c, seq) : nullptr;
  if (!f) {
    RTC_LOGD(LM_BEX, "Did not get frame from queue\n");
    return false;
  }
  if (has(f, CACHED_FRAME_ACKED) || has(f, CACHED_FRAME_IN_QUEUE)) return false;
  if (!has(f, CACHED_FRAME_EVER_SENT)) return true;
  if (has(f, CACHED_FRAME_NON_RETRANSMITTABLE)) return false;
  return c->max_rexmit_times_ == STREAM_CACHE_NO_REXMIT_LIMIT ||
         f->retry_times < c->max_rexmit_times_;
}

// Queues the frame again if it has retries and lifetime left. True means it was queued.
bool stream_cache_mark_as_lost(stream_cache_t *c, uint32_t seq, kosu_ts_t now) {
  cached_frame_t *f = c ? valid_frame(c, seq) : nullptr;
  if (!f) return false;
  if (has(f, CACHED_FRAME_ACKED) || has(f, CACHED_FRAME_IN_QUEUE)) {
    RTC_LOGW(LM_BEX, "Frame acked[%u], in queue[%u]\n", (unsigned)has(f, CACHED_FRAME_ACKED),
             (unsigned)has(f, CACHED_FRAME_IN_QUEUE));
    return false;
  }
  if (used_up(c, f) || expired(c, f, now)) {
    if ((seq & c->mask_) == c->start_frame_seq_) stream_cache_erase_useless_frames(c, now);
    return false;
  }
  // Raised before queueing, as the queue recognises a retransmission by the non-zero count.
  f->retry_times++;
  enqueue(c, f);
  return true;
}

// Advances the front past finished frames and stops at the first one still needed, so a single
// unacknowledged frame holds back all behind it. Queue entries are left alone and recognised as
// stale later.
void stream_cache_erase_useless_frames(stream_cache_t *c, kosu_ts_t now) {
  if (!c) return;
  while (slots(c)) {
    cached_frame_t *f = slot_at(c, 0);
    bool valid = f && has(f, CACHED_FRAME_VALID);
    bool acked = valid && has(f, CACHED_FRAME_ACKED);
    // Placeholders leave only by age, which leaves time for a late number to fill them.
    bool go = !f || acked || (valid && used_up(c, f)) || expired(c, f, now);
    if (!go) break;
    if (f) {
      // Placeholders were never added to the total, so only real frames are subtracted.
      if (valid) c->cached_buffer_size_ -= f->origin_size;
      if (valid && !acked)
        RTC_LOGW(LM_BEX, "---- Erase expired frame=%u retry_times=%u len=%u\n", f->seq,
                 f->retry_times, (unsigned)f->origin_size);
    }
    // The start moves together with the removed slot; otherwise every index would be off by one.
    c->start_frame_seq_ = (c->start_frame_seq_ + 1) & c->mask_;
    circular_deque_pop_front(&c->frames_);
  }
}

// Empties window and queue but keeps the limits. The next frame added sets a new start, whatever
// its number.
void stream_cache_clear(stream_cache_t *c) {
  if (!c) return;
  c->last_success_time_ = c->last_active_time_;
  c->cached_buffer_size_ = 0;
  c->dropped_streak_count_ = 0;
  c->start_frame_seq_ = 0;
  c->initialized_ = false;
  circular_deque_clear(&c->frames_);
  c->sending_queue_->clear(c->sending_queue_);
  // Reports the dropped bytes as a negative change, so the listener's sum stays right.
  report_queueing(c);
}

size_t stream_cache_get_remaining_cache_size(const stream_cache_t *c) {
  // Checked first because the sizes are unsigned and the subtraction would wrap when the cache is
  // full.
  if (!c || c->max_buffer_size_ <= c->cached_buffer_size_) return 0;
  return c->max_buffer_size_ - c->cached_buffer_size_;
}

size_t stream_cache_get_queueing_bytes(const stream_cache_t *c) {
  return c ? c->sending_queue_->queueing_bytes(c->sending_queue_) : 0;
}
