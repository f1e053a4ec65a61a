// Sessions: stream ids, incoming streams from their first frame, routing, write turns, closing.
#include "bex_session.h"

#include <string.h>

#include "bex_stream_options.h"
#include "bex_control_frame.h"
#include "bex_flow_controller.h"
#include "kosu_mm.h"
#include "rtc_log.h"

// Ties one connection to its streams and to the application's visitor. The connection's events
// enter through the c_ callbacks and are routed by stream id, while streams send and report
// through the d_ callbacks. A stream lives in one of four lists, split by direction and by live or
// closing. It is moved to a closing list before it is freed, so late frames can still be
// recognised. Writing runs in turns: when the connection can write, the scheduler names a stream,
// and is_pending_ stops the turns once the connection refuses data. After the connection closes,
// connection_ is null and the session only waits to be destroyed.
static kosu_ts_t s_now(const session_t *s) {
  return s && s->connection_ && s->connection_->clock_ ? *s->connection_->clock_ : 0;
}

// A linear search on the low 16 bits of the stream id. It returns null when the id is absent, so
// callers also use it to ask whether a stream is still there after a callback.
static stream_base_t *find_in(struct list_head *list, uint16_t id) {
  stream_base_t *st;
  list_for_each_entry(st, list, node) if ((uint16_t)st->stream_id_ == id) return st;
  return nullptr;
}

// The peer's ids: odd at a client; the test network's server side sees the even ones.
static bool is_incoming_id(const session_t *s, uint16_t id) {
  // Parity alone decides the direction, so no lookup is needed. At a client id 7 is incoming and
  // id 8 is its own; on the other side the two swap.
  return ((id & 1) != 0) == (s->perspective_ == kClient);
}

// What is left for payload once the largest stream header is taken off a packet. With a 1374-byte
// packet and a 24-byte header the result is 1350. The factory's own header size is preferred, and
// the constant serves only while there is no factory.
static size_t payload_size_for(session_t *s, size_t max_packet) {
  size_t overhead = s->stream_factory_ ? s->stream_factory_->max_stream_header_size()
                                       : BEX_MAX_STREAM_HEADER_SIZE;
  // Both sizes are unsigned, so subtracting a header that is larger than the packet would wrap to
  // a huge payload size. Here the result is 0 instead.
  if (overhead >= max_packet) {
    RTC_LOGE(LM_BEX, "Total overhead[%u] is larger than max packet size[%u]\n", (unsigned)overhead,
             (unsigned)max_packet);
    return 0;
  }
  RTC_LOGD(LM_BEX, "Max packet size[%u], total overhead[%u], frame payload size[%u]\n",
           (unsigned)max_packet, (unsigned)overhead, (unsigned)(max_packet - overhead));
  return max_packet - overhead;
}

// Stops the session timer once no stream asks for timely calls. It never starts it; that is done
// in d_on_need_timely_calling.
static void update_timer(session_t *s) {
  if (list_empty(&s->timely_calling_streams_) && s->session_timer_ != (kosu_timer_t)-1)
    bex_timer_enable(s->conn_ctx_, s->session_timer_, false);
}

// Uses list_del_init, so the node reads as empty afterwards and a second call does nothing. It
// must run before a stream is freed, or session_on_timer would walk over freed memory.
static void leave_timely(stream_base_t *st) {
  if (!list_empty(&st->timely_calling_node)) list_del_init(&st->timely_calling_node);
}

// Every stream at once; live ones are reported.
static void destroy_all_streams(session_t *s, error_code_e code, const char *detail) {
  // Set before the visitor is called, so that a callback trying to open a new stream is refused by
  // session_create_outgoing_stream while the lists are being emptied. Other codes leave the flag
  // to the caller.
  if (code == kSessionClosed) s->is_closing_ = true;
  if (s->session_timer_ != (kosu_timer_t)-1)
    bex_timer_enable(s->conn_ctx_, s->session_timer_, false);
  const session_visitor_t *v = s->visitor_;
  // The order matters to the loop below: indexes 0 and 2 are the live lists, whose streams are
  // reported to the visitor, and 1 and 3 are the closing ones, which are freed without a report.
  struct list_head *lists[4] = {&s->outgoing_streams_, &s->closing_outgoing_streams_,
                                &s->incoming_streams_, &s->closing_incoming_streams_};
  for (int i = 0; i < 4; i++) {
    while (!list_empty(lists[i])) {
      stream_base_t *st = list_first_entry(lists[i], stream_base_t, node);
      // Unlinked before the visitor runs, so the stream can no longer be found by id from inside
      // the callback, and the loop goes on from the list head whatever the callback removes. The
      // object itself is still valid until stream_base_destroy below.
      list_del_init(&st->node);
      leave_timely(st);
      if (i == 0) {
        RTC_LOGD(LM_BEX, "Notify outgoing stream id[%u] closed\n", (unsigned)st->stream_id_);
        if (v && v->on_outgoing_stream_closed_with_error)
          v->on_outgoing_stream_closed_with_error(s->context, st);
      } else if (i == 2) {
        RTC_LOGD(LM_BEX, "Notify incoming stream id[%u] closed\n", (unsigned)st->stream_id_);
        if (v && v->on_incoming_stream_closed_with_error)
          v->on_incoming_stream_closed_with_error(s->context, st);
      }
      stream_base_destroy(st);
    }
  }
  s->outgoing_count_ = 0;
  s->incoming_count_ = 0;
  // The streams are not unregistered one by one as in destroy_closing_stream, so the scheduler is
  // emptied as a whole. An id left in it would be popped in c_on_can_write with no stream behind
  // it.
  if (s->write_scheduler_) s->write_scheduler_->clear(s->write_scheduler_);
  (void)detail;
}

// The last step of a single close: takes the stream out of its closing list and frees it. An id
// that is not in that list is ignored, so a repeated call for the same stream is harmless. The
// visitor hears of it only when the peer was the source.
static void destroy_closing_stream(session_t *s, uint16_t id, source_e source, error_code_e code,
                                   const char *detail) {
  (void)code;
  (void)detail;
  if (is_incoming_id(s, id)) {
    stream_base_t *st = find_in(&s->closing_incoming_streams_, id);
    if (!st) return;
    leave_timely(st);
    list_del_init(&st->node);
    RTC_LOGD(LM_BEX, "Destroy stream id[%u] in closing incoming streams list\n", id);
    uninitialized_stream_cache_on_incoming_stream_destroyed(s->uninitialized_incoming_stream_cache_,
                                                            id, s_now(s));
    if (source == kSourcePeer && s->visitor_ && s->visitor_->on_incoming_stream_closed_with_error)
      s->visitor_->on_incoming_stream_closed_with_error(s->context, st);
    else if (source != kSourcePeer)
      RTC_LOGD(LM_BEX, "Source is not kSourcePeer\n");
    stream_base_destroy(st);
  } else {
    stream_base_t *st = find_in(&s->closing_outgoing_streams_, id);
    if (!st) return;
    leave_timely(st);
    list_del_init(&st->node);
    // Outgoing streams are registered with the scheduler when they are created, so they must leave
    // it here, before the object goes. Otherwise a later write turn could pick an id that no list
    // holds.
    s->write_scheduler_->unregister_stream(s->write_scheduler_, id);
    RTC_LOGD(LM_BEX, "Destroy stream id[%u] in closing outgoing streams list\n", id);
    if (source == kSourcePeer && s->visitor_ && s->visitor_->on_outgoing_stream_closed_with_error)
      s->visitor_->on_outgoing_stream_closed_with_error(s->context, st);
    stream_base_destroy(st);
  }
  update_timer(s);
}

