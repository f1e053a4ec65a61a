// The channel's join state machine, edge-server list, receive dispatch and session
// handlers, driven directly on a channel record with explicit times.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "ap_selector.h"
#include "crypt_obj.h"
#include "dek_scramble.h"
#include "dek_session.h"
#include "kosu_marshalling.h"
#include "kosu_mm.h"
#include "kosu_mpq.h"
#include "kosu_psb.h"
#include "kosu_time.h"
#include "netc.h"
#include "rtc_channel.h"
#include "rtc_channel_dek.h"
#include "rtc_service.h"
#include "transport.h"
#include "wev_dek_video.h"
#include "tests/common/fake_channel.h"
#include "tests/congestion/bcm_writer.h"
#include "tests/common/fake_service.h"

namespace {

// Builds an IPv4 socket address from a dotted literal and a port in host byte order; htons turns
// the port into network order. The record is zeroed first, so whatever the three assignments leave
// alone is 0.
kosu_sk_addr_t v4(const char *ip, uint16_t port) {
  kosu_sk_addr_t a;
  memset(&a, 0, sizeof(a));
  a.in.sin_family = AF_INET;
  a.in.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.in.sin_addr);
  return a;
}

// A service record with no thread behind it, an access point "in use" and a dispatch
// address, so that channel_can_join holds.
struct Fixture : ::testing::Test {
  // svc is a reference into fake, so fake has to stay declared before it: members are initialised
  // in declaration order.
  FakeService fake;
  rtc_service_t &svc = fake.svc;
  ap_selector_t sel;
  ap_server_t ap;
  rtc_transport_t trans;
  // Both pointers start as null because gtest runs TearDown even when an ASSERT in SetUp has
  // returned early, before they were set.
  kosu_psb_t *rx_psb = nullptr;
  rtc_channel_t *ch = nullptr;

  // The plain records are zeroed before the list heads are initialised, since a later memset would
  // wipe the heads. The selector, with a used access point and a dispatch address, is hooked to
  // the service before the channel is created on it.
  void SetUp() override {
    fake.Reset();
    memset(&sel, 0, sizeof(sel));
    memset(&ap, 0, sizeof(ap));
    memset(&trans, 0, sizeof(trans));
    rtc_list_init(&sel.all_servers);
    rtc_list_init(&sel.avails);
    sel.used = &ap;
    sel.ap_mabe = v4("127.0.0.1", 9000);
    svc.ap_selector = &sel;
    ch = service_create_channel(&svc);
    ASSERT_NE(ch, nullptr);
    rx_psb = kosu_alloc_user_psb(nullptr, 0);
    ASSERT_NE(rx_psb, nullptr);
    // feed() hands the receive path nothing but this transport, so the channel and the receive
    // buffer are reached through it.
    trans.m_context = ch;
    trans.m_data_psb = rx_psb;
  }

  void TearDown() override {
    fake.Release();
    kosu_free_psb_list(rx_psb);
  }

  // Two edge servers, the first in use; the channel waits for the login result.
  void logging_in() {
    // 77 is the channel id and 5 the user id that the tests' messages repeat. A message carrying
    // another channel id, such as 78 or 99, stands for one meant for another channel.
    fake_channel::set_join(ch, 77, 5, cst_w_dek_login_res);
    // Set by hand because no network delay has been applied here; 4000 ms is also the value for a
    // delay of 0. The deadlines in the tests follow from it: a datagram at 1000 moves the silence
    // deadline to 5000.
    ch->join.dek_timeout = 4000;
    ch->join.first_join = 1;
    kosu_sk_addr_t b = v4("127.0.0.3", 8002);
    ASSERT_NE(
        channel_find_or_add_dek_server(ch, fake_channel::dek_addr(), nullptr, SERVER_TYPE_WEV),
        nullptr);
    ASSERT_NE(channel_find_or_add_dek_server(ch, &b, nullptr, SERVER_TYPE_WEV), nullptr);
    // Adding servers does not choose one. With none in use this call takes the first of the list,
    // and the tests then read used_dek->sk_addr as the sender the channel accepts.
    channel_try_next_dek(ch);
    ASSERT_NE(ch->dek.used_dek, nullptr);
  }

  // Wraps a message in its envelope. The size is checked because an empty buffer would let the
  // tests that expect a datagram to change nothing pass for the wrong reason.
  std::vector<uint8_t> datagram(uint16_t server_type, uint16_t uri, const kosu_type_info_t *type,
                                const void *msg) {
    std::vector<uint8_t> buf = fake_channel::envelope(server_type, uri, type, msg, 2048);
    EXPECT_GT(buf.size(), 0u);
    return buf;
  }

  // Goes in through the transport callback, which takes no time argument. Tests using it can
  // therefore only check that a deadline moved, not where to; feed_at is for exact times.
  void feed(std::vector<uint8_t> d, const kosu_sk_addr_t &from) {
    __channel_on_data(&trans, d.data(), d.size(), &from);
  }

  // The bytes are taken by value because the receive path gets a writable pointer: each feed works
  // on its own copy, and one datagram can be fed several times.
  void feed_at(std::vector<uint8_t> d, const kosu_sk_addr_t &from, kosu_ts_t now,
               bool p2p = false) {
    fake_channel::feed_at(ch, rx_psb, &from, d.data(), d.size(), now, p2p);
  }

  // An edge server's login answer for user 5, as set by logging_in. Code 0 is success. The message
  // object is released only after datagram has marshalled it into the returned buffer.
  std::vector<uint8_t> login_res(uint32_t code, uint32_t cid) {
    PLoginEncryptionDekRes_v4 res;
    kosu_init_typed_obj(&PLoginEncryptionDekRes_v4_struct_type, &res);
    res.res_code = code;
    res.cid = cid;
    res.uid = 5;
    auto d =
        datagram(1, URI_PLoginEncryptionDekRes_v4, &PLoginEncryptionDekRes_v4_struct_type, &res);
    kosu_fini_typed_obj(&PLoginEncryptionDekRes_v4_struct_type, &res);
    return d;
  }
};

// From 0xFFFFFFFD the first creation gives 0xFFFFFFFE. The second passes over 0xFFFFFFFF and 0,
// finds 1 held by the fixture's own channel and gives 2.
TEST_F(Fixture, ConnectionIdsWrapAndSkipUsedOnes) {
  EXPECT_EQ(ch->conn_id, 1u);
  EXPECT_STREQ(ch->name_id, "ch:1");
  svc.conn_id_inc = 0xFFFFFFFDu;
  rtc_channel_t *a = service_create_channel(&svc);
  rtc_channel_t *b = service_create_channel(&svc);  // 0xFFFFFFFF is never handed out; 1 is in use
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->conn_id, 0xFFFFFFFEu);
  EXPECT_EQ(b->conn_id, 2u);
}

TEST_F(Fixture, ReleasedRecordsAreKeptForReuseUpToALimit) {
  std::vector<rtc_channel_t *> made;
  for (int i = 0; i < 40; i++) made.push_back(service_create_channel(&svc));
  for (rtc_channel_t *c : made) {
    // The record is unlinked from the service's channel list before it is handed back, as the same
    // node cannot stay on the list of live channels once the record is kept for reuse.
    rtc_list_del(&svc.channels, &c->node);
    service_delete_channel(&svc, c);
  }
  // Of the 40 released records 32 are kept. The fixture's own channel is still live and does not
  // count. The next creation takes one of the 32 and must find it reset to the initial state and
  // version.
  EXPECT_EQ(svc.free_channels.count, 32u);
  rtc_channel_t *again = service_create_channel(&svc);
  EXPECT_EQ(svc.free_channels.count, 31u);
  EXPECT_EQ(again->join.state, cst_init);
  EXPECT_EQ(again->dek.sync_version, 1u);
}

