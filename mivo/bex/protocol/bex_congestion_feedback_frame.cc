// The congestion feedback frame: 20 fixed bytes kept in wire form, then 4 bytes per stream.
#include "bex_congestion_feedback_frame.h"

#include <string.h>

#include "bex_frame.h"
#include "kosu_mm.h"
#include "kosu_pool.h"
#include "rtc_log.h"

// Offsets of the fixed part.
enum {
  // Bytes 0 and 1 hold the common frame header, so the fields start at 2. Flags and loss take one
  // byte each, kFbDelta and kFbQueue four, the others two. kFbQueue ends at byte 20, where the
  // stream entries begin.
  kFbFlags = 2,
  kFbLost = 3,
  kFbDelta = 4,
  kFbEst = 8,
  kFbTotal = 10,
  kFbCount = 12,
  kFbJitter = 14,
  kFbQueue = 16
};

// Streams that fit in one frame below the header's 11-bit length.
#define FB_MAX_STREAMS ((BEX_FRAME_MAX_LENGTH - CONGESTION_FEEDBACK_FIXED_SIZE) / 4)

// Both lists must be initialised before the frame is handed out, because destroy and
// serialize_from clear streams_ without checking it. The zeroed memory leaves header_ all zero.
static congestion_feedback_frame_t *new_frame(void) {
  congestion_feedback_frame_t *f =
      (congestion_feedback_frame_t *)kosu_pool_zalloc(sizeof(congestion_feedback_frame_t));
  rtc_list_init(&f->streams_);
  rtc_list_init(&f->received_packet_times_);
  return f;
}

// Length and count both derive from streams_.count, so this has to run after the last stream is
// linked. Three streams give 20 + 4 * 3 = 32 bytes.
static void set_length(congestion_feedback_frame_t *f) {
  size_t n = CONGESTION_FEEDBACK_FIXED_SIZE + 4 * (size_t)f->streams_.count;
  bex_store_u16(f->header_, bex_frame_header(kCongestionFeedbackFrame, (unsigned)n));
  bex_store_u16(f->header_ + kFbCount, (uint16_t)f->streams_.count);
}

congestion_feedback_frame_t *congestion_feedback_frame_create(const connection_stats_t *stats,
                                                              uint32_t delta_from_begin,
                                                              const rtc_list_t *times) {
  (void)times;
  congestion_feedback_frame_t *f = new_frame();
  // Without stats even the length field stays zero; process_feedback takes this path and then
  // fills the frame with serialize_from.
  if (!stats) return f;
  uint8_t *h = f->header_;
  h[kFbFlags] = 0;
  // 255 marks an unknown loss. Known values are whole percents from 0 to 100, so the two cannot be
  // confused.
  h[kFbLost] = 255;
  if (stats->lost_ratio.is_set) {
    float r = stats->lost_ratio.value * 100.0f;
    // The fraction is cut, not rounded: a ratio of 0.257 is stored as 25. Values above 100 become
    // 100, while negative ones and NaN fail both comparisons and become 0.
    h[kFbLost] = (uint8_t)(r >= 0.0f && r <= 100.0f ? (int)r : (r > 100.0f ? 100 : 0));
  }
  bex_store_u32(h + kFbDelta, delta_from_begin);
  // Rates travel in thousands: 2,500,000 is stored as 2500 and dump multiplies it back, so the
  // part below a thousand is lost. A 16-bit field reaches 65,535,000.
  bex_store_u16(h + kFbEst, (uint16_t)(stats->estimated_bandwidth / 1000));
  bex_store_u16(h + kFbTotal, (uint16_t)(stats->total_sent / 1000));
  bex_store_u16(h + kFbJitter,
                stats->uplink_jitter95.is_set ? (uint16_t)stats->uplink_jitter95.value : 0xFFFF);
  // The time to drain the queue at the pacing rate, in milliseconds for a rate in bits per second:
  // 12,500 bytes at 1,000,000 give 100. Without a positive rate the result is the same as for a
  // rate of 1000, which avoids dividing by zero. Widening to 64 bits comes before the
  // multiplication so the product has room.
  uint64_t q = stats->pacing_rate > 0
                   ? (uint64_t)stats->queueing_bytes * 8000 / (uint64_t)stats->pacing_rate
                   : (uint64_t)stats->queueing_bytes * 8;
  bex_store_u32(h + kFbQueue, (uint32_t)q);
  if (stats->outgoing_streams) {
    struct list_head *pos;
    list_for_each(pos, &stats->outgoing_streams->head) {
      // Streams past the cap are left out and the frame is still built, so the order of
      // outgoing_streams decides which ones are reported.
      if (f->streams_.count >= FB_MAX_STREAMS) break;
      const stream_stats_node_t *s = list_entry(pos, stream_stats_node_t, node);
      // The frame owns copies, so the statistics can change or go away afterwards. The struct copy
      // also brings the source's link pointers, which is why linking must come after it.
      stream_stats_node_t *n = (stream_stats_node_t *)kosu_malloc(sizeof(*n));
      *n = *s;
      rtc_list_add_tail(&f->streams_, &n->node);
    }
  }
  set_length(f);
  return f;
}

