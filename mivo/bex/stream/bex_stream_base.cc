// The common stream: numbering and caching of outgoing messages, screening and delivery of
// incoming ones, acknowledgements, window updates, writable notifications and closing.
#include "bex_stream_base.h"

#include <stdlib.h>
#include <string.h>

#include "bex_base.h"
#include "bex_default_stream_serializer.h"
#include "rtc_log.h"

namespace {

// The writer hands back the opaque context it was created with, which stream_base_ctor sets to the
// stream itself, so this cast is valid for the callbacks in writer_visitor_.
stream_base_t *of(void *ctx) { return static_cast<stream_base_t *>(ctx); }

// Public operations.
write_result_e send_stream_data(stream_base_t *s, wev_bytes_t *payload, int flags,
                                priority_e priority) {
  // A stream built without a writer can receive but not send, so every send on it ends here.
  if (!s->stream_writer_) {
    RTC_LOGE(LM_BEX, "Broken pipe\n");
    return kWriteResultBrokenPipe;
  }
  // Zero means not yet sent. The time is taken before the outcome is known, so a refused first
  // message still starts the clock that the handshake report reads later.
  if (s->first_send_time_ == 0) s->first_send_time_ = stream_base_now(s);
  write_result_e r = s->ops.on_send_stream_data(s, payload, flags, priority);
  // Remembers that the sender was turned away for lack of room. notify_writable needs this in edge
  // mode, and any other result clears it.
  s->is_write_blocked_ = r == kWriteResultNoBuffer;
  return r;
}

// A level-triggered sender must be told again and again while there is room, not just after an
// acknowledgement, so the stream asks the session for regular calls. Forcing has the same effect
// without a visitor. An edge-triggered visitor alone does not ask for them.
void update_timely_calling(stream_base_t *s) {
  bool need = s->force_enable_timely_calling_ ||
              (s->outgoing_stream_visitor_ && s->outgoing_stream_visitor_->on_stream_writable &&
               s->outgoing_trigger_mode_ == kLevelTrigger);
  // The session hears of changes only, so repeated registrations do not send it the same answer
  // twice.
  if (need == s->need_timely_calling_) return;
  s->need_timely_calling_ = need;
  if (s->delegate_ && s->delegate_->on_need_timely_calling)
    s->delegate_->on_need_timely_calling(s->delegate_->session, s, need);
}

void register_incoming(stream_base_t *s, const incoming_stream_visitor_t *v, trigger_mode_e mode,
                       void *ctx) {
  RTC_LOGD(LM_BEX, "Incoming stream visitor[%p]\n", (const void *)v);
  s->incoming_stream_visitor_ = v;
  s->incoming_trigger_mode_ = mode;
  s->incoming_stream_context = ctx;
}

void register_outgoing(stream_base_t *s, const outgoing_stream_visitor_t *v, trigger_mode_e mode,
                       void *ctx) {
  s->outgoing_stream_visitor_ = v;
  s->outgoing_trigger_mode_ = mode;
  s->outgoing_stream_context = ctx;
  // Must follow the assignments above, because the need is worked out from both the new visitor
  // and the new mode. Passing a null visitor withdraws the need unless it is forced.
  update_timely_calling(s);
}

void set_watermark(stream_base_t *s, size_t w) {
  RTC_LOGD(LM_BEX, "Set watermark[%zu]\n", w);
  s->outgoing_watermark_ = w;
}

uint16_t stream_id(stream_base_t *s) { return (uint16_t)s->stream_id_; }

// Reads the type from the option set, where the constructor stored it, and not from stream_type_;
// a missing option reads as 0.
uint16_t type_id(stream_base_t *s) {
  uint64_t v = 0;
  return s->options_ && stream_opt_get_option(s->options_, kStreamType, &v) ? (uint16_t)v : 0;
}

void set_context(stream_base_t *s, void *ctx) { s->ctx_ = ctx; }

// Changes the priority for messages sent from now on: each frame copies the value when it is made,
// so frames already cached keep their old one. The session is told as well.
void set_priority(stream_base_t *s, priority_e p) {
  s->priority_ = p;
  if (s->delegate_ && s->delegate_->update_stream_priority)
    s->delegate_->update_stream_priority(s->delegate_->session, (uint16_t)s->stream_id_, p);
}

priority_e priority(stream_base_t *s) { return s->priority_; }

// The writer keeps its own pointer to the visitor, so both copies have to change together.
void register_stats(stream_base_t *s, const stream_stats_visitor_t *v) {
  s->stats_visitor_ = v;
  if (s->stream_writer_) s->stream_writer_->register_stats_visitor(s->stream_writer_, v);
}

bool set_frame_interleave(stream_base_t *s, uint8_t frame_count, uint8_t interleave) {
  if (!s->stream_writer_) {
    RTC_LOGE(LM_BEX, "Stream writer is NULL\n");
    return false;
  }
  return s->stream_writer_->set_frame_interleace(s->stream_writer_, frame_count, interleave);
}

bool get_frame_interleave(stream_base_t *s, uint8_t *frame_count, uint8_t *interleave) {
  if (!frame_count || !interleave) return false;
  if (!s->stream_writer_) {
    RTC_LOGE(LM_BEX, "Stream writer is NULL\n");
    return false;
  }
  return s->stream_writer_->get_frame_interleave(s->stream_writer_, frame_count, interleave);
}

void set_feeding_timeout(stream_base_t *s, int64_t ms) {
  if (s->stream_writer_) s->stream_writer_->set_feeding_timeout(s->stream_writer_, ms);
}

bool notify_remote_instantly(stream_base_t *s) {
  if (!s->stream_writer_) {
    RTC_LOGE(LM_BEX, "Stream writer is NULL\n");
    return false;
  }
  if (s->first_send_time_ == 0) {
    s->first_send_time_ = stream_base_now(s);
    RTC_LOGD(LM_BEX, "First send time[%llu]\n", (unsigned long long)s->first_send_time_);
  }
  s->stream_writer_->notify_remote_instantly(s->stream_writer_);
  return true;
}

// Estimates how many payload bytes the sender may still hand over, after setting aside the
// overhead of each frame they would be split into. The result is 0 when there is no writer, no
// known frame size, or no room beyond the watermark.
size_t get_available_send_buffer(stream_base_t *s) {
  if (!s->stream_writer_) {
    RTC_LOGE(LM_BEX, "Stream writer is NULL\n");
    return 0;
  }
  size_t r = s->stream_writer_->get_remaining_cache_size(s->stream_writer_);
  // Overhead of one frame: the serializer's largest addition plus the space the writer reserves
  // for meta data.
  size_t v = (s->serializer_ ? s->serializer_->max_serialized_overhead(s->serializer_) : 0) +
             s->stream_writer_->get_reserved_frame_size_for_meta(s->stream_writer_);
  size_t f = s->delegate_ && s->delegate_->max_frame_size
                 ? s->delegate_->max_frame_size(s->delegate_->session)
                 : 0;
  // Besides applying the watermark, this guarantees that r is at least 1 and f is not 0, which the
  // subtraction and the division below depend on.
  if (s->outgoing_watermark_ + v >= r || f == 0) {
    RTC_LOGD(
        LM_BEX,
        "Remaining bytes[%zu] is less than outgoing watermark[%zu] + serialized overhead[%zu]\n", r,
        s->outgoing_watermark_, v);
    return 0;
  }
  // The overhead times the number of frames, rounded up. With r = 3000, f = 1200 and v = 50, (2999
  // / 1200) + 1 gives 3 frames, the cost is 150 and 2850 bytes are offered.
  size_t cost = v * ((r - 1) / f + 1);
  // Small frames can cost more than the space left: r = 100, f = 10 and v = 20 cost 200. The sizes
  // are unsigned, so the difference is taken only when it is positive.
  return r > cost ? r - cost : 0;
}

void clear(stream_base_t *s) {
  if (s->stream_writer_) s->stream_writer_->clear(s->stream_writer_);
}

// The entries are positional and must stay in the order of the fields of stream_interface_t. One
// constant table serves every stream.
const stream_interface_t kPublic = {
    send_stream_data,
    register_stats,
    register_incoming,
    register_outgoing,
    set_watermark,
    stream_id,
    type_id,
    set_context,
    set_priority,
    priority,
    set_frame_interleave,
    get_frame_interleave,
    set_feeding_timeout,
    stream_base_set_max_retry_times,
    notify_remote_instantly,
    get_available_send_buffer,
    clear,
};

// Tells the sender there is room again. It runs after acknowledgements, losses and timer calls,
// the moments at which cache space may have changed.
void notify_writable(stream_base_t *s) {
  if (!s->outgoing_stream_visitor_ || !s->outgoing_stream_visitor_->on_stream_writable) return;
  size_t available = get_available_send_buffer(s);
  if (available == 0) {
    RTC_LOGD(LM_BEX, "Get available send buffer size 0\n");
    return;
  }
  RTC_LOGD(LM_BEX, "Get available send buffset size[%zu]\n", available);
  if (available <= s->outgoing_watermark_) return;
  // In edge mode the visitor is called only after a send was refused for lack of room, so it gets
  // one call for each blocked spell. Level mode passes here every time.
  if (s->outgoing_trigger_mode_ == kEdgeTrigger && !s->is_write_blocked_) return;
  // Cleared before the call, since the visitor may send from inside it and be refused again;
  // clearing afterwards would lose that new refusal and an edge-triggered sender would wait
  // without a wake-up.
  s->is_write_blocked_ = false;
  s->outgoing_stream_visitor_->on_stream_writable(s->outgoing_stream_context, available);
}

// The stream's answers to its writer.
void wv_on_frame_sent(void *ctx, uint32_t seq, stream_frame_t *frame) {
  of(ctx)->ops.on_frame_sent(of(ctx), seq, frame);
}
// The kind's own handler runs first, so its bookkeeping is up to date by the time the visitor is
// offered room and perhaps sends more.
void wv_on_frame_acked(void *ctx, uint32_t seq, stream_frame_t *frame, int64_t rtt,
                       const kosu_ts_t *now) {
  stream_base_t *s = of(ctx);
  s->ops.on_frame_acked_internal(s, seq, frame, rtt, now);
  notify_writable(s);
}
// The answer tells the writer whether to retransmit. It is taken before the visitor is notified
// and is not affected by what the visitor does.
bool wv_on_frame_lost(void *ctx, uint32_t seq, stream_frame_t *frame) {
  stream_base_t *s = of(ctx);
  bool again = s->ops.on_frame_lost_internal(s, seq, frame);
  notify_writable(s);
  return again;
}
void wv_on_queueing_bytes_updated(void *ctx, int32_t delta) {
  stream_base_t *s = of(ctx);
  if (!s) {
    RTC_LOGE(LM_BEX, "Invali args\n");
    return;
  }
  if (s->delegate_ && s->delegate_->on_queueing_bytes_updated)
    s->delegate_->on_queueing_bytes_updated(s->delegate_->session, delta);
}

// Common overridable operations.
void common_on_inner_timer(stream_base_t *, const kosu_ts_t *) {}

// Default path for an incoming frame: screen its number, unwrap the payload, deliver it to the
// visitor. The screener is made on the first frame, so a stream that receives nothing never has
// one.
void common_on_frame_received(stream_base_t *s, uint32_t seq, stream_frame_t *frame) {
  if (!s->screener_) {
    s->screener_ = stream_screener_create(s->seq_mask_);
    if (!s->screener_) {
      RTC_LOGE(LM_BEX, "Create stream screener failed\n");
      return;
    }
  }
  // The number is recorded before the visitor is looked up, so screening goes on even while nobody
  // listens. A refused number goes no further.
  if (!stream_screener_add_frame(s->screener_, seq, stream_base_now(s))) return;
  if (!s->incoming_stream_visitor_ || !s->incoming_stream_visitor_->on_stream_frame_received)
    return;
  wev_bytes_t raw = {};
  if (!s->serializer_->serialize_from(s->serializer_, &frame->payload_, &raw, nullptr)) return;
  stream_base_recv_stream_data(s, &raw);
}

void common_on_frame_sent(stream_base_t *, uint32_t, stream_frame_t *) {}
void common_on_frame_acked_internal(stream_base_t *, uint32_t, stream_frame_t *, int64_t,
                                    const kosu_ts_t *) {}
// By default a lost frame is to be sent again; a kind that can tolerate gaps replaces this slot.
bool common_on_frame_lost_internal(stream_base_t *, uint32_t, stream_frame_t *) { return true; }
void common_on_start_destroying(stream_base_t *s, source_e src, error_code_e code,
                                const char *detail) {
  stream_base_destroy_and_callback(s, src, code, detail);
}
write_result_e common_on_send_stream_data(stream_base_t *s, wev_bytes_t *payload, int flags,
                                          priority_e) {
  return stream_base_send_stream_data(s, payload, flags);
}
void common_on_set_self_max_retry_times(stream_base_t *, uint16_t) {}

// Positional like the public table: the order must match stream_base_ops_t. The last entry makes
// stream_base_del the default way to free a stream.
const stream_base_ops_t kCommonOps = {
    common_on_inner_timer,          common_on_frame_received,           common_on_frame_sent,
    common_on_frame_acked_internal, common_on_frame_lost_internal,      common_on_start_destroying,
    common_on_send_stream_data,     common_on_set_self_max_retry_times, stream_base_del,
};

}  // namespace

