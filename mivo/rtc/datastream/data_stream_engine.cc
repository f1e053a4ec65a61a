// A channel's data streams: sending with rate limits, numbering, encryption and resend
// caches; receiving with ordering, de-duplication, NAKs and the give-up after 5 s. The owner
// passes the time and carries the messages; the engine keeps no clock or timer of its own.
#include "data_stream_engine.h"

#include <stdio.h>
#include <string.h>

#include "kosu_list.h"
#include "kosu_mm.h"
#include "rtc_log.h"
#include "rtc_packet.h"
#include "rtc_uid_index.h"
#include "zeltu_rtc_api.h"

namespace {

// Carries numbered messages over a channel's streams in both directions. A send passes the
// channel's and the stream's history limits, takes the next number, is encrypted when crypto is on
// and goes out through ops; a reliable stream also caches it. A received message is decrypted,
// matched to a record per sender and stream, then delivered, dropped, or held in the record's
// window until the gap before it closes. A sync widens the window to numbers not yet seen, the
// timer requests them by NAK or gives them up, and on_nak answers such requests from the cache.
constexpr kosu_ts_t kHistoryWindowMs = 1000;
constexpr kosu_ts_t kSyncPeriodMs = 1000;
constexpr uint32_t kNakPerCheck = 10;
// Slots are indexed by seq % kWindow, so numbers kWindow apart share a slot. That is why receive
// and on_sync refuse numbers more than kWindow past last_cont_seq.
constexpr uint32_t kWindow = DATA_STREAM_WINDOW_SLOTS;

struct data_history_item {
  uint64_t ts;
  uint16_t length;
};

// A ring of recent sends: head is the oldest entry, tail the next free one, and total_length the
// sum of the lengths of the count entries held.
struct data_stream_history_t {
  data_history_item *items;
  uint32_t total_length;
  uint32_t count, head, tail, size;
};

struct data_stream_t {
  list_head node;
  stream_id_t stream_id;
  // The last number used; it starts at 0, so the first message carries 1.
  uint32_t seq;
  // Numbers the syncs themselves and is independent of seq.
  uint32_t sync_seq;
  data_stream_history_t *history;
  PStreamMessage *caches;  // reliable only
  kosu_ts_t next_stream_message_sync_at;
};

// One missing number to ask for: nak_ts is when the next request is due, nak_retry how many were
// made.
struct message_nak_item_t {
  list_head node;
  uint32_t seq;
  uint64_t nak_ts;
  uint64_t nak_retry;
};

struct stream_message_info_t {
  // When the window came to cover the slot's number. The give-up time runs from here, also for a
  // message that is present but stuck behind a gap.
  uint64_t start_ts;
};

// Covers the numbers min_seq to min_seq + count - 1, present or missing. While count is not 0,
// min_seq is last_cont_seq + 1 once stale slots are dropped. With 10 delivered and 13 arriving,
// min_seq is 11, count is 3, slot 13 is present, and 11 and 12 are missing.
struct stream_message_buffer_t {
  PStreamMessage msgs[kWindow];
  bool present[kWindow];  // an empty payload is still a message
  stream_message_info_t info[kWindow];
  list_head nak_list;
  uint16_t count;
  uint32_t min_seq;
};

struct peer_data_stream_t {
  list_head node;
  uint32_t uid;
  stream_id_t stream_id;
  // The last number delivered or given up; a message at or before it is dropped unless the record
  // starts afresh.
  uint32_t last_cont_seq;
  uint64_t last_recv_ts;
  // Set until a message fixes last_cont_seq; before that there is no base for telling what is
  // missing.
  bool first_recv;
  // A reliable record silent for the give-up time keeps only last_cont_seq (its window is
  // freed): the next message or sync after that number shows what the silence took.
  bool idle;
  stream_message_buffer_t *msg_buf;
  kosu_ts_t next_check_at;
};

struct peer_t {
  list_head node;
  uint32_t uid;
  list_head data_streams;
  int stream_count;
};

// Compares across the 32-bit wrap: 1 is after 0xffffffff, because the difference is 2 as a signed
// number.
bool seq_after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
uint32_t seq_dist(uint32_t a, uint32_t b) {
  const auto d = static_cast<int32_t>(a - b);
  // Negated in 64 bits because the most negative 32-bit value has no positive counterpart.
  return d < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(d)) : static_cast<uint32_t>(d);
}

// Points a field at bytes it does not own (allocated 0).
void borrow(kosu_dynamic_array_t *a, void *values, uint16_t count) {
  a->count = count;
  a->allocated = 0;
  a->values = values;
}

void bytes_free(wev_bytes_t *b) {
  // A borrowed field is only reset, never freed, so this may be called on either kind.
  if (b->allocated && b->values) kosu_free(b->values);
  kosu_dynamic_array_init(b);
}

// Moves an owned payload, copies a borrowed one.
bool bytes_take(wev_bytes_t *dst, wev_bytes_t *src) {
  // Overwrites dst without freeing it, so the caller must have released any block it held.
  kosu_dynamic_array_init(dst);
  if (src->allocated) {
    *dst = *src;
    // Emptying the source leaves the block one owner; otherwise both sides would free it.
    kosu_dynamic_array_init(src);
    return true;
  }
  if (!src->count) return true;
  return kosu_dynamic_bytes_copy_data(dst, src->values, src->count) >= 0;
}

data_stream_history_t *history_create(uint32_t size) {
  auto *h = static_cast<data_stream_history_t *>(kosu_calloc(1, sizeof(data_stream_history_t)));
  h->items = static_cast<data_history_item *>(kosu_calloc(size, sizeof(data_history_item)));
  h->size = size;
  return h;
}