// Moves a live stream to its closing list and starts its teardown. The two directions end
// differently: an incoming stream is finished off in the same call, while an outgoing one is
// handed to the connection to close and can stay in the closing list until that is reported back.
// Ids with no live stream are ignored.
static void move_to_closing(session_t *s, uint16_t id, source_e source, error_code_e code,
                            const char *detail) {
  if (is_incoming_id(s, id)) {
    stream_base_t *st = find_in(&s->incoming_streams_, id);
    if (!st) return;
    list_del(&st->node);
    // The live count drops here and not when the stream is freed, so streams that are still
    // closing do not use up the limit on incoming streams.
    s->incoming_count_--;
    list_add_tail(&st->node, &s->closing_incoming_streams_);
    stream_base_start_destroying(st, source, code, detail);
    // Looks the stream up again by id and does not reuse st. If the teardown above has already
    // come back through d_on_stream_destroyed and freed it, the lookup finds nothing and returns.
    destroy_closing_stream(s, id, source, code, detail);
  } else {
    stream_base_t *st = find_in(&s->outgoing_streams_, id);
    if (!st) return;
    list_del(&st->node);
    s->outgoing_count_--;
    list_add_tail(&st->node, &s->closing_outgoing_streams_);
    stream_base_start_destroying(st, source, code, detail);
    connection_close_stream(s->connection_, id, code, detail);
  }
}

/* ---- the stream delegate ---- */

static void write_blocked(session_t *s) {
  // Only the first block of a spell sets the time. Blocks can be signalled again before the
  // connection recovers, and overwriting the time would shorten the wait that c_on_can_write
  // measures.
  if (!s->is_pending_) s->last_pending_time_ = (bex_time_t)s_now(s);
  s->is_pending_ = true;
  if (s->visitor_ && s->visitor_->on_write_blocked) s->visitor_->on_write_blocked(s->context);
}

// Decides what follows a write. A refusal puts the session into the pending state; a success puts
// the stream back in the scheduler's ready set if it has more to send, which is what earns it
// another turn in c_on_can_write.
static void process_write_result(session_t *s, uint16_t id, write_result_e r, size_t bytes) {
  if (r == kWriteResultPending) {
    write_blocked(s);
    return;
  }
  if (r != kWriteResultOk || s->is_pending_) return;
  // A closing stream may still have data to send, so it is looked up too. If neither list has the
  // id, for example 0 after an empty frame group, nothing is marked ready.
  stream_base_t *st = find_in(&s->outgoing_streams_, id);
  if (!st && (st = find_in(&s->closing_outgoing_streams_, id)))
    RTC_LOGI(LM_BEX, "Stream %u is not in outgoing streams list\n", id);
  priority_e pr;
  if (st && stream_base_willing_to_write(st, &pr)) {
    // The priority is refreshed before the stream is marked ready, so the scheduler places it by
    // its current value. The bytes just written go along with the mark.
    s->write_scheduler_->update_stream_priority(s->write_scheduler_, id, pr);
    s->write_scheduler_->mark_stream_ready(s->write_scheduler_, id, bytes, false);
  }
}

// Sends one frame for a stream. While the session is pending, frames are turned away before they
// reach the connection, except those with force_send set.
static write_result_e d_write_data(void *ctx, stream_frame_t *frame) {
  session_t *s = (session_t *)ctx;
  if (!s || !frame) return kWriteResultBrokenPipe;
  if (s->is_pending_ && !frame->force_send) return kWriteResultPending;
  // Size and id are read before the send, so nothing here touches the frame once the connection
  // has taken it.
  size_t bytes = stream_frame_serialized_size(frame);
  uint16_t id = frame->header_.stream_id;
  write_result_e r =
      connection_send_stream_data(s->connection_, frame) ? kWriteResultOk : kWriteResultPending;
  RTC_LOGD(LM_BEX, "Session write data, result[%d], bytes written[%zu]\n", (int)r, bytes);
  process_write_result(s, id, r, r == kWriteResultOk ? bytes : 0);
  return r;
}

// Sends frames in list order until the list is empty or the connection refuses one. Unlike
// d_write_data it has no exception for force_send: a pending session takes nothing from the group.
static write_result_e d_write_data_group(void *ctx, rtc_list_t *frames) {
  session_t *s = (session_t *)ctx;
  if (!s || !frames) return kWriteResultBrokenPipe;
  if (s->is_pending_) {
    RTC_LOGD(LM_BEX, "Session is pending\n");
    return kWriteResultPending;
  }
  size_t bytes = 0;
  uint16_t id = 0;
  write_result_e r = kWriteResultOk;
  // Frames the connection took leave the list; the rest stay the caller's.
  while (!list_empty(&frames->head)) {
    stream_frame_t *f = list_first_entry(&frames->head, stream_frame_t, node);
    // The id of the first frame stands for the whole group, so all frames in one call must belong
    // to the same stream. Zero means not yet set, which works because 0 is never given to an
    // outgoing stream.
    if (!id) id = f->header_.stream_id;
    size_t n = stream_frame_serialized_size(f);
    list_del_init(&f->node);
    if (!connection_send_stream_data(s->connection_, f)) {
      // The refused frame goes back to the head, so the order is kept for the next try. With three
      // frames and the third refused, the list ends up holding just that one and count has dropped
      // by two, since count changes only after a send succeeds.
      list_add(&f->node, &frames->head);
      r = kWriteResultPending;
      break;
    }
    frames->count--;
    bytes += n;
  }
  process_write_result(s, id, r, bytes);
  return r;
}

