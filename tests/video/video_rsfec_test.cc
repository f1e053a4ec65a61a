// Reed-Solomon FEC: packet counts, known answers, parity byte-exact against libfec, recovery
// of every loss pattern the code allows, hostile groups, and FEC packets of a real frame.
#include <gtest/gtest.h>

extern "C" {
#include <fec.h>
}

#include <random>

#include "rsfec.h"
#include "rtc_priv_cfg.h"
#include "tests/video/video_rtp_common.h"

namespace {

using namespace vtest;

// Checks Reed-Solomon FEC from the arithmetic up to finished RTP packets. The first cases pin how
// many parity packets a ratio gives and compare parity bytes with fixed values and with libfec.
// encode() is the shared way to parity rows; make_group() uses it to build a group as a receiver
// would hold it, and the decode tests drop, damage or mislabel parts of such a group. FecFrame
// then runs the real path, packetize, write_headers and FecEncode, and decodes what is left after
// losses. Positions in a group count media first, then FEC.
TEST(Rsfec, PacketCountsAndRatios) {
  // A ratio r asks for one FEC packet per r media packets, rounded up: 3 over 10 gives 4. When
  // media plus FEC would pass 255 the answer is 0, not a smaller count: 3 over 190 gives 64 and
  // 254 in total, 3 over 200 would need 67 and gets none.
  const struct {
    uint32_t r, n, want;
  } rows[] = {{3, 10, 4},   {1, 127, 127}, {1, 128, 0}, {3, 190, 64}, {3, 200, 0}, {0, 10, 0},
              {254, 10, 0}, {3, 0, 0},     {2, 1, 1},   {253, 1, 1},  {1, 1, 1}};
  for (const auto &r : rows) EXPECT_EQ(fec_num_cal(r.r, r.n), r.want) << r.r << " " << r.n;
  for (uint32_t r = 1; r <= 253; r++)
    for (uint32_t n = 1; n <= 255; n++)
      ASSERT_LE(n + fec_num_cal(r, n), n + (fec_num_cal(r, n) ? 255 - n : 0));

  const struct {
    uint8_t loss, target;
  } t[] = {{0, 0}, {3, 0}, {4, 3}, {15, 3}, {16, 2}, {25, 2}, {26, 1}, {100, 1}};
  for (const auto &x : t) EXPECT_EQ(fec_ratio_cal_target_native(x.loss), x.target) << (int)x.loss;
  fec_ratio_t fr;
  fec_ratio_init(&fr, nullptr, nullptr);
  EXPECT_EQ(fr.actual_ratio, 0);
  EXPECT_EQ(fec_ratio_cal_actual(&fr, 20), 0);
  fr.target_ratio = 2;
  EXPECT_EQ(fec_ratio_cal_actual(&fr, 0), 0);
  EXPECT_EQ(fec_ratio_cal_actual(&fr, 20), 4);  // 99 / 20
  EXPECT_EQ(fec_ratio_cal_actual(&fr, 50), 2);  // target above the limit of 1
  fec_ratio_update(&fr, 3);
  EXPECT_EQ(fr.actual_ratio, 3);
  const struct {
    uint8_t media, fec;
  } pts[] = {{109, 47}, {110, 55}, {126, 43}, {127, 44}, {107, 45}, {1, 45}};
  for (const auto &p : pts) EXPECT_EQ(fec_payload_type(p.media), p.fec);
}

// Encodes k rows of len bytes and returns the m parity rows end to end, so byte b of row t is at t
// * len + b. Rows must already be padded to len. Failure is reported with EXPECT because ASSERT
// needs a function that returns void.
std::vector<uint8_t> encode(uint32_t k, uint32_t m, const std::vector<Bytes> &data, size_t len) {
  RsfecCodec *c = new RsfecCodec;
  InitRsfecCodec(c);
  std::vector<Bytes> par(m, Bytes(len));
  std::vector<const uint8_t *> d;
  std::vector<uint8_t *> p;
  for (const Bytes &x : data) d.push_back(x.data());
  for (Bytes &x : par) p.push_back(x.data());
  EXPECT_EQ(rsfec_encode(c, k, m, d.data(), p.data(), len), 0);
  delete c;
  Bytes flat;
  for (const Bytes &x : par) flat.insert(flat.end(), x.begin(), x.end());
  return flat;
}

TEST(Rsfec, KnownAnswers) {
  // Doubling 0x80 gives 0x100, and reducing by the field polynomial 0x11D leaves 0x1D.
  EXPECT_EQ(rsfec_gf_mul(2, 0x80), 0x1D);
  EXPECT_EQ(rsfec_gf_mul(rsfec_gf_inv(0x53), 0x53), 1);
  // Two parity rows mean the generator (x + 2)(x + 4) = x^2 + 6x + 8. The remainder of x^2 + 2x^3
  // + 3x^4 by it is B6 x + 55, and the constant term is row 0.
  EXPECT_EQ(encode(3, 2, {{0x01}, {0x02}, {0x03}}, 1), (Bytes{0x55, 0xB6}));
  // With one parity row the remainder is the value at x = 2, in hex: 2 x 10 xor 4 x 20 = 20 xor 80
  // = A0.
  EXPECT_EQ(encode(2, 1, {{0x10}, {0x20}}, 1), (Bytes{0xA0}));
}

// libfec's codeword: data first, highest power first, parity last. Ours has FEC row t at
// x^t and media row j at x^(m+j).
TEST(Rsfec, ParityMatchesLibfec) {
  std::mt19937 rng(5);
  // The repeats reuse the encoder's tables kept for the same k and m.
  const std::pair<uint32_t, uint32_t> km[] = {{1, 1},     {2, 1},   {3, 2},  {10, 2},
                                              {10, 2},    {20, 4},  {10, 4}, {100, 30},
                                              {127, 127}, {250, 5}, {10, 2}};
  for (auto [k, m] : km) {
    const size_t len = 1 + rng() % 1400;
    std::vector<Bytes> data(k, Bytes(len));
    for (Bytes &d : data)
      for (uint8_t &b : d) b = (uint8_t)rng();
    Bytes ours = encode(k, m, data, len);
    // The pad shortens the 255-symbol code to k + m, so libfec reads just the k symbols in sym.
    // For k = 250, m = 5 the pad is 0.
    void *rs = init_rs_char(8, 0x11D, 1, 1, (int)m, (int)(255 - k - m));
    ASSERT_NE(rs, nullptr);
    std::vector<uint8_t> sym(k), par(m);
    for (size_t b = 0; b < len; b++) {
      // Row order is reversed on both sides: for k = 3, m = 2 libfec takes media rows 2, 1, 0, and
      // our FEC row 0 is its par[1].
      for (uint32_t j = 0; j < k; j++) sym[j] = data[k - 1 - j][b];
      encode_rs_char(rs, sym.data(), par.data());
      for (uint32_t t = 0; t < m; t++)
        ASSERT_EQ(ours[t * len + b], par[m - 1 - t]) << "k " << k << " m " << m << " byte " << b;
    }
    free_rs_char(rs);
  }
}

struct Group {
  uint32_t k, m;
  std::vector<Bytes> media, fec;  // fec rows as carried (non-generic: over prefixed rows)
};

Group make_group(uint32_t k, uint32_t m, bool generic, std::mt19937 &rng) {
  Group g{k, m, {}, {}};
  size_t row = 0;
  for (uint32_t j = 0; j < k; j++) {
    Bytes b(generic ? 40 : 1 + rng() % 60);
    for (uint8_t &x : b) x = (uint8_t)rng();
    row = std::max(row, b.size() + (generic ? 0 : 2));
    g.media.push_back(b);
  }
  std::vector<Bytes> rows;
  for (const Bytes &b : g.media) {
    // Zero fill evens out the rows for encoding: with a longest payload of 60 the row is 62 bytes,
    // and a 5-byte payload becomes 05 00, its data and 55 zeros.
    Bytes r(row, 0);
    size_t o = 0;
    if (!generic) {
      r[0] = (uint8_t)b.size();
      r[1] = (uint8_t)(b.size() >> 8);
      o = 2;
    }
    std::copy(b.begin(), b.end(), r.begin() + (long)o);
    rows.push_back(r);
  }
  Bytes flat = encode(k, m, rows, row);
  for (uint32_t i = 0; i < m; i++)
    g.fec.emplace_back(flat.begin() + (long)(i * row), flat.begin() + (long)((i + 1) * row));
  return g;
}

using Rows = uint8_t[RSFEC_ROW_LEN];

// Bit pos of lost drops position pos. With k = 3, m = 2, lost = 00101 leaves media 1 and both FEC
// rows, passed as positions 1, 3 and 4. Codec and rows are reused, so leftovers of one decode
// would spoil a later one.
TEST(Rsfec, RecoversEveryLossPatternUpToM) {
  std::mt19937 rng(9);
  auto *rows = new Rows[RSFEC_MAX_PACKETS];
  RsfecCodec *c = new RsfecCodec;
  InitRsfecCodec(c);
  for (bool generic : {false, true})
    for (uint32_t k = 1; k <= 6; k++)
      for (uint32_t m = 1; m <= 4; m++) {
        Group g = make_group(k, m, generic, rng);
        const uint32_t n = k + m;
        for (uint32_t lost = 0; lost < (1u << n); lost++) {
          if ((uint32_t)__builtin_popcount(lost) > m) continue;
          std::vector<RsfecDecoderPacket> in;
          uint32_t max_size = 0;
          // Stopping at k hands the decoder the minimum, media first, so FEC rows come in just as
          // replacements for lost media.
          for (uint32_t pos = 0; pos < n && in.size() < k; pos++) {
            if (lost >> pos & 1) continue;
            const Bytes &b = pos < k ? g.media[pos] : g.fec[pos - k];
            in.push_back({b.data(), (uint32_t)b.size(), pos});
            max_size = std::max(max_size, (uint32_t)b.size());
          }
          std::vector<RsfecDecoderPacket> out(k);
          int r = rsfec_decode(c, rows, in.data(), (uint32_t)in.size(), n, m, generic, max_size,
                               out.data());
          ASSERT_EQ(r, (int)k) << "k " << k << " m " << m << " lost " << lost;
          for (uint32_t j = 0; j < k; j++) {
            Bytes got(out[j].data, out[j].data + out[j].length);
            EXPECT_EQ(got, g.media[j]) << "k " << k << " m " << m << " lost " << lost << " j " << j;
          }
        }
      }
  delete c;
  delete[] rows;
}

// The group first decodes as it stands, so the refusals after it come from the argument or packet
// that was changed.
TEST(Rsfec, HostileGroupsAreRefused) {
  std::mt19937 rng(3);
  auto *rows = new Rows[RSFEC_MAX_PACKETS];
  RsfecCodec *c = new RsfecCodec;
  InitRsfecCodec(c);
  Group g = make_group(4, 2, false, rng);
  auto pkt = [&](uint32_t pos) -> RsfecDecoderPacket {
    const Bytes &b = pos < 4 ? g.media[pos] : g.fec[pos - 4];
    return {b.data(), (uint32_t)b.size(), pos};
  };
  std::vector<RsfecDecoderPacket> out(255);
  const uint32_t L = (uint32_t)g.fec[0].size();
  std::vector<RsfecDecoderPacket> ok = {pkt(0), pkt(1), pkt(4), pkt(5)};
  EXPECT_EQ(rsfec_decode(c, rows, ok.data(), 4, 6, 2, false, L, out.data()), 4);
  // Counts: no media left, more than 255, FEC count wrapping below zero.
  EXPECT_LT(rsfec_decode(c, rows, ok.data(), 4, 6, 6, false, L, out.data()), 0);
  EXPECT_LT(rsfec_decode(c, rows, ok.data(), 4, 6, 7, false, L, out.data()), 0);
  EXPECT_LT(rsfec_decode(c, rows, ok.data(), 4, 256, 2, false, L, out.data()), 0);
  // A packet beyond the stated longest, or beyond a row.
  EXPECT_LT(rsfec_decode(c, rows, ok.data(), 4, 6, 2, false, L - 1, out.data()), 0);
  EXPECT_LT(rsfec_decode(c, rows, ok.data(), 4, 6, 2, false, RSFEC_ROW_LEN + 1, out.data()), 0);
  // A position outside the group, a duplicate, too few packets.
  std::vector<RsfecDecoderPacket> bad = ok;
  bad[3].seq_in_frame = 6;
  EXPECT_LT(rsfec_decode(c, rows, bad.data(), 4, 6, 2, false, L, out.data()), 0);
  bad[3].seq_in_frame = 4;
  EXPECT_LT(rsfec_decode(c, rows, bad.data(), 4, 6, 2, false, L, out.data()), 0);
  EXPECT_LT(rsfec_decode(c, rows, ok.data(), 3, 6, 2, false, L, out.data()), 0);
  // With k = 1, m = 1 the FEC row is 2 x the media row: a parity row of 2 x FF rebuilds the
  // length prefix FFFF, which no packet of the group can hold.
  Bytes evil(10, rsfec_gf_mul(2, 0xFF));
  // 2 x FF is 1FE, reduced to E3, so evil is ten E3 bytes. The exact -2 is asked for here, where
  // the cases above take any negative result.
  RsfecDecoderPacket only_fec = {evil.data(), (uint32_t)evil.size(), 1};
  EXPECT_EQ(rsfec_decode(c, rows, &only_fec, 1, 2, 1, false, 10, out.data()), -2);
  // The same row read as a generic chunk is data, not a length.
  EXPECT_EQ(rsfec_decode(c, rows, &only_fec, 1, 2, 1, true, 10, out.data()), 1);
  EXPECT_EQ(Bytes(out[0].data, out[0].data + out[0].length), Bytes(10, 0xFF));
  delete c;
  delete[] rows;
}

// Brings up the global settings, the FEC module and a zeroed 1504-byte block used as the packet
// template. The block comes from kosu_calloc and so goes back through kosu_free.
class FecFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    rtc_global_priv_cfg_set_default_if_needed();
    FecInit();
    tmpl_ = static_cast<RtpPacket_t *>(kosu_calloc(1, 1504));
  }
  void TearDown() override {
    kosu_free(tmpl_);
    FecFinish();
  }
  RtpPacket_t *tmpl_ = nullptr;
};

