// The socket clients' and the transport's calls for their owners: state queries, reconnects to
// the stored destination, the dual-stack send, the descriptor send, and the reliable-UDP kind's
// early data, meta data and bit rates (against the test network's reliable-UDP server).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bex_connection.h"
#include "bex_initial_packet.h"
#include "bex_session.h"
#include "bex_stream_base.h"
#include "kosu_marshalling.h"
#include "kosu_mm.h"
#include "kosu_time.h"
#include "net_bex.h"
#include "net_tcp.h"
#include "net_udp.h"
#include "netc.h"
#include "testnet_server.h"
#include "tests/kosu/test_socket_util.h"
#include "tests/rtc/test_log_capture.h"
#include "tests/transport/test_msg.h"
#include "transport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using nettest::TestQueue;
using nettest::Waiter;

using transport_test::TestMsg;
using transport_test::TestMsg_struct_type;

// The envelope of a TestMsg with n body bytes of 0x5a, built by hand: 12 + n bytes.
Bytes wire_of(uint16_t st, uint16_t uri, uint32_t a, size_t n) {
  // 6 header bytes, 4 for a and 2 for the count make 12. For n = 3 the length is 15, sent as 0f
  // 00. The length has 16 bits, so n may be at most 65523.
  const size_t len = 12 + n;
  Bytes w = {
      static_cast<uint8_t>(len),     static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(st),
      static_cast<uint8_t>(st >> 8), static_cast<uint8_t>(uri),      static_cast<uint8_t>(uri >> 8),
      static_cast<uint8_t>(a),       static_cast<uint8_t>(a >> 8),   static_cast<uint8_t>(a >> 16),
      static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(n),        static_cast<uint8_t>(n >> 8)};
  w.insert(w.end(), n, 0x5a);
  return w;
}

// The port is given in host order and converted here. Zeroing the whole union first leaves no
// stray bytes outside the IPv4 fields.
kosu_sk_addr_t v4(const char *ip, uint16_t port) {
  kosu_sk_addr_t a;
  memset(&a, 0, sizeof(a));
  a.in.sin_family = AF_INET;
  a.in.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.in.sin_addr);
  return a;
}