// Builds a control frame and passes it on. Once the connection has been given the frame it is no
// longer this code's to free; with no connection it is destroyed here.
static void d_send_ctrl(session_t *s, control_frame_type kind, uint16_t id, uint64_t offset) {
  control_frame_t *f = control_frame_create(kind, 0, id, offset);
  if (f && s->connection_)
    connection_send_control_frame(s->connection_, f);
  else
    control_frame_destroy(f);
}
static void d_send_blocked(void *ctx, uint16_t id, uint64_t off) {
  d_send_ctrl((session_t *)ctx, kBlockedFrame, id, off);
}
static void d_send_window_update(void *ctx, uint16_t id, uint64_t off) {
  // A withheld update is dropped, not queued. Nothing is lost for good, because
  // session_withhold_window_updates asks the flow controllers to send afresh when the hold ends.
  if (((session_t *)ctx)->withhold_window_updates_) return;
  d_send_ctrl((session_t *)ctx, kWindowUpdateFrame, id, off);
}
static void d_send_finish(void *ctx, uint16_t id, uint64_t off) {
  d_send_ctrl((session_t *)ctx, kFinishFrame, id, off);
}
static void d_send_option(void *ctx, uint16_t id, const stream_options_t *opts) {
  session_t *s = (session_t *)ctx;
  control_frame_t *f = control_frame_create_with_option(opts, id);
  if (f && s->connection_)
    connection_send_control_frame(s->connection_, f);
  else
    control_frame_destroy(f);
}

// A stream reports that its teardown is done. If this side closed it, the connection is told and
// the object stays in the closing list until c_on_stream_closed comes with kSourceSelf; otherwise
// it is freed right away.
static void d_on_stream_destroyed(void *ctx, uint16_t id, source_e source, error_code_e code,
                                  const char *detail) {
  session_t *s = (session_t *)ctx;
  if (source == kSourceSelf)
    connection_close_stream(s->connection_, id, code, detail);
  else
    destroy_closing_stream(s, id, source, code, detail);
}

// Ends the whole session because of an error in one part of it. The streams go first, while the
// visitor is still set, so the live ones are reported before the session's own closing.
static void d_on_unrecoverable_error(void *ctx, error_code_e code, const char *detail) {
  session_t *s = (session_t *)ctx;
  RTC_LOGI(LM_BEX, "On unrecoverable error[%u], detail[%s]\n", (unsigned)code,
           detail ? detail : "");
  destroy_all_streams(s, code, detail);
  const session_visitor_t *v = s->visitor_;
  // The visitor is detached before the close and called by hand afterwards from the saved pointer.
  // If closing the connection leads back to c_on_connection_closed, no visitor is found there and
  // the application is told once, not twice.
  s->visitor_ = nullptr;
  session_close_session(s, code, detail, 0);
  if (v && v->on_session_closed) v->on_session_closed(s->context, s, kSourceSelf, code, detail);
}

// Keeps the session's total of queued bytes from the changes its streams report. A total of 500
// with a change of -200 becomes 300. The total is held at zero or above because it is handed out
// as an unsigned number.
static void d_on_queueing_bytes_updated(void *ctx, int32_t delta) {
  session_t *s = (session_t *)ctx;
  if (!delta) return;
  s->queueing_bytes_ += delta;
  if (s->queueing_bytes_ < 0) {
    RTC_LOGE(LM_BEX, "This case should not appear\n");
    s->queueing_bytes_ = 0;
  }
  if (s->connection_ && s->visitor_ && s->visitor_->on_queueing_bytes_updated)
    s->visitor_->on_queueing_bytes_updated(s->context, (size_t)s->queueing_bytes_);
  else
    RTC_LOGW(LM_BEX, "Connection[%p] or session visitor[%p] is NULL\n", (void *)s->connection_,
             (const void *)s->visitor_);
}

static void d_on_handshake_finish(void *, uint16_t id, int64_t nd, int64_t wd) {
  RTC_LOGD(LM_BEX,
           "Outgoing stream[%u], handshake finish, network delay[%llu]ms, write delay[%llu]ms\n",
           id, (unsigned long long)nd, (unsigned long long)wd);
}

static void d_update_stream_priority(void *ctx, uint16_t id, priority_e pr) {
  session_t *s = (session_t *)ctx;
  if (find_in(&s->outgoing_streams_, id) || find_in(&s->closing_outgoing_streams_, id) ||
      find_in(&s->incoming_streams_, id))
    s->write_scheduler_->update_stream_priority(s->write_scheduler_, id, pr);
}

static size_t d_max_frame_size(void *ctx) {
  return ((session_t *)ctx)->max_stream_frame_payload_size_;
}
static int64_t d_link_rtt(void *ctx) {
  return connection_link_rtt(((session_t *)ctx)->connection_);
}
static connection_stats_t *d_get_stats(void *ctx) {
  session_t *s = (session_t *)ctx;
  return s->connection_ ? &s->connection_->connection_stats_ : nullptr;
}
static kosu_ts_t d_now(void *ctx) { return s_now((session_t *)ctx); }

// One budget shared by all streams for data received out of order. A negative delta gives bytes
// back and always succeeds; a positive one is a request, and on false nothing has been added. With
// a limit of 1000 and 900 held, asking for 200 is refused and the count stays at 900.
static bool d_hold_received(void *ctx, int64_t delta) {
  session_t *s = (session_t *)ctx;
  if (delta < 0) {
    uint64_t back = (uint64_t)-delta;
    // Giving back more than is held ends at 0. A plain unsigned subtraction would wrap and make
    // every later request fail.
    s->held_received_ = back < s->held_received_ ? s->held_received_ - back : 0;
    return true;
  }
  if (s->held_received_ + (uint64_t)delta > s->max_held_received_) {
    RTC_LOGW(LM_BEX, "Session holds %llu bytes out of order, %lld more refused\n",
             (unsigned long long)s->held_received_, (long long)delta);
    return false;
  }
  s->held_received_ += (uint64_t)delta;
  return true;
}

static void d_on_need_timely_calling(void *ctx, stream_base_t *st, bool need) {
  session_t *s = (session_t *)ctx;
  if (need) {
    // A stream may ask again while it is already listed. Adding a linked node a second time would
    // corrupt the list, so only an unlinked one is added; the timer is enabled either way.
    if (list_empty(&st->timely_calling_node))
      list_add_tail(&st->timely_calling_node, &s->timely_calling_streams_);
    RTC_LOGD(LM_BEX, "Enable session timer\n");
    bex_timer_enable(s->conn_ctx_, s->session_timer_, true);
  } else {
    leave_timely(st);
    if (list_empty(&s->timely_calling_streams_)) {
      RTC_LOGI(LM_BEX, "Disable session timer\n");
      bex_timer_enable(s->conn_ctx_, s->session_timer_, false);
    }
  }
}

/* ---- the connection's upper visitor ---- */

