// Shared by the video tests: packetize a frame into RTP packets with headers written, check
// the packets as any RTP receiver would, and join their payloads back.
#ifndef TESTS_VIDEO_RTP_COMMON_H
#define TESTS_VIDEO_RTP_COMMON_H

#include <gtest/gtest.h>

#include <vector>

#include "kosu_mm.h"
#include "rtp_packet.h"
#include "video_codec.h"

namespace vtest {

using Bytes = std::vector<uint8_t>;

// Carries a frame through the RTP path and back for the video tests. packetize() fills a Packets,
// write_headers() stamps the headers into the room left in front of the payloads, and regroup()
// strips them and joins the payloads again, so it needs the headers written. Packets owns the
// array and the buffers in it, frees both when reused or destroyed, and cannot be copied, as two
// owners would free them twice.
struct Packets {
  kosu_dynamic_bytes_t *p = nullptr;
  uint32_t n = 0;
  Packets() = default;
  Packets(const Packets &) = delete;
  Packets &operator=(const Packets &) = delete;
  ~Packets() { reset(); }
  void reset() {
    for (uint32_t i = 0; p && i < n; i++) kosu_free(p[i].values);
    kosu_free(p);
    p = nullptr;
    n = 0;
  }
  Bytes at(uint32_t i) const {
    const auto *b = static_cast<const uint8_t *>(p[i].values);
    return Bytes(b, b + p[i].count);
  }
};

inline void packetize(const Bytes &frame, VIDEO_PACKET_TYPE codec, RtpPacket_t *tmpl, Packets *out,
                      int is_key = 1) {
  out->reset();
  switch (codec) {
    case VIDEO_TYPE_H264:
      out->p = payload_h264_packetizer(frame.data(), frame.size(), tmpl, &out->n);
      break;
    case VIDEO_TYPE_H265:
      out->p = payload_h265_packetizer(frame.data(), frame.size(), tmpl, &out->n);
      break;
    default:
      // JPEG and other codecs land here too, and is_key matters just for them.
      out->p = payload_generic_packetizer(frame.data(), frame.size(), is_key, tmpl, &out->n);
  }
}

// Writes the RTP headers as the service thread does before the packets leave.
inline void write_headers(const Packets &pk, VIDEO_PACKET_TYPE codec, RtpPacket_t *tmpl,
                          rtp_sender_status_t *sender = nullptr) {
  // Without a sender the numbering starts afresh, so packet i gets sequence i.
  rtp_sender_status_t local;
  if (!sender) {
    rtp_sender_status_init(&local, RTC_PACKET_TYPE_VIDEO);
    sender = &local;
  }
  rtc_video_snd_frm_info_t info{};
  info.codec = codec;
  info.capture_ts = 1000;
  // Rotation has to agree with the header room the template was set up with: offset 20 has space
  // for the extension, otherwise it stays 0.
  info.rotation = tmpl->payload_offset_ == 20 ? 2 : 0;
  rtp_sender_set_header(sender, pk.p, pk.n, tmpl, &info);
}

inline uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t *p) { return (uint32_t)be16(p) << 16 | be16(p + 2); }

// The frame as a receiver rebuilds it from the RTP payloads; false on any depacketizer error.
inline bool regroup(const Packets &pk, VIDEO_PACKET_TYPE codec, Bytes *out) {
  size_t cap = 64;
  // Start codes can make the output longer than the payloads, a 2-byte aggregate size turning into
  // a 4-byte code, hence 32 spare bytes per packet.
  for (uint32_t i = 0; i < pk.n; i++) cap += pk.p[i].count + 32u;
  out->assign(cap, 0);
  size_t off = 0, size = 0;
  for (uint32_t i = 0; i < pk.n; i++) {
    const auto *b = static_cast<const uint8_t *>(pk.p[i].values);
    int h = rtp_header_length(b, pk.p[i].count);
    if (h < 0) return false;
    const uint8_t *cur = b + h, *end = b + pk.p[i].count;
    int r = 0;
    if (codec == VIDEO_TYPE_H264) {
      r = depacketizer_h264_packet(out->data(), cap, cur, end, &off, &size);
    } else if (codec == VIDEO_TYPE_H265) {
      r = depacketizer_h265_packet(out->data(), cap, cur, end, &off, &size);
    } else {
      if (end - cur < 1) return false;
      size_t n = (size_t)(end - cur - 1);
      // The last chunk alone ends in padding, whose length is read from its bytes.
      if (i + 1 == pk.n) {
        int d = payload_generic_unpad(cur + 1, n);
        if (d < 0) return false;
        n = (size_t)d;
      }
      memcpy(out->data() + off, cur + 1, n);
      off += n;
    }
    if (r != 0) return false;
  }
  out->resize(off);
  return true;
}

}  // namespace vtest

#endif
