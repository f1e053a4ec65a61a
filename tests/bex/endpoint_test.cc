// The connection builder against the test network's handshake server: attempts, accepted
// connections carrying data, repeated server hellos, the resend request, resets, stray and
// spoofed datagrams, bad datagrams.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "CityHash/CityHash.h"
#include "bex_connection_builder.h"
#include "kosu_time.h"
#include "testnet_bex.h"
#include "tests/bex/bex_test_util.h"
#include "timer_proxy_manager.h"

namespace {

uint64_t g_ns = 0;
uint64_t fake_ns() { return g_ns; }

int32_t to_vec(void *ctx, const kosu_sk_addr_t *, const void *data, size_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  static_cast<std::vector<Bytes> *>(ctx)->emplace_back(p, p + len);
  return (int32_t)len;
}

struct Endpoint : ::testing::Test {
  session_builder_t sb = {};
  char name[4] = "ep";
  kosu_ts_t clock = 0;
  std::vector<Bytes> sent;
  connection_builder_t *cb = nullptr;
  bex_emu *emu = nullptr;
  kosu_sk_addr_t remote;
  connection_t *accepted = nullptr;
  std::string early;
  int errors = 0;
  error_event_type_e last_error = kErrorEventTypeCount;
  size_t fed = 0;

  void SetUp() override {
    g_ns = 7000000000ull;
    kosu_tick_set_source(fake_ns);
    clock = g_ns / 1000000;
    sb.name_ = name;
    sb.tpm_ = timer_proxy_mgr_create(nullptr, (kosu_timer_t)-1, false);
    memset(&remote, 0, sizeof(remote));
    remote.in.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &remote.in.sin_addr);
    remote.in.sin_port = htons(9120);
  }
  void TearDown() override {
    connection_destroy(server);
    connection_builder_destroy(cb);
    bex_emu_destroy(emu);
    timer_proxy_mgr_destroy(sb.tpm_);
    kosu_tick_set_source(nullptr);
  }
  void start(bool protect, const bex_emu_opts &o = bex_emu_opts()) {
    bex_config cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.crypto_config_is_set = protect;
    connection_builder_cfg_t c = {};
    c.context_ = this;
    c.session_builder = &sb;
    c.visitor_.on_connection_accepted = [](void *ctx, connection_t *conn, wev_bytes_t *ed) {
      Endpoint *e = static_cast<Endpoint *>(ctx);
      e->accepted = conn;
      e->early.assign(static_cast<const char *>(ed->values), ed->count);
    };
    c.visitor_.on_handshake_error = [](void *ctx, const kosu_sk_addr_t *, error_event_type_e ev,
                                       uintptr_t) {
      static_cast<Endpoint *>(ctx)->errors++;
      static_cast<Endpoint *>(ctx)->last_error = ev;
    };
    c.bex_config_ = &cfg;
    c.send = to_vec;
    c.send_ctx = &sent;
    c.clock = &clock;
    cb = connection_builder_create(&c);
    ASSERT_NE(cb, nullptr);
    emu = bex_emu_create(o);
    connect_params_t p;
    memset(&p, 0, sizeof(p));
    ASSERT_EQ(connection_builder_connect(cb, &remote, &p), 0);
  }
  // Client datagrams to the server, its answers back through the receive path.
  void exchange() {
    for (; fed < sent.size(); fed++) {
      std::vector<Bytes> outs;
      bex_emu_input(emu, sent[fed].data(), sent[fed].size(), clock, &outs);
      for (auto &o : outs) in(o);
    }
  }
  void in(const Bytes &b) { in_from(remote, b); }
  void in_from(const kosu_sk_addr_t &from, const Bytes &b) {
    connection_builder_on_packet_received(cb, nullptr, &from, b.data(), b.size());
  }
  // An initial packet with the attempt's connection id and the given flags.
  Bytes initial(uint32_t pkt_no, uint32_t acked, uint8_t flags) {
    initial_packet_t *p = init_pkt_create(pkt_no, 0, acked);
    init_pkt_set_connection_id(p, connection_id());
    if (flags & INIT_FLAG_SYN) init_pkt_set_syn(p);
    if (flags & INIT_FLAG_ACK) init_pkt_set_ack(p);
    if (flags & INIT_FLAG_RST) init_pkt_set_rst(p);
    init_pkt_serialize_to(p);
    Bytes b = bytes_of(p->serialized_cache_);
    init_pkt_destroy(p);
    return b;
  }
  uint64_t connection_id() {
    initial_packet_t *p = init_pkt_create(0, 0, 0);
    EXPECT_EQ(init_pkt_serialize_from(p, sent[0].data(), sent[0].size()), 0);
    uint64_t id = p->connection_id_;
    init_pkt_destroy(p);
    return id;
  }
  // The peer's address with another port, and another host with the peer's port.
  std::vector<kosu_sk_addr_t> others() {
    kosu_sk_addr_t port = remote, host = remote;
    port.in.sin_port = htons(9121);
    inet_pton(AF_INET, "127.0.0.2", &host.in.sin_addr);
    return {port, host};
  }
  uint32_t hello_pkt_no() { return bex_load_u32(sent[0].data()) >> 8; }
  // The server's side of the accepted connection, with the keys the emulator agreed.
  connection_t *server = nullptr;
  std::vector<Bytes> srv_out;
  std::vector<std::string> got;
  connection_visitor_t up = {};
  void open_server() {
    initial_info_t sinfo = {emu->client.client_pkt_no + 1, emu->client.server_pkt_no + 1, 50,
                            emu->client.connection_id, kServer};
    connection_cfg_t sc = {};
    sc.init_info = sinfo;
    crypter_pair_t *pair = emu->client.pair;
    emu->client.pair = nullptr;
    sc.crypter_pair_pp = &pair;
    sc.clock = &clock;
    sc.writer.context = &srv_out;
    sc.writer.send = to_vec;
    server = connection_create(&sc);
    ASSERT_NE(server, nullptr);
    up.on_stream_frame_received = [](void *ctx, stream_frame_t *f) {
      static_cast<std::vector<std::string> *>(ctx)->emplace_back(
          static_cast<const char *>(f->payload_.values), f->payload_.count);
    };
    connection_register_visitor(accepted, &up);
    connection_set_context(accepted, &got);
  }
  // One stream frame from the server as the datagrams that carry it.
  std::vector<Bytes> server_says(const char *text) {
    stream_frame_t *f = stream_frame_create(5);
    stream_frame_set_payload(f, text, strlen(text));
    EXPECT_TRUE(connection_send_stream_data(server, f));
    connection_flush(server);
    EXPECT_FALSE(srv_out.empty());
    std::vector<Bytes> out;
    out.swap(srv_out);
    return out;
  }
  Bytes server_hello_with(bool rexf) {
    initial_packet_t *p = init_pkt_create(0, 0, 0);
    EXPECT_EQ(init_pkt_serialize_from(p, emu->client.answer.data(), emu->client.answer.size()), 0);
    if (rexf) init_pkt_set_tag_int(p, BEX_TAG_REXF, 1);
    init_pkt_serialize_to(p);
    Bytes b = bytes_of(p->serialized_cache_);
    init_pkt_destroy(p);
    return b;
  }
};

