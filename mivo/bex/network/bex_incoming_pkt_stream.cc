// Received packet numbers: a window around the largest received, duplicates by an indexed
// queue, entries forgotten after the expiry.
#include "bex_incoming_pkt_stream.h"

#include "bex_packet_number.h"
#include "kosu_mm.h"
#include "rtc_log.h"

// Decides whether a received packet number is new, a duplicate or unacceptable, and keeps the
// numbers and receive times that decision rests on. The check changes nothing; the receive
// function then counts the packet, moves the largest number and stores an entry. The check has to
// come first, or a packet would be found as its own duplicate. Expiry takes entries from the front
// and raises start_pkt_no_, so a forgotten number is refused as too old instead of passing for a
// new one.
incoming_pkt_stream_t *incoming_pkt_stream_create(uint32_t pkt_no, connection_stats_t *stats) {
  if (!stats) {
    RTC_LOGE(LM_BEX, "Invalid args\n");
    return nullptr;
  }
  incoming_pkt_stream_t *s = (incoming_pkt_stream_t *)kosu_calloc(1, sizeof(*s));
  s->context = stats;
  element_info_t info = {"incoming_pkt_stream.queue", sizeof(incoming_pkt_info_t), nullptr};
  indexed_queue_init(&s->queue_, &info);
  s->start_pkt_no_ = pkt_no & PKT_NUM_MASK;
  // One before the peer's first number, so that this first packet lies exactly one ahead.
  s->largest_received_ = pkt_num_minus_delta(pkt_no, 1);
  return s;
}

void incoming_pkt_stream_destroy(incoming_pkt_stream_t *stream) {
  if (!stream) return;
  indexed_queue_fini(&stream->queue_);
  kosu_free(stream);
}

recv_result is_valid_pkt_no_to_be_received(incoming_pkt_stream_t *s, uint32_t pkt_num) {
  if (!s) return kRecvResInsane;
  pkt_num &= PKT_NUM_MASK;
  if (pkt_num_less(pkt_num, s->start_pkt_no_)) return kRecvResInsane;
  // Both differences wrap around the number space, so one of them is small: with 100 as the
  // largest, 103 gives ahead 3 and 98 gives behind 2. An equal number gives 0 for both and goes on
  // to the duplicate lookup.
  uint32_t ahead = pkt_num_minus_pkt_num(pkt_num, s->largest_received_);
  uint32_t behind = pkt_num_minus_pkt_num(s->largest_received_, pkt_num);
  if (ahead && ahead < PKT_NUM_WINDOW) {
    if (ahead > INCOMING_PKT_WINDOW) return kRecvResInsane;
  } else if (behind >= PKT_NUM_WINDOW || behind > INCOMING_PKT_WINDOW) {
    // Too far behind, or half the number space away: neither ahead nor behind.
    return kRecvResInsane;
  }
  return indexed_queue_get_entry(&s->queue_, pkt_num) ? kRecvResDup : kRecvResOk;
}

void incoming_pkt_stream_on_pkt_received(incoming_pkt_stream_t *s, const data_pkt_t *pkt,
                                         const kosu_ts_t *now) {
  if (!s || !pkt || !now) return;
  connection_stats_t *st = s->context;
  st->packets_processed++;
  if (data_pkt_is_retransmittable(pkt)) st->retransmittable_packets_received++;
  st->retransmittable_bytes_received += (uint32_t)pkt->retransmittable_size_;
  st->no_retransmittable_bytes_received += (uint32_t)pkt->no_retransmittable_size_;
  st->padding_bytes_received += (uint32_t)pkt->padding_size_;
  uint32_t size = (uint32_t)pkt->serialized_size_;
  // Learned from the biggest packet so far: 1200 bytes give a frame length of 1174. At 26 bytes or
  // fewer the result is 0, as the unsigned subtraction would wrap.
  if (!st->peer_max_packet_length.is_set || size > st->peer_max_packet_length.value) {
    st->peer_max_packet_length = {true, size};
    st->peer_max_frame_length = {true, size > 26 ? size - 26 : 0};
  }
  uint32_t n = packet_header_pkt_no(pkt->header_);
  s->largest_received_ = pkt_num_max(s->largest_received_, n);
  incoming_pkt_info_t info = {{true}, n, *now};
  indexed_queue_force_insert(&s->queue_, n, &info);
}

void incoming_pkt_stream_erase_expired_packets(incoming_pkt_stream_t *s, int64_t expiration,
                                               const kosu_ts_t *now) {
  if (!s || !now) return;
  for (;;) {
    pkt_num_t first = indexed_queue_first_packet(&s->queue_);
    incoming_pkt_info_t *e = (incoming_pkt_info_t *)indexed_queue_get_entry(&s->queue_, first);
    // An entry exactly expiration old goes too: received at 5000 with expiration 1000, it is
    // erased from 6000 on.
    if (!e || (int64_t)*now < (int64_t)e->recv_ts + expiration) break;
    // e points into the queue, so its number is used before the entry is removed.
    s->start_pkt_no_ = pkt_num_plus_delta(e->pkt_no, 1);
    RTC_LOGD(LM_BEX, "Erase pkt num[%u], start pkt num[%u]\n", e->pkt_no, s->start_pkt_no_);
    indexed_queue_remove(&s->queue_, first);
  }
}
