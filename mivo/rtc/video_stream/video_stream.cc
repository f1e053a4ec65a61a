// video_stream.cc: a video stream's frame queue (frames by frame sequence, packets by packet
// sequence), the expected-sequence bookkeeping and the retransmission and intra-request clocks.
#include "video_stream.h"

#include <string.h>

#include "kosu_mm.h"
#include "kosu_pkt_pool.h"
#include "rtc_log.h"
#include "wev_dek_video.h"
#include "webrtc_video_cache.h"
#include "zeltu_bcm_stat.h"

namespace {

constexpr uint32_t kSlotMask = VIDEO_FRAMES_Q_SLOTS - 1;
constexpr uint32_t kPosMask = VIDEO_FRAMES_Q_POSITIONS - 1;
constexpr kosu_ts_t kGoodBadPeriodMs = 500;
constexpr size_t kPoolBytes = size_t{KOSU_PKT_POOL_BLOCK} * KOSU_PKT_POOL_BLOCKS;
// Payloads from this size on are copied into pool blocks, smaller ones onto the heap.
constexpr uint16_t kPoolCopyMin = 256;
static_assert(KOSU_PKT_POOL_BLOCKS == VIDEO_FRAME_PKTS_MAX,
              "the packet pool holds the packets of the largest frame a receiver takes");

bool frame_newer(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
bool seq_newer(uint16_t a, uint16_t b) { return static_cast<int16_t>(a - b) > 0; }
uint16_t seq_dist(uint16_t from, uint16_t to) { return static_cast<uint16_t>(to - from); }

const char *side(const user_video_stream *s) { return s->remote ? "receiving" : "sending"; }

bool frame_in_use(const video_frame *f) { return f->n_pkts_total != 0; }

// Whether packet sequence seq belongs to the frame's sequence range.
bool frame_holds_seq(const video_frame *f, uint16_t seq) {
  return frame_in_use(f) && seq_dist(f->first_pkt_seq, seq) < f->n_pkts_total;
}

int16_t slot_index(const rtc_video_frames_t *q, const video_frame *f) {
  return static_cast<int16_t>(f - q->video_frames);
}

// The queue's window grows to take the packet's frame.
void window_take(rtc_video_frames_t *q, const PVideoData4 *v) {
  const uint32_t fs = v->header.frame_seq;
  if (!q->count) {
    q->min_frame_seq = q->max_frame_seq = fs;
    q->min_ts = q->max_ts = v->common.sent_ts;
    return;
  }
  if (frame_newer(q->min_frame_seq, fs)) {
    q->min_frame_seq = fs;
    q->min_ts = v->common.sent_ts;
  }
  if (frame_newer(fs, q->max_frame_seq)) {
    q->max_frame_seq = fs;
    q->max_ts = v->common.sent_ts;
  }
}

void frames_init(rtc_video_frames_t *q) {
  q->count = 0;
  q->min_ts = q->max_ts = 0;
  q->min_frame_seq = q->max_frame_seq = 0;
  memset(q->pkt_tc_pairs, 0, sizeof(q->pkt_tc_pairs));
  for (int16_t &p : q->pkt_frame_pos) p = -1;
  memset(q->video_frames, 0, sizeof(q->video_frames));
}

// A packet buffer back to the stream's pool, or freed when the pool is full. Blocks of the
// process's packet pool go straight back there, for the sender and the other streams.
void pool_put(user_video_stream *s, kosu_dynamic_bytes_t *b) {
  if (!b->allocated) return;
  if (s && s->pkt_pool_n < VIDEO_PKT_POOL && !kosu_pkt_pool_owns(b->values))
    s->pkt_pool[s->pkt_pool_n++] = *b;
  else
    kosu_free(b->values);
  kosu_dynamic_array_init(b);
}

// A copy of src in a pooled buffer when one is large enough; a media payload takes a block of
// the process's pool, as the unmarshaller would have given it.
bool pool_copy(user_video_stream *s, kosu_dynamic_bytes_t *dst, const kosu_dynamic_bytes_t *src) {
  kosu_dynamic_array_init(dst);
  if (s->pkt_pool_n && s->pkt_pool[s->pkt_pool_n - 1].allocated >= src->count && src->count) {
    *dst = s->pkt_pool[--s->pkt_pool_n];
    memcpy(dst->values, src->values, src->count);
    dst->count = src->count;
    return true;
  }
  if (src->count >= kPoolCopyMin && src->values) {
    void *b = kosu_pkt_block(src->count);
    memcpy(b, src->values, src->count);
    kosu_dynamic_array_init_with(dst, b, src->count);
    return true;
  }
  return kosu_dynamic_bytes_copy(dst, src) == 0 && dst->values;
}

void pool_clear(user_video_stream *s) {
  for (uint32_t i = 0; i < s->pkt_pool_n; i++) kosu_free(s->pkt_pool[i].values);
  s->pkt_pool_n = 0;
  for (uint32_t i = 0; i < s->spare_tables_n; i++) kosu_free(s->spare_tables[i]);
  s->spare_tables_n = 0;
}

constexpr size_t kTableEntry = sizeof(kosu_dynamic_bytes_t) + sizeof(video_packet_status_t);
constexpr size_t kSmallTable = VIDEO_SPARE_PKTS * kTableEntry;
static_assert(kSmallTable % 64 == 0, "the slots start on a cache line of the table's block");
static_assert(VIDEO_SLOT_PKTS <= VIDEO_SPARE_PKTS && VIDEO_SLOT_BYTES % 64 == 0,
              "slots only in small tables, each of whole cache lines");

// The payload slots a small table of a receiving stream carries behind its entries.
uint8_t *table_slots(const user_video_stream *s, kosu_dynamic_bytes_t *t, uint32_t n) {
  return s->remote && n <= VIDEO_SLOT_PKTS ? reinterpret_cast<uint8_t *>(t) + kSmallTable : nullptr;
}

// A packet table for n packets with its entries and status records zeroed: a kept one when n
// fits, else from the heap. A receiving stream's small tables carry the payload slots too (left
// as they are: a slot is read only once a payload was copied in).
kosu_dynamic_bytes_t *table_take(user_video_stream *s, uint32_t n) {
  if (n <= VIDEO_SPARE_PKTS) {
    kosu_dynamic_bytes_t *t;
    if (s->spare_tables_n) {
      t = s->spare_tables[--s->spare_tables_n];
    } else {
      const size_t slots = s->remote ? size_t{VIDEO_SLOT_PKTS} * VIDEO_SLOT_BYTES : 0;
      t = static_cast<kosu_dynamic_bytes_t *>(kosu_malloc(kSmallTable + slots));
      if (!t) return nullptr;
    }
    // The library's memset: knowing the bound, the compiler would inline a rep stos, whose
    // start costs more than these few hundred bytes.
    size_t len = n * kTableEntry;
    asm("" : "+r"(len));
    memset(t, 0, len);
    return t;
  }
  return static_cast<kosu_dynamic_bytes_t *>(kosu_calloc(n, kTableEntry));
}

// The table of a frame of the stream's queue (only those have the room table_take gave).
void table_put(user_video_stream *s, const video_frame *f) {
  kosu_dynamic_bytes_t *t = f->pkts;
  const video_frame *q = s ? s->video_frames_q.video_frames : nullptr;
  if (q && f >= q && f < q + VIDEO_FRAMES_Q_SLOTS && f->n_pkts_total <= VIDEO_SPARE_PKTS &&
      s->spare_tables_n < VIDEO_SPARE_TABLES)
    s->spare_tables[s->spare_tables_n++] = t;
  else
    kosu_free(t);
}

void free_frame_packets(user_video_stream *s, video_frame *f) {
  if (f->pkts && f->slots && !f->n_pkts_owned) {
    table_put(s, f);  // every payload in its slot: nothing else to give back
  } else if (f->pkts) {
    // The frame's blocks of the process's pool go back together, the rest one by one.
    const auto slab = reinterpret_cast<uintptr_t>(kosu_pkt_pool_slab());
    void *blocks[64];
    size_t nb = 0;
    for (uint32_t i = 0; i < f->n_pkts_total; i++) {
      kosu_dynamic_bytes_t *b = &f->pkts[i];
      if (!b->allocated) continue;
      const uintptr_t off = reinterpret_cast<uintptr_t>(b->values) - slab;
      if (!slab || off >= kPoolBytes) {
        pool_put(s, b);
        continue;
      }
      blocks[nb++] = b->values;
      *b = kosu_dynamic_bytes_t{};
      if (nb == 64) {
        kosu_pkt_pool_put_n(blocks, nb);
        nb = 0;
      }
    }
    if (nb) kosu_pkt_pool_put_n(blocks, nb);  // none for a frame whose payloads are in its slots
    table_put(s, f);                          // the status records share its block
  }
  f->pkts = nullptr;
  f->pkts_status = nullptr;
  f->slots = nullptr;
  f->n_pkts_owned = 0;
}

void evict(user_video_stream *s, video_frame *f) {
  video_stream_remove_frame(s, f);
  video_stream_delete_frame(s, f);
  s->stat.n_overlapped_frames++;
}

// RTP sequence number and timestamp high half, when the payload holds a fixed header.
void rtp_fields(const kosu_dynamic_bytes_t &p, uint16_t *rtp_seq, uint16_t *ts_hi, uint8_t *pt) {
  const auto *b = static_cast<const uint8_t *>(p.values);
  if (!b || p.count < 12) {
    *rtp_seq = *ts_hi = 0;
    *pt = 0;
    return;
  }
  *pt = b[1] & 0x7f;
  *rtp_seq = static_cast<uint16_t>(b[2] << 8 | b[3]);
  *ts_hi = static_cast<uint16_t>(b[4] << 8 | b[5]);
}

bool frame_setup(user_video_stream *s, video_frame *f, const PVideoData4 *v, const kosu_ts_t now) {
  const Video4Header &h = v->header;
  f->queued_ts = now;
  f->ts_ms = static_cast<uint32_t>(now);
  f->frame_seq = h.frame_seq;
  f->is_key_frame = h.video_type < 16;
  f->is_complete = 0;
  f->codec = h.codec;
  f->n_pkts_total = h.n_pkts;
  f->n_pkts_fec = static_cast<uint16_t>((h.reserved >> 8) & 0xff);
  f->n_pkts_media = static_cast<uint16_t>(h.n_pkts - f->n_pkts_fec);
  f->n_pkts_received = f->n_pkts_received_media = f->n_pkts_received_fec = 0;
  f->protocol_version = h.protocol_version;
  f->reserved = h.reserved;
  f->ts = v->common.sent_ts;
  f->first_pkt_seq = static_cast<uint16_t>(v->common.seq - h.subseq);
  f->min_seq = f->max_seq = v->common.seq;
  f->rexfer_cnt = 1;
  uint16_t rtp_seq, ts_hi;
  uint8_t pt;
  rtp_fields(v->payload, &rtp_seq, &ts_hi, &pt);
  f->min_rtp_seq = static_cast<uint16_t>(rtp_seq - h.subseq);
  f->max_rtp_seq = static_cast<uint16_t>(f->min_rtp_seq + h.n_pkts - 1);
  f->payload_type = pt;
  f->rsfec_payload_type = 0;
  f->rtp_timestamp = ts_hi;
  // One block per frame: the packet entries, then their status records.
  f->pkts = table_take(s, h.n_pkts);
  if (!f->pkts) {
    RTC_LOGE(LM_RCV_VID, "malloc pkts failed, seq %u pkts_count %u\n", v->common.seq, h.n_pkts);
    return false;
  }
  f->pkts_status = reinterpret_cast<video_packet_status_t *>(f->pkts + h.n_pkts);
  f->slots = table_slots(s, f->pkts, h.n_pkts);
  f->n_pkts_owned = 0;
  if (s->pkt_seq == VIDEO_SEQ_UNSET) {
    s->pkt_seq = f->first_pkt_seq;
    s->last_to_user_at = now;
    RTC_LOGI(LM_RCV_VID, "initialize expect_seq to %d\n", static_cast<int>(s->pkt_seq));
  }
  return true;
}

}  // namespace

extern "C" {

bool video_frame_is_generic(const video_frame *f) {
  if (!f) return false;
  if (f->protocol_version < 10) return true;
  return f->codec == VIDEO_TYPE_GENERIC || f->codec == VIDEO_TYPE_GENERIC_H264 ||
         f->codec == VIDEO_TYPE_GENERIC_JPEG;
}

void video_stream_init(user_video_stream *s, uint8_t stream_id, const video_stream_owner_t *o) {
  if (!s) return;
  memset(s, 0, sizeof(*s));
  if (o) {
    s->remote = o->remote;
    s->peer_uid = o->peer_uid;
    s->ops = o->ops;
    s->owner = o->owner;
    s->peer = o->peer;
  }
  s->stream_id = stream_id;
  s->s_flags = 1;
  s->pkt_seq = s->frame_seq = s->remote ? VIDEO_SEQ_UNSET : 0;
  s->first_rcv_key_frame_seq = -1;
  s->second_rcv_key_frame_seq = -1;
  frames_init(&s->video_frames_q);
  if (s->remote) s->current_net_rcv_quality = net_rcv_analyzer_new();
  if (s->remote && stream_id == 0 && o->downlink_estimation) {
    ZeltuBcmStatisticsConfig cfg = {s, nullptr, nullptr};
    s->bcm_stat = ZeltuBcmStat_Create(&cfg);
    if (!s->bcm_stat) RTC_LOGE(LM_RCV_VID, "Check (%s) error\n", "stream->bcm_stat");
  }
}

user_video_stream *video_streams_get(user_video_stream **streams, uint8_t stream_id, int create,
                                     const video_stream_owner_t *owner) {
  if (!streams || stream_id > 1) return nullptr;
  if (!streams[stream_id] && create) {
    auto *s = static_cast<user_video_stream *>(kosu_malloc(sizeof(user_video_stream)));
    if (!s) return nullptr;
    video_stream_init(s, stream_id, owner);
    streams[stream_id] = s;
  }
  return streams[stream_id];
}

int video_stream_send_feedback(user_video_stream *s, uint16_t uri, const uint8_t *payload,
                               size_t len, int hint) {
  if (!s || !s->ops || !s->remote) return -1;
  PVideoRtcpFeedback fb;
  memset(&fb, 0, sizeof(fb));
  if (s->ops->ids) s->ops->ids(s->owner, &fb.cid, &fb.uid);
  fb.peer_uid = s->peer_uid;
  fb.uri = uri;
  kosu_dynamic_array_init_with(&fb.payload, const_cast<uint8_t *>(payload),
                               static_cast<uint16_t>(len));
  return s->ops->send(s->owner, URI_PVideoRtcpFeedback, &PVideoRtcpFeedback_struct_type, &fb, hint);
}

uint32_t video_stream_rtt_ms(const user_video_stream *s) {
  return s && s->ops && s->ops->rtt_ms ? s->ops->rtt_ms(s->owner) : 0;
}

static void frames_clear(user_video_stream *s) {
  rtc_video_frames_t *q = &s->video_frames_q;
  for (video_frame &f : q->video_frames)
    if (frame_in_use(&f)) video_stream_delete_frame(s, &f);
  frames_init(q);
}

void video_stream_reset(user_video_stream *s, bool reset_seq) {
  if (!s) return;
  frames_clear(s);
  if (reset_seq) s->pkt_seq = s->frame_seq = VIDEO_SEQ_UNSET;
  s->s_flags = 1;
  s->first_rcv_key_frame_seq = s->second_rcv_key_frame_seq = -1;
  s->first_pkt_sent = s->first_pkt_recv = false;
  s->is_webrtc = s->want_feedback = 0;
  memset(&s->stat, 0, sizeof(s->stat));
  s->ehsnr = 0;
  s->last_received_at = 0;
  s->last_to_user_at = 0;
  s->last_to_user_ts = s->last_to_user_seq = 0;
  // A new ssrc numbers its frames anew; otherwise the order handed over so far still holds.
  if (reset_seq) s->to_user_any = false;
  s->latest_local_remote_ts_ratio = 0;
  s->next_idr_should_at = s->next_retrans_req_should_at = 0;
  s->retrans_req_sent = false;
  s->goodbad_reported = false;
  s->next_goodbad_check_at = 0;
  net_rcv_analyzer_reset(s->current_net_rcv_quality);
  net_rcv_analyzer_reset(s->old_net_rcv_quality);
  if (s->bcm_stat) ZeltuBcmStat_Reset(s->bcm_stat);
  webrtc_video_cache_reset(s->video_cache_q);
  if (s->remote) s->ssrc = 0;
}

void video_streams_cleanup(user_video_stream *streams[2], bool should_free) {
  if (!streams) return;
  for (int i = 0; i < 2; i++) {
    user_video_stream *s = streams[i];
    if (!s) continue;
    if (!should_free) {
      video_stream_reset(s, false);
      continue;
    }
    frames_clear(s);
    pool_clear(s);
    net_rcv_analyzer_del(&s->current_net_rcv_quality);
    net_rcv_analyzer_del(&s->old_net_rcv_quality);
    ZeltuBcmStat_Destroy(s->bcm_stat);
    webrtc_video_cache_destroy(s->video_cache_q);
    kosu_free(s);
    streams[i] = nullptr;
  }
}

static video_frame *frame_of(rtc_video_frames_t *q, uint32_t frame_seq) {
  video_frame *f = &q->video_frames[frame_seq & kSlotMask];
  return frame_in_use(f) && f->frame_seq == frame_seq ? f : nullptr;
}

video_frame *video_frames_q_get_min_seq_frame(rtc_video_frames_t *q) {
  return q && q->count ? frame_of(q, q->min_frame_seq) : nullptr;
}

// The queue spans at most its slots, but hostile frame numbers may lie far apart: the walks
// look at the slots, never at the numbers between.
video_frame *video_frames_q_next_frame(rtc_video_frames_t *q, const video_frame *f) {
  if (!q || !f || !q->count || !frame_newer(q->max_frame_seq, f->frame_seq)) return nullptr;
  if (video_frame *n = frame_of(q, f->frame_seq + 1)) return n;
  video_frame *best = nullptr;
  for (video_frame &c : q->video_frames)
    if (frame_in_use(&c) && frame_newer(c.frame_seq, f->frame_seq) &&
        !frame_newer(c.frame_seq, q->max_frame_seq) &&
        (!best || frame_newer(best->frame_seq, c.frame_seq)))
      best = &c;
  return best;
}

video_frame *video_frames_q_prev_frame(rtc_video_frames_t *q, const video_frame *f) {
  if (!q || !f || !q->count || !frame_newer(f->frame_seq, q->min_frame_seq)) return nullptr;
  if (video_frame *p = frame_of(q, f->frame_seq - 1)) return p;
  video_frame *best = nullptr;
  for (video_frame &c : q->video_frames)
    if (frame_in_use(&c) && frame_newer(f->frame_seq, c.frame_seq) &&
        !frame_newer(q->min_frame_seq, c.frame_seq) &&
        (!best || frame_newer(c.frame_seq, best->frame_seq)))
      best = &c;
  return best;
}

void video_stream_pkt_seq_move_forward(user_video_stream *s, uint16_t seq) {
  if (!s) return;
  if (s->pkt_seq == VIDEO_SEQ_UNSET) {
    s->pkt_seq = seq;
    return;
  }
  const auto old = static_cast<uint16_t>(s->pkt_seq);
  if (!seq_newer(seq, old)) return;
  // Clearing more than the table would only repeat entries.
  uint32_t n = seq_dist(old, seq);
  if (n > VIDEO_FRAMES_Q_POSITIONS) n = VIDEO_FRAMES_Q_POSITIONS;
  // At most two runs of the ring: up to its end, then from its start.
  rtc_timer_counter_pair_t *tc = s->video_frames_q.pkt_tc_pairs;
  const uint32_t at = old & kPosMask;
  const uint32_t first = n < VIDEO_FRAMES_Q_POSITIONS - at ? n : VIDEO_FRAMES_Q_POSITIONS - at;
  memset(tc + at, 0, first * sizeof(*tc));
  memset(tc, 0, (n - first) * sizeof(*tc));
  s->pkt_seq = seq;
}

void video_stream_pkt_seq_auto_forward(user_video_stream *s, video_frame *f, uint16_t index_start) {
  if (!s) return;
  rtc_video_frames_t *q = &s->video_frames_q;
  // Each step moves to a newer frame of the queue: at most one pass over the slots.
  for (uint32_t guard = 0; f && frame_in_use(f) && guard <= VIDEO_FRAMES_Q_SLOTS; guard++) {
    const int old = s->pkt_seq == VIDEO_SEQ_UNSET ? -1 : static_cast<int>(s->pkt_seq);
    if (f->n_pkts_received < f->n_pkts_total) {
      uint32_t i = s->pkt_seq == VIDEO_SEQ_UNSET ? 0 : index_start;
      while (f->pkts && i < f->n_pkts_total && f->pkts[i].values) i++;
      if (i < f->n_pkts_total) {
        video_stream_pkt_seq_move_forward(s, static_cast<uint16_t>(f->first_pkt_seq + i));
        RTC_LOGI(LM_RCV_VID,
                 "part of pkts, n_pkts_total %d, n_pkts_received %d, expect_seq %d --> %d\n",
                 f->n_pkts_total, f->n_pkts_received, old, static_cast<int>(s->pkt_seq));
        return;
      }
    }
    video_stream_pkt_seq_move_forward(s, static_cast<uint16_t>(f->first_pkt_seq + f->n_pkts_total));
    RTC_LOGI(LM_RCV_VID,
             "get all pkts, n_pkts_total %d, n_pkts_received %d, expect_seq %d --> %d\n",
             f->n_pkts_total, f->n_pkts_received, old, static_cast<int>(s->pkt_seq));
    const uint32_t next = f->frame_seq + 1;
    if (!q->count || frame_newer(next, q->max_frame_seq)) return;
    f = frame_of(q, next);
    index_start = 0;
  }
}

video_frame *video_stream_find_frame_by_pkt_seq(user_video_stream *s, uint16_t seq) {
  if (!s) return nullptr;
  rtc_video_frames_t *q = &s->video_frames_q;
  const int16_t pos = q->pkt_frame_pos[seq & kPosMask];
  if (pos < 0 || pos >= VIDEO_FRAMES_Q_SLOTS) return nullptr;
  video_frame *f = &q->video_frames[pos];
  if (!frame_holds_seq(f, seq) || !f->pkts[seq_dist(f->first_pkt_seq, seq)].values) return nullptr;
  return f;
}

video_frame *video_stream_try_find_frame_by_pkt_seq(user_video_stream *s, uint16_t seq) {
  video_frame *f = video_stream_find_frame_by_pkt_seq(s, seq);
  if (f || !s) return f;
  rtc_video_frames_t *q = &s->video_frames_q;
  uint32_t guard = 0;
  for (f = video_frames_q_get_min_seq_frame(q); f && guard < VIDEO_FRAMES_Q_SLOTS;
       f = video_frames_q_next_frame(q, f), guard++) {
    if (!seq_newer(f->min_seq, seq) && !seq_newer(seq, f->max_seq)) return f;
    if (seq_newer(f->max_seq, seq)) return nullptr;
  }
  return nullptr;
}

// The rare cases of a packet: another frame or range in its slot or its position, a new frame.
// Leaves f ready to take the packet (true), or false when the packet is dropped.
[[gnu::noinline]] static bool insert_prepare(user_video_stream *s, const PVideoData4 *v,
                                             video_frame *f, const kosu_ts_t *now_p) {
  const Video4Header &h = v->header;
  const uint16_t seq = v->common.seq;
  rtc_video_frames_t *q = &s->video_frames_q;
  const int16_t slot = slot_index(q, f);

  if (frame_in_use(f) && (f->frame_seq != h.frame_seq || !frame_holds_seq(f, seq))) {
    if (frame_newer(f->frame_seq, h.frame_seq)) {
      RTC_LOGW(LM_RCV_VID, "insertQ: Ignore an outdated %s pkt %u\n", side(s), seq);
      return false;
    }
    // Same frame number with another packet range: the sender restarted the frame.
    if (f->frame_seq != h.frame_seq || f->n_pkts_total == h.n_pkts) evict(s, f);
  }

  const int16_t pos = q->pkt_frame_pos[seq & kPosMask];
  if (pos == slot && frame_in_use(f) && f->n_pkts_total == h.n_pkts) {
    RTC_LOGI(LM_RCV_VID, "insertQ: Ignore an duplicated %s pkt %u\n", side(s), seq);
    return false;
  }
  if (pos >= 0 && pos != slot) {
    video_frame *other = &q->video_frames[pos];
    if (frame_in_use(other)) {
      if (!frame_newer(h.frame_seq, other->frame_seq)) {
        RTC_LOGW(LM_RCV_VID, "insertQ: Ignore an outdated %s pkt %u from receiving\n", side(s),
                 seq);
        return false;
      }
      RTC_LOGW(LM_RCV_VID, "insertQ: Frame %u overlapped %u\n", h.frame_seq, other->frame_seq);
      evict(s, other);
    }
    q->pkt_frame_pos[seq & kPosMask] = -1;
  }

  window_take(q, v);

  if (frame_in_use(f) && f->frame_seq == h.frame_seq && f->n_pkts_total == h.n_pkts) {
    if (seq_newer(f->min_seq, seq)) f->min_seq = seq;
    if (seq_newer(seq, f->max_seq)) f->max_seq = seq;
    return true;
  }
  if (frame_in_use(f)) {
    // Restart from this packet: its positions and packets go.
    for (uint32_t i = 0; i < f->n_pkts_total; i++) {
      int16_t &p = q->pkt_frame_pos[(f->first_pkt_seq + i) & kPosMask];
      if (p == slot) p = -1;
    }
    free_frame_packets(s, f);
  } else {
    q->count++;
    if (q->count > VIDEO_FRAMES_Q_SLOTS)
      RTC_LOGW(LM_RCV_VID, "insertQ: total frame count[%u] > [%u]\n", q->count,
               VIDEO_FRAMES_Q_SLOTS);
    if (!(h.video_type & 0x10)) s->stat.n_key_frame++;
  }
  if (!frame_setup(s, f, v, *now_p)) {
    evict(s, f);
    return false;
  }
  return true;
}

[[gnu::noinline, gnu::cold]] static video_frame *insert_refused(const user_video_stream *) {
  RTC_LOGW(LM_RCV_VID, "insert packet fail because invalid packet or non-empty frame->pkts\n");
  return nullptr;
}

[[gnu::noinline, gnu::cold]] static video_frame *insert_bad_counts(const user_video_stream *s,
                                                                   const Video4Header &h) {
  // Every packet of such a frame is refused: a few lines a second tell it.
  if (h.subseq >= h.n_pkts)
    RTC_LOG_RATELIMITED(LM_RCV_VID, RTC_LOG_WARNING, 1000, 5,
                        "pkt_cnt %u should be bigger than subseq %u from %s\n", h.n_pkts, h.subseq,
                        side(s));
  else
    RTC_LOG_RATELIMITED(LM_RCV_VID, RTC_LOG_WARNING, 1000, 5,
                        "insertQ: bad packet counts %u/%u from %s\n", h.n_pkts,
                        (h.reserved >> 8) & 0xff, side(s));
  return nullptr;
}

// The packet's counts in its frame and its position: the packet is stored.
[[gnu::always_inline]] static inline video_frame *insert_count(rtc_video_frames_t *q,
                                                               video_frame *f,
                                                               const PVideoData4 *v) {
  const Video4Header &h = v->header;
  f->n_pkts_received++;
  if (h.subseq < f->n_pkts_media)
    f->n_pkts_received_media++;
  else
    f->n_pkts_received_fec++;
  if (f->n_pkts_received >= f->n_pkts_media) f->is_complete = 1;
  f->pkts_status[h.subseq].is_received = 1;
  f->pkts_status[h.subseq].sent_ts = v->common.sent_ts;
  q->pkt_frame_pos[v->common.seq & kPosMask] = static_cast<int16_t>(h.frame_seq & kSlotMask);
  return f;
}

// A copy of src as the packet's payload (a borrowed one cannot outlive its message).
[[gnu::noinline]] static video_frame *insert_copy(user_video_stream *s, video_frame *f,
                                                  const PVideoData4 *v, kosu_dynamic_bytes_t src) {
  if (!pool_copy(s, &f->pkts[v->header.subseq], &src)) return nullptr;
  f->n_pkts_owned++;
  return insert_count(&s->video_frames_q, f, v);
}

// The copy into a slot, apart: the insert then keeps nothing across a call and saves no
// registers. The library's vector copy, too: knowing the bound, the compiler would inline a rep
// movs, slower at these sizes.
[[gnu::noinline]] static video_frame *slot_copy(video_frame *f, uint8_t *slot, const void *values,
                                                size_t len) {
  asm("" : "+r"(len));
  memcpy(slot, values, len);
  return f;
}

// The payload into the packet's free entry of f: taken when owned, else copied (into its slot
// when the frame has one). Each call is a tail call: the common path keeps nothing live across
// one.
[[gnu::always_inline]] static inline video_frame *insert_store(user_video_stream *s, video_frame *f,
                                                               PVideoData4 *v, int copy) {
  kosu_dynamic_bytes_t &e = f->pkts[v->header.subseq];
  // The payload's fields one by one: its writer just stored them so, and one wide load of
  // narrower stores waits for them to reach the cache (the empty asm keeps the compiler from
  // joining the loads).
  uint16_t count = v->payload.count;
  asm("" : "+r"(count));
  void *values = v->payload.values;
  if (e.values || !count || !values) [[unlikely]]
    return insert_refused(s);
  const uint16_t allocated = v->payload.allocated;
  if (copy || !allocated) {
    // A borrowed payload (the datagram's own bytes, left to its message) or one to copy: once,
    // into its slot when it has one.
    if (!f->slots || count > VIDEO_SLOT_BYTES)
      return insert_copy(s, f, v, kosu_dynamic_bytes_t{count, allocated, values});
    uint8_t *slot = f->slots + size_t{v->header.subseq} * VIDEO_SLOT_BYTES;
    e.count = count;
    e.allocated = 0;
    e.values = slot;
    return slot_copy(insert_count(&s->video_frames_q, f, v), slot, values, count);
  }
  v->payload.count = v->payload.allocated = 0;
  v->payload.values = nullptr;
  e.count = count;
  e.allocated = allocated;
  e.values = values;
  f->n_pkts_owned++;
  return insert_count(&s->video_frames_q, f, v);
}

[[gnu::noinline]] static video_frame *insert_slow(user_video_stream *s, PVideoData4 *v,
                                                  video_frame *f, int copy,
                                                  const kosu_ts_t *now_p) {
  if (!insert_prepare(s, v, f, now_p)) return nullptr;
  return insert_store(s, f, v, copy);
}

// A packet of the frame its slot holds, at a free position, that is not a borrowed payload
// fitting its slot: the window, the frame's range and the store as any other.
[[gnu::noinline]] static video_frame *insert_held(user_video_stream *s, PVideoData4 *v,
                                                  video_frame *f, int copy) {
  rtc_video_frames_t *q = &s->video_frames_q;
  const uint16_t seq = v->common.seq;
  window_take(q, v);
  if (seq_newer(f->min_seq, seq)) f->min_seq = seq;
  if (seq_newer(seq, f->max_seq)) f->max_seq = seq;
  return insert_store(s, f, v, copy);
}

video_frame *video_stream_insert_video_packet(user_video_stream *s, PVideoData4 *v, int copy,
                                              const kosu_ts_t *now_p) {
  if (!s || !v || !now_p) return nullptr;
  const Video4Header &h = v->header;
  const uint16_t seq = v->common.seq;
  const uint16_t sent_ts = v->common.sent_ts;
  const uint16_t n = h.n_pkts;
  const uint16_t sub = h.subseq;
  const uint32_t fs = h.frame_seq;
  if (sub >= n || n > VIDEO_FRAME_PKTS_MAX || ((h.reserved >> 8) & 0xff) >= n) [[unlikely]]
    return insert_bad_counts(s, h);
  rtc_video_frames_t *q = &s->video_frames_q;
  video_frame *f = &q->video_frames[fs & kSlotMask];
  int16_t *pos = &q->pkt_frame_pos[seq & kPosMask];
  // Most packets belong to the frame their slot holds and find their position free: nothing
  // else to look at then but the window and the frame's range. (n is at least 1 here: a frame
  // of n packets is in use.)
  if (!(f->n_pkts_total == n && f->frame_seq == fs && seq_dist(f->first_pkt_seq, seq) < n &&
        *pos < 0)) [[unlikely]]
    return insert_slow(s, v, f, copy, now_p);
  // The payload's fields one by one (see insert_store).
  uint16_t count = v->payload.count;
  asm("" : "+r"(count));
  const void *values = v->payload.values;
  const uint16_t allocated = v->payload.allocated;
  uint8_t *const slots = f->slots;
  kosu_dynamic_bytes_t *e = f->pkts + sub;
  if (copy || allocated || !slots || count > VIDEO_SLOT_BYTES || !count || !values || e->values)
      [[unlikely]]
    return insert_held(s, v, f, copy);
  // A borrowed payload into its slot, the usual packet of the receive path: every record
  // first, from values read once, and the copy last. (The empty asm keeps f in its register
  // rather than rebuilt from its index at each use.)
  asm("" : "+r"(f));
  window_take(q, v);
  if (seq_newer(f->min_seq, seq)) f->min_seq = seq;
  if (seq_newer(seq, f->max_seq)) f->max_seq = seq;
  const uint16_t media = f->n_pkts_media;
  const auto received = static_cast<uint16_t>(f->n_pkts_received + 1);
  video_packet_status_t *st = f->pkts_status + sub;
  uint8_t *slot = slots + size_t{sub} * VIDEO_SLOT_BYTES;
  e->count = count;
  e->allocated = 0;
  e->values = slot;
  f->n_pkts_received = received;
  if (sub < media)
    f->n_pkts_received_media++;
  else
    f->n_pkts_received_fec++;
  if (received >= media) f->is_complete = 1;
  st->is_received = 1;
  st->sent_ts = sent_ts;
  *pos = static_cast<int16_t>(fs & kSlotMask);
  return slot_copy(f, slot, values, count);
}

int video_stream_remove_frame(user_video_stream *s, video_frame *f) {
  if (!s || !f) return -1;
  rtc_video_frames_t *q = &s->video_frames_q;
  if (!q->count || !frame_in_use(f) || frame_newer(q->min_frame_seq, f->frame_seq) ||
      frame_newer(f->frame_seq, q->max_frame_seq)) {
    RTC_LOGW(LM_RCV_VID, "remove frame fail, frame_seq [%u], but min/max frame_seq[%u/%u]\n",
             f->frame_seq, q->min_frame_seq, q->max_frame_seq);
    return -1;
  }
  const auto last = static_cast<uint16_t>(f->first_pkt_seq + f->n_pkts_total - 1);
  if (s->remote && s->pkt_seq != VIDEO_SEQ_UNSET &&
      !seq_newer(static_cast<uint16_t>(s->pkt_seq), last)) {
    RTC_LOGI(LM_RCV_VID, "auto fwd due to remove frame, index %d\n", f->n_pkts_total);
    video_stream_pkt_seq_auto_forward(s, f, f->n_pkts_total);
  }
  q->count--;
  if (q->count) {
    if (f->frame_seq == q->min_frame_seq) {
      video_frame *n = video_frames_q_next_frame(q, f);
      if (n) {
        q->min_frame_seq = n->frame_seq;
        q->min_ts = n->ts;
      } else {
        RTC_LOGC(LM_RCV_VID, "Next frame should exist, Q.min=%u, Q.max=%u, Q.count=%u\n",
                 q->min_frame_seq, q->max_frame_seq, q->count);
      }
    }
    if (f->frame_seq == q->max_frame_seq) {
      video_frame *p = video_frames_q_prev_frame(q, f);
      if (p) {
        q->max_frame_seq = p->frame_seq;
        q->max_ts = p->ts;
      }
    }
  }
  const int16_t slot = slot_index(q, f);
  for (uint32_t i = 0; i < f->n_pkts_total; i++) {
    int16_t &p = q->pkt_frame_pos[(f->first_pkt_seq + i) & kPosMask];
    if (p == slot) p = -1;
  }
  return 0;
}

void video_stream_delete_frame(user_video_stream *s, video_frame *f) {
  if (!f) return;
  free_frame_packets(s, f);
  size_t len = sizeof(*f);  // the library's memset, not an inlined rep stos (see table_take)
  asm("" : "+r"(len));
  memset(f, 0, len);
}

uint32_t video_stream_collect_rexfer_seqs(user_video_stream *s, uint32_t rtt, kosu_ts_t now,
                                          uint16_t *out, uint32_t max) {
  if (!s || !out || s->pkt_seq == VIDEO_SEQ_UNSET) return 0;
  if (s->retrans_req_sent && now < s->next_retrans_req_should_at) return 0;
  s->next_retrans_req_should_at = now + 50;
  s->retrans_req_sent = true;
  const uint32_t limit = s->stat.frame_pkt_num_max < 40 ? 4 : s->stat.frame_pkt_num_max / 8u;
  uint32_t n = 0;
  const auto start = static_cast<uint16_t>(s->pkt_seq);
  // A sender jumping far ahead must not make this walk long: the table bounds it.
  uint32_t span = seq_dist(start, s->received_seq_max);
  if (span >= 0x8000u) return 0;
  if (span > VIDEO_FRAMES_Q_POSITIONS) span = VIDEO_FRAMES_Q_POSITIONS;
  for (uint32_t i = 0; i < span && n < max && n < limit + 1; i++) {
    const auto seq = static_cast<uint16_t>(start + i);
    video_frame *f = video_stream_try_find_frame_by_pkt_seq(s, seq);
    if (f && frame_holds_seq(f, seq)) {
      const uint16_t sub = seq_dist(f->first_pkt_seq, seq);
      if (f->pkts[sub].values || sub >= f->n_pkts_media) continue;
    }
    rtc_timer_counter_pair_t &tc = s->video_frames_q.pkt_tc_pairs[seq & kPosMask];
    if (tc.n == 0) {
      tc.at = now + rtt / 2;
      tc.n = 1;
      continue;
    }
    if (tc.n >= 8 || now < tc.at) continue;
    tc.at = now + (tc.n == 1 ? rtt / 2 + rtt : 2u * rtt);
    tc.n++;
    s->stat.n_retrans_req_sent++;
    out[n++] = seq;
  }
  return n;
}

bool video_stream_intra_request_due(user_video_stream *s, uint32_t rtt, kosu_ts_t now) {
  if (!s) return false;
  if (s->next_idr_should_at && now < s->next_idr_should_at) {
    RTC_LOG(LM_RCV_VID, RTC_LOG_DEBUG, "It's not time yet for idr\n");
    return false;
  }
  if (!(s->s_flags & 1)) {
    s->s_flags = 1;
    s->pkt_seq = VIDEO_SEQ_UNSET;
    s->second_rcv_key_frame_seq = -1;
  }
  s->stat.n_key_req_sent++;
  s->next_idr_should_at = now + (rtt <= 62 ? 500 : 8u * rtt);
  return true;
}

static bool goodbad_enabled(const user_video_stream *s) {
  return s->remote && s->stream_id == 0 && s->want_feedback && s->bcm_stat;
}

static void decode_result(user_video_stream *s, const video_frame *f, bool continuous,
                          const kosu_ts_t *now_p) {
  const kosu_ts_t wait = *now_p >= f->queued_ts ? *now_p - f->queued_ts : 0;
  ZeltuBcmStat_OnDecodeResult(s->bcm_stat, f->frame_seq, f->min_rtp_seq, f->max_rtp_seq, continuous,
                              static_cast<uint16_t>(wait > 0xffff ? 0xffff : wait), now_p);
}

void video_stream_send_bandwidth_est(user_video_stream *s, const PVideoData4 *v, bool is_original,
                                     const kosu_ts_t *now_p) {
  if (!s || !v || !now_p || !goodbad_enabled(s)) return;
  const auto *b = static_cast<const uint8_t *>(v->payload.values);
  if (!b || v->payload.count < 12) return;
  const auto rtp_seq = static_cast<uint16_t>(b[2] << 8 | b[3]);
  ZeltuBcmStat_OnRecvPacket(s->bcm_stat, rtp_seq, v->common.sent_ts, v->payload.count,
                            static_cast<int64_t>(*now_p), is_original ? 0 : 1);
}

void video_stream_send_goodbad_pic(user_video_stream_t *s, struct video_frame *f, bool continuous,
                                   const kosu_ts_t *now_p) {
  if (!s || !now_p) return;
  if (!f) {
    RTC_LOGE(LM_RCV_VID, "Check (%s) error\n", "frame");
    return;
  }
  if (!goodbad_enabled(s)) return;
  // Frames at or before the last one reported were reported already (or never decoded).
  if (s->goodbad_reported && !frame_newer(f->frame_seq, s->last_goodbad_continuous_seq)) return;
  decode_result(s, f, continuous, now_p);
  s->last_goodbad_continuous_seq = f->frame_seq;
  if (!s->goodbad_reported) s->last_goodbad_complete_seq = f->frame_seq;
  s->goodbad_reported = true;
  s->next_goodbad_check_at = *now_p + kGoodBadPeriodMs;
}

void video_stream_check_send_goodbad_pic(user_video_stream *s, const kosu_ts_t *now_p) {
  if (!s || !now_p || !goodbad_enabled(s)) return;
  rtc_video_frames_t *q = &s->video_frames_q;
  if (*now_p < s->next_goodbad_check_at || !q->count) return;
  uint32_t start = q->min_frame_seq;
  if (s->goodbad_reported) {
    const uint32_t last = frame_newer(s->last_goodbad_complete_seq, s->last_goodbad_continuous_seq)
                              ? s->last_goodbad_complete_seq
                              : s->last_goodbad_continuous_seq;
    const uint32_t next = last + 1;
    // Everything queued was reported already: nothing to walk.
    if (frame_newer(next, q->max_frame_seq)) {
      s->next_goodbad_check_at = *now_p + kGoodBadPeriodMs;
      return;
    }
    if (!frame_newer(q->min_frame_seq, next)) start = next;
  }
  video_frame *f = frame_of(q, start);
  if (!f) {
    // Start at the first queued frame after start.
    video_frame probe{};
    probe.frame_seq = start - 1;
    probe.n_pkts_total = 1;
    f = video_frames_q_next_frame(q, &probe);
  }
  for (uint32_t guard = 0; f && guard < VIDEO_FRAMES_Q_SLOTS;
       f = video_frames_q_next_frame(q, f), guard++) {
    if (!f->is_complete) continue;
    decode_result(s, f, false, now_p);
    s->last_goodbad_complete_seq = f->frame_seq;
    if (!s->goodbad_reported) s->last_goodbad_continuous_seq = f->frame_seq - 1;
    s->goodbad_reported = true;
  }
  s->next_goodbad_check_at = *now_p + kGoodBadPeriodMs;
}

}  // extern "C"
