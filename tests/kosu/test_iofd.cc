// Descriptors attached to queues: pipes and socketpairs served on their owner
// queue, framing, queued writes, detach and close, not-ready time-outs.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/iofd.h"
#include "kernel/mpq_internal.h"
#include "kosu_iofd.h"
#include "kosu_mpq.h"
#include "tests/kosu/test_mpq_util.h"

namespace {

using mpqtest::FakeClock;
using mpqtest::Gate;
using mpqtest::Queue;

// What the callbacks saw, filled on the owner queue's thread.
struct Sink {
  // Guards data, events and threads. The fields fd and on_data are set before the attach and read
  // by sink_data without it.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> data;
  std::vector<int> events;
  std::vector<kosu_mpq_t> threads;                         // kosu_mpq_this() in every callback
  std::function<void(Sink *, kosu_fd_t, size_t)> on_data;  // on the owner, after recording
  kosu_fd_t fd = -1;

  // Returns the predicate's last value, so false means the bound ran out. The predicate runs with
  // m held: it has to read the vectors directly, as data_copy() or events_copy() would lock m a
  // second time.
  bool wait(const std::function<bool()> &pred) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, mpqtest::kBound, pred);
  }
  bool wait_data(size_t n) {
    return wait([&] { return data.size() >= n; });
  }
  // Searches the whole list, so an event that arrived before the call counts as well.
  bool wait_event(int ev) {
    return wait([&] {
      for (int e : events)
        if (e == ev) return true;
      return false;
    });
  }
  std::vector<std::string> data_copy() {
    std::lock_guard<std::mutex> g(m);
    return data;
  }
  std::vector<int> events_copy() {
    std::lock_guard<std::mutex> g(m);
    return events;
  }
};

// The first argument word is the Sink's address, given at attach time, so the Sink has to outlive
// the attachment.
void sink_data(void *data, size_t len, uintptr_t, uintptr_t *argv) {
  auto *s = reinterpret_cast<Sink *>(argv[0]);
  // Runs before m is taken and before the delivery is recorded. The hook may therefore close or
  // detach, and a test that sees the recorded data knows the hook has already finished.
  if (s->on_data) s->on_data(s, s->fd, len);
  std::lock_guard<std::mutex> g(s->m);
  // Built from pointer and length, so zero bytes survive and an empty delivery is kept as "".
  s->data.emplace_back(static_cast<const char *>(data), len);
  s->threads.push_back(kosu_mpq_this());
  s->cv.notify_all();
}

void sink_event(kosu_fd_t, int event, uintptr_t, uintptr_t *argv) {
  auto *s = reinterpret_cast<Sink *>(argv[0]);
  std::lock_guard<std::mutex> g(s->m);
  s->events.push_back(event);
  s->threads.push_back(kosu_mpq_this());
  s->cv.notify_all();
}

// Two-byte little-endian length, then the body.
ssize_t len16_check(const void *data, size_t len, uintptr_t, uintptr_t *) {
  // The result tells the runtime what to do: 0 asks for more bytes, a positive value is the length
  // of one whole packet including its prefix, and a negative errno closes the descriptor.
  if (len < 2) return 0;
  auto *p = static_cast<const uint8_t *>(data);
  // Bytes 0x2C 0x01 give a body of 300 and a packet of 302.
  size_t n = 2 + (p[0] | (p[1] << 8));
  // Judged from the prefix alone, before the body arrives; otherwise an oversized packet would be
  // waited for although it cannot fit the 4096 bytes the tests attach with.
  if (n > 4096) return -EMSGSIZE;
  return len >= n ? static_cast<ssize_t>(n) : 0;
}

// Claims one byte more than it was shown, a length that breaks the checker's contract; the runtime
// answers by closing with -EINVAL.
ssize_t beyond_check(const void *, size_t len, uintptr_t, uintptr_t *) {
  return static_cast<ssize_t>(len) + 1;
}

// The prefix counts the body alone, so bodies can have up to 65535 bytes. The prefix stays in what
// the runtime delivers, so tests compare against the framed string.
std::string frame(const std::string &body) {
  std::string f;
  f.push_back(static_cast<char>(body.size() & 0xFF));
  f.push_back(static_cast<char>(body.size() >> 8));
  return f + body;
}

// Loops because write() may take less than asked. A failed ASSERT leaves this helper only; the
// calling test carries on.
void write_all(int fd, const std::string &s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    ASSERT_GT(n, 0) << strerror(errno);
    off += static_cast<size_t>(n);
  }
}

// Asks the kernel whether the number is open, whether or not it is attached to a queue.
bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// iofd_get takes a reference on success, which has to be put back; after that the pointer is
// compared with null and no longer dereferenced.
bool attached(int fd) {
  struct iofd *f = iofd_get(fd);
  if (f) iofd_put(f);
  return f != nullptr;
}

// Runs fn on queue q and returns once it ran.
void run_on(kosu_mpq_t q, std::function<void()> fn) {
  // A lambda without captures converts to the plain function pointer the queue call takes, so fn
  // travels as an address in the argument word. That works because the call waits: fn lives on
  // this stack frame until it has run.
  auto tramp = [](const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
    (*reinterpret_cast<std::function<void()> *>(argv[0]))();
  };
  ASSERT_EQ(0, kosu_mpq_call(q, -1, "run_on", tramp, 1, reinterpret_cast<uintptr_t>(&fn)));
}