// A null stream yields 0, the value that first_send_time_ uses for unset.
kosu_ts_t stream_base_now(const stream_base_t *s) {
  return s ? stream_delegate_now(s->delegate_) : 0;
}

// Expects zeroed storage: the failure paths call stream_base_dtor, which reads pointers this
// function may not have set yet, and the zero start times and flags are relied on later. The
// serializer belongs to the stream from here on, even on failure, so the caller must not release
// it. The stream's own memory is left to the caller when -1 is returned.
int stream_base_ctor(stream_base_t *s, uint16_t id, const stream_base_visitor_t *delegate,
                     stream_serializer_interface_t *serializer, uint16_t type_id_value,
                     const wev_bytes_t *meta, const stream_config_t *cfg) {
  s->context = cfg ? cfg->context : nullptr;
  s->stream_interface = &kPublic;
  // A copy for each stream, not a pointer to the shared table, so a kind can replace single slots
  // without touching other streams.
  s->ops = kCommonOps;
  INIT_LIST_HEAD(&s->node);
  INIT_LIST_HEAD(&s->timely_calling_node);
  s->delegate_ = delegate;
  s->serializer_ = serializer;
  s->stream_id_ = id;
  s->seq_mask_ = serializer ? serializer->seq_mask(serializer) : 0;
  if (meta && meta->count) bex_bytes_assign(&s->meta_, meta->values, meta->count);
  s->priority_ = kLowestPriority;
  s->incoming_trigger_mode_ = s->outgoing_trigger_mode_ = kLevelTrigger;
  s->stream_type_ = type_id_value;
  s->options_ = stream_opt_create(4);
  if (!s->options_ || !stream_opt_set_option(s->options_, kStreamType, type_id_value)) {
    RTC_LOGE(LM_BEX, "Stream options create failed\n");
    stream_base_dtor(s);
    return -1;
  }
  // Comes before the writer because the writer's environment carries the controller's pointer.
  // Without flow control in the configuration the writer receives null.
  if (cfg && cfg->has_flow_control) {
    flow_controller_cfg_t fc = {s,
                                delegate,
                                id,
                                false,
                                cfg->flow_control.default_flow_control_window_size,
                                cfg->flow_control.default_flow_control_window_size,
                                cfg->flow_control.max_flow_control_window_size,
                                true};
    s->flow_controller_ = flow_controller_create(&fc);
    if (!s->flow_controller_) {
      RTC_LOGE(LM_BEX, "Create flow controller failed\n");
      stream_base_dtor(s);
      return -1;
    }
  }
  if (cfg && cfg->has_writer) {
    s->writer_visitor_ = {wv_on_frame_sent, wv_on_frame_acked, wv_on_frame_lost,
                          wv_on_queueing_bytes_updated};
    // Several entries are addresses of fields inside the stream, so the stream must not be moved
    // in memory while its writer lives. Passing the address of priority_ lets the writer see later
    // changes.
    stream_writer_env_t env = {s,
                               delegate,
                               s->flow_controller_,
                               s->stats_visitor_,
                               &s->writer_visitor_,
                               serializer,
                               &s->meta_,
                               s->options_,
                               id,
                               &s->priority_};
    s->stream_writer_ = stream_writer_create(&env, &cfg->writer);
    if (!s->stream_writer_) {
      RTC_LOGE(LM_BEX, "Create stream writer failed\n");
      stream_base_dtor(s);
      return -1;
    }
  }
  // Set only once everything exists. stream_base_del uses it to decide whether there are members
  // to release.
  s->inited = true;
  return 0;
}

