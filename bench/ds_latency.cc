// One-way latency of a stream message from SDK process A through testnet to SDK process B,
// against the same-size UDP datagram through a minimal UDP relay (sender -> relay ->
// receiver), same pacing, same run; plus CPU time per message at the channel's full rate.
// The paths run in chunks that take turns, so a change in the machine's load meets them all.
// The baseline runs three times: as plain processes; with its two receiving hops (relay and
// receiver) at the real-time priority the SDK's service and callback threads ask for, so
// that one comparison has the same scheduling on both sides; and that again with the
// receiver handing each message to a callback thread, the floor of the SDK's thread layout. Where a
// real-time wake-up is dear (an idle virtual processor woken), that alone moves the other ratio a
// long way.
//
// Every role is this program run again with a role argument (one SDK service per process,
// nothing inherited from a process that ran SDK code). The parent calls no SDK function: it
// starts testnet and the roles, paces the phases over pipes and prints the figures. When it
// may, it first moves into a private network namespace with only loopback up, so the fixed
// ports of the SDK and testnet meet no other run; everything stays on 127.0.0.1.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <dirent.h>
#include <ftw.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zeltu_rtc_api.h"
#include "bench/mono_clock.h"
#include "bench/queue_floor.h"
#include "bench/sdk_priority.h"
#include "tests/common/child_process.h"

#ifndef DS_TESTNET_BIN
#error "DS_TESTNET_BIN must name the testnet binary"
#endif

namespace {

// ---- limits the sender keeps to ----
constexpr uint32_t kChannelMsgsPerSec = 300;
constexpr uint32_t kChannelBytesPerSec = 30720;
constexpr uint32_t kStreamMsgsPerSec = 60;
constexpr uint32_t kStreams = 5;
constexpr uint32_t kMaxMsg = 1024;
// The limits count a closed 1000 ms window on a millisecond clock: pacing at exactly the
// limit puts limit+1 sends in some window. 2% below leaves 20 ms of scheduling slack.
constexpr double kRateMargin = 0.98;
constexpr uint32_t kMaxCount = 6000;

constexpr uint16_t kMagic = 0x6473;  // "ds"
constexpr uint32_t kWarmupFlag = 0x80000000u;
constexpr const char *kChannel = "dsbench";
constexpr uint32_t kUidA = 1001, kUidB = 1002;

int64_t cpu_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Takes this process and every process it starts off real-time priority: without the capability
// the SDK's queue threads keep normal scheduling, as for an unprivileged application. True when
// real-time priority is out of reach afterwards.
bool drop_realtime_priority() {
  prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_RTPRIO, &none);
  struct __user_cap_header_struct h = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct d[2] = {};
  if (syscall(SYS_capget, &h, d) == 0) {
    for (auto &c : d) {
      c.effective &= ~(1u << CAP_SYS_NICE);
      c.permitted &= ~(1u << CAP_SYS_NICE);
      c.inheritable &= ~(1u << CAP_SYS_NICE);
    }
    syscall(SYS_capset, &h, d);
  }
  return !bench::sdk_queue_priority_available();
}

// ---- the payload: what the receiver needs to time and place a message ----
// 16 bytes, so the small messages carry nothing else.
struct Stamp {
  int64_t sent_ns;  // CLOCK_MONOTONIC, the same clock in every process
  uint32_t seq;     // kWarmupFlag set on warm-up messages
  uint16_t magic;
  uint8_t phase;
  uint8_t stream;
};
static_assert(sizeof(Stamp) == 16, "stamp layout");

// ---- pipes between the parent and a role ----
// Parent to role: a Cmd. Role to parent: single tag bytes, and after 'X' a result record.
struct Cmd {
  char tag;  // 'G' run a phase, 'S' stop receiving and report, 'C' CPU time, 'I' idle, 'Q' quit
  uint32_t phase;
  uint32_t size;
  uint32_t count;
  uint32_t rate_milli;  // messages per 1000 s
  int32_t log_level;    // SDK roles set this log level first; kKeepLog: leave it
};
constexpr int32_t kKeepLog = -100;

struct SendResult {
  uint32_t sent;
  uint32_t rejected;
  uint32_t held;  // sends the sender's own limits delayed
  int32_t first_error;
  int64_t cpu_ns;
  int64_t wall_ns;
  int64_t call_ns_total;  // time inside the send call
  int64_t call_ns_max;
};

struct RecvHeader {
  uint32_t received;
  uint32_t dups;
  uint32_t reordered;
  uint32_t stray;  // wrong phase, bad stamp, foreign sender
  int64_t cpu_first_ns, cpu_last_ns;
  int64_t wall_first_ns, wall_last_ns;
  uint32_t count;  // latencies that follow, one int64 per sequence number, -1 when lost
};

