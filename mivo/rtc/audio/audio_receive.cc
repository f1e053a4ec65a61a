// audio_receive.cc: a remote user's audio stream from received frame to delivered frame:
// sender and codec changes, the receive counters and analyzers, the frame window, resend
// requests for its gaps, in-order hand-over (decoded or as it came) and the jitter buffer.
#include "audio_receive.h"

#include <string.h>

#include "audio_codec.h"
#include "audio_jitter.h"
#include "audio_mixer.h"
#include "kosu_mm.h"
#include "rtc_log.h"
#include "wev_dek_audio.h"

namespace {

// Takes a remote user's frames from arrival to hand-over. audio_stream_insert checks sender,
// sequence distance and codec, updates the counters and files the frame in the window;
// audio_stream_pull later takes frames out in order, either straight to the owner or through the
// jitter buffer. frm_seq is the next number expected from the network, while last_to_user_seq is
// the last one handed over, and the two move separately. audio_stream_collect_rexfer_seqs looks
// for holes from frm_seq onwards, and audio_stream_calc_freeze_time measures pauses from
// last_to_user_at, which the hand-over path also reads.
constexpr int kPacketsPerTurn = 3;
// Counted from the arrival of the packet behind the gap, not from the moment the gap was noticed.
constexpr kosu_ts_t kOutOfOrderWaitMs = 400;
constexpr uint16_t kHeaderLen = 3;
// Room for decoded PCM per packet: at 48000 Hz mono this is 9600 bytes.
constexpr int kPcmBufferMs = 100;
constexpr int kRexferTriesMax = 8;
constexpr kosu_ts_t kRexferCheckMs = 50;
constexpr uint32_t kFreeze80Ms = 80;
constexpr uint32_t kFreeze200Ms = 200;
constexpr uint32_t kFreezeCapMs = 2000;
// No sender numbers more frames than this beyond the last one handed over, plus one per
// kFrameMinMs since that hand-over (frames are 20 ms or longer; bursts and keep-alives fit).
constexpr uint16_t kFramesAheadSlack = 64;
constexpr kosu_ts_t kFrameMinMs = 5;

// The signed view of the 16-bit difference makes order survive the wrap: 2 minus 65535 is 3, so 2
// comes after 65535. It holds for distances below 32768.
int16_t diff16(uint16_t a, uint16_t b) { return (int16_t)(uint16_t)(a - b); }
bool after16(uint16_t a, uint16_t b) { return diff16(a, b) > 0; }

// A forged far-ahead number would otherwise become the expected one and every real frame
// behind it "early".
bool too_far_ahead(const user_audio_stream *s, uint16_t seq, kosu_ts_t now) {
  if (!s->ahead_base_set || !after16(seq, s->ahead_base_seq)) return false;
  const kosu_ts_t since = now > s->ahead_base_at ? now - s->ahead_base_at : 0;
  return (kosu_ts_t)(uint16_t)(seq - s->ahead_base_seq) > kFramesAheadSlack + since / kFrameMinMs;
}

void set_ahead_base(user_audio_stream *s, uint16_t seq, kosu_ts_t now) {
  s->ahead_base_set = true;
  s->ahead_base_seq = seq;
  s->ahead_base_at = now;
}

void bytes_free(kosu_dynamic_bytes_t *b) {
  // Only a non-zero allocated marks values as owned memory; otherwise the pointer is just
  // forgotten.
  if (b->allocated) kosu_free(b->values);
  b->values = nullptr;
  b->count = b->allocated = 0;
}

// Takes over data: the handler owns it from here, and without a handler it is freed on the spot.
// Callers must not touch data after the call.
void deliver(user_audio_stream *s, audio_data_type_e type, uint16_t sent_ts, void *data, size_t len,
             kosu_ts_t now, const kosu_ts_t *queued) {
  if (s->ops && s->ops->deliver)
    s->ops->deliver(s->owner, s, type, sent_ts, data, len, now, queued);
  else
    kosu_free(data);
}

bool is_aac(uint8_t codec) { return codec >= 66 && codec <= 79; }

// The decoded (or copied) payload of pkt, or NULL when the packet is only consumed.
void *take_payload(user_audio_stream *s, bool decode, audio_packet *pkt, bool gap, size_t *len_out,
                   audio_data_type_e *type_out) {
  uint8_t *payload = static_cast<uint8_t *>(pkt->data.values);
  size_t len = pkt->data.count;
  if (!payload || len < kHeaderLen) return nullptr;
  if (len == kHeaderLen) {
    RTC_LOGW(LM_RCV_AUD,
             "[%u] empty payload, check whether audio profile is (0, 5) on remote peer(0, 1)\n",
             s->peer_uid);
    return nullptr;
  }
  if (is_aac(pkt->codec) && len <= 4) return nullptr;
  // The upper four bits of the third header byte hold the frame count, so 32 is the first value
  // that means two frames.
  if (payload[2] >= 32) {
    RTC_LOGE(LM_RCV_AUD, "[%u] no handler for multi-frame packet, frame cnt:%d\n", s->peer_uid,
             payload[2] >> 4);
    return nullptr;
  }
  if (!decode) {
    const size_t n = len - kHeaderLen;
    void *copy = kosu_malloc(n);
    memcpy(copy, payload + kHeaderLen, n);
    *len_out = n;
    *type_out = audio_codec_to_outer(pkt->codec);
    return copy;
  }
  // The decoder is made on the first packet that needs it, and again after a codec change has
  // removed it.
  if (!s->acm_decoder && audio_stream_init_decoder(s) != 0) {
    RTC_LOG_RATELIMITED(LM_RCV_AUD, RTC_LOG_ERROR, 1000, 5, "[%u] decode audio failed\n",
                        s->peer_uid);
    return nullptr;
  }
  const int rate = s->acm_decoder->codec_param.sample_rate;
  const int channels =
      s->acm_decoder->codec_param.channel_num > 0 ? s->acm_decoder->codec_param.channel_num : 1;
  int cap = rate * channels * 2 * kPcmBufferMs / 1000;
  auto *pcm = static_cast<int16_t *>(kosu_malloc((size_t)cap));
  size_t body_len = len - kHeaderLen;
  audio_downlink_3a_stereo_2_mono_process(payload + kHeaderLen, &body_len, pkt->codec);
  // body_len is read only after the step above, which gets it by pointer and may change it. The
  // decoder takes a 16-bit length, hence the cap.
  int out_len = cap;
  const int r =
      acm_decode(s->acm_decoder, payload + kHeaderLen,
                 (int16_t)(body_len > INT16_MAX ? INT16_MAX : body_len), pcm, &out_len, gap);
  if (r <= 0) {
    RTC_LOG_RATELIMITED(LM_RCV_AUD, RTC_LOG_ERROR, 1000, 5, "[%u] decode failure\n", s->peer_uid);
    kosu_free(pcm);
    return nullptr;
  }
  // r is in bytes, so it is halved to samples and split over the channels: 1920 bytes of mono at
  // 48000 Hz are 960 samples, or 20 ms.
  const uint16_t interval = (uint16_t)((int64_t)(r / 2) / channels * 1000 / rate);
  if (s->frame_interval == 0) {
    s->frame_interval = interval;
    RTC_LOGN(LM_RCV_AUD, "uid=%u audio duration=%u\n", s->peer_uid, (unsigned)interval);
  } else if (s->frame_interval != interval) {
    RTC_LOGE(LM_RCV_AUD, "uid=%u audio interval changed: %u => %u\n", s->peer_uid,
             (unsigned)s->frame_interval, (unsigned)interval);
    s->frame_interval = interval;
    // The jitter buffer counts each push by the duration it was created with, so a new interval
    // would falsify its fill level. It is dropped along with the audio it holds, and
    // push_into_jitter makes another one.
    audio_jitter_destory(s->audio_jitter);
    s->audio_jitter = nullptr;
  }
  *len_out = (size_t)r;
  *type_out = AUDIO_DATA_TYPE_PCM;
  return pcm;
}

// A decoded frame (or, with NULL, a gap) into the stream's jitter buffer, made on first use.
void push_into_jitter(user_audio_stream *s, kosu_ts_t queued_ts, char *pcm, int len) {
  if (!s->audio_jitter && (audio_stream_init_jitter_buffer(s) != 0 || !s->audio_jitter)) {
    RTC_LOGE(LM_RCV_AUD, "init audio jitter buffer failed\n");
    return;
  }
  // The arrival is measured before the push and also when nothing gets stored, as with the NULL of
  // a gap, which audio_jitter_push_frame refuses.
  audio_jitter_statistics(s->audio_jitter, queued_ts);
  audio_jitter_push_frame(s->audio_jitter, pcm, len > 0 ? (uint32_t)len : 0);
}

// Hands over packets in sequence order, a few per call so that a backlog spreads over several
// ticks. It stops at a gap that is still worth waiting for, or at a full jitter buffer, and leaves
// the packet in the queue for a later call.
void pull_queued(user_audio_stream *s, const audio_stream_settings_t &set, kosu_ts_t now) {
  rtc_audio_frames_t *q = &s->audio_frames_q;
  const kosu_ts_t *now_p = &now;
  for (int i = 0; i < kPacketsPerTurn && s->frm_seq != AUDIO_SEQ_NONE && q->count > 0; i++) {
    audio_packet *pkt = audio_frames_q_get_min_seq_packet(q);
    if (!pkt) break;
    bool gap = false;
    if (s->last_to_user_seq != AUDIO_SEQ_NONE && pkt->seq != (uint16_t)(s->last_to_user_seq + 1)) {
      // If 10 was the last number and 12 is the lowest held, 12 waits until it has been here for
      // 400 ms, giving a resend of 11 time to arrive. After that 11 is given up, and the decoder
      // is told of the gap.
      if (now < pkt->queued_ts + kOutOfOrderWaitMs) break;
      RTC_LOGI(LM_RCV_AUD, "[%u] ignore timeout pkt, skip %u => %u\n", s->peer_uid,
               (unsigned)(uint16_t)s->last_to_user_seq, (unsigned)pkt->seq);
      gap = true;
    }
    // This must come before take_payload: once decoded, the packet is consumed, and a full ring
    // would refuse its audio.
    if (set.jitter_buffer && s->audio_jitter && audio_jitter_is_full(s->audio_jitter)) break;
    size_t len = 0;
    audio_data_type_e type = AUDIO_DATA_TYPE_PCM;
    void *data = take_payload(s, set.decode, pkt, gap, &len, &type);
    const uint16_t seq = pkt->seq;
    const uint16_t sent_ts = pkt->sent_ts;
    const kosu_ts_t queued_ts = pkt->queued_ts;
    // The delivered byte count is that of the packet as received, header included, not of the PCM
    // made from it.
    const uint32_t payload_len = pkt->data.count;
    if (data) {
      if (set.jitter_buffer) {
        if (gap) push_into_jitter(s, now, nullptr, 0);
        push_into_jitter(s, queued_ts, static_cast<char *>(data), (int)len);
        // The jitter buffer does not take over data, while deliver in the other branch does, so
        // only this branch frees it.
        kosu_free(data);
      } else {
        deliver(s, type, sent_ts, data, len, now, &queued_ts);
      }
      seq_lost_calculator_update(&s->lost_calculator, seq);
      jitter_calculator_update(&s->jitter_calculator, sent_ts, now_p);
      if (s->last_to_user_at != 0) {
        const uint16_t d = (uint16_t)(sent_ts - s->last_to_user_ts);
        const int ad = (int16_t)d < 0 ? -(int)(int16_t)d : (int)(int16_t)d;
        // Local time over sender time in units of 1/1024: 40 local against 20 at the sender gives
        // 2048, and equal steps give 1024. Equal timestamps also give 1024, which avoids a
        // division by zero.
        s->latest_local_remote_ts_ratio =
            ad == 0 ? 1024 : (uint32_t)(((now - s->last_to_user_at) * 1024) / (kosu_ts_t)ad);
      }
      // This call moves last_to_user_at to now, so it has to follow the ratio above, which needs
      // the earlier value.
      audio_stream_calc_freeze_time(s, now, true, true);
      s->last_to_user_ts = sent_ts;
      s->last_to_user_at = now;
      s->stat.n_frames_to_user++;
      s->stat.n_bytes_to_user += payload_len;
    }
    // Consumed either way: the next packet must not wait for one that will never be handed.
    s->last_to_user_seq = seq;
    // Moving the base with each consumed packet, played or not, keeps the far-ahead limit level
    // with the stream.
    set_ahead_base(s, seq, now);
    // The packet leaves the window before it is deleted, so the queue does not keep a pointer to
    // freed memory.
    audio_stream_remove_packet(s, pkt);
    audio_packet_delete(pkt);
  }
}

void pull_jitter(user_audio_stream *s, const audio_stream_settings_t &set, kosu_ts_t now) {
  if (!set.jitter_buffer) return;
  audio_jitter_t *j = s->audio_jitter;
  if (!j) return;
  // In this mode an empty buffer delivers nothing at all, whereas otherwise the owner gets a frame
  // of silence.
  if (set.ai_qos && audio_jitter_is_empty(j)) return;
  const int size = (int)j->param_out.sample_size;
  if (size <= 0) return;
  char *frame = static_cast<char *>(kosu_malloc((size_t)size));
  if (!frame) {
    RTC_LOGE(LM_RCV_AUD, "[%u] malloc failure, size %d\n", s->peer_uid, size);
    return;
  }
  const int r = audio_jitter_get_frame(j, frame, size);
  // Silence of a filling buffer adds nothing; only real audio marks the tick as mixed.
  if (r != GET_ZERO_FRAME && set.mixer)
    audio_mixer_domix(set.mixer, reinterpret_cast<const int16_t *>(frame), (uint32_t)size / 2,
                      (int)j->param_out.sample_rate);
  // Mixing comes first because deliver gives the frame away. A buffered frame no longer belongs to
  // one packet, so it goes out with a sent time of 0 and no arrival time.
  deliver(s, AUDIO_DATA_TYPE_PCM, 0, frame, (size_t)size, now, nullptr);
  // The first filling of the buffer is not a freeze. After that, a silent tick passes false twice,
  // so it neither books a freeze nor moves last_to_user_at.
  if (audio_jitter_is_started(j)) {
    const bool real = r != GET_ZERO_FRAME;
    audio_stream_calc_freeze_time(s, now, real, real);
  }
}

}  // namespace