TEST_F(Endpoint, AcceptedConnectionCarriesData) {
  bex_emu_opts o;
  o.early_data = "welcome";
  start(true, o);
  exchange();
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(early, "welcome");
  EXPECT_TRUE(emu->client.established);
  // The server seals a stream frame with its half; the builder routes it by connection id.
  open_server();
  for (auto &b : server_says("hi")) in(b);
  EXPECT_EQ(got, std::vector<std::string>{"hi"});
}

TEST_F(Endpoint, RepeatedServerHelloAndTheResendRequest) {
  start(false);
  exchange();
  ASSERT_NE(accepted, nullptr);
  const size_t before = sent.size();
  Bytes response = sent.back();
  in(server_hello_with(false));  // a late copy: ignored
  EXPECT_EQ(sent.size(), before);
  in(server_hello_with(true));  // asked again: the stored response, three times
  ASSERT_EQ(sent.size(), before + 3);
  for (size_t i = before; i < sent.size(); i++) EXPECT_EQ(sent[i], response);
}

// A handshake packet from the peer that does not repeat its hello (a server that lost the
// association and starts over) is answered with a reset, and the connection is removed at once
// rather than after the remote timeout.
struct StrayInitialCase {
  const char *name;
  uint32_t pkt_no, acked;
  uint8_t flags;
};
void PrintTo(const StrayInitialCase &c, std::ostream *os) { *os << c.name; }

struct EndpointStrayInitial : Endpoint, ::testing::WithParamInterface<StrayInitialCase> {};