// The try limits scale together: 5 and 6 without delay, three times that (15 and 18) at 3000 ms,
// ten times (50 and 60) at 10000 ms. At that largest delay the edge-server timeout stays 1 ms
// below the connection timeout, 29999 against 30000.
TEST(ChannelNetworkDelay, TimeoutsAndTryLimits) {
  struct Case {
    int delay;
    uint32_t con, dek;
    uint8_t mabe, login;
  } cases[] = {{0, 10000, 4000, 5, 6}, {3000, 18000, 9000, 15, 18}, {10000, 30000, 29999, 50, 60}};
  for (const Case &c : cases) {
    rtc_channel_t ch;
    memset(&ch, 0, sizeof(ch));
    channel_apply_network_delay(&ch, c.delay);
    EXPECT_EQ(ch.join.con_timeout, c.con) << c.delay;
    EXPECT_EQ(ch.join.dek_timeout, c.dek) << c.delay;
    EXPECT_EQ(ch.join.mabe_req_max_try_count, c.mabe) << c.delay;
    EXPECT_EQ(ch.join.dek_login_max_try_count, c.login) << c.delay;
  }
}

TEST_F(Fixture, StateSwitchesFollowTheTableAndSetThePeriod) {
  struct Case {
    cst_t from, to;
    int result;
    uint32_t period;  // timer_interval afterwards when allowed
  } cases[] = {
      {cst_call, cst_w_mabe_ccga_res, 0, 1000},
      {cst_w_mabe_ccga_res, cst_w_dek_login_res, 0, 1000},
      {cst_w_dek_login_res, cst_joined, 0, 20},
      {cst_joined, cst_call, 0, 2000},
      {cst_call, cst_joined, -1, 0},
      {cst_w_mabe_ccga_res, cst_joined, -1, 0},
      {cst_joined, cst_w_dek_login_res, -1, 0},
      {cst_w_dek_login_res, cst_call, -1, 0},
      {cst_init, cst_call, -1, 0},
      {cst_joined, cst_init, 0, 0},
  };
  for (const Case &c : cases) {
    ch->join.state = c.from;
    // The interval and the counter get known values so that both outcomes show: an allowed switch
    // sets the period and, except towards cst_init, is checked to zero the counter, while a
    // refused one must leave the state and the 3 alone.
    ch->join.timer_interval = 0;
    ch->join.trying_counter = 3;
    EXPECT_EQ(channel_switch_to_next_state(ch, c.to), c.result) << c.from << "->" << c.to;
    if (c.result == 0) {
      EXPECT_EQ(ch->join.state, c.to);
      EXPECT_EQ(ch->join.timer_interval, c.period);
      if (c.to != cst_init) {
        EXPECT_EQ(ch->join.trying_counter, 0);
      }
    } else {
      EXPECT_EQ(ch->join.state, c.from);
      EXPECT_EQ(ch->join.trying_counter, 3);
    }
  }
  // Switching to the state the channel is already in counts as success, although the table above
  // has no such row.
  ch->join.state = cst_joined;
  EXPECT_EQ(channel_switch_to_next_state(ch, cst_joined), 0);
}

// The period before the cancel and the one after it are both 1000 ms. A switch that armed the
// timer only when the new period differs from an earlier one would leave the channel without
// ticks, so cancelling has to bring the stored interval to 0.
TEST_F(Fixture, ACancelledTimerIsReArmedOnTheNextSwitch) {
  ch->join.state = cst_w_mabe_ccga_res;
  ch->join.timer_interval = 1000;
  ASSERT_EQ(channel_switch_to_next_state(ch, cst_init), 0);
  EXPECT_EQ(ch->join.timer_interval, 0u);
  ch->join.state = cst_call;
  ASSERT_EQ(channel_switch_to_next_state(ch, cst_w_mabe_ccga_res), 0);
  EXPECT_EQ(ch->join.timer_interval, 1000u);
}

// The new value is rtt + floor((sample - rtt) / 4), and not below 2. For 16 and 10 that is -6 / 4,
// floored to -2, giving 14; C's division would truncate to -1 and give 15. For 2 and 0 the step of
// -1 would give 1, so the lower bound keeps 2.
TEST_F(Fixture, RttUsesFloorDivision) {
  struct Case {
    uint16_t rtt, sample, want;
  } cases[] = {{16, 10, 14}, {16, 24, 18}, {16, 16, 16}, {16, 17, 16},
               {16, 15, 15}, {3, 0, 2},    {2, 0, 2},    {100, 0, 75}};
  for (const Case &c : cases) {
    ch->dek.ms_dek_rtt = c.rtt;
    channel_update_dek_rtt(ch, c.sample);
    EXPECT_EQ(ch->dek.ms_dek_rtt, c.want) << c.rtt << "," << c.sample;
  }
  // The getter has a lower bound of its own, 20 ms, applied to the returned value: a stored 14
  // reads as 20, while 21 is returned as it is.
  ch->dek.ms_dek_rtt = 14;
  EXPECT_EQ(channel_get_dek_rtt(ch), 20);
  ch->dek.ms_dek_rtt = 21;
  EXPECT_EQ(channel_get_dek_rtt(ch), 21);
}

// Several server codes share one SDK error, and 107 is also the answer for codes without an entry
// of their own, such as 999. Code 0 gives 107 too, so callers have to sort out success before they
// map.
TEST(DekResCode, MapsToSdkErrors) {
  const std::pair<uint32_t, int> cases[] = {{2, 109},  {3, 119},  {4, 119},  {5, 107},  {6, 107},
                                            {7, 121},  {8, 122},  {9, 122},  {10, 122}, {11, 107},
                                            {13, 107}, {14, 123}, {15, 123}, {16, 123}, {17, 107},
                                            {0, 107},  {999, 107}};
  for (auto [code, err] : cases) EXPECT_EQ(dek_res_code_to_zeltu_code(code), err) << code;
}

