// The client handshake over loopback UDP against the test network's reliable-UDP server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "bex_dangling_connection.h"
#include "bex_session.h"
#include "kosu_time.h"
#include "net_bex.h"
#include "testnet_server.h"
#include "timer_proxy_manager.h"

namespace {

// Each test its own loopback address: ctest runs them side by side, and the port is fixed.
char g_addr[16] = "127.0.24.1";
const char *const kAddr = g_addr;
constexpr uint16_t kRtmPort = 9134;  // the reliable-UDP server then listens on 9124

struct Outcome {
  int finished = 0, errors = 0;
  error_event_type_e event = kErrorEventTypeCount;
  initial_info_t info = {};
  crypter_pair_t *pair = nullptr;
};

const dangling_connection_delegate_t kDelegate = {
    [](void *ctx, dangling_connection_t *, const kosu_sk_addr_t *, error_event_type_e ev) {
      Outcome *o = static_cast<Outcome *>(ctx);
      o->errors++;
      o->event = ev;
    },
    [](void *ctx, const kosu_sk_addr_t *, const kosu_sk_addr_t *, initial_info_t *info,
       bex_config *, wev_bytes_t *, wev_bytes_t *, initial_packet_t *, initial_packet_t *,
       crypter_pair_t *pair, uintptr_t) {
      Outcome *o = static_cast<Outcome *>(ctx);
      o->finished++;
      o->info = *info;
      o->pair = pair;
    },
    nullptr};

int32_t udp_send(void *ctx, const kosu_sk_addr_t *remote, const void *data, size_t len) {
  return (int32_t)sendto(*static_cast<int *>(ctx), data, len, 0, &remote->sa,
                         sizeof(struct sockaddr_in));
}

class HandshakeUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    static const char *const names[] = {"ConnectsWithAndWithoutProtection",
                                        "FaultsFromTheControlSocket",
                                        "SessionBuilderConnectsWithAndWithoutProtection",
                                        "SessionBuilderReportsAServerReset",
                                        "TransportKindConnectsAndSendsOnItsStreams",
                                        "StreamsBothWaysThroughTheEchoingServer",
                                        "ServerResetClosesTheSession",
                                        "ClosedSessionIsLetGo",
                                        "WithheldWindowUpdatesStallTheClientsStream",
                                        "SendAfterAQuietSpellIsTimedFromTheSend"};
    const char *me = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    int host = 100;
    for (int i = 0; i < (int)(sizeof(names) / sizeof(names[0])); i++)
      if (strcmp(me, names[i]) == 0) host = i + 1;
    snprintf(g_addr, sizeof(g_addr), "127.0.24.%d", host);
    testnet_options_t opt;
    testnet_options_default(&opt);
    snprintf(opt.bind, sizeof(opt.bind), "%s", kAddr);
    opt.ap_port = opt.report_port = 0;
    opt.control = 1;
    opt.control_port = 0;
    opt.rtm_port = kRtmPort;
    opt.edge_port = 0;
    opt.time_limit_ms = 60000;
    char err[128];
    srv_ = testnet_server_create(&opt, err, sizeof(err));
    ASSERT_NE(srv_, nullptr) << err;
    th_ = std::thread([this] { testnet_server_run(srv_); });
  }
  void TearDown() override {
    if (srv_) testnet_server_stop(srv_);
    if (th_.joinable()) th_.join();
    testnet_server_destroy(srv_);
    if (ctl_ >= 0) close(ctl_);
  }
  int socket_on_loopback() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, kAddr, &a.sin_addr);
    EXPECT_EQ(bind(fd, (struct sockaddr *)&a, sizeof(a)), 0);
    return fd;
  }
  std::string control(const std::string &cmd) {
    if (ctl_ < 0) ctl_ = socket_on_loopback();
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, kAddr, &a.sin_addr);
    a.sin_port = htons(testnet_server_port(srv_, TESTNET_SOCK_CONTROL));
    sendto(ctl_, cmd.data(), cmd.size(), 0, (struct sockaddr *)&a, sizeof(a));
    struct pollfd p = {ctl_, POLLIN, 0};
    char buf[256] = "";
    if (poll(&p, 1, 5000) == 1) {
      ssize_t n = recv(ctl_, buf, sizeof(buf) - 1, 0);
      buf[n > 0 ? n : 0] = 0;
    }
    return buf;
  }
  // One attempt on the real clock, bounded to limit_ms.
  Outcome connect(bool protect, uint32_t rate, int limit_ms = 4000) {
    Outcome out;
    int fd = socket_on_loopback();
    session_builder_t builder = {};
    char name[] = "udp";
    builder.name_ = name;
    builder.tpm_ = timer_proxy_mgr_create(nullptr, (kosu_timer_t)-1, false);
    connection_ctx_t *ctx = connection_ctx_create();
    ctx->session_builder = &builder;
    bex_config cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.crypto_config_is_set = protect;
    cfg.handshake_protection_rate.is_set = true;
    cfg.handshake_protection_rate.value = rate;
    dangling_connection_config_t dc = {};
    dc.conn_ctx = ctx;
    dc.ctx = &out;
    dc.visitor = &kDelegate;
    dc.bex_cfg = &cfg;
    dc.connection_key = 42;
    dc.send = udp_send;
    dc.send_ctx = &fd;
    dangling_connection_t *d = dangling_connection_create(&dc);
    kosu_sk_addr_t remote;
    memset(&remote, 0, sizeof(remote));
    remote.in.sin_family = AF_INET;
    inet_pton(AF_INET, kAddr, &remote.in.sin_addr);
    remote.in.sin_port = htons(kRtmPort - 10);
    connect_params_t p;
    memset(&p, 0, sizeof(p));
    EXPECT_EQ(dangling_connection_connect(d, &remote, &p), 0);
    kosu_ts_t end = kosu_tick_now() + (kosu_ts_t)limit_ms;
    while (!out.finished && !out.errors && kosu_tick_now() < end) {
      struct pollfd pf = {fd, POLLIN, 0};
      if (poll(&pf, 1, 20) == 1) {
        uint8_t buf[2048];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n > 0 && (buf[0] & 1)) {
          dangling_process_data_pkt(d, nullptr, nullptr, &remote, buf, (size_t)n);
        } else if (n > 0) {
          initial_packet_t *ip = init_pkt_create(0, 0, 0);
          if (init_pkt_serialize_from(ip, buf, (size_t)n) == 0)
            dangling_process_init_pkt(d, nullptr, nullptr, &remote, ip);
          init_pkt_destroy(ip);
        }
      }
      kosu_ts_t now = kosu_tick_now();
      timer_proxy_mgr_check(builder.tpm_, &now);
    }
    dangling_connection_destroy(d);
    connection_ctx_destroy(ctx);
    timer_proxy_mgr_destroy(builder.tpm_);
    close(fd);
    return out;
  }

  testnet_server_t *srv_ = nullptr;
  std::thread th_;
  int ctl_ = -1;
};

