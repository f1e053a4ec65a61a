// Wire codec: var-ints, readers and writers, option sets, the settings block and tag maps.
#include <gtest/gtest.h>

#include "bex_data_reader.h"
#include "bex_data_writer.h"
#include "bex_options.h"
#include "bex_stream_options.h"
#include "bex_tag.h"
#include "bex_config.h"
#include "tests/bex/bex_test_util.h"

namespace {

// Pins the codec's byte layouts by comparing encoder output with literal bytes and by feeding
// literal bytes, sound and malformed, to the decoders. Var-ints are the base: option sets and the
// settings block are runs of var-int key and value pairs, while tag maps use fixed-width
// little-endian tags and lengths. Failure cases also check what is left behind, because it differs
// by decoder: a var-int read does not move, an option set keeps the pairs already read, a config
// record stays as it was, and a tag map is emptied. Arrays filled by the serialisers are released
// with bex_bytes_free.
struct VarIntCase {
  uint64_t value;
  Bytes wire;
};

TEST(BexVarInt, ShortestFormsRoundTrip) {
  // The values sit on both sides of each length change. The top two bits of the first byte give
  // the length (00, 01, 10, 11 for 1, 2, 4, 8 bytes) and the rest is the value, big-endian: 300 is
  // 0x012C, so it goes out as 0x40 | 0x01, then 0x2C.
  const VarIntCase cases[] = {
      {0, {0x00}},
      {63, {0x3F}},
      {64, {0x40, 0x40}},
      {300, {0x41, 0x2C}},
      {16383, {0x7F, 0xFF}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {(1ULL << 30) - 1, {0xBF, 0xFF, 0xFF, 0xFF}},
      {1ULL << 30, {0xC0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
      {(1ULL << 62) - 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto &c : cases) {
    VecWriter vw(8);
    ASSERT_TRUE(data_writer_write_var_int62(&vw.w, c.value)) << c.value;
    EXPECT_EQ(vw.done(), c.wire) << c.value;
    EXPECT_EQ(data_writer_get_var_int62_len(c.value), c.wire.size());
    data_reader_t r;
    data_reader_init(&r, c.wire.data(), c.wire.size());
    uint64_t v = 0;
    ASSERT_TRUE(data_reader_read_var_int62(&r, &v));
    EXPECT_EQ(v, c.value);
    EXPECT_TRUE(data_reader_is_done_reading(&r));
  }
}

TEST(BexVarInt, RefusesWhatDoesNotFit) {
  VecWriter vw(8);
  // Two of the 64 bits hold the length, so 1 << 62 is the first value with no encoding. The length
  // function reports that as 0.
  EXPECT_FALSE(data_writer_write_var_int62(&vw.w, 1ULL << 62));
  EXPECT_EQ(data_writer_get_var_int62_len(1ULL << 62), 0u);
  EXPECT_EQ(vw.w.length_, 0u);
  VecWriter one(1);
  // 64 needs two bytes and there is room for one. The refusal must leave length_ at 0, or the
  // one-byte 63 below would no longer fit.
  EXPECT_FALSE(data_writer_write_var_int62(&one.w, 64));
  EXPECT_EQ(one.w.length_, 0u);
  EXPECT_TRUE(data_writer_write_var_int62(&one.w, 63));
  EXPECT_FALSE(data_writer_write_bytes(&one.w, "x", 1));
}

TEST(BexVarInt, ReaderStopsAtTheEnd) {
  // 0x40 announces a two-byte form, but the second byte is absent.
  const uint8_t two_byte_form[] = {0x40};
  data_reader_t r;
  data_reader_init(&r, two_byte_form, 1);
  uint64_t v = 0;
  EXPECT_FALSE(data_reader_read_var_int62(&r, &v));
  EXPECT_EQ(r.pos_, 0u);
  // Each truncated longer form fails without moving.
  const uint8_t four[] = {0x80, 0, 0}, eight[] = {0xC0, 0, 0, 0, 0, 0, 0};
  data_reader_init(&r, four, sizeof(four));
  EXPECT_FALSE(data_reader_read_var_int62(&r, &v));
  data_reader_init(&r, eight, sizeof(eight));
  EXPECT_FALSE(data_reader_read_var_int62(&r, &v));
  EXPECT_EQ(r.pos_, 0u);
  // Non-shortest encodings are read.
  const uint8_t long5[] = {0x40, 0x05};
  data_reader_init(&r, long5, 2);
  ASSERT_TRUE(data_reader_read_var_int62(&r, &v));
  EXPECT_EQ(v, 5u);
  EXPECT_FALSE(data_reader_read_var_int62(&r, &v));
  uint8_t out[4];
  data_reader_init(&r, long5, 2);
  // Unlike a failed var-int read, asking for 3 bytes when 2 remain moves the reader to its end.
  // The seek below does the same, so a caller cannot retry with a smaller count without
  // initialising the reader again.
  EXPECT_FALSE(data_reader_read_bytes(&r, out, 3));
  EXPECT_TRUE(data_reader_is_done_reading(&r));
  data_reader_init(&r, long5, 2);
  EXPECT_FALSE(data_reader_seek(&r, 3));
  EXPECT_EQ(r.pos_, 2u);
}

TEST(BexOptions, SizeTracksEverySet) {
  options_t o = {};
  ASSERT_TRUE(opt_set_option(&o, 2, 1));
  EXPECT_EQ(o.serialized_size_, 2u);
  wev_bytes_t out = {};
  ASSERT_TRUE(opt_serialize_to(&o, &out));
  EXPECT_EQ(bytes_of(out), (Bytes{0x02, 0x01}));
  // Setting a key again replaces its value, and the size must drop the old value's share: one byte
  // for the key plus two for 300 gives 3, not 2 + 3.
  ASSERT_TRUE(opt_set_option(&o, 2, 300));
  EXPECT_EQ(o.serialized_size_, 3u);
  ASSERT_TRUE(opt_serialize_to(&o, &out));
  EXPECT_EQ(bytes_of(out), (Bytes{0x02, 0x41, 0x2C}));
  EXPECT_FALSE(opt_set_option(&o, 6, 1));
  // The value is refused when it is set, since no var-int could carry it.
  EXPECT_FALSE(opt_set_option(&o, 1, 1ULL << 62));
  uint64_t v = 0;
  EXPECT_FALSE(opt_get_option(&o, 0, &v));
  // Keys go out ascending whatever the order of setting.
  ASSERT_TRUE(opt_set_option(&o, 0, 8));
  ASSERT_TRUE(opt_serialize_to(&o, &out));
  EXPECT_EQ(bytes_of(out), (Bytes{0x00, 0x08, 0x02, 0x41, 0x2C}));
  options_t back = {};
  ASSERT_TRUE(opt_serialize_from(&back, (const uint8_t *)out.values, out.count));
  ASSERT_TRUE(opt_get_option(&back, 2, &v));
  EXPECT_EQ(v, 300u);
  EXPECT_EQ(back.serialized_size_, o.serialized_size_);
  bex_bytes_free(&out);
  // Empty set: out untouched.
  options_t empty = {};
  EXPECT_TRUE(opt_serialize_to(&empty, &out));
  EXPECT_EQ(out.count, 0u);
  // A refused pair is skipped; an undecodable tail fails but keeps what was read.
  const uint8_t block[] = {0x09, 0x01, 0x01, 0x07, 0x40};
  options_t part = {};
  EXPECT_FALSE(opt_serialize_from(&part, block, sizeof(block)));
  ASSERT_TRUE(opt_get_option(&part, 1, &v));
  EXPECT_EQ(v, 7u);
}

TEST(BexOptions, StreamSetHonoursItsSlotCount) {
  EXPECT_EQ(stream_opt_create(8), nullptr);
  stream_options_t *s = stream_opt_create(kStreamOptionKindCount);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(stream_opt_set_option(s, 4, 1));
  // Set in descending key order on purpose: kStreamType is key 2 and kRetryTimes key 1, yet the
  // output starts with key 1.
  ASSERT_TRUE(stream_opt_set_option(s, kStreamType, 2));
  ASSERT_TRUE(stream_opt_set_option(s, kRetryTimes, 3));
  wev_bytes_t out = {};
  ASSERT_TRUE(stream_opt_serialize_to(s, &out));
  EXPECT_EQ(bytes_of(out), (Bytes{0x01, 0x03, 0x02, 0x02}));
  stream_options_t *t = stream_opt_create(kStreamOptionKindCount);
  ASSERT_TRUE(stream_opt_serialize_from(t, (const uint8_t *)out.values, out.count));
  uint64_t v = 0;
  ASSERT_TRUE(stream_opt_get_option(t, kStreamType, &v));
  EXPECT_EQ(v, 2u);
  bex_bytes_free(&out);
  stream_opt_destroy(s);
  stream_opt_destroy(t);
}

TEST(BexConfig, SerialisesTheSixWireMembers) {
  struct Case {
    const char *name;
    void (*fill)(bex_config_t *);
    Bytes wire;
  };
  // The wire keys run from 0 to 5. Two members change unit on the way out: the ack delay is
  // divided by 1000 and loses its remainder (25999 gives 25, 0x19), and the gain is sent in
  // hundredths (0.5 gives 50, 0x32). An invalid congestion control type is left out, and the call
  // still succeeds with an empty block.
  const Case cases[] = {
      {"rate",
       [](bex_config_t *c) {
         c->handshake_protection_rate = {true, 1};
       },
       {0x02, 0x01}},
      {"invalid cc",
       [](bex_config_t *c) {
         c->congestion_control_type = {true, kCongestionContorlInvalid};
       },
       {}},
      {"ack delay",
       [](bex_config_t *c) {
         c->default_ack_delay = {true, 25999};
       },
       {0x03, 0x19}},
      {"gain",
       [](bex_config_t *c) {
         c->congestion_window_compensation_jitter_gain = {true, 0.5f};
       },
       {0x05, 0x32}},
      {"all",
       [](bex_config_t *c) {
         c->congestion_control_type = {true, kZeltuCC};
         c->congestion_control_priv_flag = {true, 300};
         c->loss_detection_type = {true, kAdaptiveTime};
         c->max_packet_size = {true, 1200};  // not a wire member
       },
       {0x00, 0x08, 0x01, 0x41, 0x2C, 0x04, 0x01}},
  };
  for (const auto &c : cases) {
    bex_config_t cfg = {};
    c.fill(&cfg);
    wev_bytes_t out = {};
    ASSERT_EQ(bex_config_serialize_to(&cfg, &out), 0) << c.name;
    EXPECT_EQ(bytes_of(out), c.wire) << c.name;
    bex_bytes_free(&out);
  }
}

TEST(BexConfig, ReadsABlockOrLeavesTheRecord) {
  const uint8_t block[] = {0x00, 0x08, 0x02, 0x01, 0x03, 0x19};
  bex_config_t cfg = {};
  // Both members are set beforehand to show the difference: a wire member missing from the block
  // is cleared, while one that has no wire key keeps its value.
  cfg.loss_detection_type = {true, kAdaptiveTime};
  cfg.max_packet_size = {true, 1000};
  ASSERT_TRUE(bex_config_serialize_from(&cfg, block, sizeof(block)));
  EXPECT_TRUE(cfg.congestion_control_type.is_set);
  EXPECT_EQ(cfg.congestion_control_type.value, kZeltuCC);
  EXPECT_EQ(cfg.handshake_protection_rate.value, 1u);
  // The wire carries 25, which is multiplied back by 1000, so a delay of 25999 would come back as
  // 25000.
  EXPECT_EQ(cfg.default_ack_delay.value, 25000);
  EXPECT_FALSE(cfg.loss_detection_type.is_set);  // absent from the block
  EXPECT_TRUE(cfg.max_packet_size.is_set);       // not a wire member
  // The first pair is sound, but the lone 0x40 after it fails the whole block. The 1 for key 2
  // must therefore not reach the record, which still holds 9.
  const uint8_t bad[] = {0x02, 0x01, 0x40};
  bex_config_t untouched = {};
  untouched.handshake_protection_rate = {true, 9};
  EXPECT_FALSE(bex_config_serialize_from(&untouched, bad, sizeof(bad)));
  EXPECT_EQ(untouched.handshake_protection_rate.value, 9u);
}

TEST(BexTagMap, WireFormAndCache) {
  // The first letter is in the lowest byte ('C' is 0x43), so writing the tag little-endian spells
  // its name in reading order.
  EXPECT_EQ(BEX_TAG_CPTO, 0x4F545043u);
  EXPECT_EQ(BEX_TAG_AEAD, 0x44414541u);
  EXPECT_EQ(BEX_TAG_KEXS, 0x5358454Bu);
  EXPECT_EQ(BEX_TAG_PUBS, 0x53425550u);
  EXPECT_EQ(BEX_TAG_NONC, 0x434E4F4Eu);
  EXPECT_EQ(BEX_TAG_AESG, 0x47534541u);
  EXPECT_EQ(BEX_TAG_P256, 0x36353250u);
  bex_tag_map_t m;
  bex_tag_map_init(&m);
  ASSERT_EQ(bex_tag_map_set_tag(&m, BEX_TAG_CPTO, "abc", 3), 0);
  wev_bytes_t out = {};
  ASSERT_EQ(bex_tag_map_serialize_to(&m, &out), 0);
  // Four bytes of tag, a two-byte length with the low byte first, then the value: 4 + 2 + 3 = 9,
  // the count the cache holds next.
  EXPECT_EQ(bytes_of(out), (Bytes{0x43, 0x50, 0x54, 0x4F, 0x03, 0x00, 'a', 'b', 'c'}));
  EXPECT_EQ(m.serialized_cache.count, 9u);
  wev_bytes_t again = {};
  ASSERT_EQ(bex_tag_map_serialize_to(&m, &again), 0);
  EXPECT_EQ(bytes_of(again), bytes_of(out));
  ASSERT_EQ(bex_tag_map_set_tag_uint32(&m, BEX_TAG_AEAD, BEX_TAG_AESG), 0);
  EXPECT_EQ(m.serialized_cache.count, 0u);  // a change empties the cache
  uint8_t small[2];
  // A four-byte value does not fit in two, and the call fails instead of cutting it short.
  EXPECT_EQ(bex_tag_map_get_tag(&m, BEX_TAG_AEAD, small, 2), -1);
  uint32_t v = 0;
  ASSERT_EQ(bex_tag_map_get_tag_uint32(&m, BEX_TAG_AEAD, &v), 0);
  EXPECT_EQ(v, BEX_TAG_AESG);
  ASSERT_EQ(bex_tag_map_set_tag(&m, BEX_TAG_PEID, "\x01\x02", 2), 0);
  // Cleared because the stored value covers just two of the four bytes. The bytes 01 02 are read
  // low byte first, giving 0x0201 with a zero upper half.
  v = 0;
  ASSERT_EQ(bex_tag_map_get_tag_uint32(&m, BEX_TAG_PEID, &v), 0);
  EXPECT_EQ(v, 0x0201u);
  bex_bytes_free(&out);
  bex_bytes_free(&again);
  bex_tag_map_fini(&m);
}

TEST(BexTagMap, ParsingIsBoundedAndAllOrNothing) {
  struct Case {
    const char *name;
    Bytes wire;
  };
  // In "one short" a whole AEAD entry comes first, then a CPTO entry that claims 3 bytes with 2
  // left, so even the good entry must not survive.
  const Case bad[] = {
      {"4 bytes", {0x43, 0x50, 0x54, 0x4F}},
      {"no value byte", {0x43, 0x50, 0x54, 0x4F, 0x01, 0x00}},
      {"zero length", {0x43, 0x50, 0x54, 0x4F, 0x00, 0x00, 0x11}},
      {"one short",
       {0x41, 0x45, 0x41, 0x44, 0x01, 0x00, 0x09, 0x43, 0x50, 0x54, 0x4F, 0x03, 0x00, 1, 2}},
      {"huge length", {0x43, 0x50, 0x54, 0x4F, 0xFF, 0xFF, 0x01}},
  };
  for (const auto &c : bad) {
    bex_tag_map_t m;
    bex_tag_map_init(&m);
    bex_tag_map_set_tag(&m, BEX_TAG_NONC, "n", 1);
    wev_bytes_t in;
    // The count is 16 bits wide, so a case must stay below 65536 bytes or the cast would shorten
    // it.
    kosu_dynamic_array_init_with(&in, (void *)c.wire.data(), (uint16_t)c.wire.size());
    EXPECT_EQ(bex_tag_map_serialize_from(&m, &in), -1) << c.name;
    EXPECT_TRUE(bex_tag_map_empty(&m)) << c.name;  // earlier entries go too
    bex_tag_map_fini(&m);
  }
  bex_tag_map_t m;
  bex_tag_map_init(&m);
  bex_tag_map_set_tag(&m, BEX_TAG_NONC, "n", 1);
  wev_bytes_t empty = {};
  // Empty input counts as success and leaves the map alone, unlike the malformed input above.
  EXPECT_EQ(bex_tag_map_serialize_from(&m, &empty), 0);
  EXPECT_EQ(bex_tag_map_size(&m), 1u);
  const Bytes twice = {0x41, 0x45, 0x41, 0x44, 0x01, 0x00, 0x01,
                       0x41, 0x45, 0x41, 0x44, 0x01, 0x00, 0x02};
  wev_bytes_t in;
  kosu_dynamic_array_init_with(&in, (void *)twice.data(), (uint16_t)twice.size());
  ASSERT_EQ(bex_tag_map_serialize_from(&m, &in), 0);
  // Parsing adds to what the map holds: NONC stays and the repeated AEAD takes one entry, with the
  // later value, 2, winning.
  EXPECT_EQ(bex_tag_map_size(&m), 2u);
  uint8_t b = 0;
  ASSERT_EQ(bex_tag_map_get_tag(&m, BEX_TAG_AEAD, &b, 1), 0);
  EXPECT_EQ(b, 2);
  bex_tag_map_fini(&m);
}

}  // namespace