TEST(DekScramble, LongDetailsRoundTripAndHideTheToken) {
  const std::string token(512, 't'), name(512, 'n'), account(255, 'a');
  i32_str_pair_vector_t details;
  kosu_dynamic_array_init(&details);
  // The three values alone come to 512 + 512 + 255 = 1279 bytes; keys and length fields take the
  // block past 1300.
  for (auto [k, v] : {std::pair<uint32_t, const std::string *>{DETAIL_KEY_TOKEN, &token},
                      {DETAIL_KEY_CHANNEL_NAME, &name},
                      {DETAIL_KEY_USER_ACCOUNT, &account}}) {
    i32_str_pair_t e;
    e.i32 = k;
    kosu_dynamic_array_init(&e.str);
    ASSERT_EQ(kosu_dynamic_bytes_copy_data(&e.str, v->data(), v->size()), 0);
    // The string in e is not released in the loop. It belongs to the details array from here on
    // and goes with it in the typed fini at the end.
    ASSERT_EQ(kosu_dynamic_array_add_elems(&details, &e, sizeof(e), 1), 0);
  }
  wev_bytes_t block;
  kosu_dynamic_array_init(&block);
  ASSERT_EQ(dek_encrypt_msg(KOSU_TYPE_DYNAMIC_ARRAY, &details, &block), 0);
  ASSERT_GT(block.count, 1300u);  // more than the old fixed 1024-byte buffer held
  const std::string wire(static_cast<const char *>(block.values), block.count);
  // The token is 512 times the same letter, so a run of eight in the block would mean that part of
  // it went out in the clear.
  EXPECT_EQ(wire.find("tttttttt"), std::string::npos);
  // The first two bytes are the scrambled block length, counting itself.
  const uint8_t *p = static_cast<const uint8_t *>(block.values);
  // The length is stored low byte first, with each byte XORed on its own. A block of 1301 bytes
  // (0x0515) would start with 0x15 and 0x05, each XORed with DEK_SCRAMBLE_BYTE.
  EXPECT_EQ(static_cast<uint16_t>((p[0] ^ DEK_SCRAMBLE_BYTE) | ((p[1] ^ DEK_SCRAMBLE_BYTE) << 8)),
            block.count);

  i32_str_pair_vector_t back;
  kosu_dynamic_array_init(&back);
  ASSERT_EQ(dek_decrypt_msg(KOSU_TYPE_DYNAMIC_ARRAY, &block, &back), 0);
  ASSERT_EQ(back.count, 3u);
  const auto *a = static_cast<const i32_str_pair_t *>(details.values);
  const auto *b = static_cast<const i32_str_pair_t *>(back.values);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(a[i].i32, b[i].i32);
    EXPECT_EQ(kosu_dynamic_bytes_compare(&a[i].str, &b[i].str), 0);
  }
  kosu_fini_typed_obj(&i32_str_pair_vector_t_type, &details);
  kosu_fini_typed_obj(&i32_str_pair_vector_t_type, &back);
  if (block.allocated) kosu_free(block.values);
}

// With no output argument a byte string is scrambled in its own storage and keeps its length, so
// the caller's array changes. The scramble is an XOR, which is why the second pass restores "abc".
// A single byte is refused with -1 and left untouched.
TEST(DekScramble, TokenInPlaceAndShortInputRefused) {
  uint8_t tok[] = {'a', 'b', 'c'};
  wev_bytes_t b;
  kosu_dynamic_array_init_with(&b, tok, sizeof(tok));
  ASSERT_EQ(dek_encrypt_msg(KOSU_TYPE_DYNAMIC_BYTES, &b, nullptr), 0);
  EXPECT_EQ(tok[0], 'a' ^ DEK_SCRAMBLE_BYTE);
  ASSERT_EQ(dek_decrypt_msg(KOSU_TYPE_DYNAMIC_BYTES, &b, nullptr), 0);
  EXPECT_EQ(memcmp(tok, "abc", 3), 0);
  uint8_t one[] = {0x11};
  wev_bytes_t s;
  kosu_dynamic_array_init_with(&s, one, 1);
  EXPECT_EQ(dek_decrypt_msg(KOSU_TYPE_DYNAMIC_BYTES, &s, nullptr), -1);
  EXPECT_EQ(one[0], 0x11);
}

// Once a configured address is on the list, a server learnt from dispatch does not get an entry:
// the call returns the configured one and only passes the ticket on to it. Its data counts 2
// bytes, so the terminator of "tk" is not included.
TEST_F(Fixture, ConfiguredEdgeServersWin) {
  kosu_sk_addr_t cfg = v4("127.0.0.9", 7000), wev = v4("127.0.0.10", 7001);
  dek_server *first = channel_find_or_add_dek_server(ch, &cfg, nullptr, SERVER_TYPE_CFG_IP);
  wev_ticket_t t;
  memset(&t, 0, sizeof(t));
  kosu_dynamic_string_strcpy(&t.data, "tk");
  t.lts = 5;
  EXPECT_EQ(channel_find_or_add_dek_server(ch, &wev, &t, SERVER_TYPE_WEV), first);
  EXPECT_EQ(ch->mabe.dek_servers.count, 1u);
  EXPECT_EQ(first->ticket.lts, 5u);
  EXPECT_EQ(first->ticket.data.count, 2u);
  wev_ticket_release(&t);
}

// An empty list gives null and a single server is returned again and again. Adding an address that
// is already listed returns the existing entry, so b appears once and the walk goes a, b, then
// back to a.
TEST_F(Fixture, NextEdgeServerWrapsAndASingleOneStays) {
  kosu_sk_addr_t a = v4("127.0.0.2", 8001), b = v4("127.0.0.3", 8002);
  EXPECT_EQ(channel_try_next_dek(ch), nullptr);
  dek_server *sa = channel_find_or_add_dek_server(ch, &a, nullptr, SERVER_TYPE_WEV);
  EXPECT_EQ(channel_try_next_dek(ch), sa);
  EXPECT_EQ(channel_try_next_dek(ch), sa);  // the only one
  dek_server *sb = channel_find_or_add_dek_server(ch, &b, nullptr, SERVER_TYPE_WEV);
  EXPECT_EQ(channel_find_or_add_dek_server(ch, &b, nullptr, SERVER_TYPE_WEV), sb);
  EXPECT_EQ(channel_try_next_dek(ch), sb);
  EXPECT_EQ(channel_try_next_dek(ch), sa);
}

TEST_F(Fixture, DatagramsOnlyFromTheEdgeServerInUseCount) {
  logging_in();
  PQuitDek body{77, 5};
  const kosu_sk_addr_t stranger = v4("127.0.0.99", 8001);
  // 1 serves as a marker: any refresh would write a time plus the timeout, so an unchanged 1
  // proves that the datagram was dropped before the deadline was touched.
  ch->dek.dek_timeout_at = 1;
  feed(datagram(1, 5, &PQuitDek_struct_type, &body), stranger);
  EXPECT_EQ(ch->dek.dek_timeout_at, 1u);
  // Not even a forged connection reset gets through.
  PConnectionReset rst;
  kosu_init_typed_obj(&PConnectionReset_struct_type, &rst);
  rst.cid = 77;
  feed(datagram(1, URI_PConnectionReset, &PConnectionReset_struct_type, &rst), stranger);
  EXPECT_EQ(ch->join.state, cst_w_dek_login_res);
  // A forged login result neither.
  feed(login_res(0, 77), stranger);
  EXPECT_EQ(ch->join.state, cst_w_dek_login_res);
  // From the server in use, a uri without a handler still counts as a sign of life.
  feed(datagram(1, 5, &PQuitDek_struct_type, &body), ch->dek.used_dek->sk_addr);
  EXPECT_GT(ch->dek.dek_timeout_at, 1u);
}