TEST_P(EndpointStrayInitial, AnsweredWithAResetThatEndsTheConnection) {
  const StrayInitialCase &c = GetParam();
  start(false);
  exchange();
  ASSERT_NE(accepted, nullptr);
  open_server();
  const size_t n = sent.size();
  in(initial(c.pkt_no, c.acked, c.flags));
  ASSERT_EQ(sent.size(), n + 1);
  initial_packet_t *r = init_pkt_create(0, 0, 0);
  ASSERT_EQ(init_pkt_serialize_from(r, sent.back().data(), sent.back().size()), 0);
  EXPECT_TRUE(init_pkt_is_rst_packet(r));
  EXPECT_TRUE(init_pkt_is_ack_packet(r));
  EXPECT_FALSE(init_pkt_is_syn_packet(r));
  EXPECT_EQ(packet_header_pkt_no(r->header_), 0u);
  EXPECT_EQ(r->fixed_part_.acked_pkt_no, c.pkt_no);
  EXPECT_EQ(r->connection_id_, connection_id());
  init_pkt_destroy(r);
  // Gone: the server's data is answered with the builder's reset, not delivered.
  for (auto &b : server_says("late")) in(b);
  EXPECT_TRUE(got.empty());
  ASSERT_EQ(sent.size(), n + 2);
  EXPECT_EQ(sent.back()[6] & INIT_FLAG_RST, INIT_FLAG_RST);
}

INSTANTIATE_TEST_SUITE_P(
    Endpoint, EndpointStrayInitial,
    ::testing::Values(StrayInitialCase{"AnotherSynAck", 77, 5, INIT_FLAG_SYN | INIT_FLAG_ACK},
                      StrayInitialCase{"ASyn", 78, 0, INIT_FLAG_SYN},
                      StrayInitialCase{"ABareAck", 79, 6, INIT_FLAG_ACK}),
    [](const ::testing::TestParamInfo<StrayInitialCase> &i) { return std::string(i.param.name); });

// Those resets share the per-second budget of the resets for stray data: once it is spent the
// packet is dropped and counted, and the connection goes on carrying data.
TEST_F(Endpoint, StrayInitialPacketPastTheResetBudgetLeavesTheConnection) {
  start(false);
  exchange();
  ASSERT_NE(accepted, nullptr);
  open_server();
  for (int i = 0; i < BEX_STRAY_DATA_RESETS_PER_SEC; i++) {
    Bytes b(40, 0);
    b[0] = 0x03;  // data for a key nobody holds
    for (int k = 0; k < 8; k++) b[4 + k] = static_cast<uint8_t>(0xB0 + k + i);
    in(b);
  }
  const size_t n = sent.size();
  const uint32_t counted = cb->error_stats_[kInvalidHandshake].count;
  in(initial(77, 5, INIT_FLAG_SYN | INIT_FLAG_ACK));
  EXPECT_EQ(sent.size(), n);
  EXPECT_EQ(cb->error_stats_[kInvalidHandshake].count, counted + 1);
  for (auto &b : server_says("still")) in(b);
  EXPECT_EQ(got, std::vector<std::string>{"still"});
}

// A reset, a handshake packet or data for an association count only from its peer's address
// and port: spoofed from elsewhere they end neither an attempt nor a connection.
TEST_F(Endpoint, SpoofedDatagramsLeaveTheAttempt) {
  start(false);
  const uint32_t hello = hello_pkt_no();
  for (const kosu_sk_addr_t &from : others()) {
    in_from(from, initial(0, hello, INIT_FLAG_RST | INIT_FLAG_ACK));
    in_from(from, initial(900, hello, INIT_FLAG_SYN | INIT_FLAG_ACK));
  }
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(cb->error_stats_[kInvalidHandshake].count, 4u);
  exchange();
  EXPECT_NE(accepted, nullptr);
}

TEST_F(Endpoint, SpoofedDatagramsLeaveTheConnection) {
  start(false);
  exchange();
  ASSERT_NE(accepted, nullptr);
  open_server();
  const size_t n = sent.size();
  uint32_t forged = 0;
  for (const kosu_sk_addr_t &from : others()) {
    in_from(from, initial(0, 0, INIT_FLAG_RST));
    in_from(from, initial(77, 5, INIT_FLAG_SYN | INIT_FLAG_ACK));
    for (auto &b : server_says("forged")) in_from(from, b), forged++;
  }
  EXPECT_EQ(sent.size(), n);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(cb->error_stats_[kInvalidHandshake].count, 4u);
  EXPECT_EQ(cb->error_stats_[kInvalidDataPacket].count, forged);
  for (auto &b : server_says("hi")) in(b);
  EXPECT_EQ(got, std::vector<std::string>{"hi"});
}

