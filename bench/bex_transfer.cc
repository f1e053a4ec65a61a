// Bulk transfer over loopback UDP: two reliable-UDP connections (a reliable stream between them)
// against ngtcp2's example client and server moving the same bytes in the same run. Each
// connection runs on a runtime queue of its own with its socket attached as the SDK attaches its
// datagram sockets (kosu_mpq_add_dgram_socket: read-ahead with recvmmsg or coalesced reads, the
// sends a read or a held write makes leaving as one segmented send or one sendmmsg), its sends
// through kosu_sendto and the application's writes held as the SDK's send call holds them. The
// baseline's client writes what it downloads to /dev/null. Prints goodput, CPU per MiB on each
// side, the ratio to ngtcp2, and the cap the transport's own constants put on the rate
// (unacknowledged bytes per round trip). BEX_TRANSFER_PLAIN=1 runs the ends on bare threads with
// sendto/recv instead (the old loop), for comparison.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bex_connection.h"
#include "kosu_iofd.h"
#include "kosu_mpq.h"
#include "kosu_mpq_timer.h"
#include "kosu_socket.h"
#include "bex_stream_factory_interface.h"
#include "bex_stream_kinds.h"
#include "tests/bex/bex_crypter_pair.h"

namespace {

// Messages that nearly fill a packet, about 64 MiB of them.
constexpr size_t kMessage = 1300;
constexpr size_t kBytes = kMessage * 51622;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
kosu_ts_t now_ms() {
  return (kosu_ts_t)std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
double thread_cpu_s() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// A bench whose keys failed would measure nothing.
crypter_pair_t *pair_for(bool client) {
  return fixed_crypter_pair(client, [](bool ok, const char *step) {
    if (!ok) {
      fprintf(stderr, "keying failed: %s\n", step);
      abort();
    }
  });
}

int udp_socket(sockaddr_in *bound) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, (sockaddr *)&a, sizeof a);
  socklen_t l = sizeof a;
  getsockname(fd, (sockaddr *)&a, &l);
  *bound = a;
  return fd;
}

// One end: a connection on its own socket and thread, with just enough session to route
// frames to one reliable stream, give write turns and send window updates.
struct End {
  bool sender;
  int fd;
  sockaddr_in peer;
  kosu_ts_t clock = now_ms();
  connection_t *conn = nullptr;
  stream_factory_interface_t *factory = default_stream_factory_create(this);
  stream_base_visitor_t delegate = {};
  connection_visitor_t upper = {};
  stream_base_t *stream = nullptr;
  incoming_stream_visitor_t in_visitor = {};
  size_t received = 0;
  uint32_t check = 0;
  int64_t srtt = 0;

  static End *of(void *c) { return static_cast<End *>(c); }

  bool on_queue = false;

