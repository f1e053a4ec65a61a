// Frames: byte-exact layouts of every kind and bounded parsing.
#include <gtest/gtest.h>

#include <string.h>

#include "bex_ack_frame.h"
#include "bex_close_frame.h"
#include "bex_congestion_feedback_frame.h"
#include "bex_control_frame.h"
#include "bex_frame.h"
#include "bex_ping_frame.h"
#include "bex_stream_frame.h"
#include "bex_type.h"
#include "tests/bex/bex_test_util.h"

namespace {

using Iv = std::pair<uint32_t, uint32_t>;

// Copies the ranges out in list order so that they compare with plain pairs. They are half-open:
// packet 100 alone is {100, 101}.
std::vector<Iv> intervals(const rtc_list_t &l) {
  std::vector<Iv> out;
  const struct list_head *pos;
  list_for_each(pos, &l.head) {
    const interval_t *iv = list_entry(pos, interval_t, node);
    out.emplace_back(iv->left, iv->right);
  }
  return out;
}

TEST(BexAckFrame, SentFrameIsTwelveBytes) {
  // The first two bytes read 0x0180: length 12 shifted left by 5, with the kind in the low five
  // bits. The number follows the next byte in three bytes, low byte first, then 5000 = 0x1388 in
  // four. The closing 1 and 0 are the length of the first range and the count of further ones.
  ack_frame_t *f = ack_frame_create_with_pkt_num(0x123456, 5000);
  EXPECT_EQ(ack_frame_serialize_size(f), 12u);
  VecWriter vw(64);
  ASSERT_EQ(ack_frame_serialize_to(f, &vw.w), 0);
  EXPECT_EQ(vw.done(),
            (Bytes{0x80, 0x01, 0x00, 0x56, 0x34, 0x12, 0x88, 0x13, 0x00, 0x00, 0x01, 0x00}));
  ack_frame_t *back = ack_frame_default_create();
  Bytes wire = vw.done();
  ASSERT_EQ(ack_frame_serialize_from(back, wire.data(), wire.size()), 0);
  EXPECT_EQ(ack_frame_largest_observed(back), 0x123456u);
  EXPECT_EQ(ack_frame_smallest_acked(back), 0x123456u);
  EXPECT_EQ(back->largest_observed_from_begin_, 5000);
  ack_frame_destroy(back);
  ack_frame_destroy(f);
}

// One frame on the wire with the result of parsing it; acked is compared for accepted frames
// alone, so nothing is promised about the ranges after a refusal.
struct AckParseCase {
  const char *name;
  Bytes wire;
  int result;
  std::vector<Iv> acked;
};

TEST(BexAckFrame, ParsesRangesAndRefusesShortFrames) {
  // largest 100 (0x64), delta 0; header length in bits 5-15.
  auto hdr = [](unsigned len) { return Bytes{(uint8_t)(len << 5), (uint8_t)(len >> 3)}; };
  // Puts the two header bytes before the body. The stated length matches the real size in these
  // cases, as 2 + 10 = 12, so a refusal comes from the counts or the minimum size and not from a
  // length that disagrees.
  auto frame = [&](unsigned len, Bytes body) {
    Bytes b = hdr(len);
    b.insert(b.end(), body.begin(), body.end());
    return b;
  };
  // After the four delta bytes come the first range's length and the count of further gap and
  // length pairs. In the three ranges case 3 gives 98 to 100, gap 2 and length 4 give 92 to 95,
  // then gap 0 and length 1 add 91, which joins its neighbour to make {91, 96}. Across the wrap,
  // length 2 from number 1 gives {0, 2}; gap 1 and length 3 then count down past zero in 24 bits,
  // and that older range comes first in the list.
  const AckParseCase cases[] = {
      {"range length 0 is 1", frame(12, {0, 0x64, 0, 0, 0, 0, 0, 0, 0, 0}), 0, {{100, 101}}},
      {"three ranges",
       frame(16, {0, 0x64, 0, 0, 0, 0, 0, 0, 3, 2, 2, 4, 0, 1}),
       0,
       {{91, 96}, {98, 101}}},
      {"range count past length", frame(12, {0, 0x64, 0, 0, 0, 0, 0, 0, 1, 1}), -1, {}},
      {"ts count past length", frame(13, {1, 0x64, 0, 0, 0, 0, 0, 0, 1, 0, 3}), -1, {}},
      {"three timestamps",
       frame(19, {1, 0x64, 0, 0, 0, 0, 0, 0, 1, 0, 3, 1, 5, 2, 127, 3, 200}),
       0,
       {{100, 101}}},
      {"below the fixed part", frame(11, {0, 0x64, 0, 0, 0, 0, 0, 0, 1}), -1, {}},
      {"across the wrap",
       frame(14, {0, 0x01, 0, 0, 0, 0, 0, 0, 2, 1, 1, 3}),
       0,
       {{0xFFFFFC, 0xFFFFFF}, {0, 2}}},
  };
  for (const auto &c : cases) {
    // A fresh frame per case, so ranges from one parse cannot show up in the next.
    ack_frame_t *f = ack_frame_default_create();
    EXPECT_EQ(ack_frame_serialize_from(f, c.wire.data(), c.wire.size()), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(intervals(f->intervals_), c.acked) << c.name;
    }
    ack_frame_destroy(f);
  }
  // Timestamps: 200 ms is dropped, 5 and 127 are kept beside the largest.
  const AckParseCase &ts = cases[4];
  ack_frame_t *f = ack_frame_default_create();
  ASSERT_EQ(ack_frame_serialize_from(f, ts.wire.data(), ts.wire.size()), 0);
  // The count keeps what the wire said, 3, although one entry was dropped; the list also has 3
  // because the largest packet's own time joins the two that were kept.
  EXPECT_EQ(f->ts_count_, 3);
  EXPECT_EQ(f->recv_packet_times_.count, 3u);
  ack_frame_destroy(f);
  // A frame longer than the bytes given is refused.
  Bytes shortened = cases[1].wire;
  // The header still says 16 bytes while 15 are passed in, so parsing has to compare the two
  // before it reads the ranges.
  shortened.pop_back();
  f = ack_frame_default_create();
  EXPECT_EQ(ack_frame_serialize_from(f, shortened.data(), shortened.size()), -1);
  ack_frame_destroy(f);
}

TEST(BexStreamFrame, LayoutAndSections) {
  stream_frame_t *f = stream_frame_create(5);
  const uint8_t payload[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  ASSERT_TRUE(stream_frame_set_payload(f, payload, sizeof(payload)));
  // Six header bytes and ten of payload. Length 16 shifted left by 5 plus kind 1 gives 0x0201, the
  // first two bytes checked below.
  EXPECT_EQ(stream_frame_serialized_size(f), 16u);
  VecWriter vw(64);
  ASSERT_EQ(stream_frame_serialize_to(f, &vw.w), 0);
  Bytes wire = vw.done();
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 6), (Bytes{0x01, 0x02, 0x05, 0x00, 0x00, 0x00}));
  // With options and meta: 6 + (1 + 2) + (1 + 3) + 10 = 23 bytes.
  const uint8_t opt[] = {0x02, 0x02}, meta[] = {'a', 'b', 'c'};
  wev_bytes_t ob, mb;
  kosu_dynamic_array_init_with(&ob, (void *)opt, 2);
  kosu_dynamic_array_init_with(&mb, (void *)meta, 3);
  ASSERT_TRUE(stream_frame_set_opt(f, &ob));
  ASSERT_TRUE(stream_frame_set_meta(f, &mb));
  VecWriter vw2(64);
  ASSERT_EQ(stream_frame_serialize_to(f, &vw2.w), 0);
  Bytes full = vw2.done();
  ASSERT_EQ(full.size(), 23u);
  // Length 23 makes the first word 0x02E1. The 3 after the stream id marks both sections as
  // present; each is a length byte followed by its bytes, options before meta, and the payload
  // takes what is left.
  EXPECT_EQ(Bytes(full.begin(), full.begin() + 13),
            (Bytes{0xE1, 0x02, 0x05, 0x00, 0x03, 0x00, 0x02, 0x02, 0x02, 0x03, 'a', 'b', 'c'}));
  stream_frame_t *back = stream_frame_create(0);
  ASSERT_EQ(stream_frame_serialize_from(back, full.data(), full.size()), 0);
  EXPECT_EQ(back->header_.stream_id, 5);
  EXPECT_EQ(bytes_of(back->opt_), (Bytes{0x02, 0x02}));
  EXPECT_EQ(bytes_of(back->meta_), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(bytes_of(back->payload_), Bytes(payload, payload + 10));
  stream_frame_destroy(back);
  // An option length past the end of the frame is refused.
  Bytes bad = {0xE1, 0x00, 0x05, 0x00, 0x01, 0x00, 0x09, 0x01};
  back = stream_frame_create(0);
  EXPECT_EQ(stream_frame_serialize_from(back, bad.data(), bad.size()), -1);
  Bytes meta_bad = {0xE1, 0x00, 0x05, 0x00, 0x03, 0x00, 0x00};
  EXPECT_EQ(stream_frame_serialize_from(back, meta_bad.data(), meta_bad.size()), -1);
  stream_frame_destroy(back);
  stream_frame_destroy(f);
}

// Read in place, the frame's payload is the tail of the bytes it was read from; one longer than
// a 16-bit count holds is refused rather than cut short.
TEST(BexStreamFrame, ViewPointsIntoTheBytesWithinACount) {
  // The payload count is 16 bits wide: 0xFFFF still fits, while 0x10000 would turn into 0 if it
  // were cut.
  struct Case {
    const char *name;
    size_t payload;
    int result;
  } cases[] = {
      {"Empty", 0, 0}, {"Packet", 1394, 0}, {"CountMax", 0xFFFF, 0}, {"PastCount", 0x10000, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in(6 + c.payload, 0x5A);
    // The length bits are left at 0. Eleven bits reach 2047 at most, too few for the larger cases,
    // so the view goes by the size argument instead of the header.
    in[0] = 0x01, in[1] = 0x00, in[2] = 0x07, in[3] = 0x00, in[4] = 0x00, in[5] = 0x00;
    stream_frame_t *v = stream_frame_create(0);
    ASSERT_EQ(stream_frame_view_from(v, in.data(), in.size()), c.result);
    if (c.result == 0) {
      EXPECT_EQ(v->header_.stream_id, 7);
      EXPECT_EQ(v->payload_.count, c.payload);
      // Zero allocated marks the values as borrowed: in must outlive v, and destroying v must
      // leave those bytes alone.
      EXPECT_EQ(v->payload_.allocated, 0u);
      if (c.payload) {
        EXPECT_EQ((const uint8_t *)v->payload_.values, in.data() + 6);
      }
    }
    stream_frame_destroy(v);
  }
}

TEST(BexPingAndCloseFrames, Layouts) {
  ping_frame_t *p = ping_frame_create();
  // 0x42 is length 2 shifted left by 5 plus kind 2; the header is the whole frame.
  EXPECT_EQ(p->header, 0x0042);
  EXPECT_EQ(ping_frame_serialized_size(), 2u);
  ping_frame_destroy(p);
  close_frame_t *c = close_frame_create(0, kTimedOut, "x");
  VecWriter vw(16);
  ASSERT_EQ(close_frame_serialize_to(c, &vw.w), 0);
  // Length 8 and kind 3 give 0x0103, then two bytes each for stream 0 and the error code. The
  // detail goes out with its NUL, which is why "x" takes two bytes.
  EXPECT_EQ(vw.done(), (Bytes{0x03, 0x01, 0x00, 0x00, 0x01, 0x00, 0x78, 0x00}));
  close_frame_t *back = close_frame_create(0, 0, nullptr);
  Bytes wire = vw.done();
  ASSERT_EQ(close_frame_serialize_from(back, wire.data(), wire.size()), 0);
  EXPECT_EQ(back->error_code, kTimedOut);
  EXPECT_EQ(bytes_of(back->detail), (Bytes{'x', 0, 0}));  // the NUL on the wire and one added
  // Length 6 is the smallest close frame, with no detail at all. Parsing it into the same object
  // shows that the earlier detail is emptied and not left behind.
  Bytes bare = {0xC3, 0x00, 0x07, 0x00, 0x02, 0x00};
  ASSERT_EQ(close_frame_serialize_from(back, bare.data(), bare.size()), 0);
  EXPECT_EQ(back->stream_id, 7);
  EXPECT_EQ(back->detail.count, 0u);
  // Here the length is 5, which cuts the error code in half.
  Bytes too_short = {0xA3, 0x00, 0x07, 0x00, 0x02};
  EXPECT_EQ(close_frame_serialize_from(back, too_short.data(), too_short.size()), -1);
  close_frame_destroy(back);
  close_frame_destroy(c);
}

TEST(BexControlFrame, LayoutsAndKinds) {
  control_frame_t *f = control_frame_create(kWindowUpdateFrame, 3, 9, 16384);
  EXPECT_EQ(control_frame_serialize_size(f), 11u);
  VecWriter vw(16);
  ASSERT_EQ(control_frame_serialize_to(f, &vw.w), 0);
  Bytes wire = vw.done();
  // The last four bytes match a QUIC-style varint: the top bits 10 of 0x80 mean four bytes, and
  // the remaining 30 bits hold 0x4000. 16384 is the smallest value that needs four, since two
  // bytes reach 16383, hence a size of 7 + 4 = 11.
  EXPECT_EQ(wire, (Bytes{0x65, 0x01, 0x00, 0x03, 0x00, 0x09, 0x00, 0x80, 0x00, 0x40, 0x00}));
  control_frame_t *back = control_frame_default_create();
  ASSERT_EQ(control_frame_serialize_from(back, wire.data(), wire.size()), 0);
  EXPECT_EQ(back->control_frame_id_, 3);
  EXPECT_EQ(back->stream_id_, 9);
  EXPECT_EQ(control_frame_byte_offset(back), 16384u);
  // Byte 2 is the control kind, 0 for a window update; 4 is refused even though the rest of the
  // frame is well formed.
  wire[2] = 4;
  EXPECT_EQ(control_frame_serialize_from(back, wire.data(), wire.size()), -1);
  control_frame_destroy(back);
  control_frame_destroy(f);
  stream_options_t *o = stream_opt_create(kStreamOptionKindCount);
  stream_opt_set_option(o, kStreamType, 3);
  f = control_frame_create_with_option(o, 4);
  EXPECT_EQ(f->control_frame_type_, kOptionFrame);
  // A second, empty option set, so the 3 read below can have come only through the frame.
  stream_options_t *o2 = stream_opt_create(kStreamOptionKindCount);
  ASSERT_TRUE(control_frame_option(f, o2));
  uint64_t v = 0;
  ASSERT_TRUE(stream_opt_get_option(o2, kStreamType, &v));
  EXPECT_EQ(v, 3u);
  stream_opt_destroy(o);
  stream_opt_destroy(o2);
  control_frame_destroy(f);
}

TEST(BexCongestionFeedbackFrame, LayoutAndDump) {
  connection_stats_t s;
  connection_stats_init(&s, true);
  s.estimated_bandwidth = 2'000'000;
  s.total_sent = 300'000;
  s.queueing_bytes = 1000;
  s.pacing_rate = 800'000;
  stream_stats_add_bytes(s.outgoing_streams, 3, 1);
  // Stream 0xFFFF stands for padding: its 8'000 bit/s comes back as peer_padding_sent as well as
  // in the stream list.
  stream_stats_add_bytes(s.outgoing_streams, 0xFFFF, 1);
  stream_stats_find(s.outgoing_streams, 3)->stream_.bandwidth = 64'000;
  stream_stats_find(s.outgoing_streams, 0xFFFF)->stream_.bandwidth = 8'000;
  congestion_feedback_frame_t *f = congestion_feedback_frame_create(&s, 1234, nullptr);
  // 20 fixed bytes plus 4 for each of the two streams.
  EXPECT_EQ(congestion_feedback_frame_serialize_size(f), 28u);
  VecWriter vw(64);
  ASSERT_EQ(congestion_feedback_frame_serialize_to(f, &vw.w), 0);
  Bytes wire = vw.done();
  // Rates travel in kbit/s, so 2'000'000 becomes 2000 = 0x07D0, and 300'000 bytes sent become 300
  // = 0x012C. The queue travels as time: 1000 bytes * 8 at 800 kbit/s take 10 ms, 0x0A. The
  // streams follow as id and kbit/s pairs.
  const Bytes want = {0x84, 0x03, 0x00, 0xFF, 0xD2, 0x04, 0x00, 0x00, 0xD0, 0x07,
                      0x2C, 0x01, 0x02, 0x00, 0xFF, 0xFF, 0x0A, 0x00, 0x00, 0x00,
                      0x03, 0x00, 0x40, 0x00, 0xFF, 0xFF, 0x08, 0x00};
  EXPECT_EQ(wire, want) << hex(wire);
  congestion_feedback_frame_t *back = congestion_feedback_frame_create(nullptr, 0, nullptr);
  ASSERT_EQ(congestion_feedback_frame_serialize_from(back, wire.data(), wire.size()), 0);
  connection_stats_t peer;
  connection_stats_init(&peer, true);
  // Set beforehand to show that the dump clears a value the frame does not carry, rather than
  // leaving the old one.
  peer.peer_lost_ratio = {true, 0.5f};
  congestion_feedback_frame_dump(back, &peer);
  EXPECT_FALSE(peer.peer_lost_ratio.is_set);
  EXPECT_EQ(peer.peer_estimated_bandwidth.value, 2'000'000);
  EXPECT_EQ(peer.peer_total_sent.value, 300'000);
  EXPECT_EQ(peer.peer_padding_sent.value, 8'000);
  EXPECT_FALSE(peer.peer_jitter95.is_set);
  EXPECT_EQ(peer.peer_queueing_time.value, 10u);
  EXPECT_EQ(peer.peer_outgoing_streams.value->count, 2u);
  // A count the frame length does not cover is refused.
  wire[12] = 3;
  EXPECT_EQ(congestion_feedback_frame_serialize_from(back, wire.data(), wire.size()), -1);
  congestion_feedback_frame_destroy(back);
  congestion_feedback_frame_destroy(f);
  connection_stats_fini(&peer);
  connection_stats_fini(&s);
}

}  // namespace
