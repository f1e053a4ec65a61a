// The acknowledgement frame: largest number, first range, further (gap, length) pairs and
// optional receive timestamps.
#include "bex_ack_frame.h"

#include "bex_packet_number.h"
#include "bex_frame.h"
#include "kosu_mm.h"
#include "kosu_pool.h"
#include "rtc_log.h"

// Builds, writes and parses acknowledgement frames. A frame holds the acknowledged numbers twice:
// as intervals, which answer the largest and smallest queries, and as (gap, length) pairs in wire
// order, which the writer copies out. The two must describe the same packets: writing takes the
// largest number from the intervals and the lengths from the pairs. Parsing fills both from the
// bytes, walking downwards from the largest number, and also collects receive times.
ack_frame_t *ack_frame_default_create(void) {
  // The ranges are read only below ack_ranges_cnt_: their half a kilobyte stays unwritten.
  ack_frame_t *f = (ack_frame_t *)kosu_pool_alloc(sizeof(*f));
  // The memory is not cleared, so a field added to the struct needs its own initial value here.
  INIT_LIST_HEAD(&f->node);
  f->ack_delay_ = 0;
  f->largest_observed_from_begin_ = 0;
  rtc_list_init(&f->intervals_);
  f->ack_ranges_cnt_ = 0;
  f->ack_ranges_start_idx = 0;
  rtc_list_init(&f->recv_packet_times_);
  f->ts_count_ = 0;
  return f;
}

// Acknowledges a single packet: one range of length 1, with the same delta stored as the packet's
// receive time and as the frame's largest_observed_from_begin_.
ack_frame_t *ack_frame_create_with_pkt_num(pkt_num_t pkt, int64_t delta_time_ms) {
  ack_frame_t *f = ack_frame_default_create();
  pkt_num_queue_add(&f->intervals_, pkt);
  recv_pkt_times_add(&f->recv_packet_times_, pkt, delta_time_ms);
  f->largest_observed_from_begin_ = delta_time_ms;
  f->ack_ranges_[0].gap_to_next_range = 0;
  f->ack_ranges_[0].range_length = 1;
  f->ack_ranges_cnt_ = 1;
  return f;
}

void ack_frame_destroy(ack_frame_t *frame) {
  if (!frame) return;
  pkt_num_queue_clear(&frame->intervals_);
  recv_pkt_times_clear(&frame->recv_packet_times_);
  kosu_free(frame);
}

size_t ack_frame_serialize_size(const ack_frame_t *frame) {
  if (!frame || !frame->intervals_.count) return 0;
  // The 10 bytes are header 2, delay 1, largest number 3 and time 4. The first range costs 2 as
  // well, its length and the count of further ranges, so one range gives 12 and three give 16.
  // Timestamps add a count byte and 2 bytes each.
  return 10 + 2 * (size_t)frame->ack_ranges_cnt_ +
         (frame->ts_count_ ? 2 * (size_t)frame->ts_count_ + 1 : 0);
}

int ack_frame_serialize_to(const ack_frame_t *frame, data_writer_t *out) {
  if (!frame || !out) return -1;
  if (!frame->ack_ranges_cnt_) {
    RTC_LOGE(LM_BEX, "Ack range should > 0\n");
    return -1;
  }
  // Only frames built for sending are written, and they carry no timestamps.
  if (frame->ts_count_ || frame->ack_ranges_cnt_ > 256) return -1;
  size_t size = ack_frame_serialize_size(frame);
  if (size > BEX_FRAME_MAX_LENGTH || out->capacity_ - out->length_ < size) return -1;
  uint8_t *p = out->buffer_ + out->length_;
  bex_store_u16(p, bex_frame_header(kAckFrame, (unsigned)size));
  // Seven bits of delay sit above the timestamp flag in bit 0, which stays clear here: 5 ms is
  // written as 10.
  p[2] = (uint8_t)(((uint64_t)frame->ack_delay_ % 128) << 1);
  bex_store_u24(p + 3, pkt_num_queue_max(&frame->intervals_));
  bex_store_u32(p + 6, (uint32_t)frame->largest_observed_from_begin_);
  p[10] = frame->ack_ranges_[0].range_length;
  p[11] = (uint8_t)(frame->ack_ranges_cnt_ - 1);
  for (uint16_t i = 1; i < frame->ack_ranges_cnt_; i++) {
    p[12 + 2 * (i - 1)] = frame->ack_ranges_[i].gap_to_next_range;
    p[13 + 2 * (i - 1)] = frame->ack_ranges_[i].range_length;
  }
  out->length_ += size;
  return 0;
}