bool write_all(int fd, const void *p, size_t n) {
  const char *c = static_cast<const char *>(p);
  while (n) {
    ssize_t w = write(fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= size_t(w);
  }
  return true;
}

// Reads exactly n bytes before deadline (mono ns); false on time-out, end or error.
bool read_all(int fd, void *p, size_t n, int64_t deadline) {
  char *c = static_cast<char *>(p);
  while (n) {
    int64_t left = (deadline - mono_ns()) / 1000000;
    if (left <= 0) return false;
    struct pollfd pfd = {fd, POLLIN, 0};
    int r = poll(&pfd, 1, int(std::min<int64_t>(left, 1000)));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    ssize_t got = read(fd, c, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    c += got;
    n -= size_t(got);
  }
  return true;
}

// Polls fd for a Cmd for at most ms; 1 read, 0 none yet, -1 pipe closed.
int poll_cmd(int fd, Cmd *cmd, int ms) {
  struct pollfd pfd = {fd, POLLIN, 0};
  int r = poll(&pfd, 1, ms);
  if (r <= 0) return 0;
  return read_all(fd, cmd, sizeof(*cmd), mono_ns() + 5000000000LL) ? 1 : -1;
}

void tag(int fd, char t) { write_all(fd, &t, 1); }

// 'C': the process's CPU time so far, for the idle figures.
bool report_cpu(int fd) {
  const int64_t v = cpu_ns();
  tag(fd, 'X');
  return write_all(fd, &v, sizeof(v));
}

// Per thread of this process, from schedstat: CPU, time spent runnable but waiting for a
// processor (a wake-up's delay on a busy machine) and the times it was put on a processor.
struct ThreadSched {
  std::string name;
  int64_t run_ns = 0, wait_ns = 0, slices = 0;
  int64_t sleeps = 0, preempted = 0;  // voluntary and involuntary context switches
};
std::map<int, ThreadSched> sched_snapshot() {
  std::map<int, ThreadSched> out;
  DIR *d = opendir("/proc/self/task");
  if (!d) return out;
  while (struct dirent *e = readdir(d)) {
    const int tid = atoi(e->d_name);
    if (tid <= 0) continue;
    char path[64], name[64] = "";
    ThreadSched t;
    snprintf(path, sizeof(path), "/proc/self/task/%d/comm", tid);
    if (FILE *f = fopen(path, "r")) {
      if (fgets(name, sizeof(name), f)) name[strcspn(name, "\n")] = 0;
      fclose(f);
    }
    t.name = name;
    snprintf(path, sizeof(path), "/proc/self/task/%d/schedstat", tid);
    if (FILE *f = fopen(path, "r")) {
      long long r = 0, w = 0, n = 0;
      if (fscanf(f, "%lld %lld %lld", &r, &w, &n) == 3) t.run_ns = r, t.wait_ns = w, t.slices = n;
      fclose(f);
    }
    snprintf(path, sizeof(path), "/proc/self/task/%d/status", tid);
    if (FILE *f = fopen(path, "r")) {
      char line[128];
      long long v;
      while (fgets(line, sizeof(line), f)) {
        if (sscanf(line, "voluntary_ctxt_switches: %lld", &v) == 1) t.sleeps = v;
        if (sscanf(line, "nonvoluntary_ctxt_switches: %lld", &v) == 1) t.preempted = v;
      }
      fclose(f);
    }
    out[tid] = t;
  }
  closedir(d);
  return out;
}

// One line per thread that ran between the snapshots, per message: CPU, times put on a
// processor (each wake-up at least once) and run-queue wait, into the role's log.
void print_sched(const char *what, uint32_t size, uint32_t msgs,
                 const std::map<int, ThreadSched> &a, const std::map<int, ThreadSched> &b) {
  if (!msgs) return;
  for (const auto &kv : b) {
    auto it = a.find(kv.first);
    if (it == a.end()) continue;
    const ThreadSched &x = it->second, &y = kv.second;
    if (y.slices == x.slices) continue;
    printf(
        "sched %s %u B, %u msgs: thread %-16s cpu %7.1f us  on-cpu %5.2f (sleeps %5.2f, "
        "preempted %5.2f)  wait %7.1f us /msg\n",
        what, size, msgs, y.name.c_str(), double(y.run_ns - x.run_ns) / 1e3 / msgs,
        double(y.slices - x.slices) / msgs, double(y.sleeps - x.sleeps) / msgs,
        double(y.preempted - x.preempted) / msgs, double(y.wait_ns - x.wait_ns) / 1e3 / msgs);
  }
  fflush(stdout);
}

// ---- the receiving side, shared by the SDK and the UDP receiver ----
class Recorder {
 public:
  void start(const Cmd &c) {
    std::lock_guard<std::mutex> g(mu_);
    phase_ = c.phase;
    size_ = c.size;
    lat_.assign(c.count, -1);
    last_seq_.assign(kStreams, -1);
    h_ = RecvHeader{};
    h_.count = c.count;
    active_ = true;
  }
  // Any thread; data is untrusted.
  void deliver(uint32_t uid, const char *data, size_t len) {
    const int64_t now = mono_ns();
    Stamp s;
    if (len < sizeof(s) || !data) {
      std::lock_guard<std::mutex> g(mu_);
      h_.stray++;
      return;
    }
    memcpy(&s, data, sizeof(s));
    if (s.magic == kMagic && (s.seq & kWarmupFlag)) {
      warm_seen_.store(true);
      return;
    }
    std::lock_guard<std::mutex> g(mu_);
    if (!active_ || s.magic != kMagic || s.phase != uint8_t(phase_) || len != size_ ||
        s.seq >= lat_.size() || s.stream >= kStreams || (uid && uid != kUidA)) {
      h_.stray++;
      return;
    }
    if (lat_[s.seq] >= 0) {
      h_.dups++;
      return;
    }
    lat_[s.seq] = now - s.sent_ns;
    if (last_seq_[s.stream] > int64_t(s.seq)) h_.reordered++;
    last_seq_[s.stream] = std::max<int64_t>(last_seq_[s.stream], s.seq);
    const int64_t cpu = cpu_ns();
    if (!h_.received) {
      h_.cpu_first_ns = cpu;
      h_.wall_first_ns = now;
      sched0_ = sched_snapshot();
    }
    h_.cpu_last_ns = cpu;
    h_.wall_last_ns = now;
    h_.received++;
    if (h_.received == h_.count)
      print_sched("recv", size_, h_.received - 1, sched0_, sched_snapshot());
  }
  bool all_in() {
    std::lock_guard<std::mutex> g(mu_);
    return active_ && h_.received == h_.count;
  }
  bool report(int fd) {
    std::lock_guard<std::mutex> g(mu_);
    active_ = false;
    tag(fd, 'X');
    return write_all(fd, &h_, sizeof(h_)) &&
           write_all(fd, lat_.data(), lat_.size() * sizeof(int64_t));
  }
  std::atomic<bool> warm_seen_{false};

 private:
  std::mutex mu_;
  bool active_ = false;
  uint32_t phase_ = 0, size_ = 0;
  std::vector<int64_t> lat_;
  std::vector<int64_t> last_seq_;
  RecvHeader h_{};
  std::map<int, ThreadSched> sched0_;
};

int64_t g_last_send_ns;

// ---- the sending side, shared too: send(stream, buf, len) returns 0 or an error ----
// The sender's own copy of the limits. A stalled send call makes the schedule catch up, and a
// burst could exceed a window: a send waits until its channel and stream windows have room.
// Times are taken after each call returns and before the next starts, so the SDK (which
// stamps in between) never sees less than the window kept here.
class Pacer {
 public:
  // The earliest time (mono ns) at which a send of len bytes on stream fits, from now.
  int64_t earliest(int64_t now, uint32_t stream, size_t len) {
    while (!sends_.empty() && now - sends_.front().at > kWindowNs) sends_.erase(sends_.begin());
    uint32_t ch_n = 0, st_n = 0;
    size_t ch_b = 0, st_b = 0;
    for (const auto &e : sends_) {
      ch_n++;
      ch_b += e.len;
      if (e.stream == stream) {
        st_n++;
        st_b += e.len;
      }
    }
    if (ch_n < kChannelMsgsPerSec && st_n < kStreamMsgsPerSec &&
        ch_b + len <= kChannelBytesPerSec && st_b + len <= kChannelBytesPerSec)
      return now;
    // Full: the oldest entry that keeps it full leaves first; try again then.
    for (const auto &e : sends_)
      if (e.stream == stream || ch_n >= kChannelMsgsPerSec || ch_b + len > kChannelBytesPerSec)
        return e.at + kWindowNs + 1;
    return now;
  }
  void sent(int64_t at, uint32_t stream, size_t len) {
    sends_.push_back({at, stream, uint32_t(len)});
  }

 private:
  static constexpr int64_t kWindowNs = 1002000000;  // 1000 ms and the millisecond clock's rounding
  struct Entry {
    int64_t at;
    uint32_t stream;
    uint32_t len;
  };
  std::vector<Entry> sends_;
};

// ---- the sending side, shared too: send(stream, buf, len) returns 0 or an error ----
template <typename Send>
SendResult run_send_phase(const Cmd &c, Send send) {
  SendResult r{};
  std::vector<char> buf(c.size);
  for (size_t i = 0; i < buf.size(); i++) buf[i] = char('a' + i % 26);
  // The rate windows hold the sends of the last second: start with them empty.
  sleep_until_ns(g_last_send_ns + 1050000000LL);
  Pacer pacer;
  const int64_t interval = int64_t(1e12 / double(c.rate_milli));
  const int64_t cpu0 = cpu_ns(), t0 = mono_ns() + 1000000;
  for (uint32_t i = 0; i < c.count; i++) {
    const uint32_t stream = i % kStreams;
    sleep_until_ns(t0 + int64_t(i) * interval);
    for (bool held = false;; held = true) {
      const int64_t now = mono_ns(), at = pacer.earliest(now, stream, buf.size());
      if (at <= now) {
        r.held += held;
        break;
      }
      sleep_until_ns(at);
    }
    Stamp s = {0, i, kMagic, uint8_t(c.phase), uint8_t(stream)};
    s.sent_ns = mono_ns();
    memcpy(buf.data(), &s, sizeof(s));
    int rc = send(stream, buf.data(), buf.size());
    const int64_t done = mono_ns();
    pacer.sent(done, stream, buf.size());
    r.call_ns_total += done - s.sent_ns;
    r.call_ns_max = std::max(r.call_ns_max, done - s.sent_ns);
    if (rc == 0) {
      r.sent++;
    } else {
      if (!r.rejected) r.first_error = rc;
      r.rejected++;
    }
  }
  g_last_send_ns = mono_ns();
  r.cpu_ns = cpu_ns() - cpu0;
  r.wall_ns = mono_ns() - t0;
  return r;
}

// ---- roles ----
struct RoleArgs {
  std::string role, kind;
  int ctl = -1, up = -1, sock = -1;
  uint16_t port = 0;
  int log_level = 0;
  bool reliable = false;  // ordered reliable streams instead of unordered unreliable ones
  bool lan = false;       // LAN acceleration: the messages take the direct path once it is up
  bool rt_hops = false;   // baseline: the relay and receiver at the SDK's queue priority
  bool floor = false;     // baseline: the receiver hands each message on as the SDK's threads do
};

int udp_socket_bound(uint16_t *port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  int sz = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
  *port = ntohs(a.sin_port);
  return fd;
}

struct sockaddr_in loopback(uint16_t port) {
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// The baseline relay: every datagram on sock goes unchanged to the receiver's port.
int role_relay(const RoleArgs &a) {
  if (a.rt_hops) bench::as_sdk_queue_thread();
  const struct sockaddr_in to = loopback(a.port);
  char buf[2048];
  for (;;) {
    ssize_t n = recv(a.sock, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    sendto(a.sock, buf, size_t(n), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to));
  }
}

void sdk_log_level(const Cmd &c) {
  if (c.log_level != kKeepLog) zeltu_rtc_set_log_level(rtc_log_level_e(c.log_level));
}

// The phase loop of both receivers: run phases until 'Q'.
int receive_phases(const RoleArgs &a, Recorder &rec, bool sdk) {
  for (;;) {
    Cmd c;
    int r = poll_cmd(a.ctl, &c, 1000);
    if (r < 0) return 1;
    if (r == 0) continue;
    if (c.tag == 'Q') return 0;
    if (c.tag == 'C' && !report_cpu(a.up)) return 1;
    if (c.tag == 'G' && sdk) sdk_log_level(c);
    if (c.tag == 'G') rec.start(c);
    if (c.tag == 'S' && !rec.report(a.up)) return 1;
  }
}

struct Handed {
  Recorder *rec;
  std::string data;
};

int role_udp_recv(const RoleArgs &a) {
  Recorder rec;
  std::atomic<bool> stop{false};
  // The floor's callback thread: each message a copy handed over and a wake-up.
  std::unique_ptr<bench::QueueHop> callback;
  if (a.floor) callback = std::make_unique<bench::QueueHop>();
  std::thread t([&] {
    if (a.rt_hops) bench::as_sdk_queue_thread();
    char buf[2048];
    while (!stop.load()) {
      ssize_t n = recv(a.sock, buf, sizeof(buf), 0);
      if (n <= 0) continue;
      if (!callback) {
        rec.deliver(0, buf, size_t(n));
        continue;
      }
      callback->Post(
          [](void *p) {
            std::unique_ptr<Handed> h(static_cast<Handed *>(p));
            h->rec->deliver(0, h->data.data(), h->data.size());
          },
          new Handed{&rec, std::string(buf, size_t(n))});
    }
  });
  tag(a.up, 'R');
  int rc = receive_phases(a, rec, false);
  stop.store(true);
  // Wakes the blocked recv with a datagram to itself.
  struct sockaddr_in self;
  socklen_t len = sizeof(self);
  getsockname(a.sock, reinterpret_cast<sockaddr *>(&self), &len);
  sendto(a.sock, "", 0, 0, reinterpret_cast<sockaddr *>(&self), len);
  t.join();
  return rc;
}

int role_udp_send(const RoleArgs &a) {
  const struct sockaddr_in to = loopback(a.port);
  tag(a.up, 'R');
  for (;;) {
    Cmd c;
    int r = poll_cmd(a.ctl, &c, 1000);
    if (r < 0) return 1;
    if (r == 0) continue;
    if (c.tag == 'Q') return 0;
    if (c.tag == 'C' && !report_cpu(a.up)) return 1;
    if (c.tag != 'G') continue;
    SendResult res = run_send_phase(c, [&](uint32_t, const char *p, size_t n) {
      return sendto(a.sock, p, n, 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to)) ==
                     ssize_t(n)
                 ? 0
                 : -errno;
    });
    tag(a.up, 'X');
    if (!write_all(a.up, &res, sizeof(res))) return 1;
  }
}

// ---- SDK roles ----
Recorder *g_rec;
std::atomic<bool> g_joined{false};
std::atomic<bool> g_peer_seen{false};
std::atomic<int> g_last_error{0};

std::atomic<bool> g_lan_ready{false};
void on_join(connection_id_t, uint32_t, int) { g_joined.store(true); }
void on_rtc_stats(connection_id_t, rtc_stats_t s) { g_lan_ready.store(s.lan_accelerate_state); }
void on_rejoin(connection_id_t, uint32_t, int) { g_joined.store(true); }
void on_user_joined(connection_id_t, uint32_t uid, int) {
  if (uid == kUidA || uid == kUidB) g_peer_seen.store(true);
}
void on_error(connection_id_t, int code, const char *msg) {
  g_last_error.store(code);
  fprintf(stderr, "sdk error %d: %s\n", code, msg ? msg : "");
}
void on_stream(connection_id_t, uint32_t uid, int, const char *data, size_t len, uint64_t) {
  if (g_rec) g_rec->deliver(uid, data, len);
}

int sdk_start(const RoleArgs &a, uint32_t uid, connection_id_t *conn) {
  zeltu_rtc_event_handler_t h;
  memset(&h, 0, sizeof(h));
  h.on_error = on_error;
  h.on_join_channel_success = on_join;
  h.on_rejoin_channel_success = on_rejoin;
  h.on_user_joined = on_user_joined;
  h.on_stream_message = on_stream;
  h.on_rtc_stats = on_rtc_stats;
  rtc_service_option_t opt;
  memset(&opt, 0, sizeof(opt));
  opt.log_cfg.log_path = ".";
  if (a.log_level < 0)
    opt.log_cfg.log_disable = true;
  else
    opt.log_cfg.log_level = rtc_log_level_e(a.log_level);
  int rc = zeltu_rtc_init("dsbench-app", &h, &opt);
  if (rc < 0) {
    fprintf(stderr, "init: %d\n", rc);
    return -1;
  }
  if ((rc = zeltu_rtc_create_connection(conn)) < 0) {
    fprintf(stderr, "create connection: %d\n", rc);
    return -1;
  }
  rtc_channel_options_t ch;
  memset(&ch, 0, sizeof(ch));
  ch.enable_lan_accelerate = a.lan;
  const int64_t join_at = mono_ns();
  if ((rc = zeltu_rtc_join_channel(*conn, kChannel, uid, nullptr, &ch)) < 0) {
    fprintf(stderr, "join: %d\n", rc);
    return -1;
  }
  const int64_t deadline = mono_ns() + 20000000000LL;
  while (!g_joined.load() && mono_ns() < deadline) sleep_ms(10);
  if (!g_joined.load()) {
    fprintf(stderr, "no join within 20 s\n");
    return -1;
  }
  if (a.lan) {
    // The statistics report the state every 2 s: the figure is rounded up to that.
    while (!g_lan_ready.load() && mono_ns() < deadline + 20000000000LL) sleep_ms(5);
    if (!g_lan_ready.load()) {
      fprintf(stderr, "no direct path within 40 s\n");
      return -1;
    }
    fprintf(stderr, "direct path ready %lld ms after the join (reported every 2000 ms)\n",
            (long long)((mono_ns() - join_at) / 1000000));
  }
  return 0;
}

void sdk_stop(connection_id_t conn) {
  zeltu_rtc_leave_channel(conn);
  zeltu_rtc_destroy_connection(conn);
  zeltu_rtc_fini();
}

int role_sdk_recv(const RoleArgs &a) {
  Recorder rec;
  g_rec = &rec;
  connection_id_t conn = 0;
  if (sdk_start(a, kUidB, &conn) != 0) {
    tag(a.up, 'F');
    return 1;
  }
  tag(a.up, 'R');
  // Tells the parent once A's warm-up messages come through.
  std::atomic<bool> stop{false};
  std::thread watch([&] {
    while (!stop.load() && !rec.warm_seen_.load()) sleep_ms(5);
    if (rec.warm_seen_.load()) tag(a.up, 'W');
  });
  int rc = receive_phases(a, rec, true);
  stop.store(true);
  watch.join();
  sdk_stop(conn);
  g_rec = nullptr;
  return rc;
}

int role_sdk_send(const RoleArgs &a) {
  connection_id_t conn = 0;
  if (sdk_start(a, kUidA, &conn) != 0) {
    tag(a.up, 'F');
    return 1;
  }
  int ids[kStreams];
  for (uint32_t i = 0; i < kStreams; i++) {
    int rc = zeltu_rtc_create_data_stream(conn, &ids[i], a.reliable, a.reliable);
    if (rc != 0) {
      fprintf(stderr, "create data stream %u: %d\n", i, rc);
      tag(a.up, 'F');
      return 1;
    }
  }
  tag(a.up, 'R');
  // Until the first phase, a small warm-up message every 100 ms lets B learn of A.
  uint32_t warm = 0;
  for (;;) {
    Cmd c;
    int r = poll_cmd(a.ctl, &c, 100);
    if (r < 0) break;
    if (r == 0) {
      if (warm < 600) {
        Stamp s = {mono_ns(), kWarmupFlag | warm++, kMagic, 0, 0};
        zeltu_rtc_send_stream_message(conn, ids[0], reinterpret_cast<const char *>(&s), sizeof(s));
        g_last_send_ns = mono_ns();
      }
      continue;
    }
    if (c.tag == 'Q') break;
    if (c.tag == 'C' && !report_cpu(a.up)) break;
    if (c.tag == 'I') warm = 600;
    if (c.tag != 'G') continue;
    warm = 600;
    sdk_log_level(c);
    SendResult res = run_send_phase(c, [&](uint32_t stream, const char *p, size_t n) {
      return zeltu_rtc_send_stream_message(conn, ids[stream], p, n);
    });
    tag(a.up, 'X');
    if (!write_all(a.up, &res, sizeof(res))) break;
  }
  sdk_stop(conn);
  return 0;
}

// ---- the parent ----
std::string g_tmp;
std::vector<pid_t> g_children;

int rm_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

void kill_children() {
  for (pid_t p : g_children)
    if (p > 0) kill(p, SIGKILL);
  for (pid_t p : g_children)
    if (p > 0) waitpid(p, nullptr, 0);
  g_children.clear();
}

void on_alarm(int) {
  const char msg[] = "ds_latency: run time limit reached; stopping\n";
  write_all(2, msg, sizeof(msg) - 1);
  for (pid_t p : g_children)
    if (p > 0) kill(p, SIGKILL);
  _exit(1);
}

// Starts argv with stdout and stderr to DIR/out.log in DIR; keep lists fds the child inherits.
pid_t spawn(const std::vector<std::string> &argv, const std::string &dir,
            const std::vector<int> &keep) {
  pid_t pid = e2e::SpawnLogged(argv, dir, keep);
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

// A role process and its two pipes.
struct Role {
  pid_t pid = -1;
  int ctl = -1;  // parent writes
  int up = -1;   // parent reads
  std::string dir;
  std::string dir_suffix;  // tells apart the run directories of two paths of one kind

  bool start(const std::string &role, const std::string &kind, int sock, uint16_t port,
             int log_level, const std::string &base, const std::vector<std::string> &extra = {}) {
    int c[2], u[2];
    if (pipe2(c, O_CLOEXEC) != 0 || pipe2(u, O_CLOEXEC) != 0) return false;
    dir = base + "/" + kind + "-" + role + dir_suffix;
    std::vector<std::string> argv = {self_exe(),
                                     "--role",
                                     role,
                                     "--kind",
                                     kind,
                                     "--ctl",
                                     std::to_string(c[0]),
                                     "--up",
                                     std::to_string(u[1]),
                                     "--sock",
                                     std::to_string(sock),
                                     "--port",
                                     std::to_string(port),
                                     "--sdk-log-level",
                                     std::to_string(log_level)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<int> keep = {c[0], u[1]};
    if (sock >= 0) keep.push_back(sock);
    pid = spawn(argv, dir, keep);
    close(c[0]);
    close(u[1]);
    ctl = c[1];
    up = u[0];
    return pid > 0;
  }
  // Waits for tag t; false on another tag ('F' is a failure), time-out or end.
  bool wait_tag(char t, int ms) {
    char got = 0;
    if (!read_all(up, &got, 1, mono_ns() + int64_t(ms) * 1000000)) return false;
    return got == t;
  }
  bool send(const Cmd &c) { return write_all(ctl, &c, sizeof(c)); }
  // The role's CPU time so far; -1 when it did not answer.
  int64_t cpu() {
    Cmd c = {'C', 0, 0, 0, 0, kKeepLog};
    int64_t v = -1;
    if (!send(c) || !wait_tag('X', 5000) || !read_all(up, &v, sizeof(v), mono_ns() + 5000000000LL))
      return -1;
    return v;
  }
  void tail(const char *what) const {
    fprintf(stderr, "---- %s (%s/out.log, last lines):\n", what, dir.c_str());
    std::string cmd = "tail -n 15 '" + dir + "/out.log' >&2";
    if (system(cmd.c_str()) != 0) {
    }
  }
  // Asks for 'Q' and waits a little, then kills.
  void stop() {
    const pid_t p = pid;
    pid = -1;
    if (p > 0) {
      Cmd q = {'Q', 0, 0, 0, 0, kKeepLog};
      send(q);
      bool gone = false;
      for (int i = 0; i < 100 && !gone; i++) {
        gone = waitpid(p, nullptr, WNOHANG) == p;
        if (!gone) sleep_ms(50);
      }
      if (!gone) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
      g_children.erase(std::remove(g_children.begin(), g_children.end(), p), g_children.end());
    }
    if (ctl >= 0) close(ctl);
    if (up >= 0) close(up);
    ctl = up = -1;
  }
};

// utime + stime of a process, in ns (clock-tick resolution).
int64_t proc_cpu_ns(pid_t pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", int(pid));
  FILE *f = fopen(path, "r");
  if (!f) return -1;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  buf[n] = 0;
  const char *p = strrchr(buf, ')');
  if (!p) return -1;
  unsigned long ut = 0, st = 0;
  // After ")": state, then fields 4..13, then utime (14) and stime (15).
  if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) != 2)
    return -1;
  return int64_t(ut + st) * (1000000000LL / sysconf(_SC_CLK_TCK));
}

// ---- where the time goes: every stamped datagram on lo, timed by the kernel ----
// A packet socket in the parent sees each datagram as it leaves its sender, so a message's
// latency splits into its sender's part (stamp to its first datagram), the middle's (the
// relay's or testnet's: in to out) and its receiver's (out of the middle to the callback).
class Tap {
 public:
  bool open() {
    fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd_ < 0) return false;
    struct sockaddr_ll ll = {};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = int(if_nametoindex("lo"));
    int on = 1, sz = 8 << 20;
    if (!ll.sll_ifindex || bind(fd_, reinterpret_cast<sockaddr *>(&ll), sizeof(ll)) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0) {
      close(fd_);
      fd_ = -1;
      return false;
    }
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
    thread_ = std::thread([this] { loop(); });
    return true;
  }
  void close_tap() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool on() const { return fd_ >= 0; }
  // Datagrams to mid_port are a message going in, from it going out. mid_port 0: the direct
  // path, whose middle is testnet's stand-in LAN; a message's first datagram goes in, its
  // second comes out.
  void arm(uint8_t phase, uint32_t count, uint16_t mid_port) {
    std::lock_guard<std::mutex> g(mu_);
    phase_ = phase;
    mid_port_ = mid_port;
    in_.assign(count, -1);
    out_.assign(count, -1);
    sent_.assign(count, -1);
    rt_off_ = realtime_offset();
    armed_ = true;
  }
  // Takes the arrays of the armed chunk.
  void take(std::vector<int64_t> *sent, std::vector<int64_t> *in, std::vector<int64_t> *out) {
    std::lock_guard<std::mutex> g(mu_);
    armed_ = false;
    sent->swap(sent_);
    in->swap(in_);
    out->swap(out_);
  }

 private:
  // CLOCK_REALTIME minus CLOCK_MONOTONIC, read in the narrowest of a few tries.
  static int64_t realtime_offset() {
    int64_t best = 0, width = INT64_MAX;
    for (int i = 0; i < 8; i++) {
      struct timespec r;
      const int64_t m1 = mono_ns();
      clock_gettime(CLOCK_REALTIME, &r);
      const int64_t m2 = mono_ns();
      if (m2 - m1 < width) {
        width = m2 - m1;
        best = int64_t(r.tv_sec) * 1000000000 + r.tv_nsec - (m1 + m2) / 2;
      }
    }
    return best;
  }
  void loop() {
    std::vector<uint8_t> buf(65536);
    char ctrl[256];
    while (!stop_.load()) {
      struct pollfd pfd = {fd_, POLLIN, 0};
      if (poll(&pfd, 1, 200) <= 0) continue;
      struct sockaddr_ll from;
      struct iovec iov = {buf.data(), buf.size()};
      struct msghdr mh = {};
      mh.msg_name = &from;
      mh.msg_namelen = sizeof(from);
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = ctrl;
      mh.msg_controllen = sizeof(ctrl);
      ssize_t n = recvmsg(fd_, &mh, MSG_DONTWAIT);
      // On lo each datagram passes twice: as it leaves, and as it comes in.
      if (n <= 0 || from.sll_pkttype != PACKET_OUTGOING) continue;
      int64_t ts = -1;
      for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          struct timespec t;
          memcpy(&t, CMSG_DATA(c), sizeof(t));
          ts = int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
        }
      if (ts >= 0) on_packet(buf.data(), size_t(n), ts);
    }
  }
  void on_packet(const uint8_t *p, size_t n, int64_t rt_ns) {
    if (n < 28 || (p[0] >> 4) != 4 || p[9] != IPPROTO_UDP) return;
    const size_t ihl = size_t(p[0] & 15) * 4;
    if (ihl < 20 || n < ihl + 8) return;
    const uint16_t sport = uint16_t(p[ihl] << 8 | p[ihl + 1]);
    const uint16_t dport = uint16_t(p[ihl + 2] << 8 | p[ihl + 3]);
    const uint8_t *u = p + ihl + 8;
    const size_t len = n - ihl - 8;
    std::lock_guard<std::mutex> g(mu_);
    if (!armed_) return;
    const bool direct = mid_port_ == 0;
    const bool in = dport == mid_port_, out = sport == mid_port_;
    if (in == out && !direct) return;
    const int64_t t = rt_ns - rt_off_;
    // The stamp sits somewhere in the datagram (after the SDK's headers).
    for (size_t i = 0; i + sizeof(Stamp) <= len; i++) {
      if (u[i + 12] != (kMagic & 0xff) || u[i + 13] != (kMagic >> 8) || u[i + 14] != phase_)
        continue;
      Stamp s;
      memcpy(&s, u + i, sizeof(s));
      if (s.seq >= in_.size() || s.stream >= kStreams || s.sent_ns <= 0 ||
          s.sent_ns > t + 1000000 || t - s.sent_ns > 10000000000LL)
        continue;
      sent_[s.seq] = s.sent_ns;
      if (!direct) {
        std::vector<int64_t> &v = in ? in_ : out_;
        if (v[s.seq] < 0) v[s.seq] = t;
      } else if (in_[s.seq] < 0) {
        in_[s.seq] = t;
      } else if (out_[s.seq] < 0) {
        out_[s.seq] = t;
      }
      break;
    }
  }

  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  bool armed_ = false;
  uint8_t phase_ = 0;
  uint16_t mid_port_ = 0;
  int64_t rt_off_ = 0;
  std::vector<int64_t> in_, out_, sent_;
};