void congestion_feedback_frame_destroy(congestion_feedback_frame_t *frame) {
  if (!frame) return;
  stream_stats_clear(&frame->streams_);
  kosu_free(frame);
}

size_t congestion_feedback_frame_serialize_size(const congestion_feedback_frame_t *frame) {
  return frame ? CONGESTION_FEEDBACK_FIXED_SIZE + 4 * (size_t)frame->streams_.count : 0;
}

int congestion_feedback_frame_serialize_to(const congestion_feedback_frame_t *frame,
                                           data_writer_t *out) {
  if (!frame || !out) return -1;
  size_t size = congestion_feedback_frame_serialize_size(frame);
  // The room is checked for the whole frame before the first byte is written, so a failed call
  // leaves the writer as it was. The subtraction relies on length_ not exceeding capacity_.
  if (size > BEX_FRAME_MAX_LENGTH || out->capacity_ - out->length_ < size) return -1;
  uint8_t *p = out->buffer_ + out->length_;
  memcpy(p, frame->header_, CONGESTION_FEEDBACK_FIXED_SIZE);
  // Length and count are written again from streams_, because a parsed frame keeps the received
  // header, whose length may include spare bytes after the streams.
  bex_store_u16(p, bex_frame_header(kCongestionFeedbackFrame, (unsigned)size));
  bex_store_u16(p + kFbCount, (uint16_t)frame->streams_.count);
  p += CONGESTION_FEEDBACK_FIXED_SIZE;
  struct list_head *pos;
  list_for_each(pos, &frame->streams_.head) {
    const stream_stats_node_t *s = list_entry(pos, stream_stats_node_t, node);
    bex_store_u16(p, s->stream_id);
    bex_store_u16(p + 2, (uint16_t)(s->stream_.bandwidth / 1000));
    p += 4;
  }
  out->length_ += size;
  return 0;
}

int congestion_feedback_frame_serialize_from(congestion_feedback_frame_t *frame,
                                             const uint8_t *data, size_t len) {
  if (!frame || !data || len < BEX_FRAME_HEADER_SIZE) return -1;
  unsigned flen = bex_frame_header_length(bex_load_u16(data));
  // The minimum of 20 bytes also makes the read of the count at offset 12 valid.
  if (len < flen || flen < CONGESTION_FEEDBACK_FIXED_SIZE) {
    RTC_LOGE(LM_BEX, "Input data len[%zu], frame len[%u]\n", len, flen);
    return -1;
  }
  uint16_t count = bex_load_u16(data + kFbCount);
  // The count must be covered by the frame's own length: 28 bytes hold two streams, so a count of
  // 3, needing 32, is refused. Spare bytes are accepted and ignored.
  if (flen < CONGESTION_FEEDBACK_FIXED_SIZE + 4 * (size_t)count) return -1;
  // The frame is first changed here, after the checks, so refused input leaves it untouched.
  // Clearing the old streams lets one frame be filled repeatedly.
  memcpy(frame->header_, data, CONGESTION_FEEDBACK_FIXED_SIZE);
  stream_stats_clear(&frame->streams_);
  RTC_LOGD(LM_BEX, "Outgoing stream cout[%u]\n", count);
  const uint8_t *p = data + CONGESTION_FEEDBACK_FIXED_SIZE;
  for (uint16_t i = 0; i < count; i++, p += 4) {
    stream_stats_node_t *n = (stream_stats_node_t *)kosu_calloc(1, sizeof(*n));
    n->stream_id = bex_load_u16(p);
    n->stream_.bandwidth = (bandwidth_t)bex_load_u16(p + 2) * 1000;
    RTC_LOGD(LM_BEX, "Peer stream id[%u], sent kbps[%u]\n", n->stream_id, bex_load_u16(p + 2));
    rtc_list_add_tail(&frame->streams_, &n->node);
  }
  const uint8_t *h = frame->header_;
  RTC_LOGD(LM_BEX,
           "Congestion feedback frame len[%u], with ts[%u], lost ratio[%u],delta from begin "
           "ms[%u], estimated bandwidth kbps[%u], total kbps[%u], outgoing_stream_count[%u], "
           "jitter95[%u], queueing_time[%u]\n",
           flen, h[kFbFlags] & 1u, h[kFbLost], bex_load_u32(h + kFbDelta), bex_load_u16(h + kFbEst),
           bex_load_u16(h + kFbTotal), count, bex_load_u16(h + kFbJitter),
           bex_load_u32(h + kFbQueue));
  return 0;
}

