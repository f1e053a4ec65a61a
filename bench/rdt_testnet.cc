// Reliable per-user data between two SDK processes through testnet on loopback, at 0, 1 and 5%
// loss toward the receiver (every 100th / 20th datagram): one-way latency (p50/p99) of paced
// 1 KB messages, throughput of 1 KB messages sent as fast as the relayed path takes them, and
// the time to drain 1 MiB; against a plain TCP connection on loopback carrying the same bytes in
// the same run, again with its reader at the SDK's queue priority, and once more with that
// reader handing each message to a callback thread (the floor of the SDK's thread layout).
// Each SDK side is this program run again with --role; when it may, the parent first moves
// into a private network namespace with only loopback up.
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/mono_clock.h"
#include "bench/queue_floor.h"
#include "bench/sdk_priority.h"
#include "tests/common/child_process.h"
#include "zeltu_rtc_api.h"

#ifndef RDT_TESTNET_BIN
#error "RDT_TESTNET_BIN must name the testnet binary"
#endif

namespace {

constexpr uint32_t kUidA = 1001, kUidB = 1002;
constexpr uint32_t kPacedCount = 1000, kPacedPerSec = 250;
constexpr uint32_t kBulkCount = 2000;
constexpr uint32_t kMsg = 1024;
constexpr uint32_t kDrainBytes = 1 << 20, kDrainMsg = 131072;
constexpr uint32_t kDrainCount = kDrainBytes / kDrainMsg;
constexpr int kPhases = 3;  // paced, bulk, drain
const uint32_t kCounts[kPhases] = {kPacedCount, kBulkCount, kDrainCount};

// What the receiver needs to time a message; the rest of it is padding.
struct Stamp {
  int64_t sent_ns;      // CLOCK_MONOTONIC, the same clock in every process
  int64_t phase_start;  // when the phase's first message was handed over
  uint32_t seq;
  uint32_t phase;
};

// The receiver's figures of one phase.
struct PhaseStats {
  uint32_t got = 0;
  uint32_t out_of_order = 0;
  int64_t first_start = 0, last_at = 0;
  std::vector<int64_t> lat_ns;
  uint64_t bytes = 0;
};

struct Receiver {
  std::mutex mu;
  PhaseStats ph[kPhases];
  uint32_t next[kPhases] = {0, 0, 0};
  void deliver(const void *msg, size_t len) {
    if (len < sizeof(Stamp)) return;
    Stamp s;
    memcpy(&s, msg, sizeof(s));
    if (s.phase >= kPhases) return;
    const int64_t now = mono_ns();
    std::lock_guard<std::mutex> g(mu);
    PhaseStats &p = ph[s.phase];
    if (s.seq != next[s.phase]) p.out_of_order++;
    next[s.phase] = s.seq + 1;
    p.got++;
    p.bytes += len;
    p.lat_ns.push_back(now - s.sent_ns);
    p.first_start = s.phase_start;
    p.last_at = now;
  }
  bool done() {
    std::lock_guard<std::mutex> g(mu);
    for (int i = 0; i < kPhases; i++)
      if (ph[i].got < kCounts[i]) return false;
    return true;
  }
};

int64_t pct(std::vector<int64_t> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t i = size_t(q * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// One line per phase: "phase P got N ooo K p50_us X p99_us Y span_us S bytes B".
void print_stats(FILE *f, Receiver &r) {
  std::lock_guard<std::mutex> g(r.mu);
  for (int i = 0; i < kPhases; i++) {
    const PhaseStats &p = r.ph[i];
    fprintf(f, "phase %d got %u ooo %u p50_us %lld p99_us %lld span_us %lld bytes %llu\n", i, p.got,
            p.out_of_order, (long long)(pct(p.lat_ns, 0.5) / 1000),
            (long long)(pct(p.lat_ns, 0.99) / 1000),
            (long long)((p.last_at - p.first_start) / 1000), (unsigned long long)p.bytes);
  }
  fflush(f);
}

// Sends the three phases through send(msg, len) -> 0, or > 0 to retry the same message later.
template <typename Send>
bool send_phases(Send send) {
  std::vector<char> buf(kDrainMsg, 'p');
  for (uint32_t phase = 0; phase < kPhases; phase++) {
    const uint32_t len = phase == 2 ? kDrainMsg : kMsg;
    const int64_t start = mono_ns();
    const int64_t deadline = start + 120000000000LL;
    for (uint32_t seq = 0; seq < kCounts[phase];) {
      if (phase == 0) sleep_until_ns(start + int64_t(seq) * 1000000000 / kPacedPerSec);
      Stamp s = {mono_ns(), start, seq, phase};
      memcpy(buf.data(), &s, sizeof(s));
      const int r = send(buf.data(), len);
      if (r < 0) return false;
      if (r > 0) {
        if (mono_ns() > deadline) return false;
        usleep(1000);
        continue;
      }
      seq++;
    }
    sleep_ms(phase == 2 ? 0 : 1500);  // lets the phase drain before the next one
  }
  return true;
}

// ---- SDK roles ----
std::atomic<bool> g_opened{false};
Receiver *g_rx = nullptr;

void on_rdt_state(connection_id_t, uint32_t, rdt_state_e s) {
  if (s == RDT_STATE_OPENED) g_opened = true;
}
void on_rdt_msg(connection_id_t, uint32_t, rdt_stream_type_e, const void *m, size_t n) {
  if (g_rx) g_rx->deliver(m, n);
}

int role_main(bool sender) {
  zeltu_rtc_event_handler_t h;
  memset(&h, 0, sizeof(h));
  h.on_rdt_state = on_rdt_state;
  h.on_rdt_msg = on_rdt_msg;
  rtc_service_option_t opt;
  memset(&opt, 0, sizeof(opt));
  opt.log_cfg.log_path = ".";
  opt.log_cfg.log_level = RTC_LOG_WARNING;
  Receiver rx;
  if (!sender) g_rx = &rx;
  connection_id_t conn = 0;
  rtc_channel_options_t ch;
  memset(&ch, 0, sizeof(ch));
  ch.enable_rdt = true;
  const uint32_t uid = sender ? kUidA : kUidB, peer = sender ? kUidB : kUidA;
  if (zeltu_rtc_init("rdtbench-app", &h, &opt) < 0 || zeltu_rtc_create_connection(&conn) < 0 ||
      zeltu_rtc_join_channel(conn, "rdtbench", uid, nullptr, &ch) < 0) {
    fprintf(stderr, "sdk start failed\n");
    return 1;
  }
  const int64_t deadline = mono_ns() + 20000000000LL;
  while (!g_opened && mono_ns() < deadline) sleep_ms(5);
  if (!g_opened) {
    fprintf(stderr, "no rdt session\n");
    return 1;
  }
  int rc = 0;
  if (sender) {
    // The peer's side opens at the latest on its next handshake retry, one 400 ms period on:
    // a message sent before that is dropped there and waits for its resend.
    sleep_ms(600);
    const bool ok = send_phases([&](const char *p, uint32_t n) {
      const int r =
          zeltu_rtc_send_rdt_msg(conn, peer, n > 256 ? RDT_STREAM_DATA : RDT_STREAM_CMD, p, n);
      if (r == -ERR_RDT_DATA_BLOCKED || r == -ERR_RDT_DATA_EXCEED_LIMIT ||
          r == -ERR_RDT_CMD_EXCEED_LIMIT)
        return 1;
      return r;
    });
    rc = ok ? 0 : 1;
    sleep_ms(3000);  // stay for the resends
  } else {
    const int64_t end = mono_ns() + 150000000000LL;
    while (!rx.done() && mono_ns() < end) sleep_ms(20);
    print_stats(stdout, rx);
    rc = rx.done() ? 0 : 1;
  }
  zeltu_rtc_leave_channel(conn);
  zeltu_rtc_destroy_connection(conn);
  zeltu_rtc_fini();
  return rc;
}

// ---- parent ----
std::vector<pid_t> g_children;

pid_t spawn(const std::vector<std::string> &argv, const std::string &dir) {
  pid_t pid = e2e::SpawnLogged(argv, dir, {});
  if (pid > 0) g_children.push_back(pid);
  return pid;
}

std::string self_exe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  buf[n] = 0;
  return buf;
}

std::string read_file(const std::string &path) {
  std::string s;
  FILE *f = fopen(path.c_str(), "r");
  if (!f) return s;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof(b), f)) > 0) s.append(b, n);
  fclose(f);
  return s;
}