Tap g_tap;
bool g_lan_mode = false;  // the SDK path is the direct one

// The figures of one series (one kind of path, one message size), summed over its chunks.
struct Series {
  const char *name;
  bool sdk;
  uint32_t size, count, chunks, rate_milli;
  int32_t log_level;
  bool rt_hops = false;  // the baseline with its receiving hops at the SDK's queue priority
  bool floor = false;    // and the SDK's hand-off to its callback thread: the layout's floor
  // Sums over the chunks.
  bool failed = false;
  uint32_t sent = 0, rejected = 0, held = 0, received = 0, dups = 0, reordered = 0, stray = 0;
  int32_t first_error = 0;
  int64_t send_cpu_ns = 0, send_wall_ns = 0, call_ns_total = 0, call_ns_max = 0;
  int64_t recv_cpu_ns = 0;  // first to last receipt of each chunk
  uint32_t recv_cpu_msgs = 0;
  int64_t mid_cpu_ns = 0;
  bool mid_known = true;
  std::vector<int64_t> lat;  // every received message, sorted at the end
  std::vector<double> chunk_p50;
  // The tap's split of each message timed on both hops: sender, middle, receiver.
  std::vector<int64_t> st_send, st_mid, st_recv;

  uint32_t chunk_count(uint32_t k) const {
    const uint32_t each = count / chunks;
    return k + 1 < chunks ? each : count - each * (chunks - 1);
  }
  double p(double q) const {
    if (lat.empty()) return 0;
    size_t i = size_t(q * double(lat.size() - 1) + 0.5);
    return double(lat[std::min(i, lat.size() - 1)]) / 1000.0;
  }
};