static stream_base_t *owner_of_sent(session_t *s, uint16_t id, bool acked) {
  stream_base_t *st = find_in(&s->outgoing_streams_, id);
  if (st) return st;
  RTC_LOGW(LM_BEX, "Stream %u is not in outgoing streams\n", id);
  st = find_in(&s->closing_outgoing_streams_, id);
  if (!st && acked)
    RTC_LOGW(LM_BEX, "Stream %u is neither in outgoing streams nor in closing outgoing stremas\n",
             id);
  if (!st && !acked)
    RTC_LOGW(LM_BEX, "Stream %u is neither in outgoing streams nor closing outgoing stremas\n", id);
  return st;
}

// Returns false when the stream is already gone; otherwise the stream's own answer is passed back
// to the connection.
static bool c_on_frame_acked(void *ctx, stream_frame_t *f, int64_t rtt, const kosu_ts_t *now) {
  session_t *s = (session_t *)ctx;
  stream_base_t *st = owner_of_sent(s, f->header_.stream_id, true);
  if (!st) return false;
  RTC_LOGD(LM_BEX, "Stream %u frame acked\n", f->header_.stream_id);
  return stream_base_on_stream_frame_acked(st, f, rtt, now);
}

static void c_on_frame_lost(void *ctx, stream_frame_t *f) {
  session_t *s = (session_t *)ctx;
  stream_base_t *st = owner_of_sent(s, f->header_.stream_id, false);
  if (st) stream_base_on_stream_frame_lost(st, f);
}

// Routes a stream frame, and creates the incoming stream if this frame is the first usable one. A
// frame that cannot start a stream yet, because its type is missing, is cached by id; when a frame
// with the type arrives, the stream is created and the cached frames are delivered before that
// frame.
static void c_on_stream_frame_received(void *ctx, stream_frame_t *frame) {
  session_t *s = (session_t *)ctx;
  uint16_t id = frame->header_.stream_id;
  kosu_ts_t now = s_now(s);
  // Checked before anything else. Otherwise a late frame carrying a type option would find no live
  // stream and create a second one under an id that is still closing.
  if (find_in(&s->closing_incoming_streams_, id)) {
    RTC_LOGW(LM_BEX, "Incoming stream %u is closing, notify remote\n", id);
    connection_close_stream(s->connection_, id, kReset, "stream is closing");
    return;
  }
  stream_base_t *st = find_in(&s->incoming_streams_, id);
  if (st) {
    stream_base_on_stream_frame_received(st, frame);
    return;
  }
  // Reached only for ids with no live incoming stream. An id of this side's own parity must not
  // create an incoming stream, or the same number could name one in each direction.
  if (!is_incoming_id(s, id)) {
    RTC_LOGE(LM_BEX, "Invalid incoming stream id %u\n", id);
    return;
  }
  if (!s->stream_factory_) {
    RTC_LOGE(LM_BEX, "Stream factory is NULL, can not create incoming stream\n");
    return;
  }
  // Checked before the options are parsed, so at the limit a new stream is neither created nor
  // cached. Streams that already exist are not affected, as they were served above.
  if (s->incoming_count_ >= BEX_MAX_INCOMING_STREAMS) {
    RTC_LOGW(LM_BEX, "Too many incoming streams, stream %u refused\n", id);
    return;
  }
  uint64_t type = 0;
  bool have_type = false;
  stream_options_t *opts = stream_opt_create(kStreamOptionKindCount);
  if (!opts) {
    RTC_LOGE(LM_BEX, "Stream opt create failed\n");
  } else if (!frame->opt_.count ||
             !stream_opt_serialize_from(opts, (const uint8_t *)frame->opt_.values,
                                        frame->opt_.count)) {
    // The type must fit in 16 bits because it is cast below. Without the range test 0x10001 would
    // silently become type 1.
    RTC_LOGD(LM_BEX, "Invalid incoming stream option\n");
  } else if (!stream_opt_get_option(opts, kStreamType, &type) || type > 0xFFFF) {
    RTC_LOGW(LM_BEX, "Invalid incoming stream option, fail to find type id\n");
  } else {
    have_type = true;
  }
  stream_opt_destroy(opts);
  if (have_type) {
    st = s->stream_factory_->create_stream(s->stream_factory_, id, &s->stream_base_visitor_,
                                           (uint16_t)type, &frame->meta_, kIncoming, s);
    if (!st) RTC_LOGE(LM_BEX, "Create stream %u, type %u failed\n", id, (unsigned)type);
  }
  if (!st) {
    // No stream came of this frame, either for want of a type or because the factory failed, so it
    // waits in the cache. A closing session drops it.
    if (!s->is_closing_) {
      RTC_LOGD(LM_BEX, "Cache uninitialized stream frame, stream_id[%u], size[%zu]\n", id,
               (size_t)frame->payload_.count);
      RTC_LOGD(LM_BEX, "Stream frame out of order, cache it first\n");
      uninitialized_stream_cache_add_cache(s->uninitialized_incoming_stream_cache_, frame, now);
    }
    return;
  }
  // Listed and counted before the visitor is told, so the callback can already find the stream by
  // id or close it.
  list_add_tail(&st->node, &s->incoming_streams_);
  s->incoming_count_++;
  if (s->visitor_ && s->visitor_->on_incoming_stream_created)
    s->visitor_->on_incoming_stream_created(s->context, st);
  // The visitor may have closed the stream in its callback, leaving st dangling. The test compares
  // pointers only and does not read through st, so it works in that case too.
  if (find_in(&s->incoming_streams_, id) != st) {
    RTC_LOGW(LM_BEX, "Stream may be destroyed in visitor callback\n");
    return;
  }
  uninitialized_stream_frames_t *e =
      uninitialized_stream_cache_take_cache(s->uninitialized_incoming_stream_cache_, id);
  if (e) {
    // Frames that came ahead of the one with the type are delivered now, in the order the cache
    // holds them. Taking the entry out of the cache made it this code's own, so each frame is
    // destroyed after delivery and then the entry.
    while (!list_empty(&e->frames_.head)) {
      stream_frame_t *f = list_first_entry(&e->frames_.head, stream_frame_t, node);
      e->frames_.count--;
      list_del_init(&f->node);
      stream_base_on_stream_frame_received(st, f);
      stream_frame_destroy(f);
    }
    uninitialized_stream_frames_destroy(e);
    RTC_LOGD(LM_BEX, "Process stream frame in uninitialized stream cache\n");
  }
  uninitialized_stream_cache_on_incoming_stream_created(s->uninitialized_incoming_stream_cache_,
                                                        id);
  stream_base_on_stream_frame_received(st, frame);
}

