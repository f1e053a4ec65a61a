// rsfec.cc: the service's FEC generator (FEC packets of a sent frame), the decoder of a
// received one, the FEC packet count of a ratio and the per-stream FEC ratio record.
#include "rsfec.h"

#include <string.h>

#include "kosu_mm.h"
#include "rtc_log.h"

namespace {

// Ties the Reed-Solomon codec to RTP frames, with one process-wide generator for sending and one
// decoder for receiving. FecEncode turns the media packets of a frame into equal-length rows, has
// parity rows computed behind them and wraps each parity row in an RTP header of its own.
// FecDecodePackets picks enough received packets to solve for the lost ones and hands back the
// media packets in order. Both use scratch rows that the next frame overwrites, and both need
// FecInit first. The fec_ratio functions choose how many media packets share one FEC packet, so a
// larger ratio means less FEC and 0 means none.
constexpr size_t kRtpPacketMax = 1472;

struct RsfecEncoder {
  // Media rows sit at 0..k-1 and parity rows at k..k+m-1. Each is allocated on first use and
  // reused by later frames until FecFinish.
  uint8_t *fec_output_buffer_[RSFEC_MAX_PACKETS];
  RsfecCodec rsfec_codec_;
};

struct RsFecGenerator {
  RsfecEncoder fec_encoder_;
  // Marker bit of the packet added last, so after a whole frame it tells whether the frame's end
  // was seen.
  bool got_last_;
  uint32_t fec_pkg_num_;
  uint32_t packet_num_;
  // Longest row of the frame so far, which becomes the length of every parity row.
  uint32_t fec_encode_len_;
};

struct RsfecDecoder {
  // One block of RSFEC_MAX_PACKETS rows, allocated by the first decode and kept until FecFinish.
  uint8_t (*fecdec_buf_)[RSFEC_ROW_LEN];
  RsfecCodec rsfec_codec_;
};

// Service thread only: created by FecInit, freed by FecFinish.
RsFecGenerator *g_generator;
RsfecDecoder *g_decoder;

// These types drop the first payload byte from the protected row and carry a two-byte prefix in
// their FEC packets; the others protect the payload length instead.
bool is_generic_pt(uint8_t pt) {
  return pt == RTP_PT_GENERIC_JPEG || pt == RTP_PT_GENERIC || pt == RTP_PT_GENERIC_H264;
}

uint8_t *GetPacketStoreBuffer(RsfecEncoder *e, uint32_t row) {
  if (!e->fec_output_buffer_[row])
    e->fec_output_buffer_[row] = static_cast<uint8_t *>(kosu_calloc(1, RSFEC_ROW_LEN));
  return e->fec_output_buffer_[row];
}

// Stores media packet `index` (RTP header of hl bytes in front) as its row; false when the
// row would not fit.
bool AddRtpPacketAndGenerateFec(RsFecGenerator *g, const kosu_dynamic_bytes_t &pkt, uint32_t index,
                                uint32_t k, size_t hl, bool generic) {
  const auto *b = static_cast<const uint8_t *>(pkt.values);
  // The subtraction below is unsigned, so a packet shorter than its header must be turned away
  // first.
  if (!b || pkt.count < hl + (generic ? 1 : 0)) return false;
  size_t payload = pkt.count - hl;
  // A generic payload of 1000 bytes gives a row of 999. Otherwise the row is 1002 bytes, starting
  // with the length 0x03E8 stored as E8 03, so that a rebuilt packet can be cut to its true size.
  size_t row_len = generic ? payload - 1 : payload + 2;
  if (row_len > RSFEC_ROW_LEN) return false;
  uint8_t *row = GetPacketStoreBuffer(&g->fec_encoder_, index);
  if (!row) return false;
  // Rows outlive frames and parity covers the longest row, so the tail must be zero. The decoder
  // pads its short rows the same way, and stale bytes here would spoil recovery.
  memset(row, 0, RSFEC_ROW_LEN);
  if (generic) {
    memcpy(row, b + hl + 1, row_len);
  } else {
    row[0] = (uint8_t)(payload & 0xff);
    row[1] = (uint8_t)(payload >> 8);
    memcpy(row + 2, b + hl, payload);
  }
  if (index == 0) g->packet_num_ = k;
  g->got_last_ = (b[1] & 0x80) != 0;
  if (row_len > g->fec_encode_len_) g->fec_encode_len_ = (uint32_t)row_len;
  return true;
}

void generator_reset(RsFecGenerator *g) {
  g->got_last_ = false;
  g->fec_pkg_num_ = g->packet_num_ = g->fec_encode_len_ = 0;
}

// The m parity rows (fec_encode_len_ bytes each) in rows k..k+m-1; false without them.
bool GetFecPacketsPayload(RsFecGenerator *g, uint32_t m) {
  uint32_t k = g->packet_num_;
  // Parity is made only for a complete frame whose last packet had the marker bit, and only when
  // all rows fit the codec's 255 positions.
  bool ok = m >= 1 && m <= RSFEC_MAX_PACKETS && g->got_last_ && k >= 1 &&
            k + m <= RSFEC_MAX_PACKETS && g->fec_encode_len_ <= RSFEC_ROW_LEN;
  const uint8_t *data[RSFEC_MAX_PACKETS];
  uint8_t *parity[RSFEC_MAX_PACKETS];
  for (uint32_t j = 0; ok && j < k; j++) ok = (data[j] = g->fec_encoder_.fec_output_buffer_[j]);
  for (uint32_t i = 0; ok && i < m; i++)
    ok = (parity[i] = GetPacketStoreBuffer(&g->fec_encoder_, k + i));
  if (ok)
    ok = rsfec_encode(&g->fec_encoder_.rsfec_codec_, k, m, data, parity, g->fec_encode_len_) == 0;
  g->fec_pkg_num_ = ok ? m : 0;
  return ok;
}

}  // namespace