// A frame through packetizer, header writer and FecEncode; then media packets are lost and
// rebuilt from the stripped payloads as a receiver sees them.
TEST_F(FecFrame, EncodeThenRebuildLostPackets) {
  std::mt19937 rng(21);
  for (VIDEO_PACKET_TYPE codec : {VIDEO_TYPE_H264, VIDEO_TYPE_GENERIC_JPEG}) {
    const bool generic = codec != VIDEO_TYPE_H264;
    Bytes frame;
    if (generic) {
      frame.resize(11000);
      for (uint8_t &b : frame) b = (uint8_t)rng();
    } else {
      for (size_t u : {20, 6, 9000, 300, 1500}) {
        Bytes n = {0, 0, 0, 1, 0x65};
        // Filler from 2 to 251 cannot form a start code, so the units stay as cut here; u counts
        // the 0x65 header byte.
        for (size_t i = 1; i < u; i++) n.push_back((uint8_t)(rng() % 250 + 2));
        frame.insert(frame.end(), n.begin(), n.end());
      }
    }
    // Rotation 2 moves the payload offset to 20 and has to be set before packetizing, since the
    // packetizer leaves header room by it.
    SetPayloadOffset(tmpl_, 2);
    Packets pk;
    packetize(frame, codec, tmpl_, &pk);
    const uint32_t k = pk.n;
    rtp_sender_status_t s;
    rtp_sender_status_init(&s, RTC_PACKET_TYPE_VIDEO);
    // Starting at 65530 makes the 16-bit sequence wrap inside the frame: packet 6 carries 0.
    s.m_counter.packet_seq_ = 65530;
    write_headers(pk, codec, tmpl_, &s);
    fec_info_t info{};
    ASSERT_EQ(FecEncode(&s, 3, &pk.p, &pk.n, &info, tmpl_), 0);
    const uint32_t m = fec_num_cal(3, k);
    ASSERT_GT(m, 0u);
    ASSERT_EQ(pk.n, k + m);
    EXPECT_EQ(info.fec_method, kRsfec);
    EXPECT_EQ(info.med_pkt_num, k);
    EXPECT_EQ(info.fec_pkt_num, m);
    EXPECT_EQ(info.all_pkt_num, k + m);
    const uint8_t fec_pt = generic ? 55 : 45;
    Bytes first = pk.at(0);
    for (uint32_t i = 0; i < k + m; i++) {
      Bytes p = pk.at(i);
      ASSERT_EQ(rtp_header_length(p.data(), p.size()), 20);
      EXPECT_EQ(be16(&p[2]), (uint16_t)(65530 + i));
      EXPECT_EQ(be32(&p[4]), be32(&first[4]));
      EXPECT_EQ(be32(&p[8]), be32(&first[8]));
      EXPECT_EQ(p[17], 2);  // rotation
      if (i >= k) {
        EXPECT_EQ(p[1], 0x80 | fec_pt);
        EXPECT_LE(p.size(), 1472u);
        if (generic) {
          EXPECT_EQ(p[20], m);
          EXPECT_EQ(p[21], 1);
        }
      }
    }
    // Lose the first m media packets; strip headers (and generic bytes) as the receiver does.
    std::vector<Bytes> stripped;
    for (uint32_t i = 0; i < k + m; i++) {
      Bytes p = pk.at(i);
      // Generic media has one byte before its chunk and generic FEC has two. H264 parity starts
      // right behind the header, its length prefix being part of the coded row.
      size_t skip = 20 + (generic ? (i < k ? 1 : 2) : 0);
      stripped.emplace_back(p.begin() + (long)skip, p.end());
    }
    std::vector<RsfecDecoderPacket> in;
    uint32_t max_size = 0;
    // Skipping the first m leaves k packets: with k = 10, m = 4, media 4 to 9 and the four FEC
    // rows.
    for (uint32_t i = m; i < k + m && in.size() < k; i++) {
      in.push_back({stripped[i].data(), (uint32_t)stripped[i].size(), i});
      max_size = std::max(max_size, (uint32_t)stripped[i].size());
    }
    auto *rows = new Rows[RSFEC_MAX_PACKETS];
    RsfecCodec *c = new RsfecCodec;
    InitRsfecCodec(c);
    std::vector<RsfecDecoderPacket> out(k);
    ASSERT_EQ(rsfec_decode(c, rows, in.data(), (uint32_t)in.size(), k + m, m, generic, max_size,
                           out.data()),
              (int)k);
    for (uint32_t j = 0; j < k; j++) {
      Bytes got(out[j].data, out[j].data + out[j].length);
      if (generic && j < m)
        got.resize(stripped[j].size());  // rebuilt chunks have the common length
      EXPECT_EQ(got, stripped[j]) << "codec " << codec << " packet " << j;
    }
    delete c;
    delete[] rows;
  }
}