// One condition is broken at a time: the path, the server type, the uri range, then the channel id
// of a reset. Only uri 158, the last of the range, from the server in use and over the normal path
// moves the deadline, to 1000 + 4000 = 5000.
TEST_F(Fixture, SilenceDeadlineMovesOnlyForEdgeServerUris) {
  logging_in();
  PQuitDek body{77, 5};
  const kosu_sk_addr_t dek = ch->dek.used_dek->sk_addr;
  ch->dek.dek_timeout_at = 1;
  feed_at(datagram(1, 5, &PQuitDek_struct_type, &body), dek, 1000, true);  // direct path
  EXPECT_EQ(ch->dek.dek_timeout_at, 1u);
  feed_at(datagram(2, 5, &PQuitDek_struct_type, &body), dek, 1000);  // other server type
  EXPECT_EQ(ch->dek.dek_timeout_at, 1u);
  feed_at(datagram(1, 159, &PQuitDek_struct_type, &body), dek, 1000);  // outside 1..158
  EXPECT_EQ(ch->dek.dek_timeout_at, 1u);
  PConnectionReset rst;
  kosu_init_typed_obj(&PConnectionReset_struct_type, &rst);
  rst.cid = 78;  // another channel's: dropped
  feed_at(datagram(1, URI_PConnectionReset, &PConnectionReset_struct_type, &rst), dek, 1000);
  EXPECT_EQ(ch->dek.dek_timeout_at, 1u);
  EXPECT_EQ(ch->join.state, cst_w_dek_login_res);
  feed_at(datagram(1, 158, &PQuitDek_struct_type, &body), dek, 1000);
  EXPECT_EQ(ch->dek.dek_timeout_at, 5000u);
  // Truncated and length-mismatched datagrams are dropped before anything reads them.
  auto d = datagram(1, 5, &PQuitDek_struct_type, &body);
  // Without its last byte the datagram no longer matches the length in its envelope; the four-byte
  // piece fed next is shorter than the envelope itself.
  d.pop_back();
  ch->dek.dek_timeout_at = 1;
  feed_at(d, dek, 2000);
  feed_at(std::vector<uint8_t>(d.begin(), d.begin() + 4), dek, 2000);
  EXPECT_EQ(ch->dek.dek_timeout_at, 1u);
}

TEST_F(Fixture, LoginSuccessJoinsOnceAndLateAnswersAreIgnored) {
  logging_in();
  const kosu_sk_addr_t dek = ch->dek.used_dek->sk_addr;
  // An answer for another channel id must not end the login. The right one at 5000 sets the
  // silence deadline to 5000 + 4000 = 9000 and the first ping to 6000, disarms the connection
  // timeout with 0 and drops the timer period to 20 ms.
  feed_at(login_res(0, 99), dek, 5000);  // another channel id
  EXPECT_EQ(ch->join.state, cst_w_dek_login_res);
  feed_at(login_res(0, 77), dek, 5000);
  EXPECT_EQ(ch->join.state, cst_joined);
  EXPECT_EQ(ch->join.first_join, 0);
  EXPECT_EQ(ch->dek.login_success_count, 1u);
  EXPECT_EQ(ch->join.con_timeout_at, 0u);
  EXPECT_EQ(ch->dek.dek_timeout_at, 9000u);
  EXPECT_EQ(ch->dek.next_ping_should_at, 6000u);
  EXPECT_EQ(ch->join.timer_interval, 20u);
  feed_at(login_res(0, 77), dek, 5100);  // already in channel
  EXPECT_EQ(ch->dek.login_success_count, 1u);
  // After a restart of the join a late answer must not look like a join.
  ch->join.state = cst_w_mabe_ccga_res;
  feed_at(login_res(0, 77), dek, 5200);
  EXPECT_EQ(ch->join.state, cst_w_mabe_ccga_res);
  EXPECT_EQ(ch->dek.login_success_count, 1u);
}

// Three kinds of refusal: code 2 keeps the server and leaves the retry to the timer, 9 moves to
// the next server and logs in there at once, and 14 marks the whole service as banned and returns
// the channel to its initial state.
TEST_F(Fixture, LoginRefusals) {
  logging_in();
  dek_server *first = ch->dek.used_dek;
  const kosu_sk_addr_t dek = first->sk_addr;
  feed_at(login_res(2, 77), dek, 100);  // token expired: stays, retried by the timer
  EXPECT_EQ(ch->join.state, cst_w_dek_login_res);
  EXPECT_EQ(ch->dek.used_dek, first);
  ch->join.trying_counter = 3;
  feed_at(login_res(9, 77), dek, 200);  // next edge server at once
  EXPECT_NE(ch->dek.used_dek, first);
  EXPECT_EQ(ch->join.state, cst_w_dek_login_res);
  EXPECT_EQ(ch->join.trying_counter, 1);  // reset, then the new login
  EXPECT_FALSE(svc.is_banned);
  // This answer has to come from the server now in use; the address saved in dek belongs to the
  // one just left, and its datagrams no longer count.
  feed_at(login_res(14, 77), ch->dek.used_dek->sk_addr, 300);  // banned
  EXPECT_TRUE(svc.is_banned);
  EXPECT_EQ(ch->join.state, cst_init);
}

// With a limit of 6, half is 3. Before send 4 the counter is 3, not yet above half, so sends 1 to
// 4 go to the first server. Before send 5 it is 4, so send 5 goes to the other server, and send 6
// moves again, which with two servers leads back to the first.
TEST_F(Fixture, LoginRetriesMoveOnAfterHalfTheLimit) {
  logging_in();
  dek_server *first = ch->dek.used_dek;
  ch->join.dek_login_max_try_count = 6;
  ch->join.trying_counter = 0;
  channel_join(ch, "test");  // send 1
  std::vector<dek_server *> used{ch->dek.used_dek};
  kosu_ts_t now = 1000;
  for (int send = 2; send <= 6; send++) {
    channel_on_timer(ch, now += 1000);
    used.push_back(ch->dek.used_dek);
    EXPECT_EQ(ch->join.trying_counter, send);
  }
  for (int i = 0; i < 4; i++) EXPECT_EQ(used[i], first) << i;
  EXPECT_NE(used[4], used[3]);
  EXPECT_NE(used[5], used[4]);
  // The run after the sixth send restarts the whole join on new transports.
  rtc_transport_t *old_trans = ch->join.trans;
  // The counter stands at the limit of 6, so this tick gives up on the login. The server list is
  // emptied and a new dispatch request goes out, which is why the counter reads 1 and not 0.
  channel_on_timer(ch, now += 1000);
  EXPECT_EQ(ch->dek.used_dek, nullptr);
  EXPECT_EQ(ch->mabe.dek_servers.count, 0u);
  EXPECT_EQ(ch->join.state, cst_w_mabe_ccga_res);
  EXPECT_EQ(ch->join.timer_interval, 1000u);
  EXPECT_EQ(ch->join.trying_counter, 1);
  EXPECT_TRUE(ch->join.trans == nullptr || ch->join.trans != old_trans || old_trans == nullptr);
}

// The test does not run on a queue thread, so the rejoin happens inside feed_at and its effects
// can be checked right after it. The marker 1 in the deadline shows that a reset is not taken as a
// sign of life.
TEST_F(Fixture, ConnectionResetRejoinsWithoutMovingTheDeadline) {
  logging_in();
  ch->join.state = cst_joined;
  ch->join.timer_interval = 20;
  ch->join.flags |= RTC_CHANNEL_F_RENEWING_TOKEN;
  ch->dek.dek_timeout_at = 1;
  PConnectionReset rst;
  kosu_init_typed_obj(&PConnectionReset_struct_type, &rst);
  rst.cid = 77;
  feed_at(datagram(1, URI_PConnectionReset, &PConnectionReset_struct_type, &rst),
          ch->dek.used_dek->sk_addr, 1000);
  EXPECT_EQ(ch->dek.dek_timeout_at, 1u);
  EXPECT_EQ(ch->dek.used_dek, nullptr);
  EXPECT_FALSE(ch->join.flags & RTC_CHANNEL_F_RENEWING_TOKEN);  // the renewal is abandoned
  EXPECT_EQ(ch->join.state, cst_w_mabe_ccga_res);               // a new dispatch request went out
  EXPECT_EQ(ch->join.timer_interval, 1000u);
}