// The frame type tells which side the stream is on. Window updates and options come from the
// receiver of our data, so they go to outgoing streams; blocked and finish come from a sender, so
// they go to incoming ones.
static void c_on_control_frame_received(void *ctx, control_frame_t *f) {
  session_t *s = (session_t *)ctx;
  uint16_t id = f->stream_id_;
  uint64_t off = control_frame_byte_offset(f);
  RTC_LOGD(LM_BEX, "Receive control frame type[%u]\n", (unsigned)f->control_frame_type_);
  stream_base_t *st;
  switch (f->control_frame_type_) {
    case kWindowUpdateFrame:
      st = find_in(&s->outgoing_streams_, id);
      // A closing stream is served as well: it may still be written in c_on_can_write, and without
      // the update it could stay blocked.
      if (!st) st = find_in(&s->closing_outgoing_streams_, id);
      if (st) {
        RTC_LOGD(LM_BEX, "On window update from remote, stream id[%u], recv offset[%llu]\n", id,
                 (unsigned long long)off);
        stream_base_on_window_update(st, off);
      } else {
        RTC_LOGW(LM_BEX, "Fail to find stream[%u] for window update frame\n", id);
      }
      break;
    case kBlockedFrame:
    case kFinishFrame:
      // The peer is still sending on a stream this side is closing, so it gets a reset instead of
      // an answer, as with late data frames.
      if (find_in(&s->closing_incoming_streams_, id)) {
        connection_close_stream(s->connection_, id, kReset, "Stream is closing");
        RTC_LOGI(LM_BEX, "Stream is closing, send reset to remote\n");
      } else if ((st = find_in(&s->incoming_streams_, id))) {
        if (f->control_frame_type_ == kBlockedFrame)
          stream_base_on_remote_blocked(st, off);
        else
          stream_base_on_remote_finished(st, off);
      } else if (f->control_frame_type_ == kBlockedFrame) {
        RTC_LOGW(LM_BEX, "Fail to find stream for blocked frame.\n");
      } else {
        RTC_LOGD(LM_BEX,
                 "Fail to find stream for finish frame, stream id[%u], finish offset[%llu]\n", id,
                 (unsigned long long)off);
      }
      break;
    case kOptionFrame: {
      st = find_in(&s->outgoing_streams_, id);
      if (!st) st = find_in(&s->closing_outgoing_streams_, id);
      if (!st) {
        RTC_LOGD(LM_BEX, "Fail to find stream[%u] for options frame\n", id);
        break;
      }
      stream_options_t *o = stream_opt_create(kStreamOptionKindCount);
      uint64_t v = 0;
      // The value on the wire is wider than the stream's 16-bit setting, so it is capped: 70000
      // becomes 65535, where a bare cast would give 4464.
      if (o && control_frame_option(f, o) && stream_opt_get_option(o, kRetryTimes, &v))
        stream_base_set_max_retry_times(st, (uint16_t)(v > 0xFFFF ? 0xFFFF : v), kEndPointSelf);
      stream_opt_destroy(o);
      RTC_LOGD(LM_BEX, "Received options frame\n");
      break;
    }
    default:
      RTC_LOGE(LM_BEX, "Error control frame type\n");
  }
}

// Recomputes the payload limit that streams read through d_max_frame_size. The visitor is given
// the payload size after the header is taken off, not the packet length that came in.
static void c_on_max_len_changed(void *ctx, uint32_t len) {
  session_t *s = (session_t *)ctx;
  size_t n = payload_size_for(s, len);
  RTC_LOGI(LM_BEX, "On max stream frame payload length chaged from [%u] to [%u]\n",
           (unsigned)s->max_stream_frame_payload_size_, (unsigned)n);
  s->max_stream_frame_payload_size_ = n;
  if (s->visitor_ && s->visitor_->on_max_frame_length_changed)
    s->visitor_->on_max_frame_length_changed(s->context, n);
}

// The connection reports a closed stream. With kSourceSelf this side had asked for it and the
// stream is waiting in a closing list, so it is freed. Any other source is handled as the peer's
// doing and starts from the live lists.
static void c_on_stream_closed(void *ctx, uint16_t id, source_e source, error_code_e code,
                               const char *detail) {
  session_t *s = (session_t *)ctx;
  if (source == kSourceSelf) {
    destroy_closing_stream(s, id, source, code, detail);
    return;
  }
  // Frames cached for a stream that never got its type are thrown away, since the peer has ended
  // it. Left in the cache, they could later expire and end the session through cache_expired.
  uninitialized_stream_frames_destroy(
      uninitialized_stream_cache_take_cache(s->uninitialized_incoming_stream_cache_, id));
  RTC_LOGD(LM_BEX, "Move stream id[%u], source[%u], error code[%u], detail[%s]\n", id,
           (unsigned)source, (unsigned)code, detail ? detail : "");
  move_to_closing(s, id, kSourcePeer, code, detail);
}

static void c_on_connection_closed(void *ctx, source_e source, error_code_e code,
                                   const char *detail) {
  session_t *s = (session_t *)ctx;
  // The streams are destroyed before connection_ is cleared and before the visitor hears that the
  // session is closed, so the stream reports come first.
  destroy_all_streams(s, code, detail);
  // The connection goes with its established connection later: never reached again from here.
  s->connection_ = nullptr;
  s->is_closing_ = true;
  RTC_LOGD(LM_BEX, "Session visitor, on session closed, source[%u], code[%u], detail[%s]\n",
           (unsigned)source, (unsigned)code, detail ? detail : "");
  if (s->visitor_ && s->visitor_->on_session_closed)
    s->visitor_->on_session_closed(s->context, s, source, code, detail);
}

static void c_on_write_blocked(void *ctx) { write_blocked((session_t *)ctx); }

static void c_on_can_write(void *ctx, uint32_t *queueing_bytes) {
  session_t *s = (session_t *)ctx;
  // Cleared before the write turns, because d_write_data turns away ordinary frames as long as it
  // is set.
  s->is_pending_ = false;
  // Zero means that no block was recorded, so the wait is measured only after a real one and the
  // time is reset for the next spell.
  if (s->last_pending_time_) {
    long long diff = (long long)((bex_time_t)s_now(s) - s->last_pending_time_);
    RTC_LOGD(LM_BEX, "pending_diff = %lld\n", diff);
    if (diff > 3000) RTC_LOGW(LM_BEX, "send pending_diff = %lld\n", diff);
    s->last_pending_time_ = 0;
  }
  int turns = 0;
  // At most 100 turns in one call, so streams with endless data cannot keep the caller here. One
  // stream can take several of them, because process_write_result marks it ready again after a
  // successful write.
  while (turns < 100 && s->write_scheduler_->has_ready_streams(s->write_scheduler_)) {
    uint16_t id = s->write_scheduler_->pop_next_ready_stream(s->write_scheduler_);
    stream_base_t *st = find_in(&s->outgoing_streams_, id);
    if (!st) st = find_in(&s->closing_outgoing_streams_, id);
    if (!st) {
      RTC_LOGE(LM_BEX, "Can not find target stream[%u] in outgoing & closing outgoing streams\n",
               id);
      return;
    }
    stream_base_write_heading_frame(st);
    turns++;
    // A write in this turn was refused, so further streams would be refused too. They stay ready
    // in the scheduler for the next call.
    if (s->is_pending_) break;
  }
  // The application is invited to write only if the streams' own data went out without blocking
  // the connection again.
  if (!s->is_pending_ && s->visitor_ && s->visitor_->on_can_write)
    s->visitor_->on_can_write(s->context);
  if (queueing_bytes) {
    *queueing_bytes = (uint32_t)s->queueing_bytes_;
    RTC_LOGD(LM_BEX, "Session queueing bytes[%u]\n", *queueing_bytes);
  }
}