// Releases the members but not the stream's memory, and copes with a partly built stream. Dropping
// inited first keeps stream_base_del from running this a second time.
void stream_base_dtor(stream_base_t *s) {
  if (!s) return;
  s->inited = false;
  bex_bytes_free(&s->meta_);
  stream_serializer_interface_destroy(s->serializer_);
  s->serializer_ = nullptr;
  stream_writer_destroy(s->stream_writer_);
  s->stream_writer_ = nullptr;
  flow_controller_destroy(s->flow_controller_);
  s->flow_controller_ = nullptr;
  stream_opt_destroy(s->options_);
  s->options_ = nullptr;
  stream_screener_destroy(s->screener_);
  s->screener_ = nullptr;
}

// Frees with free, so the stream must come from the matching C allocator. It does not unlink node
// or timely_calling_node; a stream still in a list has to be taken out before this call.
void stream_base_del(stream_base_t *s) {
  if (!s) return;
  if (s->inited) stream_base_dtor(s);
  free(s);
}

// Goes through the slot so that a kind with members of its own can release them before the common
// part.
void stream_base_destroy(stream_base_t *s) {
  if (s && s->ops.destroy) s->ops.destroy(s);
}

// Turns a message into a numbered cached frame and gives it to the writer. The serializer picks
// the number while serializing, and it is then read back from the serialized bytes, so both sides
// use the same parsing.
write_result_e stream_base_send_stream_data(stream_base_t *s, wev_bytes_t *payload, int flags) {
  wev_bytes_t out = {};
  if (!s->serializer_->serialize_to(s->serializer_, payload, &out)) {
    RTC_LOGE(LM_BEX, "Serialize to failed\n");
    return kWriteResultInvalidFormat;
  }
  // A message refused below gives its number back: a reliable receiver would wait for it forever.
  bool can_give_back = s->serializer_->destroy == default_stream_serializer_destroy;
  // From here on the number is already taken, so each early exit has to release the serialized
  // bytes and, where the serializer supports it, return the number.
  uint32_t seq = 0;
  if (!s->serializer_->parse_seq(s->serializer_, &out, &seq)) {
    RTC_LOGE(LM_BEX, "Parse seq failed\n");
    bex_bytes_free(&out);
    if (can_give_back) default_stream_serializer_give_back(s->serializer_, payload->count);
    return kWriteResultInvalidFormat;
  }
  RTC_LOGD(LM_BEX, "Parse seq[%u]\n", seq);
  cached_frame_cfg_t cc = {false, 0, seq};
  cached_frame_t *f = cached_frame_create(&cc);
  if (!f) {
    bex_bytes_free(&out);
    if (can_give_back) default_stream_serializer_give_back(s->serializer_, payload->count);
    return kWriteResultNoBuffer;
  }
  f->stream_factory = (uint16_t)s->stream_factory_;
  f->stream_type = (uint16_t)s->stream_type_;
  f->server_type = s->stream_factory_ == kStreamFactoryMedia ? 1 : 0;
  // For media streams the value is read from payload bytes 4 and 5, hence the minimum length of 6;
  // a shorter payload gets 0.
  f->server_uri = s->stream_factory_ == kStreamFactoryMedia && payload->count >= 6
                      ? bex_load_u16(static_cast<const uint8_t *>(payload->values) + 4)
                      : 0;
  // The flags are independent bits: 1 marks a push, 2 forbids retransmission, and 3 sets both.
  if (flags & 1) f->flags_repr |= CACHED_FRAME_PUSH;
  if (flags & 2) f->flags_repr |= CACHED_FRAME_NON_RETRANSMITTABLE;
  f->priority = s->priority_;
  // The size before serialization. The cache adds and subtracts this figure in its running total,
  // so it must not change while the frame is cached.
  f->origin_size = payload->count;
  // The frame now owns the serialized bytes, and destroying it releases them; out must not be
  // freed separately after this.
  f->payload = out;
  write_result_e r = s->stream_writer_->write_new_frame(s->stream_writer_, f);
  // Only this result leaves the frame with the caller. After any other result the frame counts as
  // the writer's and must not be touched here.
  if (r == kWriteResultNoBuffer) {
    cached_frame_destroy(f);
    if (can_give_back) {
      default_stream_serializer_give_back(s->serializer_, payload->count);
    }
  }
  return r;
}