// The peer's own reset still ends the connection: its data is then answered with a reset.
TEST_F(Endpoint, ResetFromThePeerRemovesTheConnection) {
  start(false);
  exchange();
  ASSERT_NE(accepted, nullptr);
  open_server();
  in(initial(0, 0, INIT_FLAG_RST));
  const size_t n = sent.size();
  for (auto &b : server_says("late")) in(b);
  EXPECT_TRUE(got.empty());
  ASSERT_EQ(sent.size(), n + 1);
  ASSERT_EQ(sent.back().size(), 12u);  // header, fixed part, no id
  EXPECT_EQ(sent.back()[6] & INIT_FLAG_RST, INIT_FLAG_RST);
}

// Data for keys nobody holds comes from an address nobody proved: the resets that answer it are
// bounded per second whatever the number and the sources of such datagrams.
TEST_F(Endpoint, StrayDataIsAnsweredByABoundedNumberOfResets) {
  start(false);
  exchange();
  ASSERT_NE(accepted, nullptr);
  auto stray = [&](int i) {
    Bytes b(40, 0);
    b[0] = 0x03;  // data, connection id present
    b[3] = static_cast<uint8_t>(i);
    for (int k = 0; k < 8; k++) b[4 + k] = static_cast<uint8_t>(0xA0 + k + i);
    kosu_sk_addr_t from = remote;
    from.in.sin_port = htons(static_cast<uint16_t>(20000 + i));
    in_from(from, b);
  };
  auto resets_after = [&](int first, int count) {
    const size_t n = sent.size();
    for (int i = first; i < first + count; i++) stray(i);
    for (size_t i = n; i < sent.size(); i++) EXPECT_EQ(sent[i][6] & INIT_FLAG_RST, INIT_FLAG_RST);
    return sent.size() - n;
  };
  EXPECT_EQ(resets_after(0, 100), (size_t)BEX_STRAY_DATA_RESETS_PER_SEC);
  clock += 999;
  EXPECT_EQ(resets_after(100, 10), 0u);
  clock += 1;
  EXPECT_EQ(resets_after(110, 100), (size_t)BEX_STRAY_DATA_RESETS_PER_SEC);
  // The connection it holds is not touched by any of it.
  open_server();
  for (auto &b : server_says("hi")) in(b);
  EXPECT_EQ(got, std::vector<std::string>{"hi"});
}

TEST_F(Endpoint, ResetFromServerIsReported) {
  bex_emu_opts o;
  o.fault = kBexFaultReset;
  start(false, o);
  exchange();
  EXPECT_EQ(accepted, nullptr);
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(last_error, kResetByPeer);
  connect_params_t p;
  memset(&p, 0, sizeof(p));
  EXPECT_EQ(connection_builder_connect(cb, &remote, &p), 0);  // the parked attempt is freed here
}

TEST_F(Endpoint, UnattributableDatagramsAreCountedAndDropped) {
  start(false);
  struct {
    Bytes bytes;
    error_event_type_e counter;
  } cases[] = {
      {Bytes(7, 0), kFailToParseNetworkPacket},
      {Bytes{0x02, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, kFailToParseNetworkPacket},  // id bit, no id
      {Bytes{0x00, 0, 0, 0, 0x01, 0, 0x01, 0, 0, 0, 0, 0}, kUnsupportedInitialPacket},  // version 1
      {Bytes{0x08, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0},
       kUnsupportedInitialPacket},  // reserved bit 3
      {Bytes{0x00, 0, 0, 0, 0, 0, 0x08, 0, 0, 0, 0, 0, 0x20},
       kFailToParseNetworkPacket},  // options past the end
  };
  for (auto &c : cases) {
    uint32_t before = cb->error_stats_[c.counter].count;
    size_t n = sent.size();
    in(c.bytes);
    EXPECT_EQ(cb->error_stats_[c.counter].count, before + 1) << hex(c.bytes);
    EXPECT_EQ(sent.size(), n);
  }
}

TEST(EndpointKey, AddressBytesAsHeld) {
  kosu_sk_addr_t a;
  memset(&a, 0, sizeof(a));
  a.in.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.1", &a.in.sin_addr);
  a.in.sin_port = htons(4000);
  const uint8_t v4[6] = {0xC0, 0x00, 0x02, 0x01, 0x0F, 0xA0};
  EXPECT_EQ(bex_connection_key_from_addr(&a), CityHash64((const char *)v4, 6));
  kosu_sk_addr_t b;
  memset(&b, 0, sizeof(b));
  b.in6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::1", &b.in6.sin6_addr);
  b.in6.sin6_port = htons(4000);
  uint8_t v6[18] = {0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 1;
  v6[16] = 0x0F;
  v6[17] = 0xA0;
  EXPECT_EQ(bex_connection_key_from_addr(&b), CityHash64((const char *)v6, 18));
}

}  // namespace
