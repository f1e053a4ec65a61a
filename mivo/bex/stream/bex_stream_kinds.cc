// The stream kinds: unreliable and datagram streams deliver screened frames in arrival order,
// the reliable stream slices, orders and delivers each message once within its window, and
// the block stream leaves retransmission to its block bookkeeping.
#include "bex_stream_kinds.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <map>
#include <new>
#include <vector>

#include "bex_base.h"
#include "kosu_pool.h"
#include "rtc_log.h"

// A message waiting for delivery. A short one is kept inside its slot, so a burst of tiny
// messages behind a gap costs a slot each, not a pool block each; a longer one takes the
// frame's payload buffer over whole, the message being its bytes from off on.
constexpr uint16_t kInlineBytes = 16;
struct held_message {
  union {
    wev_bytes_t buf;
    uint8_t bytes[kInlineBytes];
  } u;
  uint16_t off;
  uint16_t len;
  uint8_t state;  // kEmpty: not arrived yet
};
enum : uint8_t { kEmpty = 0, kInline = 1, kBuffer = 2 };

struct reliable_received_buffer {
  std::deque<held_message> slots;
};

struct block_record {
  uint32_t block_no;
  uint16_t sent_frames_, total_frames_, acked_frames_, effective_frames_;
  kosu_ts_t last_active_ts_;
};

struct loss_candidate {
  kosu_ts_t lost_ts_;
  uint32_t seq;
  uint32_t block_no;
};

// The blocks by number; records and candidates are plain values in standard containers, the
// free list keeping block records for reuse. Loss candidates leave in the order they were made.
struct block_book {
  std::map<uint32_t, block_record *> blocks;
  std::vector<block_record *> free_blocks;
  std::deque<loss_candidate> lost_candidate;
};

