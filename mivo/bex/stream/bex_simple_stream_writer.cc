// The trivial stream writer: messages wait in the stream cache; each write turn puts out the
// head of the sending queue (with the opening handshake's sections while they are due).
#include "bex_simple_stream_writer.h"

#include <stdlib.h>

#include "rtc_log.h"

namespace {

using ssw_t = simple_stream_writer_t;

// Drives a stream's outgoing frames from the cache to the session. A new message is stored in the
// cache, and each write turn takes the head frame, adds the opening sections while they are due,
// and hands the result to the delegate. Acks and losses come back by sequence number: an ack
// settles the cached frame, a loss may queue it again, and either can start another write turn.
// Before the handshake is opened up, the lazy flag holds everything back.
ssw_t *self(swi_t *w) { return reinterpret_cast<ssw_t *>(w); }
kosu_ts_t now_of(const ssw_t *w) { return stream_delegate_now(w->env_.delegate); }

// Fails for a frame carrying sections alone, which has no number to read.
bool parse_seq(const ssw_t *w, const stream_frame_t *f, uint32_t *seq) {
  if (!f->payload_.count || !w->env_.serializer) return false;
  return w->env_.serializer->parse_seq(w->env_.serializer, &f->payload_, seq);
}

// Only a first transmission needs credit; a retransmission was charged when first sent. The charge
// is origin_size, so the test here and the later booking must use the same field.
bool fc_blocks(const ssw_t *w, const cached_frame_t *f) {
  return f && f->retry_times == 0 && w->env_.flow_controller &&
         flow_controller_is_blocked(w->env_.flow_controller, f->origin_size);
}

bool willing_to_write(swi_t *sw, priority_e *priority) {
  ssw_t *w = self(sw);
  // Until the cache is initialized, not even the opening sections go out, unless
  // notify_remote_instantly has cleared the flag.
  if (!w->cache_->initialized_ && w->lazy_writing_meta_) return false;
  cached_frame_t *f = stream_cache_get_first_sending_frame(w->cache_);
  if (f) {
    // A blocked head ends the turn: neither frames behind it nor a frame with sections alone are
    // tried.
    if (fc_blocks(w, f)) {
      RTC_LOGD(LM_BEX, "Flow controller is blocked\n");
      return false;
    }
    // Accepted priorities run from 0 to 8; anything else is refused before it reaches the caller.
    if ((int)f->priority >= 9) {
      RTC_LOGE(LM_BEX, "Invalid priority: %d frame: %p stream: %p\n", (int)f->priority, (void *)f,
               w->env_.stream);
      return false;
    }
    if (priority) *priority = f->priority;
    return true;
  }
  if (w->meta_writer_ && smfw_willing_to_write_meta_frame(w->meta_writer_, nullptr, now_of(w))) {
    // No message supplies a priority here, so the stream's own is read through the pointer at this
    // moment and follows later changes to it.
    priority_e p = w->env_.stream_priority ? *w->env_.stream_priority : kLowestPriority;
    if ((int)p >= 9) {
      RTC_LOGE(LM_BEX, "Invalid priority: %d frame: %p\n", (int)p, (void *)nullptr);
      return false;
    }
    if (priority) *priority = p;
    return true;
  }
  return false;
}

// Looks at the cache's frames, not the sending queue, so a frame that was sent but is still cached
// counts as something.
bool nothing_to_write(swi_t *sw) { return circular_deque_empty(&self(sw)->cache_->frames_); }

// Returns the bytes written, with 0 meaning that nothing went out. New messages, losses and acks
// call it directly, so it repeats the gate and credit checks of willing_to_write.
size_t write_heading_frame(swi_t *sw) {
  ssw_t *w = self(sw);
  kosu_ts_t now = now_of(w);
  if (!w->cache_->initialized_ && w->lazy_writing_meta_) return 0;
  cached_frame_t *f = stream_cache_get_first_sending_frame(w->cache_);
  if (fc_blocks(w, f)) {
    RTC_LOGI(LM_BEX, "Frame[%u] is blocked by flow controled\n", f->seq);
    return 0;
  }
  stream_frame_t *frame = nullptr;
  // If the sections are due but the head message does not fit beside them, this turn sends the
  // sections alone and the message stays at the head for the next one.
  if (w->meta_writer_ && smfw_willing_to_write_meta_frame(w->meta_writer_, f, now)) {
    frame = smfw_compose_meta_frame(w->meta_writer_, f);
  } else if (f) {
    frame = stream_frame_create(w->env_.stream_id);
    if (frame) {
      stream_frame_set_payload(frame, f->payload.values, f->payload.count);
      if (f->flags_repr & CACHED_FRAME_PUSH) frame->header_.flags |= STREAM_FLAG_PUSH;
    }
  }
  if (!frame) return 0;
  if (f) {
    frame->stream_factory = f->stream_factory;
    frame->stream_type = f->stream_type;
    frame->server_type = f->server_type;
    frame->server_uri = f->server_uri;
    if (f->stream_factory == kStreamFactoryMedia && f->stream_type == kMediaControlStream)
      frame->force_send = true;
  }
  const stream_base_visitor_t *d = w->env_.delegate;
  // Size and contents are noted before the hand-over, because an accepted frame may no longer be
  // read afterwards.
  size_t bytes = stream_frame_serialized_size(frame);
  bool has_payload = frame->payload_.count != 0;
  bool has_meta = frame->meta_.count || frame->opt_.count;
  if (!d->write_data || d->write_data(d->session, frame) != kWriteResultOk) {
    // A refused frame is still owned here and is destroyed. The queue and the credit are
    // untouched, so the next turn builds the same message again.
    stream_frame_destroy(frame);
    return 0;
  }
  // The frame is the session's now: read nothing more from it.
  if (w->first_write_time_ == 0) w->first_write_time_ = now;
  // False when the sections went out alone; the message then must be neither marked as sent nor
  // popped.
  if (has_payload && f) {
    uint32_t seq = f->seq;
    size_t origin = f->origin_size;
    bool rexfer = f->retry_times != 0;
    bool first = stream_cache_mark_as_first_sent(w->cache_, seq);
    // Charged once per message: a 100-byte message sent three times uses 100 bytes of credit.
    if (first) flow_controller_add_bytes_sent(w->env_.flow_controller, origin);
    if (w->stats_ && w->stats_->on_frame_sent)
      w->stats_->on_frame_sent(w->stats_->ctx, bytes, first, rexfer);
    // The pop names no frame and acts on whatever is the head now, so the calls above must not
    // queue anything ahead of the frame just written.
    stream_cache_pop_first_sending_frame(w->cache_);
    if (first && w->env_.visitor->on_frame_sent) {
      // The sent frame is the session's now; the cache still holds its payload, which is what
      // the stream reads of it.
      stream_frame_t sent = {};
      sent.header_.stream_id = w->env_.stream_id;
      sent.payload_ = {f->payload.count, 0, f->payload.values};  // a view
      w->env_.visitor->on_frame_sent(w->env_.stream, seq, &sent);
    }
  }
  // Counted whether or not a payload went along.
  if (has_meta) smfw_on_meta_frame_sent(w->meta_writer_, nullptr, now);
  return bytes;
}

// The write turn serves the head of the queue, which may be an older frame or a retransmission. So
// kWriteResultOk means that something was written, and kWriteResultPending that the frame waits in
// the cache for a later turn. After kWriteResultNoBuffer the cache did not take it.
write_result_e write_new_frame(swi_t *sw, cached_frame_t *frame) {
  ssw_t *w = self(sw);
  if (!stream_cache_add_frame(w->cache_, frame, now_of(w))) {
    RTC_LOGW(LM_BEX, "kWriteResultNoBuffer\n");
    return kWriteResultNoBuffer;
  }
  if (write_heading_frame(sw)) {
    RTC_LOGD(LM_BEX, "kWriteResultOk\n");
    return kWriteResultOk;
  }
  RTC_LOGD(LM_BEX, "kWriteResultPending\n");
  return kWriteResultPending;
}

// True means the cache accepted the loss, even if the write turn that follows sends nothing.
bool retransfer_frame(swi_t *sw, uint32_t seq) {
  ssw_t *w = self(sw);
  if (!stream_cache_mark_as_lost(w->cache_, seq, now_of(w))) return false;
  write_heading_frame(sw);
  return true;
}

bool on_stream_frame_acked(swi_t *sw, stream_frame_t *frame, int64_t rtt, const kosu_ts_t *now) {
  ssw_t *w = self(sw);
  // One acknowledged frame with sections proves that the peer has them. Dropping the writer ends
  // the handshake, and reserved_for_meta returns 0 from then on.
  if (w->meta_writer_ && (frame->meta_.count || frame->opt_.count)) {
    RTC_LOGD(LM_BEX, "Meta frame is received by peer, reset meta writer\n");
    simple_meta_frame_writer_destroy(w->meta_writer_);
    w->meta_writer_ = nullptr;
    // Sends on until a turn writes nothing: the queue is empty, credit has run out or the session
    // refuses.
    while (write_heading_frame(sw)) {
    }
  }
  // Tested after the handshake step because a single frame can acknowledge both sections and a
  // message.
  if (!frame->payload_.count) {
    RTC_LOGD(LM_BEX, "It only contains meta information\n");
    return true;
  }
  uint32_t seq = 0;
  if (!parse_seq(w, frame, &seq)) {
    RTC_LOGE(LM_BEX, "Parse seq failed\n");
    return false;
  }
  RTC_LOGD(LM_BEX, "Stream frame seq[%u] acked\n", seq);
  // A number the cache does not accept ends here, so the visitor is not told of it. A null now
  // falls back to the delegate's clock, while the visitor receives the pointer as given.
  if (!stream_cache_mark_as_acked(w->cache_, seq, now ? *now : now_of(w))) return false;
  if (w->env_.visitor->on_frame_acked)
    w->env_.visitor->on_frame_acked(w->env_.stream, seq, frame, rtt, now);
  return true;
}

void on_stream_frame_lost(swi_t *sw, stream_frame_t *frame) {
  ssw_t *w = self(sw);
  uint32_t seq = 0;
  // The cache is asked first and then the stream, whose handler decides whether the message is
  // worth sending again. Without a handler, or when it returns false, there is no retransmission.
  if (parse_seq(w, frame, &seq) && stream_cache_check_lost(w->cache_, seq) &&
      w->env_.visitor->on_frame_lost &&
      w->env_.visitor->on_frame_lost(w->env_.stream, seq, frame)) {
    retransfer_frame(sw, seq);
    return;
  }
  // Reached when no message was sent again. Once the last frame with sections is lost its wait is
  // lifted, so this turn can resend them immediately.
  if (w->meta_writer_ && smfw_on_meta_frame_lost(w->meta_writer_, frame)) write_heading_frame(sw);
}

void clear(swi_t *sw) { stream_cache_clear(self(sw)->cache_); }

void on_timer(swi_t *sw, const kosu_ts_t *now) {
  ssw_t *w = self(sw);
  // Runs the expiry sweep at most once per check_interval_, however often the timer fires.
  if (!now || *now < w->last_check_expired_time_ + (kosu_ts_t)w->check_interval_) return;
  w->last_check_expired_time_ = *now;
  stream_cache_erase_useless_frames(w->cache_, *now);
}

void notify_remote_instantly(swi_t *sw) { self(sw)->lazy_writing_meta_ = false; }
void set_max_retry_times(swi_t *sw, uint16_t n) { self(sw)->cache_->max_rexmit_times_ = n; }

// The sweep runs at half the expiration, held between 100 and 1000 ms: 150 gives 100, 600 gives
// 300, 5000 gives 1000. An expiration of 0 keeps the interval already set.
void set_expiration(swi_t *sw, int64_t ms) {
  ssw_t *w = self(sw);
  w->cache_->expiration_ = ms;
  if (ms != 0) {
    double half = (double)ms * 0.5;
    double iv = half < 1000 ? half : 1000;
    w->check_interval_ = (int64_t)(iv > 100 ? iv : 100);
  }
}

void set_max_buffer_size(swi_t *sw, size_t n) { self(sw)->cache_->max_buffer_size_ = n; }
size_t reserved_for_meta(swi_t *sw) {
  return smfw_get_additional_meta_frame_size(self(sw)->meta_writer_);
}
uint32_t queueing_bytes(swi_t *sw) {
  return (uint32_t)stream_cache_get_queueing_bytes(self(sw)->cache_);
}
uint32_t remaining_cache(swi_t *sw) {
  return (uint32_t)stream_cache_get_remaining_cache_size(self(sw)->cache_);
}
// Stays 0 until the session has accepted a first frame.
kosu_ts_t first_write_time(swi_t *sw) { return self(sw)->first_write_time_; }
void register_stats(swi_t *sw, const stream_stats_visitor_t *v) { self(sw)->stats_ = v; }
void set_feeding_timeout(swi_t *, int64_t) {}
bool set_interleave(swi_t *, uint8_t, uint8_t) { return false; }
bool get_interleave(swi_t *, uint8_t *, uint8_t *) { return false; }

// Installed only in a cache this writer creates; a borrowed cache keeps its own callback.
void on_cache_queueing_bytes(void *ctx, int32_t delta) {
  ssw_t *w = static_cast<ssw_t *>(ctx);
  if (!w) {
    RTC_LOGE(LM_BEX, "Stream cache context(simple_stream_writer) is NULL\n");
    return;
  }
  if (w->env_.visitor->on_queueing_bytes_updated)
    w->env_.visitor->on_queueing_bytes_updated(w->env_.stream, delta);
}

// Filled by position, so the order must match stream_writer_interface_t; swapping two slots of the
// same signature would still compile.
const stream_writer_interface_t kSlots = {
    willing_to_write,
    nothing_to_write,
    write_heading_frame,
    write_new_frame,
    retransfer_frame,
    on_stream_frame_acked,
    on_stream_frame_lost,
    clear,
    on_timer,
    notify_remote_instantly,
    set_max_retry_times,
    set_expiration,
    set_max_buffer_size,
    reserved_for_meta,
    queueing_bytes,
    remaining_cache,
    first_write_time,
    register_stats,
    set_feeding_timeout,
    set_interleave,
    get_interleave,
    simple_stream_writer_destroy,
};

}  // namespace

