// webrtc_video_cache.cc: the reorder cache of an RTP-style video sender: packets by sequence,
// frames by RTP timestamp, completion from key flags and marker bits, in-order hand-over to
// the frame queue, retransmission requests and the give-up path to the next key frame; frame
// numbers given only grow.
#include "webrtc_video_cache.h"

#include <string.h>

#include <map>

#include "kosu_mm.h"
#include "rtc_log.h"
#include "video_receive.h"
#include "wev_dek_video.h"

namespace {

// A power of two, so seq & (kSlots - 1) picks the slot. Sequences 8192 apart share one: 5 and 8197
// both land in slot 5, so a slot's pkt_seq must be checked too.
constexpr uint32_t kSlots = 8192;
// Lies above the 16-bit range, so no real sequence equals it. Test for it before casting to
// uint16_t, where it would turn into 65535.
constexpr uint32_t kNone = VIDEO_SEQ_UNSET;
constexpr uint32_t kFirstFrameSeq = 1000;
constexpr kosu_ts_t kGiveUpMs = 2000;
constexpr size_t kMaxFrames = 1024;  // more timestamps than this at once: start over
constexpr uint32_t kRexferMax = 64;

enum { PKT_NONE = 0, PKT_SET = 1 };
// A frame goes back from complete to incomplete when another sequence takes over the slot of one
// of its packets.
enum { FRM_NONE = 0, FRM_INCOMPLETE = 1, FRM_COMPLETE = 2 };

struct Frame;

// One slot of the table; all zero means empty. A set slot owns the payload and extension bytes in
// video, while frm_ptr only borrows the frame.
struct Packet {
  kosu_ts_t ts;
  uint8_t state, is_retrans, is_key, endmark;
  uint32_t timestamp;
  uint16_t pkt_seq;
  uint32_t frm_seq;
  uint16_t sub_seq;
  Frame *frm_ptr;
  PVideoData4 video;
  // Retransmission schedule of a missing sequence, kept in the slot while it is still empty: n
  // counts the steps taken, at is when the next request may go.
  rtc_timer_counter_pair_t tc;
};

struct Frame {
  kosu_ts_t ts;
  uint8_t state, is_key;
  uint32_t timestamp;
  int64_t key;  // unwrapped timestamp, the map order
  uint32_t frm_seq;
  // min_seq and max_seq are the frame's established ends, kNone until there is evidence for them;
  // cur_min_seq and cur_max_seq are merely the lowest and highest sequences received so far.
  uint32_t min_seq, max_seq, cur_min_seq, cur_max_seq;
  uint16_t n_pkts_total, n_pkts_received;
};

// Compares across the 16-bit wrap: newer(2, 65534) is true because the difference comes out as 4.
// It holds for sequences less than 32768 apart.
bool newer(uint16_t a, uint16_t b) { return static_cast<int16_t>(a - b) > 0; }
uint16_t dist(uint16_t from, uint16_t to) { return static_cast<uint16_t>(to - from); }

}  // namespace

struct webrtc_video_cache {
  user_video_stream *stream;
  Packet *pkt_arr;
  uint32_t pkt_cur_cnt, pkt_all_cnt;
  // pkt_exp_seq is the first sequence still awaited; the other two bound the packets held. Each is
  // kNone when there is no such sequence.
  uint32_t pkt_exp_seq, pkt_min_seq, pkt_max_seq;
  std::map<int64_t, Frame *> frm_map;
  int64_t ts_unwrap;  // last unwrapped RTP timestamp, -1 none
  // Bit 0: waiting for a key packet, all others being dropped meanwhile.
  uint32_t frm_flag;
  kosu_ts_t last_deliver_frm_ts;
  uint32_t last_deliver_frm_seq;
  uint32_t last_deliver_pkt_seq;
  // The last number given to a frame, kept over resets: numbers only grow.
  bool numbered;
  uint32_t last_numbered;
  // The end of the unbroken run of packets and its timestamp. A packet right after it with another
  // timestamp must begin a new frame.
  uint32_t last_ordered_pkt_seq;
  uint32_t last_ordered_timestamp;
  bool last_removed_set;
  uint32_t last_removed_timestamp;
  kosu_ts_t next_retrans_req_should_at;
  bool retrans_req_sent;
  kosu_ts_t next_intra_req_should_at;
};