static void c_on_remote_address_changed(void *ctx, kosu_sk_addr_t *, kosu_sk_addr_t *to) {
  session_t *s = (session_t *)ctx;
  if (s->visitor_ && s->visitor_->on_remote_address_changed)
    s->visitor_->on_remote_address_changed(s->context, to);
}

/* ---- lifecycle ---- */

void session_on_timer(session_t *s, kosu_ts_t now) {
  if (!s) return;
  stream_base_t *st, *n;
  // The safe form of the loop is needed because a stream can take itself off this list from within
  // its timer call, through d_on_need_timely_calling.
  list_for_each_entry_safe(st, n, &s->timely_calling_streams_, timely_calling_node)
      stream_base_on_timer(st, &now);
  // Comes last because an expired entry can end the session through cache_expired and free the
  // streams, which must not happen while the loop above is walking them.
  uninitialized_stream_cache_on_timer(s->uninitialized_incoming_stream_cache_, now);
}

static void session_timer_fn(kosu_timer_t, const kosu_ts_t *now, uintptr_t argc, uintptr_t *argv) {
  // The single argument is the session pointer that session_create gave when it registered the
  // timer.
  if (argc >= 1 && now) session_on_timer((session_t *)argv[0], *now);
}

static int64_t cache_link_rtt(void *ctx) {
  return connection_link_rtt(((session_t *)ctx)->connection_);
}
// Frames that waited too long for their stream's type are not just dropped: the whole session is
// ended with an error.
static void cache_expired(void *ctx, rtc_list_t *) {
  d_on_unrecoverable_error(ctx, kUnitializedStream, "stream uninitialized");
}

// Builds the session in full and only then attaches it to the connection. Returns null if either
// required argument is missing or a part cannot be made; in the second case what was built is
// released again.
session_t *session_create(connection_t *connection, stream_factory_type_e sf_type,
                          const session_visitor_t *visitor, const bex_config *config) {
  if (!connection || !config) return nullptr;
  // Zeroed memory is relied on: unset parts read as null in session_destroy, inited starts as
  // false, and the outgoing id counter starts at 0.
  session_t *s = (session_t *)kosu_calloc(1, sizeof(*s));
  if (!s) {
    RTC_LOGE(LM_BEX, "Malloc session handle failed\n");
    return nullptr;
  }
  INIT_LIST_HEAD(&s->incoming_streams_);
  INIT_LIST_HEAD(&s->outgoing_streams_);
  INIT_LIST_HEAD(&s->closing_outgoing_streams_);
  INIT_LIST_HEAD(&s->closing_incoming_streams_);
  INIT_LIST_HEAD(&s->timely_calling_streams_);
  s->conn_ctx_ = connection->conn_ctx_;
  // The session holds its own reference to the context, since it needs it to unregister its timer.
  // session_destroy gives it back.
  if (s->conn_ctx_) s->conn_ctx_->ref_count++;
  s->perspective_ = connection->perspective_;
  s->connection_ = connection;
  s->visitor_ = visitor;
  stream_base_visitor_t *d = &s->stream_base_visitor_;
  d->session = s;
  d->write_data = d_write_data;
  d->write_data_group = d_write_data_group;
  d->send_blocked = d_send_blocked;
  d->send_window_update = d_send_window_update;
  d->send_finish = d_send_finish;
  d->send_option = d_send_option;
  d->on_stream_destroyed = d_on_stream_destroyed;
  d->on_unrecoverable_error = d_on_unrecoverable_error;
  d->on_queueing_bytes_updated = d_on_queueing_bytes_updated;
  d->on_handshake_finish = d_on_handshake_finish;
  d->update_stream_priority = d_update_stream_priority;
  d->max_frame_size = d_max_frame_size;
  d->link_rtt = d_link_rtt;
  d->get_stats = d_get_stats;
  d->on_need_timely_calling = d_on_need_timely_calling;
  d->now = d_now;
  d->hold_received = d_hold_received;
  s->max_held_received_ = BEX_SESSION_MAX_HELD_RECEIVED;
  s->session_timer_ = bex_timer_register(s->conn_ctx_, BEX_SESSION_TIMER_MS, session_timer_fn,
                                         false, 1, (uintptr_t)s);
  // Fair sharing by bytes is used when the config gives no type or one outside the known range, so
  // the cast below only sees valid values.
  priority_info_type_e pt = kFairBytes;
  if (config->priority_type.is_set && config->priority_type.value >= 0 &&
      config->priority_type.value < kPriorityInfoTypeCount) {
    pt = (priority_info_type_e)config->priority_type.value;
    RTC_LOGD(LM_BEX, "config priority type[%d]\n", (int)pt);
  } else {
    RTC_LOGD(LM_BEX, "config not set priority type, use kFairBytes as default\n");
  }
  uninitialized_stream_cache_delegate_t cd = {cache_expired, cache_link_rtt};
  const char *fail = nullptr;
  // Each part is tried only if the ones before it succeeded, and the first failure ends the chain
  // with its message.
  if (s->session_timer_ == (kosu_timer_t)-1)
    fail = "Create session timer failed";
  else if (!(s->write_scheduler_ = write_scheduler_create(pt)))
    fail = "Create write scheduler failed";
  else if (!(s->stream_factory_ = stream_factory_create(sf_type, s)))
    fail = "Create default stream factory failed";
  else if (!(s->uninitialized_incoming_stream_cache_ = uninitialized_stream_cache_create(s, &cd)))
    fail = "Create uninitialized incoming stream cache failed";
  if (fail) {
    RTC_LOGE(LM_BEX, "%s\n", fail);
    // inited is still false here, so session_destroy skips the stream teardown and the
    // connection's visitor and frees only the parts that exist.
    session_destroy(s);
    return nullptr;
  }
  session_set_from_config(s, config);
  // A starting value, used until c_on_max_len_changed brings the connection's own length. It has
  // to come after the factory is created, as the factory supplies the header size.
  s->max_stream_frame_payload_size_ = payload_size_for(s, 1374);
  connection_visitor_t *cv = &s->conn_visitor;
  cv->on_frame_acked = c_on_frame_acked;
  cv->on_frame_lost = c_on_frame_lost;
  cv->on_stream_frame_received = c_on_stream_frame_received;
  cv->on_control_frame_received = c_on_control_frame_received;
  cv->on_max_stream_frame_length_changed = c_on_max_len_changed;
  cv->on_stream_closed = c_on_stream_closed;
  cv->on_connection_closed = c_on_connection_closed;
  cv->on_write_blocked = c_on_write_blocked;
  cv->on_can_write = c_on_can_write;
  cv->on_remote_address_changed = c_on_remote_address_changed;
  // Done after all the parts exist, because from here on the connection's events can reach the
  // callbacks, and these use the scheduler and the cache without checking them.
  connection_register_visitor(connection, cv);
  connection_set_context(connection, s);
  s->inited = true;
  return s;
}

