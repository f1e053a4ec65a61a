// Transports over loopback: UDP datagrams both ways, TCP connect, keep-alive and
// idle close, a stream cut at every byte, framing errors that reconnect, peer close
// and reset reaching the owner, status transitions and the transport list.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kosu_marshalling.h"
#include "net_tcp.h"
#include "net_udp.h"
#include "netc.h"
#include "tests/kosu/test_socket_util.h"
#include "tests/rtc/test_log_capture.h"
#include "trans_stream_buffer.h"
#include "tests/transport/test_msg.h"
#include "transport.h"
#include "transport_mgr.h"

namespace {

using Bytes = std::vector<uint8_t>;
using nettest::TestQueue;
using nettest::Waiter;

using transport_test::TestMsg;
using transport_test::TestMsg_struct_type;

// A message with a borrowed body of n bytes: its envelope is 12 + n bytes.
struct Msg {
  // Declared before m so that it exists when the constructor stores its address in m.b.values. The
  // Msg must therefore outlive each send that uses m, and a copied Msg would still point at the
  // source's vector.
  Bytes body;
  TestMsg m{};
  explicit Msg(size_t n, uint32_t a = 0x01020304) : body(n, 0x5a) {
    m.a = a;
    m.b.values = body.empty() ? nullptr : body.data();
    // The count field is 16 bits wide, so n has to stay at or below 65535 for the count to match
    // the body.
    m.b.count = static_cast<uint16_t>(n);
  }
  // Builds the expected envelope by hand, without the marshaller, so that the two can be checked
  // against each other. Fields are little-endian: total length, st, uri, the default a, the body
  // count, then the body.
  Bytes wire(uint16_t st, uint16_t uri) const {
    Bytes w = {0,
               0,
               static_cast<uint8_t>(st),
               static_cast<uint8_t>(st >> 8),
               static_cast<uint8_t>(uri),
               static_cast<uint8_t>(uri >> 8),
               4,
               3,
               2,
               1,
               static_cast<uint8_t>(body.size()),
               static_cast<uint8_t>(body.size() >> 8)};
    w.insert(w.end(), body.begin(), body.end());
    // The length is filled in last because it counts the whole envelope, its own two bytes
    // included: a 3-byte body gives 12 + 3 = 15, written as 0f 00.
    w[0] = static_cast<uint8_t>(w.size());
    w[1] = static_cast<uint8_t>(w.size() >> 8);
    return w;
  }
};

// Here body counts the a field (4 bytes) and the count (2 bytes) too, so env(20, 'r') holds 14
// borrowed bytes and is 26 bytes long. Anything up to 6 gives the 12-byte minimum. fill becomes
// the uri, which tells envelopes apart; the body bytes stay 0x5a.
Bytes env(size_t body, uint8_t fill) {
  Msg m(body > 6 ? body - 6 : 0, fill);
  return m.wire(1, fill);
}

kosu_sk_addr_t loopback(uint16_t port) {
  kosu_sk_addr_t a;
  memset(&a, 0, sizeof(a));
  EXPECT_EQ(kosu_ip_sk_addr_from_string(&a, "127.0.0.1", port), 16);
  return a;
}

// Returns a socket the caller must close, and stores in *bound the address that the transports
// under test then use as their destination.
int plain_socket(int type, kosu_sk_addr_t *bound) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  // Port 0 lets the kernel pick a free port, so tests do not collide; getsockname below reads back
  // the one chosen.
  kosu_sk_addr_t a = loopback(0);
  EXPECT_EQ(bind(fd, &a.sa, sizeof(a.in)), 0);
  socklen_t len = sizeof(*bound);
  EXPECT_EQ(getsockname(fd, &bound->sa, &len), 0);
  // A receive that gets nothing fails after 20 s instead of hanging the test run.
  struct timeval tv = {20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// What a transport's owner has heard, filled on the queue thread.
struct Owner {
  // Guards the lists below: callbacks change them inside w.update on the queue thread, and the
  // test thread waits for them through w.wait.
  Waiter w;
  std::vector<Bytes> data;
  // Runs parallel to data: both grow in the same update, so from[i] is the sender of data[i].
  std::vector<kosu_sk_addr_t> from;
  std::vector<int> connects;
  std::vector<TransportErrorType> errors;
  size_t read_bytes = 0;         // bytes the TCP client has read (through the packet check)
  bool destroy_on_data = false;  // the owner drops its transport from the callback
  bool destroyed = false;

