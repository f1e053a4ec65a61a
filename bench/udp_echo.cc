// UDP echo round trips on loopback: the runtime's datagram socket on a queue
// (receive with the sender, echo with kosu_sendto on the owner queue) against
// a plain epoll loop doing the same. The client is the benchmark thread.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kosu_iofd.h"
#include "kosu_mpq.h"
#include "kosu_socket.h"

namespace {

// Measures one round trip at a time: the client sends a datagram, blocks until it comes back, and
// only then sends the next. The baseline echoes from its own thread running an epoll loop, the
// runtime case from a handler attached to a socket on a queue. The baseline stores its nanoseconds
// per round trip in g_epoll_ns_per_rt, and the runtime case divides its own time by that.
constexpr size_t kPayload = 200;

double g_epoll_ns_per_rt;

int bound_udp(struct sockaddr_in *addr) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  memset(addr, 0, sizeof(*addr));
  addr->sin_family = AF_INET;
  addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<struct sockaddr *>(addr), sizeof(*addr));
  socklen_t len = sizeof(*addr);
  getsockname(fd, reinterpret_cast<struct sockaddr *>(addr), &len);
  return fd;
}

// One client round trip; false when the echo did not come back.
bool round_trip(int cli, const struct sockaddr_in &srv, char *buf) {
  // Only lengths are compared, so a short send, a short reply or a receive timeout all count as a
  // failed trip.
  if (sendto(cli, buf, kPayload, 0, reinterpret_cast<const struct sockaddr *>(&srv), sizeof(srv)) !=
      static_cast<ssize_t>(kPayload))
    return false;
  return recv(cli, buf, kPayload, 0) == static_cast<ssize_t>(kPayload);
}

int client_socket() {
  // The socket is not bound explicitly; the kernel gives it a port at the first sendto, and the
  // echo goes back to that port.
  int cli = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct timeval tv = {5, 0};
  setsockopt(cli, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return cli;
}

// ---- baseline: a plain epoll loop ----

void epoll_echo_loop(int fd, int stop_fd) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {};
  // Edge-triggered: a wakeup comes for new arrivals, not for datagrams left unread, which is why
  // the loop below has to read until the socket is empty.
  ev.events = EPOLLIN | EPOLLET;
  ev.data.fd = fd;
  epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  ev.events = EPOLLIN;
  ev.data.fd = stop_fd;
  epoll_ctl(ep, EPOLL_CTL_ADD, stop_fd, &ev);
  char buf[2048];
  for (;;) {
    struct epoll_event evs[64];
    // If the wait fails, n is -1, the loop over events does not run, and the wait is entered
    // again.
    int n = epoll_wait(ep, evs, 64, -1);
    for (int i = 0; i < n; i++) {
      if (evs[i].data.fd == stop_fd) {
        close(ep);
        return;
      }
      for (;;) {
        struct sockaddr_in from;
        socklen_t flen = sizeof(from);
        ssize_t r = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT,
                             reinterpret_cast<struct sockaddr *>(&from), &flen);
        // Normally EAGAIN, meaning the socket is drained; any other receive error also goes back
        // to epoll_wait.
        if (r < 0) break;
        sendto(fd, buf, static_cast<size_t>(r), MSG_DONTWAIT,
               reinterpret_cast<struct sockaddr *>(&from), flen);
      }
    }
  }
}

void BM_UdpEchoPlainEpoll(benchmark::State &state) {
  struct sockaddr_in srv;
  int fd = bound_udp(&srv);
  int stop = eventfd(0, EFD_CLOEXEC);
  std::thread t(epoll_echo_loop, fd, stop);
  int cli = client_socket();
  char buf[kPayload] = {};
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!round_trip(cli, srv, buf)) {
      state.SkipWithError("echo lost");
      break;
    }
  }
  auto dt = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  // Left unset when no iteration ran, so the runtime case then reports no ratio.
  if (state.iterations()) g_epoll_ns_per_rt = dt / static_cast<double>(state.iterations());
  // Writing a nonzero value makes the eventfd readable, which ends the echo loop. The join must
  // come before the closes, since the thread still uses both descriptors until it returns.
  uint64_t one = 1;
  (void)!write(stop, &one, sizeof(one));
  t.join();
  close(cli);
  close(fd);
  close(stop);
  // Counts both directions: 200 bytes out and 200 back, 400 per round trip.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload * 2));
}

// ---- the runtime ----

struct Echo {
  int fd;
  // Raised in the echo handler and read by the benchmark thread after the queue has been
  // destroyed.
  std::atomic<uint64_t> errors{0};
};

void runtime_echo(void *data, size_t len, uintptr_t, uintptr_t *argv, const kosu_sk_addr_t *from) {
  Echo *e = reinterpret_cast<Echo *>(argv[0]);
  if (kosu_sendto(e->fd, data, len, 0, &from->sa, kosu_sk_addr_len(from)) !=
      static_cast<ssize_t>(len))
    e->errors.fetch_add(1, std::memory_order_relaxed);
}

void attach_f(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  Echo *e = reinterpret_cast<Echo *>(argv[0]);
  int *result = reinterpret_cast<int *>(argv[1]);
  *result = kosu_mpq_add_dgram_socket(e->fd, 2048, runtime_echo, nullptr, 1, e);
}

void BM_UdpEchoRuntime(benchmark::State &state) {
  kosu_mpq_t q = kosu_mpq_create(3, 10000, "udp_echo", nullptr, nullptr, nullptr);
  struct sockaddr_in srv;
  Echo e;
  e.fd = bound_udp(&srv);
  // Starts as a failure value, so only a zero stored by attach_f lets the run go on.
  int attached = -1;
  if (!KOSU_ID_VALID(q) || kosu_mpq_call(q, -1, "attach", attach_f, 2, &e, &attached) < 0 ||
      attached != 0) {
    state.SkipWithError("attach failed");
    return;
  }
  int cli = client_socket();
  char buf[kPayload] = {};
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!round_trip(cli, srv, buf)) {
      state.SkipWithError("echo lost");
      break;
    }
  }
  auto dt = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  // The handler holds a pointer to the local e, so the socket is closed and the queue destroyed
  // before e is read for the last time and goes out of scope.
  kosu_close(e.fd);
  kosu_mpq_destroy_wait(q);
  close(cli);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload * 2));
  if (state.iterations() && g_epoll_ns_per_rt > 0) {
    // With 12000 ns per trip here and 10000 ns in the baseline this gives 1.2.
    double ratio = dt / static_cast<double>(state.iterations()) / g_epoll_ns_per_rt;
    // Runtime time per round trip over the plain loop's: 1.0 means no overhead.
    state.counters["ratio_vs_epoll"] = ratio;
  }
  if (e.errors.load()) state.SkipWithError("echo send failed");
}

// The baseline runs first so that the runtime run can report the ratio.
BENCHMARK(BM_UdpEchoPlainEpoll)->UseRealTime();
BENCHMARK(BM_UdpEchoRuntime)->UseRealTime();

}  // namespace