// Releases the session and what it owns, but not the connection. The streams go first, since
// clearing them still uses the timer and the scheduler; the context goes last, after the timer has
// been unregistered from it.
void session_destroy(session_t *s) {
  if (!s) return;
  if (s->inited) {
    destroy_all_streams(s, kSessionClosed, "session destroyed");
    // The connection's visitor is cleared only if it is still this session's. If another one has
    // been registered since, it must stay in place.
    if (s->connection_ && s->connection_->upper_ == &s->conn_visitor)
      connection_register_visitor(s->connection_, nullptr);
  }
  if (s->session_timer_ != (kosu_timer_t)-1 && s->conn_ctx_)
    bex_timer_unregister(s->conn_ctx_, s->session_timer_);
  uninitialized_stream_cache_destroy(s->uninitialized_incoming_stream_cache_);
  stream_factory_destroy(s->stream_factory_);
  if (s->write_scheduler_) write_scheduler_destroy(s->write_scheduler_);
  connection_ctx_destroy(s->conn_ctx_);
  kosu_free(s);
}

// Swaps the visitor and returns the old one so that the caller can restore it. A null ctx keeps
// the present context, so the context cannot be cleared this way. Passing a null visitor stops the
// callbacks.
const session_visitor_t *session_register_visitor(session_t *s, const session_visitor_t *visitor,
                                                  void *ctx) {
  if (!s) return nullptr;
  const session_visitor_t *old = s->visitor_;
  s->visitor_ = visitor;
  if (ctx) s->context = ctx;
  return old;
}

// Searches live streams only. One that has moved to a closing list is no longer found, even though
// its object may still exist.
stream_base_t *session_get_stream(session_t *s, uint16_t id) {
  if (!s) return nullptr;
  stream_base_t *st = find_in(&s->outgoing_streams_, id);
  if (st) {
    RTC_LOGD(LM_BEX, "Find unidirectional stream in outgoing streams\n");
    return st;
  }
  st = find_in(&s->incoming_streams_, id);
  if (st) RTC_LOGD(LM_BEX, "Find unidirectional stream in incoming streams\n");
  return st;
}

// Creates a stream under a free id of this side's parity and marks it ready, so it gets a turn the
// next time the connection can write. Returns null if the session is closing, meta is 256 bytes or
// longer, the limit is reached or the factory fails.
stream_base_t *session_create_outgoing_stream(session_t *s, uint16_t type, wev_bytes_t *meta) {
  if (!s) return nullptr;
  if (s->is_closing_) {
    RTC_LOGW(LM_BEX, "Closed session can not create outgoing stream!\n");
    RTC_LOGE(LM_BEX, "Create outgoing stream failed\n");
    return nullptr;
  }
  if (meta && meta->count >= 256) {
    RTC_LOGW(LM_BEX, "Fail to create stream because meta size[%u] too large\n",
             (unsigned)meta->count);
    RTC_LOGE(LM_BEX, "Create outgoing stream failed\n");
    return nullptr;
  }
  if (s->outgoing_count_ >= BEX_MAX_OUTGOING_STREAMS) {
    RTC_LOGE(LM_BEX, "Outgoing stream count out of range\n");
    RTC_LOGW(LM_BEX, "No available outgoing stream to create, current count[%u]\n",
             s->outgoing_count_);
    RTC_LOGE(LM_BEX, "Create outgoing stream failed\n");
    return nullptr;
  }
  uint16_t b = s->perspective_ == kClient ? 1 : 0, id;
  // Turns a counter into an id of the right parity. Counters 0, 1, 2 give 2, 4, 6 at a client and
  // 1, 3, 5 on the other side. The counter wraps, so an id may come round again: 0 and 65535 are
  // skipped, and so are ids still live or closing. At a client counter 32767 gives 65536, which is
  // cut to 0 and passed over.
  do {
    uint16_t n = s->available_outgoing_stream_id_++;
    id = (uint16_t)((((uint32_t)n * 2) | b) + 1);
  } while (id == 0 || id == 65535 || find_in(&s->outgoing_streams_, id) ||
           find_in(&s->closing_outgoing_streams_, id));
  RTC_LOGD(LM_BEX, "Get available outgoing stream id[%u]\n", id);
  wev_bytes_t none = {};
  stream_base_t *st = s->stream_factory_->create_stream(
      s->stream_factory_, id, &s->stream_base_visitor_, type, meta ? meta : &none, kOutgoing, s);
  if (!st) {
    RTC_LOGW(LM_BEX, "Fail to create outgoing stream id[%u], type[%d] from factory\n", id,
             (int)type);
    RTC_LOGE(LM_BEX, "Create outgoing stream failed\n");
    return nullptr;
  }
  // The stream must be known to the scheduler before it is marked ready. destroy_closing_stream
  // undoes the registration.
  s->write_scheduler_->register_stream(s->write_scheduler_, id, st->priority_);
  s->write_scheduler_->mark_stream_ready(s->write_scheduler_, id, 0, true);
  list_add_tail(&st->node, &s->outgoing_streams_);
  s->outgoing_count_++;
  return st;
}