extern "C" {

// Splits n into groups no larger than limit and counts one FEC packet per started r in each: r =
// 3, n = 10 gives one group and 4 packets. With r = 100 and n = 201, limit is 200, so two groups
// of 100 give 2 packets. The result is 0 when media and FEC together exceed 255, as for r = 3, n =
// 200 (68 FEC packets). Ratios above 253 would make 254 / (r + 1) zero.
uint32_t fec_num_cal(uint32_t r, uint32_t n) {
  if (r == 0 || r > 253 || n == 0) return 0;
  uint32_t limit = r * (254 / (r + 1));
  uint32_t groups = 1;
  while (n / groups + n % groups > limit) groups++;
  uint32_t fec = groups * ((n / groups + r - 1) / r);
  return n + fec > RSFEC_MAX_PACKETS ? 0 : fec;
}

uint8_t fec_payload_type(uint8_t media_pt) {
  switch (media_pt) {
    case RTP_PT_H265:
      return 47;
    case RTP_PT_GENERIC_JPEG:
      return 55;
    case RTP_PT_GENERIC:
      return 43;
    case RTP_PT_GENERIC_H264:
      return 44;
    default:
      return 45;
  }
}

// Generator and decoder are allocated independently. If one fails it stays null, and then
// FecEncode sends media only or FecDecodePackets returns -1. A repeated call keeps what exists.
void FecInit(void) {
  RTC_LOGN(LM_FEC, "Fec Init\n");
  if (!g_generator) {
    g_generator = static_cast<RsFecGenerator *>(kosu_calloc(1, sizeof(RsFecGenerator)));
    if (!g_generator) {
      RTC_LOGE(LM_FEC, "Malloc failed\n");
    } else {
      InitRsfecCodec(&g_generator->fec_encoder_.rsfec_codec_);
    }
  }
  if (!g_decoder) {
    g_decoder = static_cast<RsfecDecoder *>(kosu_calloc(1, sizeof(RsfecDecoder)));
    if (!g_decoder) {
      RTC_LOGE(LM_FEC, "Malloc failed\n");
    } else {
      InitRsfecCodec(&g_decoder->rsfec_codec_);
    }
  }
}

void FecFinish(void) {
  RTC_LOGN(LM_FEC, "Fec Finish\n");
  if (g_generator) {
    // Iterates by reference so that the stored pointers themselves are cleared.
    for (uint8_t *&row : g_generator->fec_encoder_.fec_output_buffer_) {
      kosu_free(row);
      row = nullptr;
    }
    ReleaseRsfecCodec(&g_generator->fec_encoder_.rsfec_codec_);
    kosu_free(g_generator);
    g_generator = nullptr;
  }
  if (g_decoder) {
    kosu_free(g_decoder->fecdec_buf_);
    ReleaseRsfecCodec(&g_decoder->rsfec_codec_);
    kosu_free(g_decoder);
    g_decoder = nullptr;
  }
}

int FecEncode(rtp_sender_status_t *sender, uint8_t ratio, kosu_dynamic_bytes_t **p_bytes,
              uint32_t *p_count, fec_info_t *fec_info, RtpPacket_t *tmpl) {
  if (!sender || !p_bytes || !*p_bytes || !p_count || *p_count == 0 || !tmpl) {
    RTC_LOGE(LM_FEC, "param error.\n");
    return -1;
  }
  RsFecGenerator *g = g_generator;
  const uint32_t k = *p_count;
  const uint32_t m = fec_num_cal(ratio, k);
  // From here on, every path that cannot produce FEC returns 0 and leaves the caller's array and
  // count as they were.
  if (m == 0 || !g) return 0;
  const size_t hl = tmpl->payload_offset_;
  const bool generic = is_generic_pt(tmpl->payload_type_);
  kosu_dynamic_bytes_t *media = *p_bytes;
  generator_reset(g);
  bool ok = true;
  for (uint32_t j = 0; ok && j < k; j++)
    ok = AddRtpPacketAndGenerateFec(g, media[j], j, k, hl, generic);
  const size_t prefix = generic ? 2 : 0;
  // A parity row is as long as the longest media row, and header and prefix come on top: 12 + 2 +
  // 1000 makes 1014 bytes. The sum is checked before any packet is allocated.
  if (ok && hl + prefix + g->fec_encode_len_ > kRtpPacketMax) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Check failed!\n");
    ok = false;
  }
  if (!ok || !GetFecPacketsPayload(g, m)) {
    // The frame goes out with its media packets only.
    generator_reset(g);
    return 0;
  }
  const uint32_t len = g->fec_encode_len_;
  auto *all = static_cast<kosu_dynamic_bytes_t *>(kosu_calloc(k + m, sizeof(kosu_dynamic_bytes_t)));
  if (!all) {
    generator_reset(g);
    return 0;
  }
  // Copies the descriptors, not the payloads, so both arrays refer to the same media buffers until
  // one array is freed.
  memcpy(all, media, k * sizeof(kosu_dynamic_bytes_t));
  RtpPacket_t fec_hdr;
  // Takes the template's fields and just the hl header bytes in use; the rest of fec_hdr.buffer
  // stays unset and is not read.
  memcpy(&fec_hdr, tmpl, offsetof(RtpPacket_t, buffer) + hl);
  SetPayloadType(&fec_hdr, fec_payload_type(tmpl->payload_type_));
  SetMarker(&fec_hdr, 1);
  uint32_t built = 0;
  for (uint32_t i = 0; i < m; i++) {
    size_t total = hl + prefix + len;
    auto *b = static_cast<uint8_t *>(kosu_malloc(total));
    if (!b) break;
    // Numbers are drawn from the stream's own counter, after the allocation succeeded, so built
    // equals the count of numbers used.
    SetSequenceNumber(&fec_hdr, sender->m_counter.packet_seq_++);
    memcpy(b, fec_hdr.buffer, hl);
    if (generic) {
      b[hl] = (uint8_t)m;
      b[hl + 1] = 0x01;
    }
    memcpy(b + hl + prefix, g->fec_encoder_.fec_output_buffer_[k + i], len);
    all[k + i].values = b;
    all[k + i].count = all[k + i].allocated = (uint16_t)total;
    built++;
  }
  generator_reset(g);
  // All or nothing: a partial set is freed and its sequence numbers are given back, modulo 2^16,
  // so that the stream shows no gap.
  if (built != m) {
    for (uint32_t i = 0; i < built; i++) kosu_free(all[k + i].values);
    sender->m_counter.packet_seq_ = (uint16_t)(sender->m_counter.packet_seq_ - built);
    kosu_free(all);
    return 0;
  }
  // Frees the old descriptor array only; the media buffers now belong to the new one.
  kosu_free(media);
  *p_bytes = all;
  *p_count = k + m;
  if (fec_info) {
    fec_info->fec_method = kRsfec;
    fec_info->med_pkt_num = k;
    fec_info->fec_pkt_num = m;
    fec_info->all_pkt_num = k + m;
  }
  return 0;
}

