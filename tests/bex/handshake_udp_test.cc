// The client handshake over loopback UDP against the test network's reliable-UDP server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bex_connection.h"
#include "bex_dangling_connection.h"
#include "bex_outgoing_pkt_stream.h"
#include "bex_session.h"
#include "bex_stream_base.h"
#include "kosu_mpq.h"
#include "kosu_time.h"
#include "net_bex.h"
#include "testnet_server.h"
#include "tests/common/events.h"
#include "timer_proxy_manager.h"
#include "transport.h"

namespace {

// Each test its own loopback address: ctest runs them side by side, and the port is fixed.
char g_addr[16] = "127.0.24.1";
const char *const kAddr = g_addr;
constexpr uint16_t kRtmPort = 9134;  // the reliable-UDP server then listens on 9124
constexpr uint16_t kBexPort = kRtmPort - 10;

// An address on the test's loopback address (port 0: any).
kosu_sk_addr_t on_test_addr(uint16_t port) {
  kosu_sk_addr_t a;
  memset(&a, 0, sizeof(a));
  a.in.sin_family = AF_INET;
  inet_pton(AF_INET, kAddr, &a.in.sin_addr);
  a.in.sin_port = htons(port);
  return a;
}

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

// The client side on a queue of its own, as the SDK runs it: fn runs there and is waited for.
class ClientQueue {
 public:
  explicit ClientQueue(const char *name)
      : q_(kosu_mpq_create(3, 100, name, nullptr, nullptr, nullptr)) {}
  ~ClientQueue() {
    if (q_ >= 0) kosu_mpq_destroy_wait(q_);
  }
  ClientQueue(const ClientQueue &) = delete;
  ClientQueue &operator=(const ClientQueue &) = delete;
  bool ok() const { return q_ >= 0; }
  template <typename Fn>
  int Run(Fn fn) {
    auto tramp = [](const kosu_ts_t *, kosu_refobj_t, uintptr_t argc, uintptr_t *argv) {
      if (argc == 1) (*reinterpret_cast<Fn *>(argv[0]))();
    };
    return kosu_mpq_call(q_, -1, "client", tramp, 1, reinterpret_cast<uintptr_t>(&fn));
  }