extern "C" {

// Returns -1 for a refused frame, otherwise 1 when it was the stream's first and 0 when not, even
// if it is dropped further down. The payload stays in f until it is moved into the packet; the
// returns before that point leave it there.
int audio_stream_insert(user_audio_stream *s, uint16_t ssrc, PAudioFrame *f, bool original,
                        kosu_ts_t now) {
  if (!s || !f) return -1;
  if (f->payload.count == 0) {
    RTC_LOG_RATELIMITED(LM_RCV_AUD, RTC_LOG_ERROR, 1000, 5, "Invalid audio payload\n");
    s->n_arrival_dropped++;
    return -1;
  }
  const uint32_t uid = s->peer_uid;
  // Every frame at debug; at info three a second (50 a second per talking user would be the
  // log's busiest line), the suppressed count on the next line.
#define AUDIO_DATA_LINE \
  "audio_data: uid=%u origin=%d codec=%d seq=%d expect_seq=%u sent_ts=%d len=%d\n"
  if (rtc_log_enabled(LM_RCV_AUD, RTC_LOG_DEBUG))
    RTC_LOG(LM_RCV_AUD, RTC_LOG_DEBUG, AUDIO_DATA_LINE, uid, (int)original, (int)f->codec,
            (int)f->seq, s->frm_seq, (int)f->sent_ts, (int)f->payload.count);
  else
    RTC_LOG_RATELIMITED(LM_RCV_AUD, RTC_LOG_INFO, 1000, 3, AUDIO_DATA_LINE, uid, (int)original,
                        (int)f->codec, (int)f->seq, s->frm_seq, (int)f->sent_ts,
                        (int)f->payload.count);
#undef AUDIO_DATA_LINE
  switch (
      recv_ssrc_check(&s->ssrc_guard, s->ssrc, s->first_pkt_recv, s->last_received_at, ssrc, now)) {
    case RECV_SSRC_SAME:
      break;
    case RECV_SSRC_DROP:
      s->stat.n_foreign_ssrc_dropped++;
      s->n_arrival_dropped++;
      RTC_LOG_RATELIMITED(LM_RCV_AUD, RTC_LOG_INFO, 1000, 3,
                          "[%u] drop a pkt of ssrc %u, ssrc %u still active\n", uid, (unsigned)ssrc,
                          (unsigned)s->ssrc);
      return -1;
    case RECV_SSRC_SWITCH:
      // A v2 frame (ssrc 0) resets a stream as any other ssrc does, and a stream that has
      // frames is reset for the ssrc that follows it: what the window and the expected number
      // hold belongs to the sender before.
      if (s->first_pkt_recv) {
        RTC_LOGW(LM_RCV_AUD, "ssrc changed\n");
        audio_stream_reset(s, true);
      }
      s->ssrc = ssrc;
      break;
  }
  // This has to run before received_seq_max is raised below: one wild number would stretch the
  // range searched for missing frames.
  if (too_far_ahead(s, f->seq, now)) {
    s->stat.n_ahead_dropped++;
    s->n_arrival_dropped++;
    RTC_LOG_RATELIMITED(LM_RCV_AUD, RTC_LOG_INFO, 1000, 3,
                        "[%u] drop a pkt too far ahead, seq %u, last handed over %u\n", uid,
                        (unsigned)f->seq, (unsigned)s->ahead_base_seq);
    return -1;
  }
  if (!s->codec_inst.is_set || s->codec_inst.value.packet_type != f->codec) {
    if (s->codec_inst.is_set) {
      RTC_LOGE(LM_RCV_AUD, "audio codec changed %d => %d\n", (int)s->codec_inst.value.packet_type,
               (int)f->codec);
      // Decoder and buffered PCM belong to the old codec. The ssrc is put back after the reset
      // because the sender itself has not changed.
      acm_decoder_destroy(s->acm_decoder);
      s->acm_decoder = nullptr;
      audio_jitter_destory(s->audio_jitter);
      s->audio_jitter = nullptr;
      const uint32_t keep_ssrc = s->ssrc;
      audio_stream_reset(s, true);
      s->ssrc = keep_ssrc;
    }
    const audio_codec_inst_t *row = audio_codec_inst_get(f->codec);
    if (row) {
      s->codec_inst.value = *row;
      s->codec_inst.is_set = true;
    }
  }
  // The counters from here on include frames that are dropped further down as early or refused by
  // the analyzer; they measure what came over the network.
  s->codec = f->codec;
  const uint32_t len = f->payload.count;
  if (original) {
    s->stat.xfer.n_xfer_origin_bytes += len;
  } else {
    s->stat.xfer.n_xfer_retran_bytes += len;
    s->stat.n_retrans_recv++;
  }
  s->stat.xfer.n_xfer_bytes += len;
  s->stat.n_xfer_frames++;
  if (len > s->stat.pkt_bytes_max) s->stat.pkt_bytes_max = len;
  const bool first = !s->first_pkt_recv;
  if (first) {
    s->first_pkt_recv = true;
    set_ahead_base(s, f->seq, now);
    s->last_received_at = now;
    s->last_received_ts = f->sent_ts;
    s->received_seq_max = f->seq;
    s->ehsnr = 1;
  } else {
    // A resend says nothing about when the sender was last active, and last_received_at feeds the
    // ssrc check, so only originals refresh it.
    if (original) {
      s->last_received_at = now;
      s->last_received_ts = f->sent_ts;
    }
    if (after16(f->seq, s->received_seq_max)) {
      // Grows by the distance the highest number moves, so it counts the numbers spanned: 100
      // first and then 103 gives 4. Late frames leave it alone, and the 16-bit difference carries
      // it over the wrap.
      s->ehsnr += (uint16_t)(f->seq - s->received_seq_max);
      s->received_seq_max = f->seq;
    }
  }
  net_rcv_analyzer_t *old = s->old_net_rcv_quality;
  // Numbers up to the old analyzer's highest still belong to its period, so late frames and
  // resends are credited there. A result of 0 from it drops the frame.
  if (old && old->n_pkts_received > 0 && !after16(f->seq, old->seq_max)) {
    if (net_rcv_analyzer_update(old, f->seq, f->sent_ts, (uint16_t)now, original) == 0) {
      RTC_LOGI(LM_RCV_AUD, "drop pkt, seq %d, n_pkts_received %d, seq_max:%d\n", (int)f->seq,
               (int)old->n_pkts_received, (int)old->seq_max);
      s->n_arrival_dropped++;
      return first;
    }
  } else if (s->current_net_rcv_quality) {
    net_rcv_analyzer_update(s->current_net_rcv_quality, f->seq, f->sent_ts, (uint16_t)now,
                            original);
  }
  audio_packet p;
  memset(&p, 0, sizeof(p));
  p.ts = f->ts;
  p.sent_ts = f->sent_ts;
  p.codec = f->codec;
  p.seq = f->seq;
  p.queued_ts = now;
  // The payload moves into the packet and the frame's array is emptied, so the two never own the
  // same memory. From here on this function must free it on a drop.
  p.data = f->payload;
  kosu_dynamic_array_init(&f->payload);
  // The first frame to reach this point sets where the window starts; lower numbers that come
  // after it count as early.
  if (s->frm_seq == AUDIO_SEQ_NONE) s->frm_seq = p.seq;
  if (after16((uint16_t)s->frm_seq, p.seq)) {
    RTC_LOGI(LM_RCV_AUD, "drop an early pkt, seq %d, expected %d\n", (int)p.seq, (int)s->frm_seq);
    bytes_free(&p.data);
    s->n_arrival_dropped++;
    return first;
  }
  audio_packet *held = audio_stream_insert_audio_packet2(s, &p);
  // Only the expected number moves the window on. Any other frame waits behind the hole, which
  // audio_stream_collect_rexfer_seqs then finds.
  if (held && held->seq == (uint16_t)s->frm_seq) audio_stream_frm_seq_auto_forward(s, held);
  return first;
}

void audio_stream_pull(user_audio_stream *s, kosu_ts_t now) {
  if (!s) return;
  audio_stream_settings_t set;
  audio_stream_get_settings(s, &set);
  // The queue goes first, so a packet decoded in this tick can already count towards the frame the
  // jitter buffer gives out.
  pull_queued(s, set, now);
  pull_jitter(s, set, now);
}

// Fills seqs with the missing numbers to ask for and returns how many; seqs needs room for
// RTC_AUDIO_REXFER_REQ_MAX entries. Calls before next_retrans_req_should_at return 0 at once.
uint16_t audio_stream_collect_rexfer_seqs(user_audio_stream *s, kosu_ts_t rtt, kosu_ts_t now,
                                          uint16_t *seqs) {
  if (!s || !seqs) return 0;
  rtc_audio_frames_t &q = s->audio_frames_q;
  if (s->frm_seq == AUDIO_SEQ_NONE || !q.tc_pairs || now < s->next_retrans_req_should_at) return 0;
  kosu_ts_t next = now + kRexferCheckMs;
  uint16_t n = 0;
  const uint16_t from = (uint16_t)s->frm_seq;
  if (after16(s->received_seq_max, from)) {
    // Only the window's span has timer pairs of its own: a far jump is not walked beyond it.
    uint32_t span = (uint16_t)(s->received_seq_max - from);
    if (span > (uint32_t)q.capacity) span = (uint32_t)q.capacity;
    uint16_t seq = from;
    // The highest number received is left out: from 10 to 13 checks 10, 11 and 12. When the
    // request list fills up the walk ends early, and the holes left over are looked at on the next
    // check, at most 50 ms away.
    for (uint32_t k = 0; k < span && n < RTC_AUDIO_REXFER_REQ_MAX; k++, seq++) {
      if (audio_frames_q_find_packet(&q, seq)) continue;
      rtc_timer_counter_pair_t &p = q.tc_pairs[seq % (unsigned)q.capacity];
      // A new hole is not requested at once but after half a round trip, since the frame may only
      // be out of order.
      if (p.n == 0) {
        p.n = 1;
        p.at = now + rtt / 2;
      } else if (p.n <= kRexferTriesMax && now >= p.at) {
        // Each wait is longer than the one before: at an rtt of 100 the requests are followed by
        // 100, 200 and so on up to 800. n starts at 1, so the eighth request takes it to 9 and the
        // number is given up.
        const kosu_ts_t wait = (kosu_ts_t)p.n * rtt;
        p.at = now + wait;
        p.n++;
        RTC_LOGI(LM_RCV_AUD, "audio rexfer req sent, uid=%u seq=%u n=%d timeout=%d\n", s->peer_uid,
                 (unsigned)seq, p.n, (int)wait);
        seqs[n++] = seq;
      } else if (p.n > kRexferTriesMax) {
        continue;
      }
      // The next check falls on the earliest timer, or after kRexferCheckMs if none is due sooner.
      if (p.at < next) next = p.at;
    }
  }
  if (n > 0) {
    s->stat.n_retrans_req_sent += n;
    RTC_LOGI(LM_RCV_AUD, "check_rexfer: uid=%u expected=%d, received_seq_max=%d\n", s->peer_uid,
             (int)from, (int)s->received_seq_max);
  }
  s->next_retrans_req_should_at = next;
  return n;
}

// Books the pause since the last hand-over as freeze time. added decides whether it is booked, and
// update whether now becomes the new starting point.
void audio_stream_calc_freeze_time(user_audio_stream *s, kosu_ts_t now, bool update, bool added) {
  if (!s) return;
  audio_stream_stat_t *st = &s->stat;
  const uint64_t g = now > s->last_to_user_at ? now - s->last_to_user_at : 0;
  const uint64_t d = now > st->last_freeze_statistic_at ? now - st->last_freeze_statistic_at : 0;
  // A freeze the 2-second entry already counted in part adds only what came after it.
  bool counts = true;
  uint64_t t = g;
  // The pause began before the last statistic was taken. With g 700, d 300 and 400 already
  // counted, only 300 is added and the count stays; with 150 counted, which is not above 200, all
  // 700 and one freeze are added.
  if (g > d) {
    counts = st->freeze_time_2s_cal <= kFreeze200Ms;
    if (!counts) t = d;
  }
  if (t > kFreezeCapMs) t = kFreezeCapMs;
  // Before the first hand-over last_to_user_at is 0 and g would be the whole clock value.
  if (added && s->last_to_user_at != 0) {
    // The class follows the real pause g, not the capped t. A pause of 300 goes into both totals,
    // one of 120 only into the 80 ms total, and one of 80 into neither.
    if (g > kFreeze200Ms) {
      st->freeze_time_200ms += (uint32_t)t;
      st->freeze_time_80ms += (uint32_t)t;
      if (counts) {
        st->freeze_count_200ms++;
        st->freeze_count_80ms++;
      }
    } else if (g > kFreeze80Ms) {
      st->freeze_time_80ms += (uint32_t)t;
      if (counts) st->freeze_count_80ms++;
    }
  }
  RTC_LOGD(LM_PELMO,
           "4freeze_interval=%llu,update=%d,added=%d,real_freeze_time=%llu ,freeze_time=%llu\n",
           (unsigned long long)g, (int)update, (int)added, (unsigned long long)g,
           (unsigned long long)t);
  if (update) s->last_to_user_at = now;
}

}  // extern "C"