namespace {

using Cache = webrtc_video_cache;

// The packet of seq, or NULL: a slot reused by another sequence never answers for this one.
Packet *held(Cache *c, uint32_t seq) {
  if (!c->pkt_arr || seq == kNone) return nullptr;
  Packet *p = &c->pkt_arr[seq & (kSlots - 1)];
  // The state test matters for sequence 0, which would otherwise match the zeroed pkt_seq of an
  // empty slot.
  return p->state == PKT_SET && p->pkt_seq == static_cast<uint16_t>(seq) ? p : nullptr;
}

// Empties a slot but keeps its request schedule. The frame's counts and the cache's lowest and
// highest sequence are left to the caller.
void packet_free(Cache *c, Packet *p) {
  if (p->video.payload.allocated) kosu_free(p->video.payload.values);
  if (p->video.extension.contents.allocated) kosu_free(p->video.extension.contents.values);
  const rtc_timer_counter_pair_t tc = p->tc;
  memset(p, 0, sizeof(*p));
  p->tc = tc;
  c->pkt_cur_cnt--;
}

int64_t unwrap_ts(Cache *c, uint32_t ts) {
  if (c->ts_unwrap < 0) {
    c->ts_unwrap = ts;
    return ts;
  }
  // The signed difference carries the value over the 32-bit wrap: after 4294967290, a timestamp of
  // 4 gives d = 10 and 4294967300, so the newer frame still sorts last in the map. A late packet
  // gives a negative d and finds its older frame.
  const int64_t d = static_cast<int32_t>(ts - static_cast<uint32_t>(c->ts_unwrap));
  c->ts_unwrap += d;
  return c->ts_unwrap;
}

// Completes a frame once both ends are known and each sequence between them is held by this frame.
// It does nothing in any other state, so it can be called after every change.
void update_state(Cache *c, Frame *f) {
  if (f->state != FRM_INCOMPLETE || f->min_seq == kNone || f->max_seq == kNone) return;
  const uint32_t total =
      dist(static_cast<uint16_t>(f->min_seq), static_cast<uint16_t>(f->max_seq)) + 1u;
  // Limits a frame to half the table, which also keeps the total within the 16-bit n_pkts_total.
  if (total > kSlots / 2) return;
  f->n_pkts_total = static_cast<uint16_t>(total);
  // Every packet of the range must be this frame's own.
  for (uint32_t i = 0; i < total; i++) {
    const Packet *p = held(c, static_cast<uint16_t>(f->min_seq + i));
    if (!p || p->frm_ptr != f) return;
  }
  f->state = FRM_COMPLETE;
}

// Looks for proof that the lowest packet received begins the frame: it is a key packet, it follows
// the ordered run with a new timestamp, or the packet before it carries the end mark. Without
// proof min_seq stays unset and the frame cannot complete.
void examine_start(Cache *c, Frame *f) {
  const Packet *q = held(c, f->cur_min_seq);
  if (!q) return;
  const auto s = static_cast<uint16_t>(f->cur_min_seq);
  bool start = q->is_key;
  if (!start && c->last_ordered_pkt_seq != kNone &&
      s == static_cast<uint16_t>(c->last_ordered_pkt_seq + 1) &&
      q->timestamp != c->last_ordered_timestamp)
    start = true;
  if (!start && c->pkt_min_seq != kNone && newer(s, static_cast<uint16_t>(c->pkt_min_seq))) {
    const Packet *prev = held(c, static_cast<uint16_t>(s - 1));
    start = prev && prev->endmark;
  }
  if (start) f->min_seq = s;
}

// The end mark on the highest packet fixes the frame's end, and thereby the start of the frame
// that follows.
void examine_end(Cache *c, Frame *f) {
  const Packet *q = held(c, f->cur_max_seq);
  if (!q || !q->endmark) return;
  f->max_seq = f->cur_max_seq;
  Packet *next = held(c, static_cast<uint16_t>(f->max_seq + 1));
  if (next && next->frm_ptr && next->frm_ptr != f) {
    next->frm_ptr->min_seq = static_cast<uint16_t>(f->max_seq + 1);
    // The following frame may have lacked only its start, so it is tested again here; no later
    // packet need arrive to complete it.
    update_state(c, next->frm_ptr);
  }
}

// Links a packet to its frame and widens the received range. The first packet sets both range
// ends; later ones look for a start or end only when they extend that side.
void frame_add_pkt(Cache *c, Frame *f, Packet *p) {
  p->frm_ptr = f;
  f->n_pkts_received++;
  f->is_key |= p->is_key;
  const uint16_t s = p->pkt_seq;
  if (f->state == FRM_NONE) {
    f->state = FRM_INCOMPLETE;
    f->ts = p->ts;
    f->timestamp = p->timestamp;
    f->cur_min_seq = f->cur_max_seq = s;
    examine_start(c, f);
    examine_end(c, f);
  } else {
    if (newer(static_cast<uint16_t>(f->cur_min_seq), s)) {
      f->cur_min_seq = s;
      // An earlier packet of a frame whose start was fixed by a later key packet moves the start.
      if (f->min_seq == kNone)
        examine_start(c, f);
      else if (newer(static_cast<uint16_t>(f->min_seq), s))
        f->min_seq = s;
    }
    if (newer(s, static_cast<uint16_t>(f->cur_max_seq))) {
      f->cur_max_seq = s;
      if (p->endmark && f->max_seq == kNone) examine_end(c, f);
    }
  }
  update_state(c, f);
}

// Advances the expected sequence past new_seq and whatever is already held behind it. With 11 and
// 12 held, the arrival of 10 walks to 12 and leaves 13 expected.
void move_expect_seq(Cache *c, uint16_t new_seq, uint32_t timestamp) {
  if (c->pkt_exp_seq == kNone) {
    c->pkt_exp_seq = new_seq;
    return;
  }
  if (c->pkt_cur_cnt) {
    for (uint32_t guard = 0; guard < kSlots && c->pkt_max_seq != kNone &&
                             newer(static_cast<uint16_t>(c->pkt_max_seq), new_seq) &&
                             held(c, static_cast<uint16_t>(new_seq + 1));
         guard++)
      new_seq++;
    c->pkt_exp_seq = static_cast<uint16_t>(new_seq + 1);
    if (c->last_ordered_pkt_seq != kNone) {
      const Packet *p = held(c, new_seq);
      // The ordered mark moves only onto a packet still held. When a frame is given up its packets
      // are freed before this call, so the mark may stay where it was.
      if (p &&
          !(c->pkt_min_seq != kNone && newer(static_cast<uint16_t>(c->pkt_min_seq), new_seq))) {
        c->last_ordered_pkt_seq = new_seq;
        c->last_ordered_timestamp = p->timestamp;
      }
    } else {
      c->last_ordered_pkt_seq = new_seq;
      c->last_ordered_timestamp = timestamp;
    }
    return;
  }
  c->pkt_exp_seq = static_cast<uint16_t>(new_seq + 1);
  c->last_ordered_pkt_seq = new_seq;
  c->last_ordered_timestamp = timestamp;
}

// Frees the frame with its packets, then repairs the lowest and expected sequences. f is deleted
// on return, so callers must read what they need from it beforehand.
void remove_frame(Cache *c, Frame *f) {
  RTC_LOGI(LM_RCV_VID, "remove frm: state=%u key=%u %u [%u, %u][%u, %u] %u/%u\n", f->state,
           f->is_key, f->timestamp, f->min_seq, f->max_seq, f->cur_min_seq, f->cur_max_seq,
           f->n_pkts_received, f->n_pkts_total);
  c->frm_map.erase(f->key);
  const uint32_t span =
      dist(static_cast<uint16_t>(f->cur_min_seq), static_cast<uint16_t>(f->cur_max_seq)) + 1u;
  for (uint32_t i = 0; i < span && i < kSlots; i++) {
    Packet *p = held(c, static_cast<uint16_t>(f->cur_min_seq + i));
    // The range may include sequences of other frames, hence the owner test.
    if (p && p->frm_ptr == f) packet_free(c, p);
  }
  // Packets of this frame that a reused slot displaced are gone already.
  if (c->pkt_cur_cnt) {
    // The lowest sequence changes only if this frame held it; the search upwards then starts just
    // behind the frame.
    if (!newer(static_cast<uint16_t>(f->cur_min_seq), static_cast<uint16_t>(c->pkt_min_seq))) {
      bool found = false;
      for (uint32_t s = static_cast<uint16_t>(f->cur_max_seq + 1), g = 0;
           g < kSlots && !newer(static_cast<uint16_t>(s), static_cast<uint16_t>(c->pkt_max_seq));
           s++, g++)
        if (held(c, static_cast<uint16_t>(s))) {
          c->pkt_min_seq = static_cast<uint16_t>(s);
          found = true;
          break;
        }
      if (!found) RTC_LOGW(LM_RCV_VID, "no avaliable webrtc video packet ???\n");
    }
  } else {
    c->pkt_min_seq = c->pkt_max_seq = kNone;
  }
  // An expected sequence at or before the frame's end would keep being requested although the
  // frame is gone, so it is moved past it.
  if (c->pkt_exp_seq != kNone &&
      !newer(static_cast<uint16_t>(c->pkt_exp_seq), static_cast<uint16_t>(f->cur_max_seq)))
    move_expect_seq(c, static_cast<uint16_t>(f->cur_max_seq), f->timestamp);
  c->last_removed_set = true;
  c->last_removed_timestamp = f->timestamp;
  delete f;
}

// Oldest by packet sequence, not by the timestamp order of the map.
Frame *oldest_frame(Cache *c) {
  Packet *p = held(c, c->pkt_min_seq);
  return p ? p->frm_ptr : nullptr;
}

// Drops frames in timestamp order up to the next key frame, which is returned and may still be
// incomplete. The first frame goes even if it is a key frame. When none is left, a key frame is
// requested and the result is NULL.
Frame *remove_to_key_frame(Cache *c, const kosu_ts_t *now_p) {
  RTC_LOGN(LM_RCV_VID,
           "video_cache: pkt_cnt=%u exp_seq=%u pkt_seq=[%u, %u] frm_cnt=%u frm_ts=[%u, %u] "
           "last_ordered=[%u, %u]\n",
           c->pkt_cur_cnt, c->pkt_exp_seq, c->pkt_min_seq, c->pkt_max_seq,
           static_cast<unsigned>(c->frm_map.size()),
           c->frm_map.empty() ? 0u : c->frm_map.begin()->second->timestamp,
           c->frm_map.empty() ? 0u : c->frm_map.rbegin()->second->timestamp,
           c->last_ordered_pkt_seq, c->last_ordered_timestamp);
  RTC_LOGW(LM_RCV_VID, "remove_to_key_frame !!!!!!\n");
  // Forgetting the last delivery lets the next frame pass the continuity tests, whatever its
  // sequence.
  c->last_deliver_frm_seq = c->last_deliver_pkt_seq = kNone;
  c->last_deliver_frm_ts = 0;
  if (c->frm_map.empty()) {
    webrtc_video_send_intra_request(c, now_p);
    return nullptr;
  }
  const uint32_t start_ts = c->frm_map.begin()->second->timestamp;
  while (!c->frm_map.empty()) {
    Frame *f = c->frm_map.begin()->second;
    if (f->is_key && f->timestamp != start_ts) return f;
    remove_frame(c, f);
  }
  webrtc_video_send_intra_request(c, now_p);
  return nullptr;
}

// Hands over complete frames from the lowest sequence upwards and stops at the first incomplete
// one. Removing a frame exposes the next, so one arrival can release several that were waiting.
void deliver(Cache *c, const kosu_ts_t *now_p) {
  for (uint32_t guard = 0; c->pkt_cur_cnt && guard < kMaxFrames; guard++) {
    Packet *first = held(c, c->pkt_min_seq);
    Frame *f = first ? first->frm_ptr : nullptr;
    if (!f) {
      RTC_LOGE(LM_RCV_VID, "frm_ptr is null\n");
      return;
    }
    if (f->state != FRM_COMPLETE) return;
    user_video_stream *s = c->stream;
    // After a frame ending at 120, one starting at 121 continues it and one starting at 123 is a
    // gap. A gap does not hold the frame back here: with 1005 as the last number it becomes 1007,
    // and the stream's state is reset first.
    const bool gap = c->last_deliver_pkt_seq != kNone &&
                     f->min_seq != static_cast<uint16_t>(c->last_deliver_pkt_seq + 1);
    if (c->last_deliver_pkt_seq != kNone && !gap) {
      f->frm_seq = c->last_deliver_frm_seq + 1;
    } else {
      // Past a gap (or a give-up) the numbers skip one and go on: none is given twice.
      f->frm_seq = c->numbered ? c->last_numbered + 2 : kFirstFrameSeq;
      if (gap) video_stream_reset_state(s);
    }
    c->numbered = true;
    c->last_numbered = f->frm_seq;
    RTC_LOGI(LM_RCV_VID, "deliver: key:%u [%u] [%u] [%u, %u] %u/%u\n", f->is_key, f->frm_seq,
             f->timestamp, f->min_seq, f->max_seq, f->n_pkts_received, f->n_pkts_total);
    c->last_deliver_frm_ts = *now_p;
    c->last_deliver_frm_seq = f->frm_seq;
    c->last_deliver_pkt_seq = f->max_seq;
    for (uint16_t i = 0; i < f->n_pkts_total; i++) {
      Packet *p = held(c, static_cast<uint16_t>(f->min_seq + i));
      if (!p || p->frm_ptr != f) {
        RTC_LOGE(LM_RCV_VID, "pkt is null !!!!!!!!\n");
        continue;
      }
      p->frm_seq = f->frm_seq;
      p->sub_seq = i;
      // The header's frame number, packet index and packet count are replaced by the cache's own,
      // worked out from sequences and marker bits.
      Video4Header &h = p->video.header;
      h.frame_seq = f->frm_seq;
      h.subseq = i;
      h.n_pkts = f->n_pkts_total;
      h.reserved &= ~0xff00u;  // the sender's FEC count means nothing to these frames
      if (s) video_stream_add_packet(s, &p->video, !p->is_retrans, f->is_key, *now_p);
    }
    remove_frame(c, f);
  }
}

}  // namespace

