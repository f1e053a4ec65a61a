// Audio streams: the sequence-indexed frame window of the local and each remote stream, its
// expected-sequence bookkeeping, and the stream's codec objects and analyzers.
#include "audio_stream.h"

#include <stdlib.h>
#include <string.h>

#include "kosu_mm.h"
#include "rtc_log.h"
#include "rtc_priv_cfg.h"

namespace {

// Wrap-around order only means something while the window spans less than half the 16-bit
// space; a frame further away restarts the window instead.
constexpr uint16_t kMaxSpan = 16384;

// Signed distance from b to a across the 16-bit wrap: diff16(2, 65534) is 4 and diff16(65534, 2)
// is -4. Numbers exactly 32768 apart give -32768 both ways, so neither counts as after the other.
int16_t diff16(uint16_t a, uint16_t b) { return (int16_t)(uint16_t)(a - b); }
bool after16(uint16_t a, uint16_t b) { return diff16(a, b) > 0; }

bool is_remote(const user_audio_stream *s) { return s->remote; }
log_mod_id mod_of(const user_audio_stream *s) { return is_remote(s) ? LM_RCV_AUD : LM_SND_AUD; }

bool slot_held(const audio_packet *p) { return p->data.values != nullptr || p->data.count != 0; }

// Frees the buffer only when allocated says the packet owns one, then clears all three fields,
// which also turns the slot into a free one and makes a second call do nothing.
void free_payload(kosu_dynamic_bytes_t *b) {
  if (b->allocated > 0) kosu_free(b->values);
  b->values = nullptr;
  b->count = b->allocated = 0;
}

// With 1000 slots, number 2345 lives in slot 345, and so does 1345. Callers therefore have to
// compare the slot's seq before taking its frame for the one they want.
audio_packet *slot_of(rtc_audio_frames_t *q, uint16_t seq) {
  return &q->audio_frames[seq % (unsigned)q->capacity];
}

constexpr unsigned kWordBits = 64;
// Rounds up to whole 64-bit words: 150 slots need 3 words, 1000 need 16.
size_t held_words(int capacity) { return ((size_t)capacity + kWordBits - 1) / kWordBits; }
void mark_held(rtc_audio_frames_t *q, const audio_packet *p) {
  const unsigned i = (unsigned)(p - q->audio_frames);
  q->held[i / kWordBits] |= 1ull << (i % kWordBits);
}
// Payload and bit go together, but count, min_seq and max_seq are the caller's to adjust. The
// slot's seq stays readable afterwards.
void free_slot(rtc_audio_frames_t *q, audio_packet *p) {
  free_payload(&p->data);
  const unsigned i = (unsigned)(p - q->audio_frames);
  q->held[i / kWordBits] &= ~(1ull << (i % kWordBits));
}

// The first marked slot of the n slots from `at` on, forward or backward (wrapping), as its
// distance from `at`; -1 if none.
int marked_from(const rtc_audio_frames_t *q, unsigned at, unsigned n, bool forward) {
  // Needs at below the capacity. Each round examines one word, or the part of it that lies before
  // the wrap and within n.
  const unsigned cap = (unsigned)q->capacity;
  for (unsigned k = 0; k < n;) {
    const unsigned w = at / kWordBits, b = at % kWordBits;
    // This word's bits from `at` to its end (forward) or start, short of the wrap and of n.
    unsigned span = forward ? kWordBits - b : b + 1;
    // The last word may be only partly used, so the wrap comes at the capacity and not at the
    // word's end: with 150 slots and at 140, the span is 10 and not 52.
    if (forward && cap - at < span) span = cap - at;
    if (n - k < span) span = n - k;
    // Shifting a 64-bit value by 64 is undefined, so a full word gets its mask separately.
    const uint64_t ones = span == kWordBits ? ~0ull : (1ull << span) - 1;
    // The shift brings the examined range down to bit 0. Forward, the lowest set bit is nearest;
    // backward, at itself sits at bit span - 1, so the highest is. Going back from slot 70 with
    // slot 68 marked, span is 7, the bit found is 4 and the distance is 7 - 1 - 4 = 2.
    const uint64_t bits = (q->held[w] >> (forward ? b : b + 1 - span)) & ones;
    if (bits)
      return (int)(k + (forward ? (unsigned)__builtin_ctzll(bits)
                                : span - 1 - (unsigned)(63 - __builtin_clzll(bits))));
    k += span;
    // Forward continues at the next word or at slot 0 after the last slot; backward continues at
    // the top of the previous word, or at the last slot after word 0.
    at = forward ? (at + span == cap ? 0 : at + span) : (at >= span ? at - span : cap - 1);
  }
  return -1;
}

// Frees every held frame; min/max are left as they are.
void window_empty(rtc_audio_frames_t *q) {
  if (!q->audio_frames) return;
  const size_t words = held_words(q->capacity);
  for (size_t w = 0; w < words; w++) {
    // bits &= bits - 1 drops the lowest set bit, so the loop runs once per marked slot rather than
    // once per slot.
    for (uint64_t bits = q->held[w]; bits; bits &= bits - 1)
      free_payload(&q->audio_frames[w * kWordBits + (unsigned)__builtin_ctzll(bits)].data);
    q->held[w] = 0;
  }
  q->count = 0;
}

// The held frame nearest `from` in the given direction, up to n numbers away: the frame of
// number from +/- d lives in slot (from +/- d) mod capacity, so while n is within the
// capacity the marked slots in that order are the candidates; beyond it every held frame is.
audio_packet *find_near(rtc_audio_frames_t *q, uint16_t from, unsigned n, bool forward) {
  const unsigned cap = (unsigned)q->capacity;
  auto distance = [&](const audio_packet *p) {
    return (unsigned)(uint16_t)(forward ? p->seq - from : from - p->seq);
  };
  // k counts the numbers already ruled out, so the candidate at offset k must be exactly k + 1
  // away from the start.
  if (n <= cap) {
    const uint16_t first = (uint16_t)(forward ? from + 1 : from - 1);
    for (unsigned k = 0; k < n;) {
      const unsigned at = (first % cap + (forward ? k : cap - k % cap)) % cap;
      const int d = marked_from(q, at, n - k, forward);
      if (d < 0) return nullptr;
      audio_packet *p = &q->audio_frames[(at + (forward ? (unsigned)d : cap - (unsigned)d)) % cap];
      k += (unsigned)d;
      // A marked slot can hold a number from another lap. With 150 slots and a forward search from
      // 10, slot 13 is right for 13 (distance 3) but is passed over when it holds 163 (distance
      // 153).
      if (slot_held(p) && distance(p) == k + 1) return p;
      k++;
    }
    return nullptr;
  }
  // The range is longer than the slot array, so slot order no longer follows number order; the
  // smallest distance among the held frames decides. A sparse window gets here, for example 10 and
  // 500 held in 150 slots.
  audio_packet *best = nullptr;
  const size_t words = held_words(q->capacity);
  for (size_t w = 0; w < words; w++) {
    for (uint64_t bits = q->held[w]; bits; bits &= bits - 1) {
      audio_packet *p = &q->audio_frames[w * kWordBits + (unsigned)__builtin_ctzll(bits)];
      const unsigned d = distance(p);
      if (slot_held(p) && d >= 1 && d <= n && (!best || d < distance(best))) best = p;
    }
  }
  return best;
}

// Held frames after `from` up to max, and before it down to min.
audio_packet *find_next(rtc_audio_frames_t *q, uint16_t from) {
  // The start number need not be held any more: removal searches from the number it has just
  // freed. The early return also keeps the unsigned distance below from wrapping to a huge value
  // once from is at or past max_seq.
  if (diff16((uint16_t)(from + 1), q->max_seq) > 0) return nullptr;
  return find_near(q, from, (uint16_t)(q->max_seq - from), true);
}

audio_packet *find_prev(rtc_audio_frames_t *q, uint16_t from) {
  if (diff16((uint16_t)(from - 1), q->min_seq) < 0) return nullptr;
  return find_near(q, from, (uint16_t)(from - q->min_seq), false);
}

}  // namespace