// Entry point for frames from the session. Frames without payload, or whose number cannot be read,
// are dropped before the kind's handler sees them.
void stream_base_on_stream_frame_received(stream_base_t *s, stream_frame_t *frame) {
  if (!s || !frame) return;
  if (!frame->payload_.count) {
    RTC_LOGD(LM_BEX, "Receive stream frame with no payload\n");
    return;
  }
  uint32_t seq = 0;
  if (!stream_base_parse_seq_in_stream_frame(s, frame, &seq)) {
    RTC_LOGD(LM_BEX, "Parse seq failed\n");
    return;
  }
  s->ops.on_frame_received(s, seq, frame);
}

bool stream_base_on_stream_frame_acked(stream_base_t *s, stream_frame_t *frame, int64_t rtt,
                                       const kosu_ts_t *now) {
  if (!s || !frame || !s->stream_writer_) return false;
  // The first acknowledged frame that carries options completes the handshake. The flag is set
  // even when a time is missing below, so the report is made at most once.
  if (!s->ever_acked_ && frame->opt_.count) {
    s->ever_acked_ = true;
    kosu_ts_t fw = s->stream_writer_->first_write_time(s->stream_writer_);
    // Two spans are reported: first write to acknowledgement, and first send to first write. With
    // a send at 100, a write at 130 and now at 210 they are 80 and 30.
    if (s->first_send_time_ && fw && now && s->delegate_ && s->delegate_->on_handshake_finish)
      s->delegate_->on_handshake_finish(s->delegate_->session, (uint16_t)s->stream_id_,
                                        (int64_t)(*now - fw), (int64_t)(fw - s->first_send_time_));
  }
  return s->stream_writer_->on_stream_frame_acked(s->stream_writer_, frame, rtt, now);
}

