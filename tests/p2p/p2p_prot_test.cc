// The peer-to-peer messages against byte vectors written out by hand from their layouts
// (little-endian integers, strings with a 16-bit length, endpoints as they sit in an IPv4
// socket address), both ways, and their refusal of truncated bodies.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kosu_mm.h"
#include "p2p_prot.h"
#include "tests/wev/wev_test_util.h"
#include "wev_catalogue.h"

using namespace wevtest;

namespace {

// 192.168.1.20:5000 as the wire carries it: the address bytes in network order, then the
// port in network order (5000 = 0x1388).
constexpr const char *kEndpoint = "c0 a8 01 14 | 13 88";
// Builds the sample endpoint through p2p_pair_from_addr, so the cases that use it also check the
// byte order that conversion gives. The check is an EXPECT because an ASSERT can only return from
// a void function; a refused address marks the test failed and the case runs on.
i32_i16_pair_t Endpoint() {
  kosu_sk_addr_t a;
  memset(&a, 0, sizeof(a));
  a.in.sin_family = AF_INET;
  a.in.sin_port = htons(5000);
  inet_pton(AF_INET, "192.168.1.20", &a.in.sin_addr);
  i32_i16_pair_t p;
  EXPECT_TRUE(p2p_pair_from_addr(&a, &p));
  return p;
}

// Copies the text without its terminating zero, so "tk" goes out as 02 00 74 6b. A failed ASSERT
// leaves only this helper, not the test that called it.
void SetString(wev_string_t *s, const char *text) {
  ASSERT_EQ(kosu_dynamic_bytes_copy_data(s, text, strlen(text)), 0);
}

struct Case {
  const char *name;
  uint16_t server_type, uri;
  const kosu_type_info_t *type;
  // Gets an object already zeroed and initialised, so a case sets just the fields it wants
  // non-zero.
  std::function<void(void *)> fill;
  // The expected body in hex; the bars only set the fields apart for the reader.
  const char *wire;
};

const Case kCases[] = {
    {"PStunLoginReq", 15, 1, &PStunLoginReq_struct_type,
     [](void *p) {
       auto *m = static_cast<PStunLoginReq *>(p);
       m->cid = 0x01020304;
       m->uid = 1001;
       SetString(&m->ticket, "tk");
       m->lan_address = Endpoint();
     },
     "04 03 02 01 | e9 03 00 00 | 02 00 74 6b | c0 a8 01 14 | 13 88"},
    {"PStunLoginRes", 15, 2, &PStunLoginRes_struct_type,
     [](void *p) { static_cast<PStunLoginRes *>(p)->code = 5; }, "05 00 00 00"},
    {"PStunStartReq", 15, 11, &PStunStartReq_struct_type,
     [](void *p) { static_cast<PStunStartReq *>(p)->peer_address = Endpoint(); }, kEndpoint},
    {"PStunStartRes", 15, 12, &PStunStartRes_struct_type,
     [](void *p) {
       auto *m = static_cast<PStunStartRes *>(p);
       m->threshold = 30;
       SetString(&m->label, "lab");
     },
     "1e 00 00 00 | 03 00 6c 61 62"},
    {"PStunQuitReq", 15, 21, &PStunQuitReq_struct_type, [](void *) {}, ""},
    {"PStunTouchV2", 15, 24, &PStunTouchV2_struct_type,
     [](void *p) {
       auto *m = static_cast<PStunTouchV2 *>(p);
       m->send_bitrate = 0x0102;
       m->receive_bitrate = 0x0304;
       // Eight different bytes, so a swapped or shortened write shows up in the comparison.
       m->seq = 0x1122334455667788ull;
     },
     "02 01 | 04 03 | 88 77 66 55 44 33 22 11"},
    {"PStunNotify", 15, 23, &PStunNotify_struct_type,
     [](void *p) {
       auto *m = static_cast<PStunNotify *>(p);
       m->status = 1;
       m->uid = 1002;
       m->peer_lan_address = Endpoint();
       m->peer_wan_address = Endpoint();
     },
     "01 00 | ea 03 00 00 | c0 a8 01 14 13 88 | c0 a8 01 14 13 88"},
    {"PStunNotifyV2", 15, 25, &PStunNotifyV2_struct_type,
     [](void *p) {
       // The WAN address is left unset and must still take its six bytes on the wire, as zeros.
       auto *m = static_cast<PStunNotifyV2 *>(p);
       m->status = 2;
       m->uid = 1002;
       m->peer_lan_address = Endpoint();
       m->seq = 7;
     },
     "02 00 | ea 03 00 00 | c0 a8 01 14 13 88 | 00 00 00 00 00 00 | 07 00 00 00 00 00 00 00"},
    {"PPeerTouchReq", 200, 1, &PPeerTouchReq_struct_type,
     [](void *p) {
       auto *m = static_cast<PPeerTouchReq *>(p);
       m->cid = 9;
       m->uid = 1001;
       m->to_peer_audio_packets = 1;
       m->to_peer_video_packets = 2;
       m->to_peer_total_packets = 3;
       // Wider than 32 bits on purpose: the fifth byte, 01, would be lost if the field were cut to
       // four.
       m->ts = 0x0102030405ull;
     },
     "09 00 00 00 | e9 03 00 00 | 01 00 00 00 | 02 00 00 00 | 03 00 00 00"
     "| 05 04 03 02 01 00 00 00"},
    {"PPeerTouchRes", 200, 2, &PPeerTouchRes_struct_type,
     [](void *p) {
       auto *m = static_cast<PPeerTouchRes *>(p);
       m->cid = 9;
       m->uid = 1002;
       m->ts = 1;
       m->peer_ts = 2;
       m->peer_uid = 1001;
       m->version = 3;
       // The nine counters run from 4 to 12 without a repeat, so two exchanged fields or blocks
       // cannot pass.
       m->audio_qos_stat = {4, 5, 6};
       m->video_qos_stat = {7, 8, 9};
       m->total_qos_stat = {10, 11, 12};
     },
     "09 00 00 00 | ea 03 00 00 | 01 00 00 00 00 00 00 00 | 02 00 00 00 00 00 00 00"
     "| e9 03 00 00 | 03 00 00 00 | 04 00 00 00 05 00 00 00 06 00 00 00"
     "| 07 00 00 00 08 00 00 00 09 00 00 00 | 0a 00 00 00 0b 00 00 00 0c 00 00 00"},
    {"PPeerSyncDataSet", 200, 3, &PPeerSyncDataSet_struct_type,
     [](void *p) {
       auto *m = static_cast<PPeerSyncDataSet *>(p);
       m->uid = 1001;
       m->version = 2;
       m->stream_type = 7;
     },
     "e9 03 00 00 | 02 00 00 00 | 07 00 00 00"},
};

class P2pProt : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { kosu_ctor(); }
};