int audio_stream_queue_capacity(int configured, int dflt) {
  if (configured >= 1 && configured <= AUDIO_QUEUE_CAPACITY_MAX) return configured;
  RTC_LOGW(LM_RCV_AUD, "audio queue size %d out of range, using %d\n", configured, dflt);
  return dflt;
}

// Overwrites the window's pointers without freeing them, so the stream must be zeroed or cleaned
// up beforehand. s->remote must already be set, as it selects the default capacity and the
// starting sequence numbers.
void audio_stream_init_window(user_audio_stream *s, int capacity) {
  if (!s) return;
  rtc_audio_frames_t &q = s->audio_frames_q;
  memset(&q, 0, sizeof(q));
  q.capacity = audio_stream_queue_capacity(capacity, is_remote(s) ? 1000 : 150);
  q.audio_frames =
      static_cast<audio_packet *>(kosu_calloc((size_t)q.capacity, sizeof(audio_packet)));
  q.tc_pairs = static_cast<rtc_timer_counter_pair_t *>(
      kosu_calloc((size_t)q.capacity, sizeof(rtc_timer_counter_pair_t)));
  q.held = static_cast<uint64_t *>(kosu_calloc(held_words(q.capacity), sizeof(uint64_t)));
  audio_stream_reset(s, false);
  s->frm_seq = s->pkt_seq = is_remote(s) ? AUDIO_SEQ_NONE : 0;
  if (is_remote(s) && !s->current_net_rcv_quality)
    s->current_net_rcv_quality = net_rcv_analyzer_new();
}