  // Works because config() stores the Owner as the transport's context.
  static Owner *of(rtc_transport_t *t) { return static_cast<Owner *>(t->m_context); }
  // Copies the bytes and the address, so the test thread can compare them after the callback has
  // returned.
  static void on_data(rtc_transport_t *t, void *d, size_t len, const kosu_sk_addr_t *from) {
    Owner *o = of(t);
    const uint8_t *p = static_cast<const uint8_t *>(d);
    o->w.update([&] {
      o->data.emplace_back(p, p + len);
      o->from.push_back(*from);
    });
    if (o->destroy_on_data) {
      // Comes after the envelope is recorded and outside the update. From here on t must not be
      // touched; o was fetched earlier and belongs to the test, so it is still valid.
      transport_destroy(t);
      o->w.update([&] { o->destroyed = true; });
    }
  }
  static void on_error(rtc_transport_t *t, TransportErrorType e) {
    // Checked inside the callback, on the queue thread, because a reconnect could change the
    // status before the test thread gets to look.
    EXPECT_EQ(t->m_status, TRANS_INIT) << "status is set before the owner hears";
    Owner *o = of(t);
    o->w.update([&] { o->errors.push_back(e); });
  }
  // c is nonzero when the link came up and 0 when it went down, so a drop followed by a reconnect
  // is recorded as 1, 0, 1.
  static void on_connect(rtc_transport_t *t, int c) {
    // Gone: not connected (a reconnect may already be under way).
    if (c)
      EXPECT_EQ(t->m_status, TRANS_CONNECTED);
    else
      EXPECT_NE(t->m_status, TRANS_CONNECTED);
    Owner *o = of(t);
    o->w.update([&] { o->connects.push_back(c); });
  }
  // Takes the mutex itself. A std::mutex is not recursive, so this must not be called by code that
  // already holds it.
  size_t ndata() {
    std::lock_guard<std::mutex> g(w.mutex());
    return data.size();
  }
  // Returns a copy, so the caller can compare the history without holding the lock.
  std::vector<int> conns() {
    std::lock_guard<std::mutex> g(w.mutex());
    return connects;
  }
};

// A null dst leaves the destination zeroed, and a UDP transport made that way stays in TRANS_INIT
// until it is given an address.
transport_config_t config(const char *name, SocketType st, Owner *o, const kosu_sk_addr_t *dst) {
  transport_config_t c;
  // Zero stands for the default in the size, cap and time-out fields, so each test sets only what
  // it is about.
  memset(&c, 0, sizeof(c));
  c.name = name;
  c.sock_type = st;
  c.context = o;
  c.callback = {Owner::on_data, Owner::on_error, Owner::on_connect, nullptr};
  if (dst) c.dst_addr = *dst;
  return c;
}

// The status changes on the queue thread, so it is read there. The answer is a snapshot: a later
// event may already have changed it when the caller looks.
TransportStatus status(const TestQueue &q, rtc_transport_t *t) {
  TransportStatus s = TRANS_INIT;
  q.run([&] { s = t->m_status; });
  return s;
}

// Tests call this before they end: their Owner is declared after the queue and so dies first,
// while a live transport could still call back into it.
void destroy(const TestQueue &q, rtc_transport_t *t) {
  q.run([&] { transport_destroy(t); });
}

// ---- UDP ----

TEST(TransportUdp, TypedMessageOutAndDatagramIn) {
  TestQueue q("trans_udp");
  Owner o;
  kosu_sk_addr_t peer;
  int pfd = plain_socket(SOCK_DGRAM, &peer);
  rtc_transport_t *t = nullptr;
  transport_config_t cfg = config("udp", kSockUdp, &o, &peer);
  q.run([&] { t = transport_create(&cfg); });
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(status(q, t), TRANS_CONNECTED) << "a destination opens the socket at once";
  EXPECT_EQ(t->m_data_buf_len, 1472u);

  Msg m(3);
  ssize_t sent = 0;
  q.run([&] {
    sent = transport_send_typed_data(t, &peer, 1, 0x1234, &TestMsg_struct_type, &m.m, 0);
  });
  // Length 15, st 1, uri 0x1234, a 0x01020304 and count 3, each with its low byte first, then the
  // three 0x5a body bytes.
  const Bytes want = {0x0f, 0x00, 0x01, 0x00, 0x34, 0x12, 0x04, 0x03,
                      0x02, 0x01, 0x03, 0x00, 0x5a, 0x5a, 0x5a};
  ASSERT_EQ(sent, 15);
  uint8_t buf[2048];
  kosu_sk_addr_t src;
  socklen_t slen = sizeof(src);
  ASSERT_EQ(recvfrom(pfd, buf, sizeof(buf), 0, &src.sa, &slen), 15);
  EXPECT_EQ(Bytes(buf, buf + 15), want);
  // Ties the wire() helper to the literal bytes above, since later tests take their expected bytes
  // from it alone.
  EXPECT_EQ(Bytes(want), m.wire(1, 0x1234));

  // And back to the port the datagram came from.
  Bytes reply = env(20, 'r');
  ASSERT_EQ(sendto(pfd, reply.data(), reply.size(), 0, &src.sa, slen),
            static_cast<ssize_t>(reply.size()));
  ASSERT_TRUE(o.w.wait([&] { return o.data.size() == 1; }));
  EXPECT_EQ(o.data[0], reply);
  EXPECT_TRUE(netc_is_same_address(&o.from[0], &peer));
  wev_header_t hdr;
  EXPECT_EQ(netc_check_envelope(o.data[0].data(), o.data[0].size(), &hdr, nullptr),
            NETC_ENVELOPE_OK);
  // The port the transport reports for itself must be the one the peer saw as the sender. ntohs
  // brings the peer's copy to host order for the comparison.
  EXPECT_EQ(netc_get_addr_port(transport_get_src_addr(t)), ntohs(src.in.sin_port));

  destroy(q, t);
  close(pfd);
}

TEST(TransportUdp, StatusTransitionsAndRefusedSends) {
  // Declared before the queue so that it is destroyed after it and is still there for whatever the
  // queue thread logs.
  rtc_test::LogCapture log;
  TestQueue q("trans_udp");
  Owner o;
  kosu_sk_addr_t peer;
  int pfd = plain_socket(SOCK_DGRAM, &peer);
  rtc_transport_t *t = nullptr;
  transport_config_t cfg = config("udp-late", kSockUdp, &o, nullptr);
  q.run([&] { t = transport_create(&cfg); });
  ASSERT_NE(t, nullptr);
  Msg m(1);
  q.run([&] {
    EXPECT_EQ(t->m_status, TRANS_INIT);
    EXPECT_EQ(transport_send_typed_data(t, &peer, 1, 1, &TestMsg_struct_type, &m.m, 0), -1);
    EXPECT_TRUE(log.Has("[udp-late] have not connected"));
    EXPECT_EQ(transport_connect(t), -1) << "no destination stored";
    // Also stores the address, which is why the plain transport_connect further down succeeds
    // where the one just above fails.
    EXPECT_EQ(transport_connect_addr(t, &peer), 0);
    EXPECT_EQ(t->m_status, TRANS_CONNECTED);
    // Addresses reach logs and the log-form strings masked only.
    EXPECT_STREQ(transport_get_dst_str(t), "127.***.1");
    EXPECT_TRUE(log.Has("[udp-late] connect 127.***.1:")) << log.All();
    EXPECT_FALSE(log.Has("127.0.0.1")) << log.All();
    EXPECT_GT(transport_send_typed_data(t, &peer, 1, 1, &TestMsg_struct_type, &m.m, 0), 0);
    EXPECT_EQ(transport_send_data(t, nullptr, reinterpret_cast<const uint8_t *>("x"), 1, 0), -1)
        << "UDP needs a destination per send";
    transport_disconnect(t);
    EXPECT_EQ(t->m_status, TRANS_DISCONNECTED);
    EXPECT_EQ(transport_send_typed_data(t, &peer, 1, 1, &TestMsg_struct_type, &m.m, 0), -1);
    // The first disconnect may have logged the line searched for below, so the log is emptied to
    // make its absence meaningful.
    log.Clear();
    transport_disconnect(t);
    EXPECT_FALSE(log.Has("disconnect with")) << "a second disconnect does nothing";
    EXPECT_EQ(transport_connect(t), 0) << "reopens for the stored destination";
    EXPECT_EQ(t->m_status, TRANS_CONNECTED);
  });
  destroy(q, t);
  close(pfd);
}

TEST(TransportUdp, SocketErrorReachesOwner) {
  TestQueue q("trans_udp");
  Owner o;
  kosu_sk_addr_t peer;
  int pfd = plain_socket(SOCK_DGRAM, &peer);
  transport_config_t cfg = config("udp-err", kSockUdp, &o, &peer);
  rtc_transport_t *t = nullptr;
  q.run([&] {
    t = transport_create(&cfg);
    // Inside a lambda an ASSERT leaves only the lambda, not the test; it still keeps the lines
    // below from using a null transport.
    ASSERT_NE(t, nullptr);
    udp_client_t *client = reinterpret_cast<udp_client_t *>(t->m_client);
    // Saved now because the error event sets m_sk to -1, and the test still needs the descriptor
    // to close it.
    kosu_fd_t fd = client->base.m_sk;
    uintptr_t argv[1] = {reinterpret_cast<uintptr_t>(client)};
    // The queue's callback as the runtime calls it: writable is not an error.
    net_udp_on_event(fd, KOSU_FD_EV_WRITABLE, 1, argv);
    EXPECT_EQ(t->m_status, TRANS_CONNECTED);
    // A negative event carries the errno. The client must drop the descriptor without closing it,
    // go back to TRANS_INIT and tell the owner once.
    net_udp_on_event(fd, -ECONNREFUSED, 1, argv);
    EXPECT_EQ(t->m_status, TRANS_INIT);
    EXPECT_EQ(client->base.m_sk, -1) << "the runtime closes it after a negative event";
    kosu_close(fd);  // what the runtime would have done
    EXPECT_EQ(transport_connect(t), 0) << "the owner reopens";
    EXPECT_EQ(t->m_status, TRANS_CONNECTED);
    EXPECT_GE(client->base.m_sk, 0);
  });
  {
    std::lock_guard<std::mutex> g(o.w.mutex());
    ASSERT_EQ(o.errors.size(), 1u);
    EXPECT_EQ(o.errors[0], kSocketError);
  }
  destroy(q, t);
  close(pfd);
}

TEST(TransportUdp, SendBufferSizeAndLimit) {
  TestQueue q("trans_udp");
  Owner o;
  kosu_sk_addr_t peer;
  int pfd = plain_socket(SOCK_DGRAM, &peer);
  struct Case {
    // Requests below 1472 are raised to it, 1473 and 32768 are kept as asked, and 40000 is cut to
    // the upper limit of 33792.
    uint32_t asked, got;
  } cases[] = {{0, 1472}, {1000, 1472}, {1473, 1473}, {32768, 32768}, {40000, 33792}};
  for (const Case &c : cases) {
    transport_config_t cfg = config("udp-size", kSockUdp, &o, &peer);
    cfg.max_packet_size = c.asked;
    rtc_transport_t *t = nullptr;
    q.run([&] { t = transport_create(&cfg); });
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->m_data_buf_len, c.got) << c.asked;
    destroy(q, t);
  }
  // A reserved front larger than the buffer is refused at creation.
  transport_config_t bad = config("udp-res", kSockUdp, &o, &peer);
  // Equal to the default buffer length, which is already too much: not one byte would be left for
  // an envelope.
  bad.res_header_size = 1472;
  // Starts as a non-null dummy so that the null seen below can only come from transport_create.
  rtc_transport_t *t = reinterpret_cast<rtc_transport_t *>(1);
  q.run([&] { t = transport_create(&bad); });
  EXPECT_EQ(t, nullptr);