 private:
  kosu_mpq_t q_;
};

// True once the count left 0 (callbacks notify ev after changing it), within limit_ms.
template <typename T>
bool wait_for(test_wait::Events &ev, const std::atomic<T> &v, int limit_ms) {
  return ev.WaitUntil([&] { return v.load() != 0; }, limit_ms);
}

// A session builder's configuration towards the test network's server.
session_builder_cfg_t builder_cfg(const char *name, void *ctx, bool protect) {
  session_builder_cfg_t cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.name = name;
  cfg.ctx_ = ctx;
  cfg.io = net_bex_io();
  cfg.net_cfg_.remote_addr = on_test_addr(kBexPort);
  cfg.bex_config_.crypto_config_is_set = protect;
  return cfg;
}

// The builder made from cfg and connecting; nullptr if it could not be made.
session_builder_t *builder_open(session_builder_cfg_t *cfg, void *connect_ctx = nullptr) {
  session_builder_t *b = session_builder_create(cfg);
  if (!b) return nullptr;
  connect_params_t p;
  memset(&p, 0, sizeof(p));
  p.ctx = connect_ctx;
  session_builder_connect(b, &cfg->net_cfg_.remote_addr, &p);
  return b;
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
    testnet_server_set_bex_observer(
        srv_,
        [](void *ctx, const char *line) {
          HandshakeUdp *t = static_cast<HandshakeUdp *>(ctx);
          t->server_.Change([&] { t->stats_ = line; });
        },
        this);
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
    kosu_sk_addr_t a = on_test_addr(0);
    EXPECT_EQ(bind(fd, &a.sa, sizeof(a.in)), 0);
    return fd;
  }
  std::string control(const std::string &cmd) {
    if (ctl_ < 0) ctl_ = socket_on_loopback();
    kosu_sk_addr_t a = on_test_addr(testnet_server_port(srv_, TESTNET_SOCK_CONTROL));
    sendto(ctl_, cmd.data(), cmd.size(), 0, &a.sa, sizeof(a.in));
    struct pollfd p = {ctl_, POLLIN, 0};
    char buf[256] = "";
    if (poll(&p, 1, 5000) == 1) {
      ssize_t n = recv(ctl_, buf, sizeof(buf) - 1, 0);
      buf[n > 0 ? n : 0] = 0;
    }
    return buf;
  }
  // The server's statistics once they contain text (or as they are after limit_ms).
  std::string stats_once(const std::string &text, int limit_ms) {
    std::string seen;
    server_.WaitUntil(
        [&] {
          seen = stats_;
          return seen.find(text) != std::string::npos;
        },
        limit_ms);
    return seen;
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
    kosu_sk_addr_t remote = on_test_addr(kBexPort);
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
  test_wait::Events server_;
  std::string stats_;  // the server's last statistics, under server_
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
  std::string stats = stats_once("established 2", 2000);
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

// The session builder on its own queue, against the test network's server.
struct BuilderRun {
  session_builder_t *builder = nullptr;
  bool protect = false;
  std::atomic<int> accepted{0}, errors{0};
  std::atomic<int> error_event{-1};
  std::atomic<int> outgoing_id{-1};
  std::atomic<uint16_t> error_port{0};
  std::atomic<uintptr_t> error_ctx{0};
  test_wait::Events ev;
};

void builder_start(BuilderRun *r) {
  session_builder_cfg_t cfg = builder_cfg("e2e", r, r->protect);
  cfg.sf_type = kStreamFactoryDefault;
  cfg.callback_.on_session_accepted = [](void *ctx, session_t *s, wev_bytes_t *) {
    BuilderRun *run = static_cast<BuilderRun *>(ctx);
    stream_base_t *st = session_create_outgoing_stream(s, kDefaultReliableStream, nullptr);
    run->outgoing_id = st ? (int)st->stream_id_ : 0;
    run->accepted++;
    run->ev.Notify();
  };
  cfg.callback_.on_handshake_error_with_context = [](void *ctx, const kosu_sk_addr_t *remote,
                                                     error_event_type_e ev, uintptr_t connect_ctx) {
    BuilderRun *run = static_cast<BuilderRun *>(ctx);
    run->error_port = remote ? kosu_ip_sk_addr_port(remote) : 0;
    run->error_ctx = connect_ctx;
    run->error_event = (int)ev;
    run->errors++;
    run->ev.Notify();
  };
  r->builder = builder_open(&cfg, &r->ev);  // any pointer of the caller's comes back
}

TEST_F(HandshakeUdp, SessionBuilderConnectsWithAndWithoutProtection) {
  kosu_ctor();
  for (bool protect : {false, true}) {
    SCOPED_TRACE(protect);
    BuilderRun run;
    run.protect = protect;
    ClientQueue q("bex-e2e");
    ASSERT_TRUE(q.ok());
    ASSERT_EQ(q.Run([&] { builder_start(&run); }), 0);
    ASSERT_NE(run.builder, nullptr);
    EXPECT_TRUE(wait_for(run.ev, run.accepted, 5000));
    EXPECT_EQ(run.errors.load(), 0);
    EXPECT_EQ(run.outgoing_id.load(), 2);
    q.Run([&] { session_builder_destroy(run.builder); });
  }
}

TEST_F(HandshakeUdp, SessionBuilderReportsAServerReset) {
  kosu_ctor();
  const kosu_sk_addr_t cfg_remote = on_test_addr(kBexPort);
  ASSERT_EQ(control("bex-fault reset"), "ok");
  BuilderRun run;
  ClientQueue q("bex-e2e");
  ASSERT_EQ(q.Run([&] { builder_start(&run); }), 0);
  EXPECT_TRUE(wait_for(run.ev, run.errors, 5000));
  EXPECT_EQ(run.error_event.load(), (int)kResetByPeer);
  EXPECT_EQ(run.error_port.load(), kosu_ip_sk_addr_port(&cfg_remote));
  EXPECT_EQ(run.error_ctx.load(), (uintptr_t)&run.ev);
  EXPECT_EQ(run.accepted.load(), 0);
  q.Run([&] { session_builder_destroy(run.builder); });
}

// A transport of the reliable-UDP kind, as protocol clients use it, on the builder's queue.
struct TransportRun {
  rtc_transport_t *t = nullptr;
  std::atomic<int> connected{0}, received{0};
  ssize_t bad_type = 0, good1 = 0, good2 = 0;
  bool encrypt = false;
  test_wait::Events ev;
};

void transport_start(TransportRun *r) {
  transport_config_t cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.name = "bex-test";
  cfg.sock_type = kSockBex;
  cfg.context = r;
  cfg.callback.on_connect = [](rtc_transport_t *t, int c) {
    TransportRun *run = static_cast<TransportRun *>(t->m_context);
    if (c) run->connected++;
    run->ev.Notify();
  };
  cfg.callback.on_data = [](rtc_transport_t *t, void *, size_t, const kosu_sk_addr_t *) {
    TransportRun *run = static_cast<TransportRun *>(t->m_context);
    run->received++;
    run->ev.Notify();
  };
  cfg.dst_addr = on_test_addr(kBexPort);
  cfg.is_handle_slice = true;
  cfg.is_encrypt = r->encrypt;
  cfg.sf_type = kStreamFactoryDefault;
  r->t = transport_create(&cfg);
}

void transport_sends(TransportRun *r) {
  const uint8_t msg[8] = {8, 0, 0, 0, 1, 2, 3, 4};
  r->bad_type = transport_send_data(r->t, nullptr, msg, sizeof(msg), 5);
  r->good1 = transport_send_data(r->t, nullptr, msg, sizeof(msg), kDefaultReliableStream);
  r->good2 = transport_send_data(r->t, nullptr, msg, sizeof(msg), kDefaultReliableStream);
}

TEST_F(HandshakeUdp, TransportKindConnectsAndSendsOnItsStreams) {
  kosu_ctor();
  for (bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt);
    TransportRun run;
    run.encrypt = encrypt;
    ClientQueue q("bex-trans");
    ASSERT_EQ(q.Run([&] { transport_start(&run); }), 0);
    ASSERT_NE(run.t, nullptr);
    EXPECT_TRUE(wait_for(run.ev, run.connected, 5000));
    q.Run([&] { transport_sends(&run); });
    EXPECT_EQ(run.bad_type, -1);  // the default factory has five stream types
    EXPECT_EQ(run.good1, 8);
    EXPECT_EQ(run.good2, 8);  // the same stream, reused
    q.Run([&] { transport_destroy(run.t); });
  }
}

// The clock runs on from real time by what the test adds: a quiet spell without sleeping.
std::atomic<uint64_t> g_skip_ns{0};
uint64_t skipping_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec + g_skip_ns.load();
}

