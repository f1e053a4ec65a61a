// Checks over every descriptor of the catalogue, the capability set's known
// answer, and the small helpers.
#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "kosu_mm.h"
#include "tests/wev/wev_test_util.h"
#include "wev_catalogue.h"

using namespace wevtest;

namespace {

// Walks the descriptor table row by row to check each type's shape, key and look-up, then compares
// literal bytes, texts and return codes with what the helpers produce. The table is only read. The
// capability tests do touch shared state, since the AI-QoS switch takes no object and outlives the
// call. Buffers that a helper allocates belong to the test, which frees them by hand or through a
// finaliser.
TEST(WevCatalogue, EveryDescriptorIsWellFormed) {
  ASSERT_GT(wev_catalogue_count, 60u);
  for (size_t i = 0; i < wev_catalogue_count; i++) {
    const wev_catalogue_entry_t &e = wev_catalogue[i];
    ASSERT_NE(e.type, nullptr) << e.name;
    EXPECT_EQ(kosu_type_info_check(e.type), 0) << e.name;
    // Init and fini of an empty record hold nothing.
    Rec rec(e.type);
  }
}

// The key folds kind and server type into one number, so two kinds cannot collide while server
// types stay below 100000. Parts are skipped, and kinds other than messages are checked for
// uniqueness alone.
TEST(WevCatalogue, MessagesAreUniquePerServerTypeAndUri) {
  std::set<std::pair<int, int>> seen;
  size_t messages = 0;
  for (size_t i = 0; i < wev_catalogue_count; i++) {
    const wev_catalogue_entry_t &e = wev_catalogue[i];
    if (e.kind == WEV_KIND_PART) continue;
    std::pair<int, int> key{e.kind * 100000 + e.server_type, e.uri};
    EXPECT_TRUE(seen.insert(key).second) << e.name;
    if (e.kind == WEV_KIND_MESSAGE) {
      messages++;
      // Comparing addresses rather than contents proves that the look-up lands on this very row.
      EXPECT_EQ(wev_catalogue_find(e.server_type, e.uri), &e) << e.name;
    }
  }
  EXPECT_EQ(messages, 54u);
  // Uri 75 names different messages per server type.
  EXPECT_EQ(wev_catalogue_find(0, 75)->type, &PApGenericResponse_struct_type);
  EXPECT_EQ(wev_catalogue_find(1, 75)->type, &PLoginEncryptionDekRes_v4_struct_type);
  EXPECT_EQ(wev_catalogue_find(1, 0xFFFF)->type, &PConnectionReset_struct_type);
  // Uri 3 is the quit message of server type 1, so this miss shows that the server type counts
  // too.
  EXPECT_EQ(wev_catalogue_find(0, 3), nullptr);
}

// A field with a presence test adds nothing, not even its element count. Video needs 12 bytes of
// common fields, 16 of header and 2 for the payload's count, 30 in all.
TEST(WevCatalogue, OptionalFieldsTakeNoMinimumBytes) {
  EXPECT_EQ(kosu_type_min_wire_size(&PVideoData4_struct_type), 12u + 16u + 2u);
  EXPECT_EQ(kosu_type_min_wire_size(&PVideo4RexferRes_struct_type), 12u + 4u + 16u + 2u);
  EXPECT_EQ(kosu_type_min_wire_size(&PLoginEncryptionDek_v8_struct_type), 20u + 2u + 2u);
  EXPECT_EQ(kosu_type_min_wire_size(&PLoginEncryptionDekRes_v4_struct_type), 20u + 2u);
}

// 17358 = 0x43CE goes out as the two bytes CE 43; 2 as the one byte 02.
const char kBuiltinCaps[] =
    "29 00 | 09 00 | 00 01 00 02 | 01 02 00 ce 43 | 02 01 00 18 | 03 01 00 01 | 04 01 00 04"
    "| 05 01 00 01 | 0e 01 00 03 | 0f 01 00 01 | 13 01 00 01";

Bytes caps_bytes(const wev_string_t &s) {
  return Bytes((const uint8_t *)s.values, (const uint8_t *)s.values + s.count);
}

// The first two bytes hold the whole length, themselves included, and the next two the item count:
// 0x29 is 41 bytes, four of them ahead of nine items. An item is a tag byte, a two-byte length and
// the value.
TEST(CapabilitySet, BuiltinSetKnownAnswer) {
  wev_string_t s = {};
  capabilitySetAiqos(true);
  ASSERT_EQ(capabilitySetGet(&s), 0);
  EXPECT_EQ(caps_bytes(s), hex(kBuiltinCaps));

  // Without AI-QoS the last item's value is 0 and it is left out.
  capabilitySetAiqos(false);
  ASSERT_EQ(capabilitySetGet(&s), 0);
  Bytes want = hex(kBuiltinCaps);
  want.resize(want.size() - 4);
  // Losing one four-byte item leaves 37 bytes and 8 items. Patching the low bytes is enough while
  // both numbers stay under 256.
  want[0] = (uint8_t)want.size();
  want[2] = 8;
  EXPECT_EQ(caps_bytes(s), want);
  capabilitySetAiqos(true);
  if (s.allocated) kosu_free_impl(s.values);
}

TEST(CapabilitySet, EncoderDropsHighZeroBytesAndZeroItems) {
  // 0x01000000 keeps its low zeros and takes four bytes, while 0x00010000 loses its top one and
  // takes three. Items keep the given order, not tag order.
  CapabilitySetItem items[] = {
      {kVideoFec, 0}, {kP2P, 0x01000000u}, {kSvc, 0x00010000u}, {kWebrtc, 0xFFFFFFFFu}};
  CapabilitySet set = {4, items};
  wev_string_t s = {};
  ASSERT_EQ(capabilitySetToStr(&set, &s), 0);
  EXPECT_EQ(caps_bytes(s), hex("18 00 | 03 00 | 06 04 00 00 00 00 01 | 0b 03 00 00 00 01"
                               "| 05 04 00 ff ff ff ff"));
  // With its one item dropped the result is an empty string, not a header with a zero count, and
  // the reused string's count must fall from 24 to 0.
  CapabilitySet empty = {1, items};
  ASSERT_EQ(capabilitySetToStr(&empty, &s), 0);
  EXPECT_EQ(s.count, 0);
  EXPECT_EQ(capabilitySetToStr(nullptr, &s), -1);
  EXPECT_EQ(capabilitySetToStr(&set, nullptr), -1);
  if (s.allocated) kosu_free_impl(s.values);
}

TEST(WevBytes, HexTextAndAlloc) {
  uint8_t three[] = {0x01, 0xAB, 0xFF};
  wev_bytes_t b = {3, 3, three};
  EXPECT_STREQ(wev_bytes_to_hex_str_impl(&b), "len=3 01abff");
  EXPECT_STREQ(wev_bytes_to_hex_str_impl(nullptr), "");
  wev_bytes_t none = {3, 3, nullptr};
  EXPECT_STREQ(wev_bytes_to_hex_str_impl(&none), "");

  uint8_t many[60];
  memset(many, 0x11, sizeof(many));
  wev_bytes_t m = {60, 60, many};
  std::string t = wev_bytes_to_hex_str_impl(&m);
  // The full text would be 7 + 120 characters. The size must be asserted first, because substr(96)
  // throws on a text shorter than that.
  ASSERT_EQ(t.size(), 99u);
  EXPECT_EQ(t.substr(0, 9), "len=60 11");
  EXPECT_EQ(t.substr(96), "...");
  uint8_t big[200] = {};
  wev_bytes_t m2 = {200, 200, big};
  t = wev_bytes_to_hex_str_impl(&m2);
  ASSERT_EQ(t.size(), 99u);
  EXPECT_EQ(t.substr(96), "...");

  wev_bytes_t a = {};
  EXPECT_EQ(wev_bytes_alloc_impl(&a, 0), -1);
  EXPECT_EQ(wev_bytes_alloc_impl(nullptr, 4), -1);
  ASSERT_EQ(wev_bytes_alloc_impl(&a, 5), 0);
  // Allocation reserves zeroed room but leaves count at 0, so the next check reads up to
  // allocated.
  EXPECT_EQ(a.count, 0);
  EXPECT_EQ(a.allocated, 5);
  EXPECT_EQ(Bytes((uint8_t *)a.values, (uint8_t *)a.values + 5), Bytes(5, 0));
  kosu_fini_typed_obj(&kosu_dynamic_bytes_type, &a);
}

TEST(WevNetwork, NamesOfTheTypes) {
  EXPECT_STREQ(wev_network_type_2_str(NETWORK_TYPE_UNKNOWN), "NETWORK_UNKOWN");
  EXPECT_STREQ(wev_network_type_2_str(NETWORK_TYPE_DISCONNECTED), "DISCONNECTED");
  EXPECT_STREQ(wev_network_type_2_str(NETWORK_TYPE_WIFI), "WIFI");
  EXPECT_STREQ(wev_network_type_2_str(NETWORK_TYPE_MOBILE_4G), "4G");
  EXPECT_STREQ(wev_network_type_2_str(static_cast<network_type_t>(6)), "NETWORK_UNKOWN");
}

TEST(WevVideo, ValidityAndTake) {
  Rec a(&PVideoData4_struct_type), b(&PVideoData4_struct_type);
  auto *src = a.as<PVideoData4>();
  auto *dst = b.as<PVideoData4>();
  EXPECT_FALSE(dek_prot_is_PVideoData4_valid(src));  // empty payload
  src->common.cid = 9;
  src->header.reserved = VIDEO_DATA4_RESERVED_HAS_EXTENSION;
  src->extension.tag = 3;
  const uint32_t c[] = {1, 2};
  ASSERT_EQ(kosu_dynamic_array_add_elems(&src->extension.contents, c, 4, 2), 0);
  ASSERT_EQ(kosu_dynamic_bytes_copy_data(&src->payload, "xy", 2), 0);
  ASSERT_EQ(kosu_dynamic_bytes_copy_data(&dst->payload, "old", 3), 0);
  EXPECT_TRUE(dek_prot_is_PVideoData4_valid(src));
  video_data4_take(dst, src);
  EXPECT_EQ(dst->common.cid, 9u);
  EXPECT_EQ(dst->extension.tag, 3);
  EXPECT_EQ(dst->extension.contents.count, 2);
  EXPECT_EQ(dst->payload.count, 2);
  // The source must let go of its buffers, or both records would finalise the same memory.
  EXPECT_EQ(src->payload.values, nullptr);
  EXPECT_EQ(src->extension.contents.values, nullptr);
  // Taking from itself must not free the payload it is about to keep.
  video_data4_take(dst, dst);
  video_data4_take(nullptr, src);
  EXPECT_EQ(dst->payload.count, 2);

  Rec r(&PVideo4RexferRes_struct_type);
  EXPECT_FALSE(dek_prot_is_PVideo4RexferRes_valid(r.as<PVideo4RexferRes>()));
  EXPECT_TRUE(dek_prot_is_PVideoRtcpFeedback_valid(nullptr));
}

}  // namespace
