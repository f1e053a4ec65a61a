// The message envelope and the length-prefixed byte form: known-answer bytes written
// by hand from the layout, refused units, and limits.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "kosu_marshalling.h"
#include "kosu_mm.h"
#include "kosu_psb.h"
#include "netc.h"
#include "tests/rtc/test_log_capture.h"

namespace {

// On the wire this is 4 bytes of a, a 2-byte count and the string's bytes, so "hi" makes an 8-byte
// body and a 14-byte envelope.
struct TestMsg {
  uint32_t a;
  kosu_dynamic_string_t s;
};
// The table's order is the wire order: a is written before s. KOSU_FIELDS_END closes the list.
constexpr kosu_type_info_t TestMsg_fields[] = {
    KOSU_FIELD_INT32(TestMsg, a),
    KOSU_FIELD_STRING(TestMsg, s),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(TestMsg_struct_type, TestMsg, TestMsg_fields);

// The body is just a count and its bytes, 2 + n in all, which lets the limit tests hit an exact
// size by choosing n.
struct BytesMsg {
  kosu_dynamic_bytes_t b;
};
constexpr kosu_type_info_t BytesMsg_fields[] = {
    KOSU_FIELD_BYTES(BytesMsg, b),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(BytesMsg_struct_type, BytesMsg, BytesMsg_fields);

using Bytes = std::vector<uint8_t>;

// Writes an envelope into a buffer of `room` bytes; the bytes, or empty on refusal.
Bytes envelope(size_t room, uint16_t st, uint16_t uri, const kosu_type_info_t *type,
               const void *req, ssize_t *ret) {
  std::vector<uint8_t> buf(room);
  // The buffer is lent to psb, which writes straight into it, so buf has to outlive psb; it is
  // freed before buf goes out of scope.
  kosu_psb_t *psb = kosu_alloc_user_psb(buf.data(), buf.size());
  *ret = netc_marshal_typed_data(psb, st, uri, type, req);
  Bytes out;
  // On success *ret is the whole envelope's length, and just that many bytes are copied, not the
  // full room. A refusal leaves out empty.
  if (*ret > 0) {
    EXPECT_EQ(kosu_psb_data(psb), buf.data());
    out.assign(buf.begin(), buf.begin() + *ret);
  }
  // A body that outgrows the room can chain a further buffer behind psb. After success and refusal
  // alike the chain must be gone again.
  EXPECT_TRUE(kosu_psb_single(psb));
  kosu_free_psb_list(psb);
  return out;
}

TEST(Envelope, KnownAnswerBytes) {
  TestMsg m{0x11223344, {}};
  kosu_dynamic_string_strcpy(&m.s, "hi");
  ssize_t r;
  Bytes got = envelope(64, 1, 0x1234, &TestMsg_struct_type, &m, &r);
  // Each number is little-endian: 0x0e is 14 = 2 (length) + 2 (server type) + 2 (uri) + 4 (a) + 2
  // (count) + 2 ("hi").
  const Bytes want = {0x0e, 0x00, 0x01, 0x00, 0x34, 0x12, 0x44,
                      0x33, 0x22, 0x11, 0x02, 0x00, 'h',  'i'};
  EXPECT_EQ(r, 14);
  EXPECT_EQ(got, want);
  kosu_fini_typed_obj(&TestMsg_struct_type, &m);

  // No body: just the header, 6 bytes.
  got = envelope(64, 410, 7, &kosu_void_type, nullptr, &r);
  EXPECT_EQ(r, 6);
  // The server type 410 is 0x19a, hence 9a 01. With the void type a null request is accepted.
  EXPECT_EQ(got, (Bytes{0x06, 0x00, 0x9a, 0x01, 0x07, 0x00}));
}

TEST(Envelope, LengthCountsItselfHeaderAndBody) {
  // A body of 2 + n bytes (u16 count and n bytes) gives 8 + n.
  for (size_t n : {0u, 1u, 18u, 255u, 256u, 1000u}) {
    std::vector<uint8_t> payload(n, 0xab);
    BytesMsg m{};
    // The count starts at 0 and is set by hand below, because an empty vector may give a null data
    // pointer and n = 0 has to work too.
    kosu_dynamic_array_init_with(&m.b, payload.data(), 0);
    m.b.count = static_cast<uint16_t>(n);
    m.b.allocated = 0;  // borrowed
    ssize_t r;
    Bytes got = envelope(2048, 1, 77, &BytesMsg_struct_type, &m, &r);
    // This must be an ASSERT: after a refusal got is empty and the indexing below would read
    // outside it.
    ASSERT_EQ(r, static_cast<ssize_t>(8 + n)) << n;
    // From n = 255 the length needs its high byte: 8 + 255 = 263 = 0x107, stored as 07 01.
    EXPECT_EQ(got[0] | (got[1] << 8), static_cast<int>(8 + n));
    EXPECT_EQ(got[6] | (got[7] << 8), static_cast<int>(n));
  }
}

TEST(Envelope, MessageLargerThanBufferIsRefused) {
  std::vector<uint8_t> payload(100, 1);
  BytesMsg m{};
  m.b.values = payload.data();
  m.b.count = 100;
  ssize_t r;
  // 108 bytes needed: one less is refused (the marshaller's continuation is released).
  EXPECT_TRUE(envelope(107, 1, 1, &BytesMsg_struct_type, &m, &r).empty());
  EXPECT_EQ(r, -1);
  // 6 header bytes + 2 count bytes + 100 = 108 just fits, and the same m is used again, so the
  // refusal above must have left it intact.
  EXPECT_EQ(envelope(108, 1, 1, &BytesMsg_struct_type, &m, &r).size(), 108u);
  // Room for less than the header.
  EXPECT_TRUE(envelope(5, 1, 1, &kosu_void_type, nullptr, &r).empty());
  EXPECT_EQ(r, -1);
  // A record the marshaller refuses.
  EXPECT_TRUE(envelope(64, 1, 1, &TestMsg_struct_type, nullptr, &r).empty());
  EXPECT_EQ(r, -1);
}

TEST(Envelope, ReceivedUnitsAreChecked) {
  // pkt_len is what the length field said even when the unit is refused, or 0 when there are fewer
  // than the two bytes that hold it. A unit of 5 bytes that says 5 agrees with itself but is still
  // shorter than the 6-byte header.
  struct Case {
    const char *what;
    Bytes unit;
    int want;
    uint16_t pkt_len;
  } cases[] = {
      {"empty", {}, NETC_ENVELOPE_SHORT, 0},
      {"one byte", {0x06}, NETC_ENVELOPE_SHORT, 0},
      {"5 bytes", {0x05, 0x00, 0x01, 0x00, 0x02}, NETC_ENVELOPE_SHORT, 5},
      {"length says more", {0x07, 0x00, 0x01, 0x00, 0x02, 0x00}, NETC_ENVELOPE_LEN_MISMATCH, 7},
      {"length says less",
       {0x06, 0x00, 0x01, 0x00, 0x02, 0x00, 0xff},
       NETC_ENVELOPE_LEN_MISMATCH,
       6},
      {"length zero", {0x00, 0x00, 0x01, 0x00, 0x02, 0x00}, NETC_ENVELOPE_LEN_MISMATCH, 0},
      {"big-endian length",
       {0x00, 0x06, 0x01, 0x00, 0x02, 0x00},
       NETC_ENVELOPE_LEN_MISMATCH,
       0x600},
      {"header only", {0x06, 0x00, 0x01, 0x00, 0x02, 0x00}, NETC_ENVELOPE_OK, 6},
      {"with body", {0x08, 0x00, 0xc8, 0x00, 0x03, 0x01, 0xaa, 0xbb}, NETC_ENVELOPE_OK, 8},
  };
  for (const Case &c : cases) {
    // The odd starting values show who writes what: pkt_len is replaced in each case, even by 0,
    // while hdr keeps 0xffff unless the unit is accepted.
    wev_header_t hdr{0xffff, 0xffff};
    uint16_t pkt_len = 0xeeee;
    EXPECT_EQ(netc_check_envelope(c.unit.data(), c.unit.size(), &hdr, &pkt_len), c.want) << c.what;
    EXPECT_EQ(pkt_len, c.pkt_len) << c.what;
    if (c.want == NETC_ENVELOPE_OK) {
      EXPECT_EQ(hdr.server_type, c.unit[2] | (c.unit[3] << 8)) << c.what;
      EXPECT_EQ(hdr.uri, c.unit[4] | (c.unit[5] << 8)) << c.what;
    } else {
      EXPECT_EQ(hdr.server_type, 0xffff) << c.what << ": header untouched";
    }
  }
  // Null data counts as too short whatever size is claimed, and the null outputs are not written.
  EXPECT_EQ(netc_check_envelope(nullptr, 6, nullptr, nullptr), NETC_ENVELOPE_SHORT);
}

TEST(Envelope, ByteFormRoundTrip) {
  TestMsg m{0xdeadbeef, {}};
  kosu_dynamic_string_strcpy(&m.s, "abc");
  kosu_dynamic_bytes_t out;
  kosu_dynamic_array_init(&out);
  ASSERT_EQ(netc_marshal(&TestMsg_struct_type, &m, &out), 0);
  // The byte form has a length but no server type or uri: 2 + 4 + 2 + 3 = 11 = 0x0b.
  const Bytes want = {0x0b, 0x00, 0xef, 0xbe, 0xad, 0xde, 0x03, 0x00, 'a', 'b', 'c'};
  ASSERT_EQ(out.count, want.size());
  EXPECT_EQ(out.allocated, out.count);
  EXPECT_EQ(
      Bytes(static_cast<uint8_t *>(out.values), static_cast<uint8_t *>(out.values) + out.count),
      want);

  TestMsg back;
  // back is declared without an initialiser, so it must be initialised before unmarshalling fills
  // it and kosu_fini_typed_obj releases it.
  kosu_init_typed_obj(&TestMsg_struct_type, &back);
  ASSERT_EQ(netc_unmarshal(&TestMsg_struct_type, &out, &back), 0);
  EXPECT_EQ(back.a, 0xdeadbeefu);
  ASSERT_EQ(back.s.count, 3);
  EXPECT_EQ(memcmp(back.s.values, "abc", 3), 0);
  kosu_fini_typed_obj(&TestMsg_struct_type, &back);
  kosu_fini_typed_obj(&TestMsg_struct_type, &m);
  kosu_fini_typed_obj(&kosu_dynamic_bytes_type, &out);
}

TEST(Envelope, ByteFormRefusals) {
  rtc_test::LogCapture log;
  // 10 bytes whose length field says 12.
  uint8_t raw[10] = {12, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  kosu_dynamic_bytes_t in;
  kosu_dynamic_array_init_with(&in, raw, sizeof(raw));
  // Zero marks the bytes as borrowed; raw is on the stack and must not be released through in.
  in.allocated = 0;
  TestMsg back;
  kosu_init_typed_obj(&TestMsg_struct_type, &back);
  EXPECT_EQ(netc_unmarshal(&TestMsg_struct_type, &in, &back), -1);
  EXPECT_TRUE(log.Has("Payload 10 bytes, but packet len is 12 bytes, ignore")) << log.All();

  // Shorter than the length field; a record cut short.
  in.count = 1;
  EXPECT_EQ(netc_unmarshal(&TestMsg_struct_type, &in, &back), -1);
  // The length 5 matches the 5 bytes, so the length check passes. The 3 bytes left cannot hold the
  // 4-byte a, so the failure comes from the field decoding and has its own log text.
  uint8_t cut[5] = {5, 0, 1, 2, 3};
  kosu_dynamic_array_init_with(&in, cut, sizeof(cut));
  in.allocated = 0;
  EXPECT_EQ(netc_unmarshal(&TestMsg_struct_type, &in, &back), -1);
  EXPECT_TRUE(log.Has("unmarshal data failed"));
  kosu_fini_typed_obj(&TestMsg_struct_type, &back);

  // A byte form over 1024 bytes is refused and the output left alone.
  std::vector<uint8_t> payload(1021, 7);
  BytesMsg big{};
  big.b.values = payload.data();
  big.b.count = static_cast<uint16_t>(payload.size());
  kosu_dynamic_bytes_t out;
  kosu_dynamic_array_init(&out);
  EXPECT_EQ(netc_marshal(&BytesMsg_struct_type, &big, &out), -1);
  EXPECT_EQ(out.count, 0);
  EXPECT_EQ(out.values, nullptr);
  EXPECT_TRUE(log.Has("Check (kosu_psb_single(psb)) error"));
  // 1020 + 2 + 2 = 1024 exactly fits.
  big.b.count = 1020;
  // out is used again after the refusal, which works because the refused call left it empty.
  ASSERT_EQ(netc_marshal(&BytesMsg_struct_type, &big, &out), 0);
  EXPECT_EQ(out.count, 1024);
  kosu_fini_typed_obj(&kosu_dynamic_bytes_type, &out);
}

}  // namespace
