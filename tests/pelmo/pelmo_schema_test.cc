// The generated report schemas against protobuf wire bytes encoded by hand: field order, tags,
// varints (a negative int32 takes ten bytes), proto2 presence and proto3 zero omission.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiled/counter.pb-c.h"
#include "compiled/hempi_report_items.pb-c.h"
#include "compiled/jusp.pb-c.h"
#include "compiled/mivo.pb-c.h"
#include "compiled/payload.pb-c.h"
#include "pelmo_report.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Sizes the buffer first, then checks that packing wrote exactly that many bytes. The descriptor
// set by the message's init call drives both steps, so each builder must call init before filling
// fields.
Bytes Pack(const ProtobufCMessage *m) {
  Bytes out(protobuf_c_message_get_packed_size(m));
  EXPECT_EQ(protobuf_c_message_pack(m, out.data()), out.size());
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const Bytes &p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

Bytes Str(const std::string &s) { return Bytes(s.begin(), s.end()); }

// One schema example: a builder and the bytes it must give. The builder is kept as a function
// pointer and runs inside the test, so an expectation that fails within it counts against that
// case.
struct Case {
  const char *name;
  Bytes (*build)();
  Bytes want;
};

Bytes EnvelopeId3() {
  static uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  Io__Zeltu__Pb__Message m;
  io__zeltu__pb__message__init(&m);
  m.has_id = 1;
  m.id = 3;
  m.has_msg = 1;
  m.msg = {sizeof(ten), ten};
  // Two bytes for the id, two for the tag and length of msg, and ten of payload.
  EXPECT_EQ(io__zeltu__pb__message__get_packed_size(&m), 14u);
  return Pack(&m.base);
}

Bytes EnvelopeEmptyMsg() {
  Io__Zeltu__Pb__Message m;
  io__zeltu__pb__message__init(&m);
  m.has_id = 1;
  m.id = 114;
  m.has_msg = 1;  // present though empty
  return Pack(&m.base);
}

Bytes ItemCounterId() {
  Io__Zeltu__Pb__Item it;
  io__zeltu__pb__item__init(&it);
  it.has_id = 1;
  // 4004 is 31 * 128 + 36, so its varint is A4 1F: the low seven bits with the continuation bit,
  // then 31.
  it.id = static_cast<Io__Zeltu__Pb__Id>(4004);  // no member of Id; written as a number
  return Pack(&it.base);
}

Bytes ItemMinusOne() {
  Io__Zeltu__Pb__Item it;
  io__zeltu__pb__item__init(&it);
  it.has_value = 1;
  // The value is sign-extended to 64 bits before encoding, which gives nine FF bytes and a final
  // 01.
  it.value = -1;
  return Pack(&it.base);
}

Bytes CounterCompact() {
  Io__Zeltu__Pb__Item it;
  io__zeltu__pb__item__init(&it);
  it.has_lts = 1;
  it.lts = 1;
  it.has_id = 1;
  it.id = static_cast<Io__Zeltu__Pb__Id>(4004);
  it.has_value = 1;
  it.value = 5;
  it.has_streamid = 1;
  it.streamid = 0;  // present zero is written in proto2
  // The message only points at its items and strings, so these locals must live until Pack
  // returns. The nested item takes 2 + 3 + 2 + 2 = 9 bytes, the length that follows tag 1A in the
  // expected bytes.
  Io__Zeltu__Pb__Item *items[] = {&it};
  Io__Zeltu__Pb__CounterCompact c;
  io__zeltu__pb__counter_compact__init(&c);
  c.sid = const_cast<char *>("ab");
  c.has_peer = 1;
  c.peer = 1001;
  c.n_items = 1;
  c.items = items;
  return Pack(&c.base);
}

// Covers tags on both sides of field 16, where they grow to two bytes: eid is field 4 (20), peer
// is field 21 (A8 01). Strings have no presence flag; a non-null pointer gets them written.
Bytes RdtEvent() {
  Io__Zeltu__Pb__Event e;
  io__zeltu__pb__event__init(&e);
  e.has_eid = 1;
  e.eid = 26;
  e.ename = const_cast<char *>("RdtTryConnectPeer");
  e.has_peer = 1;
  e.peer = 1002;
  e.reason = const_cast<char *>("x");
  return Pack(&e.base);
}

// A proto3 message has no presence flags here, so a field is written only when its value differs
// from the default. 2000 is 15 * 128 + 80, hence D0 0F.
Bytes HempiQuit() {
  Io__Zeltu__Pb__Hempi__Quit q;
  io__zeltu__pb__hempi__quit__init(&q);
  q.sid = const_cast<char *>("s");
  q.cid = 7;
  q.uid = 1001;
  q.dnsparsedtime = 2000;  // cname, lts, ip, success, elapse stay zero: not written
  return Pack(&q.base);
}

// Large field numbers make two-byte tags: field 32 gives 32 * 8 = 256, written 80 02, and field 50
// gives 400, written 90 03.
Bytes HempiSessionHighFields() {
  Io__Zeltu__Pb__Hempi__Session s;
  io__zeltu__pb__hempi__session__init(&s);
  s.clienttype = 40;
  s.areacode = 1;
  return Pack(&s.base);
}

Bytes JuspInfo() {
  // The repeated field is not packed: each element carries its own tag, so 1 and 2 become 58 01 58
  // 02 rather than one length-prefixed block.
  int32_t ips[] = {1, 2};
  Io__Zeltu__Pb__Stat st;
  io__zeltu__pb__stat__init(&st);
  st.has_delay = 1;
  st.delay = 3;
  Io__Zeltu__Pb__JuspInfo j;
  io__zeltu__pb__jusp_info__init(&j);
  j.has_name = 1;
  j.name = IO__ZELTU__PB__JUSP_TYPES__AUDIO;
  j.n_sourceips = 2;
  j.sourceips = ips;
  j.stat = &st;
  return Pack(&j.base);
}

// These two must stay above kCases, whose initializer copies them; globals in one source file are
// initialized in order of definition.
const Bytes kTen = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
const Bytes kMinusOne = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};