int attach(kosu_mpq_t q, kosu_fd_t fd, Sink *s, kosu_check_packet_t chk = nullptr,
           size_t max = 4096, kosu_fd_write_t wf = KOSU_FD_WRITE_PLAIN) {
  // Stored before the attach, since the owner's thread can deliver data, and read s->fd, before
  // the attach returns here.
  s->fd = fd;
  return kosu_mpq_add_fd_on_q(q, fd, max, KOSU_FD_READ_PLAIN, wf, chk, sink_data, sink_event, 1,
                              reinterpret_cast<uintptr_t>(s));
}

class Pipe {
 public:
  Pipe() { EXPECT_EQ(0, pipe(p_)); }
  ~Pipe() {
    // Ends marked -1 are skipped. Closing a number that was handed over could hit an unrelated
    // descriptor that has since received the same number.
    for (int fd : p_)
      if (fd >= 0) close(fd);
  }
  int r() const { return p_[0]; }
  int w() const { return p_[1]; }
  // Ownership moved to the runtime.
  void release_r() { p_[0] = -1; }
  void close_w() {
    close(p_[1]);
    p_[1] = -1;
  }

 private:
  int p_[2];
};

class Pair {
 public:
  // SOCK_STREAM joins writes into one byte stream; SOCK_DGRAM keeps each send as its own message.
  explicit Pair(int type = SOCK_STREAM) { EXPECT_EQ(0, socketpair(AF_UNIX, type, 0, s_)); }
  ~Pair() {
    for (int fd : s_)
      if (fd >= 0) close(fd);
  }
  int a() const { return s_[0]; }
  int b() const { return s_[1]; }
  void release_a() { s_[0] = -1; }

 private:
  int s_[2];
};

TEST(IofdAttach, ArgumentChecks) {
  Pipe p;
  Sink s;
  // Declared after the pipe and the sink, so it is destroyed before them and its callbacks cannot
  // reach a Sink that is gone.
  Queue q;
  Queue evq(10000, KOSU_MPQ_F_EVENT, "evq");
  uintptr_t w = reinterpret_cast<uintptr_t>(&s);
  struct Case {
    const char *what;
    std::function<int()> call;
    int err;
  };
  // Each case spoils one condition of an otherwise valid attach, so the errno can be traced to
  // that condition.
  const Case cases[] = {
      {"checker with 512-byte packets",
       [&] {
         return kosu_mpq_add_fd_on_q(q, p.r(), 512, KOSU_FD_READ_PLAIN, nullptr, len16_check,
                                     sink_data, sink_event, 1, w);
       },
       EINVAL},
      {"no data callback",
       [&] {
         return kosu_mpq_add_fd_on_q(q, p.r(), 4096, KOSU_FD_READ_PLAIN, nullptr, nullptr, nullptr,
                                     sink_event, 1, w);
       },
       EINVAL},
      {"packets above 4 MiB",
       [&] {
         // 4 * 1024 * 1024 + 1, the first size above the limit.
         return kosu_mpq_add_fd_on_q(q, p.r(), 4194305, KOSU_FD_READ_PLAIN, nullptr, nullptr,
                                     sink_data, sink_event, 1, w);
       },
       EINVAL},
      {"reader without room",
       [&] {
         return kosu_mpq_add_fd_on_q(q, p.r(), 0, KOSU_FD_READ_PLAIN, nullptr, nullptr, sink_data,
                                     sink_event, 1, w);
       },
       EINVAL},
      {"65 arguments",
       [&] {
         // One word follows although 65 are announced, so this case relies on the count being
         // refused before the words are fetched.
         return kosu_mpq_add_fd_on_q(q, p.r(), 4096, KOSU_FD_READ_PLAIN, nullptr, nullptr,
                                     sink_data, sink_event, 65, w);
       },
       E2BIG},
      {"negative descriptor",
       [&] {
         return kosu_mpq_add_fd_on_q(q, -1, 4096, KOSU_FD_READ_PLAIN, nullptr, nullptr, sink_data,
                                     sink_event, 1, w);
       },
       EBADF},
      {"queue that sleeps on an event",
       [&] {
         return kosu_mpq_add_fd_on_q(evq, p.r(), 4096, KOSU_FD_READ_PLAIN, nullptr, nullptr,
                                     sink_data, sink_event, 1, w);
       },
       EPERM},
      {"unknown queue",
       [&] {
         return kosu_mpq_add_fd_on_q(-1, p.r(), 4096, KOSU_FD_READ_PLAIN, nullptr, nullptr,
                                     sink_data, sink_event, 1, w);
       },
       EINVAL},
      {"caller without a queue",
       [&] {
         // This form takes no queue argument, and the test's own thread does not run on one.
         return kosu_mpq_add_fd(p.r(), 4096, KOSU_FD_READ_PLAIN, nullptr, nullptr, sink_data,
                                sink_event, 1, w);
       },
       EINVAL},
  };
  for (const Case &c : cases) {
    errno = 0;
    EXPECT_EQ(-1, c.call()) << c.what;
    EXPECT_EQ(c.err, errno) << c.what;
  }
  EXPECT_FALSE(attached(p.r())) << "a failed attach leaves nothing in the table";

  // The same descriptor attaches now, after all the refusals; a second attach while it is in the
  // table gives EEXIST.
  ASSERT_EQ(0, attach(q, p.r(), &s));
  errno = 0;
  EXPECT_EQ(-1, attach(q, p.r(), &s));
  EXPECT_EQ(EEXIST, errno);
  // Detaches and closes in one call. The number is then released so that ~Pipe does not close it a
  // second time.
  EXPECT_EQ(0, kosu_close(p.r()));
  p.release_r();
}