  transport_config_t cfg = config("udp-limit", kSockUdp, &o, &peer);
  q.run([&] { t = transport_create(&cfg); });
  ASSERT_NE(t, nullptr);
  // With 12 bytes around the body these make envelopes of 1472 and 1471 bytes, either side of the
  // limit: the envelope must be shorter than the buffer.
  Msg exact(1472 - 12), less(1471 - 12);
  q.run([&] {
    EXPECT_EQ(transport_send_typed_data(t, &peer, 1, 2, &TestMsg_struct_type, &exact.m, 0), -1)
        << "an envelope filling the whole buffer is refused";
    EXPECT_EQ(transport_send_typed_data(t, &peer, 1, 2, &TestMsg_struct_type, &less.m, 0), 1471);
  });
  static uint8_t buf[4096];
  // The refused envelope was tried first, so reading 1471 here also shows that nothing of it
  // reached the wire.
  EXPECT_EQ(recv(pfd, buf, sizeof(buf), 0), 1471);
  destroy(q, t);

  // Reserved front bytes go out ahead of the envelope.
  transport_config_t res = config("udp-res", kSockUdp, &o, &peer);
  res.res_header_size = 4;
  q.run([&] { t = transport_create(&res); });
  ASSERT_NE(t, nullptr);
  Msg small(2);
  q.run([&] {
    // The caller fills the reserved front of the send buffer itself; the send writes the envelope
    // behind it and returns the sum, 4 + 12 + 2 = 18.
    memcpy(t->m_data_buf, "HDR!", 4);
    EXPECT_EQ(transport_send_typed_data(t, &peer, 1, 3, &TestMsg_struct_type, &small.m, 0), 18);
  });
  ASSERT_EQ(recv(pfd, buf, sizeof(buf), 0), 18);
  Bytes got(buf, buf + 18), want = small.wire(1, 3);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), (Bytes{'H', 'D', 'R', '!'}));
  // The envelope's own length field says 14: the reserved bytes are not counted in it.
  EXPECT_EQ(Bytes(got.begin() + 4, got.end()), want);
  destroy(q, t);
  close(pfd);
}