double pct(std::vector<int64_t> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = size_t(q * double(v.size() - 1) + 0.5);
  return double(v[std::min(i, v.size() - 1)]) / 1000.0;
}

double p50_of(std::vector<int64_t> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return double(v[v.size() / 2]) / 1000.0;
}

// Runs one chunk of a series: the sender paces its messages, the receiver reports.
bool run_chunk(Series &s, uint32_t k, Role &snd, Role &rcv, pid_t mid, uint16_t mid_port,
               uint8_t phase) {
  const uint32_t n = s.chunk_count(k);
  if (g_tap.on()) g_tap.arm(phase, n, mid_port);
  Cmd go = {'G', phase, s.size, n, s.rate_milli, s.log_level};
  SendResult sr{};
  RecvHeader rh{};
  if (!rcv.send(go) || !snd.send(go)) return false;
  const int64_t mid0 = mid > 0 ? proc_cpu_ns(mid) : -1;
  const int64_t span_ms = int64_t(n) * 1000000 / s.rate_milli;
  if (!snd.wait_tag('X', int(span_ms + 15000)) ||
      !read_all(snd.up, &sr, sizeof(sr), mono_ns() + 5000000000LL)) {
    fprintf(stderr, "ds_latency: %s: the sender did not finish\n", s.name);
    return false;
  }
  // Lets the last messages arrive (latencies are in milliseconds at worst).
  sleep_ms(300);
  const int64_t mid1 = mid > 0 ? proc_cpu_ns(mid) : -1;
  Cmd stop = go;
  stop.tag = 'S';
  if (!rcv.send(stop) || !rcv.wait_tag('X', 10000) ||
      !read_all(rcv.up, &rh, sizeof(rh), mono_ns() + 5000000000LL) || rh.count != n) {
    fprintf(stderr, "ds_latency: %s: the receiver did not report\n", s.name);
    return false;
  }
  std::vector<int64_t> all(n), got;
  if (!read_all(rcv.up, all.data(), all.size() * sizeof(int64_t), mono_ns() + 5000000000LL))
    return false;
  for (int64_t v : all)
    if (v >= 0) got.push_back(v);
  if (g_tap.on()) {
    std::vector<int64_t> sent, in, out;
    g_tap.take(&sent, &in, &out);
    for (uint32_t i = 0; i < n && i < sent.size(); i++) {
      if (all[i] < 0 || in[i] < 0 || out[i] < 0) continue;
      s.st_send.push_back(in[i] - sent[i]);
      s.st_mid.push_back(out[i] - in[i]);
      s.st_recv.push_back(sent[i] + all[i] - out[i]);
    }
  }
  s.sent += sr.sent;
  if (!s.rejected && sr.rejected) s.first_error = sr.first_error;
  s.rejected += sr.rejected;
  s.held += sr.held;
  s.send_cpu_ns += sr.cpu_ns;
  s.send_wall_ns += sr.wall_ns;
  s.call_ns_total += sr.call_ns_total;
  s.call_ns_max = std::max(s.call_ns_max, sr.call_ns_max);
  s.received += rh.received;
  s.dups += rh.dups;
  s.reordered += rh.reordered;
  s.stray += rh.stray;
  if (rh.received >= 2) {
    s.recv_cpu_ns += rh.cpu_last_ns - rh.cpu_first_ns;
    s.recv_cpu_msgs += rh.received - 1;
  }
  if (mid0 >= 0 && mid1 >= 0)
    s.mid_cpu_ns += mid1 - mid0;
  else
    s.mid_known = false;
  s.chunk_p50.push_back(p50_of(got));
  s.lat.insert(s.lat.end(), got.begin(), got.end());
  return true;
}