connection_t *connection_of(rtc_transport_t *t) {
  bex_client_t *c = reinterpret_cast<bex_client_t *>(t->m_client);
  return c && c->session_ ? c->session_->connection_ : nullptr;
}

// A packet's round trip counts from its send, not from the endpoint's last event: a send
// after a quiet spell stamped with the old time made the loopback's RTT read as the spell.
TEST_F(HandshakeUdp, SendAfterAQuietSpellIsTimedFromTheSend) {
  kosu_ctor();
  ASSERT_EQ(control("bex-echo on"), "ok");  // the echo comes after the server's ack
  g_skip_ns = 0;
  kosu_tick_set_source(skipping_ns);
  TransportRun run;
  uint32_t pkt = 0xFFFFFFFF;
  int64_t round_trip = -1;
  {
    ClientQueue q("bex-timed");
    ASSERT_EQ(q.Run([&] { transport_start(&run); }), 0);
    ASSERT_NE(run.t, nullptr);
    EXPECT_TRUE(wait_for(run.ev, run.connected, 5000));
    q.Run([&] {
      g_skip_ns += 500000000ull;  // half a second with nothing received and no timer run
      const uint8_t msg[8] = {8, 0, 0, 0, 1, 2, 3, 4};
      transport_send_data(run.t, nullptr, msg, sizeof(msg), kDefaultReliableStream);
      connection_t *c = connection_of(run.t);
      if (c) pkt = c->outgoing_pkt_stream_->largest_sent_packet_;
    });
    EXPECT_NE(pkt, 0xFFFFFFFFu);
    EXPECT_TRUE(wait_for(run.ev, run.received, 5000));
    // The echo and the server's ack are two datagrams: under load the client may read the echo
    // alone, and the ack a moment later.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      q.Run([&] {
        connection_t *c = connection_of(run.t);
        pkt_trans_info_t *i =
            c ? outgoing_pkt_stream_get_trans_info(c->outgoing_pkt_stream_, pkt) : nullptr;
        if (i) round_trip = i->round_trip_delay;
      });
    } while (round_trip < 0 && std::chrono::steady_clock::now() < until &&
             (std::this_thread::yield(), true));
    q.Run([&] { transport_destroy(run.t); });
  }
  kosu_tick_set_source(nullptr);
  EXPECT_GE(round_trip, 0);    // acknowledged
  EXPECT_LT(round_trip, 500);  // not the quiet spell
}