namespace {

// What a slot holds beyond itself: the block its buffer came from.
uint64_t buffer_cost(const held_message &h) {
  if (h.state != kBuffer) return 0;
  size_t block = kosu_pool_block_size(h.u.buf.count);
  return block ? block : h.u.buf.count;
}

// Takes the frame's payload over when it owns its buffer, so the message is not copied again; a
// borrowed payload (the connection reads frames in place in the datagram) is copied, the one copy
// a received message gets. False when nothing could be kept.
bool hold(stream_frame_t *frame, const wev_bytes_t &view, held_message *h) {
  const uint8_t *base = static_cast<const uint8_t *>(frame->payload_.values);
  const uint8_t *msg = static_cast<const uint8_t *>(view.values);
  if (view.count <= kInlineBytes) {
    memcpy(h->u.bytes, msg, view.count);
    h->off = 0;
    h->state = kInline;
  } else if (frame->payload_.allocated && msg >= base &&
             msg + view.count <= base + frame->payload_.count) {
    h->u.buf = frame->payload_;
    h->off = (uint16_t)(msg - base);
    h->state = kBuffer;
    kosu_dynamic_array_init(&frame->payload_);
  } else {
    h->u.buf = {};
    if (bex_bytes_assign(&h->u.buf, msg, view.count) != 0 || !h->u.buf.values) return false;
    h->off = 0;
    h->state = kBuffer;
  }
  h->len = view.count;
  return true;
}

wev_bytes_t message_of(held_message &h) {
  uint8_t *at = h.state == kInline ? h.u.bytes : static_cast<uint8_t *>(h.u.buf.values) + h.off;
  return {h.len, 0, at};  // a view
}

void release(held_message *h) {
  if (h->state == kBuffer) bex_bytes_free(&h->u.buf);
  *h = {};
}

// Charges (or, negative, returns) reordering memory against the session's bound; false when the
// session has no room for it. Without a session bound only the stream's own bounds apply.
bool charge(reliable_stream_t *r, int64_t delta) {
  const stream_base_visitor_t *d = r->super.delegate_;
  if (delta > 0 && d && d->hold_received && !d->hold_received(d->session, delta)) return false;
  if (delta < 0 && d && d->hold_received) d->hold_received(d->session, delta);
  r->held_cost_ = (uint64_t)((int64_t)r->held_cost_ + delta);
  return true;
}

// Gives back every held message and slot, and their charge.
void release_all(reliable_stream_t *r) {
  if (!r->received_buffer_) return;
  for (auto &h : r->received_buffer_->slots) release(&h);
  r->received_buffer_->slots.clear();
  r->held_bytes_ = 0;
  charge(r, -(int64_t)r->held_cost_);
}

stream_base_t *make(size_t size, uint16_t id, const stream_base_visitor_t *delegate,
                    stream_serializer_interface_t *serializer, uint16_t type_id,
                    const wev_bytes_t *meta, const stream_config_t *cfg) {
  stream_base_t *s = static_cast<stream_base_t *>(calloc(1, size));
  if (!s) return nullptr;
  if (stream_base_ctor(s, id, delegate, serializer, type_id, meta, cfg) != 0) {
    RTC_LOGE(LM_BEX, "Create stream base failed\n");
    free(s);
    return nullptr;
  }
  return s;
}

writer_config_t trivial_writer(writer_type_e type, uint16_t retries) {
  writer_config_t w = {};
  w.writer_type = type;
  w.queueing_type = kOrderFirst;
  w.max_retry_times = {true, retries};
  return w;
}

// Reliable stream.
reliable_stream_t *rs(stream_base_t *s) { return reinterpret_cast<reliable_stream_t *>(s); }

write_result_e reliable_on_send(stream_base_t *s, wev_bytes_t *payload, int flags, priority_e) {
  reliable_stream_t *r = rs(s);
  if (r->write_side_destroy_) return kWriteResultBrokenPipe;
  size_t limit = 0;
  write_result_e res = stream_data_slicer_slice_size(r->slicer_, payload, &limit);
  if (res == kWriteResultNoBuffer) {
    RTC_LOGE(LM_BEX, "No buffer to send\n");
    return kWriteResultNoBuffer;
  }
  // The slicer checked the room for the whole message with every slice's header, so no slice is
  // refused for space; should one be anyway, the failure is reported.
  size_t n = limit ? (payload->count + limit - 1) / limit : 0;
  for (size_t i = 0; i < n; i++) {
    wev_bytes_t slice = stream_data_slicer_slice(payload, limit, i);
    write_result_e one = stream_base_send_stream_data(s, &slice, flags);
    if (one != kWriteResultOk && one != kWriteResultPending) res = one;
  }
  return res;
}

// The session has no room left for what this stream must hold: a frame the connection has
// acknowledged cannot be dropped without a gap for good, so the stream is reset and the peer told.
void reset_for_memory(reliable_stream_t *r, uint32_t seq) {
  stream_base_t *s = &r->super;
  RTC_LOGW(LM_BEX, "Reliable stream[%u] reordering memory exhausted at frame[%u], reset\n",
           (unsigned)s->stream_id_, seq);
  release_all(r);
  r->memory_resets_++;
  r->broken_ = true;
  const stream_base_visitor_t *d = s->delegate_;
  if (d && d->on_stream_destroyed)
    d->on_stream_destroyed(d->session, (uint16_t)s->stream_id_, kSourceSelf,
                           kFlowControlSentTooMuchData, "reordering memory exhausted");
}

void reliable_on_frame_received(stream_base_t *s, uint32_t seq, stream_frame_t *frame) {
  reliable_stream_t *r = rs(s);
  if (r->broken_) return;  // reset, the peer was told; nothing more is delivered
  uint32_t mask = s->seq_mask_;
  uint32_t start = r->received_buffer_start_seq_;
  uint32_t behind = (start - seq) & mask;
  if (behind != 0 && behind < mask / 2) {
    RTC_LOGD(LM_BEX, "Received too old frame[%u], expected[%u]\n", seq, start & mask);
    return;
  }
  RTC_LOGD(LM_BEX, "Reliable stream on frame received, seq[%u]\n", seq);
  wev_bytes_t view = {};
  uint64_t offset = 0;
  if (!s->serializer_->serialize_from(s->serializer_, &frame->payload_, &view, &offset)) {
    RTC_LOGE(LM_BEX, "Reliable stream serializer serialize from failed\n");
    return;
  }
  uint32_t p = (seq - start) & mask;
  auto &slots = r->received_buffer_->slots;
  flow_controller_t *fc = s->flow_controller_;
  if (fc && offset + view.count > fc->receive_window_offset_) {
    // Past the window we announced: the peer ignores flow control; hold nothing of it.
    RTC_LOGW(LM_BEX, "Frame[%u] beyond receive window, offset[%llu], window offset[%llu]\n", seq,
             (unsigned long long)offset, (unsigned long long)fc->receive_window_offset_);
    r->window_violations_++;
    return;
  }
  // What waits for an earlier frame must fit in what is left of the announced window, which an
  // honest sender cannot exceed; the next expected frame passes through. No count bounds it:
  // whatever the connection acknowledged within the window is held until the gap fills.
  bool fresh = p >= slots.size() || slots[p].state == kEmpty;
  uint64_t room = BEX_RELIABLE_WINDOW;
  if (fc)
    room = fc->receive_window_offset_ > fc->bytes_consumed_
               ? fc->receive_window_offset_ - fc->bytes_consumed_
               : 0;
  if (fresh && p != 0 && r->held_bytes_ + view.count > room) {
    RTC_LOGW(LM_BEX, "Frame[%u] overfills the reassembly window, held[%llu], room[%llu]\n", seq,
             (unsigned long long)r->held_bytes_, (unsigned long long)room);
    r->window_violations_++;
    return;
  }
  if (!fresh) {
    RTC_LOGD(LM_BEX, "Add unordered frame\n");
    RTC_LOGW(LM_BEX, "not unique seq: %u\n", seq);
  } else {
    if (p < slots.size()) {
      RTC_LOGD(LM_BEX, "Add unordered frame\n");
    } else {
      RTC_LOGD(LM_BEX, "Add advanced frame\n");
      if (p > slots.size() + 100)
        RTC_LOGW(LM_BEX, "Lost too much frames, expected[%u], received[%u]\n", start & mask, seq);
    }
    held_message h = {};
    if (!hold(frame, view, &h)) {
      RTC_LOGE(LM_BEX, "Reliable stream hold frame[%u] failed\n", seq);
      reset_for_memory(r, seq);
      return;
    }
    // Each message is charged what it really takes: its slot, the empty slots before it and
    // the block it keeps.
    size_t grow = p < slots.size() ? 0 : p + 1 - slots.size();
    if (!charge(r, (int64_t)(grow * sizeof(held_message) + buffer_cost(h)))) {
      release(&h);
      reset_for_memory(r, seq);
      return;
    }
    if (grow) slots.resize(p + 1);
    slots[p] = h;
    r->held_bytes_ += h.len;
    if (fc && offset != 0) {
      flow_controller_update_highest_received_offset(fc, offset + view.count);
      RTC_LOGD(LM_BEX,
               "Flow control update highest received offset, offset[%llu], payload_size[%zu], "
               "highest offset[%llu]\n",
               (unsigned long long)offset, (size_t)view.count,
               (unsigned long long)fc->highest_received_byte_offset_);
    }
  }
  if (s->incoming_stream_visitor_ && !slots.empty() && slots.front().state != kEmpty &&
      (s->incoming_trigger_mode_ == kLevelTrigger || !r->is_stream_readable_before_)) {
    while (!slots.empty() && slots.front().state != kEmpty) {
      uint32_t expect = ++r->received_buffer_start_seq_;
      wev_bytes_t msg = message_of(slots.front());
      if (!stream_base_recv_stream_data(s, &msg)) {
        RTC_LOGD(LM_BEX, "Recv stream data failed\n");
        if (r->received_buffer_start_seq_ == expect) {
          r->received_buffer_start_seq_--;
          break;
        }
        RTC_LOGW(LM_BEX, "shold not be heer.\n");
      }
      if (r->destroyed_ || r->broken_ || slots.empty()) break;
      flow_controller_add_bytes_consumed(fc, slots.front().len);
      r->held_bytes_ -= slots.front().len;
      charge(r, -(int64_t)(sizeof(held_message) + buffer_cost(slots.front())));
      release(&slots.front());
      slots.pop_front();
    }
  }
  r->is_stream_readable_before_ = !slots.empty() && slots.front().state != kEmpty;
}

void reliable_on_start_destroying(stream_base_t *s, source_e source, error_code_e code,
                                  const char *detail) {
  reliable_stream_t *r = rs(s);
  if (r->destroyed_) {
    RTC_LOGW(LM_BEX, "Already destroyed\n");
    return;
  }
  if ((code != kNoError && code != kSessionClosed) || source == kSourcePeer) {
    r->destroyed_ = true;
    RTC_LOGD(LM_BEX, "Destroy reliable stream immediately\n");
    stream_base_destroy_and_callback(s, source, code, detail);
    return;
  }
  r->write_side_destroy_ = true;
  if (!s->stream_writer_ || s->stream_writer_->nothing_to_write(s->stream_writer_)) {
    r->destroyed_ = true;
    stream_base_destroy_and_callback(s, source, code, detail);
    return;
  }
  RTC_LOGW(LM_BEX, "Maybe destroy from write side\n");
}

void reliable_destroy(stream_base_t *s) {
  reliable_stream_t *r = rs(s);
  release_all(r);
  delete r->received_buffer_;
  stream_data_slicer_destroy(r->slicer_);
  stream_base_del(s);
}

// Block stream: retransmission follows the blocks the serializer says each frame belongs to. The
// default serializer says nothing, so then nothing is tracked and a lost frame is not sent again.
block_stream_t *bs(stream_base_t *s) { return reinterpret_cast<block_stream_t *>(s); }

bool block_info_of(stream_base_t *s, stream_frame_t *frame, block_info_t *info) {
  if (!s->serializer_ || !s->serializer_->parse_block_info) {
    RTC_LOGE(LM_BEX, "Serializer is NULL\n");
    return false;
  }
  if (!frame || !s->serializer_->parse_block_info(s->serializer_, &frame->payload_, info)) {
    RTC_LOGE(LM_BEX, "Parse block info failed\n");
    return false;
  }
  return true;
}

// As block_info_of, with the acknowledged or lost frame's block written to the debug log.
bool block_info_logged(stream_base_t *s, stream_frame_t *frame, block_info_t *info) {
  if (!block_info_of(s, frame, info)) return false;
  RTC_LOGD(LM_BEX,
           "Block info, block no[%u], total frame count[%u], effective frame count[%u], sub frame "
           "seq[%u], encode method[%d]\n",
           info->block_no, info->total_frame_count, info->effective_frame_count,
           info->sub_frame_seq, (int)info->encode_method);
  return true;
}

void recycle(block_book *book, block_record *b) {
  if (book->free_blocks.size() < BEX_BLOCK_FREE_RECORDS)
    book->free_blocks.push_back(b);
  else
    delete b;
}

void block_on_frame_sent(stream_base_t *s, uint32_t seq, stream_frame_t *frame) {
  block_info_t info = {};
  if (!block_info_of(s, frame, &info)) return;
  RTC_LOGD(LM_BEX,
           "Block info, seq[%u], block no[%u], total frame count[%u], effective frame count[%u], "
           "sub frame seq[%u], encode method[%d]\n",
           seq, info.block_no, info.total_frame_count, info.effective_frame_count,
           info.sub_frame_seq, (int)info.encode_method);
  block_book *book = bs(s)->book_;
  kosu_ts_t now = stream_base_now(s);
  auto it = book->blocks.find(info.block_no);
  if (it != book->blocks.end()) {
    block_record *b = it->second;
    if (b->sent_frames_ < b->total_frames_) b->sent_frames_++;
    b->last_active_ts_ = now;
    return;
  }
  block_record *b = nullptr;
  if (!book->free_blocks.empty()) {
    RTC_LOGD(LM_BEX, "Free block cnt[%zu]\n", book->free_blocks.size());
    b = book->free_blocks.back();
    book->free_blocks.pop_back();
  } else {
    b = new (std::nothrow) block_record;
    if (!b) {
      RTC_LOGE(LM_BEX, "Malloc block failed\n");
      return;
    }
  }
  *b = {info.block_no, 1, info.total_frame_count, 0, info.effective_frame_count, now};
  book->blocks.emplace(info.block_no, b);
}

void block_on_frame_acked(stream_base_t *s, uint32_t, stream_frame_t *frame, int64_t,
                          const kosu_ts_t *now) {
  block_info_t info = {};
  if (!block_info_logged(s, frame, &info)) return;
  block_stream_t *k = bs(s);
  auto it = k->book_->blocks.find(info.block_no);
  if (it == k->book_->blocks.end()) {
    RTC_LOGD(LM_BEX, "Block no[%u] acked is not in blocks\n", info.block_no);
    return;
  }
  block_record *b = it->second;
  b->acked_frames_++;
  b->last_active_ts_ = now ? *now : stream_base_now(s);
  if (b->sent_frames_ >= b->total_frames_ && b->acked_frames_ >= b->effective_frames_) {
    RTC_LOGD(LM_BEX, "Block[%u] is complete\n", info.block_no);
    k->book_->blocks.erase(it);
    recycle(k->book_, b);
  }
  if (uint32_is_greater_than(info.block_no, k->largest_acked_block_)) {
    k->largest_acked_block_ = info.block_no;
    RTC_LOGD(LM_BEX, "Update largest acked block[%u]\n", info.block_no);
  }
}

bool block_on_frame_lost(stream_base_t *s, uint32_t seq, stream_frame_t *frame) {
  block_info_t info = {};
  if (!block_info_logged(s, frame, &info)) return false;
  block_stream_t *k = bs(s);
  auto it = k->book_->blocks.find(info.block_no);
  if (it == k->book_->blocks.end()) {
    RTC_LOGD(LM_BEX, "Block no[%u] is not in blocks\n", info.block_no);
    return false;
  }
  const block_record *b = it->second;
  // A redundant block may still be rebuilt from what arrives: its lost frame waits a block span
  // before it is sent again.
  if (uint32_is_greater_or_equal(info.block_no, k->largest_acked_block_) && k->block_span_ms_ > 0 &&
      info.encode_method == kRsCode && b->effective_frames_ < b->total_frames_) {
    loss_candidate c = {stream_base_now(s) + (kosu_ts_t)k->block_span_ms_, seq, info.block_no};
    k->book_->lost_candidate.push_back(c);
    RTC_LOGD(LM_BEX, "Seq[%u], block no[%u] loss candidate\n", seq, info.block_no);
    return false;
  }
  return true;
}

void block_on_inner_timer(stream_base_t *s, const kosu_ts_t *now_p) {
  block_stream_t *k = bs(s);
  block_book *book = k->book_;
  kosu_ts_t now = now_p ? *now_p : stream_base_now(s);
  for (auto it = book->blocks.begin(); it != book->blocks.end();) {
    block_record *b = it->second;
    RTC_LOGD(LM_BEX, "Walk block no[%u], now[%llu], last active ts[%llu]\n", b->block_no,
             (unsigned long long)now, (unsigned long long)b->last_active_ts_);
    if (now > b->last_active_ts_ + BEX_BLOCK_IDLE_MS) {
      RTC_LOGD(LM_BEX, "Block stream erase block no[%u]\n", b->block_no);
      it = book->blocks.erase(it);
      book->free_blocks.push_back(b);
    } else {
      ++it;
    }
  }
  while (book->free_blocks.size() > BEX_BLOCK_FREE_RECORDS) {
    delete book->free_blocks.back();
    book->free_blocks.pop_back();
  }
  while (!book->lost_candidate.empty() && book->lost_candidate.front().lost_ts_ <= now) {
    loss_candidate c = book->lost_candidate.front();
    book->lost_candidate.pop_front();
    if (book->blocks.count(c.block_no) && s->stream_writer_)
      s->stream_writer_->retransfer_frame(s->stream_writer_, c.seq);
  }
}

void block_destroy(stream_base_t *s) {
  block_book *book = bs(s)->book_;
  if (book) {
    for (auto &e : book->blocks) delete e.second;
    for (block_record *b : book->free_blocks) delete b;
    delete book;
  }
  stream_base_del(s);
}

void block_on_set_self_max_retry_times(stream_base_t *s, uint16_t n) {
  if (s->stream_writer_) s->stream_writer_->set_max_retry_times(s->stream_writer_, n);
}
bool datagram_on_frame_lost(stream_base_t *, uint32_t, stream_frame_t *) { return false; }

}  // namespace