TEST(IofdAttach, SetsNonBlockingAndCloseOnExec) {
  Pipe p;
  Sink s;
  Queue q;
  // A new pipe is blocking; without this check the one after the attach would not prove that the
  // attach changed the flag.
  ASSERT_EQ(0, fcntl(p.r(), F_GETFL) & O_NONBLOCK);
  ASSERT_EQ(0, attach(q, p.r(), &s));
  EXPECT_NE(0, fcntl(p.r(), F_GETFL) & O_NONBLOCK);
  EXPECT_NE(0, fcntl(p.r(), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(0, kosu_close(p.r()));
  p.release_r();
}

TEST(IofdAttach, ArgumentWords) {
  Pipe p;
  Queue q;
  // The first word is 0, which sink_data would use as a Sink pointer. The test never writes to the
  // pipe, so no data callback runs, and there is no event callback.
  ASSERT_EQ(0, kosu_mpq_add_fd_on_q(q, p.r(), 64, KOSU_FD_READ_PLAIN, nullptr, nullptr, sink_data,
                                    nullptr, 3, uintptr_t{0}, uintptr_t{11}, uintptr_t{22}));
  uintptr_t v = 0;
  EXPECT_EQ(0, kosu_mpq_fd_arg(p.r(), 2, &v));
  EXPECT_EQ(22u, v);
  errno = 0;
  // Three words have the indexes 0 to 2, so 3 gives ENOENT; a descriptor that is not attached
  // gives EINVAL instead.
  EXPECT_EQ(-1, kosu_mpq_fd_arg(p.r(), 3, &v));
  EXPECT_EQ(ENOENT, errno);
  errno = 0;
  EXPECT_EQ(-1, kosu_mpq_fd_arg(p.w(), 0, &v));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(0, kosu_close(p.r()));
  p.release_r();
}

TEST(IofdRead, StreamDataRunsOnOwnerQueueUntilEndOfStream) {
  Pair sp;
  Sink s;
  Queue q;
  // An unframed stream closes itself on the zero-length delivery.
  s.on_data = [](Sink *, kosu_fd_t fd, size_t len) {
    if (len == 0) kosu_close(fd);
  };
  // Kept in a local, as release_a() sets the pair's copy to -1 and the number is still needed
  // below.
  int a = sp.a();
  ASSERT_EQ(0, attach(q, a, &s, nullptr, 4096, nullptr));
  sp.release_a();
  write_all(sp.b(), "hello");
  // Waiting between the writes keeps the stream from joining "hello" and "world!" into one
  // delivery.
  ASSERT_TRUE(s.wait_data(1));
  write_all(sp.b(), "world!");
  ASSERT_TRUE(s.wait_data(2));
  // Shuts down only b's sending side, so the reader meets end of stream, delivered as zero bytes.
  ASSERT_EQ(0, shutdown(sp.b(), SHUT_WR));
  ASSERT_TRUE(s.wait_data(3));
  EXPECT_TRUE(mpqtest::eventually([&] { return !attached(a); }));
  EXPECT_EQ((std::vector<std::string>{"hello", "world!", ""}), s.data_copy());
  // Taken by hand because threads and events are read directly here, not through the copying
  // helpers.
  std::lock_guard<std::mutex> g(s.m);
  for (kosu_mpq_t t : s.threads) EXPECT_EQ(q.id(), t);
  EXPECT_TRUE(s.events.empty()) << "closing by its owner reports nothing";
}

TEST(IofdRead, HangUpIsReportedAndCloses) {
  Pipe p;
  Sink s;
  Queue q;
  int r = p.r();
  ASSERT_EQ(0, attach(q, r, &s));
  // Released before the write end goes: from then on the runtime may close r at any moment, and
  // ~Pipe must not close it too.
  p.release_r();
  // With its only writer gone and no bytes inside, the pipe reports a hang-up. Unlike the socket
  // test above, no callback closes r here; the runtime does.
  p.close_w();
  ASSERT_TRUE(s.wait_event(KOSU_FD_EV_HUP));
  EXPECT_TRUE(mpqtest::eventually([&] { return !attached(r); }));
}

TEST(IofdRead, EmptyDatagramIsDeliveredAndSocketKeepsWorking) {
  Pair sp(SOCK_DGRAM);
  Sink s;
  Queue q;
  ASSERT_EQ(0, attach(q, sp.a(), &s, nullptr, 1500, nullptr));
  // On a datagram socket a zero-length send is a real message, so it must not be taken for end of
  // stream.
  ASSERT_EQ(0, send(sp.b(), "", 0, 0));
  ASSERT_TRUE(s.wait_data(1));
  ASSERT_EQ(3, send(sp.b(), "abc", 3, 0));
  // Sent without waiting for "abc": message boundaries keep the two apart even when both are
  // queued.
  ASSERT_EQ(2, send(sp.b(), "de", 2, 0));
  ASSERT_TRUE(s.wait_data(3));
  EXPECT_EQ((std::vector<std::string>{"", "abc", "de"}), s.data_copy());
  EXPECT_EQ(0, kosu_close(sp.a()));
  sp.release_a();
}

TEST(IofdRead, FramedStreamKeepsPartialPacketUntilComplete) {
  Pair sp;
  Sink s;
  Queue q;
  ASSERT_EQ(0, attach(q, sp.a(), &s, len16_check, 4096, nullptr));
  // p1 has 2 + 12 = 14 bytes and p2 has 2 + 300 = 302, so the first write carries p1 and the first
  // 151 bytes of p2.
  const std::string p1 = frame("first packet"), p2 = frame(std::string(300, 'x'));
  // One and a half packets: only the whole one comes out.
  write_all(sp.b(), p1 + p2.substr(0, p2.size() / 2));
  ASSERT_TRUE(s.wait_data(1));
  run_on(q, [] {});  // the half has been read by now
  EXPECT_EQ(1u, s.data_copy().size());
  // The rest, split over several writes, completes the second once, whole.
  for (size_t i = p2.size() / 2; i < p2.size(); i += 7) write_all(sp.b(), p2.substr(i, 7));
  ASSERT_TRUE(s.wait_data(2));
  run_on(q, [] {});
  EXPECT_EQ((std::vector<std::string>{p1, p2}), s.data_copy());
  EXPECT_EQ(0, kosu_close(sp.a()));
  sp.release_a();
}

TEST(IofdRead, CheckerFailuresCloseWithTheirError) {
  struct Case {
    kosu_check_packet_t chk;
    std::string bytes;
    int event;
  } const cases[] = {
      {beyond_check, "abc", -EINVAL},
      {len16_check, std::string("\xff\xff", 2) + "x", -EMSGSIZE},
  };
  // In the first case three bytes are answered with a length of 4. In the second, the prefix
  // announces 65535 bytes, 65537 with the prefix, which is above the checker's 4096.
  for (const Case &c : cases) {
    Pair sp;
    Sink s;
    Queue q;
    int a = sp.a();
    ASSERT_EQ(0, attach(q, a, &s, c.chk, 4096, nullptr));
    sp.release_a();
    write_all(sp.b(), c.bytes);
    ASSERT_TRUE(s.wait_event(c.event)) << c.event;
    // The event has already arrived, so any data delivered ahead of it would be recorded here.
    EXPECT_TRUE(s.data_copy().empty());
    EXPECT_TRUE(mpqtest::eventually([&] { return !attached(a); }));
  }
}

TEST(IofdDetach, FromDataCallbackStopsDelivery) {
  Pair sp;
  Sink s;
  Queue q;
  s.on_data = [](Sink *, kosu_fd_t fd, size_t) { EXPECT_EQ(0, kosu_mpq_del_fd(fd)); };
  ASSERT_EQ(0, attach(q, sp.a(), &s, len16_check, 4096, nullptr));
  // Both packets go out in one write, so the second can already sit in the read buffer when the
  // first one's callback detaches.
  write_all(sp.b(), frame("one") + frame("two"));
  ASSERT_TRUE(s.wait_data(1));
  // Passes through the queue once more, giving a wrong second delivery the chance to show up.
  run_on(q, [] {});
  EXPECT_EQ((std::vector<std::string>{frame("one")}), s.data_copy());
  EXPECT_TRUE(fd_open(sp.a())) << "detaching leaves the descriptor open";
  errno = 0;
  // The descriptor is still open, so EBADF here means that it is no longer attached.
  EXPECT_EQ(-1, kosu_mpq_del_fd(sp.a()));
  EXPECT_EQ(EBADF, errno);
}

TEST(IofdDetach, WhileReadinessIsPending) {
  Pipe p1, p2;
  Sink s1, s2;
  Queue q;
  // Whichever is served first detaches the other, whose event came in the same wait.
  s1.on_data = [&](Sink *, kosu_fd_t, size_t) { EXPECT_EQ(0, kosu_mpq_del_fd(p2.r())); };
  s2.on_data = [&](Sink *, kosu_fd_t, size_t) { EXPECT_EQ(0, kosu_mpq_del_fd(p1.r())); };
  ASSERT_EQ(0, attach(q, p1.r(), &s1));
  ASSERT_EQ(0, attach(q, p2.r(), &s2));
  Gate busy, release;
  // Tells the test that the queue is occupied, then holds it until released, so the queue cannot
  // poll its descriptors in between.
  auto block = [](const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
    reinterpret_cast<Gate *>(argv[0])->open();
    reinterpret_cast<Gate *>(argv[1])->wait();
  };
  ASSERT_EQ(0, kosu_mpq_queue(q, -1, -1, "block", block, 2, reinterpret_cast<uintptr_t>(&busy),
                              reinterpret_cast<uintptr_t>(&release)));
  // Without this wait the queue might still be polling, and could serve p1 before p2 has been
  // written.
  ASSERT_TRUE(busy.wait());
  write_all(p1.w(), "one");
  write_all(p2.w(), "two");
  release.open();
  ASSERT_TRUE(
      mpqtest::eventually([&] { return s1.data_copy().size() + s2.data_copy().size() > 0; }));
  run_on(q, [] {});
  // Exactly one delivery in total: the detached pipe's readiness was already due but must not
  // reach its callback.
  EXPECT_EQ(1u, s1.data_copy().size() + s2.data_copy().size());
  // The pipe whose sink stayed empty is the one that was detached; either may be served first, so
  // the roles are worked out afterwards.
  Pipe &left = s1.data_copy().empty() ? p1 : p2;
  Pipe &served = s1.data_copy().empty() ? p2 : p1;
  EXPECT_FALSE(attached(left.r()));
  char buf[8];
  EXPECT_EQ(3, read(left.r(), buf, sizeof(buf))) << "the bytes stay for the caller";
  // Only the served pipe is still attached. The other one belongs to its Pipe object again, which
  // closes it.
  EXPECT_EQ(0, kosu_close(served.r()));
  served.release_r();
}

TEST(IofdDetach, OnOwnerWithReadinessPending) {
  Pipe p;
  Sink s;
  Queue q;
  ASSERT_EQ(0, attach(q, p.r(), &s));
  // Write and detach happen inside one task on the owner, so the loop can look at the readiness
  // only after the descriptor has been detached.
  run_on(q, [&] {
    write_all(p.w(), "late");
    EXPECT_EQ(0, kosu_mpq_del_fd(p.r()));
  });
  run_on(q, [] {});
  run_on(q, [] {});
  EXPECT_TRUE(s.data_copy().empty());
  char buf[8];
  EXPECT_EQ(4, read(p.r(), buf, sizeof(buf)));
}

TEST(IofdDetach, StaleLifeIdIsIgnored) {
  Pipe p;
  Sink s;
  Queue q;
  ASSERT_EQ(0, attach(q, p.r(), &s));
  struct iofd *f = iofd_get(p.r());
  ASSERT_NE(nullptr, f);
  // Copied while the reference is held; f is not touched after the put.
  uint32_t life = f->fobj.life_id;
  iofd_put(f);
  write_all(p.w(), "x");
  // Consumes the first byte, so the counts inside the task below start from one delivery.
  ASSERT_TRUE(s.wait_data(1));
  int stale = -1, current = -1;
  size_t after_stale = 0, after_current = 0;
  // Data and both events on the owner's thread, before its loop waits again.
  run_on(q, [&] {
    write_all(p.w(), "y");
    // The same descriptor number with another life id stands for an event of a different
    // attachment. It returns 0 and leaves the data unread, so the count stays 1.
    stale = mpq_iofd_event(mpq_this_q(), p.r(), life + 1, MPQ_FD_EV_READ);
    after_stale = s.data_copy().size();
    // With the right id the event is handled before the call returns: it gives 1, and the count is
    // 2 at once.
    current = mpq_iofd_event(mpq_this_q(), p.r(), life, MPQ_FD_EV_READ);
    after_current = s.data_copy().size();
  });
  EXPECT_EQ(0, stale);
  EXPECT_EQ(1u, after_stale);
  EXPECT_EQ(1, current);
  EXPECT_EQ(2u, after_current);
  EXPECT_EQ((std::vector<std::string>{"x", "y"}), s.data_copy());
  EXPECT_EQ(0, kosu_close(p.r()));
  p.release_r();
}

TEST(IofdClose, FromAnotherThreadClosesWithoutEvent) {
  Pipe p;
  Sink s;
  Queue q;
  ASSERT_EQ(0, attach(q, p.r(), &s));
  int r = p.r();
  p.release_r();
  // Called from the test's thread, not the owner's; the descriptor is out of the table and closed
  // by the time it returns, as the next two checks require.
  EXPECT_EQ(0, kosu_close(r));
  EXPECT_FALSE(attached(r));
  // Getting EPIPE back, instead of being ended by SIGPIPE, needs that signal to be ignored,
  // blocked or handled in this process.
  EXPECT_EQ(-1, write(p.w(), "x", 1));
  EXPECT_EQ(EPIPE, errno) << "the read end is gone";
  EXPECT_TRUE(s.events_copy().empty());
}

TEST(IofdClose, QueueTeardownClosesAttachedDescriptors) {
  Pipe p1, p2;
  Sink s1, s2;
  {
    // The inner block ends the queue before the checks run, while pipes and sinks live on outside
    // it.
    Queue q;
    ASSERT_EQ(0, attach(q, p1.r(), &s1));
    ASSERT_EQ(0, attach(q, p2.r(), &s2));
    p1.release_r();
    p2.release_r();
    // Data waiting in p1 must not hold up the teardown or keep the read end open.
    write_all(p1.w(), "unread");
  }
  EXPECT_EQ(-1, write(p1.w(), "x", 1));
  EXPECT_EQ(EPIPE, errno);
  EXPECT_EQ(-1, write(p2.w(), "x", 1));
  EXPECT_EQ(EPIPE, errno);
  EXPECT_TRUE(s1.events_copy().empty());
  EXPECT_TRUE(s2.events_copy().empty());
}

// A write function that takes at most `budget` bytes per call (-EAGAIN at 0).
struct Budget {
  // Atomic because the test's thread raises it while the queue's thread spends it.
  std::atomic<long> budget{0};
  std::atomic<int> wrong_thread{0};
  // A plain field: it is set before the attach, so before the write function can run.
  kosu_mpq_t owner = -1;
};
Budget g_budget;

// With a budget of 10 and 100010 bytes offered it writes 10, and the next call gets -EAGAIN.
// Errors come back as negative errno, not through errno.
ssize_t budget_write(kosu_fd_t fd, const void *buf, size_t len, size_t, uintptr_t, uintptr_t *) {
  if (kosu_mpq_this() != g_budget.owner) g_budget.wrong_thread++;
  long b = g_budget.budget.load();
  if (b <= 0) return -EAGAIN;
  size_t n = len < static_cast<size_t>(b) ? len : static_cast<size_t>(b);
  ssize_t w = write(fd, buf, n);
  if (w < 0) return -errno;
  // Subtracts what write() really took, which may be less than n.
  g_budget.budget -= w;
  return w;
}

// The seed shifts the sequence: seed 1 starts 1, 32, 63 and seed 2 starts 2, 33, 64, so swapped or
// misplaced blocks do not compare equal.
std::string pattern(size_t n, size_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 31 + seed) & 0xFF);
  return s;
}