// On a queue thread the reset's rejoin waits for a queued call: the receive path returns with
// the edge server and transports it came through untouched, and two causes share one rejoin.
TEST_F(Fixture, RejoinRunsFromAQueuedCallNotInsideTheReceivePath) {
  kosu_mpq_t q = kosu_mpq_create(3, 100, "rejoin-test", nullptr, nullptr, nullptr);
  ASSERT_TRUE(KOSU_ID_VALID(q));
  struct Run {
    std::function<void()> fn;
  };
  // Runs a closure on the queue's thread. A queued function receives only integers, so the closure
  // travels as the address of a local; this relies on kosu_mpq_call waiting until the function has
  // returned. The trampoline captures nothing because it must convert to a plain function pointer.
  auto on_q = [q](std::function<void()> fn) {
    Run r{std::move(fn)};
    auto tramp = [](const kosu_ts_t *, kosu_refobj_t, uintptr_t argc, uintptr_t *argv) {
      if (argc == 1) reinterpret_cast<Run *>(argv[0])->fn();
    };
    ASSERT_EQ(kosu_mpq_call(q, -1, "rejoin_test", tramp, 1, reinterpret_cast<uintptr_t>(&r)), 0);
  };
  logging_in();
  ch->join.state = cst_joined;
  ch->join.timer_interval = 20;
  dek_server *used = ch->dek.used_dek;
  PConnectionReset rst;
  kosu_init_typed_obj(&PConnectionReset_struct_type, &rst);
  rst.cid = 77;
  const auto reset = datagram(1, URI_PConnectionReset, &PConnectionReset_struct_type, &rst);
  on_q([&] {
    // The state and the server in use must be the same after the reset as before it, since the
    // code that called the handler still works with them. The flag is the only trace of the
    // pending rejoin.
    feed_at(reset, used->sk_addr, 1000);
    EXPECT_EQ(ch->join.state, cst_joined);
    EXPECT_EQ(ch->dek.used_dek, used);
    EXPECT_TRUE(ch->join.flags & RTC_CHANNEL_F_REJOIN_QUEUED);
    // The count is taken after the first cause has queued its call. If the second reset or the
    // direct rejoin queued another one, the number would grow.
    const int queued = kosu_mpq_queued_count(q);
    feed_at(reset, used->sk_addr, 1001);  // more causes before the call runs
    rtc_channel_rejoin(ch, "second cause");
    EXPECT_EQ(kosu_mpq_queued_count(q), queued);
  });
  // The queued rejoin came after the body above; by the time this one runs it has run.
  on_q([&] {
    EXPECT_FALSE(ch->join.flags & RTC_CHANNEL_F_REJOIN_QUEUED);
    EXPECT_EQ(ch->dek.used_dek, nullptr);
    EXPECT_EQ(ch->join.state, cst_w_mabe_ccga_res);
    EXPECT_EQ(ch->join.trying_counter, 1);
    // A channel left before its queued rejoin runs is not rejoined.
    ch->join.state = cst_joined;
    rtc_channel_rejoin(ch, "left before");
    channel_cleanup(ch);
  });
  on_q([&] { EXPECT_EQ(ch->join.state, cst_init); });
  // The queue is drained and gone before TearDown releases the channel, so no queued call can
  // reach a freed record.
  kosu_mpq_destroy_wait(q);
}

// The deadline of 10000 has not passed at 9000 but has at 10001. Setting it to 0 disarms it, so
// later ticks do not raise the loss again, and the state stays because the join itself continues.
TEST_F(Fixture, ConnectionLostOnceWhileTheJoinGoesOn) {
  ch->join.state = cst_w_mabe_ccga_res;
  ch->join.con_timeout_at = 10000;
  ch->join.mabe_req_max_try_count = 5;
  channel_on_timer(ch, 9000);
  EXPECT_EQ(ch->join.con_timeout_at, 10000u);
  channel_on_timer(ch, 10001);
  EXPECT_EQ(ch->join.con_timeout_at, 0u);
  EXPECT_EQ(ch->join.state, cst_w_mabe_ccga_res);
}

TEST_F(Fixture, EdgeServerSilenceRestartsTheDispatch) {
  logging_in();
  ch->join.state = cst_joined;
  ch->join.timer_interval = 20;
  ch->dek.dek_timeout_at = 5000;
  // The other periodic duties of a joined channel are pushed to the end of time, so that whatever
  // these two ticks do comes from the silence deadline.
  ch->dek.next_ping_should_at = ~0ull;
  ch->due.next_broadcast_touch_peer_at = ~0ull;
  ch->due.next_broadcast_self_state_at = ~0ull;
  ch->due.next_rtc_stats_cb_at = ~0ull;
  // The comparison is strict: at exactly 5000 the server still counts as alive, and 1 ms later
  // dispatch starts again. Unlike a connection reset, this path keeps the server in use while it
  // asks for new ones.
  channel_on_timer(ch, 5000);
  EXPECT_EQ(ch->join.state, cst_joined);
  channel_on_timer(ch, 5001);
  EXPECT_EQ(ch->join.state, cst_w_mabe_ccga_res);
  EXPECT_EQ(ch->join.timer_interval, 1000u);
  EXPECT_NE(ch->dek.used_dek, nullptr);  // the old list is kept
}

// The round trip sample is 1000 - 990 = 10 ms, which takes the estimate from 16 to 14. Answering
// uses up one number of the ping sequence, 7 to 8.
TEST_F(Fixture, PongAnswersWithTheSharedSequenceAndUpdatesRtt) {
  logging_in();
  ch->join.state = cst_joined;
  ch->dek.ping_seq = 7;
  ch->dek.ms_dek_rtt = 16;
  ch->dek.sync_version = 1;
  PPong1_v7 pong;
  kosu_init_typed_obj(&PPong1_v7_struct_type, &pong);
  pong.cid = 77;
  pong.ts = 990;
  pong.version = 1;
  feed_at(datagram(1, URI_PPong1_v7, &PPong1_v7_struct_type, &pong), ch->dek.used_dek->sk_addr,
          1000);
  EXPECT_EQ(ch->dek.ping_seq, 8);
  EXPECT_EQ(ch->dek.ms_dek_rtt, 14);
  EXPECT_EQ(ch->dek.sync_version, 1u);
  // A pong with the channel's own version, 1, changed nothing. One that is ahead, 5, makes the
  // channel step past it, to 6.
  pong.version = 5;
  feed_at(datagram(1, URI_PPong1_v7, &PPong1_v7_struct_type, &pong), ch->dek.used_dek->sk_addr,
          1000);
  EXPECT_EQ(ch->dek.sync_version, 6u);
}

TEST_F(Fixture, RenewalEndsOnlyOnTheMatchingEcho) {
  logging_in();
  ch->join.state = cst_joined;
  channel_renew_token(ch, "new-token", 9);
  EXPECT_TRUE(ch->join.flags & RTC_CHANNEL_F_RENEWING_TOKEN);
  auto reply = [&](const char *tok) {
    PRenewTokenRes_v2 res;
    kosu_init_typed_obj(&PRenewTokenRes_v2_struct_type, &res);
    res.cid = 77;
    kosu_dynamic_bytes_copy_data(&res.token, tok, strlen(tok));
    // The token travels scrambled in both directions, so the echo is scrambled here before it is
    // wrapped. Sent in plain it would not match the token being renewed.
    dek_scramble_bytes(static_cast<uint8_t *>(res.token.values), res.token.count);
    auto d = datagram(1, URI_PRenewTokenRes_v2, &PRenewTokenRes_v2_struct_type, &res);
    kosu_fini_typed_obj(&PRenewTokenRes_v2_struct_type, &res);
    feed_at(d, ch->dek.used_dek->sk_addr, 100);
  };
  // An echo of some other token, such as a late answer to an earlier renewal, must not end this
  // one, or the new token would stop being repeated before the server has it.
  reply("old-token");
  EXPECT_TRUE(ch->join.flags & RTC_CHANNEL_F_RENEWING_TOKEN);
  reply("new-token");
  EXPECT_FALSE(ch->join.flags & RTC_CHANNEL_F_RENEWING_TOKEN);
  EXPECT_EQ(ch->join.token.count, 9u);
  EXPECT_EQ(memcmp(ch->join.token.values, "new-token", 9), 0);
}