void history_destroy(data_stream_history_t *h) {
  if (!h) return;
  kosu_free(h->items);
  kosu_free(h);
}

// Applies the byte and message limits to one ring and records the send only if both pass. Returns
// 0 or a negative error, and a refused send leaves no entry in this ring.
int data_stream_history_on_send(data_stream_history_t *h, size_t length, kosu_ts_t now) {
  // An entry sent at 0 still counts at 1000 and is dropped at 1001. Its length must leave
  // total_length along with it.
  while (h->count && now - h->items[h->head].ts > kHistoryWindowMs) {
    h->total_length -= h->items[h->head].length;
    h->head = (h->head + 1) % h->size;
    h->count--;
  }
  if (h->total_length + length > DATA_STREAM_BYTES_PER_SEC) return -ERR_DATA_STREAM_BITRATE_LIMIT;
  // A full ring is the message-rate limit itself: its size is how many sends fit in the period.
  if (h->count == h->size) return -ERR_DATA_STREAM_SEND_TOO_OFTEN;
  h->items[h->tail] = {now, static_cast<uint16_t>(length)};
  h->tail = (h->tail + 1) % h->size;
  h->count++;
  h->total_length += static_cast<uint32_t>(length);
  return 0;
}

}  // namespace

// One channel's state. Streams opened locally and the records of remote senders are kept in
// separate lists; the channel history is shared by the local streams.
struct data_stream_engine {
  const data_stream_ops_t *ops;
  void *ctx;
  list_head data_streams;
  int stream_count;
  // Counts up and is not reused; the flag bits are added to a copy of it, not to this counter.
  stream_id_t last_stream_id;
  data_stream_history_t *history;
  list_head peers;
  int peer_count;
  uint32_t peers_gen;  // moves with every peer added or removed
  rtc_uid_index_t peers_by_uid;
  // Resends answered within the current second.
  kosu_ts_t resend_window_at;
  uint32_t resend_count;
};