// A plain socket bound on ip (port 0) with a bounded receive; *bound gets its address.
int bound_socket(int type, const char *ip, kosu_sk_addr_t *bound) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  // Port 0 lets the kernel pick a free port, so tests do not collide; getsockname then tells which
  // one it was.
  kosu_sk_addr_t a = v4(ip, 0);
  EXPECT_EQ(bind(fd, &a.sa, sizeof(a.in)), 0);
  socklen_t len = sizeof(*bound);
  EXPECT_EQ(getsockname(fd, &bound->sa, &len), 0);
  // With a limit of 20 seconds a packet that does not come ends in a failed comparison instead of
  // a hanging test.
  struct timeval tv = {20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

Bytes recv_bytes(int fd) {
  // Large enough for any UDP datagram, so nothing is cut off. It is static and therefore shared
  // between calls, which is why the result is a copy and why two threads must not call this at
  // once.
  static uint8_t buf[65536];
  ssize_t n = recv(fd, buf, sizeof(buf), 0);
  // A timeout, an error and an empty datagram all give an empty result.
  return n > 0 ? Bytes(buf, buf + n) : Bytes();
}

// ---- socket clients ----

TEST(NetUdpClient, SocketStateFollowsConnectsAndDisconnects) {
  TestQueue q("net_udp");
  kosu_sk_addr_t peer;
  int pfd = bound_socket(SOCK_DGRAM, "127.0.0.1", &peer);
  q.run([&] {
    // For null both queries say false, so closed is not simply the opposite of connected.
    EXPECT_FALSE(net_udp_is_closed(nullptr));
    EXPECT_FALSE(net_udp_is_connected(nullptr));
    udp_config_t cfg = {};
    udp_client_t *c = net_udp_create(&cfg);
    ASSERT_NE(c, nullptr);
    // One row for each call: what it returned and what the state query said right after it. The
    // rows are compared with want in one go at the end.
    struct Step {
      const char *what;
      int result;  // of the call, 1 when it returns nothing
      bool connected;
    };
    std::vector<Step> seen;
    seen.push_back({"created without destination", 1, net_udp_is_connected(c)});
    EXPECT_TRUE(net_udp_is_closed(c));
    // The values inside the braces are evaluated from left to right, so the connect runs before
    // the query. Passed as plain function arguments, they would have no such order.
    seen.push_back({"connect, none stored", net_udp_connect(c), net_udp_is_connected(c)});
    seen.push_back({"connect_addr", net_udp_connect_addr(c, &peer), net_udp_is_connected(c)});
    const kosu_fd_t first = c->base.m_sk;
    // This closes the socket but keeps the destination, which the later net_udp_connect without an
    // address depends on.
    net_udp_disconnect(c);
    seen.push_back({"disconnect", 1, net_udp_is_connected(c)});
    EXPECT_TRUE(net_udp_is_closed(c));
    seen.push_back({"connect, stored", net_udp_connect(c), net_udp_is_connected(c)});
    EXPECT_FALSE(net_udp_is_closed(c));
    const Step want[] = {{"created without destination", 1, false},
                         {"connect, none stored", -1, false},
                         {"connect_addr", 0, true},
                         {"disconnect", 1, false},
                         {"connect, stored", 0, true}};
    // The sizes must agree before the loop uses one index for both lists.
    ASSERT_EQ(seen.size(), sizeof(want) / sizeof(want[0]));
    for (size_t i = 0; i < seen.size(); i++) {
      SCOPED_TRACE(want[i].what);
      EXPECT_EQ(seen[i].result, want[i].result);
      EXPECT_EQ(seen[i].connected, want[i].connected);
    }
    EXPECT_GE(first, 0);
    // The reopened socket sends to the stored destination's peer.
    EXPECT_EQ(net_udp_send_data(c, &peer, "abc", 3), 3);
    net_udp_destroy(c);
  });
  // The datagram waits in the receiving socket, so it can be read after the client that sent it is
  // gone.
  EXPECT_EQ(recv_bytes(pfd), (Bytes{'a', 'b', 'c'}));
  close(pfd);
}

// connected counts successful connects only; a report with up == 0 leaves it alone. Going from 1
// to 2 therefore proves a second connection and not a repeated state.
struct TcpOwner {
  Waiter w;
  int connected = 0;
  static void on_connect(tcp_client_t *c, int up) {
    TcpOwner *o = static_cast<TcpOwner *>(c->m_context);
    o->w.update([&] { o->connected += up ? 1 : 0; });
  }
};

TEST(NetTcpClient, ConnectQueryAndActivity) {
  TestQueue q("net_tcp");
  kosu_sk_addr_t srv;
  int lfd = bound_socket(SOCK_STREAM, "127.0.0.1", &srv);
  ASSERT_EQ(listen(lfd, 4), 0);
  TcpOwner o;
  tcp_client_t *c = nullptr;
  q.run([&] {
    EXPECT_FALSE(net_tcp_is_connected(nullptr));
    tcp_config_t cfg = {};
    cfg.context = &o;
    cfg.callback.on_connect = TcpOwner::on_connect;
    c = net_tcp_create(&cfg);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(net_tcp_connect(c), -1) << "no destination stored";
    EXPECT_FALSE(net_tcp_is_connected(c));
    // 0 means that the connect was started. Success is reported later through on_connect.
    EXPECT_EQ(net_tcp_connect_addr(c, &srv), 0);
    EXPECT_FALSE(net_tcp_is_connected(c)) << "connecting is not connected";
  });
  // The kernel completes the handshake into the listen backlog, so this can be waited for before
  // accept is called. The wait is outside q.run to leave the queue free for the callback.
  ASSERT_TRUE(o.w.wait([&] { return o.connected == 1; }));
  int a1 = accept(lfd, nullptr, nullptr);
  EXPECT_GE(a1, 0);
  q.run([&] {
    EXPECT_TRUE(net_tcp_is_connected(c));
    // Again to the stored destination: the old connection goes, a new one starts.
    EXPECT_EQ(net_tcp_connect(c), 0);
    EXPECT_FALSE(net_tcp_is_connected(c));
  });
  ASSERT_TRUE(o.w.wait([&] { return o.connected == 2; }));
  int a2 = accept(lfd, nullptr, nullptr);
  EXPECT_GE(a2, 0) << "the reconnect reached the same listener";
  q.run([&] {
    EXPECT_TRUE(net_tcp_is_connected(c));
    // Activity restarts the idle count: a check one idle limit later leaves the link alone.
    c->m_timeout = 10;
    // A last activity of 0 is far in the past, so the check further down would close the link if
    // net_tcp_activate did not write the current time.
    c->m_last_active = 0;
    net_tcp_activate(c);
    const uint32_t now = static_cast<uint32_t>(kosu_time_sec());
    // Allows for the clock moving on by one second between the two readings.
    EXPECT_LE(now - c->m_last_active, 1u);
    // The time is an argument, so the test need not sleep. An idle time of 10 equals the limit and
    // is tolerated; 11 is beyond it and closes the link.
    net_tcp_check_connection(c, c->m_last_active + 10);
    EXPECT_TRUE(net_tcp_is_connected(c));
    net_tcp_check_connection(c, c->m_last_active + 11);
    EXPECT_FALSE(net_tcp_is_connected(c)) << "past the limit the idle check closes it";
    net_tcp_activate(nullptr);
    net_tcp_destroy(c);
  });
  close(a1);
  close(a2);
  close(lfd);
}

// ---- the dual-stack send ----

void ignore_dgram(void *, size_t, uintptr_t, uintptr_t *, const kosu_sk_addr_t *) {}
// Registering the socket takes a data and an event callback. This test just sends, so both do
// nothing.
void ignore_event(kosu_fd_t, int, uintptr_t, uintptr_t *) {}

TEST(NetcIpSkSendto, SendsThePayloadOfTheBufferOnTheFamilysSocket) {
  rtc_test::LogCapture log(RTC_LOG_ERROR);
  TestQueue q("netc_send");
  kosu_sk_addr_t peer;
  int pfd = bound_socket(SOCK_DGRAM, "127.0.0.1", &peer);
  // -1 means that there is no socket for that family. The IPv6 side stays that way, which is what
  // the refused send below needs.
  kosu_ip_sk_t pair = {-1, -1};
  uint8_t storage[64];
  kosu_psb_t *psb = kosu_alloc_user_psb(storage, sizeof(storage));
  ASSERT_NE(psb, nullptr);
  // Head room in front of the payload is not sent.
  ASSERT_EQ(kosu_psb_reserve(psb, 8), 0);
  memcpy(kosu_psb_put(psb, 5), "hello", 5);
  kosu_sk_addr_t six;
  memset(&six, 0, sizeof(six));
  six.in6.sin6_family = AF_INET6;
  six.in6.sin6_addr = in6addr_loopback;
  six.in6.sin6_port = htons(9);
  q.run([&] {
    pair.v4 = kosu_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_GE(pair.v4, 0);
    // The socket is registered with the queue before it is used for sending.
    ASSERT_EQ(kosu_mpq_add_dgram_socket(pair.v4, 1472, ignore_dgram, ignore_event, 0), 0);
    EXPECT_EQ(netc_ip_sk_sendto(&pair, &peer, psb), 5);
    EXPECT_FALSE(log.Has("netc_ip_sk_sendto")) << log.All();
    // No socket of the destination's family: refused and logged with the error text.
    EXPECT_EQ(netc_ip_sk_sendto(&pair, &six, psb), -1);
    EXPECT_TRUE(log.Has("netc_ip_sk_sendto")) << log.All();
    EXPECT_TRUE(log.Has("-1/")) << log.All();
    // Cleared so that the text expected below must come from the calls with a null argument and
    // not from the missing IPv6 socket.
    log.Clear();
    EXPECT_EQ(netc_ip_sk_sendto(nullptr, &peer, psb), -1);
    EXPECT_EQ(netc_ip_sk_sendto(&pair, nullptr, psb), -1);
    EXPECT_EQ(netc_ip_sk_sendto(&pair, &peer, nullptr), -1);
    EXPECT_TRUE(log.Has("-1/Invalid argument")) << log.All();
    kosu_close(pair.v4);
  });
  EXPECT_EQ(recv_bytes(pfd), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  // Freed after the queue work that used it; storage itself belongs to this function.
  kosu_free_psb_list(psb);
  close(pfd);
}

// ---- the transport ----

struct Owner {
  // The callbacks change connects and data inside w.update, and wait_connects looks at them
  // through w.wait, so a change wakes a waiting test.
  Waiter w;
  std::vector<int> connects;
  std::vector<Bytes> data;
  static Owner *of(rtc_transport_t *t) { return static_cast<Owner *>(t->m_context); }
  static void on_data(rtc_transport_t *t, void *d, size_t len, const kosu_sk_addr_t *) {
    Owner *o = of(t);
    // The bytes are copied, so data stays valid whatever happens to the buffer after the callback.
    const uint8_t *p = static_cast<const uint8_t *>(d);
    o->w.update([&] { o->data.emplace_back(p, p + len); });
  }
  static void on_connect(rtc_transport_t *t, int c) {
    Owner *o = of(t);
    o->w.update([&] { o->connects.push_back(c); });
  }
  bool wait_connects(size_t n) {
    // At least n, not exactly n: a further report that arrives before the waiter looks must not
    // make it wait on.
    return w.wait([&] { return connects.size() >= n; });
  }
};

transport_config_t config(const char *name, SocketType st, Owner *o, const kosu_sk_addr_t *dst) {
  transport_config_t c;
  // What is not set below stays zero. Without dst the address is all zero, which stands for no
  // stored destination.
  memset(&c, 0, sizeof(c));
  c.name = name;
  c.sock_type = st;
  c.context = o;
  c.callback = {Owner::on_data, nullptr, Owner::on_connect, nullptr};
  if (dst) c.dst_addr = *dst;
  return c;
}

TEST(TransportOps, NoProxyAndEveryConfigurationAccepted) {
  TestQueue q("trans_ops");
  Owner o;
  kosu_sk_addr_t peer;
  int pfd = bound_socket(SOCK_DGRAM, "127.0.0.1", &peer);
  transport_config_t udp = config("ops-udp", kSockUdp, &o, &peer);
  transport_config_t tcp = config("ops-tcp", kSockTcp, &o, nullptr);
  // 9 is cast in to get a socket kind that the tests do not otherwise use. This configuration is
  // checked but no transport is created from it.
  transport_config_t odd = config("ops-odd", static_cast<SocketType>(9), &o, nullptr);
  odd.max_packet_size = 1u << 30;
  // The result is 0 for odd and even for null, so 0 from this function does not show that a
  // configuration can be used.
  for (const transport_config_t *c : {&udp, &tcp, &odd}) EXPECT_EQ(transport_check_config(c), 0);
  EXPECT_EQ(transport_check_config(nullptr), 0);
  q.run([&] {
    for (transport_config_t *c : {&udp, &tcp}) {
      rtc_transport_t *t = transport_create(c);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(transport_is_proxy(t), 0) << c->name;
      transport_destroy(t);
    }
    EXPECT_EQ(transport_is_proxy(nullptr), 0);
  });
  close(pfd);
}

TEST(TransportOps, DescriptorSendStartsAtTheBufferAndSkipsTheStatus) {
  rtc_test::LogCapture log(RTC_LOG_ERROR);
  TestQueue q("trans_ops");
  Owner o;
  kosu_sk_addr_t peer;
  int pfd = bound_socket(SOCK_DGRAM, "127.0.0.1", &peer);
  transport_config_t cfg = config("ops-desc", kSockUdp, &o, &peer);
  // Asks for 4 bytes in front of an ordinary message. The descriptor send is expected to ignore
  // them and start at the first byte of the buffer.
  cfg.res_header_size = 4;
  rtc_transport_t *t = nullptr;
  q.run([&] { t = transport_create(&cfg); });
  ASSERT_NE(t, nullptr);
  const wev_data_desc_t desc = {1, 77, &TestMsg_struct_type, "TestMsg"};
  Bytes body(3, 0x5a);
  TestMsg m{};
  m.a = 0x01020304;
  // The messages are not passed to kosu_fini_typed_obj, so the vectors remain the owners of these
  // bytes.
  kosu_dynamic_array_init_with(&m.b, body.data(), 3);
  // Two sizes around the limit: 12 + 1460 = 1472 is refused and 12 + 1459 = 1471 is sent.
  Bytes big_body(1472 - 12, 0x5a), less_body(1471 - 12, 0x5a);
  TestMsg big{}, less{};
  kosu_dynamic_array_init_with(&big.b, big_body.data(), static_cast<uint16_t>(big_body.size()));
  kosu_dynamic_array_init_with(&less.b, less_body.data(), static_cast<uint16_t>(less_body.size()));
  q.run([&] {
    // Marks the front of the send buffer. If the envelope began after the reserved bytes, the mark
    // would show up in the datagram compared below.
    memcpy(t->m_data_buf, "HDR!", 4);
    // The status a typed send checks, the descriptor send does not.
    t->m_status = TRANS_INIT;
    // In TRANS_INIT the typed send refuses the very message that the descriptor send accepts next,
    // so the status is what makes the difference.
    EXPECT_EQ(transport_send_typed_data(t, &peer, 1, 77, &TestMsg_struct_type, &m, 0), -1);
    // The result is the envelope's length, 12 + 3.
    EXPECT_EQ(transport_send_desc_req(t, &peer, &desc, &m, 0), 15);
    // The whole buffer is the envelope's: no reserved front bytes.
    EXPECT_EQ(transport_send_desc_req(t, &peer, &desc, &big, 0), -1);
    EXPECT_TRUE(log.Has("[ops-desc] marshal failed, len=")) << log.All();
    EXPECT_EQ(transport_send_desc_req(t, &peer, &desc, &less, 0), 1471);
    EXPECT_EQ(transport_send_desc_req(nullptr, &peer, &desc, &m, 0), -1);
    EXPECT_EQ(transport_send_desc_req(t, &peer, nullptr, &m, 0), -1);
  });
  EXPECT_EQ(recv_bytes(pfd), wire_of(1, 77, 0x01020304, 3));
  // This is the second datagram to arrive, so the refused 1472-byte message put nothing on the
  // wire in between. less left a at 0.
  EXPECT_EQ(recv_bytes(pfd), wire_of(1, 77, 0, less_body.size()));
  q.run([&] { transport_destroy(t); });
  close(pfd);
}

TEST(TransportOps, ReliableUdpCallsRefusedOnOtherKinds) {
  rtc_test::LogCapture log(RTC_LOG_ERROR);
  TestQueue q("trans_ops");
  Owner o;
  kosu_sk_addr_t peer;
  int pfd = bound_socket(SOCK_DGRAM, "127.0.0.1", &peer);
  transport_config_t udp = config("ops-udp", kSockUdp, &o, &peer);
  transport_config_t tcp = config("ops-tcp", kSockTcp, &o, nullptr);
  q.run([&] {
    for (transport_config_t *c : {&udp, &tcp}) {
      SCOPED_TRACE(c->name);
      rtc_transport_t *t = transport_create(c);
      ASSERT_NE(t, nullptr);
      // The meta data call and the bit rate call log the same text, so the log has to be emptied
      // before each or one could pass for the other.
      log.Clear();
      uint8_t ed[] = {1, 2, 3};
      EXPECT_EQ(transport_connect_with_early_data(t, &peer, ed, sizeof(ed)), -1);
      EXPECT_TRUE(log.Has("Not support early data"));
      log.Clear();
      kosu_dynamic_array_t meta;
      // This leaves the bytes marked as owned, as MetaDataTravelsWithStreams relies on. They are
      // on the stack here, so the refusal must not take them over or release them.
      kosu_dynamic_array_init_with(&meta, ed, sizeof(ed));
      EXPECT_EQ(transport_set_meta_data(t, &meta), -1);
      EXPECT_TRUE(log.Has("Can't set for no bex transport!"));
      EXPECT_EQ(meta.values, ed) << "the caller keeps bytes that were refused";
      log.Clear();
      transport_set_bitrate(t, 1, 2, 3);
      EXPECT_TRUE(log.Has("Can't set for no bex transport!"));
      transport_destroy(t);
    }
    log.Clear();
    EXPECT_EQ(transport_set_meta_data(nullptr, nullptr), -1);
    transport_set_bitrate(nullptr, 1, 2, 3);
    EXPECT_EQ(transport_connect_with_early_data(nullptr, &peer, nullptr, 0), -1);
    EXPECT_FALSE(log.Has("bex transport")) << "no transport: refused silently";
  });
  close(pfd);
}

// The first handshake packet arriving at fd, parsed.
struct Hello {
  // Stays false when no packet came or it could not be parsed, so a test on syn covers those cases
  // as well.
  bool syn = false;
  Bytes early;
};
Hello read_hello(int fd) {
  Hello h;
  Bytes d = recv_bytes(fd);
  initial_packet_t *p = init_pkt_create(0, 0, 0);
  // Despite its name this call reads: it fills p from the received bytes and returns 0 on success.
  if (p && !d.empty() && init_pkt_serialize_from(p, d.data(), d.size()) == 0) {
    h.syn = init_pkt_is_syn_packet(p);
    const uint8_t *e = static_cast<const uint8_t *>(p->early_data_.values);
    // Copied out before p is destroyed, because the early data belongs to the packet.
    if (e) h.early.assign(e, e + p->early_data_.count);
  }
  init_pkt_destroy(p);
  return h;
}

TEST(TransportOps, EarlyDataRidesInTheHelloAndIsNeverShortCut) {
  TestQueue q("trans_ops");
  Owner o;
  kosu_sk_addr_t s1, s2;
  int f1 = bound_socket(SOCK_DGRAM, "127.0.0.1", &s1);
  int f2 = bound_socket(SOCK_DGRAM, "127.0.0.1", &s2);
  transport_config_t cfg = config("ops-bex", kSockBex, &o, nullptr);
  rtc_transport_t *t = nullptr;
  q.run([&] {
    t = transport_create(&cfg);
    ASSERT_NE(t, nullptr);
    uint8_t ed[] = {'e', 'a', 'r', 'l', 'y'};
    // Taken before the call, so that m_last_conn can be shown to come from this connect.
    const kosu_ts_t before = kosu_time_ms();
    EXPECT_EQ(transport_connect_with_early_data(t, &s1, ed, sizeof(ed)), 0);
    EXPECT_EQ(t->m_status, TRANS_CONNECTING);
    EXPECT_TRUE(netc_is_same_address(&t->m_dstaddr, &s1));
    EXPECT_GE(t->m_last_conn, before);
    memset(ed, 0, sizeof(ed));  // copied: the caller's buffer is its own again
    // A plain connect while one is under way keeps the destination ...
    EXPECT_EQ(transport_connect_addr(t, &s2), 0);
    EXPECT_TRUE(netc_is_same_address(&t->m_dstaddr, &s1));
  });
  // Read outside q.run: recv can block for up to 20 seconds, and the queue has to stay free
  // meanwhile.
  Hello h1 = read_hello(f1);
  EXPECT_TRUE(h1.syn);
  EXPECT_EQ(h1.early, (Bytes{'e', 'a', 'r', 'l', 'y'}));
  q.run([&] {
    // ... the early-data connect starts over towards the new one.
    uint8_t ed2[] = {'t', 'w', 'o'};
    EXPECT_EQ(transport_connect_with_early_data(t, &s2, ed2, sizeof(ed2)), 0);
    EXPECT_TRUE(netc_is_same_address(&t->m_dstaddr, &s2));
    EXPECT_TRUE(netc_is_same_address(transport_get_dst_addr(t), &s2));
    kosu_sk_addr_t none;
    memset(&none, 0, sizeof(none));
    // A zeroed address has no family, so the connect cannot start. By then the attempt towards s2
    // has been given up as well, which is why the status falls back to TRANS_INIT.
    EXPECT_EQ(transport_connect_with_early_data(t, &none, ed2, sizeof(ed2)), -1);
    EXPECT_EQ(t->m_status, TRANS_INIT) << "a failed start leaves the transport idle";
    transport_destroy(t);
  });
  // The transport is gone by now. The packet to s2 had to leave during the connect call itself,
  // since the failed start and the destroy followed in the same run.
  Hello h2 = read_hello(f2);
  EXPECT_TRUE(h2.syn);
  EXPECT_EQ(h2.early, (Bytes{'t', 'w', 'o'}));
  close(f1);
  close(f2);
}

TEST(NetBexClient, ConnectToTheStoredOrANewDestination) {
  rtc_test::LogCapture log(RTC_LOG_ERROR);
  TestQueue q("net_bex");
  kosu_sk_addr_t s1, s2;
  int f1 = bound_socket(SOCK_DGRAM, "127.0.0.1", &s1);
  int f2 = bound_socket(SOCK_DGRAM, "127.0.0.1", &s2);
  bex_client_t *c = nullptr;
  q.run([&] {
    EXPECT_FALSE(net_bex_is_connected(nullptr));
    EXPECT_EQ(net_bex_connect(nullptr), -1);
    bex_client_cfg_t cfg;
    // The name is the one thing set: the client works without a context or callbacks.
    memset(&cfg, 0, sizeof(cfg));
    cfg.name = "nb";
    c = net_bex_create(&cfg);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->status_, BEX_CLIENT_INIT);
    // The stored address is still all zero, and the call fails without opening a connection.
    EXPECT_EQ(net_bex_connect(c), -1) << "nothing stored to connect to";
    EXPECT_TRUE(log.Has("Invalid addr"));
    EXPECT_EQ(net_bex_connect_addr(c, &s1), 0);
    EXPECT_EQ(c->status_, BEX_CLIENT_CONNECTING);
    EXPECT_FALSE(net_bex_is_connected(c));
    EXPECT_TRUE(netc_is_same_address(&c->base.m_dst_addr, &s1));
    EXPECT_GE(c->base.m_sk, 0);
  });
  EXPECT_TRUE(read_hello(f1).syn);
  q.run([&] {
    // Unlike transport_connect_addr, the client's own call does not keep a connect that is under
    // way: it starts again towards the new address.
    EXPECT_EQ(net_bex_connect_addr(c, &s2), 0);
    EXPECT_TRUE(netc_is_same_address(&c->base.m_dst_addr, &s2));
  });
  EXPECT_TRUE(read_hello(f2).syn);
  q.run([&] {
    // Starts over as well, this time with the address that the call before it stored, so another
    // hello is expected at f2.
    EXPECT_EQ(net_bex_connect(c), 0) << "again to the stored destination";
    EXPECT_EQ(c->status_, BEX_CLIENT_CONNECTING);
  });
  EXPECT_TRUE(read_hello(f2).syn);
  q.run([&] { net_bex_destroy(c); });
  close(f1);
  close(f2);
}

// The test network's reliable-UDP server on a loopback address of the test's own.
class BexServer : public ::testing::Test {
 protected:
  // With the offset of 10 the reliable-UDP address built by server() has port 9125.
  static constexpr uint16_t kRtmPort = 9135;  // the reliable-UDP server listens 10 below
  void SetUp() override {
    static const char *const names[] = {"SessionAcceptedReportsConnected",
                                        "BitRatesReachTheConnection", "MetaDataTravelsWithStreams"};
    const char *me = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    int host = 100;
    for (int i = 0; i < static_cast<int>(sizeof(names) / sizeof(names[0])); i++)
      if (strcmp(me, names[i]) == 0) host = i + 1;
    snprintf(addr_, sizeof(addr_), "127.0.27.%d", host);
    testnet_options_t opt;
    testnet_options_default(&opt);
    snprintf(opt.bind, sizeof(opt.bind), "%s", addr_);
    opt.ap_port = opt.report_port = 0;
    opt.control = 0;
    opt.rtm_port = kRtmPort;
    opt.edge_port = 0;
    opt.time_limit_ms = 60000;
    char err[128];
    srv_ = testnet_server_create(&opt, err, sizeof(err));
    // A fatal failure here skips the test body, but TearDown still runs, so TearDown has to cope
    // with a missing server and a thread that was not started.
    ASSERT_NE(srv_, nullptr) << err;
    // testnet_server_run keeps its thread busy until TearDown calls testnet_server_stop.
    th_ = std::thread([this] { testnet_server_run(srv_); });
  }
  void TearDown() override {
    // The order matters: stop makes the run return, join waits for that, and only then may the
    // server be destroyed, because the thread uses it until it ends.
    if (srv_) testnet_server_stop(srv_);
    if (th_.joinable()) th_.join();
    testnet_server_destroy(srv_);
  }
  kosu_sk_addr_t server() const { return v4(addr_, kRtmPort - 10); }
  // A reliable-UDP transport of factory sf connecting to the server; waits for the session.
  rtc_transport_t *open(const TestQueue &q, Owner *o, int32_t sf) {
    // cfg and the address are locals used by reference inside the run. The Owner is stored as the
    // context, so the caller must keep it alive as long as the transport.
    transport_config_t cfg = config("ops-bex", kSockBex, o, nullptr);
    cfg.sf_type = sf;
    rtc_transport_t *t = nullptr;
    const kosu_sk_addr_t to = server();
    q.run([&] {
      t = transport_create(&cfg);
      if (t) {
        EXPECT_EQ(transport_connect_addr(t, &to), 0);
      }
    });
    if (t) {
      // Waits outside q.run, because the connect report arrives on the queue and could not get
      // through while a run holds it.
      EXPECT_TRUE(o->wait_connects(1));
    }
    return t;
  }
  static bex_client_t *client(rtc_transport_t *t) {
    // The cast is valid for transports of kind kSockBex, which is the kind open creates; m_client
    // of another kind must not be passed through here.
    return reinterpret_cast<bex_client_t *>(t->m_client);
  }

  char addr_[16] = "";
  testnet_server_t *srv_ = nullptr;
  std::thread th_;
};

TEST_F(BexServer, SessionAcceptedReportsConnected) {
  TestQueue q("net_bex");
  Owner o;
  rtc_transport_t *t = open(q, &o, kStreamFactoryDefault);
  ASSERT_NE(t, nullptr);
  q.run([&] {
    // One single report with the value 1: no failure before it and no repeated success.
    EXPECT_EQ(o.connects, (std::vector<int>{1}));
    EXPECT_TRUE(net_bex_is_connected(client(t)));
    EXPECT_TRUE(transport_is_connected(t));
    transport_disconnect(t);
    EXPECT_FALSE(net_bex_is_connected(client(t)));
    transport_destroy(t);
  });
}

// What the connection's send algorithm was handed.
struct Rates {
  // Counts the calls of record_app alone; record_pad just stores its values.
  int calls = 0;
  bandwidth_t app_min = 0, app_max = 0, pad_min = 0, pad_max = 0;
};
// A global, because the two recorders are plain function pointers and their signature has no room
// for a context.
Rates g_rates;
void record_app(sab_t *, bandwidth_t lo, bandwidth_t hi) {
  g_rates.calls++;
  g_rates.app_min = lo;
  g_rates.app_max = hi;
}
void record_pad(sab_t *, bandwidth_t lo, bandwidth_t hi) {
  g_rates.pad_min = lo;
  g_rates.pad_max = hi;
}

TEST_F(BexServer, BitRatesReachTheConnection) {
  rtc_test::LogCapture log(RTC_LOG_INFO);
  TestQueue q("net_bex");
  // Other tests may have left values here, so the counts below need a fresh start.
  g_rates = Rates();
  // Set before any session: kept, and the log says so.
  Owner idle;
  transport_config_t cfg = config("ops-idle", kSockBex, &idle, nullptr);
  cfg.sf_type = kStreamFactoryMedia;
  q.run([&] {
    rtc_transport_t *t = transport_create(&cfg);
    ASSERT_NE(t, nullptr);
    // The arguments are start, minimum and maximum, in that order, as the three fields checked
    // below show. They are stored in the client until there is a session to give them to.
    transport_set_bitrate(t, 500000, 100000, 2000000);
    EXPECT_TRUE(log.Has("Set bwe params: session is not create now"));
    EXPECT_EQ(client(t)->bwe_start_bps_, 500000);
    EXPECT_EQ(client(t)->bwe_min_bps_, 100000);
    EXPECT_EQ(client(t)->bwe_max_bps_, 2000000);
    transport_destroy(t);
  });

  Owner o;
  rtc_transport_t *t = open(q, &o, kStreamFactoryDefault);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(client(t)->session_, nullptr);
  q.run([&] {
    // The test network's server completes no media-factory handshake: the accepted session's
    // client is read as one from here on.
    client(t)->sf_type = kStreamFactoryMedia;
    connection_t *conn = session_connection(client(t)->session_);
    ASSERT_NE(conn, nullptr);
    ASSERT_NE(conn->send_algorithm_, nullptr);
    // Replaces two entries of the live send algorithm, so what transport_set_bitrate hands down
    // can be seen without measuring traffic.
    conn->send_algorithm_->base.set_application_params = record_app;
    conn->send_algorithm_->base.set_padding_limits = record_pad;
    log.Clear();
    transport_set_bitrate(t, 300000, 64000, 900000);
    EXPECT_TRUE(log.Has("Set bwe params: session had created"));
    EXPECT_EQ(g_rates.calls, 1);
    // The minimum and maximum reach both entries. The start rate of 300000 is in neither of them.
    EXPECT_EQ(g_rates.app_min, 64000);
    EXPECT_EQ(g_rates.app_max, 900000);
    EXPECT_EQ(g_rates.pad_min, 64000);
    EXPECT_EQ(g_rates.pad_max, 900000);
    transport_destroy(t);
  });

  // The default factory carries no bit rates to its connection.
  Owner d;
  // A new session has its own send algorithm, so the recorder has to be put in again.
  t = open(q, &d, kStreamFactoryDefault);
  ASSERT_NE(t, nullptr);
  q.run([&] {
    connection_t *conn = session_connection(client(t)->session_);
    ASSERT_NE(conn, nullptr);
    ASSERT_NE(conn->send_algorithm_, nullptr);
    conn->send_algorithm_->base.set_application_params = record_app;
    transport_set_bitrate(t, 1, 2, 3);
    // Still the 1 from the media session above: g_rates is not reset in between, so any call
    // through the default factory would have made it 2.
    EXPECT_EQ(g_rates.calls, 1);
    EXPECT_EQ(client(t)->bwe_max_bps_, 3) << "stored all the same";
    transport_destroy(t);
  });
}

TEST_F(BexServer, MetaDataTravelsWithStreams) {
  rtc_test::LogCapture log(RTC_LOG_INFO);
  TestQueue q("net_bex");
  Owner o;
  rtc_transport_t *t = open(q, &o, kStreamFactoryDefault);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(client(t)->session_, nullptr);
  q.run([&] {
    bex_client_t *c = client(t);
    c->sf_type = kStreamFactoryMedia;  // as in BitRatesReachTheConnection
    // This goes to the client directly, since the client makes its own check for null and logs it.
    EXPECT_EQ(net_bex_set_meta_data(c, nullptr), -1);
    EXPECT_TRUE(log.Has("[bex] Check params error"));
    // Owned bytes are taken over ...
    kosu_dynamic_array_t meta;
    // Allocated with kosu_malloc because the client takes these bytes over and releases them
    // itself; the test does not free them.
    uint8_t *owned = static_cast<uint8_t *>(kosu_malloc(4));
    memcpy(owned, "cam1", 4);
    kosu_dynamic_array_init_with(&meta, owned, 4);
    EXPECT_EQ(transport_set_meta_data(t, &meta), 0);
    // The caller's array is emptied, so the bytes have one owner. The client holds the same
    // pointer, which shows that nothing was copied.
    EXPECT_EQ(meta.values, nullptr);
    EXPECT_EQ(meta.count, 0);
    EXPECT_EQ(c->meta_data_.values, owned);
    EXPECT_TRUE(log.Has("[bex][ops-bex] meta data len=4"));
    // ... lent ones copied, replacing the first.
    uint8_t lent[] = {'v', 'i', 'd'};
    kosu_dynamic_array_init_with(&meta, lent, sizeof(lent));
    // This is what tells the two cases apart: with allocated at 0 the client must copy, because
    // the bytes stay the caller's.
    meta.allocated = 0;
    EXPECT_EQ(transport_set_meta_data(t, &meta), 0);
    ASSERT_EQ(c->meta_data_.count, 3);
    EXPECT_NE(c->meta_data_.values, static_cast<void *>(lent));
    // Wiping the caller's bytes before the comparison proves that the client reads its own copy.
    memset(lent, 0, sizeof(lent));
    const uint8_t *kept = static_cast<const uint8_t *>(c->meta_data_.values);
    EXPECT_EQ(Bytes(kept, kept + 3), (Bytes{'v', 'i', 'd'}));
    // The stream of type 2 (audio) made by the first send carries it; the datagram one not.
    const uint8_t msg[] = {1, 2, 3, 4};
    // The first send on a stream type creates that stream, so the meta data had to be set before
    // this line. The destination may be null, since the session already has its peer.
    EXPECT_EQ(transport_send_data(t, nullptr, msg, sizeof(msg), kMediaAudioStream), 4);
    EXPECT_EQ(transport_send_data(t, nullptr, msg, sizeof(msg), kMediaDatagramStream), 4);
    // out_streams_ is indexed by the same stream type that was passed to the send.
    stream_base_t *audio = c->out_streams_[kMediaAudioStream].stream;
    stream_base_t *dgram = c->out_streams_[kMediaDatagramStream].stream;
    ASSERT_NE(audio, nullptr);
    ASSERT_NE(dgram, nullptr);
    const uint8_t *am = static_cast<const uint8_t *>(audio->meta_.values);
    ASSERT_EQ(audio->meta_.count, 3);
    EXPECT_EQ(Bytes(am, am + 3), (Bytes{'v', 'i', 'd'}));
    // The datagram stream was created after the meta data was set, just like the audio one, so the
    // difference comes from its type and not from timing.
    EXPECT_EQ(dgram->meta_.count, 0);
    transport_destroy(t);
  });
}

}  // namespace