TEST_F(Fixture, LoginRequestCarriesScrambledDetails) {
  logging_in();
  const std::string tok = std::string(512, 'x');
  // The terminator is stored as part of the token here, so the token's entry, the seventh in the
  // list, has to come back with 513 bytes.
  kosu_dynamic_bytes_copy_data(&ch->join.token, tok.c_str(), tok.size() + 1);
  ch->join.name = kosu_strdup(std::string(512, 'c').c_str());
  ch->join.uname = kosu_strdup(std::string(255, 'u').c_str());
  PLoginEncryptionDek_v8 req;
  kosu_init_typed_obj(&PLoginEncryptionDek_v8_struct_type, &req);
  const kosu_ts_t now = 1234;
  dek_get_login_req(ch, &now, &req);
  EXPECT_EQ(req.cid, 77u);
  EXPECT_EQ(req.version, 11u);
  EXPECT_EQ(req.ts, 1234u);
  ASSERT_GT(req.details_encrypted.count, 1024u);
  i32_str_pair_vector_t back;
  kosu_dynamic_array_init(&back);
  ASSERT_EQ(dek_decrypt_msg(KOSU_TYPE_DYNAMIC_ARRAY, &req.details_encrypted, &back), 0);
  const auto *p = static_cast<const i32_str_pair_t *>(back.values);
  std::vector<uint32_t> keys;
  for (uint16_t i = 0; i < back.count; i++) keys.push_back(p[i].i32);
  // The comparison covers the order as well as the set of keys, so adding, dropping or moving a
  // detail in the login request has to be matched here.
  const std::vector<uint32_t> want{1, 5, 2, 3, 13, 12, 21, 24, 14, 16, 11, 18, 20, 29, 30};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(p[6].str.count, tok.size() + 1);
  kosu_fini_typed_obj(&i32_str_pair_vector_t_type, &back);
  kosu_fini_typed_obj(&PLoginEncryptionDek_v8_struct_type, &req);
}

}  // namespace

namespace {

// Without a dispatch reply the channel asks again on every 1000 ms tick.
TEST_F(Fixture, NoDispatchReplyMeansARequestEverySecond) {
  ch->join.state = cst_call;
  // The limit is far above the five requests of this test, so no tick reaches the give-up path.
  // channel_join sends the first request itself, which is why the counter is already 1 before the
  // first tick.
  ch->join.mabe_req_max_try_count = 100;
  ch->join.trying_counter = 0;
  channel_join(ch, "test");
  ASSERT_EQ(ch->join.state, cst_w_mabe_ccga_res);
  ASSERT_NE(ch->join.mabe_client, nullptr);
  EXPECT_EQ(ch->join.timer_interval, 1000u);
  EXPECT_EQ(ch->join.trying_counter, 1u);
  kosu_ts_t now = 1000;
  for (unsigned sends = 2; sends <= 5; sends++) {
    channel_on_timer(ch, now += 1000);
    EXPECT_EQ(ch->join.state, cst_w_mabe_ccga_res);
    EXPECT_EQ(ch->join.trying_counter, sends);
    EXPECT_EQ(ch->join.timer_interval, 1000u);
  }
}

}  // namespace