TEST_F(FecFrame, NoFecDueOrBadArguments) {
  Packets pk;
  SetPayloadOffset(tmpl_, 0);
  packetize(Bytes(500, 3), VIDEO_TYPE_GENERIC, tmpl_, &pk);
  write_headers(pk, VIDEO_TYPE_GENERIC, tmpl_);
  rtp_sender_status_t s;
  rtp_sender_status_init(&s, RTC_PACKET_TYPE_VIDEO);
  fec_info_t info{};
  // With ratio 0 the call succeeds yet must leave the packet array itself in place, which the
  // pointer shows.
  kosu_dynamic_bytes_t *before = pk.p;
  EXPECT_EQ(FecEncode(&s, 0, &pk.p, &pk.n, &info, tmpl_), 0);
  EXPECT_EQ(pk.p, before);
  EXPECT_EQ(pk.n, 1u);
  EXPECT_EQ(info.fec_pkt_num, 0u);
  EXPECT_EQ(FecEncode(nullptr, 3, &pk.p, &pk.n, &info, tmpl_), -1);
  // A separate zero keeps pk.n true, as the destructor frees by it.
  uint32_t zero = 0;
  EXPECT_EQ(FecEncode(&s, 3, &pk.p, &zero, &info, tmpl_), -1);
  ASSERT_EQ(FecEncode(&s, 1, &pk.p, &pk.n, &info, tmpl_), 0);
  EXPECT_EQ(pk.n, 2u);
}

}  // namespace