// ---- TCP ----

// A plain listener; accept() is bounded by the receive time-out.
struct Listener {
  int fd;
  // Filled in by plain_socket while fd, the member before it, is being initialised. An initialiser
  // on addr would run afterwards and wipe the chosen port.
  kosu_sk_addr_t addr;
  Listener() : fd(plain_socket(SOCK_STREAM, &addr)) { EXPECT_EQ(listen(fd, 8), 0); }
  ~Listener() { close(fd); }
  // The caller owns the returned descriptor. On a time-out it is -1 and the test is marked as
  // failed, but it runs on.
  int accept_one() {
    int c = accept(fd, nullptr, nullptr);
    EXPECT_GE(c, 0);
    int one = 1;
    // Without this the kernel may hold back small segments, which would slow the tests that send a
    // stream in pieces.
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    struct timeval tv = {20, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return c;
  }
};

// Sends the half-open range from..to and expects a single send to take all of it. The ASSERT needs
// a void function and ends only this helper.
void send_all(int fd, const Bytes &b, size_t from, size_t to) {
  ASSERT_EQ(send(fd, b.data() + from, to - from, 0), static_cast<ssize_t>(to - from));
}

ssize_t count_reads(tcp_client_t *client, const void *, size_t len) {
  // Two steps lead to the Owner: the client's context is the transport, and the transport's
  // context is the Owner.
  Owner *o = Owner::of(static_cast<rtc_transport_t *>(client->m_context));
  o->w.update([&] { o->read_bytes += len; });
  return static_cast<ssize_t>(len);
}

struct TcpLink {
  const TestQueue &q;
  Owner o;
  Listener l;
  rtc_transport_t *t = nullptr;
  int srv = -1;

