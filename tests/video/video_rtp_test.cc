// RTP packetizers, header writer and depacketizers: packet shapes at the payload budget,
// header bytes, timestamps and sequence numbers, round trips over sizes and MTUs, and
// hostile payloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "kosu_pkt_pool.h"
#include "rtc_priv_cfg.h"
#include "tests/video/video_rtp_common.h"

namespace {

using namespace vtest;

// Drives the packetizers, the header writer and the depacketizers and compares the bytes. The
// tests pin shapes at the exact payload budget, round-trip whole frames through regroup(), and
// check payloads against reference_payloads(), a plain model of the packet rules that calls none
// of the packetizers. The payload offset in tmpl_ must be set before packetizing, because it
// decides the header room and so the budget. The settings are global and several tests change
// them, so the fixture saves them once the defaults are in place and restores them afterwards.
class Rtp : public ::testing::Test {
 protected:
  void SetUp() override {
    rtc_global_priv_cfg_set_default_if_needed();
    saved_ = *rtc_global_priv_cfg_get();
    tmpl_ = static_cast<RtpPacket_t *>(kosu_calloc(1, 1504));
    SetPayloadOffset(tmpl_, 0);
  }
  void TearDown() override {
    *rtc_global_priv_cfg_get() = saved_;
    kosu_free(tmpl_);
  }
  rtc_global_priv_cfg_t saved_;
  RtpPacket_t *tmpl_ = nullptr;
};

// total counts the unit with its header bytes but without the 4-byte start code, so nal({0x65},
// 20) is 24 bytes long. A total shorter than hdr still yields the whole header. The same seed
// gives the same bytes.
Bytes nal(std::initializer_list<uint8_t> hdr, size_t total, uint8_t seed = 1) {
  Bytes b;
  b.reserve(total + 8);
  for (int i = 0; i < 3; i++) b.push_back(0);
  b.push_back(1);
  for (uint8_t h : hdr) b.push_back(h);
  std::mt19937 rng(seed);
  while (b.size() < total + 4) {
    uint8_t v = (uint8_t)rng();
    // No accidental start codes inside a unit.
    b.push_back(v < 2 ? 2 : v);
  }
  return b;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The packetizer already leaves the header room in front, so these offsets hold before the headers
// are written too. hl is 12, or 20 with the rotation extension.
size_t payload_len(const Packets &pk, uint32_t i, size_t hl = 12) { return pk.p[i].count - hl; }
const uint8_t *payload(const Packets &pk, uint32_t i, size_t hl = 12) {
  return static_cast<const uint8_t *>(pk.p[i].values) + hl;
}

TEST_F(Rtp, H264ShapesAtTheBudget) {
  ASSERT_EQ(rtp_max_payload_len(12), 1186u);
  ASSERT_EQ(rtp_max_payload_len(20), 1178u);
  Packets pk;
  packetize(nal({0x65}, 1186), VIDEO_TYPE_H264, tmpl_, &pk);
  ASSERT_EQ(pk.n, 1u);
  EXPECT_EQ(payload_len(pk, 0), 1186u);
  EXPECT_EQ(payload(pk, 0)[0], 0x65);

  // One byte over the budget splits the unit. The NAL header is not sent as such, leaving 1186
  // bytes, 593 in each half behind 2 FU-A bytes.
  packetize(nal({0x65}, 1187), VIDEO_TYPE_H264, tmpl_, &pk);
  ASSERT_EQ(pk.n, 2u);
  for (uint32_t i = 0; i < 2; i++) {
    EXPECT_EQ(payload_len(pk, i), 2u + 593);
    EXPECT_EQ(payload(pk, i)[0], 0x60 | 28);  // NRI of the unit, FU-A
  }
  // The FU header has the start bit 80 on the first fragment, the end bit 40 on the last, and the
  // type 5 from 0x65.
  EXPECT_EQ(payload(pk, 0)[1], 0x80 | 5);
  EXPECT_EQ(payload(pk, 1)[1], 0x40 | 5);

  // Parameter sets aggregate into one STAP-A, the slice is fragmented behind it.
  Bytes sps = nal({0x67}, 20), pps = nal({0x68}, 5), sei = nal({0x06}, 9),
        slice = nal({0x65}, 3000);
  packetize(join({sps, pps, sei, slice}), VIDEO_TYPE_H264, tmpl_, &pk);
  // One aggregate plus three fragments: 2999 slice bytes at up to 1184 per packet take 3.
  ASSERT_EQ(pk.n, 4u);
  EXPECT_EQ(payload(pk, 0)[0], 0x60 | 24);
  EXPECT_EQ(payload_len(pk, 0), 1u + 2 + 20 + 2 + 5 + 2 + 9);
  EXPECT_EQ(be16(payload(pk, 0) + 1), 20);
  for (uint32_t i = 1; i < 4; i++) EXPECT_EQ(payload(pk, i)[0] & 0x1f, 28);

  // A lone small unit before one that does not fit goes out as a single NAL unit packet.
  packetize(join({pps, nal({0x65}, 1184)}), VIDEO_TYPE_H264, tmpl_, &pk);
  // Together they would need 1 + 2 + 5 + 2 + 1184 = 1194 bytes, 8 over the budget.
  ASSERT_EQ(pk.n, 2u);
  EXPECT_EQ(payload_len(pk, 0), 5u);
  EXPECT_EQ(payload_len(pk, 1), 1184u);

  Bytes none = {1, 2, 3, 4, 5};
  packetize(none, VIDEO_TYPE_H264, tmpl_, &pk);
  // No start code means no units, which is an empty result and not a refusal: the array exists and
  // n is 0.
  EXPECT_NE(pk.p, nullptr);
  EXPECT_EQ(pk.n, 0u);
}

TEST_F(Rtp, H265FragmentsKeepLayerAndTemporalId) {
  // TRAIL_R with nuh_layer_id 0 and TemporalId 3 (tid+1 = 4): 02 04.
  Bytes unit = nal({0x02, 0x04}, 4000);
  Packets pk;
  packetize(unit, VIDEO_TYPE_H265, tmpl_, &pk);
  ASSERT_GT(pk.n, 1u);
  for (uint32_t i = 0; i < pk.n; i++) {
    EXPECT_EQ(payload(pk, i)[0], 49 << 1);
    EXPECT_EQ(payload(pk, i)[1], 0x04);
    // The payload header takes type 49, so the unit's own type, 02 >> 1 = 1, moves to the low six
    // bits of the FU header.
    EXPECT_EQ(payload(pk, i)[2] & 0x3f, 1);
    EXPECT_LE(payload_len(pk, i), 1186u);
  }
  write_headers(pk, VIDEO_TYPE_H265, tmpl_);
  Bytes back;
  ASSERT_TRUE(regroup(pk, VIDEO_TYPE_H265, &back));
  EXPECT_EQ(back, unit);

  Bytes vps = nal({0x40, 0x01}, 24), sps = nal({0x42, 0x01}, 40), pps = nal({0x44, 0x01}, 7);
  packetize(join({vps, sps, pps}), VIDEO_TYPE_H265, tmpl_, &pk);
  ASSERT_EQ(pk.n, 1u);
  EXPECT_EQ(payload(pk, 0)[0], 48 << 1);
  EXPECT_EQ(payload(pk, 0)[1], 0x01);
  EXPECT_EQ(payload_len(pk, 0), 2u + 3 * 2 + 24 + 40 + 7);
}

TEST_F(Rtp, GenericChunksAndPadding) {
  Bytes frame(1186);
  for (size_t i = 0; i < frame.size(); i++) frame[i] = (uint8_t)(i * 7);
  Packets pk;
  packetize(frame, VIDEO_TYPE_GENERIC, tmpl_, &pk, 1);
  // At least one padding byte is added, so 1186 bytes no longer fit one chunk. Two even chunks of
  // 594 hold 1188, and the 2 spare bytes both carry the count 2.
  ASSERT_EQ(pk.n, 2u);
  for (uint32_t i = 0; i < 2; i++) EXPECT_EQ(payload_len(pk, i), 1u + 594);
  // Bit 0 of the chunk header marks a key frame and bit 1 the first packet: 03 then 01 here, 02
  // for the empty non-key frame below.
  EXPECT_EQ(payload(pk, 0)[0], 0x03);
  EXPECT_EQ(payload(pk, 1)[0], 0x01);
  EXPECT_EQ(payload(pk, 1)[1 + 592], 2);
  EXPECT_EQ(payload(pk, 1)[1 + 593], 2);

  packetize(Bytes{}, VIDEO_TYPE_GENERIC, tmpl_, &pk, 0);
  ASSERT_EQ(pk.n, 1u);
  EXPECT_EQ(payload_len(pk, 0), 2u);
  EXPECT_EQ(payload(pk, 0)[0], 0x02);
  EXPECT_EQ(payload(pk, 0)[1], 1);

  // Past 255 packets the padding still fits its one byte and the frame comes back.
  for (size_t len : {size_t(400000), size_t(1186 * 300 + 17), size_t(255 * 1186)}) {
    // 255 * 1186 fills 255 chunks exactly, and the required padding byte then calls for a 256th.
    Bytes big(len);
    for (size_t i = 0; i < len; i++) big[i] = (uint8_t)(i ^ (i >> 8));
    packetize(big, VIDEO_TYPE_GENERIC, tmpl_, &pk);
    ASSERT_GT(pk.n, 0u) << len;
    write_headers(pk, VIDEO_TYPE_GENERIC, tmpl_);
    Bytes back;
    ASSERT_TRUE(regroup(pk, VIDEO_TYPE_GENERIC, &back)) << len;
    EXPECT_EQ(back, big) << len;
  }
  // The last byte n claims n padding bytes that must carry the value n. good ends in three 3s and
  // keeps 5 - 3 = 2 bytes; bad has a 2 among its last three, over claims 6 of 2 bytes, and a count
  // of 0 is invalid.
  const uint8_t good[] = {9, 9, 3, 3, 3}, bad[] = {9, 3, 2, 3}, over[] = {9, 6}, zero[] = {1, 0};
  EXPECT_EQ(payload_generic_unpad(good, 5), 2);
  EXPECT_EQ(payload_generic_unpad(bad, 4), -1);
  EXPECT_EQ(payload_generic_unpad(over, 2), -1);
  EXPECT_EQ(payload_generic_unpad(zero, 2), -1);
}

TEST_F(Rtp, HeaderBytesTimestampsAndSequence) {
  rtp_sender_status_t s;
  rtp_sender_status_init(&s, RTC_PACKET_TYPE_VIDEO);
  // The first frame takes three packets, so its numbers run 65534, 65535, 0 across the wrap.
  s.m_counter.packet_seq_ = 65534;
  rtc_video_snd_frm_info_t info{};
  info.codec = VIDEO_TYPE_H265;
  info.fps = 25;
  info.rotation = 1;
  SetPayloadOffset(tmpl_, info.rotation);
  ASSERT_EQ(tmpl_->payload_offset_, 20u);
  Bytes frame = nal({0x02, 0x01}, 3000);
  std::vector<uint32_t> ts;
  uint16_t expect_seq = 65534;
  for (int f = 0; f < 26; f++) {
    info.capture_ts = 5000 + (kosu_ts_t)f * 33;  // capture jitter does not move the stamps
    Packets pk;
    packetize(frame, VIDEO_TYPE_H265, tmpl_, &pk);
    ASSERT_GT(pk.n, 1u);
    rtp_sender_set_header(&s, pk.p, pk.n, tmpl_, &info);
    for (uint32_t i = 0; i < pk.n; i++) {
      Bytes p = pk.at(i);
      ASSERT_EQ(rtp_header_length(p.data(), p.size()), 20);
      EXPECT_EQ(p[0], 0x90);
      EXPECT_EQ(p[1], (i + 1 == pk.n ? 0x80 : 0) | 109);
      EXPECT_EQ(be16(&p[2]), expect_seq++);
      EXPECT_EQ(be32(&p[8]), s.m_counter.ssrc_);
      // A one-byte-header extension of one word: BE DE, length 1, then 40 for ID 4 with one data
      // byte, the rotation, and two zeros of padding.
      const uint8_t ext[8] = {0xBE, 0xDE, 0x00, 0x01, 0x40, 0x01, 0, 0};
      EXPECT_EQ(memcmp(&p[12], ext, 8), 0);
      if (i == 0) ts.push_back(be32(&p[4]));
      EXPECT_EQ(be32(&p[4]), ts.back());
    }
  }
  // The template ends as its last packet's header.
  EXPECT_EQ(be16(&tmpl_->buffer[2]), (uint16_t)(expect_seq - 1));
  EXPECT_EQ(tmpl_->buffer[1], 0x80 | 109);
  // Stamps follow the frame rate from the first capture time at 90 ticks per ms: frame 1 is (5000
  // + 40) * 90 although it was captured at 5033.
  for (int f = 0; f < 25; f++) EXPECT_EQ(ts[f], (uint32_t)((5000 + f * 40) * 90)) << f;
  EXPECT_EQ(ts[25], (uint32_t)(6000 * 90));
  EXPECT_EQ(s.m_counter.frame_seq_, 26);

  // Frame rate 0: two frames of the same millisecond stamp 1 ms apart.
  info.fps = 0;
  info.rotation = 0;
  info.capture_ts = 9000;
  // The template offset and info.rotation change together, as the header written has to fill the
  // room left for it.
  SetPayloadOffset(tmpl_, 0);
  uint32_t got[2];
  for (uint32_t &g : got) {
    Packets pk;
    packetize(Bytes(100, 5), VIDEO_TYPE_GENERIC, tmpl_, &pk);
    rtp_sender_set_header(&s, pk.p, pk.n, tmpl_, &info);
    Bytes p = pk.at(0);
    EXPECT_EQ(p[0], 0x80);
    g = be32(&p[4]);
  }
  EXPECT_EQ(got[0], 9000u * 90);
  EXPECT_EQ(got[1], 9001u * 90);

  // An audio sender's packets are left alone.
  rtp_sender_status_t audio;
  rtp_sender_status_init(&audio, RTC_PACKET_TYPE_AUDIO);
  Packets pk;
  packetize(Bytes(10, 1), VIDEO_TYPE_GENERIC, tmpl_, &pk);
  Bytes before = pk.at(0);
  rtp_sender_set_header(&audio, pk.p, pk.n, tmpl_, &info);
  EXPECT_EQ(pk.at(0), before);
}

// A reset keeps the sender's state: the stream's sequence and ssrc go on where they were.
TEST_F(Rtp, ResetKeepsTheSendersCounters) {
  rtp_sender_status_t s;
  rtp_sender_status_init(&s, RTC_PACKET_TYPE_VIDEO);
  rtc_video_snd_frm_info_t info{};
  info.codec = VIDEO_TYPE_GENERIC;
  info.fps = 25;
  info.capture_ts = 1000;
  Packets first;
  packetize(Bytes(100, 3), VIDEO_TYPE_GENERIC, tmpl_, &first);
  rtp_sender_set_header(&s, first.p, first.n, tmpl_, &info);
  const rtp_sender_status_t before = s;
  rtp_sender_status_reset(&s);
  EXPECT_EQ(memcmp(&s, &before, sizeof(s)), 0);
  Packets next;
  packetize(Bytes(100, 4), VIDEO_TYPE_GENERIC, tmpl_, &next);
  info.capture_ts += 40;
  rtp_sender_set_header(&s, next.p, next.n, tmpl_, &info);
  Bytes a = first.at(first.n - 1), b = next.at(0);
  EXPECT_EQ(be16(&b[2]), (uint16_t)(be16(&a[2]) + 1));
  EXPECT_EQ(be32(&b[8]), be32(&a[8]));
}

TEST_F(Rtp, RoundTripsOverSizesAndMtus) {
  std::mt19937 rng(11);
  for (int mtu : {576, 1000, 1400, 1500}) {
    rtc_global_priv_cfg_get()->zeltu_net_mtu = mtu;
    for (VIDEO_PACKET_TYPE codec : {VIDEO_TYPE_H264, VIDEO_TYPE_H265, VIDEO_TYPE_GENERIC}) {
      for (size_t size : {size_t(1), size_t(50), size_t(1185), size_t(1186), size_t(1187),
                          size_t(5000), size_t(60001)}) {
        Bytes frame;
        if (codec == VIDEO_TYPE_GENERIC) {
          frame.resize(size);
          for (uint8_t &b : frame) b = (uint8_t)rng();
        } else {
          // Several units: small ones that aggregate and large ones that fragment.
          size_t left = size + 8;
          uint8_t seed = 1;
          while (left > 0) {
            // Half the draws are 3 to 42 bytes and half 3 to 3002; the last unit takes what is
            // left, which may be less than 3.
            size_t u = std::min(left, (size_t)(rng() % 2 ? rng() % 40 + 3 : rng() % 3000 + 3));
            frame = join({frame, codec == VIDEO_TYPE_H264 ? nal({0x41}, u, seed++)
                                                          : nal({0x02, 0x01}, u, seed++)});
            left -= u;
          }
        }
        Packets pk;
        packetize(frame, codec, tmpl_, &pk);
        ASSERT_GT(pk.n, 0u);
        write_headers(pk, codec, tmpl_);
        // The generic chunk header byte comes on top of the budget, so a generic payload may be
        // one byte longer.
        size_t budget = rtp_max_payload_len(12) + (codec == VIDEO_TYPE_GENERIC ? 1 : 0);
        for (uint32_t i = 0; i < pk.n; i++) {
          Bytes p = pk.at(i);
          EXPECT_LE(p.size() - 12, budget) << mtu << " " << size;
          EXPECT_EQ(p[1] & 0x80, i + 1 == pk.n ? 0x80 : 0);
          EXPECT_EQ(p[1] & 0x7f, video_codec_to_payload_type(codec));
          EXPECT_EQ(be16(&p[2]), (uint16_t)i);
        }
        Bytes back;
        ASSERT_TRUE(regroup(pk, codec, &back)) << mtu << " " << size;
        // Equality needs 4-byte start codes in the input, which nal() writes, because the
        // depacketizers put back that form.
        EXPECT_EQ(back, frame) << "codec " << codec << " mtu " << mtu << " size " << size;
      }
    }
  }
}

// The payloads a packetizer must make, worked out naively from the packet rules: units between
// start codes (a zero before a start code belongs to it, empty units dropped), then single
// packets, aggregations of neighbours that fit, and even fragments of the long ones.
std::vector<Bytes> reference_payloads(const Bytes &f, bool h265, size_t max) {
  // hdr is the NAL header size, fu_cost the bytes in front of a fragment. The second unit of an
  // aggregate also pays for the aggregate header and the first unit's size: 1 + 2 + 2 = 5 for
  // H264, 2 + 2 + 2 = 6 for H265; later ones cost 2.
  const size_t hdr = h265 ? 2 : 1, fu_cost = h265 ? 3 : 2, second = h265 ? 6 : 5;
  // codes holds the index of the 01 byte of a start code. A code that ends the frame has nothing
  // behind it and is left out.
  std::vector<size_t> codes;
  for (size_t i = 2; i + 1 < f.size(); i++)
    if (f[i] == 1 && f[i - 1] == 0 && f[i - 2] == 0) codes.push_back(i);
  std::vector<Bytes> units;
  for (size_t k = 0; k < codes.size(); k++) {
    size_t end = f.size();
    if (k + 1 < codes.size()) {
      // codes[k + 1] - 2 is the first zero of the next start code. One more zero in front is
      // dropped as the extra byte of a 4-byte code; further zeros stay in the unit.
      end = codes[k + 1] - 2;
      if (end > 0 && f[end - 1] == 0) end--;
    }
    if (end - (codes[k] + 1) >= hdr) units.emplace_back(f.begin() + codes[k] + 1, f.begin() + end);
  }
  std::vector<Bytes> out;
  for (size_t i = 0; i < units.size();) {
    const Bytes &u = units[i];
    if (u.size() > max) {
      const size_t left = u.size() - hdr, cap = max - fu_cost, num = (left + cap - 1) / cap;
      size_t off = hdr;
      for (size_t p = 0; p < num; p++) {
        // The remainder goes to the last fragments, one byte apiece: 2999 in 3 parts gives 999,
        // 1000, 1000.
        const size_t sz = left / num + (num - p <= left % num ? 1 : 0);
        const uint8_t se = (uint8_t)((p == 0 ? 0x80 : 0) | (p + 1 == num ? 0x40 : 0));
        // The fragment keeps the unit's forbidden bit and its layer or NRI bits, while the
        // original type moves into the FU header.
        Bytes b = h265 ? Bytes{(uint8_t)((u[0] & 0x81) | 49 << 1), u[1],
                               (uint8_t)(se | ((u[0] >> 1) & 0x3f))}
                       : Bytes{(uint8_t)((u[0] & 0xe0) | 28), (uint8_t)(se | (u[0] & 0x1f))};
        b.insert(b.end(), u.begin() + off, u.begin() + off + sz);
        off += sz;
        out.push_back(b);
      }
      i++;
      continue;
    }
    size_t n = 1, room = max - u.size();
    // Neighbours are taken while they fit, with c set inside the condition. For H264 units of 20,
    // 5 and 9 bytes at max 1186, room goes 1166, 1156, 1145, and the 41 bytes used are the
    // aggregate's size.
    for (size_t c; i + n < units.size() && units[i + n].size() + (c = n == 1 ? second : 2) <= room;
         n++)
      room -= units[i + n].size() + c;
    if (n == 1) {
      out.push_back(u);
    } else {
      Bytes b;
      if (!h265) {
        b = {(uint8_t)((u[0] & 0xe0) | 24)};
      } else {
        // The H265 aggregate header carries the lowest layer and temporal id of its units, so both
        // start at their largest value. The layer id is split over the two header bytes, one bit
        // and five bits.
        unsigned layer = 63, tid = 7;
        for (size_t j = i; j < i + n; j++) {
          layer = std::min(layer, (unsigned)(units[j][0] & 1) << 5 | units[j][1] >> 3);
          tid = std::min(tid, (unsigned)(units[j][1] & 7));
        }
        b = {(uint8_t)((u[0] & 0x80) | 48 << 1 | layer >> 5), (uint8_t)((layer & 0x1f) << 3 | tid)};
      }
      for (size_t j = i; j < i + n; j++) {
        b.push_back((uint8_t)(units[j].size() >> 8));
        b.push_back((uint8_t)units[j].size());
        b.insert(b.end(), units[j].begin(), units[j].end());
      }
      out.push_back(b);
    }
    i += n;
  }
  return out;
}

// Random frames of units of every size class, three- and four-byte start codes, empty units
// and bytes of zeros and ones inside (so stray start codes split units as a receiver would):
// the packets are the reference's byte for byte.
TEST_F(Rtp, NalPacketsMatchAReferenceOverRandomFrames) {
  std::mt19937 rng(29);
  // Fragments from under 64 bytes (the short copy) to the largest packet's.
  for (int mtu : {200, 576, 1000, 1500}) {
    rtc_global_priv_cfg_get()->zeltu_net_mtu = mtu;
    const size_t max = rtp_max_payload_len(12);
    for (int round = 0; round < 150; round++) {
      const bool h265 = round % 2;
      Bytes f;
      if (rng() % 4 == 0) f.push_back((uint8_t)rng());  // bytes before the first start code
      // Up to 40 units: past the packetizer's 16 local slots too.
      for (int u = (int)(rng() % 40) + 1; u > 0; u--) {
        if (rng() % 2) f.push_back(0);
        f.insert(f.end(), {0, 0, 1});
        // Four classes: 0 to 3 bytes for empty or tiny units, 4 to 63, max - 3 to max + 3 around
        // the fragmentation limit, and 1000 to 5999.
        const size_t sizes[] = {rng() % 4, rng() % 60 + 4, max - 3 + rng() % 7,
                                rng() % 5000 + 1000};
        const size_t len = sizes[rng() % 4];
        // One time in three the bytes are just 0, 1 and 2, which makes stray start codes likely.
        const unsigned spread = rng() % 3 ? 256 : 3;
        for (size_t i = 0; i < len; i++) f.push_back((uint8_t)(rng() % spread));
      }
      SCOPED_TRACE(testing::Message() << "mtu " << mtu << " round " << round);
      const std::vector<Bytes> want = reference_payloads(f, h265, max);
      Packets pk;
      packetize(f, h265 ? VIDEO_TYPE_H265 : VIDEO_TYPE_H264, tmpl_, &pk);
      ASSERT_NE(pk.p, nullptr);
      ASSERT_EQ(pk.n, want.size());
      for (uint32_t i = 0; i < pk.n; i++) {
        ASSERT_EQ(Bytes(payload(pk, i), payload(pk, i) + payload_len(pk, i)), want[i]) << i;
      }
    }
  }
}

// Frames as an encoder writes them, from a small delta frame to a large key frame: slice bytes
// with zeros at the rate of coded data and the emulation-prevention 03 an encoder puts after two
// zeros, delimiters and parameter sets in front, one or several slices. The packets are the
// reference's byte for byte.
struct EncodedFrameCase {
  size_t size;
  int slices;
  bool delimiter;  // an access-unit delimiter first
  bool key;        // parameter sets and an SEI before the slices
};

Bytes encoded_frame(const EncodedFrameCase &c, bool h265, std::mt19937 &rng) {
  Bytes f;
  auto unit = [&](uint8_t type, size_t n) {
    f.insert(f.end(), {0, 0, 0, 1});
    if (h265)
      f.insert(f.end(), {(uint8_t)(type << 1), 1});
    else
      f.push_back((uint8_t)(0x60 | type));
    const size_t end = f.size() + n;
    int zeros = 0;
    while (f.size() < end) {
      uint8_t b = rng() % 16 == 0 ? 0 : (uint8_t)(rng() % 255 + 1);
      // After two zeros a byte of 0 to 3 becomes 03, so 00 00 01 comes out as 00 00 03 and neither
      // a start code nor a third zero appears inside a unit.
      if (zeros >= 2 && b <= 3) b = 3;
      zeros = b == 0 ? zeros + 1 : 0;
      f.push_back(b);
    }
    // A trailing zero would be read as part of the next start code and lost from the unit.
    if (f.back() == 0) f.back() = 0x80;
  };
  if (c.delimiter) unit(h265 ? 35 : 9, 1);
  if (c.key) {
    unit(h265 ? 32 : 7, 20);
    unit(h265 ? 33 : 8, 6);
    unit(h265 ? 39 : 6, 600);
  }
  // What the units in front left over is shared out, less 6 bytes for start code and H265 header:
  // 2048 bytes and one slice gives 2042. The comparison avoids an unsigned wrap when they already
  // used up the size.
  const size_t slice =
      c.size > f.size() + 64 * (size_t)c.slices ? (c.size - f.size()) / (size_t)c.slices - 6 : 64;
  for (int k = 0; k < c.slices; k++) unit(h265 ? (c.key ? 19 : 1) : (c.key ? 5 : 1), slice);
  return f;
}

TEST_F(Rtp, EncodedFramesMatchTheReference) {
  const EncodedFrameCase cases[] = {
      {2048, 1, false, false},  {4700, 1, true, false},   {8192, 1, false, false},
      {8192, 2, true, false},   {21000, 1, false, false}, {65536, 4, false, false},
      {204800, 4, false, true}, {819200, 4, true, true},  {3000, 1, false, true},
  };
  std::mt19937 rng(41);
  for (int mtu : {576, 1400}) {
    rtc_global_priv_cfg_get()->zeltu_net_mtu = mtu;
    const size_t max = rtp_max_payload_len(12);
    for (const EncodedFrameCase &c : cases) {
      for (bool h265 : {false, true}) {
        SCOPED_TRACE(testing::Message() << "mtu " << mtu << " size " << c.size << " slices "
                                        << c.slices << " h265 " << h265);
        const Bytes f = encoded_frame(c, h265, rng);
        const std::vector<Bytes> want = reference_payloads(f, h265, max);
        Packets pk;
        packetize(f, h265 ? VIDEO_TYPE_H265 : VIDEO_TYPE_H264, tmpl_, &pk);
        ASSERT_NE(pk.p, nullptr);
        ASSERT_EQ(pk.n, want.size());
        for (uint32_t i = 0; i < pk.n; i++)
          ASSERT_EQ(Bytes(payload(pk, i), payload(pk, i) + payload_len(pk, i)), want[i]) << i;
      }
    }
  }
}

// Packet buffers come from a pool while it lasts, then from the heap: the same bytes either way.
TEST_F(Rtp, PacketsMatchWhateverThePoolHasLeft) {
  std::mt19937 rng(5);
  Bytes h264 = join({nal({0x67}, 20, 1), nal({0x68}, 6, 2), nal({0x65}, 60000, 3)});
  Bytes h265 = join({nal({0x40, 0x01}, 20, 1), nal({0x26, 0x01}, 60000, 2)});
  Bytes generic(60001);
  for (uint8_t &b : generic) b = (uint8_t)rng();
  const size_t base = kosu_pkt_pool_in_use();
  for (VIDEO_PACKET_TYPE codec : {VIDEO_TYPE_H264, VIDEO_TYPE_H265, VIDEO_TYPE_GENERIC}) {
    const Bytes &frame = codec == VIDEO_TYPE_H264   ? h264
                         : codec == VIDEO_TYPE_H265 ? h265
                                                    : generic;
    Packets ref;
    packetize(frame, codec, tmpl_, &ref);
    // More than 20 packets make sure that 10 free blocks run out in mid-frame.
    ASSERT_GT(ref.n, 20u);
    for (size_t left : {size_t(10), size_t(0)}) {
      SCOPED_TRACE(testing::Message() << "codec " << codec << " blocks left " << left);
      std::vector<void *> held;
      while (kosu_pkt_pool_in_use() + left < KOSU_PKT_POOL_BLOCKS) {
        void *b = kosu_pkt_alloc(1);
        ASSERT_NE(b, nullptr);
        held.push_back(b);
      }
      Packets pk;
      packetize(frame, codec, tmpl_, &pk);
      ASSERT_EQ(pk.n, ref.n);
      uint32_t pooled = 0;
      for (uint32_t i = 0; i < pk.n; i++) {
        pooled += kosu_pkt_pool_owns(pk.p[i].values);
        ASSERT_EQ(pk.at(i), ref.at(i)) << i;
      }
      // The free blocks are used up before the heap, so with 10 left the count is 10 and with 0 it
      // is 0.
      EXPECT_EQ(pooled, left);
      for (void *b : held) kosu_free(b);
    }
  }
  // pk and ref are gone by now, so their blocks must be back in the pool.
  EXPECT_EQ(kosu_pkt_pool_in_use(), base);
}

TEST_F(Rtp, SettingsThatLeaveNoPayloadAreRefused) {
  rtc_global_priv_cfg_t *c = rtc_global_priv_cfg_get();
  c->zeltu_net_mtu = 200;
  c->ext_pkt_hdr_len = 100;
  // Overheads that use up the MTU must give 0, not an unsigned wrap to a huge budget.
  EXPECT_EQ(rtp_max_payload_len(12), 0u);
  Packets pk;
  for (VIDEO_PACKET_TYPE codec : {VIDEO_TYPE_H264, VIDEO_TYPE_H265, VIDEO_TYPE_GENERIC}) {
    packetize(nal({0x65}, 500), codec, tmpl_, &pk);
    EXPECT_EQ(pk.p, nullptr);
    EXPECT_EQ(pk.n, 0u);
  }
  c->zeltu_net_mtu = 1400;
  c->ext_pkt_hdr_len = -5;  // counts as 0
  c->data_crypto = true;
  EXPECT_EQ(rtp_max_payload_len(12), 1144u);
}

// cap is the room in the output buffer and want the return code; out is compared just when the
// call succeeds.
struct HostileCase {
  const char *name;
  bool h265;
  Bytes payload;
  size_t cap;
  int want;
  Bytes out;
};

TEST_F(Rtp, DepacketizersOnHostilePayloads) {
  // The F bit is the top bit of the first byte, as in 9C and C0. On a start fragment the NAL
  // header is put together again: 7C 85 gives 60 | 5 = 65, and 62 04 81 gives type 1 with the
  // second byte kept, 02 04. Middle fragments are appended bare. The full output case needs 4 + 4
  // bytes and has 6. Sizes in an aggregate must end exactly at the payload's end.
  const std::vector<HostileCase> cases = {
      {"f bit", false, {0x9C, 0x85, 1}, 64, -1, {}},
      {"single", false, {0x41, 7}, 64, 0, {0, 0, 0, 1, 0x41, 7}},
      {"fu-a start", false, {0x7C, 0x85, 9}, 64, 0, {0, 0, 0, 1, 0x65, 9}},
      {"fu-a middle", false, {0x7C, 0x05, 9, 8}, 64, 0, {9, 8}},
      {"fu-a short", false, {0x7C}, 64, -1, {}},
      {"stap-a",
       false,
       {0x78, 0, 1, 0x67, 0, 2, 0x68, 5},
       64,
       0,
       {0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68, 5}},
      {"stap-a size past end", false, {0x78, 0, 9, 0x67}, 64, -1, {}},
      {"stap-a odd tail", false, {0x78, 0, 1, 0x67, 0}, 64, -1, {}},
      {"output full", false, {0x41, 1, 2, 3}, 6, -1, {}},
      {"type 30", false, {0x1E, 1}, 64, -1, {}},
      {"h265 vps", true, {0x40, 0x01, 0xC}, 64, 0, {0, 0, 0, 1, 0x40, 0x01, 0xC}},
      {"h265 sei", true, {0x4E, 0x01, 5}, 64, 0, {0, 0, 0, 1, 0x4E, 0x01, 5}},
      {"h265 f bit", true, {0xC0, 0x01}, 64, -1, {}},
      {"h265 fu start tid", true, {0x62, 0x04, 0x81, 7}, 64, 0, {0, 0, 0, 1, 0x02, 0x04, 7}},
      {"h265 fu short", true, {0x62, 0x01}, 64, -1, {}},
      {"h265 ap past end", true, {0x60, 0x01, 0, 5, 1}, 64, -1, {}},
      {"h265 type 51", true, {0x66, 0x01, 1}, 64, -1, {}},
  };
  for (const HostileCase &c : cases) {
    Bytes out(c.cap, 0xEE);
    size_t off = 0, size = 0;
    // Exact-size copy: a read past the payload trips the sanitizer.
    std::vector<uint8_t> in(c.payload);
    int r = c.h265 ? depacketizer_h265_packet(out.data(), c.cap, in.data(), in.data() + in.size(),
                                              &off, &size)
                   : depacketizer_h264_packet(out.data(), c.cap, in.data(), in.data() + in.size(),
                                              &off, &size);
    EXPECT_EQ(r, c.want) << c.name;
    if (r == 0) {
      EXPECT_EQ(Bytes(out.begin(), out.begin() + (long)off), c.out) << c.name;
      EXPECT_EQ(size, off) << c.name;
    }
  }
  // Header lengths: CSRCs and the extension are inside the packet or the packet is refused.
  Bytes h(40, 0);
  h[0] = 0x92;  // V2, X, CC 2
  // The extension starts behind 12 + 2 * 4 = 20 bytes, and its length field of 1 means one word
  // after its 4-byte header, so the header ends at 28.
  h[20 + 2] = 0, h[20 + 3] = 1;
  EXPECT_EQ(rtp_header_length(h.data(), h.size()), 12 + 8 + 8);
  // 27 cuts the last extension byte off; 22 ends before the length field can be read.
  EXPECT_EQ(rtp_header_length(h.data(), 27), -1);
  EXPECT_EQ(rtp_header_length(h.data(), 22), -1);
  // 15 CSRCs need 12 + 60 = 72 bytes, more than the 40 there are.
  h[0] = 0x8F;
  EXPECT_EQ(rtp_header_length(h.data(), 40), -1);
  h[0] = 0x40;
  EXPECT_EQ(rtp_header_length(h.data(), 40), -1);
  EXPECT_TRUE(payload_video_is_original(116));
  EXPECT_FALSE(payload_video_is_original(127));
  EXPECT_TRUE(payload_video_is_redundant(55));
  EXPECT_FALSE(payload_video_is_redundant(46));
}

}  // namespace