void audio_stream_get_settings(const user_audio_stream *s, audio_stream_settings_t *out) {
  memset(out, 0, sizeof(*out));
  if (s && s->ops && s->ops->settings) s->ops->settings(s->owner, out);
}

// The stream's memory must be zeroed before its first init, because the window pointer is read to
// decide on a cleanup. Unlike a reset, this also clears ssrc_guard and n_arrival_dropped.
void audio_stream_init(user_audio_stream *s, const audio_stream_owner_t *o) {
  if (!s) return;
  // A stream brought up again without its cleanup keeps nothing of before.
  if (s->audio_frames_q.audio_frames) audio_stream_cleanup(s);
  memset(s, 0, sizeof(*s));
  if (o) {
    s->remote = o->remote;
    s->peer_uid = o->peer_uid;
    s->ops = o->ops;
    s->owner = o->owner;
  }
  const rtc_global_priv_cfg_t *cfg = rtc_global_priv_cfg_get();
  const int configured = s->remote ? cfg->audio_rcv_queue_size : cfg->audio_snd_queue_size;
  audio_stream_init_window(s, configured);
  s->ssrc = 0;
  if (!s->remote) audio_stream_init_encoder(s);
}

// Returns 0 without an encoder when the stream has no owner table or the codec is disabled, so
// acm_encoder may be NULL after success. A failed creation ends the process instead of returning
// an error.
int audio_stream_init_encoder(user_audio_stream *s) {
  if (!s || !s->ops) return 0;
  audio_stream_settings_t set;
  audio_stream_get_settings(s, &set);
  const audio_codec_option_t &o = set.codec_opt;
  if (o.audio_codec_type == AUDIO_CODEC_DISABLED) return 0;
  s->acm_encoder = acm_encoder_create(o.audio_codec_type, o.pcm_sample_rate, o.pcm_channel_num);
  if (!s->acm_encoder) {
    RTC_CHECK_LOG("stream->acm_encoder");
    abort();
  }
  return 0;
}