namespace {

// A channel that asks for packet encryption it cannot get refuses the join instead of
// sending in the clear; a usable setting joins.
TEST_F(Fixture, JoinFailsWhenEncryptionCannotBeBuilt) {
  svc.app_id = "app";
  struct Case {
    crypto_mode_e mode;
    const char *key;
    int result;
  } cases[] = {
      {CRYPTO_MODE_END, "secret", -1},                // unsupported mode
      {static_cast<crypto_mode_e>(0), "secret", -1},  // no mode
      {AES_128_GCM, "", -1},                          // no key
      {AES_128_GCM, "secret", 0},
  };
  // The rows run on the same channel, so a refused join must leave it fit for the next one: the
  // last row succeeds after three refusals. Each call gets its own heap copy of the room name,
  // which the test does not free.
  for (const Case &c : cases) {
    rtc_channel_options_t opt;
    memset(&opt, 0, sizeof(opt));
    opt.crypto_opt.enable = true;
    opt.crypto_opt.mode = c.mode;
    snprintf(opt.crypto_opt.key, sizeof(opt.crypto_opt.key), "%s", c.key);
    EXPECT_EQ(c.result, channel_join_prepare(ch, kosu_strdup("room"), 5, nullptr, nullptr, &opt))
        << c.mode << " '" << c.key << "'";
    if (c.result != 0) {
      EXPECT_EQ(ch->join.crypt_obj, nullptr);
    }
  }
}

// A join prepared again keeps the server time learnt before for its new cipher object, and
// the service's flags never turn into local-mute bits.
TEST_F(Fixture, PreparedJoinKeepsTheTimeBaseAndNoServiceFlagMutes) {
  svc.app_id = "app";
  svc.flags = RTC_CHANNEL_F_LOCAL_AUDIO_MUTED | RTC_CHANNEL_F_LOCAL_VIDEO_MUTED;
  // No cipher object exists yet, so the pair of server time and local time has to be kept on the
  // channel and given to the object the join builds. After the join, setting the time again must
  // reach the existing object directly.
  channel_set_server_time(ch, 1700000000000ull, 42);
  rtc_channel_options_t opt;
  memset(&opt, 0, sizeof(opt));
  opt.crypto_opt.enable = true;
  opt.crypto_opt.mode = AES_128_GCM;
  snprintf(opt.crypto_opt.key, sizeof(opt.crypto_opt.key), "secret");
  ASSERT_EQ(channel_join_prepare(ch, kosu_strdup("room"), 5, nullptr, nullptr, &opt), 0);
  ASSERT_NE(ch->join.crypt_obj, nullptr);
  EXPECT_EQ(ch->join.crypt_obj->m_server_ts, 1700000000000ull);
  EXPECT_EQ(ch->join.crypt_obj->m_local_ts, 42u);
  EXPECT_EQ(ch->media.local_mute, 0u);
  channel_set_server_time(ch, 1800000000000ull, 77);  // the next dispatch reply
  EXPECT_EQ(ch->join.crypt_obj->m_server_ts, 1800000000000ull);
  EXPECT_EQ(ch->join.crypt_obj->m_local_ts, 77u);
}

// Bounds of 50 k to 800 kbit/s with no start rate: the estimator starts from 0, not from a
// default above the application's maximum, so its first estimates are applied at once.
TEST_F(Fixture, BandwidthBoundsWithoutAStartRateApplyTheFirstEstimates) {
  svc.app_id = "app";
  channel_set_bwe_params(ch, 50000, 800000, 0);
  rtc_channel_options_t opt;
  memset(&opt, 0, sizeof(opt));
  ASSERT_EQ(0, channel_join_prepare(ch, kosu_strdup("room"), 5, nullptr, nullptr, &opt));
  ASSERT_NE(ch->media.send_side_cc_, nullptr);
  logging_in();
  feed_at(login_res(0, 77), ch->dek.used_dek->sk_addr, 1000);
  ASSERT_EQ(ch->join.state, cst_joined);
  std::vector<uint32_t> applied;
  // Starting from the present target means that only changes are recorded, so reports that leave
  // the rate alone add no entry.
  uint32_t last = ch->media.video_target_bps;
  for (int i = 0; i < 6; i++) {
    bcm::Bandwidth r;
    r.kbps = 600;
    const std::vector<uint8_t> report = bcm::BandwidthReport(r);
    PZeltuRTCPToClient m;
    kosu_init_typed_obj(&PZeltuRTCPToClient_struct_type, &m);
    m.cid = 77;
    m.uid = 5;
    kosu_dynamic_bytes_copy_data(&m.payload, report.data(), report.size());
    feed_at(datagram(1, URI_PZeltuRTCPToClient, &PZeltuRTCPToClient_struct_type, &m),
            ch->dek.used_dek->sk_addr, 2000 + 1000 * (kosu_ts_t)i);
    kosu_fini_typed_obj(&PZeltuRTCPToClient_struct_type, &m);
    if (ch->media.video_target_bps != last) applied.push_back(last = ch->media.video_target_bps);
  }
  ASSERT_GE(applied.size(), 2u);
  EXPECT_EQ(applied[0], 50000u);   // the first recompute's estimate, raised to the floor
  // 480000 is 80 % of the reported 600 kbit/s and lies inside the bounds of 50000 and 800000, so
  // neither bound has altered it.
  EXPECT_EQ(applied[1], 480000u);  // then the estimate the reports give
  for (uint32_t bps : applied) EXPECT_LE(bps, 800000u);
  channel_cleanup(ch);
}

TEST_F(Fixture, JoinPreparationBuildsCongestionControlThatTheUplinkReportsDrive) {
  svc.app_id = "app";
  rtc_channel_options_t opt;
  memset(&opt, 0, sizeof(opt));
  ASSERT_EQ(0, channel_join_prepare(ch, kosu_strdup("room"), 5, nullptr, nullptr, &opt));
  ASSERT_NE(ch->media.send_side_cc_, nullptr);
  EXPECT_TRUE(ch->media.bandwidth_est_opt.enable_bandwidth_est);
  EXPECT_TRUE(ch->media.bandwidth_est_opt.enable_bandwidth_est_uplink);
  EXPECT_TRUE(ch->media.bandwidth_est_opt.enable_bandwidth_est_downlink);
  // This is the target before any report. It differs from the 500000 expected below, so the change
  // proves that the report reached the estimator and that its result came back to the channel.
  EXPECT_EQ(ch->media.video_target_bps, 1024000u);
  logging_in();
  feed_at(login_res(0, 77), ch->dek.used_dek->sk_addr, 1000);
  ASSERT_EQ(ch->join.state, cst_joined);
  // The edge server's first uplink report (good/bad picture of frame 0): the uplink
  // estimator reports its start rate, which the channel takes as its target.
  const uint8_t report[] = {0xAA, 0xAA, 8, 8, 0, 1, 0, 0, 0, 0, 0x80, 0, 0};
  PZeltuRTCPToClient m;
  kosu_init_typed_obj(&PZeltuRTCPToClient_struct_type, &m);
  m.cid = 77;
  m.uid = 5;
  kosu_dynamic_bytes_copy_data(&m.payload, report, sizeof(report));
  feed_at(datagram(1, URI_PZeltuRTCPToClient, &PZeltuRTCPToClient_struct_type, &m),
          ch->dek.used_dek->sk_addr, 2000);
  kosu_fini_typed_obj(&PZeltuRTCPToClient_struct_type, &m);
  EXPECT_EQ(ch->media.video_target_bps, 500000u);
  EXPECT_EQ(ch->media.video_target_media_bps, 500000u);
  // Cleanup releases the congestion control that the preparation built and clears the pointer, so
  // a later join starts with a new one.
  channel_cleanup(ch);
  EXPECT_EQ(ch->media.send_side_cc_, nullptr);
}

}  // namespace

namespace {

// A mute before the join does not survive it, and no service flag lands on a channel bit.
TEST_F(Fixture, JoinStartsUnmutedWhateverTheServiceFlags) {
  svc.app_id = "app";
  // With every bit set, a service flag copied into the channel's flags or its mute status would
  // show up, whichever bit it is.
  svc.flags = 0xFFFFFFFFu;
  channel_mute_local_audio(ch, true);
  rtc_channel_options_t opt;
  memset(&opt, 0, sizeof(opt));
  ASSERT_EQ(0, channel_join_prepare(ch, kosu_strdup("room"), 5, nullptr, nullptr, &opt));
  EXPECT_EQ(ch->join.flags & RTC_CHANNEL_F_OWN_MASK, 0u);
  EXPECT_EQ(channel_get_mute_status(ch) & RTC_CHANNEL_F_OWN_MASK, 0u);
  // The gate is looked up by connection id, apart from the channel record, so the earlier mute has
  // to be undone there as well.
  channel_media_gate_t g;
  ASSERT_TRUE(channel_media_gate_find(ch->conn_id, &g));
  EXPECT_FALSE(g.audio_muted);
}

}  // namespace