void fec_ratio_init(fec_ratio_t *ratio, on_bw_changed cb, void *ctx) {
  if (!ratio) return;
  ratio->actual_ratio = ratio->target_ratio = 0;
  ratio->on_bw_changed_cb = cb;
  ratio->oru_cb_context = ctx;
}

// Loss of 4 to 15 percent asks for one FEC packet per 3 media packets, 16 to 25 for one per 2, and
// more for one per media packet.
uint8_t fec_ratio_cal_target_native(uint8_t percent_lost) {
  if (percent_lost < 4) return 0;
  if (percent_lost <= 15) return 3;
  if (percent_lost <= 25) return 2;
  return 1;
}

uint8_t fec_ratio_cal_actual(fec_ratio_t *fr, uint32_t fec_room) {
  if (!fr || fr->target_ratio == 0) return 0;
  if (fec_room == 0) {
    RTC_LOGD(LM_FEC, "no room for fec\n");
    return 0;
  }
  // Smallest ratio whose FEC share, 1 / (ratio + 1) of all packets, stays within fec_room percent:
  // 25 gives 3 (one packet in four) and 20 gives 4. The larger of this and the target wins, so a
  // tight room can only reduce FEC.
  uint32_t limit = 99 / fec_room;
  RTC_LOGD(LM_FEC, "target_ratio %u limit_ratio=%u fec_room %u\n", fr->target_ratio, limit,
           fec_room);
  return (uint8_t)(fr->target_ratio > limit ? fr->target_ratio : limit);
}