bool wait_exit(pid_t pid, int ms, int *status) {
  const int64_t end = mono_ns() + int64_t(ms) * 1000000;
  while (mono_ns() < end) {
    if (waitpid(pid, status, WNOHANG) == pid) return true;
    sleep_ms(20);
  }
  kill(pid, SIGKILL);
  waitpid(pid, status, 0);
  return false;
}

struct Figures {
  bool ok = false;
  long long p50[kPhases] = {}, p99[kPhases] = {}, span[kPhases] = {};
  unsigned got[kPhases] = {}, ooo[kPhases] = {};
  unsigned long long bytes[kPhases] = {};
};

Figures parse(const std::string &out) {
  Figures f;
  int seen = 0;
  for (size_t at = 0; (at = out.find("phase ", at)) != std::string::npos; at++) {
    int p;
    unsigned got, ooo;
    long long p50, p99, span;
    unsigned long long bytes;
    if (sscanf(out.c_str() + at,
               "phase %d got %u ooo %u p50_us %lld p99_us %lld span_us %lld bytes %llu", &p, &got,
               &ooo, &p50, &p99, &span, &bytes) == 7 &&
        p >= 0 && p < kPhases) {
      f.got[p] = got, f.ooo[p] = ooo, f.p50[p] = p50, f.p99[p] = p99, f.span[p] = span,
      f.bytes[p] = bytes;
      seen++;
    }
  }
  f.ok = seen == kPhases;
  return f;
}