stream_base_t *unreliable_stream_create(uint16_t id, const stream_base_visitor_t *delegate,
                                        stream_serializer_interface_t *serializer, uint16_t type_id,
                                        const wev_bytes_t *meta, direction_e direction,
                                        const unreliable_stream_cfg_t *cfg) {
  if (!cfg) return nullptr;
  stream_config_t sc = {};
  sc.context = cfg->context;
  sc.has_writer = direction == kOutgoing;
  sc.writer = trivial_writer(cfg->writer_type, cfg->retry_times);
  RTC_LOGD(LM_BEX, "Generate unreliable stream config success\n");
  stream_base_t *s = make(sizeof(stream_base_t), id, delegate, serializer, type_id, meta, &sc);
  if (s) RTC_LOGD(LM_BEX, "Unreliable stream create success\n");
  return s;
}

stream_base_t *datagram_stream_create(uint16_t id, const stream_base_visitor_t *delegate,
                                      stream_serializer_interface_t *serializer, uint16_t type_id,
                                      const wev_bytes_t *meta, direction_e direction,
                                      void *context) {
  stream_config_t sc = {};
  sc.context = context;
  sc.has_writer = direction == kOutgoing;
  sc.writer = trivial_writer(kTrivial, 0);
  stream_base_t *s = make(sizeof(stream_base_t), id, delegate, serializer, type_id, meta, &sc);
  if (!s) {
    RTC_LOGE(LM_BEX, "Datagram stream create failed\n");
    return nullptr;
  }
  s->ops.on_frame_lost_internal = datagram_on_frame_lost;
  RTC_LOGD(LM_BEX, "Datagram stream create success\n");
  return s;
}