void stream_base_on_stream_frame_lost(stream_base_t *s, stream_frame_t *frame) {
  if (s && frame && s->stream_writer_)
    s->stream_writer_->on_stream_frame_lost(s->stream_writer_, frame);
}

bool stream_base_willing_to_write(stream_base_t *s, priority_e *priority_out) {
  if (!s || !priority_out) return false;
  if (!s->stream_writer_) {
    RTC_LOGE(LM_BEX, "Stream writer is NULL\n");
    return false;
  }
  return s->stream_writer_->willing_to_write(s->stream_writer_, priority_out);
}

size_t stream_base_write_heading_frame(stream_base_t *s) {
  if (!s || !s->stream_writer_) {
    RTC_LOGE(LM_BEX, "Stream writer is NULL\n");
    return 0;
  }
  return s->stream_writer_->write_heading_frame(s->stream_writer_);
}

// Detaches the visitors before the kind's closing handler runs, so nothing it triggers can reach
// them. The timely-calling need is recomputed after that, and remains only if it was forced.
void stream_base_start_destroying(stream_base_t *s, source_e source, error_code_e code,
                                  const char *detail) {
  if (!s) return;
  s->incoming_stream_visitor_ = nullptr;
  s->outgoing_stream_visitor_ = nullptr;
  update_timely_calling(s);
  s->stats_visitor_ = nullptr;
  if (s->stream_writer_) s->stream_writer_->register_stats_visitor(s->stream_writer_, nullptr);
  s->ops.on_start_destroying(s, source, code, detail);
}