int audio_stream_init_decoder(user_audio_stream *s) {
  if (!s || !s->codec_inst.is_set) return -1;
  // An existing decoder is kept even if codec_inst has changed since, so switching codecs takes
  // destroying the old one first.
  if (s->acm_decoder) return 0;
  const audio_codec_inst_t &row = s->codec_inst.value;
  const audio_codec_type_e kind = audio_get_codec_type_for_decoder(row.packet_type);
  if (kind == AUDIO_CODEC_DISABLED) {
    RTC_LOGE(LM_RCV_AUD, "packet_type=%d not supported to decode\n", (int)row.packet_type);
    if (s->ops && s->ops->on_error)
      s->ops->on_error(s->owner, 200, "codec not supported to decode");
    return -1;
  }
  audio_stream_settings_t set;
  audio_stream_get_settings(s, &set);
  // Opus can be decoded at a rate other than the one it was encoded at, so the owner's PCM rate is
  // used for it. Other codecs, and streams without an owner table, use the rate of the codec row.
  const int rate =
      (kind == AUDIO_CODEC_TYPE_OPUS && s->ops) ? set.codec_opt.pcm_sample_rate : row.sample_rate;
  const int channels = audio_codec_is_downlink_3a(row.packet_type) ? 1 : row.channel_number;
  s->acm_decoder = acm_decoder_create(row.packet_type, rate, channels);
  if (!s->acm_decoder) {
    RTC_LOGE(LM_RCV_AUD, "create acm decoder failed, packet_type=%d\n", (int)row.packet_type);
    return -1;
  }
  return 0;
}

// Call it after the decoder exists and frame_interval is set, since the buffer's frame size comes
// from both. A return of 0 can also mean that the owner wants no jitter buffer, leaving
// audio_jitter as it was.
int audio_stream_init_jitter_buffer(user_audio_stream *s) {
  if (!s || !s->ops) return 0;
  audio_stream_settings_t set;
  audio_stream_get_settings(s, &set);
  if (!set.jitter_buffer) return 0;
  if (!s->acm_decoder) return -1;
  audio_pcm_param_t p{};
  p.sample_rate = (uint32_t)s->acm_decoder->codec_param.sample_rate;
  p.channel_num = (uint16_t)s->acm_decoder->codec_param.channel_num;
  p.duration = s->frame_interval;
  // Samples of all channels in one frame: 48000 Hz, 2 channels and 20 ms give 1920, hence 3840
  // bytes of 16-bit PCM. The 64-bit product is needed because a long interval would overflow 32
  // bits before the division.
  p.sample_cnt = (uint32_t)((uint64_t)p.sample_rate * p.channel_num * s->frame_interval / 1000);
  p.sample_size = 2 * p.sample_cnt;
  s->audio_jitter = audio_jitter_create(&p, set.ai_qos, s->remote ? s->peer_uid : 0);
  if (!s->audio_jitter) {
    RTC_LOGE(LM_RCV_AUD, "create audio jitter failed\n");
    return -1;
  }
  return 0;
}

// Drops the frames and per-stream state but keeps the window's arrays and the codec objects. A
// decoder can only be set up again once codec_inst has been filled anew.
void audio_stream_reset(user_audio_stream *s, bool reset_seq) {
  if (!s) return;
  rtc_audio_frames_t &q = s->audio_frames_q;
  if (is_remote(s) && q.count > 0) RTC_LOGN(LM_RCV_AUD, "reset cnt=%u\n", (unsigned)q.count);
  window_empty(&q);
  net_rcv_analyzer_reset(s->current_net_rcv_quality);
  net_rcv_analyzer_reset(s->old_net_rcv_quality);
  memset(&s->lost_calculator, 0, sizeof(s->lost_calculator));
  memset(&s->jitter_calculator, 0, sizeof(s->jitter_calculator));
  audio_jitter_reset(s->audio_jitter);
  s->snd_seq = 0;
  s->ts_cur = 0;
  if (is_remote(s)) s->ssrc = 0;
  // With AUDIO_SEQ_NONE, the next move forward accepts whatever number it is given as the new
  // expected one. Without reset_seq the old expectation stays in force.
  if (reset_seq) s->frm_seq = s->pkt_seq = AUDIO_SEQ_NONE;
  s->last_to_user_at = 0;
  s->last_to_user_ts = 0;
  s->latest_local_remote_ts_ratio = 0;
  s->last_to_user_seq = AUDIO_SEQ_NONE;
  s->codec_inst.is_set = false;
  s->next_retrans_req_should_at = 0;
  memset(&s->stat, 0, sizeof(s->stat));
  s->codec = 0;
  s->frame_rate = s->frame_interval = 0;
  s->first_pkt_sent = s->first_pkt_recv = false;
  s->ehsnr = 0;
  s->last_received_at = 0;
  s->last_received_ts = 0;
  s->received_seq_max = 0;
  s->ahead_base_set = false;
}

