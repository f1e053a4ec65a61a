// Sent data packets by number: in-flight accounting, acknowledgements, losses and expiry.
#include "bex_outgoing_pkt_stream.h"

#include <vector>

#include "bex_packet_number.h"
#include "bex_link_health_scorer.h"
#include "kosu_mm.h"
#include "kosu_pool.h"
#include "rtc_log.h"

// Keeps one record per sent data packet in a queue of consecutive numbers, so a record is found by
// subtracting start_packet_seq_ from its number. A retransmittable packet enters flight when sent;
// an acknowledgement or a loss takes it out and links its record into the acked or lost list. The
// lists only borrow records: the queue owns them, and expiry unlinks a record before popping it.
// Link statistics are gathered from the newest record backwards and passed through the jitter
// percentiles.
typedef outgoing_pkt_stream_t ops_t;

// Takes over the packet only on success; after a null result it still belongs to the caller, which
// has to destroy it.
pkt_trans_info_t *pkt_trans_info_create(const kosu_ts_t *sent_time, data_pkt_t *packet) {
  if (!sent_time || !packet) return nullptr;
  pkt_trans_info_t *i = (pkt_trans_info_t *)kosu_pool_zalloc(sizeof(*i));
  // A node linked to itself means "in no list", which list_empty tests at expiry. A merely zeroed
  // node would look linked, and unlinking it would follow null pointers.
  INIT_LIST_HEAD(&i->acked_node);
  INIT_LIST_HEAD(&i->lost_node);
  i->state = data_pkt_is_retransmittable(packet) ? kInflight : kNonRetransmittable;
  i->sent_time = *sent_time;
  // Unknown is -1 because 0 is a possible delay.
  i->round_trip_delay = -1;
  i->remote_recv_relative_time = -1;
  i->pkt_no = packet_header_pkt_no(packet->header_);
  i->p_data_packet = packet;
  return i;
}

// Releases the packet but leaves the record usable, so its number, state and times still serve
// late acknowledgements and statistics. Clearing the pointer makes a second call harmless.
void pkt_trans_info_dtor(pkt_trans_info_t *info) {
  if (!info || !info->p_data_packet) return;
  data_pkt_destroy(info->p_data_packet, DATA_PKT_ALL_FRAMES);
  info->p_data_packet = nullptr;
}

void pkt_trans_info_destroy(pkt_trans_info_t *info) {
  if (!info) return;
  pkt_trans_info_dtor(info);
  kosu_free(info);
}

// Given to the queue as its element destructor. The slot holds a pointer to the record, hence the
// double indirection.
void pkt_trans_info_pptr_delete(void *slot) {
  pkt_trans_info_t **p = (pkt_trans_info_t **)slot;
  pkt_trans_info_destroy(*p);
  *p = nullptr;
}

ops_t *outgoing_pkt_stream_create(void *context, const kosu_ts_t *now) {
  ops_t *s = (ops_t *)kosu_calloc(1, sizeof(*s));
  s->context = context;
  s->connection_begin_time_ = now ? *now : 0;
  // The queue stores pointers, not records: the list nodes lie inside the records, whose addresses
  // must not change when the queue moves its elements.
  element_info_t info = {"outgoing_pkt_stream.queue", sizeof(pkt_trans_info_t *),
                         pkt_trans_info_pptr_delete};
  circular_deque_init(&s->queue_, &info);
  // The other functions test for PKT_NUM_NONE to see that nothing is recorded or in flight; the
  // zero left by calloc would not tell them so.
  s->start_packet_seq_ = s->start_inflight_seq_ = s->largest_acked_ = s->largest_sent_packet_ =
      PKT_NUM_NONE;
  rtc_list_init(&s->acked_pkts_);
  rtc_list_init(&s->lost_pkts_);
  return s;
}

void outgoing_pkt_stream_set_delegate(ops_t *s, const outgoing_pkt_stream_delegate_t *d) {
  if (s && d) s->delegate_ = *d;
}

