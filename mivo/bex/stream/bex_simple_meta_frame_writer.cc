// The meta frame writer: the option block (and meta) ride in a stream's frames until one of
// them is acknowledged; meta-only frames are paced and capped while none is.
#include "bex_simple_meta_frame_writer.h"

#include <stdlib.h>

#include "bex_base.h"
#include "rtc_log.h"

namespace {

// Decides when a stream's opening sections go out and builds the frames that carry them. The owner
// asks whether it is willing, composes a frame, and reports it as sent or lost; those reports
// drive an in-flight count and a last-sent time that pace further frames. A queued message that
// fits beside the sections bypasses the pacing. The owner ends the handshake by destroying the
// writer.
bool can_bring_payload(const simple_meta_frame_writer_t *w, const cached_frame_t *f) {
  if (!w->context) {
    RTC_LOGE(LM_BEX, "Simple meta frame writer context, stream is NULL\n");
    return false;
  }
  if (!f || !w->stream_delegate_->max_frame_size) return false;
  // With a limit of 1200 and 60 bytes of sections, a 1140-byte payload still fits and 1141 does
  // not.
  return w->stream_delegate_->max_frame_size(w->stream_delegate_->session) >=
         w->meta_frame_size_ + f->payload.count;
}

}  // namespace

simple_meta_frame_writer_t *simple_meta_frame_writer_create(void *stream,
                                                            const stream_base_visitor_t *delegate,
                                                            const wev_bytes_t *meta,
                                                            const stream_options_t *option,
                                                            uint16_t stream_id) {
  if (!stream || !delegate) return nullptr;
  simple_meta_frame_writer_t *w = static_cast<simple_meta_frame_writer_t *>(calloc(1, sizeof(*w)));
  if (!w) {
    RTC_LOGE(LM_BEX, "Malloc simple meta frame writer failed\n");
    return nullptr;
  }
  w->context = stream;
  w->stream_delegate_ = delegate;
  w->stream_id_ = stream_id;
  if (meta && meta->count) {
    // Meta is copied into the writer, and the option block is serialized into it below, so both
    // can be sent again later and are freed on destroy.
    bex_bytes_assign(&w->meta_, meta->values, meta->count);
    RTC_LOGD(LM_BEX, "Set meta data, lenght[%zu]\n", (size_t)meta->count);
    // Each section that is present costs its length plus one byte: 20 bytes of meta and 10 of
    // options make 21 + 11 = 32. An empty section adds nothing.
    w->meta_frame_size_ += w->meta_.count + 1u;
  }
  if (option && stream_opt_serialize_to(option, &w->opt_) && w->opt_.count) {
    RTC_LOGD(LM_BEX, "Set option data\n");
    w->meta_frame_size_ += w->opt_.count + 1u;
  }
  RTC_LOGD(LM_BEX, "Meta frame writer create success, stream id[%u], meta frame size[%u]\n",
           stream_id, (unsigned)w->meta_frame_size_);
  return w;
}

void simple_meta_frame_writer_destroy(simple_meta_frame_writer_t *w) {
  if (!w) return;
  bex_bytes_free(&w->meta_);
  bex_bytes_free(&w->opt_);
  free(w);
}

// Passing a null frame asks about a frame with sections alone, which is subject to the limits
// below.
bool smfw_willing_to_write_meta_frame(simple_meta_frame_writer_t *w, const cached_frame_t *f,
                                      kosu_ts_t now) {
  if (!w) return false;
  if (!w->context) {
    RTC_LOGE(LM_BEX, "Simple meta frame writer context, stream is NULL\n");
    return false;
  }
  if (can_bring_payload(w, f)) return true;
  if (w->inflight_meta_count_ >= BEX_META_MAX_INFLIGHT) return false;
  // Zero means nothing is in flight: either no such frame was sent yet or the last one was lost.
  // It may go at once.
  if (w->meta_frame_last_sent_ts_ == 0) return true;
  int64_t rtt = w->stream_delegate_->link_rtt
                    ? w->stream_delegate_->link_rtt(w->stream_delegate_->session)
                    : 0;
  // Half a round trip, but at least BEX_META_MIN_RESEND_MS: an rtt of 3000 waits 1500, while an
  // rtt of 200, or none known, waits 1000.
  int64_t gap = rtt / 2 > BEX_META_MIN_RESEND_MS ? rtt / 2 : BEX_META_MIN_RESEND_MS;
  return now >= w->meta_frame_last_sent_ts_ + (kosu_ts_t)gap;
}

stream_frame_t *smfw_compose_meta_frame(simple_meta_frame_writer_t *w, const cached_frame_t *f) {
  if (!w) return nullptr;
  stream_frame_t *frame = stream_frame_create(w->stream_id_);
  if (!frame) return nullptr;
  if (w->meta_.count) stream_frame_set_meta(frame, &w->meta_);
  if (w->opt_.count) stream_frame_set_opt(frame, &w->opt_);
  // A payload that does not fit is left out, so the caller must check whether the composed frame
  // really carries its message before treating it as sent.
  if (f && can_bring_payload(w, f)) {
    stream_frame_set_payload(frame, f->payload.values, f->payload.count);
    if (f->flags_repr & CACHED_FRAME_PUSH) frame->header_.flags |= STREAM_FLAG_PUSH;
  }
  return frame;
}

// Frames that also carry a payload count here too, so they use up the allowance for frames without
// one.
void smfw_on_meta_frame_sent(simple_meta_frame_writer_t *w, const stream_frame_t *, kosu_ts_t now) {
  if (!w) return;
  w->inflight_meta_count_++;
  w->meta_frame_last_sent_ts_ = now;
}

bool smfw_on_meta_frame_lost(simple_meta_frame_writer_t *w, const stream_frame_t *frame) {
  if (!w || !frame) return false;
  // The frame is recognised by its section lengths, not their contents. The zero check keeps the
  // unsigned count from wrapping on the decrement.
  if (frame->meta_.count != w->meta_.count || frame->opt_.count != w->opt_.count ||
      w->inflight_meta_count_ == 0)
    return false;
  // Pacing is lifted when the last frame in flight is lost. With two out, the first loss leaves
  // one and the wait stands; the second makes a resend due immediately.
  if (--w->inflight_meta_count_ == 0) w->meta_frame_last_sent_ts_ = 0;
  return true;
}

size_t smfw_get_additional_meta_frame_size(const simple_meta_frame_writer_t *w) {
  return w ? w->meta_frame_size_ : 0;
}
