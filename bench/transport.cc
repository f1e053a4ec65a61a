// Typed messages through a UDP transport on loopback (envelope built in the
// transport's send buffer, sent, received by a second transport on the queue and
// checked) against plain sendto/recvfrom of the same envelope bytes. Both move
// batches of kBatch datagrams; the ratio of the two rates is reported.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "kosu_marshalling.h"
#include "kosu_mpq.h"
#include "kosu_psb.h"
#include "kosu_socket.h"
#include "netc.h"
#include "transport.h"

namespace {

// Compares two ways of moving the same typed message over loopback, a batch at a time, with a
// batch finished before the next one starts. The plain case marshals the envelope once and resends
// those bytes, while the transport case marshals on every send. The transport case does its setup,
// sends and teardown through calls on one queue, and the benchmark thread waits on g_rx until the
// receive callback has counted the batch. The plain case leaves its rate in g_plain_rate for the
// transport case to divide by, so it has to run first.
constexpr int kBatch = 64;
constexpr size_t kBody = 32;

struct BenchMsg {
  uint32_t seq;
  kosu_dynamic_bytes_t payload;
};
constexpr kosu_type_info_t BenchMsg_fields[] = {
    KOSU_FIELD_INT32(BenchMsg, seq),
    KOSU_FIELD_BYTES(BenchMsg, payload),
    KOSU_FIELDS_END,
};
KOSU_DEFINE_STRUCT_TYPE(BenchMsg_struct_type, BenchMsg, BenchMsg_fields);

uint8_t g_body[kBody];
// Stays 0 when the plain benchmark did not run, and the ratio counter is then left out.
double g_plain_rate;  // messages per second of the baseline, same run

BenchMsg make_msg() {
  BenchMsg m{};
  m.seq = 7;
  m.payload.values = g_body;
  m.payload.count = kBody;
  return m;
}

int bound_udp(kosu_sk_addr_t *addr) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port; getsockname below reads the chosen one back into addr
  // for the sender to use.
  kosu_ip_sk_addr_from_string(addr, "127.0.0.1", 0);
  bind(fd, &addr->sa, sizeof(addr->in));
  socklen_t len = sizeof(*addr);
  getsockname(fd, &addr->sa, &len);
  // After 5 s without a datagram recvfrom returns -1, so a loss ends the run with an error instead
  // of blocking it.
  struct timeval tv = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

double rate(int64_t items, std::chrono::steady_clock::duration d) {
  double s = std::chrono::duration<double>(d).count();
  return s > 0 ? static_cast<double>(items) / s : 0;
}

void BM_PlainSendtoRecvfrom(benchmark::State &state) {
  kosu_sk_addr_t a_addr, b_addr;
  int a = bound_udp(&a_addr), b = bound_udp(&b_addr);
  uint8_t wire[256];
  kosu_psb_t *psb = kosu_alloc_user_psb(wire, sizeof(wire));
  BenchMsg m = make_msg();
  ssize_t n = netc_marshal_typed_data(psb, 1, 42, &BenchMsg_struct_type, &m);
  // The envelope bytes lie in the local array wire, which the sends below keep reading after the
  // psb is gone.
  kosu_free_psb_list(psb);
  uint8_t buf[2048];
  int64_t items = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++)
      sendto(a, wire, static_cast<size_t>(n), 0, &b_addr.sa, sizeof(b_addr.in));
    for (int i = 0; i < kBatch; i++) {
      ssize_t r = recvfrom(b, buf, sizeof(buf), 0, nullptr, nullptr);
      // The length test comes first: it also catches the -1 of a timeout before r is cast to
      // size_t.
      if (r != n || netc_check_envelope(buf, static_cast<size_t>(r), nullptr, nullptr) != 0) {
        state.SkipWithError("lost or damaged datagram");
        break;
      }
    }
    items += kBatch;
  }
  g_plain_rate = rate(items, std::chrono::steady_clock::now() - t0);
  state.SetItemsProcessed(items);
  close(a);
  close(b);
}

struct Rx {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int64_t> got{0};
  int64_t want = 0;
};
Rx g_rx;