void outgoing_pkt_stream_destroy(ops_t *s) {
  if (!s) return;
  circular_deque_fini(&s->queue_);
  kosu_free(s);
}

static uint32_t count(ops_t *s) { return circular_deque_size(&s->queue_); }
static pkt_trans_info_t *at(ops_t *s, uint32_t i) {
  return *(pkt_trans_info_t **)circular_deque_at(&s->queue_, i);
}

// Moves start_inflight_seq_ forward to the first record still in flight, starting from its old
// place so that settled records aren't scanned again. With the queue starting at 10, the marker at
// 12, and 12 and 13 acknowledged, the scan goes from index 2 to 4 and gives 14. It has to run
// after a state change or a move of start_packet_seq_.
static void adjust_inflight_start(ops_t *s) {
  if (s->start_packet_seq_ == PKT_NUM_NONE) {
    s->start_inflight_seq_ = PKT_NUM_NONE;
    return;
  }
  if (s->start_inflight_seq_ == PKT_NUM_NONE) return;
  // Expiry may have dropped the record the marker stood on; without this step the subtraction
  // below would wrap.
  if (pkt_num_less(s->start_inflight_seq_, s->start_packet_seq_))
    s->start_inflight_seq_ = s->start_packet_seq_;
  uint32_t i = pkt_num_minus_pkt_num(s->start_inflight_seq_, s->start_packet_seq_);
  while (i < count(s) && at(s, i)->state != kInflight) i++;
  if (i >= count(s)) {
    RTC_LOGD(LM_BEX, "No inflight pkts\n");
    s->start_inflight_seq_ = PKT_NUM_NONE;
    return;
  }
  s->start_inflight_seq_ = pkt_num_plus_delta(s->start_packet_seq_, i);
}

// A refused packet is destroyed here too, so the caller must not touch it after the call, whatever
// the outcome.
void outgoing_pkt_stream_on_packet_sent(ops_t *s, data_pkt_t *packet, const kosu_ts_t *now) {
  if (!s || !packet || !now) {
    data_pkt_destroy(packet, DATA_PKT_ALL_FRAMES);
    return;
  }
  uint32_t n = packet_header_pkt_no(packet->header_);
  // Index = number - start holds only for consecutive numbers.
  if (s->largest_sent_packet_ != PKT_NUM_NONE && count(s) &&
      n != pkt_num_plus_delta(s->largest_sent_packet_, 1)) {
    // After 41 only 42 gets past this test. An empty queue takes any number, since its start is
    // then set anew below.
    RTC_LOGE(LM_BEX, "Sent packet[%u] does not follow[%u]\n", n, s->largest_sent_packet_);
    data_pkt_destroy(packet, DATA_PKT_ALL_FRAMES);
    return;
  }
  pkt_trans_info_t *info = pkt_trans_info_create(now, packet);
  if (!info) {
    RTC_LOGE(LM_BEX, "Create packet transmission info failed\n");
    data_pkt_destroy(packet, DATA_PKT_ALL_FRAMES);
    return;
  }
  if (s->start_packet_seq_ == PKT_NUM_NONE) {
    RTC_LOGD(LM_BEX, "Outgoing packet stream start packet is invalid, set data pkt seq[%u]\n", n);
    s->start_packet_seq_ = n;
  }
  s->last_packet_sent_time_ = *now;
  s->largest_sent_packet_ = n;
  // Other packets are recorded as well, to keep the numbers consecutive, but they don't count as
  // in flight.
  if (info->state == kInflight) {
    if (s->start_inflight_seq_ == PKT_NUM_NONE) s->start_inflight_seq_ = n;
    s->bytes_in_flight_ += (uint32_t)packet->serialized_size_;
    s->packets_in_flight_++;
    s->last_inflight_packet_sent_time_ = *now;
  }
  circular_deque_push_back(&s->queue_, &info);
}