// What the epoll instance watching fd waits for (its fdinfo "events:" mask), 0 when none.
uint32_t epoll_wait_mask(int fd) {
  // Goes through the fdinfo of every descriptor in the process, as the test does not know the
  // epoll instance's number. Lines starting with "tfd:" come from epoll descriptors, one for each
  // watched target.
  DIR *d = opendir("/proc/self/fdinfo");
  if (!d) return 0;
  uint32_t mask = 0;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    FILE *f = fopen((std::string("/proc/self/fdinfo/") + e->d_name).c_str(), "r");
    // A descriptor can be closed between the directory read and this open; such an entry is
    // skipped.
    if (!f) continue;
    char line[256];
    while (fgets(line, sizeof(line), f)) {
      int tfd = -1;
      unsigned ev = 0;
      if (sscanf(line, "tfd: %d events: %x", &tfd, &ev) == 2 && tfd == fd) mask = ev;
    }
    fclose(f);
  }
  closedir(d);
  return mask;
}

TEST(IofdWrite, QueueingRuleAndFlushOnWritability) {
  Pair sp;
  Sink s;
  Queue q;
  // Set before the attach, because the queue's thread reads these as soon as it may write.
  g_budget.owner = q.id();
  g_budget.wrong_thread = 0;
  g_budget.budget = 0;
  ASSERT_EQ(0, attach(q, sp.a(), &s, nullptr, 4096, budget_write));
  // Write readiness is asked for only while the queue holds data: no wake-up per sent packet.
  EXPECT_EQ(epoll_wait_mask(sp.a()) & (EPOLLIN | EPOLLOUT), (uint32_t)EPOLLIN);

  const std::string first = pattern(100010, 1), second = pattern(31072, 2);
  errno = 0;
  EXPECT_EQ(-1, kosu_write(sp.a(), first.data(), 10)) << "a refused immediate write queues nothing";
  EXPECT_EQ(EAGAIN, errno);

  g_budget.budget = 10;  // a partial write: the rest is queued, the whole length accepted
  // 10 bytes leave at once and 100000 are queued. The caller still gets the full length, as the
  // rest is now the runtime's to send.
  EXPECT_EQ(100010, kosu_write(sp.a(), first.data(), first.size()));
  EXPECT_TRUE(epoll_wait_mask(sp.a()) & EPOLLOUT) << "armed by the queued rest";
  struct Case {
    size_t len;
    // 131073 is one byte above 128 KiB and can never fit, hence EMSGSIZE. 40000 would fit an empty
    // queue but not on top of 100000, hence EAGAIN: trying again later can succeed.
    int err;
  } const refused[] = {{131073, EMSGSIZE}, {40000, EAGAIN}};
  std::string big(131073, 'z');
  for (const Case &c : refused) {
    errno = 0;
    EXPECT_EQ(-1, kosu_write(sp.a(), big.data(), c.len)) << c.len;
    EXPECT_EQ(c.err, errno) << c.len;
  }
  // 100000 + 31072 = 131072 fills the queue exactly, so even one more byte is refused.
  EXPECT_EQ(31072, kosu_write(sp.a(), second.data(), second.size())) << "fills up to 128 KiB";
  errno = 0;
  EXPECT_EQ(-1, kosu_write(sp.a(), "x", 1));
  EXPECT_EQ(EAGAIN, errno);

  size_t writable_before = s.events_copy().size();
  // Raising the budget is invisible to epoll, which is why a byte from the peer is sent next to
  // wake the owner.
  g_budget.budget = 1 << 30;
  write_all(sp.b(), "!");  // an edge: the write handler runs before the read
  std::string got;
  char buf[65536];
  // 131082 bytes may exceed what the socket buffers hold, so reading here also makes room for the
  // rest to be flushed.
  while (got.size() < first.size() + second.size()) {
    ssize_t n = read(sp.b(), buf, sizeof(buf));
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(got == first + second) << "queued bytes arrive whole and in order";
  // The last byte can be read before the writable event is recorded, so the event is waited for.
  // The predicate reads s.events directly, as wait() holds the lock.
  EXPECT_TRUE(s.wait([&] { return s.events.size() > writable_before; }));
  EXPECT_EQ(KOSU_FD_EV_WRITABLE, s.events_copy().back());
  EXPECT_EQ(epoll_wait_mask(sp.a()) & EPOLLOUT, 0u) << "dropped once drained";
  EXPECT_EQ(s.events_copy().size(), 1u) << "one writable event: the drain's";
  EXPECT_EQ(0, g_budget.wrong_thread.load());
  EXPECT_EQ(0, kosu_close(sp.a()));
  sp.release_a();
}

// Not-ready descriptors (a connect in progress), attached through the common
// attach on the owner queue.
int attach_not_ready(kosu_mpq_t q, kosu_fd_t fd, int timeo, Sink *s, bool watch_output) {
  // Starts as 1, which is neither success nor -1, so a task that did not run fails the caller's
  // check.
  int r = 1;
  s->fd = fd;
  run_on(q, [&] {
    uintptr_t w = reinterpret_cast<uintptr_t>(s);
    // The attach takes the current queue, so it has to run on the owner. Without a write function,
    // output is not watched; an idle socketpair is writable at once and would otherwise count as
    // connected.
    r = iofd_add_fd4_argv(mpq_this_q(), fd, timeo, 4096, 0, IOFD_F_NOT_READY, KOSU_FD_READ_PLAIN,
                          watch_output ? KOSU_FD_WRITE_PLAIN : nullptr, nullptr, nullptr, sink_data,
                          sink_event, 1, &w);
  });
  return r;
}

TEST(IofdNotReady, TimeOutReportsAndCloses) {
  // The fake clock is in place before the queue exists and removed after the inner block has ended
  // it, so the queue never sees the clock change.
  FakeClock::install();
  {
    Pair sp;
    Sink s;
    Queue q;
    int a = sp.a();
    ASSERT_EQ(0, attach_not_ready(q, a, 3000, &s, false));
    sp.release_a();
    // 2999 + 1 = 3000: no event one millisecond early, then the time-out exactly when due.
    mpqtest::advance_and_settle(q, 2999);
    EXPECT_TRUE(s.events_copy().empty());
    mpqtest::advance_and_settle(q, 1);
    ASSERT_TRUE(s.wait_event(-ETIMEDOUT));
    EXPECT_FALSE(attached(a));
  }
  FakeClock::remove();
}

TEST(IofdNotReady, ConnectCompletesByWritabilityAndFlushesPendingWrites) {
  int lsk = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lsk, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(lsk, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)));
  socklen_t alen = sizeof(addr);
  // The port was left at 0, so the kernel picked one in bind(); the address is read back for
  // connect() to use.
  ASSERT_EQ(0, getsockname(lsk, reinterpret_cast<sockaddr *>(&addr), &alen));
  ASSERT_EQ(0, listen(lsk, 4));

  Sink s;
  Queue q;
  int c = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(c, 0);
  int r = 1, cr = 0, cerr = 0;
  s.fd = c;
  run_on(q, [&] {
    uintptr_t w = reinterpret_cast<uintptr_t>(&s);
    // Attached before connecting: the attach makes the socket non-blocking, so connect() returns
    // at once instead of blocking the queue. Both steps share one task, so the loop sees the
    // socket only after connect() was issued.
    r = iofd_add_fd4_argv(mpq_this_q(), c, 5000, 4096, 0, IOFD_F_NOT_READY, KOSU_FD_READ_PLAIN,
                          KOSU_FD_WRITE_PLAIN, nullptr, nullptr, sink_data, sink_event, 1, &w);
    cr = connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    // Saved right away: later calls may overwrite errno, and it is per thread, so the test's
    // thread could not read it.
    cerr = errno;
    // Written while the connect is pending: queued, sent once it completes.
    if (r == 0) {
      EXPECT_EQ(5, kosu_write(c, "early", 5));
    }
  });
  ASSERT_EQ(0, r);
  // A loopback connect may finish at once or still be in progress; the test accepts both.
  ASSERT_TRUE(cr == 0 || cerr == EINPROGRESS) << strerror(cerr);
  ASSERT_TRUE(s.wait_event(KOSU_FD_EV_WRITABLE));
  int peer = accept(lsk, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  char buf[8] = {};
  // MSG_WAITALL waits for all five bytes, even if they arrive in pieces.
  ASSERT_EQ(5, recv(peer, buf, 5, MSG_WAITALL));
  EXPECT_EQ(std::string("early"), std::string(buf, 5));
  EXPECT_EQ(0, kosu_close(c));
  close(peer);
  close(lsk);
}

