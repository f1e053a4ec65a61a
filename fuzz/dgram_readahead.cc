// Fuzz: a datagram socket's read-ahead and held sends over loopback. A plain peer sends plain
// datagrams and segmented runs (cut up again from coalesced reads); the socket's handler echoes
// each one, held until the read-ahead ends, some with another flag, some inside holds of their
// own, some followed by an answer too long to hold. The peer must get every echo, whole and in
// order.
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz/fuzz_block.h"
#include "kosu_mpq.h"
#include "kosu_socket.h"
#include "kosu_udp_offload.h"

namespace {

constexpr size_t kMaxBytes = 96 * 1024;  // an input's datagrams stay within both receive buffers
constexpr size_t kMaxDatagrams = 160;
constexpr size_t kLongAnswer = 3000;  // longer than a held slot: sent at once, in its turn

// Flags in a datagram's first byte, for its handler.
constexpr uint8_t kWithLong = 0x80;
constexpr uint8_t kOtherFlag = 0x40;
constexpr uint8_t kOwnHold = 0x20;

struct Rig {
  kosu_mpq_t q = -1;
  int rx = -1;  // on the queue: read ahead, answers held
  int tx = -1;  // the plain peer
  kosu_sk_addr_t rx_addr{}, tx_addr{};
  std::mutex m;
  std::condition_variable cv;
  size_t handled = 0;
};

Rig *g_rig;

void on_datagram(void *data, size_t len, uintptr_t, uintptr_t *argv, const kosu_sk_addr_t *from) {
  Rig *r = reinterpret_cast<Rig *>(argv[0]);
  // What the handler reads is the read-ahead's, for this call only.
  fuzz::Block blk(data, len);
  const uint8_t first = len ? blk.data()[0] : 0;
  const socklen_t alen = kosu_sk_addr_len(from);
  if (first & kOwnHold) kosu_dgram_hold(r->rx);
  const int flags = first & kOtherFlag ? MSG_DONTROUTE : 0;
  if (kosu_sendto(r->rx, blk.data(), len, flags, &from->sa, alen) != static_cast<ssize_t>(len))
    abort();
  if (first & kWithLong) {
    std::string l(kLongAnswer, static_cast<char>(first));
    if (kosu_sendto(r->rx, l.data(), l.size(), 0, &from->sa, alen) != (ssize_t)l.size()) abort();
  }
  if (first & kOwnHold) kosu_dgram_release(r->rx);
  std::lock_guard<std::mutex> g(r->m);
  r->handled++;
  r->cv.notify_all();
}

// UDP datagrams the kernel refused so far (full receive buffers among them), from the counters
// of the process's network namespace.
uint64_t udp_in_errors() {
  FILE *f = fopen("/proc/self/net/snmp", "r");
  if (!f) return 0;
  char head[1024], vals[1024];
  uint64_t n = 0;
  while (fgets(head, sizeof(head), f)) {
    if (strncmp(head, "Udp:", 4) != 0 || !fgets(vals, sizeof(vals), f)) continue;
    // The header line names the columns of the value line below it.
    char *hs = nullptr, *vs = nullptr;
    char *h = strtok_r(head, " \n", &hs), *v = strtok_r(vals, " \n", &vs);
    while (h && v) {
      if (strcmp(h, "InErrors") == 0) n = strtoull(v, nullptr, 10);
      h = strtok_r(nullptr, " \n", &hs);
      v = strtok_r(nullptr, " \n", &vs);
    }
    break;
  }
  fclose(f);
  return n;
}

int bound(kosu_sk_addr_t *addr) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) abort();
  int want = 1 << 20;  // as much as the system allows: fewer inputs end in drops
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want));
  kosu_sk_addr_t a;
  memset(&a, 0, sizeof(a));
  a.in.sin_family = AF_INET;
  a.in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof(*addr);
  if (bind(fd, &a.sa, sizeof(a.in)) != 0 || getsockname(fd, &addr->sa, &l) != 0) abort();
  return fd;
}

template <typename Fn>
void on_queue(Rig *r, Fn fn) {
  auto tramp = [](const kosu_ts_t *, kosu_refobj_t, uintptr_t argc, uintptr_t *argv) {
    if (argc == 1) (*reinterpret_cast<Fn *>(argv[0]))();
  };
  if (kosu_mpq_call(r->q, -1, "fuzz", tramp, 1, reinterpret_cast<uintptr_t>(&fn)) != 0) abort();
}

