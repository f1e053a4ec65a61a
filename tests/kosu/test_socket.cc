// Sockets on queues, all on loopback: datagrams with their senders, the
// oversized-datagram rule, send limits, framed TCP streams cut at every byte,
// connects (established, refused, timed out) and dual-stack choices.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kosu/kernel/mpq_internal.h"
#include "kosu/net/sk_internal.h"
#include "kosu_iofd.h"
#include "kosu_log.h"
#include "kosu_socket.h"
#include "kosu_udp_offload.h"
#include "tests/kosu/test_socket_util.h"

namespace {

using nettest::TestQueue;
using nettest::Waiter;

// A failed conversion shows up as a length other than 16, the size of an IPv4 socket address. The
// IPv6 strings further down expect 28 for the same reason.
kosu_sk_addr_t loopback(uint16_t port) {
  kosu_sk_addr_t a;
  EXPECT_EQ(kosu_ip_sk_addr_from_string(&a, "127.0.0.1", port), 16);
  return a;
}

// A socket bound to 127.0.0.1 on a free port; its address in *addr.
int bound_socket(int type, kosu_sk_addr_t *addr) {
  // SOCK_CLOEXEC is OR-ed into the type, so callers pass a bare SOCK_DGRAM or SOCK_STREAM.
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  // Port 0 lets the kernel pick a free port, so tests don't collide on a fixed number. The choice
  // is known only after bind, which is why getsockname follows it.
  kosu_sk_addr_t a = loopback(0);
  EXPECT_EQ(bind(fd, &a.sa, sizeof(a.in)), 0);
  socklen_t len = sizeof(*addr);
  EXPECT_EQ(getsockname(fd, &addr->sa, &len), 0);
  return fd;
}

// Limits a blocking recv to 20 seconds, so a datagram or packet that does not arrive fails the
// assertion instead of hanging the test run.
void set_rcv_timeout(int fd) {
  struct timeval tv = {20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// Tells whether the runtime still knows the descriptor by asking for its argument 0. Only a
// failure with EINVAL counts as not attached; success or any other errno counts as attached.
bool attached(int fd) {
  uintptr_t v;
  return kosu_mpq_fd_arg(fd, 0, &v) == 0 || errno != EINVAL;
}

// ---- log capture ----

std::mutex g_log_mutex;
// Guarded by g_log_mutex, because messages may be logged on a queue's thread while the test thread
// reads the text.
std::string g_log;

// Formats into a local buffer before taking the lock, so the mutex covers just the append. A
// message longer than 511 characters is cut, so tests should look for text near its start.
void capture_vlog(int, const char *fmt, va_list args) {
  char buf[512];
  vsnprintf(buf, sizeof(buf), fmt, args);
  std::lock_guard<std::mutex> g(g_log_mutex);
  g_log += buf;
}

// Redirects the log into g_log for one scope. The text is cleared before the function is
// installed, so a test sees its own messages. Declare it before the TestQueue: locals are
// destroyed in reverse order, so the capture then outlasts the queue.
struct LogCapture {
  LogCapture() {
    std::lock_guard<std::mutex> g(g_log_mutex);
    g_log.clear();
    level_ = kosu_get_log_level();
    kosu_set_log_level(KOSU_LOG_DEBUG);
    kosu_set_vlog_func(capture_vlog);
  }
  // Goes back to a null log function, not to one that was set earlier, so captures do not nest.
  // The level, by contrast, is put back to the saved value.
  ~LogCapture() {
    kosu_set_vlog_func(nullptr);
    kosu_set_log_level(level_);
  }
  // Returns a copy made under the lock, so the caller can search it while further messages are
  // appended.
  std::string text() {
    std::lock_guard<std::mutex> g(g_log_mutex);
    return g_log;
  }
  int level_;
};

// ---- datagrams ----

const std::string kLongAnswer(3000, 'L');

// State shared between a datagram handler on the queue and the test thread. got, from and from_len
// grow together, one entry per datagram, so index i in each describes the same datagram. echo and
// long_answer_to are read by the handler without the lock: set them before attaching, or through
// q.run.
struct Udp {
  Waiter w;
  int fd = -1;
  bool echo = false;
  std::string long_answer_to;  // answered with kLongAnswer instead of its echo
  std::vector<std::string> got;
  std::vector<kosu_sk_addr_t> from;
  std::vector<socklen_t> from_len;
};

// Records the datagram under the waiter's lock, then answers it if echo is set. The answer goes
// out after the record and outside the lock, directly from the handler, to the address the
// datagram came from. argv[0] must be the Udp that the socket was attached with.
void udp_data(void *data, size_t len, uintptr_t, uintptr_t *argv, const kosu_sk_addr_t *addr) {
  Udp *u = reinterpret_cast<Udp *>(argv[0]);
  socklen_t alen;
  // The sender's address length is read from the bytes that start 128 past the address, so this
  // handler works with the address a datagram read hands over, not with a bare kosu_sk_addr_t.
  // memcpy avoids any alignment demand on that spot.
  memcpy(&alen, reinterpret_cast<const uint8_t *>(addr) + 128, sizeof(alen));
  u->w.update([&] {
    u->got.emplace_back(static_cast<char *>(data), len);
    u->from.push_back(*addr);
    u->from_len.push_back(alen);
  });
  if (u->echo) {
    const bool long_one = u->long_answer_to == std::string(static_cast<char *>(data), len);
    const void *out = long_one ? kLongAnswer.data() : data;
    const size_t n = long_one ? kLongAnswer.size() : len;
    EXPECT_EQ(kosu_sendto(u->fd, out, n, 0, &addr->sa, kosu_sk_addr_len(addr)),
              static_cast<ssize_t>(n));
  }
}

// Checks the round trip from both sides: the client gets its bytes back, and the handler saw the
// client's own bound address and port as the sender. The second half sends from the test thread,
// which has no queue.
TEST(SocketUdp, EchoOnLoopbackWithSender) {
  TestQueue q;
  Udp u;
  kosu_sk_addr_t srv;
  u.fd = bound_socket(SOCK_DGRAM, &srv);
  u.echo = true;
  q.run([&] { ASSERT_EQ(kosu_mpq_add_dgram_socket(u.fd, 2048, udp_data, nullptr, 1, &u), 0); });

  kosu_sk_addr_t cli_addr;
  int cli = bound_socket(SOCK_DGRAM, &cli_addr);
  set_rcv_timeout(cli);
  ASSERT_EQ(sendto(cli, "ping", 4, 0, &srv.sa, sizeof(srv.in)), 4);
  char buf[64];
  ASSERT_EQ(recv(cli, buf, sizeof(buf), 0), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");

  // The client having its answer does not give the test thread the right to look at u; the wait
  // takes the lock and makes the handler's writes visible.
  ASSERT_TRUE(u.w.wait([&] { return u.got.size() == 1; }));
  EXPECT_EQ(u.got[0], "ping");
  EXPECT_EQ(u.from_len[0], 16u);
  EXPECT_EQ(kosu_ip_sk_addr_port(&u.from[0]), kosu_ip_sk_addr_port(&cli_addr));
  EXPECT_TRUE(kosu_sk_addr_ip_equal(&u.from[0], &cli_addr));

  // From a thread without a queue the send runs on the owner queue.
  q.run([&] { u.echo = false; });
  ASSERT_EQ(kosu_sendto(u.fd, "pong", 4, 0, &cli_addr.sa, sizeof(cli_addr.in)), 4);
  ASSERT_EQ(recv(cli, buf, sizeof(buf), 0), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");

  EXPECT_EQ(kosu_close(u.fd), 0);
  // By the time kosu_close returns to this thread the socket must already be detached, with no
  // extra round through the queue.
  EXPECT_FALSE(attached(u.fd));
  close(cli);
}

// With a 1024-byte buffer, the 3000-byte datagram must vanish whole, while one of exactly 1024
// still fits. Four datagrams are sent and three arrive, so the drop counter moves by one.
TEST(SocketUdp, DatagramLongerThanBufferIsDroppedNotCut) {
  LogCapture log;
  TestQueue q;
  Udp u;
  kosu_sk_addr_t srv;
  u.fd = bound_socket(SOCK_DGRAM, &srv);
  q.run([&] { ASSERT_EQ(kosu_mpq_add_dgram_socket(u.fd, 1024, udp_data, nullptr, 1, &u), 0); });
  // The counter takes no socket argument and may already have counted drops in earlier tests, so
  // the check below compares with this starting value.
  uint64_t dropped = sk::dgram_dropped_count();

  int cli = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::string big(3000, 'B'), exact(1024, 'E');
  ASSERT_EQ(sendto(cli, big.data(), big.size(), 0, &srv.sa, sizeof(srv.in)), 3000);
  // An empty datagram is legal in UDP and sendto reports 0 for it. It must reach the handler like
  // any other and not be taken for an end of stream.
  ASSERT_EQ(sendto(cli, "", 0, 0, &srv.sa, sizeof(srv.in)), 0);
  ASSERT_EQ(sendto(cli, exact.data(), exact.size(), 0, &srv.sa, sizeof(srv.in)), 1024);
  ASSERT_EQ(sendto(cli, "after", 5, 0, &srv.sa, sizeof(srv.in)), 5);

  ASSERT_TRUE(u.w.wait([&] { return u.got.size() == 3; }));
  EXPECT_EQ(u.got[0], "") << "an empty datagram is delivered with length 0";
  EXPECT_EQ(u.got[1], exact);
  EXPECT_EQ(u.got[2], "after");
  EXPECT_EQ(sk::dgram_dropped_count(), dropped + 1);
  EXPECT_NE(log.text().find("datagram of 3000 bytes"), std::string::npos) << log.text();
  kosu_close(u.fd);
  close(cli);
}

TEST(SocketUdp, WaitingDatagramsAndTheirAnswersKeepTheirOrder) {
  // Sent while the queue is busy, so they all wait together: more than one read takes, an
  // oversized one among them, and one whose answer is too long to be held back with the others.
  TestQueue q;
  // got ends up with 40 entries: the oversized datagram sent before d20 leaves no trace in it, nor
  // in the answers.
  Udp u;
  kosu_sk_addr_t srv;
  u.fd = bound_socket(SOCK_DGRAM, &srv);
  u.echo = true;
  u.long_answer_to = "d7";
  q.run([&] { ASSERT_EQ(kosu_mpq_add_dgram_socket(u.fd, 2048, udp_data, nullptr, 1, &u), 0); });
  kosu_sk_addr_t cli_addr;
  int cli = bound_socket(SOCK_DGRAM, &cli_addr);
  set_rcv_timeout(cli);
  std::vector<std::string> want;
  // q.run occupies the queue's thread for the whole loop, so no datagram is read until the last
  // one is sent. Sending from the test thread instead would let the queue take them in small lots
  // and miss the case.
  q.run([&] {
    for (int i = 0; i < 40; i++) {
      if (i == 20) {
        std::string big(3000, 'B');
        ASSERT_EQ(sendto(cli, big.data(), big.size(), 0, &srv.sa, sizeof(srv.in)), 3000);
      }
      const std::string d = "d" + std::to_string(i);
      ASSERT_EQ(sendto(cli, d.data(), d.size(), 0, &srv.sa, sizeof(srv.in)), (ssize_t)d.size());
      // The datagram at index 7 is "d7", which matches long_answer_to, so its expected answer is
      // the 3000-byte text. The oversized one gets no entry here, since it is dropped and not
      // answered.
      want.push_back(i == 7 ? kLongAnswer : d);
    }
  });
  ASSERT_TRUE(u.w.wait([&] { return u.got.size() == 40; }));
  std::vector<std::string> answers;
  // Must hold the 3000-byte answer: recv cuts a datagram that is longer than its buffer, and the
  // comparison would then fail.
  char buf[4096];
  for (size_t i = 0; i < want.size(); i++) {
    ssize_t n = recv(cli, buf, sizeof(buf), 0);
    ASSERT_GT(n, 0) << "answer " << i << " missing";
    answers.emplace_back(buf, (size_t)n);
  }
  EXPECT_EQ(answers, want);
  EXPECT_EQ(u.got.front(), "d0");
  EXPECT_EQ(u.got.back(), "d39");
  kosu_close(u.fd);
  close(cli);
}

// Holds nest. After two holds, the first release must send nothing and the second must send all
// three datagrams in the order they were queued.
TEST(SocketUdp, HeldSendsLeaveAtTheOutermostRelease) {
  TestQueue q;
  Udp u;
  kosu_sk_addr_t srv, cli_addr;
  u.fd = bound_socket(SOCK_DGRAM, &srv);
  q.run([&] { ASSERT_EQ(kosu_mpq_add_dgram_socket(u.fd, 2048, udp_data, nullptr, 1, &u), 0); });
  int cli = bound_socket(SOCK_DGRAM, &cli_addr);
  set_rcv_timeout(cli);
  // This thread has no queue, so the hold is refused. errno is cleared first so that EINVAL is
  // sure to come from this call.
  errno = 0;
  EXPECT_EQ(kosu_dgram_hold(u.fd), -1) << "only on the socket's own queue";
  EXPECT_EQ(errno, EINVAL);
  char buf[64];
  q.run([&] {
    ASSERT_EQ(kosu_dgram_hold(u.fd), 0);
    ASSERT_EQ(kosu_dgram_hold(u.fd), 0);
    for (const char *d : {"one", "two", "three"})
      ASSERT_EQ(kosu_sendto(u.fd, d, strlen(d), 0, &cli_addr.sa, sizeof(cli_addr.in)),
                (ssize_t)strlen(d));
    ASSERT_EQ(kosu_dgram_release(u.fd), 0);
    // MSG_DONTWAIT is needed here: the client has a 20 second receive timeout, and a plain recv
    // would wait it out inside the queue's own thread.
    EXPECT_EQ(recv(cli, buf, sizeof(buf), MSG_DONTWAIT), -1) << "still held by the outer hold";
    ASSERT_EQ(kosu_dgram_release(u.fd), 0);
  });
  for (const char *d : {"one", "two", "three"}) {
    ssize_t n = recv(cli, buf, sizeof(buf), 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, (size_t)n), d);
  }
  kosu_close(u.fd);
  close(cli);
}

// Whether this kernel sends a run of datagrams as one segmented send.
bool segmented_sends_work() {
  kosu_sk_addr_t to;
  int sink = bound_socket(SOCK_DGRAM, &to);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  char a[10] = {}, b[10] = {};
  struct iovec iov[2] = {{a, sizeof(a)}, {b, sizeof(b)}};
  // Two 10-byte datagrams in one send count as 20 bytes. Any other result, such as -1 from a
  // kernel without the feature, reads as no support, and callers then skip or relax their checks.
  const bool ok = kosu_udp_gso_send(fd, iov, 2, &to.sa, sizeof(to.in), 0) == 20;
  close(fd);
  close(sink);
  return ok;
}

TEST(SocketUdp, SegmentedRunTable) {
  // lens are the datagram sizes waiting to one peer, run is how many from the front may leave in
  // one send. The result is at least 1, even for an empty list.
  struct Case {
    std::vector<size_t> lens;
    size_t run;
  } cases[] = {
      {{}, 1},
      {{100}, 1},
      {{100, 100, 100}, 3},
      {{100, 100, 40}, 3},   // the last of a run may be shorter
      {{100, 40, 100}, 2},   // and ends it
      {{100, 101, 100}, 1},  // a longer one never joins
      {{0, 0}, 1},           // empty datagrams go alone
      {{100, 0, 100}, 1},
      {std::vector<size_t>(70, 10), KOSU_UDP_GSO_MAX_SEGS},
      {std::vector<size_t>(60, 1400), KOSU_UDP_GRO_READ_MAX / 1400},  // one read holds it all
  };
  // The 70 datagrams of 10 bytes are stopped by the segment count. The 60 of 1400 would make
  // 84,000 bytes and are stopped by the size of one coalesced read.
  for (const Case &c : cases) {
    std::vector<struct iovec> iov;
    // The buffers are null, so the run has to be worked out from the lengths alone.
    for (size_t l : c.lens) iov.push_back({nullptr, l});
    EXPECT_EQ(kosu_udp_gso_run(iov.data(), iov.size()), c.run) << "lens " << c.lens.size();
  }
}

// A burst's runs to one peer leave as one send each and a reader that takes coalesced reads cuts
// them up again: every peer, a plain socket among them, gets the same datagrams in order.
TEST(SocketUdp, HeldRunsLeaveSegmentedAndArriveAsTheSameDatagrams) {
  TestQueue q;
  Udp rx, tx;
  kosu_sk_addr_t rx_addr, tx_addr, plain_addr;
  rx.fd = bound_socket(SOCK_DGRAM, &rx_addr);
  tx.fd = bound_socket(SOCK_DGRAM, &tx_addr);
  q.run([&] {
    ASSERT_EQ(kosu_mpq_add_dgram_socket(rx.fd, 2048, udp_data, nullptr, 1, &rx), 0);
    ASSERT_EQ(kosu_mpq_add_dgram_socket(tx.fd, 2048, udp_data, nullptr, 1, &tx), 0);
  });
  int plain = bound_socket(SOCK_DGRAM, &plain_addr);
  set_rcv_timeout(plain);
  // Runs of one length (the last shorter) broken by the other peer, by a longer datagram and by
  // the held limit; more than one hold's worth, so a full hold flushes early.
  struct Out {
    // Picks the receiver: the runtime socket rx if true, the plain socket otherwise. A change of
    // receiver ends a run.
    bool to_rx;
    size_t len;
  };
  std::vector<Out> plan;
  // The plan has 42 datagrams. Eleven of 1342 and one of 327 form a run whose last is shorter;
  // three go to the plain peer; then 1400 is longer than the 100s before it and starts anew, with
  // the 1-byte one able to close its run. Of the final twenty, ten go to each peer. That makes 29
  // for rx and 13 for the plain socket.
  for (int i = 0; i < 11; i++) plan.push_back({true, 1342});
  plan.push_back({true, 327});
  for (int i = 0; i < 3; i++) plan.push_back({false, 1342});
  for (size_t len : {100, 100, 1400, 1, 60, 60, 60}) plan.push_back({true, len});
  for (int i = 0; i < 20; i++) plan.push_back({i < 10, 500});
  std::vector<std::string> want_rx, want_plain;
  // Baselines for the two counters, which are not tied to one socket, so earlier tests may have
  // moved them.
  const uint64_t segmented = sk::dgram_segmented_count();
  const uint64_t coalesced = sk::dgram_coalesced_count();
  q.run([&] {
    ASSERT_EQ(kosu_dgram_hold(tx.fd), 0);
    for (size_t i = 0; i < plan.size(); i++) {
      // Each datagram starts with its index, such as "15:", and is filled with a letter that
      // depends on the index, so a swap or a wrong cut shows up in the comparison.
      std::string d(plan[i].len, static_cast<char>('a' + i % 26));
      const std::string tag = std::to_string(i) + ":";
      // The tag replaces bytes and must not change the length, since the lengths decide the runs.
      // For the 1-byte datagram at index 18 the tag "18:" is cut to "1".
      d.replace(0, std::min(tag.size(), d.size()), tag.substr(0, d.size()));
      const kosu_sk_addr_t &to = plan[i].to_rx ? rx_addr : plain_addr;
      ASSERT_EQ(kosu_sendto(tx.fd, d.data(), d.size(), 0, &to.sa, sizeof(to.in)),
                static_cast<ssize_t>(d.size()));
      (plan[i].to_rx ? want_rx : want_plain).push_back(d);
    }
    ASSERT_EQ(kosu_dgram_release(tx.fd), 0);
  });
  ASSERT_TRUE(rx.w.wait([&] { return rx.got.size() == want_rx.size(); }));
  // The comparison runs inside update so that it holds the lock while it reads what the handler
  // wrote.
  rx.w.update([&] { EXPECT_EQ(rx.got, want_rx); });
  char buf[2048];
  for (size_t i = 0; i < want_plain.size(); i++) {
    ssize_t n = recv(plain, buf, sizeof(buf), 0);
    ASSERT_GE(n, 0) << "datagram " << i << " to the plain peer missing";
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), want_plain[i]);
  }
  EXPECT_EQ(rx.from_len.front(), 16u);
  EXPECT_EQ(kosu_ip_sk_addr_port(&rx.from.back()), kosu_ip_sk_addr_port(&tx_addr));
  // Delivery above must be right on every kernel. The counters are required to rise only where
  // segmented sends work, and by no fixed amount.
  if (segmented_sends_work()) {
    EXPECT_GT(sk::dgram_segmented_count(), segmented);
    EXPECT_GT(sk::dgram_coalesced_count(), coalesced);
  } else {
    printf("note: no segmented sends here; the burst went datagram by datagram\n");
  }
  kosu_close(rx.fd);
  kosu_close(tx.fd);
  close(plain);
}

// A peer's coalesced reads into every read-ahead slot: what they filled must not stay resident
// for the socket's life, and the datagrams arrive whole.
struct Flood {
  Waiter w;
  int fd = -1;
  size_t datagrams = 0;
  size_t bad = 0;         // datagrams not as they were sent
  long max_resident = 0;  // of the slots, while a datagram is handled
};

// One run is 64 segments of 1000 bytes. That stays below the 65,507 bytes a UDP datagram over IPv4
// can carry, and each segment's number fits in the single byte used as its filler.
constexpr size_t kFloodSeg = 1000;
constexpr size_t kFloodSegs = 64;  // 64,000 bytes a run

// Accepts two kinds of datagram: a single 'x', or a 1000-byte segment filled throughout with one
// value below 64. A segment cut at the wrong place mixes two values or has another length and
// counts as bad. Order is not checked.
void flood_data(void *data, size_t len, uintptr_t, uintptr_t *argv, const kosu_sk_addr_t *) {
  Flood *f = reinterpret_cast<Flood *>(argv[0]);
  // Sampled while the handler still holds the datagram, so the pages the read has filled are
  // counted. The test uses the highest value to prove that runs really passed through the slots.
  const long resident = sk::dgram_readahead_resident(f->fd);
  const uint8_t *p = static_cast<const uint8_t *>(data);
  bool ok = (len == 1 && p[0] == 'x') || (len == kFloodSeg && p[0] < kFloodSegs);
  for (size_t i = 1; ok && i < len; i++) ok = p[i] == p[0];
  f->w.update([&] {
    f->datagrams++;
    if (!ok) f->bad++;
    f->max_resident = std::max(f->max_resident, resident);
  });
}

TEST(SocketUdp, CoalescedReadSlotsGiveTheirPagesBackOnceDrained) {
  if (!segmented_sends_work()) GTEST_SKIP() << "no segmented sends here";
  TestQueue q;
  Flood f;
  kosu_sk_addr_t rx_addr;
  f.fd = bound_socket(SOCK_DGRAM, &rx_addr);
  // Stays negative if no read-ahead memory is reported, which the test takes as no coalesced reads
  // and skips. It is measured in the same q.run as the attach, before any datagram is sent.
  long idle = -1;
  q.run([&] {
    ASSERT_EQ(kosu_mpq_add_dgram_socket(f.fd, 2048, flood_data, nullptr, 1, &f), 0);
    idle = sk::dgram_readahead_resident(f.fd);
  });
  if (idle < 0) {
    kosu_close(f.fd);
    GTEST_SKIP() << "no coalesced reads here";
  }
  EXPECT_EQ(idle, 0) << "nothing resident before the first read";
  const long page = sysconf(_SC_PAGESIZE);
  int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::vector<uint8_t> run(kFloodSeg * kFloodSegs);
  // Byte i holds its segment number: bytes 0 to 999 are 0, bytes 1000 to 1999 are 1, up to 63 in
  // the last segment. flood_data relies on this pattern.
  for (size_t i = 0; i < run.size(); i++) run[i] = static_cast<uint8_t>(i / kFloodSeg);
  std::vector<struct iovec> iov(kFloodSegs);
  for (size_t i = 0; i < kFloodSegs; i++) iov[i] = {run.data() + i * kFloodSeg, kFloodSeg};
  // One round per slot. The count has to match the number of datagram slots in a read-ahead, or
  // the run would not visit each of them.
  constexpr int kSlots = 16;
  size_t want = 0;
  for (int k = 0; k < kSlots; k++) {
    // Sent while the socket's queue is busy: one read-ahead then takes k one-byte datagrams and
    // the run, which lands in slot k. A run a round keeps within the socket's receive buffer.
    q.run([&] {
      for (int i = 0; i < k; i++)
        ASSERT_EQ(sendto(tx, "x", 1, 0, &rx_addr.sa, sizeof(rx_addr.in)), 1);
      ASSERT_EQ(kosu_udp_gso_send(tx, iov.data(), kFloodSegs, &rx_addr.sa, sizeof(rx_addr.in), 0),
                static_cast<ssize_t>(run.size()));
    });
    // Round k adds k single bytes and 64 segments: 64 after round 0, 129 after round 1, and 1144
    // after all sixteen. Waiting for the total keeps one round's datagrams from mixing with the
    // next.
    want += static_cast<size_t>(k) + kFloodSegs;
    ASSERT_TRUE(f.w.wait([&] { return f.datagrams == want; }))
        << "round " << k << ": " << f.datagrams << " of " << want;
  }
  long after = -1;
  q.run([&] { after = sk::dgram_readahead_resident(f.fd); });  // past the read-ahead's end
  {
    // The lock is held in a block of its own and dropped before the later wait, which needs the
    // same mutex.
    std::lock_guard<std::mutex> g(f.w.mutex());
    EXPECT_EQ(f.bad, 0u);
    EXPECT_GE(f.max_resident, static_cast<long>(run.size())) << "each run was read into a slot";
  }
  // Two slots keep what they were filled with, the others at most their first page.
  const long bound = 2 * KOSU_UDP_GRO_READ_MAX + (kSlots - 2) * page;
  // A negative value would pass the upper bound without having measured anything, so it is ruled
  // out first.
  EXPECT_GE(after, 0);
  EXPECT_LE(after, bound) << "runs into every slot stayed resident";
  // Plain datagrams afterwards fill first pages only and give nothing back: still bounded.
  q.run([&] {
    for (int i = 0; i < kSlots; i++)
      ASSERT_EQ(sendto(tx, "x", 1, 0, &rx_addr.sa, sizeof(rx_addr.in)), 1);
  });
  want += kSlots;
  ASSERT_TRUE(f.w.wait([&] { return f.datagrams == want; }));
  q.run([&] { after = sk::dgram_readahead_resident(f.fd); });
  EXPECT_LE(after, bound);
  kosu_close(f.fd);
  close(tx);
}

// What a read-ahead's handlers queue for another queue wakes it once, after the last datagram.
struct Feed {
  // Supplies the socket and the waiter; its got, from and from_len stay empty, since feed_data
  // does not fill them.
  Udp u;
  // The queue that feed_data sends its records to, set before the socket is attached.
  kosu_mpq_t target = -1;
  uint32_t kicks0 = 0;
  // Written by feed_data without the lock, so the test reads it only after an empty q.run has gone
  // through the socket's queue.
  std::vector<uint32_t> kicks_during;  // the target's wake-ups as each datagram is handled
  std::vector<std::string> ran;        // on the target, in order
};

// Runs on the target queue. A record is the Feed pointer followed by the datagram's bytes: with
// 8-byte pointers, "d3" makes a record of 10 bytes, and the 2 after the pointer are the text. The
// pointer is copied out because data need not be aligned for it.
void feed_event(const kosu_ts_t *, kosu_refobj_t, size_t len, void *data) {
  Feed *f;
  memcpy(&f, data, sizeof(f));
  const std::string d(static_cast<char *>(data) + sizeof(f), len - sizeof(f));
  f->u.w.update([&] { f->ran.push_back(d); });
}

// Notes how many wake-ups the target has had before it queues its own record, so the entry for one
// datagram shows whether the earlier datagrams of the batch woke the target.
void feed_data(void *data, size_t len, uintptr_t, uintptr_t *argv, const kosu_sk_addr_t *) {
  Feed *f = reinterpret_cast<Feed *>(argv[0]);
  f->kicks_during.push_back(mpq_kicks_sent(f->target) - f->kicks0);
  std::string rec(sizeof(f), '\0');
  memcpy(rec.data(), &f, sizeof(f));
  rec.append(static_cast<char *>(data), len);
  ASSERT_EQ(kosu_mpq_queue_data(f->target, -1, -1, "feed", feed_event, rec.size(), rec.data()), 0);
}

// Eight datagrams are handled in one batch, each queueing a record for the other queue. No wake-up
// may be seen during the batch, and exactly one after it.
TEST(SocketUdp, ReadAheadWakesTheQueueItFeedsOnceAtItsEnd) {
  TestQueue q, target("feed_target");
  Feed f;
  f.target = target.id();
  kosu_sk_addr_t srv;
  f.u.fd = bound_socket(SOCK_DGRAM, &srv);
  q.run([&] { ASSERT_EQ(kosu_mpq_add_dgram_socket(f.u.fd, 2048, feed_data, nullptr, 1, &f), 0); });
  // The target asleep, as an idle callback queue is.
  struct mp_queue *t = __mpq_get(target.id());
  ASSERT_NE(t, nullptr);
  const auto limit = std::chrono::steady_clock::now() + nettest::kWaitLimit;
  // The target must be asleep before counting starts. An awake queue needs no wake-up to find new
  // work, and the expected count of one would then not hold. The time limit turns a queue that
  // does not settle into a failure.
  while (!t->need_kicking.load() && std::chrono::steady_clock::now() < limit)
    std::this_thread::yield();
  ASSERT_EQ(t->need_kicking.load(), 1);
  // Gives back the reference taken by __mpq_get; t must not be used after this.
  mpq_put(t);
  // Taken after the target has settled, so wake-ups from its start-up are not counted.
  f.kicks0 = mpq_kicks_sent(target.id());
  constexpr int kN = 8;
  std::vector<std::string> want;
  int cli = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  q.run([&] {  // sent while the socket's queue is busy: one read-ahead takes them all
    for (int i = 0; i < kN; i++) {
      want.push_back("d" + std::to_string(i));
      // The length 2 is right because kN stays below 10: "d0" to "d7" are two characters each. A
      // larger kN needs the real size here.
      ASSERT_EQ(sendto(cli, want.back().data(), 2, 0, &srv.sa, sizeof(srv.in)), 2);
    }
  });
  ASSERT_TRUE(f.u.w.wait([&] { return f.ran.size() == want.size(); }));
  EXPECT_EQ(f.ran, want);
  q.run([] {});  // the socket's queue is past the batch
  EXPECT_EQ(f.kicks_during, std::vector<uint32_t>(kN, 0));
  EXPECT_EQ(mpq_kicks_sent(target.id()) - f.kicks0, 1u);
  kosu_close(f.u.fd);
  close(cli);
}

// The handler answers and then closes its own socket while it is still running. The answer may
// still be held back at that moment, and the close must not lose it.
TEST(SocketUdp, AnswerSentBeforeTheSocketClosesStillGoesOut) {
  TestQueue q;
  Udp u;
  kosu_sk_addr_t srv;
  u.fd = bound_socket(SOCK_DGRAM, &srv);
  u.echo = true;
  q.run([&] {
    ASSERT_EQ(kosu_mpq_add_dgram_socket(
                  u.fd, 2048,
                  [](void *data, size_t len, uintptr_t argc, uintptr_t *argv,
                     const kosu_sk_addr_t *addr) {
                    // Must come before the close: the echo in udp_data sends through the same
                    // descriptor.
                    udp_data(data, len, argc, argv, addr);
                    kosu_close(reinterpret_cast<Udp *>(argv[0])->fd);
                  },
                  nullptr, 1, &u),
              0);
  });
  kosu_sk_addr_t cli_addr;
  int cli = bound_socket(SOCK_DGRAM, &cli_addr);
  set_rcv_timeout(cli);
  ASSERT_EQ(sendto(cli, "bye", 3, 0, &srv.sa, sizeof(srv.in)), 3);
  char buf[16];
  ASSERT_EQ(recv(cli, buf, sizeof(buf), 0), 3);
  EXPECT_EQ(std::string(buf, 3), "bye");
  q.run([] {});  // the close finishes after the answer went out
  EXPECT_FALSE(attached(u.fd));
  close(cli);
}

// Drives the read function directly, without a queue. A Unix datagram pair keeps message
// boundaries and order, so the sequence of results is fixed: two oversized messages skipped, then
// "ok", then the empty one, then nothing.
TEST(SocketUdp, DgramReadSkipsOversizedDatagrams) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
  std::string big(5000, 'x');
  ASSERT_EQ(write(sv[1], big.data(), big.size()), 5000);
  // One byte more than the 1024 the read allows, the smallest size that must be dropped.
  ASSERT_EQ(write(sv[1], big.data(), 1025), 1025);
  ASSERT_EQ(write(sv[1], "ok", 2), 2);
  ASSERT_EQ(write(sv[1], "", 0), 0);

  // Room for the largest accepted datagram plus the extra bytes the read needs for the sender.
  alignas(8) uint8_t buf[1024 + sk::kDgramRecvExtra];
  memset(buf, 0, sizeof(buf));
  uint64_t dropped = sk::dgram_dropped_count();
  // One call passes over both oversized messages and returns the first that fits, so its result is
  // 2 and the drop counter rises by two.
  EXPECT_EQ(sk::dgram_read(sv[0], buf, 1024, sk::kDgramRecvExtra, 0, nullptr), 2);
  EXPECT_EQ(memcmp(buf, "ok", 2), 0);
  EXPECT_EQ(sk::dgram_dropped_count(), dropped + 2);
  // 0 means an empty datagram was read, which differs from -EAGAIN for an empty socket on the next
  // line. The descriptor was not made non-blocking, so the read itself must avoid waiting.
  EXPECT_EQ(sk::dgram_read(sv[0], buf, 1024, sk::kDgramRecvExtra, 0, nullptr), 0);
  EXPECT_EQ(sk::dgram_read(sv[0], buf, 1024, sk::kDgramRecvExtra, 0, nullptr), -EAGAIN);
  EXPECT_EQ(sk::dgram_read(sv[0], buf, 1024, 8, 0, nullptr), -EINVAL) << "no room for the sender";
  close(sv[0]);
  close(sv[1]);
}

// Goes through the refusals in order on one descriptor. A refused attach must leave it usable,
// since the same descriptor is attached successfully further down.
TEST(SocketUdp, AttachAndSendErrors) {
  kosu_sk_addr_t srv;
  int fd = bound_socket(SOCK_DGRAM, &srv);
  Udp u;
  errno = 0;
  EXPECT_EQ(kosu_mpq_add_dgram_socket(fd, 1024, udp_data, nullptr, 1, &u), -1);
  EXPECT_EQ(errno, EINVAL) << "a thread without a queue";
  EXPECT_EQ(kosu_mpq_add_dgram_socket_on_q(-1, fd, 1024, udp_data, nullptr, 1, &u), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(kosu_sendto(fd, "x", 1, 0, &srv.sa, sizeof(srv.in)), -1);
  EXPECT_EQ(errno, EINVAL) << "not attached";
  EXPECT_EQ(kosu_send(fd, "x", 1, 0), -1);
  EXPECT_EQ(errno, EINVAL);

  TestQueue q;
  // The argument count 65 is over the limit, and no argument values are passed. The count
  // therefore has to be refused before anything is read from the argument list.
  EXPECT_EQ(kosu_mpq_add_dgram_socket_on_q(q.id(), fd, 1024, udp_data, nullptr, 65), -1);
  EXPECT_EQ(errno, E2BIG);
  ASSERT_EQ(kosu_mpq_add_dgram_socket_on_q(q.id(), fd, 1024, udp_data, nullptr, 1, &u), 0);
  // A second attach is refused even with the same queue and the same handler.
  EXPECT_EQ(kosu_mpq_add_dgram_socket_on_q(q.id(), fd, 1024, udp_data, nullptr, 1, &u), -1);
  EXPECT_EQ(errno, EEXIST);

  // One byte over the send limit, so the refusal comes from the limit itself, before the size the
  // network allows matters.
  std::vector<char> huge(KOSU_SK_SEND_QUEUE_MAX + 1, 'h');
  EXPECT_EQ(kosu_sendto(fd, huge.data(), huge.size(), 0, &srv.sa, sizeof(srv.in)), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  kosu_close(fd);
}

// ---- framed TCP ----

constexpr size_t kMaxPkt = 1024;

// Packets carry a 2-byte big-endian length that counts the header itself.
ssize_t chk_u16(const void *data, size_t len, uintptr_t, uintptr_t *argv);

// One end of a framed connection, filled by callbacks on a queue and read by the test through w.
// The same type serves server and client; listen_fd, conn_fd and accepted are used by the server
// side only. conn_fd of -1 means no connection has been accepted yet.
struct Tcp {
  Waiter w;
  int listen_fd = -1;
  int conn_fd = -1;
  kosu_accept_data_t accepted;
  size_t delivered_bytes = 0;
  // Bytes of packets already delivered plus those still waiting in the checker. It lets a test
  // know that a partial packet has been read, which no delivery would show.
  size_t max_seen = 0;  // bytes the server has read so far
  std::vector<std::string> pkts;
  std::vector<int> events;
  bool eof = false;
};

// Returns the packet's full length once it is all there, 0 to ask for more bytes, or a negative
// errno to end the connection. The header 00 07 means 7 bytes in all, 5 of them payload: with 6
// bytes present the result is 0, with 7 or more it is 7. Lengths below 2 cannot cover the header
// and would stall the stream at 0.
ssize_t chk_u16(const void *data, size_t len, uintptr_t, uintptr_t *argv) {
  Tcp *t = reinterpret_cast<Tcp *>(argv[0]);
  // Updated before any return, so that even a single byte, too short for a header, counts as seen.
  t->w.update([&] { t->max_seen = std::max(t->max_seen, t->delivered_bytes + len); });
  if (len < 2) return 0;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  size_t n = static_cast<size_t>(p[0]) << 8 | p[1];
  if (n < 2) return -EPROTO;
  if (n > kMaxPkt) return -EMSGSIZE;
  return len >= n ? static_cast<ssize_t>(n) : 0;
}

// A length of 0 marks the end of the stream. It cannot be mistaken for a packet, because the
// smallest packet is its 2-byte header. delivered_bytes grows after the packet is stored, in the
// same update, so waiters see both or neither.
void tcp_data(void *data, size_t len, uintptr_t, uintptr_t *argv) {
  Tcp *t = reinterpret_cast<Tcp *>(argv[0]);
  t->w.update([&] {
    if (len == 0) {
      t->eof = true;
      return;
    }
    t->pkts.emplace_back(static_cast<char *>(data), len);
    t->delivered_bytes += len;
  });
}

// Keeps events in arrival order: 1 says the connection is writable, a negative errno says why it
// ended.
void tcp_event(kosu_fd_t, int event, uintptr_t, uintptr_t *argv) {
  Tcp *t = reinterpret_cast<Tcp *>(argv[0]);
  t->w.update([&] { t->events.push_back(event); });
}

// Attaches the accepted socket before publishing conn_fd. A test that waits for conn_fd to become
// 0 or more can then send on it at once; the other order would let it use a descriptor the runtime
// does not know yet.
void tcp_accepted(kosu_accept_data_t *a, size_t len, uintptr_t, uintptr_t *argv) {
  Tcp *t = reinterpret_cast<Tcp *>(argv[0]);
  EXPECT_EQ(len, sizeof(kosu_accept_data_t));
  int r = kosu_mpq_add_stream_socket(a->newsk, kMaxPkt, chk_u16, tcp_data, tcp_event, 1, t);
  EXPECT_EQ(r, 0);
  t->w.update([&] {
    t->accepted = *a;
    t->conn_fd = a->newsk;
  });
}

// Builds a packet that chk_u16 accepts; its size is payload + 2. pkt(300, 'c') has length 302, or
// 0x012e, so it starts with the bytes 01 2e. pkt(0, ...) is a bare header.
std::string pkt(size_t payload, char fill) {
  std::string s(2 + payload, fill);
  s[0] = static_cast<char>((payload + 2) >> 8);
  s[1] = static_cast<char>((payload + 2) & 0xff);
  return s;
}

// A runtime listener on q and a plain client connected to it.
struct TcpPair {
  Tcp t;
  int cli = -1;
  kosu_sk_addr_t srv;

  // The listener is attached before the client connects, and the constructor returns only after
  // the wait for the server side, so tests can use both ends straight away.
  explicit TcpPair(const TestQueue &q) {
    t.listen_fd = bound_socket(SOCK_STREAM, &srv);
    q.run([&] { ASSERT_EQ(kosu_mpq_listen(t.listen_fd, 16, tcp_accepted, tcp_event, 1, &t), 0); });
    cli = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Without this, the kernel may hold back a small write while an earlier one is unacknowledged.
    // The tests depend on each part going out by itself.
    setsockopt(cli, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    set_rcv_timeout(cli);
    EXPECT_EQ(connect(cli, &srv.sa, sizeof(srv.in)), 0);
    EXPECT_TRUE(t.w.wait([&] { return t.conn_fd >= 0; }));
  }
  ~TcpPair() {
    close(cli);
    kosu_close(t.listen_fd);
    // A test may have seen the connection end by itself, so the descriptor is closed only if the
    // runtime still has it. A test can also set conn_fd to -1 to keep this from touching a number
    // that may have been reused.
    if (t.conn_fd >= 0 && attached(t.conn_fd)) kosu_close(t.conn_fd);
  }
  void send_all(const std::string &s) {
    ASSERT_EQ(send(cli, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
  }
};

// The address handed to the accept callback must be the client's own local one, the same that
// getsockname gives on the client's side, port included.
TEST(SocketTcp, ListenDeliversAcceptedConnection) {
  TestQueue q;
  TcpPair p(q);
  EXPECT_GE(p.t.accepted.newsk, 0);
  EXPECT_EQ(p.t.accepted.addrlen, 16u);
  kosu_sk_addr_t local;
  socklen_t len = sizeof(local);
  ASSERT_EQ(getsockname(p.cli, &local.sa, &len), 0);
  EXPECT_TRUE(kosu_sk_addr_ip_equal(&p.t.accepted.addr, &local));
  EXPECT_EQ(kosu_ip_sk_addr_port(&p.t.accepted.addr), kosu_ip_sk_addr_port(&local));
}

TEST(SocketTcp, FramedStreamCutAtEveryByte) {
  TestQueue q;
  TcpPair p(q);
  // Lengths 2, 7, 302 and 3, a stream of 314 bytes. It covers a bare header, a length that needs
  // both header bytes, and short packets on either side of it.
  const std::vector<std::string> msg = {pkt(0, 'a'), pkt(5, 'b'), pkt(300, 'c'), pkt(1, 'd')};
  std::string stream;
  for (const auto &m : msg) stream += m;

  size_t sent = 0;
  // Cuts run from 1 to 313, so both parts hold at least one byte. Each falls at a different place:
  // inside a header, inside a payload or between packets. All use one connection, so a leftover
  // from one cut would spoil the next.
  for (size_t cut = 1; cut < stream.size(); cut++) {
    size_t before = p.t.pkts.size();
    p.send_all(stream.substr(0, cut));
    sent += cut;
    // The server must have read the first part before the rest goes out.
    ASSERT_TRUE(p.t.w.wait([&] { return p.t.max_seen == sent; })) << cut;
    p.send_all(stream.substr(cut));
    sent += stream.size() - cut;
    ASSERT_TRUE(p.t.w.wait([&] { return p.t.pkts.size() == before + msg.size(); })) << cut;
    // Released at the end of each round, as the next round's waits need the same mutex.
    std::lock_guard<std::mutex> g(p.t.w.mutex());
    for (size_t i = 0; i < msg.size(); i++)
      ASSERT_EQ(p.t.pkts[before + i], msg[i]) << "cut " << cut << " packet " << i;
  }
  std::lock_guard<std::mutex> g(p.t.w.mutex());
  EXPECT_EQ(p.t.delivered_bytes, sent);
  for (int ev : p.t.events) EXPECT_EQ(ev, 1) << "only writable events; the stream stays up";
}

TEST(SocketTcp, CheckerRefusesRuntAndOverlongLengths) {
  // The headers are built with an explicit length of 2, because they contain zero bytes at which a
  // plain C string would end. 04 01 is 1025, one more than kMaxPkt.
  struct Case {
    const char *what;
    std::string header;
    int event;
  } cases[] = {
      {"length 0", std::string("\x00\x00", 2), -EPROTO},
      {"length shorter than the header", std::string("\x00\x01", 2), -EPROTO},
      {"longer than the maximum", std::string("\x04\x01", 2), -EMSGSIZE},
  };
  for (const Case &c : cases) {
    TestQueue q;
    TcpPair p(q);
    // A good packet goes first in the same send. It must still be delivered before the bad header
    // ends the connection, and nothing from "tail" may come out as a packet.
    p.send_all(pkt(3, 'k') + c.header + "tail");
    ASSERT_TRUE(p.t.w.wait([&] {
      // Searches the whole list, since a writable event may come before the error.
      return std::find(p.t.events.begin(), p.t.events.end(), c.event) != p.t.events.end();
    })) << c.what;
    {
      std::lock_guard<std::mutex> g(p.t.w.mutex());
      ASSERT_EQ(p.t.pkts.size(), 1u) << c.what;
      EXPECT_EQ(p.t.pkts[0], pkt(3, 'k'));
    }
    char b[8];
    // Accepts 0 for an orderly close and -1 for a reset: closing with unread bytes can cause
    // either.
    EXPECT_LE(recv(p.cli, b, sizeof(b), 0), 0) << c.what << ": the connection is closed";
    EXPECT_FALSE(attached(p.t.conn_fd));
    // The runtime has closed this descriptor, and the destructor of TcpPair must leave its number
    // alone.
    p.t.conn_fd = -1;
  }
}

// ---- connect ----

TEST(SocketTcp, ConnectFlushesDataWrittenWhilePending) {
  // Server and client sit on separate queues, so the accept can go on while the client's queue is
  // still busy with its connect and send.
  TestQueue srvq, cliq;
  Tcp server;
  kosu_sk_addr_t srv;
  server.listen_fd = bound_socket(SOCK_STREAM, &srv);
  srvq.run([&] {
    ASSERT_EQ(kosu_mpq_listen(server.listen_fd, 16, tcp_accepted, tcp_event, 1, &server), 0);
  });

  Tcp client;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  cliq.run([&] {
    // Connect and send share one run on the client's queue, so the queue cannot handle the result
    // of the connect between the two. The 6 bytes sent are the header and 4 of payload.
    ASSERT_EQ(kosu_mpq_connect(fd, &srv.sa, sizeof(srv.in), 10000, kMaxPkt, chk_u16, tcp_data,
                               tcp_event, 1, &client),
              0);
    // Queued until the connection is up (or sent at once if it already is).
    ASSERT_EQ(kosu_send(fd, pkt(4, 'p').data(), 6, 0), 6);
  });
  ASSERT_TRUE(client.w.wait([&] { return !client.events.empty(); }));
  {
    // The first event must be the writable one; an error here would mean the connect had failed.
    std::lock_guard<std::mutex> g(client.w.mutex());
    EXPECT_EQ(client.events[0], 1);
  }
  ASSERT_TRUE(server.w.wait([&] { return server.pkts.size() == 1; }));
  EXPECT_EQ(server.pkts[0], pkt(4, 'p'));

  // And back, sent from the test thread through the server's queue.
  ASSERT_EQ(kosu_send(server.conn_fd, pkt(2, 'r').data(), 4, 0), 4);
  // The reply also shows that the connecting side frames its input with the checker given to the
  // connect call.
  ASSERT_TRUE(client.w.wait([&] { return client.pkts.size() == 1; }));
  {
    std::lock_guard<std::mutex> g(client.w.mutex());
    EXPECT_EQ(client.pkts[0], pkt(2, 'r'));
  }

  kosu_close(fd);
  kosu_close(server.conn_fd);
  kosu_close(server.listen_fd);
}

TEST(SocketTcp, ConnectRefusedReportsAndCloses) {
  kosu_sk_addr_t dead;
  // Binding and closing yields a port that was free a moment ago, so a connect to it should be
  // refused.
  int probe = bound_socket(SOCK_STREAM, &dead);
  close(probe);  // nothing listens on this port now

  TestQueue q;
  Tcp c;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  q.run([&] {
    int r = kosu_mpq_connect(fd, &dead.sa, sizeof(dead.in), 10000, kMaxPkt, chk_u16, tcp_data,
                             tcp_event, 1, &c);
    // Loopback may refuse at once; then the caller keeps the socket.
    if (r < 0) {
      EXPECT_EQ(errno, ECONNREFUSED);
      // Writes down the same event the callback would have delivered, so the wait below covers
      // both ways a refusal can be reported.
      c.w.update([&] { c.events.push_back(-ECONNREFUSED); });
      EXPECT_FALSE(attached(fd));
      // After an immediate failure the socket still belongs to the caller. On the other path the
      // runtime closes it, so there is no close at the end of the test.
      close(fd);
    }
  });
  ASSERT_TRUE(c.w.wait([&] { return !c.events.empty(); }));
  EXPECT_EQ(c.events[0], -ECONNREFUSED);
  // Asked from the queue itself, so that the callback which reported the error has finished, along
  // with the clean-up after it.
  q.run([&] { EXPECT_FALSE(attached(fd)); });
}

TEST(SocketTcp, ConnectTimesOutAgainstFullBacklog) {
  // A listener that never accepts, with its backlog filled: further SYNs
  // are dropped, so a connect neither completes nor fails.
  kosu_sk_addr_t srv;
  int lfd = bound_socket(SOCK_STREAM, &srv);
  // On Linux a backlog of 0 still admits one connection. The filler below takes that place,
  // completing its connect although nothing calls accept.
  ASSERT_EQ(listen(lfd, 0), 0);
  int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(filler, &srv.sa, sizeof(srv.in)), 0);

  TestQueue q;
  Tcp c;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  q.run([&] {
    // The short timeout of 200 is what ends this connect. The other tests pass 10000 so that
    // theirs does not interfere.
    ASSERT_EQ(kosu_mpq_connect(fd, &srv.sa, sizeof(srv.in), 200, kMaxPkt, chk_u16, tcp_data,
                               tcp_event, 1, &c),
              0);
  });
  ASSERT_TRUE(c.w.wait([&] { return !c.events.empty(); }));
  EXPECT_EQ(c.events[0], -ETIMEDOUT);
  q.run([&] { EXPECT_FALSE(attached(fd)); });
  // Kept open until now: it has to occupy the backlog for as long as the connect is pending.
  close(filler);
  close(lfd);
}

// An IPv6 address on an IPv4 socket fails inside the call. The caller is told by the return value
// alone: the descriptor stays open and unattached, and the event function must not run.
TEST(SocketTcp, ConnectImmediateErrorLeavesSocketToCaller) {
  TestQueue q;
  Tcp c;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  kosu_sk_addr_t v6;
  ASSERT_EQ(kosu_ip_sk_addr_from_string(&v6, "::1", 9), 28);
  q.run([&] {
    errno = 0;
    EXPECT_EQ(kosu_mpq_connect(fd, &v6.sa, sizeof(v6.in6), 1000, kMaxPkt, chk_u16, tcp_data,
                               tcp_event, 1, &c),
              -1);
    EXPECT_NE(errno, 0);
    EXPECT_FALSE(attached(fd));
  });
  // The flag set at creation can still be read, which proves that the descriptor was not closed.
  EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC) << "still open";
  close(fd);
  EXPECT_TRUE(c.events.empty());
}

// ---- dual-stack pairs ----

TEST(SocketIpSk, ChoosesSocketAndAddressForm) {
  TestQueue q;
  Udp u;
  kosu_sk_addr_t srv;
  u.fd = bound_socket(SOCK_DGRAM, &srv);
  q.run([&] { ASSERT_EQ(kosu_mpq_add_dgram_socket(u.fd, 2048, udp_data, nullptr, 1, &u), 0); });

  kosu_sk_addr_t dst;
  int rcv = bound_socket(SOCK_DGRAM, &dst);
  set_rcv_timeout(rcv);

  // An IPv6 destination that carries an IPv4 address goes out on v4.
  kosu_ip_sk_t pair = {u.fd, -1};
  kosu_sk_addr_t mapped;
  ASSERT_EQ(kosu_ip_sk_addr_from_string(&mapped, "::ffff:127.0.0.1", kosu_ip_sk_addr_port(&dst)),
            28);
  ASSERT_EQ(kosu_ip_sk_sendto(&pair, "v4", 2, 0, &mapped), 2);
  char b[8];
  ASSERT_EQ(recv(rcv, b, sizeof(b), 0), 2);
  ASSERT_EQ(kosu_ip_sk_sendto(&pair, "v4b", 3, 0, &dst), 3);
  ASSERT_EQ(recv(rcv, b, sizeof(b), 0), 3);

  // Pairs that cannot reach their destination: the needed socket is -1, and the address carries no
  // IPv4 form that could help. The send and the connect must both refuse with EINVAL.
  struct Case {
    kosu_ip_sk_t sk;
    const char *dest;
  } refused[] = {
      {{u.fd, -1}, "2001:db8::1"},  // no v6 and no IPv4 inside
      {{-1, -1}, "10.0.0.1"},
      {{-1, -1}, "2001:db8::1"},
  };
  for (Case &c : refused) {
    kosu_sk_addr_t a;
    ASSERT_NE(kosu_ip_sk_addr_from_string(&a, c.dest, 9), 0);
    errno = 0;
    EXPECT_EQ(kosu_ip_sk_sendto(&c.sk, "x", 1, 0, &a), -1) << c.dest;
    EXPECT_EQ(errno, EINVAL) << c.dest;
    q.run([&] {
      // Run on the queue, because this form of connect attaches to the caller's queue. Without
      // one, the EINVAL could come from that instead of from the pair.
      EXPECT_EQ(kosu_mpq_ip_sk_connect(&c.sk, &a, 100, kMaxPkt, chk_u16, tcp_data, tcp_event, 0),
                -1);
      EXPECT_EQ(errno, EINVAL);
    });
  }
  // A family that is neither IPv4 nor IPv6 is refused too, even though the pair does have a
  // working socket.
  kosu_sk_addr_t un;
  memset(&un, 0, sizeof(un));
  un.sa.sa_family = AF_UNIX;
  EXPECT_EQ(kosu_ip_sk_sendto(&pair, "x", 1, 0, &un), -1);
  EXPECT_EQ(errno, EINVAL);

  // Closes through the pair, which also detaches the socket from its queue, and sets both members
  // to -1 so that the pair cannot refer to a reused descriptor.
  kosu_ip_sk_close(&pair);
  EXPECT_EQ(pair.v4, -1);
  EXPECT_EQ(pair.v6, -1);
  EXPECT_FALSE(attached(u.fd));
  close(rcv);
}

TEST(SocketIpSk, Bind) {
  kosu_ip_sk_t sk = {socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), -1};
  kosu_ip_addr_t addr;
  // Leaves both families at 0, which means not set. A bind skips a family that is not set, and
  // fails if that leaves nothing to bind.
  kosu_ip_addr_init(&addr);
  EXPECT_EQ(addr.v4.sin_family, 0);
  EXPECT_EQ(addr.v6.sin6_family, 0);
  EXPECT_EQ(kosu_ip_sk_bind(&sk, &addr), -1) << "nothing set";
  addr.v4.sin_family = AF_INET;
  addr.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.v6.sin6_family = AF_INET6;  // set, but the pair has no v6 socket
  // One socket was bound, the IPv4 one. The IPv6 address is ignored and does not count as an
  // error, because the pair has no socket for it.
  EXPECT_EQ(kosu_ip_sk_bind(&sk, &addr), 1);
  kosu_sk_addr_t got;
  socklen_t len = sizeof(got);
  ASSERT_EQ(getsockname(sk.v4, &got.sa, &len), 0);
  char text[64];
  EXPECT_STREQ(kosu_ip_sk_addr_str(&got, text, sizeof(text)), "127.0.0.1");
  kosu_ip_sk_close(&sk);

  kosu_ip_sk_t one = {socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), -1};
  // Success is 0 here, unlike the 1 above. Port 0 leaves the choice to the kernel.
  EXPECT_EQ(kosu_ip_sk_bind_port_only(&one, AF_INET, 0), 0);
  errno = 0;
  EXPECT_EQ(kosu_ip_sk_bind_port_only(&one, AF_UNIX, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  kosu_ip_sk_close(&one);
}

// ---- thin wrappers and the forms that name their queue ----

// The wrappers return what the system call does: a bound and connected pair reads its peer,
// an option set reads back, and a closed descriptor fails with EBADF.
TEST(SocketWrappers, BindPeerAndOptions) {
  kosu_sk_addr_t srv;
  int lfd = bound_socket(SOCK_STREAM, &srv);
  // The backlog lets the connect below complete without an accept.
  ASSERT_EQ(listen(lfd, 4), 0);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  kosu_sk_addr_t local = loopback(0);
  ASSERT_EQ(kosu_bind(fd, &local.sa, sizeof(local.in)), 0);
  errno = 0;
  EXPECT_EQ(kosu_bind(fd, &local.sa, sizeof(local.in)), -1);  // bound already
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(connect(fd, &srv.sa, sizeof(srv.in)), 0);
  kosu_sk_addr_t peer;
  socklen_t len = sizeof(peer);
  ASSERT_EQ(kosu_getpeername(fd, &peer.sa, &len), 0);
  EXPECT_EQ(len, sizeof(srv.in));
  EXPECT_TRUE(kosu_sk_addr_ip_equal(&peer, &srv));
  EXPECT_EQ(kosu_ip_sk_addr_port(&peer), kosu_ip_sk_addr_port(&srv));
  int one = 1, got = 0;
  ASSERT_EQ(kosu_setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)), 0);
  socklen_t glen = sizeof(got);
  ASSERT_EQ(kosu_getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &got, &glen), 0);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(glen, sizeof(got));
  close(fd);
  close(lfd);
  // The checks below need fd to stay a closed number. The kernel gives out the lowest free
  // descriptor, so nothing may be opened between the close and these calls.
  errno = 0;
  EXPECT_EQ(kosu_getpeername(fd, &peer.sa, &len), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(kosu_setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(kosu_getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &got, &glen), -1);
  EXPECT_EQ(errno, EBADF);
}

// Accepts on the listener's queue but attaches the stream to the queue whose id came as the second
// argument. As in tcp_accepted, conn_fd is published after the attach.
void accepted_on_other_q(kosu_accept_data_t *a, size_t, uintptr_t, uintptr_t *argv) {
  Tcp *t = reinterpret_cast<Tcp *>(argv[0]);
  auto data_q = static_cast<kosu_mpq_t>(argv[1]);
  EXPECT_EQ(kosu_mpq_add_stream_socket_on_q(data_q, a->newsk, kMaxPkt, chk_u16, tcp_data, tcp_event,
                                            1, t),
            0);
  t->w.update([&] { t->conn_fd = a->newsk; });
}

// Atomic because a queue's thread writes it and the test thread reads it.
std::atomic<kosu_mpq_t> g_data_ran_on{-1};
// Stores the queue before passing the data on. tcp_data is what wakes the waiting test, so once
// the packet is seen the stored id is already in place.
void data_noting_q(void *data, size_t len, uintptr_t argc, uintptr_t *argv) {
  g_data_ran_on = kosu_mpq_this();
  tcp_data(data, len, argc, argv);
}

// From a thread without a queue, the _on_q forms attach to the queue they name: the listener
// on one, the accepted stream on another, the client's connect (plain and dual-stack) on a
// third; a queue id that names no queue is refused with EINVAL.
TEST(SocketTcp, OnQueueFormsAttachToTheNamedQueue) {
  TestQueue lq("listen_q"), dq("data_q"), cq("client_q");
  Tcp server;
  kosu_sk_addr_t srv;
  server.listen_fd = bound_socket(SOCK_STREAM, &srv);
  // The cast gives the queue id the full width of an argument slot, since the arguments after the
  // count are passed without type conversion.
  ASSERT_EQ(kosu_mpq_listen_on_q(lq.id(), server.listen_fd, 16, accepted_on_other_q, tcp_event, 2,
                                 &server, (uintptr_t)dq.id()),
            0);
  Tcp client;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(kosu_mpq_connect_on_q(cq.id(), fd, &srv.sa, sizeof(srv.in), 10000, kMaxPkt, chk_u16,
                                  tcp_data, tcp_event, 1, &client),
            0);
  // Both waits are needed before sending: the client's event says its connect is done, the
  // server's conn_fd says the accepted stream is attached.
  ASSERT_TRUE(client.w.wait([&] { return !client.events.empty(); }));
  ASSERT_TRUE(server.w.wait([&] { return server.conn_fd >= 0; }));
  ASSERT_EQ(kosu_send(fd, pkt(3, 'q').data(), 5, 0), 5);
  ASSERT_TRUE(server.w.wait([&] { return server.pkts.size() == 1; }));
  EXPECT_EQ(server.pkts[0], pkt(3, 'q'));
  ASSERT_EQ(kosu_send(server.conn_fd, pkt(1, 'b').data(), 3, 0), 3);
  ASSERT_TRUE(client.w.wait([&] { return client.pkts.size() == 1; }));
  kosu_close(fd);
  kosu_close(server.conn_fd);

  // The dual-stack pair's connect, with a data function that notes its queue.
  Tcp dual;
  // Reset before the second connect starts. Otherwise the wait below would be satisfied at once by
  // the first, already closed connection.
  server.conn_fd = -1;
  kosu_ip_sk_t pair = {socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), -1};
  ASSERT_EQ(kosu_mpq_ip_sk_connect_on_q(cq.id(), &pair, &srv, 10000, kMaxPkt, chk_u16,
                                        data_noting_q, tcp_event, 1, &dual),
            0);
  ASSERT_TRUE(server.w.wait([&] { return server.conn_fd >= 0; }));
  ASSERT_EQ(kosu_send(server.conn_fd, pkt(2, 'd').data(), 4, 0), 4);
  ASSERT_TRUE(dual.w.wait([&] { return dual.pkts.size() == 1; }));
  // The packet came from the server, so this is the queue that handled the client's input, the one
  // named in the connect call.
  EXPECT_EQ(g_data_ran_on.load(), cq.id());
  kosu_ip_sk_close(&pair);
  kosu_close(server.conn_fd);
  kosu_close(server.listen_fd);

  // One descriptor serves all three refused calls. Each must leave it open and unattached, and the
  // test closes it itself.
  int spare = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const kosu_mpq_t none = 0x7ffe0000;  // a generation no queue has reached
  errno = 0;
  EXPECT_EQ(kosu_mpq_listen_on_q(none, spare, 4, tcp_accepted, tcp_event, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(kosu_mpq_add_stream_socket_on_q(none, spare, kMaxPkt, chk_u16, tcp_data, tcp_event, 0),
            -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(kosu_mpq_connect_on_q(none, spare, &srv.sa, sizeof(srv.in), 100, kMaxPkt, chk_u16,
                                  tcp_data, tcp_event, 0),
            -1);
  EXPECT_EQ(errno, EINVAL);
  close(spare);
}

}  // namespace