namespace {

// A join without options takes the defaults an application giving none gets, whatever an
// earlier join's options set.
TEST_F(Fixture, JoinWithoutOptionsResetsWhatAnEarlierJoinSet) {
  svc.app_id = "app";
  svc.handler.on_mixed_audio_data = [](connection_id_t, const void *, size_t,
                                       const audio_frame_info_t *) {};
  rtc_channel_options_t opt;
  memset(&opt, 0, sizeof(opt));
  opt.enable_audio_mixer = true;
  opt.enable_audio_ai_qos = true;
  opt.enable_rdt = true;
  opt.enable_lan_accelerate = true;
  opt.audio_codec_opt.audio_codec_type = AUDIO_CODEC_TYPE_OPUS;
  opt.audio_codec_opt.pcm_sample_rate = 48000;
  opt.audio_codec_opt.pcm_channel_num = 2;
  opt.audio_codec_opt.pcm_duration = 40;
  ASSERT_EQ(0, channel_join_prepare(ch, kosu_strdup("room"), 5, nullptr, nullptr, &opt));
  // The options ask for the mixer only; the jitter buffer and decoding are switched on along with
  // it. That is why the second join has to find all three off again.
  EXPECT_TRUE(ch->opt.enable_audio_mixer);
  EXPECT_TRUE(ch->opt.enable_audio_jitter_buffer);
  EXPECT_TRUE(ch->opt.enable_audio_decode);
  EXPECT_NE(ch->media.audio_mixer, nullptr);
  EXPECT_EQ(ch->media.subscribed_streams, 0u);
  channel_cleanup(ch);

  // Null options stand for the defaults and not for "keep what is there": codec disabled, 16000
  // Hz, one channel, 20 ms. The subscription also differs from the zeroed options above, 7 against
  // 0.
  ASSERT_EQ(0, channel_join_prepare(ch, kosu_strdup("room"), 5, nullptr, nullptr, nullptr));
  EXPECT_FALSE(ch->opt.enable_audio_mixer);
  EXPECT_FALSE(ch->opt.enable_audio_jitter_buffer);
  EXPECT_FALSE(ch->opt.enable_audio_decode);
  EXPECT_FALSE(ch->opt.enable_audio_downlink_aec);
  EXPECT_FALSE(ch->opt.enable_audio_ai_qos);
  EXPECT_FALSE(ch->opt.enable_rdt);
  EXPECT_FALSE(ch->opt.enable_lan_accelerate);
  EXPECT_EQ(ch->media.audio_mixer, nullptr);
  EXPECT_EQ(ch->join.p2p_controller, nullptr);
  EXPECT_EQ(ch->opt.audio_codec_opt.audio_codec_type, AUDIO_CODEC_DISABLED);
  EXPECT_EQ(ch->opt.audio_codec_opt.pcm_sample_rate, 16000);
  EXPECT_EQ(ch->opt.audio_codec_opt.pcm_channel_num, 1);
  EXPECT_EQ(ch->opt.audio_codec_opt.pcm_duration, 20);
  EXPECT_EQ(ch->media.subscribed_streams, 7u);
  channel_cleanup(ch);
}

// The device's echo canceller takes one channel: with downlink echo processing the join
// encodes one channel whatever the options ask; without it the count stays.
TEST_F(Fixture, DownlinkEchoProcessingTakesOneChannel) {
  svc.app_id = "app";
  // Two channels become one with echo processing, one stays one, and two stay two without it. The
  // last row shows that the count is lowered because of the echo processing and not by the codec.
  const struct {
    bool aec;
    int asked, want;
  } cases[] = {{true, 2, 1}, {true, 1, 1}, {false, 2, 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "aec " << c.aec << ", " << c.asked << " channels");
    rtc_channel_options_t opt;
    memset(&opt, 0, sizeof(opt));
    opt.enable_audio_downlink_aec = c.aec;
    opt.audio_codec_opt = {AUDIO_CODEC_TYPE_G711U, 8000, c.asked, 20};
    ASSERT_EQ(0, channel_join_prepare(ch, kosu_strdup("room"), 5, nullptr, nullptr, &opt));
    EXPECT_EQ(ch->opt.audio_codec_opt.pcm_channel_num, c.want);
    EXPECT_EQ(ch->opt.enable_audio_downlink_aec, c.aec);
    channel_cleanup(ch);
  }
}

}  // namespace

namespace {

std::vector<uint16_t> g_sent_uris;
// The hook is a plain function without a context argument, so it records into a global list that
// each test clears before it counts. It returns 1 in place of a real send.
int record_uri(rtc_channel_t *, uint16_t, uint16_t uri, const kosu_type_info_t *, const void *,
               int) {
  g_sent_uris.push_back(uri);
  return 1;
}

// Only a joined channel sends its quit on leaving; one still joining (at any step) sends
// nothing, and either way the record is back at the start, ready to join again.
TEST_F(Fixture, LeaveQuitsOnlyWhenJoined) {
  svc.app_id = "app";
  channel_set_send_hook(record_uri);
  for (cst_t st : {cst_call, cst_w_mabe_ccga_res, cst_w_dek_login_res, cst_joined}) {
    ASSERT_EQ(0, channel_join_prepare(ch, kosu_strdup("room"), 5, nullptr, nullptr, nullptr));
    logging_in();
    // The state is written directly because the switch table refuses most of these jumps.
    // logging_in has already put an edge server in use, so in the three joining states a missing
    // server is not what keeps the quit from being sent.
    ch->join.state = st;
    // Cleared after the setup, so that only what channel_leave sends is counted.
    g_sent_uris.clear();
    const kosu_ts_t now = 5000;
    channel_leave(ch, &now);
    const bool quit = std::count(g_sent_uris.begin(), g_sent_uris.end(), URI_PQuitDek) > 0;
    EXPECT_EQ(quit, st == cst_joined) << st;
    EXPECT_EQ(ch->join.state, cst_init) << st;
    EXPECT_EQ(ch->join.cid, 0u) << st;
    ASSERT_EQ(0, channel_join_prepare(ch, kosu_strdup("room"), 5, nullptr, nullptr, nullptr));
    ch->join.mabe_req_max_try_count = 100;
    channel_join(ch, "again");
    EXPECT_EQ(ch->join.state, cst_w_mabe_ccga_res) << st;
    channel_cleanup(ch);
  }
  channel_set_send_hook(nullptr);
}

}  // namespace

namespace {

// The tick source is a function pointer without state, so the test's clock lives in a global. It
// is kept in milliseconds and handed out in nanoseconds: 10000 ms becomes 10000000000 ns.
std::atomic<uint64_t> g_renew_now_ms{0};
uint64_t renew_now_ns() { return g_renew_now_ms.load() * 1000000ull; }

size_t renewals_sent() {
  return static_cast<size_t>(
      std::count(g_sent_uris.begin(), g_sent_uris.end(), URI_PRenewTokenReq_v2));
}

// A renewal asked for during the login goes out once at once, then waits for the join and
// repeats every second until the server echoes the token.
TEST_F(Fixture, RenewalBeforeTheJoinIsSentOnceThenOnlyAfterIt) {
  kosu_tick_set_source(renew_now_ns);
  channel_set_send_hook(record_uri);
  g_sent_uris.clear();
  logging_in();
  // The login is retried on these ticks as well. A low limit would restart the join and take the
  // channel out of the login state that the first three rows rely on.
  ch->join.dek_login_max_try_count = 100;
  // channel_renew_token takes no time argument, so the clock has to be set before the call for the
  // one-second spacing to count from 10000.
  g_renew_now_ms = 10000;
  channel_renew_token(ch, "tok", 3);
  const struct {
    kosu_ts_t at;
    bool joined;  // the login answer came before this tick
    size_t sent;  // renewals sent so far
  } ticks[] = {{10000, false, 1}, {11000, false, 1}, {12500, false, 1}, {13000, true, 2},
               {13500, true, 2},  {14000, true, 3},  {15000, true, 4}};
  for (const auto &t : ticks) {
    if (t.joined && ch->join.state != cst_joined) {
      feed_at(login_res(0, 77), ch->dek.used_dek->sk_addr, t.at);
      ASSERT_EQ(ch->join.state, cst_joined);
    }
    // The global clock and the tick's argument are kept equal, so it makes no difference which of
    // the two the renewal reads.
    g_renew_now_ms = t.at;
    channel_on_timer(ch, t.at);
    EXPECT_EQ(renewals_sent(), t.sent) << "at " << t.at;
  }
  PRenewTokenRes_v2 res;
  kosu_init_typed_obj(&PRenewTokenRes_v2_struct_type, &res);
  res.cid = 77;
  kosu_dynamic_bytes_copy_data(&res.token, "tok", 3);
  dek_scramble_bytes(static_cast<uint8_t *>(res.token.values), res.token.count);
  auto d = datagram(1, URI_PRenewTokenRes_v2, &PRenewTokenRes_v2_struct_type, &res);
  kosu_fini_typed_obj(&PRenewTokenRes_v2_struct_type, &res);
  feed_at(d, ch->dek.used_dek->sk_addr, 15100);
  // Both ticks lie more than a full second after the last send, so without the echo at 15100 they
  // would have raised the count to 5 and 6.
  channel_on_timer(ch, 16000);
  channel_on_timer(ch, 17000);
  EXPECT_EQ(renewals_sent(), 4u) << "answered: no more";
  // The send hook and the tick source are set for the whole process, so both are put back for the
  // tests that run afterwards.
  channel_set_send_hook(nullptr);
  kosu_tick_set_source(nullptr);
}

}  // namespace