TEST(IofdNotReady, RefusedConnectReportsPendingSocketError) {
  // A bound port without a listener refuses the connection.
  int hold = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(hold, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(hold, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)));
  socklen_t alen = sizeof(addr);
  ASSERT_EQ(0, getsockname(hold, reinterpret_cast<sockaddr *>(&addr), &alen));

  Sink s;
  Queue q;
  int c = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(c, 0);
  int r = 1, cr = 0, cerr = 0;
  s.fd = c;
  run_on(q, [&] {
    uintptr_t w = reinterpret_cast<uintptr_t>(&s);
    // The attach comes first here too, so that the failure of a pending connect is reported by the
    // runtime as an event.
    r = iofd_add_fd4_argv(mpq_this_q(), c, 5000, 4096, 0, IOFD_F_NOT_READY, KOSU_FD_READ_PLAIN,
                          KOSU_FD_WRITE_PLAIN, nullptr, nullptr, sink_data, sink_event, 1, &w);
    cr = connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    cerr = errno;
  });
  ASSERT_EQ(0, r);
  if (cr != 0 && cerr != EINPROGRESS) {
    // Refused at once: the caller detaches and closes, as the socket layer does.
    EXPECT_EQ(ECONNREFUSED, cerr);
    EXPECT_EQ(0, kosu_close(c));
    close(hold);
    return;
  }
  // The runtime turns the socket's pending error into a negative errno event and then closes c
  // itself, so this path has no kosu_close.
  ASSERT_TRUE(s.wait_event(-ECONNREFUSED));
  EXPECT_TRUE(mpqtest::eventually([&] { return !attached(c); }));
  auto ev = s.events_copy();
  EXPECT_EQ(1u, ev.size()) << "reported once";
  close(hold);
}

}  // namespace

