// The service sockets' datagram checks and dispatch, the sender check, the look-ups, the
// local user-account answer and the option texts, on a service record of the test's own;
// and the sender check once more over real loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kosu_mpq.h"
#include "kosu_psb.h"
#include "netc.h"
#include "rtc_channel.h"
#include "rtc_service.h"
#include "rtc_service_sock.h"
#include "pelmo_selector.h"
#include "pelmo_service.h"
#include "transport.h"
#include "tests/common/events.h"
#include "tests/common/fake_service.h"

namespace {

// Exercises the service's datagram entry point, channel look-ups, option printers and transport
// handling. The earlier checks work directly on a zeroed service record, with recording handlers
// placed in the global dispatch table, so a dispatch can be read back from g_hits. The loopback
// tests run their steps on a message queue instead and hand results back through an int array, a
// context record or the atomic hit counter. The handler table and the counters outlive a single
// test, so a test has to reset what it relies on before it starts.
kosu_sk_addr_t loopback(uint16_t port) {
  kosu_sk_addr_t a;
  memset(&a, 0, sizeof(a));
  a.in.sin_family = AF_INET;
  a.in.sin_port = htons(port);
  a.in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

struct handler_hit {
  int slot;
  size_t rest_len;
};
std::vector<handler_hit> g_hits;
// Atomic because the forged-reply test increments it on the queue thread while the test thread
// waits on it. g_hits has no lock, so it suits only tests that call the data callback on their own
// thread.
std::atomic<int> g_hit_count{0};

// The dispatch table holds plain functions with no user pointer, so the slot is baked in as a
// template argument and each instantiation reports its own index.
template <int Slot>
void record_handler(rtc_service_t *, const char *, const kosu_sk_addr_t *, kosu_psb_t *psb,
                    const kosu_ts_t *) {
  g_hits.push_back({Slot, kosu_psb_len(psb)});
  g_hit_count++;
}

// Writes three 16-bit fields, low byte first, then the body. The total is written as given and not
// derived from the size, so a test can make it disagree: envelope(7, 0, 70) yields 07 00 00 00 46
// 00, six bytes that announce seven.
std::vector<uint8_t> envelope(uint16_t total, uint16_t server_type, uint16_t uri, size_t body = 0) {
  std::vector<uint8_t> b = {uint8_t(total),       uint8_t(total >> 8),
                            uint8_t(server_type), uint8_t(server_type >> 8),
                            uint8_t(uri),         uint8_t(uri >> 8)};
  b.resize(b.size() + body, 0xEE);
  return b;
}

// Calls __service_on_data by hand on a transport record that was never opened, so no socket or
// thread takes part in the tests that only use deliver().
class ServiceSockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(&service_, 0, sizeof(service_));
    rtc_list_init(&service_.channels);
    rtc_list_init(&service_.channels_need_to_join);
    rtc_list_init(&service_.free_channels);
    memset(&trans_, 0, sizeof(trans_));
    trans_.m_name = const_cast<char *>("ap_comm");
    trans_.m_context = &service_;
    trans_.m_dstaddr = loopback(8000);
    // Allocated without a data buffer of its own; the data callback points it at the datagram
    // being handled. TearDown has to free it, since the transport record is only a member here and
    // is never destroyed through the transport API.
    trans_.m_data_psb = kosu_alloc_user_psb(nullptr, 0);
    memset(ap_packet_service_handlers, 0, sizeof(ap_packet_service_handlers));
    // The table index is the uri minus 26, so uri 70 lands in slot 44, uri 26 in slot 0 and uri 75
    // in slot 49. The last two are the ends of the accepted range, which the rows for uri 25 and
    // 76 test from outside.
    ap_packet_service_handlers[70 - 26] = record_handler<44>;
    ap_packet_service_handlers[26 - 26] = record_handler<0>;
    ap_packet_service_handlers[75 - 26] = record_handler<49>;
    g_hits.clear();
  }
  void TearDown() override {
    kosu_free_psb_list(trans_.m_data_psb);
    // The table is global, so handlers left in it would still be reachable from tests that run
    // later in the process.
    memset(ap_packet_service_handlers, 0, sizeof(ap_packet_service_handlers));
  }
  // Takes the bytes by value, which gives the callback a writable copy and leaves the caller's row
  // intact. That copy dies on return, so nothing may keep a pointer into it.
  void deliver(std::vector<uint8_t> d, uint16_t from_port = 8000) {
    kosu_sk_addr_t from = loopback(from_port);
    __service_on_data(&trans_, d.data(), d.size(), &from);
  }
  rtc_service_t service_;
  rtc_transport_t trans_;
};