namespace {

// ---- Local streams ----

void stream_destroy(data_stream_t *s) {
  history_destroy(s->history);
  if (s->caches) {
    for (uint32_t i = 0; i < DATA_STREAM_CACHE_SLOTS; i++) bytes_free(&s->caches[i].payload);
    kosu_free(s->caches);
  }
  kosu_free(s);
}

data_stream_t *find_stream(data_stream_engine_t *self, int stream_id) {
  data_stream_t *s;
  list_for_each_entry(s, &self->data_streams, node) {
    if (s->stream_id == stream_id) return s;
  }
  return nullptr;
}

// ---- Receive records ----

void nak_clear(stream_message_buffer_t *b) {
  message_nak_item_t *it, *tmp;
  list_for_each_entry_safe(it, tmp, &b->nak_list, node) {
    list_del(&it->node);
    kosu_free(it);
  }
}

void slot_clear(stream_message_buffer_t *b, uint32_t seq) {
  // Keyed by slot, not by number: whatever message occupies the slot is freed, even one with
  // another number.
  const uint32_t i = seq % kWindow;
  bytes_free(&b->msgs[i].payload);
  b->present[i] = false;
}

stream_message_buffer_t *window_create() {
  auto *b = static_cast<stream_message_buffer_t *>(kosu_calloc(1, sizeof(stream_message_buffer_t)));
  INIT_LIST_HEAD(&b->nak_list);
  return b;
}

void window_destroy(stream_message_buffer_t *b) {
  if (!b) return;
  for (uint32_t i = 0; i < kWindow; i++) bytes_free(&b->msgs[i].payload);
  nak_clear(b);
  kosu_free(b);
}

void peer_stream_destroy(peer_data_stream_t *ps) {
  window_destroy(ps->msg_buf);
  kosu_free(ps);
}

void peer_destroy(peer_t *p) {
  peer_data_stream_t *ps, *tmp;
  list_for_each_entry_safe(ps, tmp, &p->data_streams, node) {
    list_del(&ps->node);
    peer_stream_destroy(ps);
  }
  kosu_free(p);
}

// Per received message: by the index, rebuilt only when a peer came or went.
peer_t *find_peer(data_stream_engine_t *self, uint32_t uid) {
  rtc_uid_index_t *x = &self->peers_by_uid;
  peer_t *p;
  // Adding or removing a peer must move peers_gen, or the index would go on returning an old
  // pointer. If the index is unusable, the list is searched instead.
  if (!rtc_uid_index_fresh(x, self->peers_gen, static_cast<uint32_t>(self->peer_count))) {
    rtc_uid_index_begin(x, self->peers_gen, static_cast<uint32_t>(self->peer_count));
    list_for_each_entry(p, &self->peers, node) rtc_uid_index_add(x, p->uid, p);
  }
  if (!x->unusable) return static_cast<peer_t *>(rtc_uid_index_find(x, uid));
  list_for_each_entry(p, &self->peers, node) {
    if (p->uid == uid) return p;
  }
  return nullptr;
}

peer_data_stream_t *find_peer_stream(peer_t *p, stream_id_t id) {
  peer_data_stream_t *ps;
  list_for_each_entry(ps, &p->data_streams, node) {
    if (ps->stream_id == id) return ps;
  }
  return nullptr;
}

void deliver(data_stream_engine_t *self, const PStreamMessage *m) {
  // The payload pointer is lent for the call: a buffered message is freed right afterwards, so the
  // callee must copy what it keeps.
  self->ops->deliver(self->ctx, m->uid, m->stream_id, static_cast<const char *>(m->payload.values),
                     m->payload.count, m->sent_ts);
}

void nak_add(stream_message_buffer_t *b, uint32_t seq, kosu_ts_t now) {
  auto *it = static_cast<message_nak_item_t *>(kosu_calloc(1, sizeof(message_nak_item_t)));
  it->seq = seq;
  it->nak_ts = now;
  // Put at the front because it is due at once, so no item with a later due time stands before it.
  // The highest number of a gap is therefore asked for first.
  list_add(&it->node, &b->nak_list);
}

// The next in-order message held in the window, or false; stale slots are freed.
bool window_take_next(stream_message_buffer_t *b, uint32_t last_cont_seq, PStreamMessage *out) {
  while (b->count) {
    const uint32_t i = b->min_seq % kWindow;
    // An in-order message bypasses the window and moves last_cont_seq past min_seq; the slot it
    // would have used is released here.
    if (!seq_after(b->min_seq, last_cont_seq)) {
      slot_clear(b, b->min_seq);
      b->min_seq++;
      b->count--;
      continue;
    }
    if (b->present[i] && b->msgs[i].seq == last_cont_seq + 1 && b->min_seq == last_cont_seq + 1) {
      *out = b->msgs[i];
      // The payload now belongs to out, and the caller must free it.
      kosu_dynamic_array_init(&b->msgs[i].payload);
      b->present[i] = false;
      b->min_seq++;
      b->count--;
      return true;
    }
    return false;
  }
  return false;
}

void report_timeout(data_stream_engine_t *self, const peer_data_stream_t *ps, int missed,
                    int cached) {
  char text[128];
  snprintf(text, sizeof(text), "user_id: %u, stream_id: %u, missed: %d, cached: %d", ps->uid,
           static_cast<unsigned>(ps->stream_id), missed, cached);
  self->ops->error(self->ctx, ERR_DATA_STREAM_TIME_OUT, text);
}

// An idle record takes traffic again, from the number it kept.
void wake(peer_data_stream_t *ps, kosu_ts_t now) {
  ps->idle = false;
  // The old window was freed when the record went idle, so the code after a wake needs a new one.
  ps->msg_buf = window_create();
  ps->next_check_at = now + DATA_STREAM_TIMER_MS;
}

// Whether a sender could have used the numbers up to `to` since the record last heard of
// it: each stream sends at most DATA_STREAM_STREAM_HISTORY a second. Bounds what a stray
// number can make the record give up.
bool plausible_since(const peer_data_stream_t *ps, uint32_t to, kosu_ts_t now) {
  const uint64_t secs = now > ps->last_recv_ts ? (now - ps->last_recv_ts) / 1000 : 0;
  // After 3.4 s of silence secs is 3, and the limit is five seconds' worth of messages plus one
  // window. The allowance covers the dropped fraction and messages sent close together around the
  // edges.
  const uint64_t most = DATA_STREAM_STREAM_HISTORY * (secs + 2) + kWindow;
  return seq_dist(to, ps->last_cont_seq) <= most;
}

// Numbers too far behind `to` for the window to ask for are given up at once (the sender
// keeps fewer than the window holds), and said so.
void skip_to_window_of(data_stream_engine_t *self, peer_data_stream_t *ps, uint32_t to) {
  // Expects `to` to be after last_cont_seq, since the distance has no sign; both callers check
  // that first.
  if (seq_dist(to, ps->last_cont_seq) <= kWindow) return;
  // With 100 delivered and `to` at 105 + kWindow, base is 105: five numbers are missed, and `to`
  // lies exactly one window ahead.
  const uint32_t base = to - kWindow;
  const auto missed = static_cast<int>(base - ps->last_cont_seq);
  RTC_LOG(LM_DATA_STRAM, RTC_LOG_WARNING, "peer[%u] stream[%u] missed %d before seq[%u]\n", ps->uid,
          static_cast<unsigned>(ps->stream_id), missed, to);
  ps->last_cont_seq = base;
  report_timeout(self, ps, missed, 0);
}

int drain_window(data_stream_engine_t *self, peer_data_stream_t *ps) {
  int n = 0;
  PStreamMessage m;
  while (window_take_next(ps->msg_buf, ps->last_cont_seq, &m)) {
    // The base moves before the delivery, and the next pass of the loop looks for the number after
    // it.
    ps->last_cont_seq = m.seq;
    deliver(self, &m);
    bytes_free(&m.payload);
    n++;
  }
  return n;
}

// Stamps [from, to] as newly covered; NAK items for reliable streams except `skip`.
void window_cover(stream_message_buffer_t *b, uint32_t from, uint32_t to, bool reliable,
                  bool has_skip, uint32_t skip, kosu_ts_t now) {
  // Ends on equality instead of s <= to, so a range crossing the 32-bit wrap works. `from` must
  // not be after `to`, and both ends are covered.
  for (uint32_t s = from;; s++) {
    const uint32_t i = s % kWindow;
    // Clears what an earlier number left in the slot, so it can't pass for this one.
    slot_clear(b, s);
    b->info[i].start_ts = now;
    if (reliable && !(has_skip && s == skip)) nak_add(b, s, now);
    if (s == to) break;
  }
}

// Holds a message that arrived ahead of its turn. receive has already made sure that seq is more
// than one past last_cont_seq and at most kWindow past it, so the slot collides with no other
// number being waited for.
void buffer_message(peer_data_stream_t *ps, PStreamMessage *msg, kosu_ts_t now) {
  stream_message_buffer_t *b = ps->msg_buf;
  const bool reliable = ps->stream_id & DATA_STREAM_F_RELIABLE;
  const uint32_t seq = msg->seq;
  if (!b->count) {
    b->min_seq = ps->last_cont_seq + 1;
    b->count = static_cast<uint16_t>(seq - ps->last_cont_seq);
    // The arrived number is skipped, so requests are queued just for the gap before it.
    window_cover(b, b->min_seq, seq, reliable, true, seq, now);
  } else if (seq_after(b->min_seq + b->count, seq)) {
    slot_clear(b, seq);  // a duplicate replaces the earlier copy
  } else {
    // Extends the coverage from its current end. With 11 to 13 covered and 16 arriving, 14 to 16
    // are stamped, 14 and 15 get NAK items on a reliable stream, and count becomes 6.
    window_cover(b, b->min_seq + b->count, seq, reliable, true, seq, now);
    b->count = static_cast<uint16_t>(seq - b->min_seq + 1);
  }
  const uint32_t i = seq % kWindow;
  PStreamMessage *slot = &b->msgs[i];
  slot->cid = msg->cid;
  slot->uid = msg->uid;
  slot->stream_id = msg->stream_id;
  slot->seq = seq;
  slot->sent_ts = msg->sent_ts;
  // present is set only after the payload is in place; if the copy fails the number stays a gap.
  if (!bytes_take(&slot->payload, &msg->payload)) return;
  b->present[i] = true;
}

// Finds or creates the sender's record for one stream. A nullptr means a limit was reached and the
// message is to be dropped; existing records keep working at the limit.
peer_data_stream_t *get_peer_stream(data_stream_engine_t *self, uint32_t uid, stream_id_t id,
                                    kosu_ts_t now) {
  peer_t *p = find_peer(self, uid);
  if (!p) {
    if (self->peer_count >= DATA_STREAM_MAX_PEERS) {
      RTC_LOG_RATELIMITED(LM_DATA_STRAM, RTC_LOG_WARNING, 5000, 5,
                          "too many stream peers, uid[%u] dropped\n", uid);
      return nullptr;
    }
    p = static_cast<peer_t *>(kosu_calloc(1, sizeof(peer_t)));
    p->uid = uid;
    INIT_LIST_HEAD(&p->data_streams);
    list_add_tail(&p->node, &self->peers);
    self->peer_count++;
    // Makes the next find_peer rebuild its index, which doesn't hold this peer yet.
    self->peers_gen++;
    RTC_LOG(LM_DATA_STRAM, RTC_LOG_INFO,
            "data stream mgr add new peer uid[%u], total peer count[%d]\n", uid, self->peer_count);
  }
  peer_data_stream_t *ps = find_peer_stream(p, id);
  if (ps) return ps;
  if (p->stream_count >= DATA_STREAM_MAX_PEER_STREAMS) {
    RTC_LOG_RATELIMITED(LM_DATA_STRAM, RTC_LOG_WARNING, 5000, 5,
                        "too many streams of peer uid[%u], stream[%u] dropped\n", uid, id);
    return nullptr;
  }
  ps = static_cast<peer_data_stream_t *>(kosu_calloc(1, sizeof(peer_data_stream_t)));
  ps->uid = uid;
  ps->stream_id = id;
  ps->first_recv = true;
  ps->next_check_at = now + DATA_STREAM_TIMER_MS;
  // Ids below this flag get no window; receive delivers their messages as they come, without
  // looking at the number.
  if (id >= DATA_STREAM_F_ORDERED) ps->msg_buf = window_create();
  list_add_tail(&ps->node, &p->data_streams);
  p->stream_count++;
  RTC_LOG(LM_DATA_STRAM, RTC_LOG_INFO,
          "data stream peer uid[%u] add new stream[%u], total stream count[%d]\n", uid, id,
          p->stream_count);
  return ps;
}

// Takes one message to delivery, buffering or rejection. The payload may be moved out of msg, and
// whatever is left in it is freed by data_stream_engine_on_message.
void receive(data_stream_engine_t *self, PStreamMessage *msg, kosu_ts_t now) {
  if (msg->stream_id & (DATA_STREAM_F_ACCOUNT | DATA_STREAM_F_RESERVED)) return;
  if (self->ops->crypto_on(self->ctx)) {
    rtc_packet_t pkt;
    memset(&pkt, 0, sizeof(pkt));
    pkt.type = RTC_PACKET_TYPE_STREAM_MESSAGE;
    pkt.uid = msg->uid;
    pkt.seq = static_cast<uint16_t>(msg->seq);
    pkt.recv_ts = now;
    // Decryption works on an owned block.
    wev_bytes_t own;
    if (!bytes_take(&own, &msg->payload)) return;
    rtc_packet_lend_payload(&pkt, &own);
    const int r = self->ops->decrypt(self->ctx, &pkt);
    // Runs on failure too: the block has to return to msg before it can be freed.
    rtc_packet_take_payload(&pkt, &msg->payload);
    if (r < 0) {
      RTC_LOG_RATELIMITED(LM_CRYPT, RTC_LOG_WARNING, 1000, 5, "decrypt stream message failed\n");
      bytes_free(&msg->payload);
      return;
    }
  }
  // Asked after decryption and before a record is made, so a message that fails either step takes
  // up no peer or stream slot.
  if (!self->ops->accept_sender(self->ctx, msg->uid, now)) return;
  peer_data_stream_t *ps = get_peer_stream(self, msg->uid, msg->stream_id, now);
  if (!ps) return;
  if (msg->stream_id < DATA_STREAM_F_ORDERED) {
    deliver(self, msg);
    return;
  }
  if (ps->idle) {
    wake(ps, now);
    // A number not after the kept one (or beyond what the sender could have sent since) is
    // no news of the stream that went silent: it comes from a sender that started over, and
    // starts afresh as a new record would (the sender resends only on request, and the
    // requests ended with the silence).
    if (!seq_after(msg->seq, ps->last_cont_seq) || !plausible_since(ps, msg->seq, now))
      ps->first_recv = true;
    else
      skip_to_window_of(self, ps, msg->seq);
  }
  ps->last_recv_ts = now;
  // The first message is delivered whatever its number, and counting starts there; earlier numbers
  // are not requested.
  if (ps->first_recv) {
    ps->first_recv = false;
    ps->last_cont_seq = msg->seq;
    deliver(self, msg);
    return;
  }
  if (!seq_after(msg->seq, ps->last_cont_seq)) {
    RTC_LOG(LM_DATA_STRAM, RTC_LOG_DEBUG, "message seq[%u] <= last continued seq[%u]\n", msg->seq,
            ps->last_cont_seq);
    return;
  }
  // Further ahead, the message would land in the slot of a number that may still be awaited.
  if (seq_dist(msg->seq, ps->last_cont_seq) > kWindow) {
    RTC_LOG(LM_DATA_STRAM, RTC_LOG_NOTICE,
            "dist between message seq[%u] and last continued seq[%u] > %d\n", msg->seq,
            ps->last_cont_seq, static_cast<int>(kWindow));
    return;
  }
  if (msg->seq == ps->last_cont_seq + 1) {
    ps->last_cont_seq = msg->seq;
    deliver(self, msg);
    // The message may have closed a gap: with 13 held, the arrival of 12 delivers 12 and then 13.
    drain_window(self, ps);
    return;
  }
  buffer_message(ps, msg, now);
}

// Moves due NAK items to `list` (at most 10), keeping nak_list ordered by due time.
uint16_t build_nak_list(data_stream_engine_t *self, peer_data_stream_t *ps, uint32_t *list,
                        kosu_ts_t now) {
  stream_message_buffer_t *b = ps->msg_buf;
  uint32_t rtt3 = 3u * self->ops->rtt_ms(self->ctx);
  // Three round trips, capped at 100 ms: an rtt of 20 waits 60 ms before asking again, an rtt of
  // 50 waits 100.
  const kosu_ts_t interval = rtt3 < 100 ? rtt3 : 100;
  LIST_HEAD(side);
  uint16_t n = 0;
  message_nak_item_t *it, *tmp;
  list_for_each_entry_safe(it, tmp, &b->nak_list, node) {
    if (n >= kNakPerCheck) break;
    const uint32_t i = it->seq % kWindow;
    // The number was delivered, given up or received meanwhile, so the request is dropped. Such
    // items don't count towards the ten.
    if (!seq_after(it->seq, ps->last_cont_seq) || (b->present[i] && b->msgs[i].seq == it->seq)) {
      list_del(&it->node);
      kosu_free(it);
      continue;
    }
    // The items are ordered by due time, so those after this one are not due either.
    if (it->nak_ts > now) break;
    list[n++] = it->seq;
    it->nak_retry++;
    it->nak_ts = now + interval;
    // Kept aside until the walk ends; put back into nak_list now, an item could be met again in
    // this pass.
    list_move_tail(&it->node, &side);
  }
  if (list_empty(&side)) return n;
  list_head *pos = &b->nak_list;  // insert before the first item due after now + interval
  list_for_each_entry(it, &b->nak_list, node) {
    if (it->nak_ts > now + interval) {
      pos = &it->node;
      break;
    }
  }
  while (!list_empty(&side)) {
    message_nak_item_t *f = list_first_entry(&side, message_nak_item_t, node);
    list_del(&f->node);
    // Adding before pos keeps the order of the side list. If no later item was found, pos is the
    // list head and this appends at the end.
    list_add_tail(&f->node, pos);
  }
  return n;
}

// Gives up what has waited too long, then requests what is still missing. The record must have a
// window. For example, with 10 delivered, 11 and 12 missing and 13 held, all stamped together,
// expiry delivers 13 and reports missed 2, cached 1.
void check_peer_stream(data_stream_engine_t *self, peer_data_stream_t *ps, kosu_ts_t now) {
  stream_message_buffer_t *b = ps->msg_buf;
  int missed = 0, cached = 0;
  while (b->count) {
    const uint32_t i = b->min_seq % kWindow;
    if (!seq_after(b->min_seq, ps->last_cont_seq)) {
      slot_clear(b, b->min_seq);
      b->min_seq++;
      b->count--;
      continue;
    }
    // Coverage grows upwards, so later numbers carry the same or a later stamp and the walk can
    // stop here.
    if (b->info[i].start_ts + DATA_STREAM_GIVE_UP_MS > now) break;
    const uint32_t seq = b->min_seq;
    b->min_seq++;
    b->count--;
    // Moves whether or not the message is there, so a late copy of a given-up number is dropped by
    // receive.
    ps->last_cont_seq++;
    if (b->present[i] && b->msgs[i].seq == seq) {
      deliver(self, &b->msgs[i]);
      cached++;
    } else {
      missed++;
    }
    slot_clear(b, seq);
  }
  // Messages that have not expired themselves may now follow on directly, because the gap before
  // them was given up.
  cached += drain_window(self, ps);
  if (missed + cached > 0) report_timeout(self, ps, missed, cached);
  if (ps->stream_id & DATA_STREAM_F_RELIABLE) {
    uint32_t list[kNakPerCheck];
    // Built after the give-up, so numbers just abandoned are not requested again.
    const uint16_t n = build_nak_list(self, ps, list, now);
    if (n) {
      PStreamMessageNak nak;
      kosu_init_typed_obj(&PStreamMessageNak_struct_type, &nak);
      nak.cid = self->ops->local_cid(self->ctx);
      nak.uid = self->ops->local_uid(self->ctx);
      nak.source = ps->uid;
      nak.stream_id = ps->stream_id;
      // The list lives on this stack frame, so send must be finished with it when it returns.
      borrow(&nak.list, list, n);
      nak.request_ts = static_cast<uint32_t>(now);
      self->ops->send(self->ctx, URI_PStreamMessageNak, &PStreamMessageNak_struct_type, &nak, 0);
      RTC_LOG(LM_DATA_STRAM, RTC_LOG_DEBUG,
              "send stream message nak peer[%u] steram[%u] nak count[%d]\n", ps->uid,
              static_cast<unsigned>(ps->stream_id), n);
    }
  }
  ps->next_check_at = now + DATA_STREAM_TIMER_MS;
}

// Tells receivers the last number used on each reliable stream. Without it, the loss of the newest
// message would go unnoticed until another one followed.
void send_syncs(data_stream_engine_t *self, kosu_ts_t now) {
  data_stream_t *s;
  list_for_each_entry(s, &self->data_streams, node) {
    if (!(s->stream_id & DATA_STREAM_F_RELIABLE) || s->next_stream_message_sync_at >= now) continue;
    s->next_stream_message_sync_at = now + kSyncPeriodMs;
    PStreamMessageSync sync;
    memset(&sync, 0, sizeof(sync));
    sync.cid = self->ops->local_cid(self->ctx);
    sync.uid = self->ops->local_uid(self->ctx);
    sync.stream_id = s->stream_id;
    sync.seq = ++s->sync_seq;
    sync.sent_ts = static_cast<uint32_t>(now);
    sync.lastSeq = s->seq;
    self->ops->send(self->ctx, URI_PStreamMessageSync, &PStreamMessageSync_struct_type, &sync, 1);
  }
}

data_stream_engine_t *mgr_alloc(const data_stream_ops_t *ops, void *ctx) {
  auto *m = static_cast<data_stream_engine_t *>(kosu_calloc(1, sizeof(data_stream_engine_t)));
  m->ops = ops;
  m->ctx = ctx;
  INIT_LIST_HEAD(&m->data_streams);
  INIT_LIST_HEAD(&m->peers);
  return m;
}

}  // namespace