  // Returns once the owner has heard of the connection, so tests start from a connected link with
  // exactly one entry in connects.
  TcpLink(const TestQueue &queue, bool slice, bool keep_alive = false, uint32_t timeout = 0,
          uint32_t cap = 0)
      : q(queue) {
    transport_config_t cfg = config("rtm", kSockTcp, &o, &l.addr);
    cfg.is_handle_slice = slice;
    cfg.stream_cap = cap;
    cfg.is_keep_alive = keep_alive;
    cfg.conn_timeout = timeout;
    cfg.max_packet_size = 32768;
    q.run([&] {
      t = transport_create(&cfg);
      ASSERT_NE(t, nullptr);
      // Checked in the same queue task as the creation, so the connect event cannot be handled in
      // between and move the status on.
      EXPECT_EQ(t->m_status, TRANS_CONNECTING);
    });
    srv = l.accept_one();
    EXPECT_TRUE(o.w.wait([&] { return o.connects.size() == 1; }));
    EXPECT_EQ(o.conns(), std::vector<int>{1});
  }
  // A test that has already given up one side must set t to null or srv to -1, or that side would
  // be released twice. The transport goes first, while the Owner it calls into still exists.
  ~TcpLink() {
    if (t) destroy(q, t);
    if (srv >= 0) close(srv);
  }
  // Must run before the server sends anything: read_bytes is compared with the running total sent,
  // and bytes read earlier would be missed.
  void count_client_reads() {
    q.run([&] { reinterpret_cast<tcp_client_t *>(t->m_client)->m_cb.on_chkpkt = count_reads; });
  }
};

TEST(TransportTcp, ConnectAndTypedMessageOnTheWire) {
  TestQueue q("trans_tcp");
  TcpLink link(q, true);
  EXPECT_EQ(status(q, link.t), TRANS_CONNECTED);
  Msg m(40);
  ssize_t sent = 0;
  q.run([&] {
    // A TCP transport takes a null destination because the connection already fixes the peer; the
    // UDP kind refuses one.
    sent = transport_send_typed_data(link.t, nullptr, 410, 9, &TestMsg_struct_type, &m.m, 0);
  });
  Bytes want = m.wire(410, 9);
  ASSERT_EQ(sent, static_cast<ssize_t>(want.size()));
  Bytes got(want.size());
  // TCP may hand over the 52 bytes in pieces, so MSG_WAITALL keeps reading until all have come.
  ASSERT_EQ(recv(link.srv, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, want);
}

TEST(TransportTcp, StreamCutAtEveryByteIsReassembled) {
  TestQueue q("trans_tcp");
  TcpLink link(q, true);
  link.count_client_reads();
  // These are 12, 17, 312 and 13 bytes long, 354 in all, so the cut falls inside each header and
  // body and on each boundary. 312 is 0x0138, a length that needs both of its bytes.
  const std::vector<Bytes> msgs = {env(6, 'a'), env(11, 'b'), env(306, 'c'), env(7, 'd')};
  Bytes stream;
  for (const Bytes &m : msgs) stream.insert(stream.end(), m.begin(), m.end());
  size_t sent = 0;
  for (size_t cut = 1; cut < stream.size(); cut++) {
    // Envelopes pile up over the rounds on one link, so each round checks only those that came
    // after this mark.
    size_t before = link.o.ndata();
    send_all(link.srv, stream, 0, cut);
    sent += cut;
    // The client has read the first part before the rest goes out.
    ASSERT_TRUE(link.o.w.wait([&] { return link.o.read_bytes == sent; })) << cut;
    send_all(link.srv, stream, cut, stream.size());
    sent += stream.size() - cut;
    ASSERT_TRUE(link.o.w.wait([&] { return link.o.data.size() == before + msgs.size(); })) << cut;
    std::lock_guard<std::mutex> g(link.o.w.mutex());
    for (size_t i = 0; i < msgs.size(); i++)
      ASSERT_EQ(link.o.data[before + i], msgs[i]) << "cut " << cut << " envelope " << i;
    EXPECT_TRUE(netc_is_same_address(&link.o.from[before], &link.l.addr));
  }
  EXPECT_EQ(link.o.conns(), std::vector<int>{1}) << "the link stayed up";
}

TEST(TransportTcp, WithoutSlicingChunksPassThrough) {
  TestQueue q("trans_tcp");
  TcpLink link(q, false);
  link.count_client_reads();
  // Not an envelope: with slicing on, the first two bytes would be read as length 0x0201 = 513 and
  // the rest awaited. Here the chunk must arrive as it is.
  Bytes raw = {1, 2, 3};
  send_all(link.srv, raw, 0, raw.size());
  ASSERT_TRUE(link.o.w.wait([&] { return link.o.data.size() == 1; }));
  EXPECT_EQ(link.o.data[0], raw);
}

TEST(TransportTcp, FramingErrorReconnectsTheLink) {
  struct Case {
    const char *what;
    // The first two bytes are the length, low byte first: 03 00 is 3, ff ff is 65535, and 01 90 is
    // 0x9001 = 36865, one more than the cap of 36864.
    Bytes bad;
    uint32_t cap;  // 0: the TCP kind's default
  } cases[] = {
      {"zero length", {0x00, 0x00, 0x01, 0x00}, 0},
      {"length below the header", {0x03, 0x00, 0x01}, 0},
      {"0xffff above the messaging cap", {0xff, 0xff, 0x00, 0x00, 0x01, 0x00}, 36864},
      {"one above the messaging cap", {0x01, 0x90, 0x00, 0x00, 0x01, 0x00}, 36864},
  };
  for (const Case &c : cases) {
    rtc_test::LogCapture log;
    TestQueue q("trans_tcp");
    TcpLink link(q, true, false, 0, c.cap);
    // A valid envelope goes ahead of the bad length and another one behind it: the first must
    // still be delivered, the second must be dropped with the old connection.
    Bytes good = env(10, 'g');
    Bytes stream = good;
    stream.insert(stream.end(), c.bad.begin(), c.bad.end());
    Bytes after = env(8, 'x');
    stream.insert(stream.end(), after.begin(), after.end());
    send_all(link.srv, stream, 0, stream.size());
    // The third entry does not depend on accept_one below: the kernel completes the handshake
    // while the connection waits in the listen backlog.
    ASSERT_TRUE(link.o.w.wait([&] { return link.o.connects.size() == 3; })) << c.what;
    EXPECT_EQ(link.o.conns(), (std::vector<int>{1, 0, 1})) << c.what;
    {
      std::lock_guard<std::mutex> g(link.o.w.mutex());
      ASSERT_EQ(link.o.data.size(), 1u) << c.what << ": nothing after the bad length";
      EXPECT_EQ(link.o.data[0], good);
    }
    EXPECT_TRUE(log.Has("slice data failed")) << c.what;
    EXPECT_TRUE(log.Has("[rtm] Stream buffer receive failed")) << c.what;
    uint8_t b;
    EXPECT_EQ(recv(link.srv, &b, 1, 0), 0) << c.what << ": the old connection is closed";
    close(link.srv);
    // The new connection works from its first byte.
    link.srv = link.l.accept_one();
    Bytes fresh = env(9, 'f');
    send_all(link.srv, fresh, 0, fresh.size());
    // The second envelope in total. Bytes left over from the old connection would be taken as its
    // length and spoil the framing.
    ASSERT_TRUE(link.o.w.wait([&] { return link.o.data.size() == 2; })) << c.what;
    EXPECT_EQ(link.o.data[1], fresh);
    EXPECT_EQ(status(q, link.t), TRANS_CONNECTED);
  }
}

TEST(TransportTcp, OwnerMayDestroyTransportFromOnData) {
  TestQueue q("trans_tcp");
  TcpLink link(q, true);
  // Set on the queue thread, which is also where on_data reads it.
  q.run([&] { link.o.destroy_on_data = true; });
  // Three envelopes, the third incomplete, in one read: delivery stops with the first.
  Bytes e = env(10, 'a');
  Bytes stream = e;
  stream.insert(stream.end(), e.begin(), e.end());
  stream.insert(stream.end(), e.begin(), e.begin() + 5);
  send_all(link.srv, stream, 0, stream.size());
  ASSERT_TRUE(link.o.w.wait([&] { return link.o.destroyed; }));
  // The callback has already destroyed the transport, so the link's destructor must not do it
  // again.
  link.t = nullptr;
  q.run([] {});  // let the queue finish the read it was in
  std::lock_guard<std::mutex> g(link.o.w.mutex());
  EXPECT_EQ(link.o.data.size(), 1u);
}

TEST(TransportTcp, PeerCloseIsAConnectionChange) {
  TestQueue q("trans_tcp");
  TcpLink link(q, true);
  // Half an envelope, then the close: the partial bytes must not prefix the next link.
  Bytes e = env(20, 'p');
  // Only 5 of the 26 bytes, so the stream buffer holds an unfinished envelope when the close
  // arrives.
  send_all(link.srv, e, 0, 5);
  close(link.srv);
  link.srv = -1;
  ASSERT_TRUE(link.o.w.wait([&] { return link.o.connects.size() == 2; }));
  EXPECT_EQ(link.o.conns(), (std::vector<int>{1, 0}));
  q.run([&] {
    EXPECT_EQ(link.t->m_status, TRANS_INIT);
    // The partial envelope is gone before any reconnect starts, so the next link begins at a clean
    // boundary.
    EXPECT_EQ(link.t->m_stream_buf->pos_, 0u);
    Msg m(1);
    EXPECT_EQ(transport_send_typed_data(link.t, nullptr, 1, 1, &TestMsg_struct_type, &m.m, 0), -1);
    EXPECT_EQ(transport_connect(link.t), 0);
    EXPECT_EQ(link.t->m_status, TRANS_CONNECTING);
    // A connect while one is under way counts as success, so the owner need not check the status
    // first.
    EXPECT_EQ(transport_connect_addr(link.t, &link.l.addr), 0) << "already connecting";
  });
  std::lock_guard<std::mutex> g(link.o.w.mutex());
  // An orderly close is reported through on_connect(0) alone; on_error is kept for failures such
  // as the reset in the next test.
  EXPECT_TRUE(link.o.errors.empty());
}

TEST(TransportTcp, ResetReachesOwnerAsError) {
  TestQueue q("trans_tcp");
  TcpLink link(q, true);
  // Linger on with a time of zero makes close drop the connection with a reset instead of an
  // orderly shutdown.
  struct linger lg = {1, 0};
  setsockopt(link.srv, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  close(link.srv);  // RST
  link.srv = -1;
  // The second condition ends the wait early if the reset is wrongly reported as a connection
  // change; the check on errors then fails at once.
  ASSERT_TRUE(link.o.w.wait([&] { return !link.o.errors.empty() || link.o.connects.size() > 1; }));
  {
    std::lock_guard<std::mutex> g(link.o.w.mutex());
    ASSERT_EQ(link.o.errors.size(), 1u);
    EXPECT_EQ(link.o.errors[0], kSocketError);
  }
  EXPECT_EQ(status(q, link.t), TRANS_INIT);
  // The owner decides to reconnect.
  q.run([&] { EXPECT_EQ(transport_connect(link.t), 0); });
  link.srv = link.l.accept_one();
  // Two entries, both from successful connects: the reset itself added no 0 to the list.
  ASSERT_TRUE(link.o.w.wait([&] { return link.o.connects.size() == 2; }));
  EXPECT_EQ(status(q, link.t), TRANS_CONNECTED);
}

TEST(TransportTcp, RefusedConnectLeavesTransportUsable) {
  kosu_sk_addr_t dead;
  int probe = plain_socket(SOCK_STREAM, &dead);
  // Binding and closing yields a port that was free a moment ago, so a connect to it is refused.
  close(probe);  // nothing listens there now
  TestQueue q("trans_tcp");
  Owner o;
  transport_config_t cfg = config("tcp-dead", kSockTcp, &o, &dead);
  rtc_transport_t *t = nullptr;
  q.run([&] { t = transport_create(&cfg); });
  ASSERT_NE(t, nullptr);
  // Loopback refuses either at once (no connect under way) or by an error event.
  bool at_once = status(q, t) == TRANS_INIT;
  if (!at_once) {
    ASSERT_TRUE(o.w.wait([&] { return !o.errors.empty(); }));
    EXPECT_EQ(o.errors[0], kSocketError);
  }
  EXPECT_EQ(status(q, t), TRANS_INIT) << "never stuck in TRANS_CONNECTING";
  Listener l;
  // The new address replaces the dead one on the same transport, with no need to destroy and
  // recreate it.
  q.run([&] { EXPECT_EQ(transport_connect_addr(t, &l.addr), 0); });
  int srv = l.accept_one();
  // A size of 1 also shows that the refused attempt was never reported as a connection change.
  ASSERT_TRUE(o.w.wait([&] { return o.connects.size() == 1; }));
  EXPECT_EQ(status(q, t), TRANS_CONNECTED);
  close(srv);
  destroy(q, t);
}

TEST(TransportTcp, KeepAliveClosesSilentLinkAndReopens) {
  TestQueue q("trans_tcp");
  TcpLink link(q, true, true, 1);
  // The server says nothing: after the 1 s idle limit the client closes and reopens.
  ASSERT_TRUE(link.o.w.wait([&] { return link.o.connects.size() >= 3; }));
  std::vector<int> c = link.o.conns();
  EXPECT_EQ(std::vector<int>(c.begin(), c.begin() + 3), (std::vector<int>{1, 0, 1}));
  uint8_t b;
  EXPECT_EQ(recv(link.srv, &b, 1, 0), 0) << "the silent connection was closed";
}

// The TCP client's keep-alive steps, driven with chosen seconds.
struct CycleCount {
  Waiter w;
  // Needs no lock: it is raised and read only in tasks on the queue thread, unlike connects, which
  // the test thread waits on.
  int cycles = 0;
  std::vector<int> connects;
};
void cc_cycle(tcp_client_t *c) { static_cast<CycleCount *>(c->m_context)->cycles++; }
void cc_connect(tcp_client_t *c, int v) {
  CycleCount *cc = static_cast<CycleCount *>(c->m_context);
  cc->w.update([&] { cc->connects.push_back(v); });
}
void cc_data(tcp_client_t *, void *, size_t, const kosu_sk_addr_t *) {}

TEST(TcpClient, CycleAndIdleChecks) {
  TestQueue q("tcp_client");
  Listener l;
  CycleCount cc;
  tcp_config_t cfg = {};
  cfg.callback.on_data = cc_data;
  cfg.callback.on_connect = cc_connect;
  cfg.callback.on_cycle = cc_cycle;
  cfg.context = &cc;
  cfg.dstaddr = l.addr;
  cfg.keep_alive = 0;  // the steps are called by hand below
  cfg.timeout = 0;
  tcp_client_t *client = nullptr;
  q.run([&] {
    client = net_tcp_create(&cfg);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->m_timeout, 10u) << "0 means 10 s";
    EXPECT_EQ(client->m_status, TCP_CLIENT_CONNECTING);
  });
  int srv = l.accept_one();
  ASSERT_TRUE(cc.w.wait([&] { return cc.connects.size() == 1; }));
  q.run([&] {
    // Times are taken relative to the client's own stamps, so the limits are tested without
    // sleeping. A ping is due after strictly more than 3 s: t0 + 3 does nothing, t0 + 4 fires and
    // becomes the new start, and t0 + 5 is only 1 s later.
    uint32_t t0 = client->m_last_ping;
    net_tcp_check_ping(client, t0 + 3);
    EXPECT_EQ(cc.cycles, 0) << "not more than 3 s yet";
    net_tcp_check_ping(client, t0 + 4);
    EXPECT_EQ(cc.cycles, 1);
    EXPECT_EQ(client->m_last_ping, t0 + 4);
    net_tcp_check_ping(client, t0 + 5);
    EXPECT_EQ(cc.cycles, 1);

    uint32_t act = client->m_last_active;
    net_tcp_check_connection(client, act + 10);
    EXPECT_EQ(client->m_status, TCP_CLIENT_CONNECTED) << "at the limit: still fine";
    net_tcp_check_connection(client, act + 11);
    EXPECT_EQ(client->m_status, TCP_CLIENT_CONNECTING) << "closed and reopened";
    // Only the close has been reported. The reopened connection cannot report yet, because this
    // task is occupying the queue thread.
    EXPECT_EQ(cc.connects, (std::vector<int>{1, 0}));

    // Closed by its owner: the idle check leaves it closed.
    net_tcp_disconnect(client);
    net_tcp_check_connection(client, client->m_last_active + 100);
    EXPECT_EQ(client->m_status, TCP_CLIENT_INIT);
    EXPECT_EQ(client->base.m_sk, -1);
  });
  close(srv);
  q.run([&] { net_client_destroy(&client->base); });
}

// ---- the transport list ----

TEST(TransportMgr, NetworkDownDisconnectsAndFiniDestroys) {
  rtc_test::LogCapture log;
  TestQueue q("trans_mgr");
  // The manager is only given the address of some owner; null is refused, as the first check below
  // shows.
  int fake_owner = 0;
  Owner o;
  kosu_sk_addr_t peer;
  int pfd = plain_socket(SOCK_DGRAM, &peer);
  Listener l;
  rtc_transport_t *udp = nullptr, *tcp = nullptr, *idle = nullptr;
  q.run([&] {
    EXPECT_EQ(transport_mgr_init(nullptr), -1);
    ASSERT_EQ(transport_mgr_init(&fake_owner), 0);
    transport_config_t c1 = config("mgr-udp", kSockUdp, &o, &peer);
    transport_config_t c2 = config("mgr-tcp", kSockTcp, &o, &l.addr);
    transport_config_t c3 = config("mgr-idle", kSockUdp, &o, nullptr);
    udp = transport_create(&c1);
    tcp = transport_create(&c2);
    idle = transport_create(&c3);
    ASSERT_TRUE(udp && tcp && idle);
    // transport_create has entered each transport in the list by itself, including the one with no
    // destination.
    EXPECT_EQ(transport_mgr_get()->m_trans_list.count, 3u);
  });
  int srv = l.accept_one();
  // The single entry comes from the TCP transport: the UDP one opened without an on_connect(1),
  // although it does report its disconnect later.
  ASSERT_TRUE(o.w.wait([&] { return o.connects.size() == 1; }));
  q.run([&] {
    transport_mgr_on_network_changed(KOSU_NET_EV_NET_DOWN);
    EXPECT_EQ(tcp->m_status, TRANS_DISCONNECTED);
    EXPECT_EQ(udp->m_status, TRANS_DISCONNECTED);
    EXPECT_EQ(idle->m_status, TRANS_INIT) << "never connected: left alone";
    // Disconnected ones stay down on network up; the one in TRANS_INIT has no address.
    transport_mgr_on_network_changed(KOSU_NET_EV_NET_UP);
    EXPECT_EQ(udp->m_status, TRANS_DISCONNECTED);
    EXPECT_EQ(idle->m_status, TRANS_INIT);
    transport_mgr_on_network_changed(KOSU_NET_EV_RT_CNT_CHANGED);
  });
  EXPECT_EQ(o.conns(), (std::vector<int>{1, 0, 0})) << "each connected transport heard it";
  EXPECT_TRUE(log.Has("trans_mgr on network down"));
  q.run([&] {
    // Destroying a transport also takes it off the list, so the fini below meets only the
    // remaining two.
    transport_destroy(idle);
    EXPECT_EQ(transport_mgr_get()->m_trans_list.count, 2u);
    // Destroys the transports still listed, so udp and tcp are dangling from here on and the test
    // must not destroy them itself.
    transport_mgr_fini(nullptr);
    EXPECT_EQ(transport_mgr_get(), nullptr);
  });
  EXPECT_TRUE(log.Has("trans_mgr destroy mgr-udp"));
  EXPECT_TRUE(log.Has("trans_mgr destroy mgr-tcp"));
  close(srv);
  close(pfd);
}

TEST(TransportMgr, ReliableUdpKindIsMadeAndOddKindsRefused) {
  TestQueue q("trans_mgr");
  Owner o;
  transport_config_t cfg = config("bex", kSockBex, &o, nullptr);
  transport_config_t bad = config("odd", static_cast<SocketType>(0), &o, nullptr);
  q.run([&] {
    // No manager has been set up in this test: a transport can be created and destroyed without
    // one.
    rtc_transport_t *t = transport_create(&cfg);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->m_type, kBex);
    EXPECT_EQ(t->m_status, TRANS_INIT);  // no destination yet: nothing is connecting
    EXPECT_FALSE(transport_is_connected(t));
    transport_destroy(t);
    EXPECT_EQ(transport_create(&bad), nullptr);
    EXPECT_EQ(transport_create(nullptr), nullptr);
  });
}

}  // namespace