// A reader that stamps its extra area where the read contract puts it
// (buf + len rounded up to 8) and a data callback that looks for the stamp
// where the runtime hands the area over.
struct ExtraProbe {
  std::atomic<int> seen{0};
  // Both flags start true and can only turn false, so one bad call is remembered.
  std::atomic<bool> aligned{true};
  std::atomic<bool> stamp_found{true};
};
constexpr uint64_t kExtraStamp = 0x5a5a'1234'a5a5'4321ULL;

ssize_t stamping_read(kosu_fd_t fd, void *buf, size_t len, size_t extra, uintptr_t,
                      uintptr_t *argv) {
  auto *probe = reinterpret_cast<ExtraProbe *>(argv[0]);
  if (reinterpret_cast<uintptr_t>(buf) % 8 != 0) probe->aligned = false;
  ssize_t n = read(fd, buf, len);
  if (n < 0) return -errno;
  // Rounds up to the next multiple of 8: with an aligned buf and len 1500, (1500 + 7) & ~7 puts
  // the area at offset 1504. It depends on the room offered, len, not on the n bytes read.
  uintptr_t x = (reinterpret_cast<uintptr_t>(buf) + len + 7) & ~uintptr_t{7};
  // Skipped when the area is too small for the stamp, which would otherwise run past it.
  if (extra >= sizeof(kExtraStamp)) memcpy(reinterpret_cast<void *>(x), &kExtraStamp, 8);
  return n;
}