// Closes the session from this side; a second call does nothing. A timeout of 0 closes at once,
// and so does a negative one with an error code. A positive one, or a negative one with kNoError,
// first closes the streams one by one. For example, -1 with kNoError takes the slower way.
void session_close_session(session_t *s, error_code_e code, const char *detail,
                           int64_t delay_close_timeout) {
  if (!s) return;
  if (s->is_closing_) {
    RTC_LOGD(LM_BEX, "Session is already in closing\n");
    return;
  }
  RTC_LOGD(LM_BEX, "Api call to close session with error[%u], detail[%s]\n", (unsigned)code,
           detail ? detail : "");
  if (delay_close_timeout == 0 || (delay_close_timeout < 0 && code != kNoError)) {
    RTC_LOGD(LM_BEX, "Session closed by local instantly\n");
    destroy_all_streams(s, kSessionClosed, "Session closed by local instantly");
    // Detached so that the caller, who asked for the close, gets no on_session_closed for it when
    // the connection reports back.
    s->visitor_ = nullptr;
    connection_close_connection(s->connection_, code, detail);
    return;
  }
  // Delayed: every stream closed from this side, then the connection.
  s->is_closing_ = true;
  stream_base_t *st, *n;
  // Moving a stream takes it off the list being walked, hence the safe form of the loop. The
  // visitor is called here because a close with kSourceSelf is not reported in
  // destroy_closing_stream, and it must come before the move, while the stream is surely still
  // alive.
  list_for_each_entry_safe(st, n, &s->outgoing_streams_, node) {
    uint16_t id = (uint16_t)st->stream_id_;
    if (s->visitor_ && s->visitor_->on_outgoing_stream_closed_with_error)
      s->visitor_->on_outgoing_stream_closed_with_error(s->context, st);
    move_to_closing(s, id, kSourceSelf, kSessionClosed, "Session closed by local with delay");
  }
  list_for_each_entry_safe(st, n, &s->incoming_streams_, node)
      move_to_closing(s, (uint16_t)st->stream_id_, kSourceSelf, kSessionClosed,
                      "Session closed by local with delay");
  s->visitor_ = nullptr;
  connection_close_connection(s->connection_, code, detail);
}

// Without a congestion limit there is no reason to go on holding back writes, so an earlier block
// is lifted here. The rest of the config is for the connection.
void session_set_from_config(session_t *s, const bex_config *config) {
  if (!s || !config) return;
  if (config->enable_congestion_control_limit.is_set &&
      !config->enable_congestion_control_limit.value) {
    RTC_LOGI(LM_BEX, "Disable congestion control\n");
    s->is_pending_ = false;
  }
  connection_set_from_config(s->connection_, config);
}

// Turns the hold on window updates on or off; repeating the present state does nothing. While it
// is on, d_send_window_update drops what the streams try to send.
void session_withhold_window_updates(session_t *s, bool on) {
  if (!s || s->withhold_window_updates_ == on) return;
  s->withhold_window_updates_ = on;
  if (on) return;
  stream_base_t *st;
  // The updates dropped during the hold were not stored, so each live incoming stream's flow
  // controller is asked to send one now. Otherwise a peer that has used up its window might have
  // nothing to wake it.
  list_for_each_entry(st, &s->incoming_streams_, node)
      flow_controller_send_window_update(st->flow_controller_);
}

connection_t *session_connection(const session_t *s) { return s->connection_; }

void session_destroy_outgoing_stream(session_t *s, uint16_t id, error_code_e code,
                                     const char *detail) {
  // The parity test keeps this call to outgoing ids. move_to_closing picks the direction from the
  // id by itself, so without the test an incoming id would close an incoming stream.
  if (s && !is_incoming_id(s, id)) move_to_closing(s, id, kSourceSelf, code, detail);
}

void session_destroy_incoming_stream(session_t *s, uint16_t id, error_code_e code,
                                     const char *detail) {
  if (s && is_incoming_id(s, id)) move_to_closing(s, id, kSourceSelf, code, detail);
}

// The counterpart of d_send_ctrl for calls from outside the streams: it accepts a null session and
// logs the given text when the frame cannot be made. The frame is freed here only when there is no
// connection to take it.
static void send_ctrl(session_t *s, control_frame_type kind, uint16_t id, uint64_t offset,
                      const char *failure) {
  if (!s) return;
  control_frame_t *f = control_frame_create(kind, 0, id, offset);
  if (!f) {
    RTC_LOGE(LM_BEX, "%s\n", failure);
    return;
  }
  if (s->connection_)
    connection_send_control_frame(s->connection_, f);
  else
    control_frame_destroy(f);
}

void session_send_blocked(session_t *s, uint16_t id, uint64_t offset) {
  send_ctrl(s, kBlockedFrame, id, offset, "Create blocked control frame failed");
}
// Goes straight to the connection and does not look at withhold_window_updates_, so this update is
// sent even during a hold.
void session_send_window_update(session_t *s, uint16_t id, uint64_t offset) {
  send_ctrl(s, kWindowUpdateFrame, id, offset, "Create window update control frame failed");
}
void session_send_finish(session_t *s, uint16_t id, uint64_t offset) {
  send_ctrl(s, kFinishFrame, id, offset, "Create finish control frame failed");
}
void session_send_option(session_t *s, uint16_t id, const stream_options_t *opts) {
  if (!s) return;
  control_frame_t *f = control_frame_create_with_option(opts, id);
  if (!f) {
    RTC_LOGE(LM_BEX, "Create option control frame failed\n");
    return;
  }
  if (s->connection_)
    connection_send_control_frame(s->connection_, f);
  else
    control_frame_destroy(f);
}

void session_set_application_params(session_t *s, bandwidth_t min_source, bandwidth_t max_source) {
  if (s) connection_set_application_params(s->connection_, min_source, max_source);
}
void session_set_padding_limits(session_t *s, bandwidth_t min_padding, bandwidth_t max_padding) {
  if (s) connection_set_padding_limits(s->connection_, min_padding, max_padding);
}
void session_set_congestion_control_type(session_t *s, congestion_control_type_e type) {
  if (s) connection_set_congestion_control_type(s->connection_, type);
}
void session_set_loss_detection_type(session_t *s, loss_detection_type_e type) {
  if (s) connection_set_loss_detection_type(s->connection_, type);
}
const kosu_sk_addr_t *session_remote(const session_t *s) {
  return s ? connection_remote(s->connection_) : nullptr;
}
const kosu_sk_addr_t *session_local(const session_t *s) {
  return s ? connection_local(s->connection_) : nullptr;
}
int64_t session_link_rtt(const session_t *s) { return s ? connection_link_rtt(s->connection_) : 0; }
bandwidth_t session_pacing_rate(const session_t *s) {
  return s ? connection_pacing_rate(s->connection_) : 0;
}
bandwidth_t session_bandwidth_estimate(const session_t *s) {
  return s ? connection_bandwidth_estimate(s->connection_) : 0;
}
// Points into the connection itself, so the result must not be kept beyond the connection's life.
// After the connection has closed it is null.
connection_stats_t *session_get_stats(session_t *s) {
  return s && s->connection_ ? &s->connection_->connection_stats_ : nullptr;
}