TEST_F(ServiceSockTest, EnvelopeChecksBeforeDispatch) {
  struct row {
    const char *what;
    std::vector<uint8_t> bytes;
    int slot;  // -1: dropped
  };
  // The length field also says 5, so it agrees with the datagram, and only the check for a
  // complete 6-byte header can refuse this row.
  std::vector<uint8_t> five = envelope(5, 0, 70);
  five.resize(5);
  const row rows[] = {
      {"5 bytes", five, -1},
      {"6 bytes, uri 70", envelope(6, 0, 70), 44},
      {"uri 26 with a body", envelope(10, 0, 26, 4), 0},
      {"uri 75", envelope(6, 0, 75), 49},
      {"uri 76", envelope(6, 0, 76), -1},
      {"uri 25", envelope(6, 0, 25), -1},
      {"empty slot uri 64", envelope(6, 0, 64), -1},
      {"server type 1", envelope(6, 1, 70), -1},
      {"length says more", envelope(7, 0, 70), -1},
      {"length says less", envelope(6, 0, 70, 3), -1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    g_hits.clear();
    deliver(r.bytes);
    if (r.slot < 0) {
      EXPECT_TRUE(g_hits.empty());
    } else {
      ASSERT_EQ(g_hits.size(), 1u);
      EXPECT_EQ(g_hits[0].slot, r.slot);
      EXPECT_EQ(g_hits[0].rest_len, r.bytes.size() - 6);  // positioned after the header
    }
  }
}

TEST_F(ServiceSockTest, RepliesOnlyFromTheRequestedServer) {
  deliver(envelope(6, 0, 70), 8001);  // another port on the same host
  EXPECT_TRUE(g_hits.empty());
  kosu_sk_addr_t other = loopback(8000);
  other.in.sin_addr.s_addr = htonl(0x7f000002);
  std::vector<uint8_t> d = envelope(6, 0, 70);
  __service_on_data(&trans_, d.data(), d.size(), &other);
  EXPECT_TRUE(g_hits.empty());
  __service_on_data(&trans_, d.data(), d.size(), nullptr);
  EXPECT_TRUE(g_hits.empty());
  // A transport without a destination accepts nothing.
  memset(&trans_.m_dstaddr, 0, sizeof(trans_.m_dstaddr));
  deliver(envelope(6, 0, 70));
  EXPECT_TRUE(g_hits.empty());
  // The same datagram passes once the destination is back, which shows that the drops above came
  // from the sender check and not from the packet.
  trans_.m_dstaddr = loopback(8000);
  deliver(envelope(6, 0, 70));
  EXPECT_EQ(g_hits.size(), 1u);
  // The buffer points at nothing once the datagram is handled.
  EXPECT_EQ(kosu_psb_len(trans_.m_data_psb), 0u);
}

TEST_F(ServiceSockTest, UnknownTransportIsNotDispatched) {
  // Only the name differs from the setup; sender and bytes would pass. The transport name
  // therefore takes part in choosing a handler table.
  trans_.m_name = const_cast<char *>("mabe-ch:1");
  deliver(envelope(6, 0, 70));
  EXPECT_TRUE(g_hits.empty());
}

TEST_F(ServiceSockTest, TypedRequestWithoutTransportFails) {
  kosu_sk_addr_t a = loopback(8000);
  EXPECT_EQ(__service_send_typed_req(&service_, nullptr, &a, 0, 64, nullptr, "x", nullptr), -1);
  // SetUp zeroed the record, so it has no report transport. The missing transport must give -1
  // here, and so must a null service on the next line.
  EXPECT_EQ(service_send_pelmo_report(&service_, nullptr), -1);
  EXPECT_EQ(service_send_pelmo_report(nullptr, nullptr), -1);
}

TEST_F(ServiceSockTest, NoSocketsForTheAccessPointWithoutAServer) {
  // No selector has a server: only "pelmo" may exist, and its creation needs no destination.
  kosu_ctor();
  __service_create_sockets_according_to_def_rts(&service_);
  EXPECT_EQ(service_.ap_common_trans, nullptr);
  EXPECT_EQ(service_.pelmo_lbs_trans, nullptr);
  EXPECT_NE(service_.pelmo_trans, nullptr);
  service_sock_destroy_sockets(&service_);
  EXPECT_EQ(service_.pelmo_trans, nullptr);
}

// The channel refers to its name and account by pointer, so the text is stored beside it. The list
// links into these objects as well, so they must stay in place for as long as the service's list
// is used.
struct test_channel {
  rtc_channel_t ch;
  char name[32];
  char uname[32];
};

class ServiceLookupTest : public ServiceSockTest {
 protected:
  // Appends at the tail, so the order of the add() calls is the order the look-ups walk. A null
  // name or account stays a null pointer in the channel, which the look-ups have to tolerate.
  void add(test_channel *t, connection_id_t conn, const char *name, user_id_t uid, uint32_t cid,
           const char *uname = nullptr, cst_t st = cst_call) {
    memset(t, 0, sizeof(*t));
    t->ch.conn_id = conn;
    if (name) {
      snprintf(t->name, sizeof(t->name), "%s", name);
      t->ch.join.name = t->name;
    }
    if (uname) {
      snprintf(t->uname, sizeof(t->uname), "%s", uname);
      t->ch.join.uname = t->uname;
    }
    snprintf(t->ch.name_id, sizeof(t->ch.name_id), "ch:%u", conn);
    t->ch.join.uid = uid;
    t->ch.join.cid = cid;
    t->ch.join.state = st;
    INIT_LIST_HEAD(&t->ch.node2);
    rtc_list_add_tail(&service_.channels, &t->ch.node);
  }
};

TEST_F(ServiceLookupTest, FindsTheFirstMatchingChannelInListOrder) {
  test_channel a, b, c;
  add(&a, 1, "room", 10, 100);
  add(&b, 2, "room", 20, 200);
  add(&c, 3, nullptr, 30, 100);
  EXPECT_EQ(service_find_channel_by_conn_id(&service_, 2), &b.ch);
  EXPECT_EQ(service_find_channel_by_conn_id(&service_, 9), nullptr);
  EXPECT_EQ(service_find_channel_by_name(&service_, "room"), &a.ch);
  EXPECT_EQ(service_find_channel_by_name_uid(&service_, "room", 20), &b.ch);
  // uid 30 belongs only to the channel without a name, so the search has to walk past both "room"
  // entries and then reject a null name without reading through it.
  EXPECT_EQ(service_find_channel_by_name_uid(&service_, "room", 30), nullptr);
  // Channels 1 and 3 share cid 100; the one added first wins.
  EXPECT_EQ(service_find_channel_by_cid(&service_, 100), &a.ch);
  EXPECT_TRUE(service_check_is_local_user(&service_, 30));
  EXPECT_FALSE(service_check_is_local_user(&service_, 40));
  EXPECT_EQ(service_find_channel_by_conn_id(nullptr, 1), nullptr);
  EXPECT_EQ(service_find_channel_by_name(&service_, nullptr), nullptr);
  EXPECT_EQ(service_get_cur_ap_addr(nullptr), nullptr);
  EXPECT_EQ(service_get_cur_pelmo_addr(nullptr), nullptr);
  EXPECT_FALSE(service_can_join_ap(&service_));
  EXPECT_FALSE(service_can_join_ap(nullptr));
}

TEST_F(ServiceLookupTest, LocalAccountAnswerKeepsAUidAlreadySet) {
  test_channel a, b;
  // alice has joined and holds uid 55, while bob is in the initial state with uid 0. Of the two,
  // only bob may take a uid from an answer, and only once string uids are switched on.
  add(&a, 1, "room", 55, 0, "alice", cst_joined);
  add(&b, 2, "room2", 0, 0, "bob", cst_init);
  service_.use_string_uid = false;
  service_on_local_user_info_reponse(&service_, "bob", 77);
  EXPECT_EQ(b.ch.join.uid, 0u);  // not in string-uid mode: ignored
  service_.use_string_uid = true;
  service_on_local_user_info_reponse(&service_, "alice", 66);
  EXPECT_EQ(a.ch.join.uid, 55u);
  service_on_local_user_info_reponse(&service_, "bob", 77);
  EXPECT_EQ(b.ch.join.uid, 77u);
  EXPECT_EQ(a.ch.join.uid, 55u);
}

TEST(ServiceOptionText, CutAtTheBufferAndNeverPastIt) {
  rtc_service_option_t opt;
  memset(&opt, 0, sizeof(opt));
  opt.area_code = 7;
  // With no terminator in the field, the printer has to stop at the field's size. The text must
  // show exactly 64 letters before " logcfg=", with nothing read from the members behind it.
  memset(opt.product_id, 'p', sizeof(opt.product_id));  // not terminated
  std::string path(2000, 'x');
  opt.log_cfg.log_path = path.c_str();
  opt.log_cfg.log_level = RTC_LOG_INFO;
  opt.domain_limit = true;

  char big[4096];
  rtc_service_options_to_string(&opt, big, sizeof(big));
  const std::string s(big);
  EXPECT_EQ(s.rfind("{ area_code=7 product_id=" + std::string(64, 'p') + " logcfg={level=", 0), 0u);
  EXPECT_NE(s.find("domain_limit=1 string_uid=0 }"), std::string::npos);

  // A length of len leaves room for len - 1 characters and the terminator: 1 gives an empty
  // string, 2 gives just "{", 17 gives 16 characters. The eight '#' bytes behind the stated length
  // must survive, and the cut text must be a prefix of the full one.
  for (int len : {1, 2, 17, 512}) {
    SCOPED_TRACE(len);
    std::vector<char> buf(static_cast<size_t>(len) + 8, '#');
    rtc_service_options_to_string(&opt, buf.data(), len);
    EXPECT_EQ(strlen(buf.data()), static_cast<size_t>(len - 1));
    EXPECT_EQ(s.compare(0, static_cast<size_t>(len - 1), buf.data()), 0);
    for (size_t i = static_cast<size_t>(len); i < buf.size(); i++) EXPECT_EQ(buf[i], '#');
  }
  // Null options or a zero length must write nothing at all, not even a terminator.
  char untouched[4] = "ab";
  rtc_service_options_to_string(nullptr, untouched, 4);
  rtc_service_options_to_string(&opt, untouched, 0);
  EXPECT_STREQ(untouched, "ab");
}

TEST(ChannelOptionText, NoKeyAndNeverPastTheBuffer) {
  rtc_channel_options_t opt;
  memset(&opt, 0, sizeof(opt));
  opt.auto_subscribe_audio = true;
  opt.enable_audio_mixer = true;
  opt.audio_codec_opt = {AUDIO_CODEC_TYPE_OPUS, 48000, 2, 20};
  opt.crypto_opt.enable = true;
  opt.crypto_opt.mode = AES_128_GCM;
  snprintf(opt.crypto_opt.key, sizeof(opt.crypto_opt.key), "%s", "SECRETKEY");
  char buf[512];
  rtc_channel_options_to_string(&opt, buf, sizeof(buf));
  EXPECT_STREQ(buf,
               "{ auto_sub_audio=1 auto_sub_video=0 enable_rdt=0 lan_acce=0 aj=0 am=1 ad=0 aq=0 "
               "ae=0 audio_codec_opt={codec_type=1 rate=48000 channels=2 duration=20} "
               "crypto_opt={enable=1 mode=5} }");
  EXPECT_EQ(strstr(buf, "SECRETKEY"), nullptr);
  // The buffer has 24 bytes but the call is told 20, so 19 characters and a terminator fill
  // indexes 0 to 19, and index 20 must still hold the filler.
  char small[24];
  memset(small, '#', sizeof(small));
  rtc_channel_options_to_string(&opt, small, 20);
  EXPECT_EQ(strlen(small), 19u);
  EXPECT_EQ(small[20], '#');
}

// Runs on the queue. argv[0] is the service and argv[1] the caller's int[5], which the test checks
// once the queue is gone. The steps build on each other: the transport made without a server is
// the one that the selection then redirects.
void pelmo_steps(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  auto *service = reinterpret_cast<rtc_service_t *>(argv[0]);
  auto *out = reinterpret_cast<int *>(argv[1]);
  auto *sel = service->pelmo_selector;
  pelmo_server_t *first = sel->used;
  // No report server yet: "pelmo" is still created, without a destination.
  sel->used = nullptr;
  __service_create_sockets_according_to_def_rts(service);
  out[0] = service->pelmo_trans != nullptr;
  out[1] = service->pelmo_trans && !transport_is_connected(service->pelmo_trans);
  // A selection points it at the new server.
  sel->used = first;
  service_on_select_pelmo(service);
  const kosu_sk_addr_t *dst =
      service->pelmo_trans ? transport_get_dst_addr(service->pelmo_trans) : nullptr;
  out[2] = dst && netc_is_same_address(dst, &first->addr);
  // An empty report is the bare 20-byte packet, sent whole to the server in use.
  struct pelmo_report report;
  memset(&report, 0, sizeof(report));
  // The return value is kept to be compared with the packet overhead. Nothing in this test
  // receives on that port, so it says what was sent, not what arrived.
  out[3] = static_cast<int>(service_send_pelmo_report(service, &report));
  service_sock_destroy_sockets(service);
  out[4] = service->pelmo_trans == nullptr;
}

void error_steps(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  auto *out = reinterpret_cast<int *>(argv[0]);
  transport_config_t cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.name = "ap_comm";
  cfg.sock_type = kSockUdp;
  cfg.dst_addr = loopback(9702);
  rtc_transport_t *t = transport_create(&cfg);
  if (!t) return;
  // No service running counts as a network that is up: reconnect at once, except when
  // the proxy was interrupted.
  t->m_status = TRANS_INIT;
  // The interrupted proxy has to come first: once the socket error has reconnected the transport,
  // a connected state would no longer show which of the two errors caused it.
  __service_on_error(t, kProxyInterrupted);
  out[0] = transport_is_connected(t);
  __service_on_error(t, kSocketError);
  out[1] = transport_is_connected(t);
  transport_destroy(t);
}

TEST(ServiceSockLoopback, TransportErrorReconnectsAtOnceWhileTheNetworkIsUp) {
  kosu_ctor();
  kosu_mpq_t q = kosu_mpq_create(3, 100, "svcnet-err", nullptr, nullptr, nullptr);
  ASSERT_GE(q, 0);
  // Neither -1 is an expected result, so an early return in error_steps after a failed create
  // fails both checks.
  int out[2] = {-1, -1};
  ASSERT_EQ(kosu_mpq_call(q, -1, "error_steps", error_steps, 1, out), 0);
  kosu_mpq_destroy_wait(q);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 1);
}