void audio_stream_cleanup(user_audio_stream *s) {
  if (!s) return;
  rtc_audio_frames_t &q = s->audio_frames_q;
  // Must come before the arrays are freed: the payloads are found through the bit map and the
  // slots.
  window_empty(&q);
  kosu_free(q.audio_frames);
  kosu_free(q.tc_pairs);
  kosu_free(q.held);
  // audio_stream_init tests this pointer to see whether a cleanup is due, and inserts are refused
  // while it is NULL.
  q.audio_frames = nullptr;
  q.tc_pairs = nullptr;
  q.held = nullptr;
  q.capacity = 0;
  acm_encoder_destroy(s->acm_encoder);
  s->acm_encoder = nullptr;
  net_rcv_analyzer_del(&s->current_net_rcv_quality);
  net_rcv_analyzer_del(&s->old_net_rcv_quality);
  acm_decoder_destroy(s->acm_decoder);
  s->acm_decoder = nullptr;
  audio_jitter_destory(s->audio_jitter);
  s->audio_jitter = nullptr;
}

audio_packet *audio_frames_q_find_packet(rtc_audio_frames_t *q, uint16_t seq) {
  if (!q || !q->audio_frames || q->count == 0) return nullptr;
  audio_packet *p = slot_of(q, seq);
  // The slot may hold a number one or more laps away: with 150 slots, 10 and 160 share slot 10.
  return slot_held(p) && p->seq == seq ? p : nullptr;
}

audio_packet *audio_stream_find_packet(user_audio_stream *s, uint16_t seq) {
  return s ? audio_frames_q_find_packet(&s->audio_frames_q, seq) : nullptr;
}

audio_packet *audio_frames_q_get_min_seq_packet(rtc_audio_frames_t *q) {
  return q && q->count ? audio_frames_q_find_packet(q, q->min_seq) : nullptr;
}

audio_packet *audio_frames_q_get_max_seq_packet(rtc_audio_frames_t *q) {
  return q && q->count ? audio_frames_q_find_packet(q, q->max_seq) : nullptr;
}

int audio_frames_q_get_min_seq(const rtc_audio_frames_t *q) {
  return q && q->count ? q->min_seq : -1;
}

// Only p's seq is used, and gaps are skipped, so the result may be several numbers further on.
// NULL once p is at or past max_seq.
audio_packet *audio_frames_q_next_packet(rtc_audio_frames_t *q, const audio_packet *p) {
  if (!q || !p || q->count == 0 || !after16(q->max_seq, p->seq)) return nullptr;
  return find_next(q, p->seq);
}

audio_packet *audio_frames_q_prev_packet(rtc_audio_frames_t *q, const audio_packet *p) {
  if (!q || !p || q->count == 0 || !after16(p->seq, q->min_seq)) return nullptr;
  return find_prev(q, p->seq);
}

// Frees the payload, not the struct. It is meant for packets outside the window, as it changes
// neither the slot's bit nor the count.
void audio_packet_delete(audio_packet *p) {
  if (p) free_payload(&p->data);
}