  End(bool s, int f, sockaddr_in p, bool q = false) : sender(s), fd(f), peer(p), on_queue(q) {
    delegate.session = this;
    delegate.write_data = [](void *e, stream_frame_t *fr) {
      return connection_send_stream_data(of(e)->conn, fr) ? kWriteResultOk : kWriteResultNoBuffer;
    };
    delegate.send_window_update = [](void *e, uint16_t id, uint64_t off) {
      connection_send_control_frame(of(e)->conn,
                                    control_frame_create(kWindowUpdateFrame, 0, id, off));
    };
    delegate.max_frame_size = [](void *) -> size_t {
      return BEX_CONNECTION_MAX_PACKET_SIZE - BEX_FRAME_OVERHEAD - BEX_MAX_STREAM_HEADER_SIZE;
    };
    delegate.link_rtt = [](void *e) -> int64_t { return connection_link_rtt(of(e)->conn); };
    delegate.now = [](void *e) -> kosu_ts_t { return of(e)->clock; };
    in_visitor.on_stream_frame_received = [](void *ctx, wev_bytes_t *m) {
      End *e = of(ctx);
      const uint8_t *b = static_cast<const uint8_t *>(m->values);
      for (size_t i = 0; i < m->count; i += 97) e->check = e->check * 31 + b[i];
      e->received += m->count;
      return true;
    };
    upper.on_frame_acked = [](void *c, stream_frame_t *f, int64_t rtt, const kosu_ts_t *now) {
      return of(c)->stream && stream_base_on_stream_frame_acked(of(c)->stream, f, rtt, now);
    };
    upper.on_frame_lost = [](void *c, stream_frame_t *f) {
      if (of(c)->stream) stream_base_on_stream_frame_lost(of(c)->stream, f);
    };
    upper.on_stream_frame_received = [](void *c, stream_frame_t *f) {
      End *e = of(c);
      if (!e->stream) {
        if (!f->opt_.count) return;
        e->stream = e->factory->create_stream(e->factory, f->header_.stream_id, &e->delegate,
                                              kDefaultReliableStream, nullptr, kIncoming, e);
        e->stream->stream_interface->register_incoming_stream_visitor(e->stream, &e->in_visitor,
                                                                      kLevelTrigger, e);
      }
      stream_base_on_stream_frame_received(e->stream, f);
    };
    upper.on_control_frame_received = [](void *c, control_frame_t *f) {
      if (f->control_frame_type_ == kWindowUpdateFrame && of(c)->stream)
        stream_base_on_window_update(of(c)->stream, control_frame_byte_offset(f));
    };
    upper.on_can_write = [](void *c, uint32_t *) { of(c)->turns(); };
    crypter_pair_t *pair = pair_for(sender);
    connection_cfg_t cfg = {};
    cfg.init_info = {sender ? 500u : 100u, sender ? 100u : 500u, 10, 42,
                     sender ? kClient : kServer};
    cfg.upper = &upper;
    cfg.crypter_pair_pp = &pair;
    cfg.clock = &clock;
    cfg.writer.context = this;
    cfg.writer.send = [](void *ctx, const kosu_sk_addr_t *, const void *d, size_t n) -> int32_t {
      End *e = of(ctx);
      if (e->on_queue) {
        // The SDK's path: held and batched while a read-ahead or a held write runs; what the
        // socket has no room for joins its write queue.
        const ssize_t r = kosu_sendto(e->fd, d, n, 0, (sockaddr *)&e->peer, sizeof e->peer);
        return r < 0 ? -1 : (int32_t)n;
      }
      for (int tries = 0; tries < 1000; tries++) {
        ssize_t r = sendto(e->fd, d, n, 0, (sockaddr *)&e->peer, sizeof e->peer);
        if (r >= 0) return (int32_t)r;
        pollfd p = {e->fd, POLLOUT, 0};
        poll(&p, 1, 1);
      }
      return -1;
    };
    conn = connection_create(&cfg);
    connection_set_context(conn, this);
    if (sender)
      stream = factory->create_stream(factory, 3, &delegate, kDefaultReliableStream, nullptr,
                                      kOutgoing, this);
  }
  ~End() {
    stream_base_destroy(stream);
    connection_destroy(conn);
    default_stream_factory_destroy(factory);
  }
  void turns() {
    priority_e p;
    for (int n = 0;
         n < 100 && stream && stream->stream_writer_ && stream_base_willing_to_write(stream, &p);
         n++)
      if (!stream_base_write_heading_frame(stream)) break;
  }
  void pump(int wait_ms) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return;
    uint8_t buf[2048];
    for (int i = 0; i < 256; i++) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      clock = now_ms();
      connection_on_pkt_recv(conn, nullptr, nullptr, buf, (size_t)n);
    }
  }
  void tick(kosu_ts_t *last) {
    clock = now_ms();
    if (clock - *last >= 10) {
      *last = clock;
      connection_on_timer(conn);
      if (stream) stream_base_on_timer(stream, &clock);
      turns();
    }
    connection_flush(conn);
  }
};

struct Cost {
  double seconds = 0, cpu_send = 0, cpu_recv = 0;
};

struct Result : Cost {
  bool ok = false;
  int64_t srtt = 0;
  Cost fixed;  // the baseline's 1-byte download, taken off its figures
};

Result run_bex() {
  sockaddr_in a, b;
  int fa = udp_socket(&a), fb = udp_socket(&b);
  Result r;
  std::atomic<bool> done{false};
  std::vector<uint8_t> msg(kMessage);
  uint32_t want = 0;
  for (size_t sent = 0; sent < kBytes; sent += kMessage) {
    for (size_t i = 0; i < kMessage; i++) msg[i] = (uint8_t)(sent / kMessage * 7 + i);
    for (size_t i = 0; i < kMessage; i += 97) want = want * 31 + msg[i];
  }
  double t0 = now_s();
  std::thread receiver([&] {
    End e(false, fb, a);
    kosu_ts_t last = 0;
    double c0 = thread_cpu_s();
    while (e.received < kBytes && now_s() - t0 < 120) {
      e.pump(1);
      e.tick(&last);
    }
    r.cpu_recv = thread_cpu_s() - c0;
    r.ok = e.received == kBytes && e.check == want;
    done = true;
    // Keep answering until the sender has seen its last acknowledgements.
    for (int i = 0; i < 50; i++) {
      e.pump(1);
      e.tick(&last);
    }
  });
  {
    End e(true, fa, b);
    kosu_ts_t last = 0;
    double c0 = thread_cpu_s();
    size_t sent = 0;
    while (!done && now_s() - t0 < 120) {
      while (sent < kBytes) {
        for (size_t i = 0; i < kMessage; i++) msg[i] = (uint8_t)(sent / kMessage * 7 + i);
        wev_bytes_t raw;
        kosu_dynamic_array_init_with(&raw, msg.data(), (uint16_t)kMessage);
        raw.allocated = 0;
        e.clock = now_ms();
        write_result_e w =
            e.stream->stream_interface->send_stream_data(e.stream, &raw, 0, kNormalPriority);
        if (w == kWriteResultNoBuffer) break;
        sent += kMessage;
      }
      e.pump(1);  // wakes as soon as acknowledgements arrive
      e.tick(&last);
    }
    r.seconds = now_s() - t0;
    r.cpu_send = thread_cpu_s() - c0;
    r.srtt = connection_link_rtt(e.conn);
  }
  receiver.join();
  close(fa);
  close(fb);
  return r;
}