// The record of pkt_num, or none with the given refusal logged.
static pkt_trans_info_t *lookup(ops_t *s, uint32_t pkt_num, bool ack) {
  if (s->largest_sent_packet_ == PKT_NUM_NONE || s->start_packet_seq_ == PKT_NUM_NONE ||
      (ack && pkt_num_greater(pkt_num, s->largest_sent_packet_))) {
    if (ack)
      RTC_LOGW(LM_BEX, "Largest sent packet[%u], seq[%u], start packet seq[%u]\n",
               s->largest_sent_packet_, pkt_num, s->start_packet_seq_);
    else
      RTC_LOGW(LM_BEX, "Start packet seq or largest sent packet is not initialized\n");
    return nullptr;
  }
  // Tested before the subtraction, which for an older number would wrap to a huge index.
  if (pkt_num_less(pkt_num, s->start_packet_seq_)) {
    RTC_LOGD(LM_BEX, "Packet[%u] not found, start packet seq[%u]\n", pkt_num, s->start_packet_seq_);
    return nullptr;
  }
  // With the start at 100, packet 103 is index 3, which is out of range if only three records are
  // held.
  uint32_t i = pkt_num_minus_pkt_num(pkt_num, s->start_packet_seq_);
  if (i >= count(s)) {
    if (ack)
      RTC_LOGW(LM_BEX, "Seq[%u] out of range\n", pkt_num);
    else
      RTC_LOGW(LM_BEX, "Out of range\n");
    return nullptr;
  }
  return at(s, i);
}

static void leave_flight(ops_t *s, pkt_trans_info_t *r) {
  // The size is read from the packet, so this must run while the record still holds it. Both
  // callers do so before linking the record into a list.
  if (!r->p_data_packet) return;
  uint32_t size = (uint32_t)r->p_data_packet->serialized_size_;
  s->bytes_in_flight_ = s->bytes_in_flight_ > size ? s->bytes_in_flight_ - size : 0;
  if (s->packets_in_flight_) s->packets_in_flight_--;
}

bool outgoing_pkt_stream_mark_as_acked(ops_t *s, uint32_t pkt_num, const kosu_ts_t *now,
                                       int64_t ack_delay, int64_t remote_recv_relative_time) {
  if (!s || !now) return false;
  pkt_num &= PKT_NUM_MASK;
  pkt_trans_info_t *r = lookup(s, pkt_num, true);
  if (!r) return false;
  // Raised before the state is looked at, so repeated acknowledgements and those of
  // non-retransmittable packets count as well.
  s->largest_acked_ =
      s->largest_acked_ == PKT_NUM_NONE ? pkt_num : pkt_num_max(s->largest_acked_, pkt_num);
  if (r->state == kAcked || r->state == kNonRetransmittable) {
    RTC_LOGD(LM_BEX, "Packet[%u] state[%u]\n", pkt_num, (unsigned)r->state);
    return false;
  }
  // A peer's delay larger than the time since sending gives no round trip.
  if (ack_delay >= 0 && r->round_trip_delay < 0) {
    // The first measurement stays. Sent at 1000 and acknowledged at 1080 with a peer delay of 10,
    // the round trip is 70. Lost packets get this far too, so a late acknowledgement still yields
    // a delay.
    int64_t rt = (int64_t)*now - ack_delay - (int64_t)r->sent_time;
    if (rt >= 0) r->round_trip_delay = rt;
  }
  if (r->remote_recv_relative_time < 0) r->remote_recv_relative_time = remote_recv_relative_time;
  if (r->state == kInflight) {
    // The state changes first because adjust_inflight_start skips only records that are not
    // kInflight; otherwise the marker would stay on this packet.
    r->state = kAcked;
    leave_flight(s, r);
    adjust_inflight_start(s);
    rtc_list_add_tail(&s->acked_pkts_, &r->acked_node);
    return true;
  }
  // The packet has already left flight, so it stays kLost and is only flagged. The flag limits the
  // delegate to one call per packet, and false tells the caller that nothing was newly
  // acknowledged.
  if (r->state == kLost && !r->is_spurious_lost) {
    r->is_spurious_lost = true;
    if (s->delegate_.on_spurious_lost_detected)
      s->delegate_.on_spurious_lost_detected(s->context, pkt_num, now, r->sent_time);
  }
  return false;
}