TEST(ServiceSockLoopback, ReportTransportFollowsTheReportSelector) {
  kosu_ctor();
  FakeService fake;
  rtc_service_t &service = fake.svc;
  pelmo_server_t server;
  memset(&server, 0, sizeof(server));
  server.addr = loopback(9701);
  pelmo_selector_t sel;
  memset(&sel, 0, sizeof(sel));
  sel.used = &server;
  service.pelmo_selector = &sel;
  EXPECT_TRUE(netc_is_same_address(service_get_cur_pelmo_addr(&service), &server.addr));

  kosu_mpq_t q = kosu_mpq_create(3, 100, "svcnet-pelmo", nullptr, nullptr, nullptr);
  ASSERT_GE(q, 0);
  int out[5] = {0, 0, 0, 0, 0};
  ASSERT_EQ(kosu_mpq_call(q, -1, "pelmo_steps", pelmo_steps, 2, &service, out), 0);
  // Waits for the queue to end while server, sel and out, which live on this stack and were used
  // by its thread, still exist.
  kosu_mpq_destroy_wait(q);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 1);
  EXPECT_EQ(out[2], 1);
  EXPECT_EQ(out[3], PELMO_REPORT_PACKET_OVERHEAD);
  EXPECT_EQ(out[4], 1);
}

