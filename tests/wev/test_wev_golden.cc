// Golden byte vectors written by hand from the field lists (not by our
// marshaller): each decodes to the expected record, re-encodes to the same
// bytes, and every shorter prefix is refused.
#include <functional>

#include <gtest/gtest.h>

#include "netc.h"
#include "tests/wev/wev_test_util.h"
#include "dek_server.h"
#include "wev_catalogue.h"

using namespace wevtest;

namespace {

// Drives one parameterised test from a table in which each row pairs wire bytes with a descriptor
// and a callback that inspects the decoded record. For an enveloped row the test checks the
// envelope, looks the type up, strips the header, decodes, runs the callback and encodes again; a
// bare row skips the envelope steps. Truncated input is then tried on a fresh record for each
// length. Two further tests follow a ticket through the edge-server object, where the order of
// release and copy shows who owns the bytes.
struct Golden {
  const char *name;
  int server_type; /* -1: a bare record, no envelope */
  int uri;
  const kosu_type_info_t *type;
  // Text for hex(), which keeps hex digits and drops the rest. An enveloped row starts with three
  // little-endian 16-bit numbers: total length including these six bytes, server type and uri.
  // Changing a field's size means changing the first number too.
  const char *wire;
  // Runs on the decoded record before it is encoded again. A failed ASSERT inside it leaves only
  // the callback, so the test body carries on.
  std::function<void(const void *)> check;
};

// The cast is unchecked, so T has to be the struct that the row's descriptor describes.
template <typename T>
const T &R(const void *p) {
  return *static_cast<const T *>(p);
}

// There is no bounds check here; callers assert the vector's count before they index it.
const i32_str_pair_t &pair_at(const wev_vector_t &v, size_t i) {
  return static_cast<const i32_str_pair_t *>(v.values)[i];
}
const ap_addr_info_v2 &addr_at(const wev_vector_t &v, size_t i) {
  return static_cast<const ap_addr_info_v2 *>(v.values)[i];
}
// Takes count bytes, so zero bytes inside an address or payload survive.
Bytes bytes_of(const wev_bytes_t &b) {
  return Bytes((const uint8_t *)b.values, (const uint8_t *)b.values + b.count);
}

// Adjacent literals join into one string, and the bars only mark field borders. Strings and
// vectors carry a two-byte count, and numbers are little-endian. The first row adds up as 6 + 8 +
// 6 + 5 + 2 + 19 + 4 = 50 bytes, which is its leading 0x32.
const Golden kGolden[] = {
    {"dispatch request", 0, 42, &PCreateChannelAndGetAddrs_v5_struct_type,
     "32 00 00 00 2a 00"
     "| e8 03 00 00 00 00 00 00"                                   // ts 1000
     "| 04 00 74 6f 6b 00"                                         // key "tok" with its NUL counted
     "| 03 00 63 68 31"                                            // channel "ch1"
     "| 00 00"                                                     // info ""
     "| 02 00 09 00 00 00 01 00 31 0b 00 00 00 04 00 47 4c 4f 42"  // {9,"1"} {11,"GLOB"}
     "| 00 00 00 00",                                              // uid 0
     [](const void *p) {
       auto &m = R<PCreateChannelAndGetAddrs_v5>(p);
       EXPECT_EQ(m.ts, 1000u);
       EXPECT_EQ(m.key.count, 4);
       // The explicit length 4 is needed because a std::string built from the bare literal would
       // stop before the NUL.
       EXPECT_EQ(str(m.key), std::string("tok\0", 4));
       EXPECT_EQ(str(m.channel), "ch1");
       EXPECT_EQ(m.info.count, 0);
       ASSERT_EQ(m.detail.count, 2);
       // A detail is a four-byte key followed by a counted string, so 09 00 00 00, 01 00, 31 reads
       // as key 9 with text "1".
       EXPECT_EQ(pair_at(m.detail, 0).i32, (uint32_t)AP_DETAIL_KEY_CLIENT_ROLE);
       EXPECT_EQ(str(pair_at(m.detail, 0).str), "1");
       EXPECT_EQ(pair_at(m.detail, 1).i32, (uint32_t)AP_DETAIL_KEY_AREA_CODE);
       EXPECT_EQ(str(pair_at(m.detail, 1).str), "GLOB");
       EXPECT_EQ(m.uid, 0u);
     }},
    {"dispatch reply", 0, 43, &PCreateChannelAndGetAddrs_Res_v5_struct_type,
     "40 00 00 00 2b 00"
     "| 00 00 00 00 | 04 03 02 01 | d2 04 00 00"              // code 0, cid 0x01020304, uid 1234
     "| 02 00 00 00 01 00 00 00"                              // server_ts
     "| 03 00 63 68 31"                                       // channel
     "| 01 00 11 00 04 00 7f 00 00 01 a1 0f 02 00 74 6b"      // {17, 127.0.0.1, 4001, "tk"}
     "| 01 00 01 00 00 00 09 00 31 32 37 2e 30 2e 30 2e 31",  // {1, "127.0.0.1"}
     [](const void *p) {
       auto &m = R<PCreateChannelAndGetAddrs_Res_v5>(p);
       EXPECT_EQ(m.code, 0u);
       EXPECT_EQ(m.cid, 0x01020304u);
       EXPECT_EQ(m.uid, 1234u);
       // Both halves are non-zero, so a decoder that swapped them or kept just 32 bits would be
       // caught.
       EXPECT_EQ(m.server_ts, 0x0000000100000002ull);
       EXPECT_EQ(str(m.channel), "ch1");
       ASSERT_EQ(m.addresses.count, 1);
       const ap_addr_info_v2 &a = addr_at(m.addresses, 0);
       // The entry's own length is carried as a plain number: it says 17 while this entry takes 2
       // + 6 + 2 + 4 = 14 bytes. The counts of ip and ticket decide where the entry ends, and
       // encoding must write the 17 back unchanged.
       EXPECT_EQ(a.len, 17);
       EXPECT_EQ(bytes_of(a.ip), (Bytes{127, 0, 0, 1}));
       // Ports are little-endian on the wire like the other numbers, not in network order: a1 0f
       // is 0x0FA1, or 4001.
       EXPECT_EQ(a.port, 4001);
       EXPECT_EQ(str(a.ticket), "tk");
       ASSERT_EQ(m.detail.count, 1);
       EXPECT_EQ(pair_at(m.detail, 0).i32, (uint32_t)AP_DETAIL_KEY_USER_IP);
       EXPECT_EQ(str(pair_at(m.detail, 0).str), "127.0.0.1");
     }},
    {"access-point address request", 0, 69, &PGetAPAddrsReq8_struct_type,
     "2e 00 00 00 45 00"
     "| 02 00 73 31 | 02 00 00 00 | 00 00 00 00 00 00 00 00 | 07 00 00 00"
     "| 03 00 61 70 70 | 01 00 63 | 01 00 0b 00 00 00 04 00 47 4c 4f 42",
     [](const void *p) {
       auto &m = R<PGetAPAddrsReq8>(p);
       EXPECT_EQ(str(m.sid), "s1");
       EXPECT_EQ(m.flag, (uint32_t)AP_ADDRESS_TYPE_P2P);
       EXPECT_EQ(m.opid, 0u);
       EXPECT_EQ(m.uid, 7u);
       EXPECT_EQ(str(m.key), "app");
       EXPECT_EQ(str(m.channel), "c");
       ASSERT_EQ(m.detail.count, 1);
       EXPECT_EQ(str(pair_at(m.detail, 0).str), "GLOB");
     }},
    {"access-point address reply", 0, 70, &PGetAPAddrsRes8_struct_type,
     "45 00 00 00 46 00"
     "| 00 00 00 00 | 02 00 00 00 | 88 77 66 55 44 33 22 11 | 09 00 00 00 | 07 00 00 00"
     "| 05 00 00 00 00 00 00 00 | 01 00 63"
     "| 01 00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 96 0d 00 00"  // ::1 3478
     "| 00 00",
     [](const void *p) {
       auto &m = R<PGetAPAddrsRes8>(p);
       EXPECT_EQ(m.flag, 2u);
       EXPECT_EQ(m.opid, 0x1122334455667788ull);
       EXPECT_EQ(m.cid, 9u);
       EXPECT_EQ(m.uid, 7u);
       EXPECT_EQ(m.server_ts, 5u);
       ASSERT_EQ(m.addresses.count, 1);
       const ap_addr_info_v2 &a = addr_at(m.addresses, 0);
       // The address family shows only in the byte count, 16 here against 4 in the rows with
       // 127.0.0.1. This must hold before byte 15 is read.
       ASSERT_EQ(a.ip.count, 16);
       EXPECT_EQ(((const uint8_t *)a.ip.values)[15], 1);
       EXPECT_EQ(a.port, 3478);
       EXPECT_EQ(a.ticket.count, 0);
       EXPECT_EQ(m.detail.count, 0);
     }},
    {"user-name registration", 0, 72, &PRegisterUserNameReq_struct_type,
     "1c 00 00 00 48 00 | 02 00 73 31 | 02 01 00 00 00 00 00 00 | 03 00 61 70 70 | 03 00 62 6f 62",
     [](const void *p) {
       auto &m = R<PRegisterUserNameReq>(p);
       EXPECT_EQ(str(m.sid), "s1");
       EXPECT_EQ(m.opid, 0x0102u);
       EXPECT_EQ(str(m.appid), "app");
       EXPECT_EQ(str(m.name), "bob");
     }},
    {"user-name registration reply", 0, 73, &PRegisterUserNameRes_struct_type,
     "20 00 00 00 49 00 | 00 00 00 00 | 02 01 00 00 00 00 00 00 | 01 00 00 10 | 03 00 62 6f 62"
     "| 03 00 61 70 70",
     [](const void *p) {
       auto &m = R<PRegisterUserNameRes>(p);
       EXPECT_EQ(m.code, 0u);
       EXPECT_EQ(m.opid, 0x0102u);
       EXPECT_EQ(m.uid, 0x10000001u);
       // The reply sends name before appid, the reverse of the request. Both are three bytes long,
       // so a swap would still decode and only these text checks would notice it.
       EXPECT_EQ(str(m.name), "bob");
       EXPECT_EQ(str(m.appid), "app");
     }},
    {"report-server look-up", 0, 63, &PGetReportAPAddrsReq_struct_type,
     "1d 00 00 00 3f 00 | 20 00 00 00 | 03 00 00 00 00 00 00 00 | 00 00 00 00 | 01 00 6b | 00 00"
     "| 00 00",
     [](const void *p) {
       auto &m = R<PGetReportAPAddrsReq>(p);
       EXPECT_EQ(m.flag, (uint32_t)AP_ADDRESS_TYPE_REPORT);
       EXPECT_EQ(m.opid, 3u);
       EXPECT_EQ(str(m.key), "k");
       // An empty string and an empty vector each still cost two bytes of count, which is why this
       // row ends in two zero pairs.
       EXPECT_EQ(m.channel.count, 0);
       EXPECT_EQ(m.detail.count, 0);
     }},
    {"report-server look-up reply", 0, 64, &PGetReportAPAddrsRes_struct_type,
     "3c 00 00 00 40 00 | 00 00 00 00 | 20 00 00 00 | 03 00 00 00 00 00 00 00 | 01 00 00 00"
     "| 00 00 00 00 | 00 00 00 00 | 10 00 00 00 00 00 00 00 | 00 00"
     "| 01 00 0c 00 04 00 7f 00 00 01 c0 17 00 00 | 00 00",
     [](const void *p) {
       auto &m = R<PGetReportAPAddrsRes>(p);
       EXPECT_EQ(m.flag, 32u);
       EXPECT_EQ(m.opid, 3u);
       EXPECT_EQ(m.env_id, 1u);
       EXPECT_EQ(m.server_ts, 0x10u);
       ASSERT_EQ(m.addresses.count, 1);
       // c0 17 is 0x17C0, or 6080. The entry's length of 12 matches its size here, since the empty
       // ticket adds only its count.
       EXPECT_EQ(addr_at(m.addresses, 0).port, 6080);
       EXPECT_EQ(bytes_of(addr_at(m.addresses, 0).ip), (Bytes{127, 0, 0, 1}));
     }},
    {"edge login", 1, 74, &PLoginEncryptionDek_v8_struct_type,
     "23 00 01 00 4a 00 | 04 03 02 01 | d2 04 00 00 | 08 00 00 00 | 00 10 00 00 00 00 00 00"
     "| 03 00 aa bb cc | 02 00 74 6b",  // no details: their presence test never holds
     [](const void *p) {
       auto &m = R<PLoginEncryptionDek_v8>(p);
       EXPECT_EQ(m.cid, 0x01020304u);
       EXPECT_EQ(m.uid, 1234u);
       EXPECT_EQ(m.version, 8u);
       EXPECT_EQ(m.ts, 0x1000u);
       // Nothing stands for the details on the wire, not even a zero count: the encrypted bytes
       // follow the timestamp directly. The zero comes from initialising the record.
       EXPECT_EQ(m.details.count, 0);
       EXPECT_EQ(bytes_of(m.details_encrypted), (Bytes{0xaa, 0xbb, 0xcc}));
       EXPECT_EQ(str(m.ticket), "tk");
     }},
    {"edge login result", 1, 75, &PLoginEncryptionDekRes_v4_struct_type,
     "1c 00 01 00 4b 00 | 00 00 00 00 | 04 03 02 01 | d2 04 00 00 | 20 00 00 00 00 00 00 00 | 00 "
     "00",
     [](const void *p) {
       auto &m = R<PLoginEncryptionDekRes_v4>(p);
       EXPECT_EQ(m.res_code, 0u);
       EXPECT_EQ(m.cid, 0x01020304u);
       EXPECT_EQ(m.server_ts, 0x20u);
       EXPECT_EQ(m.details_encrypted.count, 0);
     }},
    {"ping", 1, 146, &PPing1_v7_struct_type,
     "29 00 01 00 92 00 | 01 00 00 00 | 02 00 00 00 | 03 00 | 07 00 00 00 | 01 00 01 64 00 00 00"
     "| 00 00 | 0a 00 00 00 00 00 00 00 | 00 00 00 00",
     [](const void *p) {
       auto &m = R<PPing1_v7>(p);
       EXPECT_EQ(m.seq, 3);
       EXPECT_EQ(m.version, 7u);
       ASSERT_EQ(m.audio_stat.count, 1);
       auto *st = static_cast<const u8_u32_pair_t *>(m.audio_stat.values);
       EXPECT_EQ(st[0].u8, 1);
       // Pairs are packed without padding, so 01 64 00 00 00 is a whole element of five bytes,
       // whatever the struct's layout in memory.
       EXPECT_EQ(st[0].u32, 100u);
       EXPECT_EQ(m.video_stat.count, 0);
       EXPECT_EQ(m.ts, 10u);
     }},
    {"pong", 1, 147, &PPong1_v7_struct_type,
     "30 00 01 00 93 00 | 01 00 00 00 | 02 00 00 00 | 03 00 | 07 00 00 00 | 00 00 | 00 00"
     "| 0a 00 00 00 00 00 00 00 | 0b 00 00 00 00 00 00 00 | 01 00 05 00 00 00 14 00",
     [](const void *p) {
       auto &m = R<PPong1_v7>(p);
       EXPECT_EQ(m.ts, 10u);
       EXPECT_EQ(m.server_ts, 11u);
       ASSERT_EQ(m.speakers.count, 1);
       auto *sp = static_cast<const i32_i16_pair_t *>(m.speakers.values);
       // An element takes six bytes, four for i32 and two for i16: 05 00 00 00 14 00 gives 5 and
       // 20.
       EXPECT_EQ(sp[0].i32, 5u);
       EXPECT_EQ(sp[0].i16, 20);
     }},
    {"stream message", 1, 119, &PStreamMessage_struct_type,
     "1c 00 01 00 77 00 | 01 00 00 00 | 02 00 00 00 | 01 01 | 05 00 00 00 | 00 01 00 00"
     "| 02 00 68 69",
     [](const void *p) {
       auto &m = R<PStreamMessage>(p);
       EXPECT_EQ(m.stream_id, 0x0101);
       EXPECT_EQ(m.seq, 5u);
       EXPECT_EQ(m.sent_ts, 0x100u);
       EXPECT_EQ(bytes_of(m.payload), (Bytes{'h', 'i'}));
     }},
    {"status sync, NUL counted", 1, 128, &PSynchronizeStatus_struct_type,
     "17 00 01 00 80 00 | 01 00 00 00 | 02 00 00 00 | 01 00 00 00 | 03 00 7b 7d 00",
     [](const void *p) {
       auto &m = R<PSynchronizeStatus>(p);
       // The count of 3 covers two braces and the NUL, and the NUL must come back when the record
       // is encoded.
       EXPECT_EQ(m.status.count, 3);
       EXPECT_EQ(str(m.status), std::string("{}\0", 3));
     }},
    {"quit", 1, 3, &PQuitDek_struct_type, "0e 00 01 00 03 00 | 04 03 02 01 | d2 04 00 00",
     [](const void *p) {
       EXPECT_EQ(R<PQuitDek>(p).cid, 0x01020304u);
       EXPECT_EQ(R<PQuitDek>(p).uid, 1234u);
     }},
    {"video without extension", 1, 148, &PVideoData4_struct_type,
     "25 00 01 00 94 00 | 01 00 00 00 02 00 00 00 03 00 04 00"
     "| 05 00 00 00 01 00 00 00 01 02 00 04 00 00 00 00 | 01 00 78",
     [](const void *p) {
       auto &m = R<PVideoData4>(p);
       EXPECT_EQ(m.common.sent_ts, 4);
       EXPECT_EQ(m.header.frame_seq, 5u);
       EXPECT_EQ(m.header.protocol_version, 4);
       // With reserved at 0 the payload follows the header at once, so the extension keeps its
       // initial empty state.
       EXPECT_EQ(m.extension.contents.count, 0);
       EXPECT_EQ(bytes_of(m.payload), (Bytes{'x'}));
       EXPECT_TRUE(dek_prot_is_PVideoData4_valid(&m));
     }},
    {"video with extension", 1, 148, &PVideoData4_struct_type,
     "2d 00 01 00 94 00 | 01 00 00 00 02 00 00 00 03 00 04 00"
     "| 05 00 00 00 01 00 00 00 01 02 00 04 40 00 00 00 | 07 00 01 00 09 00 00 00 | 01 00 78",
     [](const void *p) {
       auto &m = R<PVideoData4>(p);
       // Bit 0x40 in reserved announces the extension. It adds eight bytes between header and
       // payload: a two-byte tag, a two-byte count and one four-byte value, which lifts the total
       // from 37 to 45.
       EXPECT_EQ(m.header.reserved, 0x40u);
       EXPECT_EQ(m.extension.tag, 7);
       ASSERT_EQ(m.extension.contents.count, 1);
       EXPECT_EQ(static_cast<const uint32_t *>(m.extension.contents.values)[0], 9u);
     }},
    {"address entry", -1, 0, &ap_addr_info_v2_struct_type,
     "11 00 | 04 00 0a 00 00 02 | 40 1f | 03 00 61 62 63",
     [](const void *p) {
       // This row has no envelope, so its first two bytes are the entry's own length field and not
       // a message length.
       auto &a = R<ap_addr_info_v2>(p);
       EXPECT_EQ(a.len, 17);
       EXPECT_EQ(bytes_of(a.ip), (Bytes{10, 0, 0, 2}));
       EXPECT_EQ(a.port, 8000);
       EXPECT_EQ(str(a.ticket), "abc");
     }},
};

class GoldenTest : public ::testing::TestWithParam<Golden> {};

// A row passes when decoding uses up the body exactly, encoding gives back identical bytes, and no
// cut-off input is accepted. Catalogue and row must also name the same descriptor, which links the
// uri to the type.
TEST_P(GoldenTest, DecodesReencodesAndRefusesPrefixes) {
  const Golden &g = GetParam();
  const Bytes wire = hex(g.wire);
  Bytes body = wire;
  if (g.server_type >= 0) {
    wev_header_t hdr;
    // This has to be an ASSERT: hdr is used for the look-up below, and its values mean nothing
    // after a refused envelope.
    ASSERT_EQ(netc_check_envelope(wire.data(), wire.size(), &hdr, nullptr), NETC_ENVELOPE_OK)
        << "length field of the hand-written envelope";
    EXPECT_EQ(hdr.server_type, g.server_type);
    EXPECT_EQ(hdr.uri, g.uri);
    const wev_catalogue_entry_t *e = wev_catalogue_find(hdr.server_type, hdr.uri);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, g.type);
    // Descriptors cover the fields after the envelope, so the header goes before decoding and the
    // prefix loop below cuts only the body.
    body.erase(body.begin(), body.begin() + WEV_HEADER_SIZE);
  }
  {
    Rec rec(g.type);
    size_t left = 1;
    // The return value and the bytes left are checked separately, so a decoder that reports the
    // right size without consuming the buffer still fails.
    ASSERT_EQ(unmarshal(g.type, rec.p(), body, &left), (ssize_t)body.size());
    EXPECT_EQ(left, 0u);
    g.check(rec.p());
    if (g.server_type >= 0) {
      uint8_t buf[512];
      // The buffer wraps the local array and must be released before that array goes out of scope.
      // 512 bytes leave ample room, as the longest row has 69.
      kosu_psb_t *psb = kosu_alloc_user_psb(buf, sizeof(buf));
      ssize_t n =
          netc_marshal_typed_data(psb, (uint16_t)g.server_type, (uint16_t)g.uri, g.type, rec.p());
      EXPECT_EQ(n, (ssize_t)wire.size());
      // The comparison takes in the envelope, so the length, server type and uri written by the
      // marshaller are checked as well.
      EXPECT_EQ(chain_bytes(psb), wire);
      kosu_free_psb_list(psb);
    } else {
      EXPECT_EQ(marshal(g.type, rec.p()), wire);
    }
  }
  for (size_t n = 0; n < body.size(); n++) {
    // Each prefix gets its own record, because a refused decode may already have filled some
    // fields. The destructor then finalises whatever was stored, so that path is exercised at
    // every cut.
    Rec rec(g.type);
    Bytes prefix(body.begin(), body.begin() + n);
    // Cleared so that the EMSGSIZE seen below comes from this call and not from the previous
    // round.
    errno = 0;
    EXPECT_LT(unmarshal(g.type, rec.p(), prefix), 0) << "prefix of " << n << " bytes";
    EXPECT_EQ(errno, EMSGSIZE);
  }
  if (g.server_type >= 0) {
    // Below six bytes the header itself is incomplete; from there on its length field promises
    // more than n bytes. Both must be refused, and the header output may be null.
    for (size_t n = 0; n < wire.size(); n++)
      EXPECT_NE(netc_check_envelope(wire.data(), n, nullptr, nullptr), NETC_ENVELOPE_OK);
  }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, GoldenTest, ::testing::ValuesIn(kGolden),
                         [](const ::testing::TestParamInfo<Golden> &i) {
                           // Test names may hold only letters, digits and underscores, so "status
                           // sync, NUL counted" becomes status_sync__NUL_counted. Two rows whose
                           // names differ only in punctuation would clash. The cast keeps isalnum
                           // defined for negative char values.
                           std::string n = i.param.name;
                           for (char &c : n)
                             if (!isalnum((unsigned char)c)) c = '_';
                           return n;
                         });