// The writer goes first, so the room offered to the sender is what is left after the writer's own
// timer work; the kind's hook comes last.
void stream_base_on_timer(stream_base_t *s, const kosu_ts_t *now) {
  if (!s) return;
  if (s->stream_writer_) s->stream_writer_->on_timer(s->stream_writer_, now);
  notify_writable(s);
  s->ops.on_inner_timer(s, now);
}

bool stream_base_parse_seq_in_stream_frame(const stream_base_t *s, const stream_frame_t *frame,
                                           uint32_t *seq) {
  if (!s || !frame || !s->serializer_) return false;
  return s->serializer_->parse_seq(s->serializer_, &frame->payload_, seq);
}

// Takes a new send limit from the peer and, if it really widened the window, writes at once what
// had been held back.
void stream_base_on_window_update(stream_base_t *s, uint64_t offset) {
  if (!s) return;
  if (!s->flow_controller_) {
    RTC_LOGE(LM_BEX, "Flow controller is NULL\n");
    return;
  }
  uint32_t old_size = (uint32_t)flow_controller_send_window_size(s->flow_controller_);
  bool grew = flow_controller_update_send_window_offset(s->flow_controller_, offset);
  RTC_LOGN(LM_BEX,
           "Flow control update to offset[%llu], old window size[%u] ==> new window size[%u]\n",
           (unsigned long long)offset, old_size,
           (uint32_t)flow_controller_send_window_size(s->flow_controller_));
  // Writes frame after frame until the writer reports 0 bytes, which means it has nothing to send
  // or may not send. An offset that does not grow the window starts no writing.
  if (grew && s->stream_writer_)
    while (s->stream_writer_->write_heading_frame(s->stream_writer_)) {
    }
}