TEST_P(P2pProt, BytesBothWaysAndTruncationRefused) {
  const Case &c = GetParam();
  Rec rec(c.type);
  // Zeroing comes before the initialiser, since the other way round it would wipe whatever that
  // had set up.
  memset(rec.p(), 0, (size_t)kosu_type_size(c.type));
  kosu_init_typed_obj(c.type, rec.p());
  c.fill(rec.p());
  // Starts at a value no good result has, so the size check means something even for the empty
  // PStunQuitReq, where 0 is expected.
  ssize_t r = -1;
  const Bytes want = hex(c.wire);
  EXPECT_EQ(marshal(c.type, rec.p(), &r), want);
  EXPECT_EQ(r, (ssize_t)want.size());
  // Read back, it writes the same bytes again.
  Rec back(c.type);
  // A non-zero start shows that unmarshal really reports nothing left over.
  size_t left = 99;
  ASSERT_EQ(unmarshal(c.type, back.p(), want, &left), (ssize_t)want.size());
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(marshal(c.type, back.p()), want);
  // An empty body has no last byte to take away, so PStunQuitReq skips the truncation check.
  if (!want.empty()) {
    Rec cut(c.type);
    EXPECT_LT(unmarshal(c.type, cut.p(), Bytes(want.begin(), want.end() - 1)), 0);
  }
  // The catalogue must lead from the server type and uri to this same type descriptor, not just to
  // one with an equal layout.
  const wev_catalogue_entry_t *e = wev_catalogue_find(c.server_type, c.uri);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->type, c.type);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Messages, P2pProt, ::testing::ValuesIn(kCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(P2pEndpoint, OnlyIpv4RoundTrips) {
  i32_i16_pair_t p = Endpoint();
  kosu_sk_addr_t a;
  p2p_addr_from_pair(&p, &a);
  char text[32];
  ASSERT_NE(inet_ntop(AF_INET, &a.in.sin_addr, text, sizeof(text)), nullptr);
  EXPECT_STREQ(text, "192.168.1.20");
  EXPECT_EQ(ntohs(a.in.sin_port), 5000);
  kosu_sk_addr_t v6;
  memset(&v6, 0, sizeof(v6));
  v6.in6.sin6_family = AF_INET6;
  // A known non-zero value, so the zero expected below proves that a refused address clears the
  // pair.
  p.i32 = 1;
  EXPECT_FALSE(p2p_pair_from_addr(&v6, &p));
  EXPECT_EQ(p.i32, 0u);
  EXPECT_FALSE(p2p_pair_from_addr(nullptr, &p));
}

}  // namespace