// The payload is taken in every case once both pointers are given. A non-NULL result does not
// prove that this payload was stored: for a duplicate it is the frame already held.
audio_packet *audio_stream_insert_audio_packet2(user_audio_stream *s, audio_packet *pkt) {
  if (!s || !pkt) return nullptr;
  rtc_audio_frames_t &q = s->audio_frames_q;
  if (!q.audio_frames || !q.held || (!pkt->data.values && pkt->data.count == 0)) {
    free_payload(&pkt->data);
    return nullptr;
  }
  const uint16_t seq = pkt->seq;
  if (q.count > 0) {
    // Together these two tests keep max_seq - min_seq below kMaxSpan. With [100, 150] held, 20000
    // is 19900 past the minimum and restarts the window, while 40000 counts as 25686 behind the
    // maximum and is refused.
    if (after16(seq, q.max_seq) && (uint16_t)(seq - q.min_seq) >= kMaxSpan) {
      RTC_LOGW(mod_of(s), "audio window reset, seq %u far from [%u, %u]\n", (unsigned)seq,
               (unsigned)q.min_seq, (unsigned)q.max_seq);
      window_empty(&q);
      s->stat.n_window_resets++;
      // The expected number has to jump along with the window; otherwise the receiver would go on
      // waiting for numbers that were left behind.
      if (is_remote(s) && s->frm_seq != AUDIO_SEQ_NONE) s->frm_seq = seq;
    } else if (!after16(seq, q.max_seq) && (uint16_t)(q.max_seq - seq) >= kMaxSpan) {
      RTC_LOG(mod_of(s), RTC_LOG_WARNING, "Ignore an outdated %s pkt %u\n",
              is_remote(s) ? "in" : "out", (unsigned)seq);
      free_payload(&pkt->data);
      return nullptr;
    }
  }
  audio_packet *slot = slot_of(&q, seq);
  if (q.count > 0 && slot_held(slot)) {
    if (slot->seq == seq) {
      free_payload(&pkt->data);
      return slot;
    }
    // Of two numbers sharing a slot the later one wins: with 150 slots, a late 10 cannot push out
    // 160, but 160 evicts 10.
    if (after16(slot->seq, seq)) {
      RTC_LOG(mod_of(s), RTC_LOG_WARNING, "Ignore an outdated %s pkt %u\n",
              is_remote(s) ? "in" : "out", (unsigned)seq);
      free_payload(&pkt->data);
      return nullptr;
    }
    if (is_remote(s))
      RTC_LOG(LM_RCV_AUD, RTC_LOG_WARNING, "audio queue full, remove old pkt=%u\n",
              (unsigned)slot->seq);
    // Removal moves min_seq and max_seq off the old frame and, on a remote stream, may advance the
    // expected number. It returns early for a frame outside the window, so the slot is freed again
    // here, which is harmless when it is already empty.
    audio_stream_remove_packet(s, slot);
    free_slot(&q, slot);
    s->stat.n_overlapped_frames++;
  }
  // The count is tested afresh because a restart or the eviction above may have emptied the
  // window. The bounds are then stale and must be taken from this frame.
  if (q.count == 0) {
    q.min_seq = q.max_seq = seq;
    q.min_ts = q.max_ts = pkt->sent_ts;
    q.count = 1;
  } else {
    if (after16(q.min_seq, seq)) {
      q.min_seq = seq;
      q.min_ts = pkt->sent_ts;
    }
    if (after16(seq, q.max_seq)) {
      q.max_seq = seq;
      q.max_ts = pkt->sent_ts;
    }
    q.count++;
  }
  slot->ts = pkt->ts;
  slot->sent_ts = pkt->sent_ts;
  slot->queued_ts = pkt->queued_ts;
  slot->codec = pkt->codec;
  slot->seq = seq;
  slot->data = pkt->data;
  mark_held(&q, slot);
  // The slot now owns the buffer. Clearing the caller's copy prevents a double free if the caller
  // deletes its packet afterwards.
  pkt->data.values = nullptr;
  pkt->data.count = pkt->data.allocated = 0;
  if (q.count > q.max_cnt) q.max_cnt = q.count;
  return slot;
}

