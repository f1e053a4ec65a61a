// Initial and data packets: byte-exact layouts, frame order, bounds and unsealed round trips.
#include <gtest/gtest.h>

#include "bex_data_packet.h"
#include "bex_initial_packet.h"
#include "kosu_pool.h"
#include "tests/bex/bex_test_util.h"

namespace {

// Builds initial and data packets, compares their bytes with fixed layouts and reads them back.
// Initial packets keep their wire form in a cache that has to be rebuilt after a change; data
// packets are written here without a crypter pair, which leaves the bytes readable. A data packet
// holds its frames in one list per kind, so the order of adding them does not decide the order on
// the wire. Stream frames a packet accepts are released with it, while refused ones stay with the
// caller.
TEST(BexInitialPacket, SynLayoutAndCache) {
  initial_packet_t *p = init_pkt_create(258, 0, 0);
  uint8_t opt[] = {0x02, 0x01};
  wev_bytes_t ob = {};
  bex_bytes_assign(&ob, opt, 2);
  ASSERT_EQ(init_pkt_set_opt(p, &ob), 0);
  ASSERT_EQ(init_pkt_set_syn(p), 0);
  ASSERT_EQ(init_pkt_serialize_to(p), 0);
  // The number 258 is 0x0102 and stands low byte first in bytes 1 to 3. Byte 12 holds the option
  // length, 2, followed by the option.
  const Bytes syn = {0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x09, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x01};
  EXPECT_EQ(bytes_of(p->serialized_cache_), syn);
  ASSERT_EQ(init_pkt_set_ack(p), 0);
  EXPECT_EQ(p->serialized_cache_.count, 0u);  // a change empties the cache
  ASSERT_EQ(init_pkt_serialize_to(p), 0);
  // Setting ack adds bit 0x02 to byte 6, which was 0x09.
  EXPECT_EQ(bytes_of(p->serialized_cache_)[6], 0x0B);
  ASSERT_EQ(init_pkt_set_connection_id(p, 0x1122334455667788ULL), 0);
  ASSERT_EQ(init_pkt_serialize_to(p), 0);
  Bytes with_id = bytes_of(p->serialized_cache_);
  ASSERT_EQ(with_id.size(), syn.size() + 8);
  // Bit 0x02 of byte 0 announces the connection id. Its eight bytes go in low byte first right
  // after the packet number and push the rest back.
  EXPECT_EQ(with_id[0], 0x02);
  EXPECT_EQ(Bytes(with_id.begin() + 4, with_id.begin() + 12),
            (Bytes{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
  init_pkt_destroy(p);
}

TEST(BexInitialPacket, AllSectionsRoundTrip) {
  initial_packet_t *p = init_pkt_create(0x010203, 0, 0xABCDEF);
  init_pkt_set_syn(p);
  init_pkt_set_connection_id(p, 42);
  wev_bytes_t ed = {};
  bex_bytes_assign(&ed, "early", 5);
  init_pkt_set_early_data(p, &ed);
  init_pkt_set_tag_int(p, BEX_TAG_PEID, 0x0100);
  init_pkt_set_tag(p, BEX_TAG_CPTO, "xyz", 3);
  ASSERT_EQ(init_pkt_serialize_to(p), 0);
  Bytes wire = bytes_of(p->serialized_cache_);
  initial_packet_t *q = init_pkt_create(0, 0, 0);
  ASSERT_EQ(init_pkt_serialize_from(q, wire.data(), wire.size()), 0);
  EXPECT_TRUE(init_pkt_is_same(p, q));
  EXPECT_TRUE(init_pkt_is_syn_packet(q));
  EXPECT_FALSE(init_pkt_is_ack_packet(q));
  EXPECT_EQ(q->connection_id_, 42u);
  EXPECT_EQ(q->fixed_part_.acked_pkt_no, 0xABCDEFu);
  uint32_t v = 0;
  ASSERT_EQ(init_pkt_get_tag_int(q, BEX_TAG_PEID, &v), 0);
  EXPECT_EQ(v, 0x0100u);
  EXPECT_EQ(init_pkt_get_tag_int(q, BEX_TAG_CPTO, &v), -1);  // shorter than 4 bytes
  // A null output asks only whether the tag is there.
  EXPECT_EQ(init_pkt_get_tag(q, BEX_TAG_CPTO, nullptr), 0);
  EXPECT_EQ(bytes_of(q->early_data_), (Bytes{'e', 'a', 'r', 'l', 'y'}));
  initial_packet_t *copy = init_pkt_copy_create(q);
  EXPECT_TRUE(init_pkt_is_same(copy, p));
  EXPECT_EQ(copy->serialized_cache_.count, 0u);
  // Every truncation is refused.
  for (size_t n = 0; n < wire.size(); n++)
    EXPECT_EQ(init_pkt_serialize_from(q, wire.data(), n), -1) << n;
  bex_bytes_free(&ed);
  init_pkt_destroy(copy);
  init_pkt_destroy(q);
  init_pkt_destroy(p);
}

TEST(BexInitialPacket, OptionLengthPastTheEnd) {
  const Bytes wire = {0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x09, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x05, 0x02, 0x01};
  initial_packet_t *q = init_pkt_create(0, 0, 0);
  // Byte 12 claims five option bytes but only two follow.
  EXPECT_EQ(init_pkt_serialize_from(q, wire.data(), wire.size()), -1);
  init_pkt_destroy(q);
}

Bytes write_packet(const data_pkt_t *p) {
  wev_bytes_t out = {};
  EXPECT_TRUE(data_pkt_serialize_to(p, &out));
  Bytes b = bytes_of(out);
  bex_bytes_free(&out);
  return b;
}

TEST(BexDataPacket, PingOnlyLayout) {
  data_pkt_t *p = data_pkt_create(7, 1400, nullptr, DIRECTION_SEND);
  p->largest_acked_ = 5;
  ASSERT_EQ(data_pkt_add_ping_frame(p), 0);
  ASSERT_EQ(data_pkt_add_ping_frame(p), 0);  // once
  // Flags, number 7 and largest acknowledged 5, both three bytes low byte first, then the frame
  // count. The second ping reported success without being added, so the count is 1.
  EXPECT_EQ(write_packet(p), (Bytes{0x01, 0x07, 0x00, 0x00, 0x05, 0x00, 0x00, 0x01, 0x42, 0x00}));
  p->largest_acked_ = 0xFFFFFFFF;
  // The field's low byte goes out as 0, not as the 0xFF that cutting 0xFFFFFFFF to 24 bits would
  // give.
  EXPECT_EQ(write_packet(p)[4], 0x00);
  EXPECT_FALSE(data_pkt_is_retransmittable(p));
  data_pkt_destroy(p, DATA_PKT_ALL_FRAMES);
}

TEST(BexDataPacket, FramesGoOutInKindOrderAndComeBack) {
  data_pkt_t *p = data_pkt_create(0x00ABCD, 1400, nullptr, DIRECTION_SEND);
  data_pkt_set_connection_id(p, 7);
  stream_frame_t *s = stream_frame_create(3);
  stream_frame_set_payload(s, "hello", 5);
  ASSERT_EQ(data_pkt_add_stream_frame(p, s), 0);
  control_frame_t *c = control_frame_create(kBlockedFrame, 1, 3, 100);
  ASSERT_EQ(data_pkt_add_control_frame(p, c), 0);
  ASSERT_EQ(data_pkt_add_close_frame(p, close_frame_create(3, kReset, nullptr)), 0);
  ASSERT_EQ(data_pkt_add_ack_frame(p, ack_frame_create_with_pkt_num(9, 1)), 0);
  ASSERT_EQ(data_pkt_add_ping_frame(p), 0);
  // The header takes 16 with the connection id, then ping 2, ack 12, close 6, control 9 and stream
  // 11: 56 in all. The offsets checked below are the running sums 16, 18, 30, 36 and 45.
  EXPECT_EQ(p->serialized_size_, 16u + 2 + 12 + 6 + 9 + 11);
  // Matches the ack alone; the ping's two bytes are not counted.
  EXPECT_EQ(p->no_retransmittable_size_, 12u);
  EXPECT_TRUE(data_pkt_is_retransmittable(p));
  Bytes wire = write_packet(p);
  ASSERT_EQ(wire.size(), p->serialized_size_);
  EXPECT_EQ(wire[0], 0x03);
  EXPECT_EQ(wire[15], 5);  // frame count
  // ping, ack, close, control, stream
  EXPECT_EQ(wire[16], 0x42);
  // The low five bits of a frame's first byte give its type.
  EXPECT_EQ(wire[18] & 0x1F, 0);
  EXPECT_EQ(wire[30] & 0x1F, 3);
  EXPECT_EQ(wire[36] & 0x1F, 5);
  EXPECT_EQ(wire[45] & 0x1F, 1);
  data_pkt_t *r = data_pkt_create(0, DATA_PKT_RECV_MAX, nullptr, DIRECTION_RECV);
  ASSERT_EQ(data_pkt_serialize_from(r, wire.data(), wire.size()), 0);
  EXPECT_EQ(r->connection_id_, 7u);
  EXPECT_EQ(r->has_ping_, 1);
  EXPECT_EQ(r->ack_frames_.count, 1u);
  EXPECT_EQ(r->close_frames_.count, 1u);
  EXPECT_EQ(r->control_frames_.count, 1u);
  ASSERT_EQ(r->stream_frames_.count, 1u);
  stream_frame_t *rs = list_first_entry(&r->stream_frames_.head, stream_frame_t, node);
  EXPECT_EQ(bytes_of(rs->payload_), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(write_packet(r), wire);
  // Read in place, the same packet whose stream payload lies in the wire bytes; the packet
  // and its frames are pool records, and its destruction leaves the borrowed bytes alone.
  data_pkt_t *v = data_pkt_create(0, DATA_PKT_RECV_MAX, nullptr, DIRECTION_RECV);
  EXPECT_TRUE(kosu_pool_owns(v));
  // The input has to outlive v, since the stream frame points into it.
  ASSERT_EQ(data_pkt_view_from(v, wire.data(), wire.size()), 0);
  ASSERT_EQ(v->stream_frames_.count, 1u);
  stream_frame_t *vs = list_first_entry(&v->stream_frames_.head, stream_frame_t, node);
  EXPECT_TRUE(kosu_pool_owns(vs));
  // Zero allocated marks the payload as borrowed. It is the last five bytes of the packet, from
  // offset 51 of 56.
  EXPECT_EQ(vs->payload_.allocated, 0u);
  EXPECT_EQ((const uint8_t *)vs->payload_.values, wire.data() + wire.size() - 5);
  EXPECT_EQ(write_packet(v), wire);
  data_pkt_destroy(v, DATA_PKT_ALL_FRAMES);
  EXPECT_EQ(bytes_of(rs->payload_), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  data_pkt_destroy(r, DATA_PKT_ALL_FRAMES);
  data_pkt_destroy(p, DATA_PKT_ALL_FRAMES);
  control_frame_destroy(c);  // a sent packet only links its control frames
}

TEST(BexDataPacket, MalformedPackets) {
  // The frames_kept field covers ping, control and stream frames and is checked on failure too,
  // because frames read before an error stay in the packet. In the first case the ping is kept
  // although the promised second frame is missing.
  struct Case {
    const char *name;
    Bytes wire;
    int result;
    uint32_t frames_kept;
  };
  // The top three bits of a frame's first byte carry the low bits of its length, header included:
  // 0x42 says 2 bytes and 0xE5 says 7. 0x81 says 4 where 3 are left, which fails. The seven-byte
  // packet is one short of the fixed header, and flags 0x03 need 16 bytes where 11 are given.
  const Case cases[] = {
      {"count 2, one frame", {0x01, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x42, 0x00}, -1, 1},
      {"type 7", {0x01, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x47, 0x00}, -1, 0},
      {"frame past the end",
       {0x01, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x81, 0x00, 0x00},
       -1,
       0},
      {"short header", {0x01, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00}, -1, 0},
      {"connection id cut",
       {0x03, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       -1,
       0},
      // Control kind 4 is dropped; the ping after it stays.
      {"bad control kept going",
       {0x01, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xE5, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00,
        0x42, 0x00},
       0,
       1},
      {"zero-length frame", {0x01, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00}, 0, 1},
      {"bytes after the last frame",
       {0x01, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x42, 0x00, 0x99},
       0,
       1},
  };
  for (const auto &c : cases) {
    Bytes wire = c.wire;
    data_pkt_t *r = data_pkt_create(0, DATA_PKT_RECV_MAX, nullptr, DIRECTION_RECV);
    EXPECT_EQ(data_pkt_serialize_from(r, wire.data(), wire.size()), c.result) << c.name;
    uint32_t kept = r->has_ping_ + r->control_frames_.count + r->stream_frames_.count;
    EXPECT_EQ(kept, c.frames_kept) << c.name;
    data_pkt_destroy(r, DATA_PKT_ALL_FRAMES);
  }
}

TEST(BexDataPacket, SizeLimitInPackingMode) {
  Bytes big(1500, 0xAB);
  data_pkt_t *p = data_pkt_create(1, 1400, nullptr, DIRECTION_SEND);
  stream_frame_t *s = stream_frame_create(1);
  stream_frame_set_payload(s, big.data(), big.size());
  // A packet that is still empty takes a stream frame above its limit; with a ping already in it,
  // the same payload is refused below.
  ASSERT_EQ(data_pkt_add_stream_frame(p, s), 0);  // alone, with a warning
  data_pkt_destroy(p, DATA_PKT_ALL_FRAMES);
  p = data_pkt_create(1, 1400, nullptr, DIRECTION_SEND);
  data_pkt_add_ping_frame(p);
  s = stream_frame_create(1);
  stream_frame_set_payload(s, big.data(), big.size());
  EXPECT_EQ(data_pkt_add_stream_frame(p, s), -1);
  stream_frame_destroy(s);
  // Eight header bytes and the ping make 10, so 1390 more exactly reach 1400 and 1391 do not fit.
  EXPECT_TRUE(data_pkt_is_full(p, 1391));
  EXPECT_FALSE(data_pkt_is_full(p, 1390));
  ack_frame_t *a = ack_frame_create_with_pkt_num(1, 0);
  data_pkt_t *tiny = data_pkt_create(1, 16, nullptr, DIRECTION_SEND);
  // 8 + 12 is over 16, and unlike a stream frame an ack gets no exception for being first.
  EXPECT_EQ(data_pkt_add_ack_frame(tiny, a), -1);
  ack_frame_destroy(a);
  stream_frame_t *pad = stream_frame_create(0xFFFF);
  stream_frame_set_payload(pad, big.data(), 10);
  data_pkt_add_stream_frame(p, pad);
  // A frame on stream 0xFFFF is counted as padding with its header: 6 + 10 = 16, just as "hello"
  // took 6 + 5 = 11.
  EXPECT_EQ(p->padding_size_, 16u);
  EXPECT_TRUE(data_pkt_is_retransmittable(p));
  data_pkt_destroy(tiny, DATA_PKT_ALL_FRAMES);
  data_pkt_destroy(p, DATA_PKT_ALL_FRAMES);
}

}  // namespace