bool outgoing_pkt_stream_mark_as_lost(ops_t *s, uint32_t pkt_num) {
  if (!s) return false;
  pkt_num &= PKT_NUM_MASK;
  pkt_trans_info_t *r = lookup(s, pkt_num, false);
  if (!r) return false;
  s->largest_acked_ =
      s->largest_acked_ == PKT_NUM_NONE ? pkt_num : pkt_num_max(s->largest_acked_, pkt_num);
  if (r->state != kInflight) {
    RTC_LOGD(LM_BEX, "Packet[%u] is not inflight, state[%u]\n", pkt_num, (unsigned)r->state);
    return false;
  }
  // As with an acknowledgement, the new state must be in place before the marker is adjusted.
  r->state = kLost;
  leave_flight(s, r);
  rtc_list_add_tail(&s->lost_pkts_, &r->lost_node);
  adjust_inflight_start(s);
  return true;
}

// The pointer is borrowed and is valid only until the record expires or the stream is destroyed.
pkt_trans_info_t *outgoing_pkt_stream_get_trans_info(ops_t *s, uint32_t pkt_num) {
  if (!s || pkt_num == PKT_NUM_NONE || s->start_packet_seq_ == PKT_NUM_NONE) return nullptr;
  pkt_num &= PKT_NUM_MASK;
  if (pkt_num_less(pkt_num, s->start_packet_seq_)) return nullptr;
  uint32_t i = pkt_num_minus_pkt_num(pkt_num, s->start_packet_seq_);
  return i < count(s) ? at(s, i) : nullptr;
}

kosu_ts_t outgoing_pkt_stream_get_cache_begin_time(ops_t *s) {
  return s && count(s) ? at(s, 0)->sent_time : 0;
}

void outgoing_pkt_stream_erase_expired_packets(ops_t *s, int64_t expiration, const kosu_ts_t *now) {
  if (!s || !now) return;
  // The front is the oldest, so the loop can stop at the first record young enough. One exactly
  // expiration old stays.
  while (count(s) && (int64_t)(*now - at(s, 0)->sent_time) > expiration) {
    pkt_trans_info_t *r = at(s, 0);
    // The nodes lie inside the record, so they leave their lists before the pop, or the lists
    // would keep pointers to freed memory.
    if (!list_empty(&r->acked_node)) rtc_list_del(&s->acked_pkts_, &r->acked_node);
    if (!list_empty(&r->lost_node)) rtc_list_del(&s->lost_pkts_, &r->lost_node);
    circular_deque_pop_front(&s->queue_);
    // The start must follow the front, or later lookups would return the wrong record. An empty
    // queue resets it, and the next packet sent begins a new run.
    s->start_packet_seq_ = count(s) ? at(s, 0)->pkt_no : PKT_NUM_NONE;
  }
  adjust_inflight_start(s);
}

// Hands out the stream's own list without emptying it. The taker may unlink records but must not
// free them, as the queue still owns them.
rtc_list_t *outgoing_packet_stream_take_acked_packets(ops_t *s) {
  return s ? &s->acked_pkts_ : nullptr;
}
rtc_list_t *outgoing_packet_stream_take_lost_packets(ops_t *s) {
  return s ? &s->lost_pkts_ : nullptr;
}