// Runs fn on queue q and returns once it ran.
void on_q(kosu_mpq_t q, std::function<void()> fn) {
  uintptr_t w = reinterpret_cast<uintptr_t>(&fn);
  kosu_mpq_call(
      q, -1, "bex_bench_fn",
      [](const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
        (*reinterpret_cast<std::function<void()> *>(argv[0]))();
      },
      1, w);
}

// Both ends on runtime queues (default scheduling), driven by their sockets' read events and a
// 10 ms timer, as the SDK drives a connection.
struct QueueSide {
  End *e = nullptr;
  kosu_timer_t timer = -1;
  double cpu0 = 0, cpu = 0;
  kosu_ts_t last = 0;
  size_t sent = 0;  // sender: bytes handed to the stream
  std::vector<uint8_t> msg;
  std::mutex *mu = nullptr;
  std::condition_variable *cv = nullptr;
  bool *done = nullptr;
  double done_at = 0;
  uint32_t want = 0;
  bool ok = false;

  // The application's writes, held as the SDK's send call holds them: one system call for what
  // they make.
  void fill() {
    if (!e->sender || sent >= kBytes) return;
    const bool held = kosu_dgram_hold(e->fd) == 0;
    while (sent < kBytes) {
      for (size_t i = 0; i < kMessage; i++) msg[i] = (uint8_t)(sent / kMessage * 7 + i);
      wev_bytes_t raw;
      kosu_dynamic_array_init_with(&raw, msg.data(), (uint16_t)kMessage);
      raw.allocated = 0;
      e->clock = now_ms();
      if (e->stream->stream_interface->send_stream_data(e->stream, &raw, 0, kNormalPriority) ==
          kWriteResultNoBuffer)
        break;
      sent += kMessage;
    }
    if (held) kosu_dgram_release(e->fd);
  }
  static void on_data(void *data, size_t len, uintptr_t, uintptr_t *argv, const kosu_sk_addr_t *) {
    auto *q = reinterpret_cast<QueueSide *>(argv[0]);
    End *e = q->e;
    e->clock = now_ms();
    connection_on_pkt_recv(e->conn, nullptr, nullptr, static_cast<uint8_t *>(data), len);
    connection_flush(e->conn);
    if (e->sender) {
      q->fill();  // acknowledgements make room
    } else if (!q->ok && e->received >= kBytes) {
      q->ok = e->received == kBytes && e->check == q->want;
      q->done_at = now_s();
      q->cpu = thread_cpu_s() - q->cpu0;
      std::lock_guard<std::mutex> g(*q->mu);
      *q->done = true;
      q->cv->notify_all();
    }
  }
  static void on_timer(kosu_timer_t, const kosu_ts_t *, uintptr_t, uintptr_t *argv) {
    auto *q = reinterpret_cast<QueueSide *>(argv[0]);
    End *e = q->e;
    const bool held = kosu_dgram_hold(e->fd) == 0;
    e->tick(&q->last);
    if (held) kosu_dgram_release(e->fd);
    q->fill();
  }
};