extern "C" {

// Keeps the ops and ctx pointers as given, so both must outlive the engine.
data_stream_engine_t *data_stream_engine_create(const data_stream_ops_t *ops, void *ctx) {
  if (!ops) return nullptr;
  return mgr_alloc(ops, ctx);
}

void data_stream_engine_destroy(data_stream_engine_t *self) {
  if (!self) return;
  history_destroy(self->history);
  data_stream_t *s, *st;
  list_for_each_entry_safe(s, st, &self->data_streams, node) {
    list_del(&s->node);
    stream_destroy(s);
  }
  peer_t *p, *pt;
  list_for_each_entry_safe(p, pt, &self->peers, node) {
    list_del(&p->node);
    peer_destroy(p);
  }
  kosu_free(self);
}

int data_stream_engine_create_stream(data_stream_engine_t *self, int *stream_id, bool reliable,
                                     bool ordered, kosu_ts_t now) {
  if (!self) {
    RTC_LOG(LM_DATA_STRAM, RTC_LOG_WARNING, "create data stream error, mgr is null\n");
    return -ERR_INVALID_STATE;
  }
  if (!stream_id) return -ERR_INVALID_PARAM;
  if (self->stream_count >= DATA_STREAM_MAX_STREAMS) {
    RTC_LOG(LM_DATA_STRAM, RTC_LOG_WARNING, "data stream count >= %d\n", DATA_STREAM_MAX_STREAMS);
    return -ERR_TOO_MANY_DATA_STREAMS;
  }
  // Made with the first stream; sending relies on it, and it can because it looks up the stream
  // first.
  if (!self->history) self->history = history_create(DATA_STREAM_CHANNEL_HISTORY);
  self->last_stream_id++;
  // The counter starts at 1, so an id is never 0; on_nak takes a stream_id of 0 in a cache slot to
  // mean unused.
  stream_id_t id = self->last_stream_id;
  if (reliable) id |= DATA_STREAM_F_RELIABLE;
  if (ordered) id |= DATA_STREAM_F_ORDERED;
  auto *s = static_cast<data_stream_t *>(kosu_calloc(1, sizeof(data_stream_t)));
  s->stream_id = id;
  s->history = history_create(DATA_STREAM_STREAM_HISTORY);
  if (reliable) {
    s->caches =
        static_cast<PStreamMessage *>(kosu_calloc(DATA_STREAM_CACHE_SLOTS, sizeof(PStreamMessage)));
    s->next_stream_message_sync_at = now + kSyncPeriodMs;
  }
  list_add_tail(&s->node, &self->data_streams);
  self->stream_count++;
  *stream_id = id;
  return 0;
}

int data_stream_engine_send_msg(data_stream_engine_t *self, int stream_id, const char *data,
                                size_t length, kosu_ts_t now) {
  if (!self) return -ERR_INVALID_STATE;
  // An empty message is valid, and data may then be null.
  if ((!data && length) || length > DATA_STREAM_MAX_MSG_LEN) return -ERR_INVALID_PARAM;
  data_stream_t *s = find_stream(self, stream_id);
  if (!s) {
    RTC_LOG(LM_DATA_STRAM, RTC_LOG_WARNING, "stream_id %d is not exist\n", stream_id);
    return -ERR_NOT_EXIST_STREAM_ID;
  }
  // The channel's limit is checked ahead of the stream's, and the first error is the one returned.
  int rc = data_stream_history_on_send(self->history, length, now);
  if (rc == 0) rc = data_stream_history_on_send(s->history, length, now);
  if (rc != 0) {
    RTC_LOG(LM_DATA_STRAM, RTC_LOG_DEBUG, "stream_id %d send msg err[%d]\n", stream_id, rc);
    return rc;
  }
  PStreamMessage msg;
  kosu_init_typed_obj(&PStreamMessage_struct_type, &msg);
  msg.cid = self->ops->local_cid(self->ctx);
  msg.uid = self->ops->local_uid(self->ctx);
  msg.stream_id = s->stream_id;
  msg.seq = s->seq + 1;
  msg.sent_ts = static_cast<uint32_t>(now);
  if (length && kosu_dynamic_bytes_copy_data(&msg.payload, data, length) < 0) {
    RTC_LOG(LM_DATA_STRAM, RTC_LOG_ERROR, "Malloc PStreamMessage failed\n");
    s->seq++;
    return -ERR_NO_MEMORY;
  }
  if (self->ops->crypto_on(self->ctx)) {
    rtc_packet_t pkt;
    memset(&pkt, 0, sizeof(pkt));
    pkt.type = RTC_PACKET_TYPE_STREAM_MESSAGE;
    pkt.uid = msg.uid;
    pkt.seq = static_cast<uint16_t>(msg.seq);
    pkt.sent_ts = now;
    rtc_packet_lend_payload(&pkt, &msg.payload);
    const int r = self->ops->encrypt(self->ctx, &pkt);
    // Encryption may have replaced the block, so msg gets back whatever the packet now holds, also
    // when r is negative.
    rtc_packet_take_payload(&pkt, &msg.payload);
    if (r < 0) {
      // Not sent and the number not used: receivers must not wait for it.
      RTC_LOG(LM_CRYPT, RTC_LOG_WARNING, "encrypt stream message failed\n");
      bytes_free(&msg.payload);
      return -ERR_ENCRYPTION;
    }
  }
  // Committed after encryption has succeeded, so a failed one leaves no gap in the numbering.
  s->seq = msg.seq;
  if (s->stream_id & DATA_STREAM_F_RELIABLE) {
    self->ops->send(self->ctx, URI_PStreamMessage, &PStreamMessage_struct_type, &msg, 0);
    // The slot is reused every DATA_STREAM_CACHE_SLOTS messages, and its old payload must go
    // first. What is cached is the payload as sent, encrypted if crypto is on, so a resend needs
    // no further encryption.
    PStreamMessage *slot = &s->caches[msg.seq % DATA_STREAM_CACHE_SLOTS];
    bytes_free(&slot->payload);
    *slot = msg;  // the cache keeps the payload
  } else {
    self->ops->send(self->ctx, URI_PStreamMessageUnreliable, &PStreamMessageUnreliable_struct_type,
                    &msg, 1);
    bytes_free(&msg.payload);
  }
  return 0;
}

void data_stream_engine_on_peer_offline(data_stream_engine_t *self, uint32_t uid) {
  if (!self) return;
  peer_t *p = find_peer(self, uid);
  if (!p) return;
  RTC_LOG(LM_DATA_STRAM, RTC_LOG_INFO, "peer[%u] offline\n", uid);
  list_del(&p->node);
  self->peer_count--;
  // Has to move before the next lookup, or the index would hand out the peer freed below.
  self->peers_gen++;
  peer_destroy(p);
}

// Consumes the payload in every case: a buffered message has had its block moved out, so the final
// free finds an empty field.
void data_stream_engine_on_message(data_stream_engine_t *self, PStreamMessage *msg, kosu_ts_t now) {
  if (!self || !msg) return;
  receive(self, msg, now);
  bytes_free(&msg->payload);
}

// Learns from the sender how far a reliable stream has got and queues requests for numbers not yet
// covered. It creates no record: a stream that has delivered nothing here is ignored.
void data_stream_engine_on_sync(data_stream_engine_t *self, const PStreamMessageSync *sync,
                                kosu_ts_t now) {
  if (!self || !sync || !(sync->stream_id & DATA_STREAM_F_RELIABLE)) return;
  peer_t *p = find_peer(self, sync->uid);
  peer_data_stream_t *ps = p ? find_peer_stream(p, sync->stream_id) : nullptr;
  if (ps && ps->idle) {
    // Messages sent while the record was idle reached nobody: ask for them.
    if (!seq_after(sync->lastSeq, ps->last_cont_seq) || !plausible_since(ps, sync->lastSeq, now))
      return;
    wake(ps, now);
    skip_to_window_of(self, ps, sync->lastSeq);
  }
  if (!ps || !ps->msg_buf) {
    RTC_LOG(LM_DATA_STRAM, RTC_LOG_DEBUG, "sync of unknown stream uid[%u] stream[%u]\n", sync->uid,
            static_cast<unsigned>(sync->stream_id));
    return;
  }
  // A sync counts as a sign of life, so a sender with nothing new to say doesn't time out while
  // its syncs arrive.
  ps->last_recv_ts = now;
  if (ps->first_recv) return;  // nothing delivered yet: no base to count from
  stream_message_buffer_t *b = ps->msg_buf;
  // The highest number already covered, whether received or being requested.
  const uint32_t top = ps->last_cont_seq + b->count;
  if (!seq_after(sync->lastSeq, top)) {
    RTC_LOG(LM_DATA_STRAM, RTC_LOG_DEBUG, "sync seq[%u] <= max_recv_seq[%u]\n", sync->lastSeq, top);
    return;
  }
  if (seq_dist(sync->lastSeq, ps->last_cont_seq) > kWindow) {
    RTC_LOG(LM_DATA_STRAM, RTC_LOG_NOTICE,
            "dist between sync seq[%u] and last continued seq[%u] > %d\n", sync->lastSeq,
            ps->last_cont_seq, static_cast<int>(kWindow));
    return;
  }
  if (!b->count) b->min_seq = ps->last_cont_seq + 1;
  // With 10 delivered, three numbers covered and lastSeq 15, top is 13, so 14 and 15 are added and
  // count becomes 5. Nothing is skipped, because a sync brings no message with it.
  window_cover(b, top + 1, sync->lastSeq, true, false, 0, now);
  b->count = static_cast<uint16_t>(b->count + (sync->lastSeq - top));
}

// Resends requested messages from the stream's cache, within a limit per request and a limit per
// second shared by the local streams. Numbers beyond a limit are left unanswered; the receiver
// asks again until it gives up.
void data_stream_engine_on_nak(data_stream_engine_t *self, const PStreamMessageNak *nak,
                               kosu_ts_t now) {
  if (!self || !nak || !(nak->stream_id & DATA_STREAM_F_RELIABLE)) return;
  // Every user's first reliable stream has the same id: answer only for our own.
  if (nak->source != self->ops->local_uid(self->ctx)) return;
  data_stream_t *s = find_stream(self, nak->stream_id);
  if (!s || !s->caches) return;
  // The second test restarts the period if the time passed in is earlier than its start.
  if (now - self->resend_window_at >= kHistoryWindowMs || self->resend_window_at > now) {
    self->resend_window_at = now;
    self->resend_count = 0;
  }
  const auto *list = static_cast<const uint32_t *>(nak->list.values);
  const uint16_t n = list ? nak->list.count : 0;
  uint32_t answered = 0;
  for (uint16_t k = 0; k < n; k++) {
    if (answered >= DATA_STREAM_NAK_ANSWER_MAX || self->resend_count >= DATA_STREAM_RESEND_PER_SEC)
      break;
    const PStreamMessage *c = &s->caches[list[k] % DATA_STREAM_CACHE_SLOTS];
    // With the slot reused, c->seq is another number; sending it would answer with the wrong
    // message.
    if (!c->stream_id || c->seq != list[k]) continue;  // never stored, or reused
    PStreamMessageRexferred r;
    memset(&r, 0, sizeof(r));
    r.cid = self->ops->local_cid(self->ctx);
    r.uid = self->ops->local_uid(self->ctx);
    r.stream_id = s->stream_id;
    r.seq = c->seq;
    r.sent_ts = static_cast<uint32_t>(now);
    // The cache still owns the block, so r must not be freed.
    borrow(&r.payload, c->payload.values, c->payload.count);
    r.request_ts = nak->request_ts;
    self->ops->send(self->ctx, URI_PStreamMessageRexferred, &PStreamMessageRexferred_struct_type,
                    &r, 0);
    answered++;
    self->resend_count++;
  }
}

// Drives what depends on time: syncs, give-ups, NAKs and the retirement of silent reliable
// records. The owner must call it regularly, since a gap that no message closes is given up
// nowhere else.
void data_stream_engine_on_timer(data_stream_engine_t *self, kosu_ts_t now) {
  if (!self) return;
  send_syncs(self, now);
  peer_t *p;
  list_for_each_entry(p, &self->peers, node) {
    peer_data_stream_t *ps, *tmp;
    list_for_each_entry_safe(ps, tmp, &p->data_streams, node) {
      if (ps->idle) continue;
      if ((ps->stream_id & DATA_STREAM_F_RELIABLE) &&
          ps->last_recv_ts + DATA_STREAM_GIVE_UP_MS <= now) {
        RTC_LOG(LM_DATA_STRAM, RTC_LOG_WARNING, "peer[%u] stream[%u] time out\n", ps->uid,
                static_cast<unsigned>(ps->stream_id));
        // Without a delivered number there is nothing to keep, so the record is removed; the safe
        // list walk allows that.
        if (ps->first_recv || !ps->msg_buf) {
          list_del(&ps->node);
          p->stream_count--;
          peer_stream_destroy(ps);
          continue;
        }
        // Everything the window waits for is as old as the silence: given up and reported
        // now, and the delivered number kept, so what the sender sent meanwhile is missed
        // visibly, not taken for a fresh start.
        check_peer_stream(self, ps, now);
        window_destroy(ps->msg_buf);
        ps->msg_buf = nullptr;
        ps->idle = true;
        continue;
      }
      // Records without a window have nothing to check; the others wait for their own
      // next_check_at.
      if (ps->stream_id < DATA_STREAM_F_ORDERED || now < ps->next_check_at) continue;
      check_peer_stream(self, ps, now);
    }
  }
}

}  // extern "C"