void print_lat(const Series &s) {
  if (s.failed && s.lat.empty()) {
    printf("  %-24s no result\n", s.name);
    return;
  }
  printf("  %-24s p50 %7.1f us  p99 %7.1f us  max %7.1f us  received %u/%u", s.name, s.p(0.5),
         s.p(0.99), s.lat.empty() ? 0.0 : double(s.lat.back()) / 1000.0, s.received, s.count);
  if (s.rejected) printf("  rejected %u (first %d)", s.rejected, s.first_error);
  if (s.held) printf("  held back by the limits %u", s.held);
  if (s.dups || s.reordered || s.stray)
    printf("  dups %u reordered %u stray %u", s.dups, s.reordered, s.stray);
  printf("\n  %-24s p50 per chunk:", "");
  for (double v : s.chunk_p50) printf(" %.1f", v);
  printf(" us\n");
  if (!s.st_mid.empty()) {
    printf(
        "  %-24s split p50/p99: sender %.1f/%.1f us, %s %.1f/%.1f us, receiver %.1f/%.1f us "
        "(%zu messages)\n",
        "", pct(s.st_send, 0.5), pct(s.st_send, 0.99),
        !s.sdk       ? "relay"
        : g_lan_mode ? "testnet lan"
                     : "testnet",
        pct(s.st_mid, 0.5), pct(s.st_mid, 0.99), pct(s.st_recv, 0.5), pct(s.st_recv, 0.99),
        s.st_mid.size());
  }
}