// The frame must come from ack_frame_default_create or be otherwise initialized, since its old
// lists are cleared. All length checks come before the first write to it, so a rejected input
// leaves it as it was.
int ack_frame_serialize_from(ack_frame_t *frame, const uint8_t *data, size_t len) {
  if (!frame || !data || len < BEX_FRAME_HEADER_SIZE) return -1;
  size_t flen = bex_frame_header_length(bex_load_u16(data));
  if (len < flen) {
    RTC_LOGE(LM_BEX, "Data length[%zu] less than ack frame length[%zu]\n", len, flen);
    return -1;
  }
  if (flen < ACK_FRAME_FIXED_SIZE) {
    RTC_LOGE(LM_BEX, "Ack frame length is less than real frame length\n");
    return -1;
  }
  bool with_ts = data[2] & 1;
  uint8_t range_count = data[11];
  size_t need = ACK_FRAME_FIXED_SIZE + 2 * (size_t)range_count;
  uint8_t ts_count = 0;
  if (with_ts) {
    // The timestamp count sits right after the ranges, so its own byte must be known to exist
    // before it is read. With 3 further ranges it is at offset 18, and 2 timestamps then need 23
    // bytes in all.
    if (flen < need + 1) {
      RTC_LOGE(LM_BEX, "Ack frame length is less than real frame length\n");
      return -1;
    }
    ts_count = data[need];
    need += 1 + 2 * (size_t)ts_count;
  }
  if (flen < need) {
    RTC_LOGE(LM_BEX, "Ack frame length is less than real frame length\n");
    return -1;
  }
  uint32_t largest = bex_load_u24(data + 3);
  uint32_t delta_begin = bex_load_u32(data + 6);
  // The largest number is itself acknowledged, so a first length of 0 is read as 1.
  uint8_t first_len = data[10] ? data[10] : 1;
  RTC_LOGD(LM_BEX,
           "ack_frame: dleayed_ack=%u largest_observed=%u delta_begin=%u range_count=%u "
           "range_length=%u ts_count=%u\n",
           data[2] >> 1, largest, delta_begin, range_count, data[10], ts_count);
  frame->ack_delay_ = data[2] >> 1;
  frame->largest_observed_from_begin_ = delta_begin;
  recv_pkt_times_clear(&frame->recv_packet_times_);
  recv_pkt_times_add(&frame->recv_packet_times_, largest, delta_begin);
  pkt_num_queue_clear(&frame->intervals_);
  // Ranges are reduced to 24 bits, so acknowledgements across the wrap stay valid.
  uint32_t left = pkt_num_minus_delta(largest, first_len - 1u);
  uint32_t right = pkt_num_plus_delta(largest, 1);
  pkt_num_queue_add_range(&frame->intervals_, left, right);
  RTC_LOGD(LM_BEX, "ack_frame-range[%d]: gap=%u len=%u, [%u, %u)\n", 0, 0u, first_len, left, right);
  frame->ack_ranges_[0].gap_to_next_range = 0;
  frame->ack_ranges_[0].range_length = first_len;
  frame->ack_ranges_cnt_ = 1;
  frame->ack_ranges_start_idx = 0;
  for (uint8_t i = 0; i < range_count; i++) {
    uint8_t g = data[12 + 2 * i];
    uint8_t n = data[13 + 2 * i];
    // Ranges are half open, and the gap counts missing packets. Largest 100 with first length 3
    // gives [98, 101); gap 2 and length 4 then give [92, 96), leaving 96 and 97 missing.
    right = pkt_num_minus_delta(left, g);
    left = pkt_num_minus_delta(right, n);
    // A zero length acknowledges nothing but still moves left down by the gap, so two pairs can
    // span a gap above 255. The pair is kept in ack_ranges_ all the same.
    if (n) pkt_num_queue_add_range(&frame->intervals_, left, right);
    RTC_LOGD(LM_BEX, "ack_frame-range[%d]: gap=%u len=%u, [%u, %u)\n", i + 1, g, n, left, right);
    frame->ack_ranges_[frame->ack_ranges_cnt_].gap_to_next_range = g;
    frame->ack_ranges_[frame->ack_ranges_cnt_].range_length = n;
    frame->ack_ranges_cnt_++;
  }
  frame->ts_count_ = 0;
  if (with_ts) {
    RTC_LOGD(LM_BEX, "Ack frame with ts\n");
    // This is the count on the wire, including entries dropped below. A nonzero value also makes
    // ack_frame_serialize_to refuse the frame.
    frame->ts_count_ = ts_count;
    const uint8_t *ts = data + ACK_FRAME_FIXED_SIZE + 2 * (size_t)range_count + 1;
    for (uint8_t i = 0; i < ts_count; i++) {
      // Each entry is two distances back from the largest packet, in number and in time: with
      // largest 100 at 1000 ms, the bytes 3 and 20 mean packet 97 at 980 ms.
      uint32_t pkt = pkt_num_minus_delta(largest, ts[2 * i]);
      uint8_t t = ts[2 * i + 1];
      if (t < 128)
        recv_pkt_times_add(&frame->recv_packet_times_, pkt, (int64_t)delta_begin - t);
      else
        RTC_LOGW(LM_BEX, "Drop invalid ts, pkt num[%u], delta ms[%u]\n", pkt, t);
    }
  }
  return 0;
}

pkt_num_t ack_frame_largest_observed(const ack_frame_t *frame) {
  return frame ? pkt_num_queue_max(&frame->intervals_) : PKT_NUM_NONE;
}

pkt_num_t ack_frame_smallest_acked(const ack_frame_t *frame) {
  return frame ? pkt_num_queue_min(&frame->intervals_) : PKT_NUM_NONE;
}