Figures run_sdk(const std::string &base, int drop_every) {
  const std::string dir = base + "/loss" + std::to_string(drop_every);
  mkdir(dir.c_str(), 0755);
  std::vector<std::string> tn = {RDT_TESTNET_BIN, "--bind", "127.0.0.1", "--time-limit", "200"};
  if (drop_every) {
    tn.push_back("--drop-every");
    tn.push_back(std::to_string(kUidB) + ":" + std::to_string(drop_every));
  }
  pid_t t = spawn(tn, dir + "/testnet");
  for (int i = 0;
       i < 250 && read_file(dir + "/testnet/out.log").find("testnet ready") == std::string::npos;
       i++)
    sleep_ms(20);
  pid_t b = spawn({self_exe(), "--role", "recv"}, dir + "/recv");
  pid_t a = spawn({self_exe(), "--role", "send"}, dir + "/send");
  int sa = 0, sb = 0;
  wait_exit(b, 180000, &sb);
  wait_exit(a, 30000, &sa);
  kill(t, SIGINT);
  int st;
  wait_exit(t, 5000, &st);
  Figures f = parse(read_file(dir + "/recv/out.log"));
  if (!f.ok) fprintf(stderr, "run at 1/%d loss failed, logs in %s\n", drop_every, dir.c_str());
  return f;
}

// The same phases over one TCP connection on loopback, each message length-prefixed. at_sdk:
// the reading thread at the SDK's queue priority; floor: that thread also hands each message
// to a callback thread, as the SDK's service thread does, the floor of its thread layout.
struct Handed {
  Receiver *rx;
  std::atomic<bool> *finished;
  std::string data;
};