// A ticket travels opaque: from the dispatch reply's address entry, through
// the edge-server candidate, into the login, byte for byte (a NUL inside too).
TEST(WevTicket, DispatchTicketReachesLoginUnchanged) {
  // A bare reply body with a four-byte ticket, 74 00 6b 00. Any step that treated it as C text
  // would cut it to one byte.
  const Bytes reply =
      hex("00 00 00 00 | 04 03 02 01 | d2 04 00 00 | 02 00 00 00 01 00 00 00 | 03 00 63 68 31"
          "| 01 00 13 00 04 00 7f 00 00 01 a1 0f 04 00 74 00 6b 00 | 00 00");
  Rec res(&PCreateChannelAndGetAddrs_Res_v5_struct_type);
  ASSERT_EQ(unmarshal(&PCreateChannelAndGetAddrs_Res_v5_struct_type, res.p(), reply),
            (ssize_t)reply.size());
  auto *m = res.as<PCreateChannelAndGetAddrs_Res_v5>();
  ASSERT_EQ(m->addresses.count, 1);
  wev_ticket_t t = {};
  // The two numbers reappear as lts and sts on the server: 77 is passed in by the test and the
  // other is the reply's server_ts.
  ASSERT_EQ(wev_ticket_set(&t, &addr_at(m->addresses, 0).ticket, 77, m->server_ts), 0);
  kosu_sk_addr_t addr = {};
  dek_server *s = dek_server_create(SERVER_TYPE_WEV, &addr, &t);
  // Released before the server's ticket is read, so the server must hold its own bytes. Doing it
  // ahead of the ASSERT also frees the ticket when creation fails.
  wev_ticket_release(&t);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->type, SERVER_TYPE_WEV);
  EXPECT_EQ(s->ticket.lts, 77u);
  EXPECT_EQ(s->ticket.sts, 0x0000000100000002ull);

  Rec login(&PLoginEncryptionDek_v8_struct_type);
  auto *l = login.as<PLoginEncryptionDek_v8>();
  l->cid = m->cid;
  l->uid = m->uid;
  l->version = 8;
  l->ts = 0x1000;
  // Details are never sent, whatever the record holds.
  ASSERT_EQ(i32_str_pair_vector_add(&l->details, 1, "ignored"), 0);
  const uint8_t enc[] = {0xaa, 0xbb, 0xcc};
  ASSERT_EQ(kosu_dynamic_bytes_copy_data(&l->details_encrypted, enc, 3), 0);
  ASSERT_EQ(kosu_dynamic_bytes_copy(&l->ticket, &s->ticket.data), 0);
  // Destroying the server before marshalling shows that the login record owns its copy of the
  // ticket.
  dek_server_destroy(s);
  // The encrypted bytes come right after the timestamp although a detail was added above, and the
  // ticket keeps its count of 4 with both zero bytes.
  EXPECT_EQ(marshal(&PLoginEncryptionDek_v8_struct_type, l),
            hex("04 03 02 01 | d2 04 00 00 | 08 00 00 00 | 00 10 00 00 00 00 00 00"
                "| 03 00 aa bb cc | 04 00 74 00 6b 00"));
}

// A null ticket is allowed and leaves an empty one on the server, while the address is still
// stored. Destroying null must simply return.
TEST(WevTicket, CreateWithoutTicketAndDestroyNull) {
  kosu_sk_addr_t addr = {};
  addr.in.sin_family = AF_INET;
  addr.in.sin_port = htons(4001);
  dek_server *s = dek_server_create(SERVER_TYPE_CFG_IP, &addr, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ticket.data.count, 0);
  // The socket address stays in network order, hence htons on both sides, unlike the port of a
  // wire address entry.
  EXPECT_EQ(s->sk_addr.in.sin_port, htons(4001));
  dek_server_destroy(s);
  dek_server_destroy(nullptr);
}

}  // namespace