Result run_bex_queues() {
  sockaddr_in a, b;
  int fa = udp_socket(&a), fb = udp_socket(&b);
  Result r;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  uint32_t want = 0;
  {
    std::vector<uint8_t> m(kMessage);
    for (size_t sent = 0; sent < kBytes; sent += kMessage) {
      for (size_t i = 0; i < kMessage; i++) m[i] = (uint8_t)(sent / kMessage * 7 + i);
      for (size_t i = 0; i < kMessage; i += 97) want = want * 31 + m[i];
    }
  }
  const kosu_mpq_t qa = kosu_mpq_create(0, 10000, "bex_send", nullptr, nullptr, nullptr),
                   qb = kosu_mpq_create(0, 10000, "bex_recv", nullptr, nullptr, nullptr);
  if (!KOSU_ID_VALID(qa) || !KOSU_ID_VALID(qb)) {
    fprintf(stderr, "queue creation failed\n");
    return r;
  }
  QueueSide sa, sb;
  sa.msg.resize(kMessage);
  for (QueueSide *q : {&sa, &sb}) q->mu = &mu, q->cv = &cv, q->done = &done, q->want = want;
  auto open = [](QueueSide *q, bool sender, int fd, sockaddr_in peer) {
    q->e = new End(sender, fd, peer, true);
    if (kosu_mpq_add_dgram_socket(fd, 2048, QueueSide::on_data, nullptr, 1, (uintptr_t)q) != 0)
      abort();
    q->timer = kosu_mpq_create_timer(10, QueueSide::on_timer, nullptr, 1, (uintptr_t)q);
    q->cpu0 = thread_cpu_s();
  };
  on_q(qb, [&] { open(&sb, false, fb, a); });
  on_q(qa, [&] { open(&sa, true, fa, b); });
  const double t0 = now_s();
  on_q(qa, [&] { sa.fill(); });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(120), [&] { return done; });
  }
  on_q(qa, [&] {
    sa.cpu = thread_cpu_s() - sa.cpu0;
    r.srtt = connection_link_rtt(sa.e->conn);
  });
  r.seconds = (sb.done_at ? sb.done_at : now_s()) - t0;
  r.cpu_send = sa.cpu;
  r.cpu_recv = sb.cpu;
  r.ok = sb.ok;
  for (auto [q, s] : {std::pair{qa, &sa}, std::pair{qb, &sb}}) {
    on_q(q, [s = s] {
      kosu_mpq_kill_timer(s->timer);
      kosu_mpq_del_fd(s->e->fd);
      delete s->e;
    });
    kosu_mpq_destroy_wait(q);
  }
  close(fa);
  close(fb);
  return r;
}

double proc_cpu_s(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  FILE *f = fopen(path, "r");
  if (!f) return 0;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  const char *p = strrchr(buf, ')');
  unsigned long ut = 0, st = 0;
  if (p) sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st);
  return (double)(ut + st) / (double)sysconf(_SC_CLK_TCK);
}