// ---- loopback: a real "pelmo_lbs" transport, its server, and a forger ----------------------
struct loop_ctx {
  rtc_service_t service;
  rtc_transport_t *trans = nullptr;
  kosu_sk_addr_t server;
};

// Creates the transport on the queue, with the real service callbacks attached, and sends one
// request so that the test's server can learn the client's address.
void loop_create(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  auto *ctx = reinterpret_cast<loop_ctx *>(argv[0]);
  transport_config_t cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.name = "pelmo_lbs";
  cfg.sock_type = kSockUdp;
  cfg.context = &ctx->service;
  cfg.callback.on_data = __service_on_data;
  cfg.callback.on_error = __service_on_error;
  cfg.dst_addr = ctx->server;
  ctx->trans = transport_create(&cfg);
  if (ctx->trans) {
    // The test server checks only that six bytes came and takes their source address; it never
    // looks at the uri.
    std::vector<uint8_t> hello = envelope(6, 0, 63);
    transport_send_data(ctx->trans, &ctx->server, hello.data(), 6, 0);
  }
}

// Runs on the same queue that created the transport and clears the pointer, so a second call would
// do nothing.
void loop_destroy(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  auto *ctx = reinterpret_cast<loop_ctx *>(argv[0]);
  if (ctx->trans) transport_destroy(ctx->trans);
  ctx->trans = nullptr;
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back for the
// caller. Returns -1 when the socket or the bind fails.
int udp_socket_on_loopback(uint16_t *port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  kosu_sk_addr_t a = loopback(0);
  if (fd < 0 || bind(fd, &a.sa, sizeof(a.in)) != 0) return -1;
  socklen_t l = sizeof(a.in);
  getsockname(fd, &a.sa, &l);
  *port = ntohs(a.in.sin_port);
  // With a five-second limit, a request that never comes makes recvfrom fail and the test with it,
  // rather than hang.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

test_wait::Events g_hit_events;

bool wait_hits(int n) {
  return g_hit_events.WaitUntil([n] { return g_hit_count.load() >= n; }, 10000);
}

TEST(ServiceSockLoopback, ForgedReplyFromAnotherSocketIsDropped) {
  kosu_ctor();
  uint16_t server_port = 0, forger_port = 0;
  int server = udp_socket_on_loopback(&server_port);
  int forger = udp_socket_on_loopback(&forger_port);
  ASSERT_GE(server, 0);
  ASSERT_GE(forger, 0);

  memset(ap_packet_service_handlers, 0, sizeof(ap_packet_service_handlers));
  // The handler runs on the queue thread; only the atomic count is read here.
  ap_packet_service_handlers[70 - 26] = [](rtc_service_t *, const char *, const kosu_sk_addr_t *,
                                           kosu_psb_t *, const kosu_ts_t *) {
    // The count goes up before the notify, so a waiter woken by it finds the new value.
    g_hit_count++;
    g_hit_events.Notify();
  };
  // record_handler increments the same counter, so earlier tests in this process may have left it
  // above zero.
  g_hit_count = 0;

  auto *ctx = new loop_ctx();
  memset(&ctx->service, 0, sizeof(ctx->service));
  rtc_list_init(&ctx->service.channels);
  ctx->server = loopback(server_port);
  kosu_mpq_t q = kosu_mpq_create(3, 100, "svcnet-sock", nullptr, nullptr, nullptr);
  ASSERT_GE(q, 0);
  ASSERT_EQ(kosu_mpq_call(q, -1, "loop_create", loop_create, 1, ctx), 0);
  ASSERT_NE(ctx->trans, nullptr);

  // The server learns the client's address from its request.
  uint8_t buf[64];
  kosu_sk_addr_t client;
  socklen_t cl = sizeof(client.in);
  ASSERT_EQ(recvfrom(server, buf, sizeof(buf), 0, &client.sa, &cl), 6);

  std::vector<uint8_t> reply = envelope(6, 0, 70);
  // The forger first: its reply must never count.
  ASSERT_EQ(sendto(forger, reply.data(), reply.size(), 0, &client.sa, cl), 6);
  // The genuine reply also serves as a marker. Had the forged one been accepted, the wait below
  // could end early, but the count read after loop_destroy would then be 2 instead of 1.
  ASSERT_EQ(sendto(server, reply.data(), reply.size(), 0, &client.sa, cl), 6);
  EXPECT_TRUE(wait_hits(1));
  // Queue order: both datagrams were read before the call below runs.
  kosu_mpq_call(q, -1, "loop_destroy", loop_destroy, 1, ctx);
  EXPECT_EQ(g_hit_count.load(), 1);

  kosu_mpq_destroy_wait(q);
  memset(ap_packet_service_handlers, 0, sizeof(ap_packet_service_handlers));
  // Freed only after the queue has ended, since the transport's callbacks and loop_destroy work on
  // this record from the queue thread.
  delete ctx;
  close(server);
  close(forger);
}

}  // namespace