// The streams the server opens are read through run->in, with run as their context.
template <typename Run>
void read_incoming(Run *r) {
  r->visitor.on_incoming_stream_created = [](void *ctx, stream_base_t *st) {
    Run *run = static_cast<Run *>(ctx);
    st->stream_interface->register_incoming_stream_visitor(st, &run->in, kEdgeTrigger, run);
  };
}

// Each message sent on a new reliable stream of s.
void send_on_new_stream(session_t *s, const std::vector<std::string> &msgs) {
  stream_base_t *st = session_create_outgoing_stream(s, kDefaultReliableStream, nullptr);
  for (size_t i = 0; st && i < msgs.size(); i++) {
    wev_bytes_t b = {};
    bex_bytes_assign(&b, msgs[i].data(), msgs[i].size());
    st->stream_interface->send_stream_data(st, &b, 0, kNormalPriority);
    bex_bytes_free(&b);
  }
}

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
  test_wait::Events ev;
};

void echo_start(EchoRun *r) {
  r->in.on_stream_frame_received = [](void *ctx, wev_bytes_t *m) {
    EchoRun *run = static_cast<EchoRun *>(ctx);
    run->got.append(static_cast<const char *>(m->values), m->count);
    if (run->got.size() >= 10) run->echoed++;
    run->ev.Notify();
    return true;
  };
  r->visitor.on_session_closed = [](void *ctx, session_t *, source_e, error_code_e, const char *) {
    EchoRun *run = static_cast<EchoRun *>(ctx);
    run->closed++;
    run->ev.Notify();
  };
  read_incoming(r);
  session_builder_cfg_t cfg = builder_cfg("echo", r, r->protect);
  cfg.callback_.on_session_accepted = [](void *ctx, session_t *s, wev_bytes_t *) {
    EchoRun *run = static_cast<EchoRun *>(ctx);
    run->accepted++;
    run->session = s;
    session_register_visitor(s, &run->visitor, run);
    send_on_new_stream(s, {"hello", "world"});
    run->ev.Notify();
  };
  r->remote = cfg.net_cfg_.remote_addr;
  r->builder = builder_open(&cfg, &r->ev);  // any pointer of the caller's comes back
}

void echo_again(EchoRun *r) {
  connect_params_t p;
  memset(&p, 0, sizeof(p));
  session_builder_connect(r->builder, &r->remote, &p);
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
    ClientQueue q("bex-echo");
    ASSERT_EQ(q.Run([&] { echo_start(&run); }), 0);
    EXPECT_TRUE(wait_for(run.ev, run.echoed, 5000));
    std::string got;
    q.Run([&] {
      session_builder_destroy(run.builder);
      got = run.got;
    });
    EXPECT_EQ(got, "helloworld");
  }
}