TEST_F(HandshakeUdp, ConnectsWithAndWithoutProtection) {
  for (bool protect : {false, true}) {
    SCOPED_TRACE(protect);
    Outcome o = connect(protect, 3);
    EXPECT_EQ(o.finished, 1);
    EXPECT_EQ(o.errors, 0);
    EXPECT_EQ(o.pair != nullptr, protect);
    crypter_pair_destroy(o.pair);
  }
  EXPECT_EQ(control("bex-stats").substr(0, 3), "in ");
  // The server may take the client's last handshake packet a moment after the client is done.
  std::string stats;
  for (int i = 0; i < 200; i++) {
    stats = control("bex-stats");
    if (stats.find("established 2") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(stats.find("established 2"), std::string::npos) << stats;
}

TEST_F(HandshakeUdp, FaultsFromTheControlSocket) {
  EXPECT_EQ(control("bex-fault bogus"), "error: bad bex command");
  ASSERT_EQ(control("bex-fault wrong-ack"), "ok");
  Outcome bad = connect(true, 3);
  EXPECT_EQ(bad.errors, 1);
  EXPECT_EQ(bad.event, kInvalidHandshake);
  ASSERT_EQ(control("bex-fault reset"), "ok");
  EXPECT_EQ(connect(false, 3).event, kResetByPeer);
  ASSERT_EQ(control("bex-fault none"), "ok");
  ASSERT_EQ(control("bex-first-pkt 16777215"), "ok");
  ASSERT_EQ(control("bex-drop-synack 2"), "ok");
  Outcome wrap = connect(true, 1);  // the answers to the first two hellos are lost
  ASSERT_EQ(wrap.finished, 1);
  EXPECT_EQ(wrap.info.remote_initial_sequence, 0x1000000u);
  EXPECT_GE(wrap.info.handshake_delay, 450u);  // third hello: 150 + 300 ms on the 100 ms grid
  crypter_pair_destroy(wrap.pair);
}

}  // namespace

#include <atomic>
#include <chrono>

#include "bex_stream_base.h"
#include "kosu_mpq.h"

namespace {

// The session builder on its own queue, against the test network's server.
struct BuilderRun {
  session_builder_t *builder = nullptr;
  bool protect = false;
  std::atomic<int> accepted{0}, errors{0};
  std::atomic<int> error_event{-1};
  std::atomic<int> outgoing_id{-1};
};

void builder_start(const kosu_ts_t *, struct refobj *, uintptr_t, uintptr_t *argv) {
  BuilderRun *r = reinterpret_cast<BuilderRun *>(argv[0]);
  session_builder_cfg_t cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.name = "e2e";
  cfg.ctx_ = r;
  cfg.io = net_bex_io();
  cfg.net_cfg_.remote_addr.in.sin_family = AF_INET;
  inet_pton(AF_INET, kAddr, &cfg.net_cfg_.remote_addr.in.sin_addr);
  cfg.net_cfg_.remote_addr.in.sin_port = htons(kRtmPort - 10);
  cfg.sf_type = kStreamFactoryDefault;
  cfg.callback_.on_session_accepted = [](void *ctx, session_t *s, wev_bytes_t *) {
    BuilderRun *run = static_cast<BuilderRun *>(ctx);
    stream_base_t *st = session_create_outgoing_stream(s, kDefaultReliableStream, nullptr);
    run->outgoing_id = st ? (int)st->stream_id_ : 0;
    run->accepted++;
  };
  cfg.callback_.on_handshake_error_with_context = [](void *ctx, int ev, const char *) {
    static_cast<BuilderRun *>(ctx)->error_event = ev;
    static_cast<BuilderRun *>(ctx)->errors++;
  };
  cfg.bex_config_.crypto_config_is_set = r->protect;
  r->builder = session_builder_create(&cfg);
  if (!r->builder) return;
  connect_params_t p;
  memset(&p, 0, sizeof(p));
  session_builder_connect(r->builder, &cfg.net_cfg_.remote_addr, &p);
}

void builder_stop(const kosu_ts_t *, struct refobj *, uintptr_t, uintptr_t *argv) {
  session_builder_destroy(reinterpret_cast<BuilderRun *>(argv[0])->builder);
}

bool wait_for(const std::atomic<int> &v, int limit_ms) {
  for (int i = 0; i < limit_ms / 10 && v.load() == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return v.load() != 0;
}

TEST_F(HandshakeUdp, SessionBuilderConnectsWithAndWithoutProtection) {
  kosu_ctor();
  for (bool protect : {false, true}) {
    SCOPED_TRACE(protect);
    BuilderRun run;
    run.protect = protect;
    kosu_mpq_t q = kosu_mpq_create(3, 100, "bex-e2e", nullptr, nullptr, nullptr);
    ASSERT_GE(q, 0);
    ASSERT_EQ(kosu_mpq_call(q, -1, "builder_start", builder_start, 1, &run), 0);
    ASSERT_NE(run.builder, nullptr);
    EXPECT_TRUE(wait_for(run.accepted, 5000));
    EXPECT_EQ(run.errors.load(), 0);
    EXPECT_EQ(run.outgoing_id.load(), 2);
    kosu_mpq_call(q, -1, "builder_stop", builder_stop, 1, &run);
    kosu_mpq_destroy_wait(q);
  }
}

TEST_F(HandshakeUdp, SessionBuilderReportsAServerReset) {
  kosu_ctor();
  ASSERT_EQ(control("bex-fault reset"), "ok");
  BuilderRun run;
  kosu_mpq_t q = kosu_mpq_create(3, 100, "bex-e2e", nullptr, nullptr, nullptr);
  ASSERT_EQ(kosu_mpq_call(q, -1, "builder_start", builder_start, 1, &run), 0);
  EXPECT_TRUE(wait_for(run.errors, 5000));
  EXPECT_EQ(run.error_event.load(), (int)kResetByPeer);
  EXPECT_EQ(run.accepted.load(), 0);
  kosu_mpq_call(q, -1, "builder_stop", builder_stop, 1, &run);
  kosu_mpq_destroy_wait(q);
}

}  // namespace

#include <time.h>

#include "bex_connection.h"
#include "bex_outgoing_pkt_stream.h"
#include "transport.h"

namespace {

// A transport of the reliable-UDP kind, as protocol clients use it, on the builder's queue.
struct TransportRun {
  rtc_transport_t *t = nullptr;
  std::atomic<int> connected{0};
  ssize_t bad_type = 0, good1 = 0, good2 = 0;
  bool encrypt = false;
};

void transport_start(const kosu_ts_t *, struct refobj *, uintptr_t, uintptr_t *argv) {
  TransportRun *r = reinterpret_cast<TransportRun *>(argv[0]);
  transport_config_t cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.name = "bex-test";
  cfg.sock_type = kSockBex;
  cfg.context = r;
  cfg.callback.on_connect = [](rtc_transport_t *t, int c) {
    if (c) static_cast<TransportRun *>(t->m_context)->connected++;
  };
  cfg.dst_addr.in.sin_family = AF_INET;
  inet_pton(AF_INET, kAddr, &cfg.dst_addr.in.sin_addr);
  cfg.dst_addr.in.sin_port = htons(kRtmPort - 10);
  cfg.is_handle_slice = true;
  cfg.is_encrypt = r->encrypt;
  cfg.sf_type = kStreamFactoryDefault;
  r->t = transport_create(&cfg);
}

void transport_sends(const kosu_ts_t *, struct refobj *, uintptr_t, uintptr_t *argv) {
  TransportRun *r = reinterpret_cast<TransportRun *>(argv[0]);
  const uint8_t msg[8] = {8, 0, 0, 0, 1, 2, 3, 4};
  r->bad_type = transport_send_data(r->t, nullptr, msg, sizeof(msg), 5);
  r->good1 = transport_send_data(r->t, nullptr, msg, sizeof(msg), kDefaultReliableStream);
  r->good2 = transport_send_data(r->t, nullptr, msg, sizeof(msg), kDefaultReliableStream);
}

void transport_stop(const kosu_ts_t *, struct refobj *, uintptr_t, uintptr_t *argv) {
  transport_destroy(reinterpret_cast<TransportRun *>(argv[0])->t);
}

TEST_F(HandshakeUdp, TransportKindConnectsAndSendsOnItsStreams) {
  kosu_ctor();
  for (bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt);
    TransportRun run;
    run.encrypt = encrypt;
    kosu_mpq_t q = kosu_mpq_create(3, 100, "bex-trans", nullptr, nullptr, nullptr);
    ASSERT_EQ(kosu_mpq_call(q, -1, "transport_start", transport_start, 1, &run), 0);
    ASSERT_NE(run.t, nullptr);
    EXPECT_TRUE(wait_for(run.connected, 5000));
    kosu_mpq_call(q, -1, "transport_sends", transport_sends, 1, &run);
    EXPECT_EQ(run.bad_type, -1);  // the default factory has five stream types
    EXPECT_EQ(run.good1, 8);
    EXPECT_EQ(run.good2, 8);  // the same stream, reused
    kosu_mpq_call(q, -1, "transport_stop", transport_stop, 1, &run);
    kosu_mpq_destroy_wait(q);
  }
}

// The clock runs on from real time by what the test adds: a quiet spell without sleeping.
std::atomic<uint64_t> g_skip_ns{0};
uint64_t skipping_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec + g_skip_ns.load();
}

struct TimedSend {
  TransportRun run;
  uint32_t pkt = 0xFFFFFFFF;
  int64_t round_trip = -1;
};

connection_t *connection_of(rtc_transport_t *t) {
  bex_client_t *c = reinterpret_cast<bex_client_t *>(t->m_client);
  return c && c->session_ ? c->session_->connection_ : nullptr;
}

void timed_send(const kosu_ts_t *, struct refobj *, uintptr_t, uintptr_t *argv) {
  TimedSend *r = reinterpret_cast<TimedSend *>(argv[0]);
  g_skip_ns += 500000000ull;  // half a second with nothing received and no timer run
  const uint8_t msg[8] = {8, 0, 0, 0, 1, 2, 3, 4};
  transport_send_data(r->run.t, nullptr, msg, sizeof(msg), kDefaultReliableStream);
  connection_t *c = connection_of(r->run.t);
  if (c) r->pkt = c->outgoing_pkt_stream_->largest_sent_packet_;
}

void read_round_trip(const kosu_ts_t *, struct refobj *, uintptr_t, uintptr_t *argv) {
  TimedSend *r = reinterpret_cast<TimedSend *>(argv[0]);
  connection_t *c = connection_of(r->run.t);
  pkt_trans_info_t *i =
      c ? outgoing_pkt_stream_get_trans_info(c->outgoing_pkt_stream_, r->pkt) : nullptr;
  if (i) r->round_trip = i->round_trip_delay;
}

// A packet's round trip counts from its send, not from the endpoint's last event: a send
// after a quiet spell stamped with the old time made the loopback's RTT read as the spell.
TEST_F(HandshakeUdp, SendAfterAQuietSpellIsTimedFromTheSend) {
  kosu_ctor();
  g_skip_ns = 0;
  kosu_tick_set_source(skipping_ns);
  TimedSend ts;
  kosu_mpq_t q = kosu_mpq_create(3, 100, "bex-timed", nullptr, nullptr, nullptr);
  ASSERT_EQ(kosu_mpq_call(q, -1, "transport_start", transport_start, 1, &ts.run), 0);
  EXPECT_TRUE(wait_for(ts.run.connected, 5000));
  kosu_mpq_call(q, -1, "timed_send", timed_send, 1, &ts);
  EXPECT_NE(ts.pkt, 0xFFFFFFFFu);
  for (int i = 0; i < 500 && ts.round_trip < 0; i++) {
    kosu_mpq_call(q, -1, "read_round_trip", read_round_trip, 1, &ts);
    if (ts.round_trip < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(ts.round_trip, 0);    // acknowledged
  EXPECT_LT(ts.round_trip, 500);  // not the quiet spell
  kosu_mpq_call(q, -1, "transport_stop", transport_stop, 1, &ts.run);
  kosu_mpq_destroy_wait(q);
  kosu_tick_set_source(nullptr);
}

}  // namespace

namespace {

// Streams both ways: the test network's side echoes every message on a stream of its own.
struct EchoRun {
  session_builder_t *builder = nullptr;
  bool protect = false;
  std::atomic<int> echoed{0}, closed{0}, accepted{0};
  session_t *session = nullptr;
  kosu_sk_addr_t remote;
  std::string got;
  session_visitor_t visitor = {};
  incoming_stream_visitor_t in = {};
};

void echo_start(const kosu_ts_t *, struct refobj *, uintptr_t, uintptr_t *argv) {
  EchoRun *r = reinterpret_cast<EchoRun *>(argv[0]);
  r->in.on_stream_frame_received = [](void *ctx, wev_bytes_t *m) {
    EchoRun *run = static_cast<EchoRun *>(ctx);
    run->got.append(static_cast<const char *>(m->values), m->count);
    if (run->got.size() >= 10) run->echoed++;
    return true;
  };
  r->visitor.on_session_closed = [](void *ctx, session_t *, source_e, error_code_e, const char *) {
    static_cast<EchoRun *>(ctx)->closed++;
  };
  r->visitor.on_incoming_stream_created = [](void *ctx, stream_base_t *st) {
    EchoRun *run = static_cast<EchoRun *>(ctx);
    st->stream_interface->register_incoming_stream_visitor(st, &run->in, kEdgeTrigger, run);
  };
  session_builder_cfg_t cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.name = "echo";
  cfg.ctx_ = r;
  cfg.io = net_bex_io();
  cfg.net_cfg_.remote_addr.in.sin_family = AF_INET;
  inet_pton(AF_INET, kAddr, &cfg.net_cfg_.remote_addr.in.sin_addr);
  cfg.net_cfg_.remote_addr.in.sin_port = htons(kRtmPort - 10);
  cfg.callback_.on_session_accepted = [](void *ctx, session_t *s, wev_bytes_t *) {
    EchoRun *run = static_cast<EchoRun *>(ctx);
    run->accepted++;
    run->session = s;
    session_register_visitor(s, &run->visitor, run);
    stream_base_t *st = session_create_outgoing_stream(s, kDefaultReliableStream, nullptr);
    for (const char *m : {"hello", "world"}) {
      wev_bytes_t b = {};
      bex_bytes_assign(&b, m, strlen(m));
      st->stream_interface->send_stream_data(st, &b, 0, kNormalPriority);
      bex_bytes_free(&b);
    }
  };
  cfg.bex_config_.crypto_config_is_set = r->protect;
  r->remote = cfg.net_cfg_.remote_addr;
  r->builder = session_builder_create(&cfg);
  connect_params_t p;
  memset(&p, 0, sizeof(p));
  if (r->builder) session_builder_connect(r->builder, &cfg.net_cfg_.remote_addr, &p);
}

void echo_again(const kosu_ts_t *, struct refobj *, uintptr_t, uintptr_t *argv) {
  EchoRun *r = reinterpret_cast<EchoRun *>(argv[0]);
  connect_params_t p;
  memset(&p, 0, sizeof(p));
  session_builder_connect(r->builder, &r->remote, &p);
}

void echo_close(const kosu_ts_t *, struct refobj *, uintptr_t, uintptr_t *argv) {
  session_close_session(reinterpret_cast<EchoRun *>(argv[0])->session, kNoError, "done", 0);
}

void echo_stop(const kosu_ts_t *, struct refobj *, uintptr_t, uintptr_t *argv) {
  session_builder_destroy(reinterpret_cast<EchoRun *>(argv[0])->builder);
}

TEST_F(HandshakeUdp, StreamsBothWaysThroughTheEchoingServer) {
  kosu_ctor();
  // The third pass has the server take one of its next inbound datagrams after the one that
  // follows it: the reliable stream still echoes in order.
  for (int pass : {0, 1, 2}) {
    const bool protect = pass > 0;
    SCOPED_TRACE(pass);
    EchoRun run;
    run.protect = protect;
    if (pass == 2) {
      ASSERT_EQ(control("bex-reorder-in 3"), "ok");
    }
    ASSERT_EQ(control("bex-echo on"), "ok");  // no messaging behind it, just the echo
    kosu_mpq_t q = kosu_mpq_create(3, 100, "bex-echo", nullptr, nullptr, nullptr);
    ASSERT_EQ(kosu_mpq_call(q, -1, "echo_start", echo_start, 1, &run), 0);
    EXPECT_TRUE(wait_for(run.echoed, 5000));
    kosu_mpq_call(q, -1, "echo_stop", echo_stop, 1, &run);
    kosu_mpq_destroy_wait(q);
    EXPECT_EQ(run.got, "helloworld");
  }
}

}  // namespace

namespace {

TEST_F(HandshakeUdp, ServerResetClosesTheSession) {
  kosu_ctor();
  EchoRun run;
  ASSERT_EQ(control("bex-echo on"), "ok");
  kosu_mpq_t q = kosu_mpq_create(3, 100, "bex-reset", nullptr, nullptr, nullptr);
  ASSERT_EQ(kosu_mpq_call(q, -1, "echo_start", echo_start, 1, &run), 0);
  ASSERT_TRUE(wait_for(run.echoed, 5000));
  EXPECT_EQ(control("bex-reset"), "ok");
  EXPECT_TRUE(wait_for(run.closed, 5000));
  // The same builder connects again: the old session and its connection are let go safely.
  run.echoed = 0;
  run.got.clear();
  ASSERT_EQ(kosu_mpq_call(q, -1, "echo_again", echo_again, 1, &run), 0);
  EXPECT_TRUE(wait_for(run.echoed, 5000));
  EXPECT_EQ(run.accepted.load(), 2);
  kosu_mpq_call(q, -1, "echo_stop", echo_stop, 1, &run);
  kosu_mpq_destroy_wait(q);
}

// A session the client closed is freed, not kept and ticked for ever.
TEST_F(HandshakeUdp, ClosedSessionIsLetGo) {
  kosu_ctor();
  EchoRun run;
  ASSERT_EQ(control("bex-echo on"), "ok");
  kosu_mpq_t q = kosu_mpq_create(3, 100, "bex-close", nullptr, nullptr, nullptr);
  ASSERT_EQ(kosu_mpq_call(q, -1, "echo_start", echo_start, 1, &run), 0);
  ASSERT_TRUE(wait_for(run.echoed, 5000));
  EXPECT_NE(control("bex-stats").find("peers 1"), std::string::npos);
  ASSERT_EQ(kosu_mpq_call(q, -1, "echo_close", echo_close, 1, &run), 0);
  std::string stats;
  for (int i = 0; i < 500; i++) {
    stats = control("bex-stats");
    if (stats.find("peers 0") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(stats.find("peers 0"), std::string::npos) << stats;
  kosu_mpq_call(q, -1, "echo_stop", echo_stop, 1, &run);
  kosu_mpq_destroy_wait(q);
}

}  // namespace

namespace {

// More than the reliable stream's first window (16384), sent at once through the echo.
constexpr size_t kStallMsgs = 40, kStallMsgSize = 1000;

struct StallRun {
  session_builder_t *builder = nullptr;
  std::atomic<size_t> echoed{0};
  session_visitor_t visitor = {};
  incoming_stream_visitor_t in = {};
};

void stall_start(const kosu_ts_t *, struct refobj *, uintptr_t, uintptr_t *argv) {
  StallRun *r = reinterpret_cast<StallRun *>(argv[0]);
  r->in.on_stream_frame_received = [](void *ctx, wev_bytes_t *m) {
    static_cast<StallRun *>(ctx)->echoed += m->count;
    return true;
  };
  r->visitor.on_incoming_stream_created = [](void *ctx, stream_base_t *st) {
    StallRun *run = static_cast<StallRun *>(ctx);
    st->stream_interface->register_incoming_stream_visitor(st, &run->in, kEdgeTrigger, run);
  };
  session_builder_cfg_t cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.name = "stall";
  cfg.ctx_ = r;
  cfg.io = net_bex_io();
  cfg.net_cfg_.remote_addr.in.sin_family = AF_INET;
  inet_pton(AF_INET, kAddr, &cfg.net_cfg_.remote_addr.in.sin_addr);
  cfg.net_cfg_.remote_addr.in.sin_port = htons(kRtmPort - 10);
  cfg.callback_.on_session_accepted = [](void *ctx, session_t *s, wev_bytes_t *) {
    StallRun *run = static_cast<StallRun *>(ctx);
    session_register_visitor(s, &run->visitor, run);
    stream_base_t *st = session_create_outgoing_stream(s, kDefaultReliableStream, nullptr);
    std::string m(kStallMsgSize, 'x');
    for (size_t i = 0; st && i < kStallMsgs; i++) {
      wev_bytes_t b = {};
      bex_bytes_assign(&b, m.data(), m.size());
      st->stream_interface->send_stream_data(st, &b, 0, kNormalPriority);
      bex_bytes_free(&b);
    }
  };
  r->builder = session_builder_create(&cfg);
  connect_params_t p;
  memset(&p, 0, sizeof(p));
  if (r->builder) session_builder_connect(r->builder, &cfg.net_cfg_.remote_addr, &p);
}

void stall_stop(const kosu_ts_t *, struct refobj *, uintptr_t, uintptr_t *argv) {
  session_builder_destroy(reinterpret_cast<StallRun *>(argv[0])->builder);
}

// Waits until the count has not moved for quiet_ms (or limit_ms passed); returns it.
size_t settled(const std::atomic<size_t> &v, int quiet_ms, int limit_ms) {
  size_t last = v.load();
  int still = 0;
  for (int t = 0; t < limit_ms && still < quiet_ms; t += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    size_t now = v.load();
    still = now == last && now ? still + 10 : 0;
    last = now;
  }
  return last;
}

TEST_F(HandshakeUdp, WithheldWindowUpdatesStallTheClientsStream) {
  kosu_ctor();
  EXPECT_EQ(control("bex-withhold-window maybe"), "error: bad bex command");
  ASSERT_EQ(control("bex-echo on"), "ok");
  ASSERT_EQ(control("bex-withhold-window on"), "ok");
  StallRun run;
  kosu_mpq_t q = kosu_mpq_create(3, 100, "bex-stall", nullptr, nullptr, nullptr);
  ASSERT_EQ(kosu_mpq_call(q, -1, "stall_start", stall_start, 1, &run), 0);
  // Only the first window's worth gets through, and there it stays.
  size_t stalled = settled(run.echoed, 600, 5000);
  EXPECT_GT(stalled, 0u);
  EXPECT_LE(stalled, 16384u);
  EXPECT_EQ(control("bex-withhold-window off"), "ok");
  for (int i = 0; i < 500 && run.echoed.load() < kStallMsgs * kStallMsgSize; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(run.echoed.load(), kStallMsgs * kStallMsgSize);
  kosu_mpq_call(q, -1, "stall_stop", stall_stop, 1, &run);
  kosu_mpq_destroy_wait(q);
}

}  // namespace