// CPU a joined SDK process spends per second with nothing to send (timers, keep-alives).
double g_idle_send_ns_per_s = -1, g_idle_recv_ns_per_s = -1;

void print_cpu(const Series &s, const char *mid_name) {
  if (!s.sent || !s.recv_cpu_msgs) return;
  printf("  %-24s cpu/msg sender %6.1f us  receiver %6.1f us", s.name,
         double(s.send_cpu_ns) / 1000.0 / s.sent, double(s.recv_cpu_ns) / 1000.0 / s.recv_cpu_msgs);
  if (s.mid_known) printf("  %s %6.1f us", mid_name, double(s.mid_cpu_ns) / 1000.0 / s.sent);
  const double rate = s.send_wall_ns > 0 ? double(s.sent) * 1e9 / double(s.send_wall_ns) : 0.0;
  printf("  (send call avg %.1f us, max %.1f us; %.1f msg/s)\n",
         double(s.call_ns_total) / 1000.0 / std::max<uint32_t>(s.sent + s.rejected, 1),
         double(s.call_ns_max) / 1000.0, rate);
  if (s.sdk && g_idle_send_ns_per_s >= 0 && rate > 0)
    printf("  %-24s of which idle cost at this rate: sender %.1f us, receiver %.1f us\n", "",
           g_idle_send_ns_per_s / 1000.0 / rate, g_idle_recv_ns_per_s / 1000.0 / rate);
}

double recv_cpu_us(const Series &s) {
  return s.recv_cpu_msgs ? double(s.recv_cpu_ns) / 1000.0 / s.recv_cpu_msgs : 0.0;
}

// The receiver's CPU per message against the plain UDP receiver's and the layout floor's.
void print_recv_cpu_ratio(const Series &sdk, const std::vector<Series> &group) {
  const Series *plain = nullptr, *floor = nullptr;
  for (const auto &b : group) {
    if (!b.sdk && !b.rt_hops) plain = &b;
    if (!b.sdk && b.floor) floor = &b;
  }
  const double us = recv_cpu_us(sdk);
  if (!plain || !floor || us <= 0 || recv_cpu_us(*plain) <= 0 || recv_cpu_us(*floor) <= 0) return;
  printf(
      "  receiver cpu/msg %s %.1f us / udp receiver %.1f us: %.2fx (target <= 3x: %s); layout "
      "floor %.1f us (%.2fx the udp receiver), %s over the floor %.2fx\n",
      sdk.name, us, recv_cpu_us(*plain), us / recv_cpu_us(*plain),
      us <= 3 * recv_cpu_us(*plain) ? "met" : "NOT met", recv_cpu_us(*floor),
      recv_cpu_us(*floor) / recv_cpu_us(*plain), sdk.name, us / recv_cpu_us(*floor));
}

void print_ratio(const Series &sdk, const Series &base) {
  if (sdk.lat.empty() || base.lat.empty()) {
    printf("  ratio %s / %s: not available\n", sdk.name, base.name);
    return;
  }
  const double r50 = sdk.p(0.5) / base.p(0.5), r99 = sdk.p(0.99) / base.p(0.99);
  // The direct path skips the server's hop, so it is held to a closer bound.
  const double goal = g_lan_mode ? 2 : 3;
  printf("  ratio %s / %s: p50 %.2fx  p99 %.2fx  (target <= %.0fx: %s)\n", sdk.name, base.name, r50,
         r99, goal, r50 <= goal && r99 <= goal ? "met" : "NOT met");
}