// The baseline: the same 64 MiB over loopback UDP through ngtcp2's example server and client
// (one HTTP/3 download), timed like the bex side from an open connection to the last byte: the
// client's start, handshake and request are taken off as a 1-byte download's cost.
Result run_ngtcp2(const std::string &dir) {
  Result r;
  std::string key = dir + "/key.pem", cert = dir + "/cert.pem", docs = dir + "/htdocs",
              dl = dir + "/dl";
  mkdir(docs.c_str(), 0700);
  mkdir(dl.c_str(), 0700);
  std::string gen =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
      "/CN=localhost"
      " -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  if (system(gen.c_str()) != 0) return r;
  FILE *f = fopen((docs + "/blob").c_str(), "wb");
  std::vector<uint8_t> chunk(1 << 20);
  for (size_t i = 0; i < chunk.size(); i++) chunk[i] = (uint8_t)(i * 7);
  for (size_t i = 0; i < kBytes; i += chunk.size())
    fwrite(chunk.data(), 1, kBytes - i < chunk.size() ? kBytes - i : chunk.size(), f);
  fclose(f);
  f = fopen((docs + "/tiny").c_str(), "wb");
  fputc('x', f);
  fclose(f);
  // The download goes to /dev/null (the bex side keeps nothing either): the client opens
  // dl/blob, which points there.
  if (symlink("/dev/null", (dl + "/blob").c_str()) != 0) return r;
  const char *port = "24433";
  pid_t server = fork();
  if (server == 0) {
    int devnull = open("/dev/null", 1);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execlp("gtlsserver", "gtlsserver", "-q", "-d", docs.c_str(), "127.0.0.1", port, key.c_str(),
           cert.c_str(), (char *)nullptr);
    _exit(127);
  }
  usleep(300000);
  // One client process per download; its time and CPU and the server's CPU during it.
  auto download = [&](const char *name, Cost *out) {
    const double s0 = proc_cpu_s(server), t0 = now_s();
    pid_t client = fork();
    if (client == 0) {
      int devnull = open("/dev/null", 1);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::string uri = std::string("https://127.0.0.1:") + port + "/" + name;
      execlp("gtlsclient", "gtlsclient", "-q", "--exit-on-all-streams-close", "--download",
             dl.c_str(), "--max-data=67108864", "--max-stream-data-bidi-local=67108864",
             "127.0.0.1", port, uri.c_str(), (char *)nullptr);
      _exit(127);
    }
    int status = 0;
    rusage ru = {};
    wait4(client, &status, 0, &ru);
    out->seconds = now_s() - t0;
    out->cpu_recv = (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
                    ru.ru_stime.tv_usec / 1e6;
    out->cpu_send = proc_cpu_s(server) - s0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  // The bex side is timed from keyed connections on: the baseline's process start, handshake
  // and request (a 1-byte download, the median of three) are taken off its figures.
  Cost fixed[3], big;
  bool ok = true;
  for (Cost &t : fixed) ok = download("tiny", &t) && ok;
  std::sort(std::begin(fixed), std::end(fixed),
            [](const Cost &x, const Cost &y) { return x.seconds < y.seconds; });
  r.fixed = fixed[1];
  ok = download("blob", &big) && ok;
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  r.seconds = big.seconds - r.fixed.seconds;
  r.cpu_recv = big.cpu_recv - r.fixed.cpu_recv;
  r.cpu_send = big.cpu_send - r.fixed.cpu_send;
  // The bytes are not kept to count: a clean exit after its stream closed is taken as whole.
  r.ok = ok;
  std::string rm = "rm -rf " + dir;
  if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
  return r;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  const double mib = (double)kBytes / (1 << 20);
  char tmpl[] = "/tmp/bex_transfer.XXXXXX";
  std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp/bex_transfer";
  // BEX_TRANSFER_ONLY=1 skips the baseline, for profiling this side alone.
  Result n = getenv("BEX_TRANSFER_ONLY") ? Result{} : run_ngtcp2(dir);
  const bool plain = getenv("BEX_TRANSFER_PLAIN") != nullptr;
  Result b = plain ? run_bex() : run_bex_queues();
  double gb = mib / b.seconds, gn = n.ok ? mib / n.seconds : 0;
  printf("bulk transfer of %.0f MiB over loopback UDP\n", mib);
  printf("  bex: %s\n", plain ? "bare threads, one sendto per datagram, recv"
                              : "runtime queues, the SDK's datagram sockets and their batching");
  printf(
      "  baseline (same work: the same bytes, one connection, one stream, received and"
      " dropped): ngtcp2's\n  example server and client over HTTP/3, the download to"
      " /dev/null\n");
  printf("  bex     : %s %.3f s  %.1f MiB/s  cpu/MiB send %.2f ms recv %.2f ms  srtt %lld ms\n",
         b.ok ? "intact" : "FAILED", b.seconds, gb, 1e3 * b.cpu_send / mib, 1e3 * b.cpu_recv / mib,
         (long long)b.srtt);
  printf("  ngtcp2  : %s %.3f s  %.1f MiB/s  cpu/MiB server(send) %.2f ms client(recv) %.2f ms\n",
         n.ok ? "done" : "FAILED", n.seconds, gn, 1e3 * n.cpu_send / mib, 1e3 * n.cpu_recv / mib);
  printf(
      "            (a 1-byte download's %.3f s, client cpu %.1f ms, server cpu %.1f ms taken off:\n"
      "             process start, handshake, request)\n",
      n.fixed.seconds, 1e3 * n.fixed.cpu_recv, 1e3 * n.fixed.cpu_send);
  printf("  cpu/MiB bex/ngtcp2: send %.2f recv %.2f\n",
         n.cpu_send > 0 ? b.cpu_send / n.cpu_send : 0,
         n.cpu_recv > 0 ? b.cpu_recv / n.cpu_recv : 0);
  // At most the reliable stream's buffer is unacknowledged, and acknowledgement times are whole
  // milliseconds, so one round trip counts at least 1 ms.
  double rtt_s = (double)(b.srtt > 0 ? b.srtt : 1) / 1e3;
  double cap = (double)BEX_RELIABLE_MAX_BUFFER / rtt_s / (1 << 20);
  printf("  ratio bex/ngtcp2 goodput: %.2f (goal >= 0.5)\n", gn > 0 ? gb / gn : 0);
  // The cap binds only when it is below half of the baseline's goodput.
  printf(
      "  cap from the stream buffer (%d B per %.0f ms round trip): %.1f MiB/s, reached %.0f%%%s\n",
      BEX_RELIABLE_MAX_BUFFER, rtt_s * 1e3, cap, 100 * gb / cap,
      cap < 0.5 * gn ? " (binding: goal >= 90%)" : " (not binding: above half the baseline)");
  return b.ok ? 0 : 1;
}
