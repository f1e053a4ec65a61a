/* Hostile bytes against the video parsers (frame type, picture size of H.264, H.265 and
 * JPEG), the RTP header and depacketizers (bounded output), the generic padding check, the
 * packetizers (every packet within the budget, the packets accepted by the depacketizers)
 * and the Reed-Solomon decoder on hostile groups. The first byte picks
 * the target. */
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kosu_mm.h"
#include "rsfec_codec.h"
#include "rtp_packet.h"
#include "video_codec.h"
#include "rtc_priv_cfg.h"

static void parsers(const uint8_t *d, size_t n) {
  static const video_data_type_e kTypes[] = {VIDEO_DATA_TYPE_H264, VIDEO_DATA_TYPE_H265,
                                             VIDEO_DATA_TYPE_GENERIC_JPEG};
  std::vector<char> b(d, d + n);
  for (video_data_type_e t : kTypes) {
    int h = 0, w = 0;
    get_video_frame_type(b.data(), (int)n, t);
    // A JPEG may state a height of 0; the SPS parsers refuse empty pictures.
    if (get_video_resolution(b.data(), (int)n, &h, &w, t) == 0 &&
        t != VIDEO_DATA_TYPE_GENERIC_JPEG && (h <= 0 || w <= 0))
      abort();
  }
}

static void depacketizers(const uint8_t *d, size_t n) {
  if (n < 2) return;
  size_t cap = d[0] * 8u;
  bool h265 = d[1] & 1;
  std::vector<uint8_t> pkt(d + 2, d + n);
  std::vector<uint8_t> out(cap ? cap : 1);
  int hl = rtp_header_length(pkt.data(), pkt.size());
  if (hl > (int)pkt.size()) abort();
  size_t skip = hl > 0 ? (size_t)hl : 0, off = 0, size = 0;
  const uint8_t *cur = pkt.data() + skip, *end = pkt.data() + pkt.size();
  int r = h265 ? depacketizer_h265_packet(out.data(), cap, cur, end, &off, &size)
               : depacketizer_h264_packet(out.data(), cap, cur, end, &off, &size);
  if (r == 0 && (off > cap || size != off)) abort();
  int u = payload_generic_unpad(cur, (size_t)(end - cur));
  if (u > (int)(end - cur)) abort();
}

static bool regroup(kosu_dynamic_bytes_t *p, uint32_t np, bool h265, std::vector<uint8_t> *out) {
  size_t cap = 64;
  for (uint32_t i = 0; i < np; i++) cap += p[i].count + 32u;
  out->assign(cap, 0);
  size_t off = 0, size = 0;
  for (uint32_t i = 0; i < np; i++) {
    const uint8_t *b = (const uint8_t *)p[i].values;
    int r = h265 ? depacketizer_h265_packet(out->data(), cap, b + 12, b + p[i].count, &off, &size)
                 : depacketizer_h264_packet(out->data(), cap, b + 12, b + p[i].count, &off, &size);
    if (r != 0) return false;
  }
  out->resize(off);
  return true;
}

static void packetizers(const uint8_t *d, size_t n) {
  if (n < 1) return;
  rtc_global_priv_cfg_t *cfg = rtc_global_priv_cfg_get();
  cfg->zeltu_net_mtu = 576 + d[0] * 4;
  RtpPacket_t *tmpl = (RtpPacket_t *)kosu_calloc(1, 1504);
  SetPayloadOffset(tmpl, 0);
  size_t budget = rtp_max_payload_len(12);
  // NAL headers with the F bit clear, so what is sent is what a receiver accepts.
  std::vector<uint8_t> frame(d + 1, d + n);
  for (int kind = 0; kind < 3; kind++) {
    uint32_t np = 0;
    kosu_dynamic_bytes_t *p =
        kind == 0   ? payload_h264_packetizer(frame.data(), frame.size(), tmpl, &np)
        : kind == 1 ? payload_h265_packetizer(frame.data(), frame.size(), tmpl, &np)
                    : payload_generic_packetizer(frame.data(), frame.size(), 1, tmpl, &np);
    for (uint32_t i = 0; i < np; i++)
      if (p[i].count < 12 || p[i].count - 12u > budget + 1) abort();
    std::vector<uint8_t> back;
    if (kind < 2 && p) regroup(p, np, kind == 1, &back);
    for (uint32_t i = 0; p && i < np; i++) kosu_free(p[i].values);
    kosu_free(p);
  }
  kosu_free(tmpl);
}

// total, fec, generic, max, then packets of (position, length u16, bytes).
static void fec_decoder(const uint8_t *d, size_t n) {
  if (n < 5) return;
  static uint8_t(*rows)[RSFEC_ROW_LEN] = new uint8_t[RSFEC_MAX_PACKETS][RSFEC_ROW_LEN];
  static RsfecCodec *codec = new RsfecCodec;
  InitRsfecCodec(codec);
  uint32_t total = d[0] + 1u, fec = d[1], max = (uint32_t)d[3] << 3;
  bool generic = d[2] & 1;
  std::vector<std::vector<uint8_t>> bufs;
  std::vector<RsfecDecoderPacket> pkts;
  size_t i = 4;
  while (i + 3 <= n && pkts.size() < 255) {
    uint32_t pos = d[i], len = (uint32_t)(d[i + 1] << 8 | d[i + 2]) % 1500;
    i += 3;
    size_t take = len < n - i ? len : n - i;
    bufs.emplace_back(d + i, d + i + take);
    i += take;
    pkts.push_back({nullptr, (uint32_t)take, pos});
  }
  for (size_t j = 0; j < pkts.size(); j++) pkts[j].data = bufs[j].data();
  std::vector<RsfecDecoderPacket> out(256);
  int r = rsfec_decode(codec, rows, pkts.data(), (uint32_t)pkts.size(), total, fec, generic, max,
                       out.data());
  if (r > 0) {
    if ((uint32_t)r != total - fec) abort();
    for (int j = 0; j < r; j++)
      if (!out[j].data || out[j].length > max) abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  rtc_global_priv_cfg_set_default_if_needed();
  switch (data[0] & 3) {
    case 0:
      parsers(data + 1, size - 1);
      break;
    case 1:
      depacketizers(data + 1, size - 1);
      break;
    case 2:
      packetizers(data + 1, size - 1);
      break;
    default:
      fec_decoder(data + 1, size - 1);
      break;
  }
  return 0;
}