bool wait_file_has(const std::string &path, const char *text, int ms, pid_t pid) {
  const int64_t deadline = mono_ns() + int64_t(ms) * 1000000;
  while (mono_ns() < deadline) {
    FILE *f = fopen(path.c_str(), "r");
    if (f) {
      char line[512];
      bool found = false;
      while (fgets(line, sizeof(line), f))
        if (strstr(line, text)) found = true;
      fclose(f);
      if (found) return true;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
    sleep_ms(20);
  }
  return false;
}

void tail_file(const std::string &path) {
  std::string cmd = "tail -n 15 '" + path + "' >&2";
  if (system(cmd.c_str()) != 0) {
  }
}

double load_average() {
  double v = -1;
  FILE *f = fopen("/proc/loadavg", "r");
  if (f) {
    if (fscanf(f, "%lf", &v) != 1) v = -1;
    fclose(f);
  }
  return v;
}

// One latency per line, in ns, sorted.
void dump_series(const Series &s, const std::string &path) {
  FILE *f = fopen(path.c_str(), "w");
  if (!f) return;
  for (int64_t v : s.lat) fprintf(f, "%lld\n", static_cast<long long>(v));
  fclose(f);
}

void usage() {
  printf(
      "usage: bench_ds_latency [--messages N] [--big-messages N] [--sdk-log-level L]\n"
      "                        [--keep] [--no-netns] [--split] [--reliable] [--rt] [--lan]\n"
      "                        [--normal-priority]\n"
      "                        [--baseline-only]\n"
      "  --messages N      16-byte messages timed per path (default 2000)\n"
      "  --big-messages N  1024-byte messages per path (default 300, ~10 s at the byte limit)\n"
      "  --sdk-log-level L SDK log level of the two SDK processes (-1: no log; 0: default)\n"
      "  --keep            keep the run directory (output and logs of every process)\n"
      "  --no-netns        stay in this machine's network namespace\n"
      "  --reliable        the SDK sends on ordered reliable streams (default: unordered)\n"
      "  --lan             LAN acceleration: the SDK's messages take the direct path\n"
      "  --normal-priority no process of the run at real-time priority (the SDK's queue\n"
      "                    threads then run as for an unprivileged application)\n"
      "  --rt              every process of the run at real-time priority 1 (SCHED_FIFO), so\n"
      "                    a loaded machine's scheduler adds less to the figures\n"
      "  --split           split each latency by hop with a packet tap on lo (the tap's wake-ups\n"
      "                    add some 20-50 us to every path, so the ratio is taken without it)\n");
}

// The baseline's three processes, or the SDK's testnet and two processes.
struct Path {
  Role snd, rcv;
  Role relay;
  pid_t mid = -1;  // the relay or testnet
  uint16_t mid_port = 0;
  bool ok = false;
};

bool start_baseline(Path &p, bool rt_hops, bool floor = false) {
  uint16_t relay_port = 0, recv_port = 0, send_port = 0;
  int relay_fd = udp_socket_bound(&relay_port), recv_fd = udp_socket_bound(&recv_port),
      send_fd = udp_socket_bound(&send_port);
  const std::vector<std::string> hops = {"--rt-hops", rt_hops ? "1" : "0", "--floor",
                                         floor ? "1" : "0"};
  for (Role *r : {&p.relay, &p.rcv, &p.snd})
    r->dir_suffix = floor ? "-floor" : rt_hops ? "-rt" : "";
  p.ok = relay_fd >= 0 && recv_fd >= 0 && send_fd >= 0 &&
         p.relay.start("relay", "udp", relay_fd, recv_port, 0, g_tmp, hops) &&
         p.rcv.start("recv", "udp", recv_fd, 0, 0, g_tmp, hops) &&
         p.snd.start("send", "udp", send_fd, relay_port, 0, g_tmp) && p.rcv.wait_tag('R', 5000) &&
         p.snd.wait_tag('R', 5000);
  for (int fd : {relay_fd, recv_fd, send_fd})
    if (fd >= 0) close(fd);
  p.mid = p.relay.pid;
  p.mid_port = relay_port;
  if (!p.ok) fprintf(stderr, "ds_latency: the baseline processes did not start\n");
  return p.ok;
}

bool start_sdk(Path &p, int log_level, bool reliable) {
  const std::string tn_dir = g_tmp + "/testnet";
  p.mid =
      spawn({DS_TESTNET_BIN, "--bind", "127.0.0.1", "--edge-port", "4001", "--time-limit", "300"},
            tn_dir, {});
  // The direct path's middle is testnet's LAN, on ports of its own.
  p.mid_port = g_lan_mode ? 0 : 4001;
  if (p.mid <= 0 || !wait_file_has(tn_dir + "/out.log", "testnet ready", 10000, p.mid)) {
    fprintf(stderr, "ds_latency: testnet did not start (loopback ports taken?)\n");
    tail_file(tn_dir + "/out.log");
    return false;
  }
  const char *lan = g_lan_mode ? "1" : "0";
  if (!p.rcv.start("recv", "sdk", -1, 0, log_level, g_tmp, {"--lan", lan}) ||
      !p.snd.start("send", "sdk", -1, 0, log_level, g_tmp,
                   {"--reliable", reliable ? "1" : "0", "--lan", lan}))
    return false;
  const int64_t t0 = mono_ns();
  if (!p.rcv.wait_tag('R', 25000) || !p.snd.wait_tag('R', 25000)) {
    fprintf(stderr, "ds_latency: an SDK process did not join the channel\n");
    p.rcv.tail("sdk receiver");
    p.snd.tail("sdk sender");
    return false;
  }
  const int64_t t1 = mono_ns();
  if (!p.rcv.wait_tag('W', 15000)) {
    fprintf(stderr,
            "ds_latency: B received none of A's warm-up messages within 15 s (this needs testnet "
            "to relay between members and the SDK to know remote users)\n");
    p.rcv.tail("sdk receiver");
    return false;
  }
  printf("  both SDK processes joined within %.0f ms; B had A's first message %.0f ms later\n",
         double(t1 - t0) / 1e6, double(mono_ns() - t1) / 1e6);
  // What a joined SDK process costs with nothing to send: its timers and keep-alives.
  Cmd idle = {'I', 0, 0, 0, 0, kKeepLog};
  p.snd.send(idle);
  sleep_ms(300);
  const int64_t a0 = p.snd.cpu(), b0 = p.rcv.cpu(), m0 = proc_cpu_ns(p.mid), w0 = mono_ns();
  sleep_ms(3000);
  const int64_t a1 = p.snd.cpu(), b1 = p.rcv.cpu(), m1 = proc_cpu_ns(p.mid);
  const double secs = double(mono_ns() - w0) / 1e9;
  if (a0 >= 0 && a1 >= 0 && b0 >= 0 && b1 >= 0) {
    g_idle_send_ns_per_s = double(a1 - a0) / secs;
    g_idle_recv_ns_per_s = double(b1 - b0) / secs;
  }
  if (a0 >= 0 && a1 >= 0 && b0 >= 0 && b1 >= 0)
    printf(
        "  idle, joined and sending nothing: cpu A %.2f ms/s, B %.2f ms/s, testnet %.1f ms/s "
        "(%.1f s)\n",
        double(a1 - a0) / 1e6 / secs, double(b1 - b0) / 1e6 / secs, double(m1 - m0) / 1e6 / secs,
        secs);
  p.ok = true;
  return true;
}

void stop_path(Path &p, bool sdk) {
  p.snd.stop();
  p.rcv.stop();
  if (p.mid > 0) {
    kill(p.mid, sdk ? SIGINT : SIGKILL);
    bool gone = false;
    for (int i = 0; i < 40 && !gone; i++) {
      gone = waitpid(p.mid, nullptr, WNOHANG) == p.mid;
      if (!gone) sleep_ms(50);
    }
    if (!gone) {
      kill(p.mid, SIGKILL);
      waitpid(p.mid, nullptr, 0);
    }
    g_children.erase(std::remove(g_children.begin(), g_children.end(), p.mid), g_children.end());
  }
  if (!sdk) {
    p.relay.pid = -1;  // reaped above
    p.relay.stop();
  }
}

int parent_main(int argc, char **argv) {
  uint32_t small_count = 2000, big_count = 300;
  int log_level = 0;
  bool keep = false, netns = true, baseline_only = false, split = false, reliable = false,
       rt = false, normal_priority = false;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--messages" && v) {
      small_count = uint32_t(strtoul(v, nullptr, 10));
      i++;
    } else if (a == "--big-messages" && v) {
      big_count = uint32_t(strtoul(v, nullptr, 10));
      i++;
    } else if (a == "--sdk-log-level" && v) {
      log_level = atoi(v);
      i++;
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--no-netns") {
      netns = false;
    } else if (a == "--baseline-only") {
      baseline_only = true;
    } else if (a == "--split") {
      split = true;
    } else if (a == "--reliable") {
      reliable = true;
    } else if (a == "--lan") {
      g_lan_mode = true;
    } else if (a == "--rt") {
      rt = true;
    } else if (a == "--normal-priority") {
      normal_priority = true;
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else if (a == "--benchmark_list_tests" || a == "--benchmark_list_tests=true") {
      printf("ds_latency\n");
      return 0;
    } else if (a.rfind("--benchmark_filter=", 0) == 0) {
      // scripts/bench hands every bench the same arguments: a filter that leaves this out.
      regex_t re;
      const std::string f = a.substr(strlen("--benchmark_filter="));
      if (regcomp(&re, f.c_str(), REG_EXTENDED | REG_NOSUB) == 0) {
        const bool match = regexec(&re, "ds_latency", 0, nullptr, 0) == 0;
        regfree(&re);
        if (!match) return 0;
      }
    } else if (a.rfind("--benchmark", 0) == 0) {
    } else {
      fprintf(stderr, "ds_latency: unknown argument %s\n", a.c_str());
      usage();
      return 2;
    }
  }
  small_count = std::clamp<uint32_t>(small_count, 40, kMaxCount);
  // About 50 s a path at most: the whole run stays within the roles' own time limit.
  big_count = std::clamp<uint32_t>(big_count, 20, kMaxCount / 4);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGALRM, on_alarm);
  alarm(std::min<uint32_t>(280, 60 + (small_count * 3 + big_count * 20) / 100));

  const bool isolated = netns && e2e::EnterPrivateLoopback();
  char tmpl[] = "/tmp/ds_latency.XXXXXX";
  if (!mkdtemp(tmpl)) {
    perror("mkdtemp");
    return 1;
  }
  g_tmp = tmpl;
  // Only in the private namespace: on the machine's own lo the tap would see everyone's traffic.
  const bool tapped = split && isolated && g_tap.open();

  // Small messages: the message limits bind (channel 300/s, 60/s on each of 5 streams).
  // 1 KB: the byte limit binds, 30 per second.
  const double small_rate = std::min<double>(kChannelMsgsPerSec, kStreamMsgsPerSec * kStreams);
  const double big_rate = std::min<double>(small_rate, double(kChannelBytesPerSec) / kMaxMsg);
  const uint32_t small_milli = uint32_t(small_rate * kRateMargin * 1000);
  const uint32_t big_milli = uint32_t(big_rate * kRateMargin * 1000);
  // The receiver logs a line per message at the default level: the small messages a second
  // time with the log at warnings.
  const int32_t base_log = log_level < 0 ? kKeepLog : log_level == 0 ? RTC_LOG_NOTICE : log_level;
  const bool quiet = base_log != kKeepLog && base_log > RTC_LOG_WARNING;
  // Chunks of the series take turns, so a change in the machine's load meets every path.
  std::vector<Series> small = {
      {"udp relay (baseline)", false, 16, small_count, 4, small_milli, kKeepLog},
      {"udp relay, sdk priority", false, 16, small_count, 4, small_milli, kKeepLog, true},
      {"layout floor", false, 16, small_count, 4, small_milli, kKeepLog, true, true},
      {"sdk via testnet", true, 16, small_count, 4, small_milli, base_log},
  };
  if (quiet)
    small.push_back(
        {"sdk, log at warnings", true, 16, small_count, 4, small_milli, RTC_LOG_WARNING});
  std::vector<Series> big = {
      {"udp relay (baseline)", false, kMaxMsg, big_count, 2, big_milli, kKeepLog},
      {"udp relay, sdk priority", false, kMaxMsg, big_count, 2, big_milli, kKeepLog, true},
      {"layout floor", false, kMaxMsg, big_count, 2, big_milli, kKeepLog, true, true},
      {"sdk via testnet", true, kMaxMsg, big_count, 2, big_milli, base_log},
  };

  printf("data-stream one-way latency and CPU, loopback%s; run directory %s\n",
         isolated ? " in a private network namespace" : " of this machine", g_tmp.c_str());
  printf("SDK streams: 5 %s\n", reliable ? "ordered reliable" : "unordered unreliable");
  printf(
      "limits: channel %u msg/s and %u B/s, %u msg/s per stream, %u streams; paced 2%% under:\n"
      "  %u x 16 B at %.1f/s and %u x 1024 B at %.1f/s per path, in chunks taking turns\n",
      kChannelMsgsPerSec, kChannelBytesPerSec, kStreamMsgsPerSec, kStreams, small_count,
      small_milli / 1000.0, big_count, big_milli / 1000.0);

  if (split && !tapped)
    printf("  (no split of the latency: it needs a packet socket on a private lo)\n");
  if (rt) {
    struct sched_param sp = {};
    sp.sched_priority = 1;
    if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0)
      printf("  (no real-time priority here: %s)\n", strerror(errno));
    else
      printf("  every process at real-time priority 1\n");
  }
  if (normal_priority)
    printf("  every process at normal priority%s\n",
           drop_realtime_priority() ? "" : " (NOT: real-time priority still available)");
  else if (!bench::sdk_queue_priority_available())
    printf("  (the SDK's queue priority is not available here: both baselines run alike)\n");
  const double load0 = load_average();
  Path base, base_rt, base_floor, sdk;
  int rc = 0;
  if (!start_baseline(base, false) || !start_baseline(base_rt, true) ||
      !start_baseline(base_floor, true, true))
    rc = 1;
  if (!baseline_only && !start_sdk(sdk, log_level, reliable)) rc = 1;

  uint8_t phase = 1;
  // Untimed first messages on each path: first-use costs (page faults, pools, caches) stay out.
  for (Path *p : {&base, &base_rt, &base_floor, &sdk}) {
    Series warm = {"warm-up", p == &sdk, 16, 200, 1, small_milli, base_log};
    if (p->ok && !run_chunk(warm, 0, p->snd, p->rcv, p->mid, p->mid_port, phase++)) {
      fprintf(stderr, "ds_latency: the %s path failed its warm-up\n",
              p == &sdk ? "SDK" : "baseline");
      p->ok = false;
      rc = 1;
    }
  }
  for (auto *group : {&small, &big}) {
    const uint32_t rounds = (*group)[0].chunks;
    for (uint32_t k = 0; k < rounds; k++) {
      for (size_t j = 0; j < group->size(); j++) {
        // Alternate the order within a round.
        Series &s = (*group)[k % 2 ? group->size() - 1 - j : j];
        Path &p = s.sdk ? sdk : s.floor ? base_floor : s.rt_hops ? base_rt : base;
        if (!p.ok || s.failed) {
          s.failed = true;
          continue;
        }
        if (!run_chunk(s, k, p.snd, p.rcv, p.mid, p.mid_port, phase++)) s.failed = true;
      }
    }
  }
  stop_path(base, false);
  stop_path(base_rt, false);
  stop_path(base_floor, false);
  if (!baseline_only) stop_path(sdk, true);

  for (auto *group : {&small, &big}) {
    printf("%u x %u B:\n", (*group)[0].count, (*group)[0].size);
    for (auto &s : *group) {
      std::sort(s.lat.begin(), s.lat.end());
      if (s.sdk && (!sdk.ok || baseline_only)) continue;
      print_lat(s);
    }
    for (const auto &s : *group)
      if (s.sdk && sdk.ok)
        for (const auto &b : *group)
          if (!b.sdk) print_ratio(s, b);
    for (const auto &s : *group)
      if (!s.sdk || sdk.ok) print_cpu(s, s.sdk ? "testnet" : "relay");
    for (const auto &s : *group)
      if (s.sdk && sdk.ok) print_recv_cpu_ratio(s, *group);
    for (const auto &s : *group)
      if ((s.sdk && baseline_only) || (!s.sdk && !(s.floor     ? base_floor
                                                   : s.rt_hops ? base_rt
                                                               : base)
                                                      .ok))
        continue;
      else if (s.failed || s.received != s.count)
        rc = 1;
  }

  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  const double load1 = load_average();
  printf("machine: load average %.1f at the start, %.1f at the end, %ld processors%s\n", load0,
         load1, cpus,
         std::max(load0, load1) > 0.5 * double(cpus)
             ? "; loaded: the tails (p99, max) are mostly the scheduler's"
             : "");
  if (keep) {
    int n = 0;
    for (auto *group : {&small, &big})
      for (const auto &s : *group) dump_series(s, g_tmp + "/lat-" + std::to_string(n++) + ".txt");
  }
  g_tap.close_tap();
  kill_children();
  if (!keep && rc == 0)
    nftw(g_tmp.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
  else
    printf("run directory kept: %s\n", g_tmp.c_str());
  return rc;
}

