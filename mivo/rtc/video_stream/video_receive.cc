// video_receive.cc: a remote user's video stream from received packet to delivered frame: the
// key-frame wait, the frame queue's expected sequence, retransmission and key-frame requests,
// in-order delivery (FEC-recovered where needed) and the give-up of stale frames.
#include "video_receive.h"

#include <string.h>

#include "kosu_mm.h"
#include "kosu_pkt_pool.h"
#include "rsfec.h"
#include "rtc_log.h"
#include "rtp_packet.h"
#include "video_codec.h"
#include "video_frame.h"
#include "webrtc_video_cache.h"
#include "wev_dek_video.h"

namespace {

// Bit of header.reserved that routes a packet to the WebRTC cache instead of straight to
// video_stream_add_packet.
constexpr uint32_t kReservedRtpStyle = 0x1;
constexpr uint8_t kFlagWantsFeedback = 64;
// The s_flags bit set by video_stream_reset_state and cleared when video_stream_add_packet accepts
// a key-frame packet.
constexpr uint32_t kAwaitingKeyFrame = 0x1;
// Time since the last hand-over after which video_stream_pull gives up a frame that blocks the
// queue.
constexpr kosu_ts_t kVideoStaleMs = 2047;
// A request names at most this many packets.
constexpr uint32_t kRexferReqMax = 64;
constexpr uint8_t kIntraRequest[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0, 0};

// No sender numbers more frames than this beyond the last one handed over, plus one per
// kFrameMinMs since that hand-over.
constexpr kosu_ts_t kFramesAheadSlack = 256;
constexpr kosu_ts_t kFrameMinMs = 4;

// Compares across the 16-bit wrap: 2 is newer than 65534, because the difference is 4. Numbers
// exactly 32768 apart are newer in neither direction.
bool seq_newer(uint16_t a, uint16_t b) { return static_cast<int16_t>(a - b) > 0; }

// kNow may be handed over, kWait stays queued behind a gap, and kNever is discarded.
enum class Order { kNow, kWait, kNever };

// Frame numbers handed over only grow: a number handed over already or an older one never is
// again, nor one further ahead than the sender could have counted (a forged far-away number
// would otherwise hold back every real frame behind it).
Order frame_order(const user_video_stream *s, uint32_t frame_seq, bool key, kosu_ts_t now) {
  // Until a frame has been handed over there is no 32-bit reference, so nothing is refused: a key
  // frame or the 16-bit successor of last_to_user_seq goes now and the rest waits.
  if (!s->to_user_any)
    return key || static_cast<uint16_t>(frame_seq) == static_cast<uint16_t>(s->last_to_user_seq + 1)
               ? Order::kNow
               : Order::kWait;
  // Unsigned subtraction turns an older number into a huge distance: after frame 100, frame 99
  // gives 0xFFFFFFFF and is refused. One second after the hand-over the limit is 256 + 250 = 506
  // frames ahead.
  const uint32_t ahead = frame_seq - s->to_user_frame_seq;
  const kosu_ts_t since = now > s->to_user_frame_at ? now - s->to_user_frame_at : 0;
  if (ahead == 0 || ahead >= 0x80000000u || ahead > kFramesAheadSlack + since / kFrameMinMs)
    return Order::kNever;
  // A key frame may jump over missing frames because it decodes without them. After frame 100, a
  // key frame 105 goes now, while a delta frame 105 waits for 101.
  return ahead == 1 || key ? Order::kNow : Order::kWait;
}

// The thresholds are cumulative: a gap of 550 ms counts in both the 500 ms and the 200 ms figures,
// but not in the 600 ms ones.
void count_freeze(video_stream_stat_t *st, kosu_ts_t gap) {
  const auto g = static_cast<uint32_t>(gap);
  if (gap > 600) {
    st->freeze_count_600ms++;
    st->freeze_time_600ms += g;
  }
  if (gap > 500) {
    st->freeze_count_500ms++;
    st->freeze_time_500ms += g;
  }
  if (gap > 200) {
    st->freeze_count_200ms++;
    st->freeze_time_200ms += g;
  }
}

// The frame leaves the queue before it is deleted, so the queue never points to a deleted frame.
// Callers must not use f afterwards.
void drop_frame(user_video_stream *s, video_frame *f) {
  video_stream_remove_frame(s, f);
  video_stream_delete_frame(s, f);
}

// Delivers what is in order; false when the head frame has to wait.
bool deliver_next(user_video_stream *s, video_frame *f, kosu_ts_t now) {
  // True means the head frame is gone, delivered or dropped, so video_stream_pull can look at the
  // next one.
  const Order order = frame_order(s, f->frame_seq, f->is_key_frame, now);
  if (order == Order::kNever) {
    RTC_LOGI(LM_RCV_VID, "[%u] drop frame %u out of order, last handed over %u\n", s->peer_uid,
             f->frame_seq, s->to_user_frame_seq);
    drop_frame(s, f);
    s->n_frames_dropped++;
    return true;
  }
  // The zero tests matter because a frame with no media count would pass the completeness
  // comparison below as 0 >= 0.
  if (order == Order::kWait || f->n_pkts_received == 0 || f->n_pkts_media == 0) return false;
  video_frame parsed;
  // With all media packets present the FEC packets are not needed, whatever their state.
  if (f->n_pkts_received_media >= f->n_pkts_media) {
    RTC_LOGD(LM_RCV_VID, "direct deliver\n");
    video_frame_parse_payload(f, &parsed);
    video_stream_deliver_frame(s, &parsed, now);
    kosu_free(parsed.pkts);
  } else if (f->n_pkts_received >= f->n_pkts_media) {
    // Some media packets are missing but the total suffices, for example 9 media and 1 FEC packet
    // for a frame of 10.
    RTC_LOGD(LM_RCV_VID, "fec decoded deliver, method %d\n", (int)((f->reserved >> 3) & 7));
    video_frame_parse_payload(f, &parsed);
    video_frame out;
    memset(&out, 0, sizeof(out));
    const int r = FecDecode(&parsed, &out);
    // The parsed array is freed on success and failure alike; out carries a separate array that is
    // freed after delivery.
    kosu_free(parsed.pkts);
    if (r < 1) {
      RTC_LOGE(LM_RCV_VID, "[%u] fec decode failure on frame %u\n", s->peer_uid, f->frame_seq);
      // The frame stays queued, so the caller sees it as blocking and can drop it once it is
      // stale.
      return false;
    }
    video_stream_deliver_frame(s, &out, now);
    kosu_free(out.pkts);
    s->stat.n_fec_recovered_frames++;
  } else {
    return false;
  }
  // This comes last because the parsed packets were built from pointers into this frame's buffers.
  drop_frame(s, f);
  return true;
}

}  // namespace

