// video_frame.cc: an assembled frame's packets stripped of their RTP and FEC headers, joined
// back into one frame buffer, and its lost packets rebuilt from its FEC packets.
#include "video_frame.h"

#include <string.h>

#include "kosu_mm.h"
#include "rsfec.h"
#include "rtc_log.h"
#include "rtp_packet.h"
#include "video_stream.h"

namespace {

// Payload type that marks the packets with one or two extra lead bytes in the ULPFEC mode; skip_of
// strips those bytes.
constexpr uint8_t kUlpfecPt = 116;

// Bytes in front of the media data of one packet of the frame, or -1 when they do not fit.
int skip_of(const video_frame *f, const uint8_t *b, size_t len, uint32_t subseq) {
  int h = rtp_header_length(b, len);
  if (h < 0) return -1;
  const bool generic = video_frame_is_generic(f);
  size_t skip = static_cast<size_t>(h);
  // Bits 3 to 5 of reserved hold the FEC method, so a reserved of 0x10 selects method 2, the one
  // FecDecode accepts.
  switch ((f->reserved >> 3) & 0x7) {
    case kRsfec:
      // Generic frames have one byte in front of the media data and two in front of the FEC data.
      // With a 12-byte RTP header and 4 media packets, subseq 3 skips 13 bytes and subseq 4 skips
      // 14.
      if (generic) skip += subseq < f->n_pkts_media ? 1 : 2;
      break;
    case kNoFec:
      if (generic) skip += 1;
      break;
    case kUlpfec:
      // The length test must come before b[skip] is read, as a packet may end right after its RTP
      // header.
      if ((b[1] & 0x7f) == kUlpfecPt && skip < len) {
        if (b[skip] == 127)
          skip += 2;
        else if (b[skip] == 107)
          skip += 1;
      }
      break;
    default:
      RTC_LOGC(LM_RCV_VID, "No handler\n");
      break;
  }
  // A skip equal to len is allowed and leaves an empty payload.
  return skip > len ? -1 : static_cast<int>(skip);
}

}  // namespace

extern "C" {

// The new entries are built from pointers into the queued packets, so the queued frame has to
// outlive out. Callers free out->pkts only.
void video_frame_parse_payload(const video_frame *queued, video_frame *out) {
  if (!queued || !out) return;
  *out = *queued;
  out->pkts_status = nullptr;
  // At least one element is requested, so a frame without packets is not mistaken for a failed
  // allocation. Zeroed entries stand for missing packets.
  out->pkts = static_cast<kosu_dynamic_bytes_t *>(
      kosu_calloc(queued->n_pkts_total ? queued->n_pkts_total : 1, sizeof(*out->pkts)));
  if (!out->pkts || !queued->pkts) return;
  for (uint32_t i = 0; i < queued->n_pkts_total; i++) {
    const kosu_dynamic_bytes_t &in = queued->pkts[i];
    const auto *b = static_cast<uint8_t *>(in.values);
    if (!b) continue;
    const int skip = skip_of(queued, b, in.count, i);
    if (skip < 0) continue;  // a malformed packet counts as missing
    kosu_dynamic_array_init_with(&out->pkts[i], const_cast<uint8_t *>(b) + skip,
                                 static_cast<uint16_t>(in.count - skip));
  }
}

// Joins the media packets in order and stops at the first missing or undecodable one; whatever was
// joined before it is still returned.
uint8_t *video_frame_regroup_pkts(struct video_frame *f, PACKETIZER_TYPE kind, size_t *size) {
  if (size) *size = 0;
  if (!f || !size || !f->pkts || !f->n_pkts_media) return nullptr;
  size_t cap = 0;
  // Each packet gets 32 bytes beyond its payload, so packets of 1000 and 500 bytes reserve 1564.
  for (uint32_t i = 0; i < f->n_pkts_media; i++) cap += f->pkts[i].count + 32u;
  auto *buf = static_cast<uint8_t *>(kosu_malloc(cap));
  if (!buf) return nullptr;
  size_t off = 0, total = 0;
  for (uint32_t i = 0; i < f->n_pkts_media; i++) {
    const auto *p = static_cast<const uint8_t *>(f->pkts[i].values);
    size_t n = f->pkts[i].count;
    if (!p || !n) break;
    if (kind == PACKETIZER_TYPE_H264 || kind == PACKETIZER_TYPE_H265) {
      const int r = kind == PACKETIZER_TYPE_H264
                        ? depacketizer_h264_packet(buf, cap, p, p + n, &off, &total)
                        : depacketizer_h265_packet(buf, cap, p, p + n, &off, &total);
      if (r != 0) break;
    } else if (kind == PACKETIZER_TYPE_GENERIC) {
      // Padding is removed from the last media packet only, and a bad padding there fails the
      // whole frame.
      if (i + 1 == f->n_pkts_media) {
        const int keep = payload_generic_unpad(p, n);
        if (keep < 0) {
          RTC_LOGE(LM_RCV_VID, "Generic padding error!\n");
          kosu_free(buf);
          return nullptr;
        }
        n = static_cast<size_t>(keep);
      }
      memcpy(buf + off, p, n);
      off += n;
      total += n;
    } else {
      RTC_LOGC(
          LM_RCV_VID,
          "[ERROR] SHOULDNOT Enter, reserved:%d protocol_version:%d %02X %02X %02X %02X %02X\n",
          static_cast<int>(f->reserved), f->protocol_version, n > 0 ? p[0] : 0, n > 1 ? p[1] : 0,
          n > 2 ? p[2] : 0, n > 3 ? p[3] : 0, n > 4 ? p[4] : 0);
      break;
    }
  }
  if (!total) {
    kosu_free(buf);
    return nullptr;
  }
  *size = total;
  return buf;
}

// Needs at least as many packets as there are media packets, of either kind: with 10 media
// packets, 8 media and 2 FEC are enough.
int FecDecode(struct video_frame *f, struct video_frame *out) {
  if (!f || !out || !f->pkts) return -1;
  const uint32_t k = f->n_pkts_media;
  if ((f->reserved & 0x38) != 0x10 || f->n_pkts_received < k) {
    RTC_LOGE(LM_FEC, "FEC decode error step:%d seq:%d\n", -1, static_cast<int>(f->frame_seq));
    return -1;
  }
  kosu_dynamic_bytes_t *pkts = nullptr;
  const int r = FecDecodePackets(f->pkts, f->n_pkts_total, f->n_pkts_fec, k,
                                 video_frame_is_generic(f), f->frame_seq, &pkts);
  if (r < 0) return -1;
  *out = *f;
  out->pkts = pkts;
  out->pkts_status = nullptr;
  // The result is described as a complete frame of k media packets and no FEC, which is the range
  // video_frame_regroup_pkts walks. The caller frees out->pkts.
  out->n_pkts_total = out->n_pkts_media = static_cast<uint16_t>(k);
  out->n_pkts_fec = 0;
  out->n_pkts_received = out->n_pkts_received_media = static_cast<uint16_t>(k);
  out->n_pkts_received_fec = 0;
  out->is_complete = 1;
  return r;
}

}  // extern "C"