void stream_base_on_remote_blocked(stream_base_t *, uint64_t) {}
void stream_base_on_remote_finished(stream_base_t *, uint64_t) {}

// A limit for this side goes to the kind's handler, which does nothing by default. A limit for the
// other side is sent as a stream option.
void stream_base_set_max_retry_times(stream_base_t *s, uint16_t n, end_point_e end_point) {
  if (!s) return;
  if (end_point == kEndPointSelf) {
    s->ops.on_set_self_max_retry_times(s, n);
    return;
  }
  stream_options_t *set = stream_opt_create(4);
  if (!set) return;
  stream_opt_set_option(set, kRetryTimes, n);
  if (s->delegate_ && s->delegate_->send_option)
    s->delegate_->send_option(s->delegate_->session, (uint16_t)s->stream_id_, set);
  // The set is released as soon as send_option returns, so the session must not keep the pointer.
  stream_opt_destroy(set);
}

void stream_base_set_force_enable_timely_calling(stream_base_t *s, bool enable) {
  if (!s) return;
  s->force_enable_timely_calling_ = enable;
  update_timely_calling(s);
}

// Returns the visitor's own answer, or false when nobody is registered. Kinds with their own
// receive order can call it directly.
bool stream_base_recv_stream_data(stream_base_t *s, wev_bytes_t *message) {
  if (!s->incoming_stream_visitor_ || !s->incoming_stream_visitor_->on_stream_frame_received)
    return false;
  return s->incoming_stream_visitor_->on_stream_frame_received(s->incoming_stream_context, message);
}

// Only empties the writer; the stream stays allocated and still has to be released through
// stream_base_destroy.
void stream_base_destroy_and_callback(stream_base_t *s, source_e, error_code_e, const char *) {
  clear(s);
}

const stream_interface_t *stream_base_interface(const stream_base_t *s) {
  return s->stream_interface;
}
uint64_t stream_base_id(const stream_base_t *s) { return s->stream_id_; }
int stream_base_factory(const stream_base_t *s) { return s->stream_factory_; }
int stream_base_type(const stream_base_t *s) { return s->stream_type_; }