// The slot's type is the datagram form's: the extra area comes as the sender's place.
void stamp_data(void *, size_t len, uintptr_t, uintptr_t *argv, const kosu_sk_addr_t *extra) {
  auto *probe = reinterpret_cast<ExtraProbe *>(argv[0]);
  if (len == 0) return;
  uint64_t v = 0;
  // A null area leaves v at 0, which then counts as a missing stamp.
  if (extra) memcpy(&v, extra, sizeof(v));
  if (v != kExtraStamp) probe->stamp_found = false;
  // Counted last, so a test that sees seen >= 1 finds both flags already settled for that
  // delivery.
  probe->seen++;
}

// Any number of argument words keeps the read buffer 8-aligned, so the
// reader's extra area is the one the data callback gets (with one word on a
// 32-bit build it used to sit 4 bytes off, past the allocation).
TEST(IofdRead, ExtraAreaIsWhereTheReaderPutsItForAnyArgumentCount) {
  for (uintptr_t argc : {uintptr_t{1}, uintptr_t{2}, uintptr_t{3}}) {
    SCOPED_TRACE(argc);
    Pipe p;
    Queue q;
    ExtraProbe probe;
    // All three slots exist in each round; argc alone decides how many are passed on, and the
    // probe is always the first.
    uintptr_t argv[3] = {reinterpret_cast<uintptr_t>(&probe), 0, 0};
    int r = 1;
    run_on(q, [&] {
      // 1500 bytes of room plus 16 extra bytes, enough for the eight-byte stamp.
      r = __mpq_add_fd_argv(mpq_this_q(), p.r(), -1, 1500, 16, 0, stamping_read, nullptr, nullptr,
                            nullptr, stamp_data, nullptr, argc, argv);
    });
    ASSERT_EQ(0, r);
    write_all(p.w(), "x");
    ASSERT_TRUE(mpqtest::eventually([&] { return probe.seen.load() >= 1; }));
    EXPECT_TRUE(probe.aligned.load());
    EXPECT_TRUE(probe.stamp_found.load());
    // Detaches before the round ends: probe is destroyed ahead of q, so a callback after that
    // would use a dead object.
    EXPECT_EQ(0, kosu_close(p.r()));
    p.release_r();
  }
}