void rx_on_data(rtc_transport_t *, void *data, size_t len, const kosu_sk_addr_t *) {
  wev_header_t hdr;
  if (netc_check_envelope(data, len, &hdr, nullptr) != NETC_ENVELOPE_OK || hdr.uri != 42) return;
  // fetch_add returns the old value, so v is the count including this message; the 64th gives v =
  // 64 and wakes the waiter.
  int64_t v = g_rx.got.fetch_add(1, std::memory_order_relaxed) + 1;
  if (v % kBatch == 0) {
    // The count is raised outside the mutex. Taking the mutex before notifying keeps the wakeup
    // from falling between the waiter's check of the count and its going to sleep.
    std::lock_guard<std::mutex> g(g_rx.mu);
    g_rx.cv.notify_all();
  }
}

struct Pair {
  rtc_transport_t *tx = nullptr;
  rtc_transport_t *rx = nullptr;
  kosu_sk_addr_t rx_addr;
  BenchMsg msg = make_msg();
  int failures = 0;
};

void setup_pair(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  Pair *p = reinterpret_cast<Pair *>(argv[0]);
  transport_config_t c;
  memset(&c, 0, sizeof(c));
  c.sock_type = kSockUdp;
  c.name = "bench-rx";
  c.callback.on_data = rx_on_data;
  kosu_ip_sk_addr_from_string(&c.dst_addr, "127.0.0.1", 9);  // opens the socket
  p->rx = transport_create(&c);
  c.name = "bench-tx";
  c.callback.on_data = nullptr;
  p->tx = transport_create(&c);
  // Leaves a null pointer in the pair, which the benchmark checks after the call.
  if (!p->rx || !p->tx) return;
  // The receiver's port is known only once its transport exists, so the destination is built here
  // from the loopback address and that port.
  kosu_ip_sk_addr_from_string(&p->rx_addr, "127.0.0.1",
                              netc_get_addr_port(transport_get_src_addr(p->rx)));
}

void send_batch(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  Pair *p = reinterpret_cast<Pair *>(argv[0]);
  for (int i = 0; i < kBatch; i++)
    if (transport_send_typed_data(p->tx, &p->rx_addr, 1, 42, &BenchMsg_struct_type, &p->msg, 0) <=
        0)
      p->failures++;
}

void teardown_pair(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  Pair *p = reinterpret_cast<Pair *>(argv[0]);
  transport_destroy(p->tx);
  transport_destroy(p->rx);
}

void BM_TransportTypedUdp(benchmark::State &state) {
  kosu_mpq_t q = kosu_mpq_create(3, 10000, "bench_trans", nullptr, nullptr, nullptr);
  Pair p;
  kosu_mpq_call(q, -1, "setup_pair", setup_pair, 1, reinterpret_cast<uintptr_t>(&p));
  if (!p.tx || !p.rx) {
    state.SkipWithError("transport creation failed");
    kosu_mpq_destroy_wait(q);
    return;
  }
  // The library may run this function several times with growing iteration counts, and g_rx is
  // global, so the count restarts with items.
  g_rx.got = 0;
  int64_t items = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    kosu_mpq_call(q, -1, "send_batch", send_batch, 1, reinterpret_cast<uintptr_t>(&p));
    items += kBatch;
    std::unique_lock<std::mutex> g(g_rx.mu);
    // Both numbers are running totals: after the third batch items is 192 and got must reach 192,
    // a multiple of 64 at which the callback notifies.
    if (!g_rx.cv.wait_for(g, std::chrono::seconds(5), [&] { return g_rx.got.load() >= items; })) {
      state.SkipWithError("lost datagrams");
      break;
    }
  }
  double r = rate(items, std::chrono::steady_clock::now() - t0);
  state.SetItemsProcessed(items);
  if (g_plain_rate > 0) state.counters["ratio_vs_plain"] = r / g_plain_rate;
  if (p.failures) state.SkipWithError("send failed");
  // The transports are destroyed on their queue, so this has to come before the queue itself is
  // destroyed.
  kosu_mpq_call(q, -1, "teardown_pair", teardown_pair, 1, reinterpret_cast<uintptr_t>(&p));
  kosu_mpq_destroy_wait(q);
}

BENCHMARK(BM_PlainSendtoRecvfrom)->UseRealTime();
BENCHMARK(BM_TransportTypedUdp)->UseRealTime();

}  // namespace