Figures run_tcp(bool at_sdk, bool floor) {
  Figures f;
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof(addr);
  if (bind(ls, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(ls, 1) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr *>(&addr), &alen) != 0)
    return f;
  int cs = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(cs, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) return f;
  int ss = accept(ls, nullptr, nullptr);
  int one = 1;
  setsockopt(cs, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  Receiver rx;
  std::atomic<bool> finished{false};
  std::unique_ptr<bench::QueueHop> callback;
  if (floor) callback = std::make_unique<bench::QueueHop>();
  std::thread reader([&] {
    if (at_sdk) bench::as_sdk_queue_thread();
    std::vector<char> buf(kDrainMsg);
    for (;;) {
      uint32_t len;
      size_t got = 0;
      while (got < 4) {
        ssize_t n = recv(ss, reinterpret_cast<char *>(&len) + got, 4 - got, 0);
        if (n <= 0) return;
        got += size_t(n);
      }
      if (len > buf.size()) return;
      got = 0;
      while (got < len) {
        ssize_t n = recv(ss, buf.data() + got, len - got, 0);
        if (n <= 0) return;
        got += size_t(n);
      }
      if (callback) {
        callback->Post(
            [](void *p) {
              std::unique_ptr<Handed> h(static_cast<Handed *>(p));
              h->rx->deliver(h->data.data(), uint32_t(h->data.size()));
              if (h->rx->done()) h->finished->store(true);
            },
            new Handed{&rx, &finished, std::string(buf.data(), len)});
        continue;
      }
      rx.deliver(buf.data(), len);
      if (rx.done()) return;
    }
  });
  send_phases([&](const char *p, uint32_t n) {
    std::string m(reinterpret_cast<const char *>(&n), 4);
    m.append(p, n);
    size_t off = 0;
    while (off < m.size()) {
      ssize_t w = send(cs, m.data() + off, m.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return -1;
      off += size_t(w);
    }
    return 0;
  });
  if (callback) {
    // The reading thread waits for more; it ends once the callback thread has had everything.
    for (int i = 0; i < 30000 && !finished.load(); i++) usleep(1000);
    shutdown(ss, SHUT_RDWR);
  }
  reader.join();
  callback.reset();
  close(cs);
  close(ss);
  close(ls);
  char text[1024];
  FILE *mem = fmemopen(text, sizeof(text), "w");
  print_stats(mem, rx);
  fclose(mem);
  return parse(text);
}

double kbps(unsigned long long bytes, long long span_us) {
  return span_us > 0 ? double(bytes) * 8 / double(span_us) * 1000 : 0;
}

int parent_main() {
  const bool isolated = e2e::EnterPrivateLoopback();
  if (!isolated) fprintf(stderr, "no private network namespace: running on this loopback\n");
  char tmpl[] = "/tmp/rdtbench-XXXXXX";
  const char *base = mkdtemp(tmpl);
  if (!base) return 1;
  signal(SIGPIPE, SIG_IGN);
  Figures tcp = run_tcp(false, false), tcp_sdk = run_tcp(true, false), floor = run_tcp(true, true);
  printf("%-10s %8s %10s %10s %12s %8s %12s\n", "path", "loss", "p50_ms", "p99_ms", "bulk_kbps",
         "ooo", "drain_1MiB_ms");
  auto row = [](const char *name, const char *loss, const Figures &f) {
    printf("%-10s %8s %10.2f %10.2f %12.0f %8u %12.1f\n", name, loss, double(f.p50[0]) / 1000,
           double(f.p99[0]) / 1000, kbps(f.bytes[1], f.span[1]), f.ooo[0] + f.ooo[1] + f.ooo[2],
           double(f.span[2]) / 1000);
  };
  row("tcp", "0%", tcp);
  row("tcp sdk pr", "0%", tcp_sdk);
  row("floor", "0%", floor);
  int rc = tcp.ok && tcp_sdk.ok && floor.ok ? 0 : 1;
  const struct {
    const char *name;
    int drop_every;
  } losses[] = {{"0%", 0}, {"1%", 100}, {"5%", 20}};
  for (const auto &l : losses) {
    Figures f = run_sdk(base, l.drop_every);
    if (!f.ok) {
      rc = 1;
      continue;
    }
    row("rdt", l.name, f);
    printf("%-10s %8s   p50 x%.1f  p99 x%.1f  bulk x%.3f  drain x%.1f (rdt / tcp)\n", "ratio",
           l.name, double(f.p50[0]) / double(std::max(1LL, tcp.p50[0])),
           double(f.p99[0]) / double(std::max(1LL, tcp.p99[0])),
           kbps(f.bytes[1], f.span[1]) / std::max(1.0, kbps(tcp.bytes[1], tcp.span[1])),
           double(f.span[2]) / double(std::max(1LL, tcp.span[2])));
    for (const auto &[b, name] : {std::pair{&tcp_sdk, "tcp at the sdk's priority"},
                                  std::pair{&floor, "the layout's floor"}})
      printf("%-10s %8s   p50 x%.1f  p99 x%.1f (rdt / %s)\n", "ratio", l.name,
             double(f.p50[0]) / double(std::max(1LL, b->p50[0])),
             double(f.p99[0]) / double(std::max(1LL, b->p99[0])), name);
  }
  fflush(stdout);
  if (rc == 0 && !getenv("RDT_BENCH_KEEP")) {
    std::string cmd = std::string("rm -rf '") + base + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 2 && strcmp(argv[1], "--role") == 0) return role_main(strcmp(argv[2], "send") == 0);
  return parent_main();
}