stream_base_t *reliable_stream_create(uint16_t id, const stream_base_visitor_t *delegate,
                                      stream_serializer_interface_t *serializer, uint16_t type_id,
                                      const wev_bytes_t *meta, direction_e direction,
                                      const reliable_stream_cfg_t *cfg) {
  if (!cfg) return nullptr;
  stream_config_t sc = {};
  sc.context = cfg->context;
  sc.has_writer = direction == kOutgoing;
  sc.writer = trivial_writer(cfg->writer_type, 0xFFFF);
  sc.writer.expiration = {true, INT64_MAX};
  sc.writer.missing_frame_expiration = {true, INT64_MAX};
  sc.writer.max_buffer_size = {true, BEX_RELIABLE_MAX_BUFFER};
  sc.has_flow_control = true;
  sc.flow_control = {cfg->default_flow_control_window_size, cfg->max_flow_control_window_size};
  stream_base_t *s = make(sizeof(reliable_stream_t), id, delegate, serializer, type_id, meta, &sc);
  if (!s) return nullptr;
  reliable_stream_t *r = rs(s);
  s->ops.on_frame_received = reliable_on_frame_received;
  s->ops.on_start_destroying = reliable_on_start_destroying;
  s->ops.on_send_stream_data = reliable_on_send;
  s->ops.destroy = reliable_destroy;
  r->received_buffer_ = new (std::nothrow) reliable_received_buffer;
  r->slicer_ = stream_data_slicer_create(s->stream_writer_, delegate,
                                         (uint32_t)serializer->max_serialized_overhead(serializer));
  if (!r->received_buffer_ || !r->slicer_) {
    RTC_LOGE(LM_BEX, "Malloc reliable stream failed\n");
    reliable_destroy(s);
    return nullptr;
  }
  RTC_LOGD(LM_BEX, "Reliable stream[%p] success\n", (void *)s);
  return s;
}