TEST_F(HandshakeUdp, ServerResetClosesTheSession) {
  kosu_ctor();
  EchoRun run;
  ASSERT_EQ(control("bex-echo on"), "ok");
  ClientQueue q("bex-reset");
  ASSERT_EQ(q.Run([&] { echo_start(&run); }), 0);
  ASSERT_TRUE(wait_for(run.ev, run.echoed, 5000));
  EXPECT_EQ(control("bex-reset"), "ok");
  EXPECT_TRUE(wait_for(run.ev, run.closed, 5000));
  // The same builder connects again: the old session and its connection are let go safely.
  ASSERT_EQ(q.Run([&] {
    run.echoed = 0;
    run.got.clear();
    echo_again(&run);
  }),
            0);
  EXPECT_TRUE(wait_for(run.ev, run.echoed, 5000));
  EXPECT_EQ(run.accepted.load(), 2);
  q.Run([&] { session_builder_destroy(run.builder); });
}

// A session the client closed is freed, not kept and ticked for ever.
TEST_F(HandshakeUdp, ClosedSessionIsLetGo) {
  kosu_ctor();
  EchoRun run;
  ASSERT_EQ(control("bex-echo on"), "ok");
  ClientQueue q("bex-close");
  ASSERT_EQ(q.Run([&] { echo_start(&run); }), 0);
  ASSERT_TRUE(wait_for(run.ev, run.echoed, 5000));
  EXPECT_NE(control("bex-stats").find("peers 1"), std::string::npos);
  ASSERT_EQ(q.Run([&] { session_close_session(run.session, kNoError, "done", 0); }), 0);
  std::string stats = stats_once("peers 0", 5000);
  EXPECT_NE(stats.find("peers 0"), std::string::npos) << stats;
  q.Run([&] { session_builder_destroy(run.builder); });
}

// More than the reliable stream's first window (16384), sent at once through the echo.
constexpr size_t kStallMsgs = 40, kStallMsgSize = 1000;

struct StallRun {
  session_builder_t *builder = nullptr;
  std::atomic<size_t> echoed{0};
  session_visitor_t visitor = {};
  incoming_stream_visitor_t in = {};
  test_wait::Events ev;
};

void stall_start(StallRun *r) {
  r->in.on_stream_frame_received = [](void *ctx, wev_bytes_t *m) {
    StallRun *run = static_cast<StallRun *>(ctx);
    run->echoed += m->count;
    run->ev.Notify();
    return true;
  };
  read_incoming(r);
  session_builder_cfg_t cfg = builder_cfg("stall", r, false);
  cfg.callback_.on_session_accepted = [](void *ctx, session_t *s, wev_bytes_t *) {
    StallRun *run = static_cast<StallRun *>(ctx);
    session_register_visitor(s, &run->visitor, run);
    send_on_new_stream(s, std::vector<std::string>(kStallMsgs, std::string(kStallMsgSize, 'x')));
  };
  r->builder = builder_open(&cfg, &r->ev);  // any pointer of the caller's comes back
}

// The count once it has not moved for quiet_ms (or limit_ms passed): each change wakes the
// wait, only a quiet spell ends it.
size_t settled(test_wait::Events &ev, const std::atomic<size_t> &v, int quiet_ms, int limit_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  size_t last = v.load();
  while (std::chrono::steady_clock::now() < end) {
    const bool moved = ev.WaitUntil([&] { return v.load() != last; }, quiet_ms);
    if (!moved && last) break;
    last = v.load();
  }
  return last;
}

TEST_F(HandshakeUdp, WithheldWindowUpdatesStallTheClientsStream) {
  kosu_ctor();
  EXPECT_EQ(control("bex-withhold-window maybe"), "error: bad bex command");
  ASSERT_EQ(control("bex-echo on"), "ok");
  ASSERT_EQ(control("bex-withhold-window on"), "ok");
  StallRun run;
  ClientQueue q("bex-stall");
  ASSERT_EQ(q.Run([&] { stall_start(&run); }), 0);
  // Only the first window's worth gets through, and there it stays.
  size_t stalled = settled(run.ev, run.echoed, 600, 5000);
  EXPECT_GT(stalled, 0u);
  EXPECT_LE(stalled, 16384u);
  EXPECT_EQ(control("bex-withhold-window off"), "ok");
  run.ev.WaitUntil([&] { return run.echoed.load() >= kStallMsgs * kStallMsgSize; }, 5000);
  EXPECT_EQ(run.echoed.load(), kStallMsgs * kStallMsgSize);
  q.Run([&] { session_builder_destroy(run.builder); });
}

}  // namespace