// Writes the four fields even for an invalid result, so values from an earlier call don't pass for
// current ones.
template <typename T>
static void put_jitter(const jitter_stats_t &j, T &j100, T &j95, T &j90, T &j80) {
  j100 = {j.valid, j.valid ? j.jitter100 : 0};
  j95 = {j.valid, j.valid ? j.jitter95 : 0};
  j90 = {j.valid, j.valid ? j.jitter90 : 0};
  j80 = {j.valid, j.valid ? j.jitter80 : 0};
}

bool outgoing_pkt_stream_calculate_link_stats(ops_t *s, const kosu_ts_t *now, int64_t interval,
                                              connection_stats_t *st) {
  if (!s || !now || !st) return false;
  uint32_t n = count(s);
  if (!n) {
    RTC_LOGD(LM_BEX, "Packet sent count[%u]\n", n);
    return false;
  }
  std::vector<int32_t> rt, up, down;
  rt.reserve(n);
  uint32_t packets = 0, lost = 0, spurious = 0;
  int64_t r0 = 0, min_delay = -1;
  for (uint32_t i = n; i-- > 0;) {
    pkt_trans_info_t *r = at(s, i);
    // Records further on are older still, so the walk can end here. A send time later than now
    // turns into a huge unsigned age and ends it as well.
    if ((uint64_t)(*now - r->sent_time) > (uint64_t)interval) break;
    // Only settled packets count: with 95 acknowledged and 5 lost, the ratio is 0.05 however many
    // are still in flight.
    if (r->state == kInflight || r->state == kNonRetransmittable) continue;
    if (r->state == kLost) {
      lost++;
      spurious += r->is_spurious_lost;
    }
    packets++;
    // A lost packet without a delay counts for the ratio but gives no jitter sample.
    if (r->round_trip_delay == -1) continue;
    // Delays are stored relative to the newest, which keeps them small without changing the
    // jitter: 80, 95 and 70 become 0, 15 and -10, a spread of 25.
    if (rt.empty()) r0 = r->round_trip_delay;
    rt.push_back((int32_t)(r->round_trip_delay - r0));
    if (min_delay < 0 || r->round_trip_delay < min_delay) min_delay = r->round_trip_delay;
    if (r->remote_recv_relative_time >= 0) {
      // Only differences count, so the two clocks' offset drops out.
      int64_t remote = r->remote_recv_relative_time + (int64_t)s->connection_begin_time_;
      // With the connection begun at 1000, a packet sent at 1200, received at relative time 250
      // and a round trip of 80, remote is 1250, up is 50 and down is 30; together they make the
      // round trip.
      up.push_back((int32_t)(remote - (int64_t)r->sent_time));
      down.push_back((int32_t)((int64_t)r->sent_time + r->round_trip_delay - remote));
    }
  }
  jitter_stats_t jr = link_jitter_compute(rt.data(), rt.size());
  jitter_stats_t ju = link_jitter_compute(up.data(), up.size());
  jitter_stats_t jd = link_jitter_compute(down.data(), down.size());
  put_jitter(jr, st->round_trip_jitter100, st->round_trip_jitter95, st->round_trip_jitter90,
             st->round_trip_jitter80);
  put_jitter(ju, st->uplink_jitter100, st->uplink_jitter95, st->uplink_jitter90,
             st->uplink_jitter80);
  put_jitter(jd, st->downlink_jitter100, st->downlink_jitter95, st->downlink_jitter90,
             st->downlink_jitter80);
  st->delay_ms = {min_delay >= 0, min_delay >= 0 ? (uint32_t)min_delay : 0};
  st->packet_count = {true, packets};
  st->lost_count = {true, lost};
  st->spurious_lost_count = {true, spurious};
  st->lost_ratio = {packets != 0, packets ? (float)lost / (float)packets : 0.0f};
  // An invalid result is kept out of the windowed maximum, since its zeros are not a measurement.
  if (jr.valid) windowed_filter_update(&st->max_round_trip_jitter, jr.jitter95, (bex_time_t)*now);
  return true;
}