int role_main(int argc, char **argv) {
  RoleArgs a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--role")
      a.role = v;
    else if (k == "--kind")
      a.kind = v;
    else if (k == "--ctl")
      a.ctl = atoi(v.c_str());
    else if (k == "--up")
      a.up = atoi(v.c_str());
    else if (k == "--sock")
      a.sock = atoi(v.c_str());
    else if (k == "--port")
      a.port = uint16_t(atoi(v.c_str()));
    else if (k == "--sdk-log-level")
      a.log_level = atoi(v.c_str());
    else if (k == "--reliable")
      a.reliable = v == "1";
    else if (k == "--lan")
      a.lan = v == "1";
    else if (k == "--rt-hops")
      a.rt_hops = v == "1";
    else if (k == "--floor")
      a.floor = v == "1";
  }
  signal(SIGPIPE, SIG_IGN);
  alarm(300);  // never outlives a lost parent for long
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (a.kind == "udp" && a.role == "relay") return role_relay(a);
  if (a.kind == "udp" && a.role == "recv") return role_udp_recv(a);
  if (a.kind == "udp" && a.role == "send") return role_udp_send(a);
  if (a.kind == "sdk" && a.role == "recv") return role_sdk_recv(a);
  if (a.kind == "sdk" && a.role == "send") return role_sdk_send(a);
  fprintf(stderr, "unknown role %s/%s\n", a.kind.c_str(), a.role.c_str());
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 2 && strcmp(argv[1], "--role") == 0) return role_main(argc, argv);
  return parent_main(argc, argv);
}