stream_writer_interface_t *simple_stream_writer_create(const stream_writer_env_t *env,
                                                       sending_queue_type_e type,
                                                       stream_cache_t *cache) {
  if (!env || !env->stream || !env->delegate || !env->visitor) return nullptr;
  ssw_t *w = static_cast<ssw_t *>(calloc(1, sizeof(ssw_t)));
  if (!w) {
    RTC_LOGE(LM_BEX, "Malloc simple stream writer failed\n");
    return nullptr;
  }
  w->super = kSlots;
  // The struct is copied but what it points to is not, so the stream, delegate, visitor and the
  // rest must outlive the writer.
  w->env_ = *env;
  w->stats_ = env->stats;
  w->lazy_writing_meta_ = true;
  w->check_interval_ = 500;
  if (cache) {
    w->cache_ = cache;
    // Recorded so that destroy leaves the cache to its owner.
    w->is_cache_borrowed_ = true;
  } else {
    // The writer is passed as the callback context, so env_ has to be filled in before the cache
    // can report queued bytes.
    stream_cache_cfg_t cc = {w, 0xFFFF, {on_cache_queueing_bytes}, type};
    w->cache_ = stream_cache_create(&cc);
    if (!w->cache_) RTC_LOGE(LM_BEX, "Create stream cache failed\n");
  }
  if (w->cache_) {
    w->meta_writer_ = simple_meta_frame_writer_create(env->stream, env->delegate, env->meta,
                                                      env->options, env->stream_id);
    if (!w->meta_writer_) RTC_LOGE(LM_BEX, "Create simple meta frame writer failed\n");
  }
  if (!w->cache_ || !w->meta_writer_) {
    RTC_LOGD(LM_BEX, "Create simple stream writer[%p] failed\n", (void *)w);
    // If the handshake writer could not be made, this also releases the cache created above, but
    // not a borrowed one.
    simple_stream_writer_destroy(&w->super);
    return nullptr;
  }
  RTC_LOGD(LM_BEX, "Create simple stream writer[%p] success\n", (void *)w);
  return &w->super;
}

void simple_stream_writer_destroy(stream_writer_interface_t *sw) {
  if (!sw) return;
  ssw_t *w = reinterpret_cast<ssw_t *>(sw);
  if (!w->is_cache_borrowed_) stream_cache_destroy(w->cache_);
  simple_meta_frame_writer_destroy(w->meta_writer_);
  free(w);
}