extern "C" {

// The packet table is left for the first packet to allocate. pkt_arr must be NULL before the
// reset, which walks it, and the numbering is set here because a reset leaves it alone. Returns
// NULL when out of memory.
webrtc_video_cache_t *webrtc_video_cache_create(user_video_stream *stream) {
  auto *c = new (std::nothrow) webrtc_video_cache();
  if (!c) return nullptr;
  c->stream = stream;
  c->pkt_arr = nullptr;
  c->pkt_all_cnt = 0;
  c->pkt_cur_cnt = 0;
  c->numbered = false;
  c->last_numbered = 0;
  webrtc_video_cache_reset(c);
  return c;
}

// Empties the cache but keeps the stream, the table's memory and the frame numbering. Afterwards
// nothing is accepted until a key packet comes.
void webrtc_video_cache_reset(webrtc_video_cache_t *c) {
  if (!c) return;
  while (!c->frm_map.empty()) {
    Frame *f = c->frm_map.begin()->second;
    c->frm_map.erase(c->frm_map.begin());
    delete f;
  }
  if (c->pkt_arr)
    for (uint32_t i = 0; i < kSlots; i++) {
      Packet &p = c->pkt_arr[i];
      if (p.state == PKT_SET) packet_free(c, &p);
      // Also wipes the request schedule that packet_free keeps, in empty slots as well.
      memset(&p, 0, sizeof(p));
    }
  c->pkt_cur_cnt = 0;
  c->pkt_exp_seq = c->pkt_min_seq = c->pkt_max_seq = kNone;
  c->ts_unwrap = -1;
  c->frm_flag = 1;
  c->last_deliver_frm_ts = 0;
  c->last_deliver_frm_seq = c->last_deliver_pkt_seq = kNone;
  c->last_ordered_pkt_seq = kNone;
  c->last_ordered_timestamp = 0;
  c->last_removed_set = false;
  c->last_removed_timestamp = 0;
  c->next_retrans_req_should_at = 0;
  c->retrans_req_sent = false;
  c->next_intra_req_should_at = 0;
}

// The reset comes first because the payloads can only be reached through the table.
void webrtc_video_cache_destroy(webrtc_video_cache_t *c) {
  if (!c) return;
  webrtc_video_cache_reset(c);
  kosu_free(c->pkt_arr);
  delete c;
}

uint32_t webrtc_video_cache_packets(const webrtc_video_cache_t *c) {
  return c ? c->pkt_cur_cnt : 0;
}
uint32_t webrtc_video_cache_frames(const webrtc_video_cache_t *c) {
  return c ? static_cast<uint32_t>(c->frm_map.size()) : 0;
}
uint32_t webrtc_video_cache_expected_seq(const webrtc_video_cache_t *c) {
  return c ? c->pkt_exp_seq : kNone;
}

// Asks for a key frame and starts waiting for one, unless the last request is too recent; then
// nothing changes. Clearing the expected sequence lets the next accepted packet set it anew.
void webrtc_video_send_intra_request(webrtc_video_cache_t *c, const kosu_ts_t *now_p) {
  if (!c || !now_p || !c->stream) return;
  if (c->next_intra_req_should_at && *now_p < c->next_intra_req_should_at) return;
  user_video_stream *s = c->stream;
  video_stream_send_intra(s);
  c->frm_flag |= 1;
  c->pkt_exp_seq = kNone;
  s->stat.n_key_req_sent++;
  const uint32_t rtt = video_stream_rtt_ms(s);
  // Eight round trips, but at least 500 ms: 62 ms gives 500, 63 gives 504, 100 gives 800.
  c->next_intra_req_should_at = *now_p + (rtt <= 62 ? 500 : 8u * rtt);
  RTC_LOGI(LM_RCV_VID, "send intra request, dek_rtt %u\n", rtt);
}

// Files one packet and delivers what it completes. Packets that come too late or precede the
// awaited key frame are turned away before any bytes are copied or a slot is touched.
void webrtc_video_cache_process(webrtc_video_cache_t *c, PVideoData4 *v, bool is_retrans,
                                const kosu_ts_t *now_p) {
  if (!c || !v || !now_p) return;
  if (!c->pkt_arr) {
    c->pkt_arr = static_cast<Packet *>(kosu_calloc(kSlots, sizeof(Packet)));
    if (!c->pkt_arr) {
      RTC_LOGE(LM_RCV_VID, "webrtc_video_cache_alloc failed\n");
      return;
    }
    c->pkt_all_cnt = kSlots;
  }
  const auto *b = static_cast<const uint8_t *>(v->payload.values);
  // 12 bytes is the fixed RTP header: the marker is the top bit of byte 1, the timestamp bytes 4
  // to 7 in big-endian order.
  if (!b || v->payload.count < 12) return;  // no timestamp or marker to read
  const uint16_t seq = v->common.seq;
  const bool key = v->header.video_type < 16;
  const uint32_t timestamp = static_cast<uint32_t>(b[4]) << 24 | b[5] << 16 | b[6] << 8 | b[7];
  const uint8_t endmark = b[1] >> 7;
  RTC_LOGI(LM_RCV_VID, "restrans=%u key=%u timestamp=%u pkt_seq=%u rtp.end=%u\n", is_retrans, key,
           timestamp, seq, endmark);
  if (c->frm_flag & 1) {
    if (!key) {
      webrtc_video_send_intra_request(c, now_p);
      return;
    }
    c->frm_flag &= ~1u;
  }
  // A straggler of the frame removed last would otherwise open that frame again. If it is the
  // awaited sequence, the expectation still moves on, so it is not requested.
  if (c->last_removed_set && timestamp == c->last_removed_timestamp) {
    if (c->pkt_exp_seq == seq) move_expect_seq(c, seq, timestamp);
    return;
  }
  if (c->pkt_exp_seq == kNone) c->pkt_exp_seq = seq;
  const auto exp = static_cast<uint16_t>(c->pkt_exp_seq);
  bool out_of_order = false;
  // Sequences before the expected one have either arrived or been given up with their frame.
  if (newer(exp, seq)) {
    RTC_LOGI(LM_RCV_VID, "time-out pkt %u < %u\n", seq, exp);
    return;
  }
  if (newer(seq, exp)) {
    RTC_LOGI(LM_RCV_VID, "time-exceed pkt %u > %u\n", seq, exp);
    out_of_order = true;
  }
  // The cache keeps the packet past this call: its bytes must not be the datagram's.
  if (!video_payload_own(&v->payload) || !video_payload_own(&v->extension.contents)) {
    RTC_LOGE(LM_RCV_VID, "webrtc_video_cache: no memory for pkt %u\n", seq);
    return;
  }
  Packet *p = &c->pkt_arr[seq & (kSlots - 1)];
  if (p->state == PKT_SET) {
    if (p->pkt_seq == seq) return;  // duplicate
    RTC_LOGW(LM_RCV_VID, "pkt_pos has been set before !!!!!!\n");
    // The old packet leaves its frame, which can no longer be complete through it.
    if (Frame *old = p->frm_ptr) {
      if (old->n_pkts_received) old->n_pkts_received--;
      if (old->state == FRM_COMPLETE) old->state = FRM_INCOMPLETE;
    }
    packet_free(c, p);
  }
  p->ts = *now_p;
  p->state = PKT_SET;
  p->is_retrans = is_retrans;
  p->is_key = key;
  p->endmark = endmark;
  p->timestamp = timestamp;
  p->pkt_seq = seq;
  p->frm_ptr = nullptr;
  memset(&p->video, 0, sizeof(p->video));
  video_data4_take(&p->video, v);
  // The sequence has arrived, so its schedule ends; the next one to use this slot starts afresh.
  p->tc.at = 0;
  p->tc.n = 0;
  c->pkt_cur_cnt++;
  if (c->pkt_min_seq == kNone) {
    c->pkt_min_seq = c->pkt_max_seq = seq;
  } else {
    if (newer(static_cast<uint16_t>(c->pkt_min_seq), seq)) c->pkt_min_seq = seq;
    if (newer(seq, static_cast<uint16_t>(c->pkt_max_seq))) c->pkt_max_seq = seq;
  }
  // The packet is already in the table here, so the request covers only the sequences missing
  // before it.
  if (!key && out_of_order) webrtc_user_send_video_rexfer_req(c, now_p);
  const int64_t k = unwrap_ts(c, timestamp);
  auto it = c->frm_map.find(k);
  Frame *f = it == c->frm_map.end() ? nullptr : it->second;
  if (!f) {
    if (c->frm_map.size() >= kMaxFrames) {
      RTC_LOGW(LM_RCV_VID, "video_cache: %zu frames held, start over\n", c->frm_map.size());
      // This also frees the packet just stored, so p must not be used afterwards.
      webrtc_video_cache_reset(c);
      webrtc_video_send_intra_request(c, now_p);
      return;
    }
    f = new (std::nothrow) Frame();
    if (!f) {
      RTC_LOGE(LM_RCV_VID, "malloc for webrtc_frame_t failed\n");
      packet_free(c, p);
      return;
    }
    f->key = k;
    f->min_seq = f->max_seq = f->cur_min_seq = f->cur_max_seq = kNone;
    c->frm_map.emplace(k, f);
  }
  frame_add_pkt(c, f, p);
  // Must follow frame_add_pkt. With 9 as the ordered mark, packet 10 with a new timestamp is
  // recognised as a start because it equals 9 + 1; moving the mark to 10 first would lose that
  // proof.
  if (seq == static_cast<uint16_t>(c->pkt_exp_seq)) move_expect_seq(c, seq, timestamp);
  // A complete frame behind an older one waits; the loop in deliver takes it once the older one
  // has gone.
  if (f->state == FRM_COMPLETE && oldest_frame(c) == f) deliver(c, now_p);
}

// Gives up on frames that arriving packets have not released. An incomplete oldest frame gets 2000
// ms from its first packet, and a complete one behind a gap gets 2000 ms from the last delivery.
void webrtc_video_cache_check_deliver(webrtc_video_cache_t *c, const kosu_ts_t *now_p) {
  if (!c || !now_p || !c->pkt_cur_cnt) return;
  Frame *f = oldest_frame(c);
  if (!f) return;
  if (f->state != FRM_COMPLETE) {
    if (*now_p - f->ts < kGiveUpMs) return;
    RTC_LOGW(LM_RCV_VID, "in-compelete frame[%u, %u][%u, %u] timeout, clear!!!\n", f->min_seq,
             f->max_seq, f->cur_min_seq, f->cur_max_seq);
    f = remove_to_key_frame(c, now_p);
    if (!f || f->state != FRM_COMPLETE) return;
  }
  if (c->last_deliver_pkt_seq != kNone &&
      f->min_seq != static_cast<uint16_t>(c->last_deliver_pkt_seq + 1)) {
    if (*now_p - c->last_deliver_frm_ts < kGiveUpMs) return;
    RTC_LOGW(LM_RCV_VID, "no-continuous frame[%u, %u][%u, %u] timeout, clear!!!\n", f->min_seq,
             f->max_seq, f->cur_min_seq, f->cur_max_seq);
    f = remove_to_key_frame(c, now_p);
    if (!f || f->state != FRM_COMPLETE) return;
  }
  deliver(c, now_p);
}

// Requests the missing sequences from the expected one up to the highest held, in passes at least
// 50 ms apart. Each sequence follows its own schedule within those passes.
void webrtc_user_send_video_rexfer_req(webrtc_video_cache_t *c, const kosu_ts_t *now_p) {
  if (!c || !now_p || !c->stream || c->pkt_exp_seq == kNone || !c->pkt_cur_cnt) return;
  if (c->retrans_req_sent && *now_p < c->next_retrans_req_should_at) return;
  if (c->pkt_exp_seq == static_cast<uint16_t>(c->pkt_max_seq + 1)) return;
  c->next_retrans_req_should_at = *now_p + 50;
  c->retrans_req_sent = true;
  user_video_stream *s = c->stream;
  const uint32_t rtt = video_stream_rtt_ms(s);
  // The loop admits one more than this: 5 sequences while the largest frame is under 40 packets,
  // 11 at 80 packets, and never more than the 64 that seqs holds.
  const uint32_t limit = s->stat.frame_pkt_num_max < 40 ? 4 : s->stat.frame_pkt_num_max / 8u;
  uint16_t seqs[kRexferMax];
  uint32_t n = 0;
  const auto start = static_cast<uint16_t>(c->pkt_exp_seq);
  const uint32_t span = dist(start, static_cast<uint16_t>(c->pkt_max_seq));
  if (span >= kSlots) return;
  for (uint32_t i = 0; i < span && n < kRexferMax && n < limit + 1; i++) {
    const auto seq = static_cast<uint16_t>(start + i);
    if (held(c, seq)) continue;
    rtc_timer_counter_pair_t &tc = c->pkt_arr[seq & (kSlots - 1)].tc;
    // The first sight of a hole only starts its clock, giving a reordered packet half a round trip
    // to turn up.
    if (tc.n == 0) {
      tc.at = *now_p + rtt / 2;
      tc.n = 1;
      continue;
    }
    if (tc.n >= 8 || *now_p < tc.at) continue;
    // With a 100 ms round trip, a hole seen at 0 is due at 50, then 150 ms after that request and
    // 200 ms after each later one. n starts at 1 and stops at 8, so a sequence is requested at
    // most seven times.
    tc.at = *now_p + (tc.n == 1 ? rtt / 2 + rtt : 2u * rtt);
    tc.n++;
    s->stat.n_retrans_req_sent++;
    seqs[n++] = seq;
  }
  if (!n) return;
  video_stream_send_rexfer_list(s, seqs, n, *now_p);
  RTC_LOGI(LM_RCV_VID, "webrtc send VideoRexferReq: pkt_exp_seq=%u\n", c->pkt_exp_seq);
}

}  // extern "C"