// p must point into this stream's slot array, since the bit to clear is computed from its address.
int audio_stream_remove_packet(user_audio_stream *s, audio_packet *p) {
  if (!s || !p) return -1;
  rtc_audio_frames_t &q = s->audio_frames_q;
  if (q.count == 0 || after16(q.min_seq, p->seq) || after16(p->seq, q.max_seq)) return -1;
  // Removing a frame beyond the expected one gives up the gap before it: with 100 expected and 105
  // removed, the expectation becomes 106, or later if 106 is held. A frame exactly at the expected
  // number leaves frm_seq unchanged.
  if (is_remote(s) && s->frm_seq != AUDIO_SEQ_NONE && after16(p->seq, (uint16_t)s->frm_seq)) {
    RTC_LOGI(LM_RCV_AUD, "auto fwd due to remove packet, seq %d\n", (int)p->seq);
    audio_stream_frm_seq_auto_forward(s, p);
  }
  const uint16_t seq = p->seq;
  q.count--;
  free_slot(&q, p);
  if (q.count > 0) {
    // Only the loss of an end frame changes the bounds; removing one from the middle leaves them
    // valid. The search starts from the freed number and runs towards the other end.
    if (seq == q.min_seq) {
      audio_packet *n = find_next(&q, seq);
      if (!n) {
        // Cannot happen while the window's order holds; recover rather than abort.
        RTC_LOG_SHORT(RTC_LOG_CRIT, "Next pkt should not be null! Q.min=%u, Q.max=%u, Q.count=%u\n",
                      (unsigned)q.min_seq, (unsigned)q.max_seq, (unsigned)q.count);
        window_empty(&q);
        return 0;
      }
      q.min_seq = n->seq;
      q.min_ts = n->sent_ts;
    }
    if (seq == q.max_seq) {
      audio_packet *pr = find_prev(&q, seq);
      if (!pr) {
        RTC_LOG_SHORT(RTC_LOG_CRIT, "Prev pkt should not be null! Q.min=%u, Q.max=%u, Q.count=%u\n",
                      (unsigned)q.min_seq, (unsigned)q.max_seq, (unsigned)q.count);
        // The result is still 0, as the requested frame is gone, but so are the others; callers
        // must not keep using slots they looked up earlier.
        window_empty(&q);
        return 0;
      }
      q.max_seq = pr->seq;
      q.max_ts = pr->sent_ts;
    }
  }
  return 0;
}

// The expected number only advances; an equal or earlier seq is ignored.
void audio_stream_frm_seq_move_forward(user_audio_stream *s, uint16_t seq) {
  if (!s) return;
  if (s->frm_seq == AUDIO_SEQ_NONE) {
    s->frm_seq = seq;
    return;
  }
  const uint16_t from = (uint16_t)s->frm_seq;
  if (!after16(seq, from)) return;
  rtc_audio_frames_t &q = s->audio_frames_q;
  if (q.tc_pairs) {
    const int span = (uint16_t)(seq - from);
    const int n = span < q.capacity ? span : q.capacity;  // beyond that every pair is covered
    // Pairs are shared by numbers a capacity apart, so a passed number's count would otherwise
    // carry over to a later frame. Moving from 998 to 1002 with 1000 slots clears pairs 998, 999,
    // 0 and 1.
    for (int i = 0; i < n; i++) q.tc_pairs[(uint16_t)(from + i) % (unsigned)q.capacity].n = 0;
  }
  s->frm_seq = seq;
}

// Steps past p and then past each directly following held frame: with 105, 106 and 107 held and p
// at 105, the expected number ends at 108. The frames themselves stay in the window.
void audio_stream_frm_seq_auto_forward(user_audio_stream *s, audio_packet *p) {
  if (!s) return;
  rtc_audio_frames_t &q = s->audio_frames_q;
  // The guard bounds the walk to capacity + 1 steps, enough to pass every slot once.
  for (int guard = 0; p && guard <= q.capacity; guard++) {
    RTC_LOG(LM_RCV_AUD, RTC_LOG_DEBUG, "\t\t auto_forward, expect_seq %d --> %d, max_seq %d\n",
            (int)s->frm_seq, (int)(uint16_t)(p->seq + 1), (int)q.max_seq);
    const uint16_t seq = p->seq;
    audio_stream_frm_seq_move_forward(s, (uint16_t)(seq + 1));
    if (q.count == 0 || after16(seq, q.max_seq)) break;
    p = audio_frames_q_find_packet(&q, (uint16_t)(seq + 1));
  }
}