const Case kCases[] = {
    {"EnvelopeId3", EnvelopeId3, Cat({{0x08, 0x03, 0x12, 0x0A}, kTen})},
    {"EnvelopeEmptyMsg", EnvelopeEmptyMsg, {0x08, 0x72, 0x12, 0x00}},
    {"ItemCounterId", ItemCounterId, {0x10, 0xA4, 0x1F}},
    {"ItemMinusOne", ItemMinusOne, Cat({{0x18}, kMinusOne})},
    {"CounterCompact",
     CounterCompact,
     {0x0A, 0x02, 'a', 'b', 0x10, 0xE9, 0x07, 0x1A, 0x09, 0x08, 0x01, 0x10, 0xA4, 0x1F, 0x18, 0x05,
      0x28, 0x00}},
    {"RdtEvent", RdtEvent,
     Cat({{0x20, 0x1A, 0x2A, 0x11},
          Str("RdtTryConnectPeer"),
          {0xA8, 0x01, 0xEA, 0x07},
          {0xB2, 0x01, 0x01, 'x'}})},
    {"HempiQuit", HempiQuit, {0x0A, 0x01, 's', 0x18, 0x07, 0x30, 0xE9, 0x07, 0x50, 0xD0, 0x0F}},
    {"HempiSessionHighFields", HempiSessionHighFields, {0x80, 0x02, 0x28, 0x90, 0x03, 0x01}},
    {"JuspInfo", JuspInfo, {0x08, 0x06, 0x58, 0x01, 0x58, 0x02, 0x8A, 0x01, 0x02, 0x08, 0x03}},
};

class SchemaBytes : public ::testing::TestWithParam<Case> {};

TEST_P(SchemaBytes, PackMatchesHandEncoding) { EXPECT_EQ(GetParam().build(), GetParam().want); }

// The case name becomes the test's suffix, so names must be unique and usable in a test name.
INSTANTIATE_TEST_SUITE_P(Pelmo, SchemaBytes, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The sender frames the envelope by hand in front of the packed message: the same bytes as
// protobuf-c's pack of the envelope, for every id and length class.
TEST(EnvelopeHead, MatchesTheGeneratedPacker) {
  // The ids take one varint byte up to 127, two from 128, and ten for -1. Id 0 must still be
  // written, because has_id is set.
  for (int32_t id : {0, 3, 114, 127, 128, 137, -1}) {
    // The lengths cross the varint steps at 128 and 16384. The longest head is for id -1 with a
    // three-byte length: 1 + 10 + 1 + 3 = 15 bytes.
    for (size_t len : {0u, 1u, 10u, 127u, 128u, 1352u, 16384u, 20000u}) {
      Bytes body(len, 0x5A);
      Io__Zeltu__Pb__Message m;
      io__zeltu__pb__message__init(&m);
      m.has_id = m.has_msg = 1;
      m.id = id;
      m.msg = {len, body.data()};
      uint8_t head[PELMO_ENVELOPE_HEAD_MAX];
      const size_t h = pelmo_envelope_head(id, len, head);
      // Stops the test before the head is copied, since a larger h would read past the array.
      ASSERT_LE(h, sizeof(head));
      Bytes framed = Cat({Bytes(head, head + h), body});
      EXPECT_EQ(framed, Pack(&m.base)) << id << " " << len;
    }
  }
}

// The hempi messages all open with the same eight fields, so one head filler serves them.
TEST(SchemaLayout, HempiHeadIsTheSameInEveryMessage) {
  // Filling the head through one struct type works only while the shared fields sit at the same
  // offsets in the others. If a schema change moved them, values would land in the wrong fields.
  EXPECT_EQ(offsetof(Io__Zeltu__Pb__Hempi__Session, elapse),
            offsetof(Io__Zeltu__Pb__Hempi__P2pStop, elapse));
  EXPECT_EQ(offsetof(Io__Zeltu__Pb__Hempi__Quit, sid),
            offsetof(Io__Zeltu__Pb__Hempi__FirstVideoFrameDrawed, sid));
  // The field counts catch a field added to or dropped from the schemas, which the offsets above
  // could miss when it comes after the head.
  EXPECT_EQ(io__zeltu__pb__hempi__p2p_stun_login_failed__descriptor.n_fields, 12u);
  EXPECT_EQ(io__zeltu__pb__event__descriptor.n_fields, 30u);
  EXPECT_EQ(io__zeltu__pb__hempi__session__descriptor.n_fields, 25u);
}

}  // namespace