extern "C" {

// Replaces a borrowed payload with an allocated copy, so it can outlive the receive buffer. True
// also covers the cases with nothing to do: null, empty or already allocated. From 256 bytes up
// the copy comes from the packet pool, below that from kosu_malloc.
bool video_payload_own(kosu_dynamic_bytes_t *b) {
  if (!b || b->allocated || !b->values || !b->count) return true;
  const uint16_t n = b->count;
  void *c = n >= 256 ? kosu_pkt_block(n) : kosu_malloc(n);
  if (!c) {
    // On failure the array is reset, so the borrowed pointer is not kept by mistake.
    kosu_dynamic_array_init(b);
    return false;
  }
  memcpy(c, b->values, n);
  kosu_dynamic_array_init_with(b, c, n);
  return true;
}

void video_stream_send_intra(user_video_stream *s) {
  if (s)
    video_stream_send_feedback(s, VIDEO_FEEDBACK_INTRA_REQUEST, kIntraRequest,
                               sizeof(kIntraRequest), 5);
}

// Puts the stream back into the key-frame wait. It does nothing if the stream is waiting already.
// With pkt_seq unset, video_stream_add_packet skips its sequence checks for the first key-frame
// packet.
void video_stream_reset_state(user_video_stream *s) {
  if (!s || (s->s_flags & 1)) return;
  s->s_flags = 1;
  s->pkt_seq = VIDEO_SEQ_UNSET;
  s->second_rcv_key_frame_seq = -1;
}

// The list is passed to the message by pointer and must stay valid until send returns. The count
// is narrowed to 16 bits; video_stream_ask_resend stays far below that with its limit of 64.
void video_stream_send_rexfer_list(user_video_stream *s, const uint16_t *seqs, uint32_t n,
                                   kosu_ts_t now) {
  if (!s || !s->ops || !s->remote || !seqs || !n) return;
  PVideoRexferReq4 req;
  memset(&req, 0, sizeof(req));
  if (s->ops->ids) s->ops->ids(s->owner, &req.cid, &req.uid);
  req.peer_uid = s->peer_uid;
  kosu_dynamic_array_init_with(&req.seqs, const_cast<uint16_t *>(seqs), static_cast<uint16_t>(n));
  req.req_ms = static_cast<uint32_t>(now);
  req.stream_type = s->stream_id;
  s->ops->send(s->owner, URI_PVideoRexferReq4, &PVideoRexferReq4_struct_type, &req, 0);
}

// Can be called for every packet and every pull, because video_stream_intra_request_due decides
// from the round-trip time and the clock whether a request goes out.
void video_stream_request_key_frame(user_video_stream *s, kosu_ts_t now) {
  if (!s || !s->ops) return;
  const uint32_t rtt = video_stream_rtt_ms(s);
  if (!video_stream_intra_request_due(s, rtt, now)) return;
  video_stream_send_intra(s);
  RTC_LOGI(LM_RCV_VID, "send intra request, dek_rtt %d\n", (int)rtt);
}

// Sends at most one request per call, and none when no sequence number is due.
void video_stream_ask_resend(user_video_stream *s, kosu_ts_t now) {
  if (!s || !s->ops || !s->remote) return;
  uint16_t seqs[kRexferReqMax];
  const uint32_t n =
      video_stream_collect_rexfer_seqs(s, video_stream_rtt_ms(s), now, seqs, kRexferReqMax);
  if (!n) return;
  video_stream_send_rexfer_list(s, seqs, n, now);
  RTC_LOGI(LM_RCV_VID, "rtc send VideoRexferReq: pkt_exp_seq=%u\n", s->pkt_seq);
}

void video_stream_add_packet(user_video_stream *s, PVideoData4 *v, bool is_original, bool is_key,
                             kosu_ts_t now) {
  if (!s || !v) return;
  s->codec = v->header.codec;
  // Runs before the checks below, so packets that are then dropped still reach the bandwidth
  // estimate.
  video_stream_send_bandwidth_est(s, v, is_original, &now);
  const uint16_t seq = v->common.seq;
  // This check precedes the key-frame wait, so a late packet of an old key frame cannot end the
  // wait.
  if (frame_order(s, v->header.frame_seq, is_key, now) == Order::kNever) {
    RTC_LOGI(LM_RCV_VID, "drop a pkt out of order, frame_seq %u, seq %d, last handed over %u\n",
             v->header.frame_seq, seq, s->to_user_frame_seq);
    return;
  }
  // While waiting, delta packets are discarded and only prompt a key-frame request. Any packet of
  // a key frame ends the wait; it need not be the first of its frame.
  if (s->s_flags & 1) {
    if (!is_key) {
      video_stream_request_key_frame(s, now);
      return;
    }
    s->s_flags &= ~1u;
    s->first_rcv_key_frame_seq = static_cast<int>(v->header.frame_seq);
    RTC_LOGN(LM_RCV_VID, "Video stream %u.%u, received key frame at %llu\n", s->peer_uid,
             s->stream_id, static_cast<unsigned long long>(now));
  }
  if (s->pkt_seq != VIDEO_SEQ_UNSET) {
    const auto expected = static_cast<uint16_t>(s->pkt_seq);
    // Everything before the expected number has been received or given up, so an older packet is
    // not queued again.
    if (seq_newer(expected, seq)) {
      RTC_LOGI(LM_RCV_VID, "drop an early pkt, frame_seq %d, seq %d, expected %d\n",
               static_cast<int>(v->header.frame_seq), seq, expected);
      return;
    }
    // A delta packet beyond the expected number shows a gap: with 100 expected, 103 is stored and
    // a resend is requested. Key-frame packets skip this branch, as a key frame does not depend on
    // what is missing before it.
    if (!is_key && seq_newer(seq, expected)) {
      video_stream_insert_video_packet(s, v, 0, &now);
      RTC_LOGI(LM_RCV_VID, "seq jump, seq %d, expected %d\n", seq, expected);
      video_stream_ask_resend(s, now);
      return;
    }
  }
  video_frame *f = video_stream_insert_video_packet(s, v, 0, &now);
  // When the packet yields no frame, the expected number moves past it, unless a queued frame
  // already covers the next number.
  if (!f) {
    const auto next = static_cast<uint16_t>(seq + 1);
    if (!video_stream_find_frame_by_pkt_seq(s, next)) video_stream_pkt_seq_move_forward(s, next);
    return;
  }
  // Only the packet that was expected moves the number on; the scan resumes at the subseq after
  // it, so packets that arrived earlier can be passed too.
  if (s->pkt_seq == seq) {
    RTC_LOGI(LM_RCV_VID, "auto fwd due to seq match, received %d, media %d, fec %d\n",
             f->n_pkts_received, f->n_pkts_media, f->n_pkts_fec);
    video_stream_pkt_seq_auto_forward(s, f, static_cast<uint16_t>(v->header.subseq + 1));
  }
  // The same two conditions under which deliver_next can deliver: all media packets, or enough
  // packets with FEC. The frame stays in the queue here and is delivered by video_stream_pull.
  const bool ready = f->n_pkts_received_media >= f->n_pkts_media ||
                     (f->n_pkts_fec && f->n_pkts_received >= f->n_pkts_media);
  if (ready && s->ops && s->remote && s->ops->frame_ready) s->ops->frame_ready(s->owner, s, now);
}

// Returns 1 for the first packet accepted on the stream, 0 for later ones and -1 for a rejected
// one. The payload and SSRC checks come first, so rejected packets do not touch the statistics or
// the sequence state.
int video_receive_insert(user_video_stream *s, PVideoData4 *v, bool is_original, kosu_ts_t now) {
  if (!s || !v) return -1;
  const auto *b = static_cast<const uint8_t *>(v->payload.values);
  // 12 bytes is the fixed RTP header; the SSRC read below reaches up to b[11].
  if (!b || v->payload.count < 12) {
    RTC_LOGE(LM_RCV_VID, "Invalid video4 payload\n");
    return -1;
  }
  const uint8_t pt = b[1] & 0x7f;
  if (!payload_video_is_original(pt) && !payload_video_is_redundant(pt)) {
    RTC_LOGE(LM_RCV_VID, "Invalid payload type %d\n", pt);
    return -1;
  }
  // The SSRC is big-endian in bytes 8 to 11, so 00 00 12 34 gives 0x1234. The cast keeps the shift
  // of the top byte out of signed arithmetic.
  const uint32_t ssrc = static_cast<uint32_t>(b[8]) << 24 | b[9] << 16 | b[10] << 8 | b[11];
  switch (recv_ssrc_check(&s->ssrc_guard, s->ssrc, s->last_received_at != 0, s->last_received_at,
                          ssrc, now)) {
    case RECV_SSRC_SAME:
      break;
    case RECV_SSRC_DROP:
      RTC_LOG_RATELIMITED(LM_RCV_VID, RTC_LOG_INFO, 1000, 3,
                          "[%u] drop a pkt of ssrc %u, ssrc %u still active\n", s->peer_uid, ssrc,
                          s->ssrc);
      return -1;
    // A new SSRC means a new numbering, so the old state is reset first. The very first SSRC is
    // only recorded.
    case RECV_SSRC_SWITCH:
      if (s->ssrc) video_stream_reset(s, true);
      s->ssrc = ssrc;
      break;
  }
  video_stream_stat_t &st = s->stat;
  // Original bytes are split into media and FEC, retransmitted ones are counted on their own, and
  // n_xfer_bytes includes both.
  if (is_original) {
    st.n_xfer_origin_bytes += v->payload.count;
    if (payload_video_is_redundant(pt))
      st.n_xfer_origin_fec_bytes += v->payload.count;
    else
      st.n_xfer_origin_med_bytes += v->payload.count;
  } else {
    st.n_retrans_recv++;
    st.n_xfer_retran_bytes += v->payload.count;
  }
  st.n_xfer_bytes += v->payload.count;
  if (v->payload.count > st.pkt_bytes_max) st.pkt_bytes_max = v->payload.count;
  if (v->header.n_pkts > st.frame_pkt_num_max) st.frame_pkt_num_max = v->header.n_pkts;
  // Kept in a local because first_pkt_recv is set right away, while the returns below still need
  // the answer.
  const bool first = !s->first_pkt_recv;
  if (first) {
    s->first_pkt_recv = true;
    s->ehsnr = 1;
    s->received_seq_max = v->common.seq;
  } else if (seq_newer(v->common.seq, s->received_seq_max)) {
    // ehsnr grows by the 16-bit distance, so it keeps counting over a wrap: going from 65534 to 1
    // adds 3. Lost packets are included, and late ones leave it unchanged.
    s->ehsnr += static_cast<uint16_t>(v->common.seq - s->received_seq_max);
    s->received_seq_max = v->common.seq;
  }
  // Retransmissions do not refresh these times, so the SSRC check above judges activity by
  // original packets alone.
  if (is_original) {
    s->last_received_at = now;
    s->last_received_ts = v->common.sent_ts;
  }
  // A packet the old window already holds (a late duplicate) goes no further.
  const net_rcv_analyzer_t *old = s->old_net_rcv_quality;
  const auto arrive = static_cast<uint16_t>(now);
  // Packets up to the old window's highest number are booked there, newer ones in the current
  // window. If the old window ends at 500, packet 498 goes to the old one and 501 to the current
  // one.
  if (old && old->n_pkts_received > 0 && !seq_newer(v->common.seq, old->seq_max)) {
    if (!net_rcv_analyzer_update(s->old_net_rcv_quality, v->common.seq, v->common.sent_ts, arrive,
                                 is_original))
      return first ? 1 : 0;
  } else if (s->current_net_rcv_quality) {
    net_rcv_analyzer_update(s->current_net_rcv_quality, v->common.seq, v->common.sent_ts, arrive,
                            is_original);
  }
  if (v->header.flags & kFlagWantsFeedback) s->want_feedback = 1;
  if (v->header.reserved & kReservedRtpStyle) {
    s->is_webrtc = 1;
    // The cache is created on the first packet that needs it. If that fails, the packet goes no
    // further and the next one tries again.
    if (!s->video_cache_q) s->video_cache_q = webrtc_video_cache_create(s);
    if (s->video_cache_q) webrtc_video_cache_process(s->video_cache_q, v, !is_original, &now);
    return first ? 1 : 0;
  }
  // Video types below 16 are treated as key frames.
  video_stream_add_packet(s, v, is_original, v->header.video_type < 16, now);
  return first ? 1 : 0;
}

// Hands over as many head frames as possible, then decides whether the frame that stopped it has
// blocked the queue for too long.
void video_stream_pull(user_video_stream *s, kosu_ts_t now) {
  if (!s) return;
  if (s->s_flags & kAwaitingKeyFrame) video_stream_request_key_frame(s, now);
  video_frame *blocked = nullptr;
  // Each successful pass removes one frame; the guard bounds the work to the number of queue
  // slots.
  for (int guard = 0; guard < VIDEO_FRAMES_Q_SLOTS; guard++) {
    video_frame *f = video_frames_q_get_min_seq_frame(&s->video_frames_q);
    if (!f) break;
    if (!deliver_next(s, f, now)) {
      blocked = f;
      break;
    }
  }
  video_stream_check_send_goodbad_pic(s, &now);
  // Giving up needs a blocking frame, a stream not waiting for a key frame, and more than 2047 ms
  // since the last hand-over: after one at 10000, the first possible time is 12048.
  if (!blocked || (s->s_flags & kAwaitingKeyFrame) || now <= s->last_to_user_at + kVideoStaleMs)
    return;
  const uint32_t rtt = video_stream_rtt_ms(s);
  RTC_LOGI(LM_RCV_VID, "[%u] skip frames, elapsed %llu, rtt %d\n", s->peer_uid,
           (unsigned long long)(now - s->last_to_user_at), rtt < 20 ? 20 : (int)rtt);
  // The blocking frame goes, then everything up to the next key frame.
  drop_frame(s, blocked);
  s->n_frames_dropped++;
  bool key_left = false;
  // Delta frames behind the dropped one depend on it, so they go as well. A key frame ends the
  // loop and stays queued for a later pull.
  for (int guard = 0; guard < VIDEO_FRAMES_Q_SLOTS; guard++) {
    video_frame *f = video_frames_q_get_min_seq_frame(&s->video_frames_q);
    if (!f) break;
    if (f->is_key_frame) {
      key_left = true;
      break;
    }
    RTC_LOGI(LM_RCV_VID, "[%u] timeout incomplete frame, frame_seq %u\n", s->peer_uid,
             f->frame_seq);
    drop_frame(s, f);
    s->n_frames_dropped++;
  }
  // Without a key frame in the queue there is nothing to restart from, so the sender is asked for
  // one.
  if (!key_left) {
    RTC_LOGI(LM_RCV_VID, "[%u] flush queue, but no key frame found\n", s->peer_uid);
    video_stream_request_key_frame(s, now);
  }
}

// Besides counting, this records the last hand-over that frame_order and the stale check rely on,
// so it has to run for every frame given to the user.
void video_stream_frame_stat(user_video_stream *stream, const struct video_frame *frame,
                             size_t size, kosu_ts_t now) {
  if (!stream || !frame) return;
  video_stream_stat_t *st = &stream->stat;
  st->n_frames_to_user++;
  st->n_xfer_frames++;
  st->n_bytes_to_user += static_cast<uint32_t>(size);
  if (frame->is_key_frame) st->n_k_frames_to_user++;
  // The first frame has no predecessor, so it yields neither a ratio nor a freeze.
  if (stream->last_to_user_at != 0) {
    const kosu_ts_t elapsed = now >= stream->last_to_user_at ? now - stream->last_to_user_at : 0;
    // Equal timestamps would divide by zero below, so the ratio is set to 1024, which stands for
    // 1.0.
    if (frame->ts == stream->last_to_user_ts) {
      stream->latest_local_remote_ts_ratio = 1024;
    } else {
      const int diff = static_cast<int>(frame->ts) - static_cast<int>(stream->last_to_user_ts);
      const auto adiff = static_cast<uint64_t>(diff < 0 ? -diff : diff);
      // Local time over sender time in units of 1/1024: 50 ms elapsed for a timestamp step of 40
      // gives 1280, so frames come out slower than they were stamped.
      stream->latest_local_remote_ts_ratio = static_cast<uint32_t>(elapsed * 1024 / adiff);
    }
    count_freeze(st, elapsed);
  }
  stream->last_to_user_seq = static_cast<uint16_t>(frame->frame_seq);
  stream->to_user_any = true;
  stream->to_user_frame_seq = frame->frame_seq;
  stream->to_user_frame_at = now;
  stream->last_to_user_at = now;
  stream->last_to_user_ts = frame->ts;
}

void video_stream_deliver_frame(user_video_stream *stream, struct video_frame *frame,
                                kosu_ts_t now) {
  if (!stream || !frame) return;
  RTC_LOGI(LM_RCV_VID, "deliver frame_seq=%d, idr=%d, n_total=%d, n_media=%d\n",
           static_cast<int>(frame->frame_seq), frame->is_key_frame, frame->n_pkts_total,
           frame->n_pkts_media);
  video_stream_send_goodbad_pic(stream, frame, true, &now);
  PACKETIZER_TYPE kind = PACKETIZER_TYPE_GENERIC;
  // Streams below protocol version 10, and codecs other than H.264 and H.265, are joined as
  // generic payloads.
  if (frame->protocol_version >= 10) {
    if (frame->codec == VIDEO_TYPE_H265)
      kind = PACKETIZER_TYPE_H265;
    else if (frame->codec == VIDEO_TYPE_H264)
      kind = PACKETIZER_TYPE_H264;
  }
  size_t size = 0;
  uint8_t *data = video_frame_regroup_pkts(frame, kind, &size);
  // Returning here skips video_stream_frame_stat, so the last handed-over number does not move.
  if (!data) {
    RTC_LOGE(LM_RCV_VID, "regroup_video_frame_data failed.\n");
    return;
  }
  // A codec with no public type is delivered as VIDEO_DATA_TYPE_UNKNOWN (254).
  const auto codec = static_cast<video_data_type_e>(
      video_codec_to_outer(static_cast<VIDEO_PACKET_TYPE>(frame->codec)));
  // The state is updated before the callback, so the owner already sees this frame as handed over.
  video_stream_frame_stat(stream, frame, size, now);
  // The buffer passes to the deliver callback and is not touched here again; without a callback it
  // is freed.
  if (stream->ops && stream->ops->deliver)
    stream->ops->deliver(stream->owner, stream, frame, codec, data, size, now);
  else
    kosu_free(data);
}

}  // extern "C"