void fec_ratio_update(fec_ratio_t *fr, uint8_t r) {
  if (!fr) return;
  RTC_LOGN(LM_FEC, "update fec_ratio %u => %u\n", fr->actual_ratio, r);
  fr->actual_ratio = r;
}

int FecDecodePackets(const kosu_dynamic_bytes_t *pkts, uint32_t total, uint32_t fec, uint32_t k,
                     bool generic, uint32_t frame_seq, kosu_dynamic_bytes_t **out) {
  if (!pkts || !out) return -1;
  RsfecDecoder *d = g_decoder;
  if (fec >= total || total > RSFEC_MAX_PACKETS || k == 0 || !d) {
    RTC_LOGE(LM_FEC, "FEC decode error step:%d seq:%d\n", -1, static_cast<int>(frame_seq));
    return -1;
  }
  if (!d->fecdec_buf_) {
    d->fecdec_buf_ =
        static_cast<uint8_t(*)[RSFEC_ROW_LEN]>(kosu_calloc(RSFEC_MAX_PACKETS, RSFEC_ROW_LEN));
    if (!d->fecdec_buf_) return -1;
  }
  RsfecDecoderPacket in[RSFEC_MAX_PACKETS];
  RsfecDecoderPacket rebuilt[RSFEC_MAX_PACKETS];
  uint32_t n = 0, n_media = 0, max_size = 0;
  // Stops at k packets, which is all the solver needs. Media positions come first, so FEC packets
  // merely fill the places of lost media.
  for (uint32_t i = 0; i < total && n < k; i++) {
    const kosu_dynamic_bytes_t &p = pkts[i];
    if (!p.values) continue;
    in[n++] = {static_cast<const uint8_t *>(p.values), p.count, i};
    if (i < k) n_media++;
    if (p.count > max_size) max_size = p.count;
  }
  RTC_LOGI(LM_FEC, "fec_decode: recv:%u+%u/%u+%u/%u\n", n_media, n - n_media, k, fec, total);
  // A non-generic media row carries its two length bytes in front.
  uint32_t row_size = max_size;
  if (!generic && n_media) {
    for (uint32_t i = 0; i < n; i++)
      if (in[i].seq_in_frame < k && in[i].length + 2 > row_size) row_size = in[i].length + 2;
  }
  int r = n < k ? -3
                : rsfec_decode(&d->rsfec_codec_, d->fecdec_buf_, in, n, total, fec, generic,
                               row_size, rebuilt);
  // The codec returns total - fec, so a k that disagrees with those two counts also ends here.
  if (r != static_cast<int>(k)) {
    RTC_LOGE(LM_FEC, "FEC decode error step:%d seq:%d\n", r, static_cast<int>(frame_seq));
    return -1;
  }
  auto *rows = static_cast<kosu_dynamic_bytes_t *>(kosu_calloc(k, sizeof(kosu_dynamic_bytes_t)));
  if (!rows) return -1;
  // Entries for received packets point at the caller's own buffers and only rebuilt ones at the
  // decoder's rows, so the input packets must outlive the result.
  for (uint32_t i = 0; i < k; i++)
    kosu_dynamic_array_init_with(&rows[i], const_cast<uint8_t *>(rebuilt[i].data),
                                 static_cast<uint16_t>(rebuilt[i].length));
  *out = rows;
  return static_cast<int>(k);
}

}  // extern "C"