void congestion_feedback_frame_dump(const congestion_feedback_frame_t *frame,
                                    connection_stats_t *stats) {
  if (!frame || !stats) return;
  const uint8_t *h = frame->header_;
  if (h[kFbLost] == 255)
    stats->peer_lost_ratio = {false, 0};
  else
    stats->peer_lost_ratio = {true, h[kFbLost] / 100.0f};
  stats->peer_estimated_bandwidth = {true, (bandwidth_t)bex_load_u16(h + kFbEst) * 1000};
  stats->peer_total_sent = {true, (bandwidth_t)bex_load_u16(h + kFbTotal) * 1000};
  struct list_head *pos;
  bool padding_seen = false;
  list_for_each(pos, &frame->streams_.head) {
    const stream_stats_node_t *s = list_entry(pos, stream_stats_node_t, node);
    // The first entry with id 0xFFFF sets peer_padding_sent; with none, the earlier value stays.
    // The entry is not skipped afterwards and also enters the per-stream list.
    if (s->stream_id == 0xFFFF && !padding_seen) {
      RTC_LOGD(LM_BEX, "Padding stream id\n");
      stats->peer_padding_sent = {true, s->stream_.bandwidth};
      padding_seen = true;
    }
    // The caller supplies this list, and without it the per-stream rates are dropped. Known ids
    // are updated in place and new ones appended, so a stream missing from this frame keeps its
    // older entry, and for a repeated id the last entry wins.
    if (stats->peer_outgoing_streams.value) {
      stream_stats_node_t *d = stream_stats_find(stats->peer_outgoing_streams.value, s->stream_id);
      if (!d) {
        d = (stream_stats_node_t *)kosu_calloc(1, sizeof(*d));
        d->stream_id = s->stream_id;
        rtc_list_add_tail(stats->peer_outgoing_streams.value, &d->node);
      }
      d->stream_ = s->stream_;
    }
  }
  if (stats->peer_outgoing_streams.value) stats->peer_outgoing_streams.is_set = true;
  uint16_t j = bex_load_u16(h + kFbJitter);
  // Mirrors the mark written by create: 0xFFFF means the peer had no jitter value.
  if (j == 0xFFFF)
    stats->peer_jitter95 = {false, 0};
  else
    stats->peer_jitter95 = {true, j};
  stats->peer_queueing_time = {true, bex_load_u32(h + kFbQueue)};
  RTC_LOGD(LM_BEX,
           "Peer lost ratio[%4.2f], peer estimated bandwidth[%llu], peer total sent[%llu], peer "
           "padding sent[%llu], peer jitter95[%u], peer queueing time[%u]\n",
           (double)stats->peer_lost_ratio.value,
           (unsigned long long)stats->peer_estimated_bandwidth.value,
           (unsigned long long)stats->peer_total_sent.value,
           (unsigned long long)stats->peer_padding_sent.value, (unsigned)stats->peer_jitter95.value,
           stats->peer_queueing_time.value);
}