stream_base_t *block_stream_create(uint16_t id, const stream_base_visitor_t *delegate,
                                   stream_serializer_interface_t *serializer, uint16_t type_id,
                                   const wev_bytes_t *meta, direction_e direction,
                                   const block_config_t *cfg) {
  if (!delegate || !serializer || !cfg) return nullptr;
  stream_config_t sc = {};
  sc.context = cfg->context;
  sc.has_writer = direction == kOutgoing;
  sc.writer = trivial_writer(kTrivial, cfg->retry_times);
  stream_base_t *s = make(sizeof(block_stream_t), id, delegate, serializer, type_id, meta, &sc);
  block_book *book = s ? new (std::nothrow) block_book : nullptr;
  if (!book) {
    RTC_LOGE(LM_BEX, "Malloc block stream failed\n");
    if (s) stream_base_del(s);
    return nullptr;
  }
  block_stream_t *k = bs(s);
  k->book_ = book;
  k->rexfer_fec_packet_ = true;
  s->ops.destroy = block_destroy;
  s->ops.on_inner_timer = block_on_inner_timer;
  s->ops.on_frame_sent = block_on_frame_sent;
  s->ops.on_frame_acked_internal = block_on_frame_acked;
  s->ops.on_frame_lost_internal = block_on_frame_lost;
  s->ops.on_set_self_max_retry_times = block_on_set_self_max_retry_times;
  stream_base_set_force_enable_timely_calling(s, true);
  return s;
}

void block_stream_enable_rexfer_fec_packet(stream_base_t *s, bool enable) {
  if (s) bs(s)->rexfer_fec_packet_ = enable;
}

size_t block_stream_block_count(const stream_base_t *s) {
  const block_stream_t *k = reinterpret_cast<const block_stream_t *>(s);
  return k && k->book_ ? k->book_->blocks.size() : 0;
}

size_t block_stream_loss_candidate_count(const stream_base_t *s) {
  const block_stream_t *k = reinterpret_cast<const block_stream_t *>(s);
  return k && k->book_ ? k->book_->lost_candidate.size() : 0;
}