Rig *rig() {
  if (g_rig) return g_rig;
  kosu_ctor();
  Rig *r = new Rig;
  r->q = kosu_mpq_create(3, 10000, "fuzz_dgram", nullptr, nullptr, nullptr);
  if (r->q < 0) abort();
  r->rx = bound(&r->rx_addr);
  r->tx = bound(&r->tx_addr);
  on_queue(r, [r] {
    if (kosu_mpq_add_dgram_socket(r->rx, 2048, on_datagram, nullptr, 1, r) != 0) abort();
  });
  g_rig = r;
  return r;
}

// One datagram the peer sends: plain, or a segment of a run.
struct Out {
  std::string bytes;
  bool run_start = false;
  size_t run_len = 1;  // segments in the run that starts here
};

// What a datagram of n bytes starting with first costs the receive buffers, with its answers.
constexpr size_t kOverhead = 1024;
size_t cost(size_t n, uint8_t first) {
  return n + kOverhead + (first & kWithLong ? kLongAnswer + kOverhead : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Rig *r = rig();
  std::vector<Out> plan;
  size_t total = 0;
  size_t pos = 0;
  // [op u8][len u8][count u8][fill u8]: op bit 0 a segmented run of count datagrams of
  // 4 * len + 1 bytes, the last shorter by fill; otherwise one datagram of 8 * len + 1 bytes.
  // The fill byte starts each datagram (the handler's flags) and fills it.
  while (pos + 4 <= size && plan.size() < kMaxDatagrams) {
    const uint8_t op = data[pos], len = data[pos + 1], count = data[pos + 2], fill = data[pos + 3];
    pos += 4;
    if (op & 1) {
      const size_t seg = 4u * len + 1, n = 2 + count % (KOSU_UDP_GSO_MAX_SEGS - 1);
      const size_t last = seg - (fill % seg);
      size_t bytes = 0;
      for (size_t i = 0; i < n; i++)
        bytes += cost(i + 1 == n ? last : seg, static_cast<uint8_t>(fill + i));
      if (total + bytes > kMaxBytes || seg * n > KOSU_UDP_GRO_READ_MAX ||
          plan.size() + n > kMaxDatagrams)
        break;
      for (size_t i = 0; i < n; i++) {
        Out o;
        o.bytes.assign(i + 1 == n ? last : seg, static_cast<char>(fill + i));
        o.run_start = i == 0;
        o.run_len = n;
        plan.push_back(o);
      }
      total += bytes;
    } else {
      const size_t n = 8u * len + 1;
      if (total + cost(n, fill) > kMaxBytes) break;
      Out o;
      o.bytes.assign(n, static_cast<char>(fill));
      plan.push_back(o);
      total += cost(n, fill);
    }
  }
  std::vector<std::string> want;
  for (const Out &o : plan) {
    want.push_back(o.bytes);
    const uint8_t first = static_cast<uint8_t>(o.bytes[0]);
    if (first & kWithLong) want.emplace_back(kLongAnswer, static_cast<char>(first));
  }
  {
    std::lock_guard<std::mutex> g(r->m);
    r->handled = 0;
  }
  const uint64_t errors = udp_in_errors();
  // Sent while the queue is busy, so its reads take them in batches.
  on_queue(r, [&] {
    for (size_t i = 0; i < plan.size();) {
      const socklen_t al = sizeof(r->rx_addr.in);
      if (plan[i].run_start) {
        std::vector<struct iovec> iov;
        for (size_t k = 0; k < plan[i].run_len; k++)
          iov.push_back({const_cast<char *>(plan[i + k].bytes.data()), plan[i + k].bytes.size()});
        // A kernel without segmented sends gets the run datagram by datagram.
        if (kosu_udp_gso_send(r->tx, iov.data(), iov.size(), &r->rx_addr.sa, al, 0) < 0)
          for (const struct iovec &v : iov)
            sendto(r->tx, v.iov_base, v.iov_len, 0, &r->rx_addr.sa, al);
        i += plan[i].run_len;
      } else {
        sendto(r->tx, plan[i].bytes.data(), plan[i].bytes.size(), 0, &r->rx_addr.sa, al);
        i++;
      }
    }
  });
  bool all = false;
  {
    std::unique_lock<std::mutex> g(r->m);
    all = r->cv.wait_for(g, std::chrono::seconds(5), [&] { return r->handled == plan.size(); });
  }
  on_queue(r, [] {});  // past the read-ahead's end: every held answer has left
  std::vector<std::string> got;
  static uint8_t buf[65536];
  for (;;) {
    struct pollfd p = {r->tx, POLLIN, 0};
    if (poll(&p, 1, got.size() < want.size() && all ? 2000 : 0) != 1) break;
    ssize_t n = recv(r->tx, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0) break;
    got.emplace_back(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
  }
  // A datagram the kernel dropped (a full receive buffer) leaves nothing to compare.
  if (all && got != want && udp_in_errors() == errors) abort();
  return 0;
}
