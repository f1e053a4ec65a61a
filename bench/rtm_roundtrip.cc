// Peer-message round trip on loopback: SDK process A sends to SDK process B through testnet's
// messaging server and waits for the delivery result (A -> server -> B -> acknowledgement ->
// server -> A), against the same-size request and a result-size answer through a plain TCP
// relay in A's process, the two taking turns message by message at the same pacing. The
// messaging link is TCP (type 1), then reliable UDP (types 3 and 4, testnet's side at 9120 +
// rtm-port mod 10). Prints p50/p99 of both and their ratio. A round trip ends when the SDK
// hands the result to the application's callback, as the relay's ends when its answer is read;
// the sender's main thread learning of it from that callback takes one more wake-up, printed
// beside. The relay runs twice: as plain threads, and with the hops that stand for the SDK's
// receiving threads (B's answer, A's read) at the real-time priority the SDK's service and
// callback threads ask for, so that one comparison has the same scheduling on both sides. A
// third run adds the SDK's service and callback hand-offs to that one: the floor of the
// thread layout, so the rest of the gap is the SDK's code.
//
// Each SDK role is this program run again with a role argument (one service per process). The
// parent calls no SDK function. It first moves into a private network namespace with only
// loopback up where it may (the shared test helpers), so the fixed ports of the SDK and testnet
// meet no other run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/queue_floor.h"
#include "bench/sdk_priority.h"
#include "tests/common/child_process.h"
#include "zeltu_rtc_api.h"

namespace {

constexpr int kPaceMs = 20;  // under the 60 messages a second the API allows
// Up to the largest message the API takes.
const size_t kSizes[] = {64, 1024, 4096, 8192, 16384, 31744};
// Bodies: "text" compresses (4x at 8 KB, 12x at 31 KB), "random" does not; the relay sends
// both as they are.
const char *const kBodies[] = {"text", "random"};

std::vector<uint8_t> make_body(size_t size, bool random) {
  std::vector<uint8_t> body(size);
  uint64_t x = 0x9e3779b97f4a7c15ull ^ size;
  for (size_t i = 0; i < size; i++) {
    if (!random) {
      body[i] = (uint8_t)(i * 7 / 16);
      continue;
    }
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;  // xorshift64: no structure zlib can use
    body[i] = (uint8_t)(x >> 24);
  }
  return body;
}

uint64_t now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000 + (uint64_t)ts.tv_nsec / 1000;
}

struct Stats {
  double p50, p99;
};

struct Row {
  char body[8] = "";
  size_t size = 0, n = 0, relay_n = 0;
  Stats rtm{0, 0}, relay{0, 0}, relay_rt{0, 0}, floor{0, 0};
  double woken_p50 = 0;
};

Stats stats(std::vector<uint64_t> v) {
  if (v.empty()) return {0, 0};
  std::sort(v.begin(), v.end());
  return {(double)v[v.size() / 2], (double)v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// ---- the baseline: a plain TCP relay ----

bool write_all(int fd, const uint8_t *d, size_t n) {
  while (n) {
    ssize_t w = write(fd, d, n);
    if (w <= 0) return false;
    d += w;
    n -= (size_t)w;
  }
  return true;
}
bool read_all(int fd, uint8_t *d, size_t n) {
  while (n) {
    ssize_t r = read(fd, d, n);
    if (r <= 0) return false;
    d += r;
    n -= (size_t)r;
  }
  return true;
}

int connect_to(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return connect(fd, (struct sockaddr *)&a, sizeof(a)) == 0 ? fd : -1;
}

// A -> relay -> B -> relay -> A over TCP, length-prefixed; the answer has a result's size. Its
// threads live in the sender, whose round trips take turns with the messaging ones. rt_hops:
// B and A's side run on threads at the SDK's queue priority, as the SDK's receiving threads.
// floor: the SDK's thread layout besides, with none of its code: A's caller writes (the SDK's
// send runs on the caller while its service thread sleeps), a service thread reads the answer
// and hands it to a callback thread, where the round trip ends; B's reading thread answers
// and hands the message to a callback thread.
class TcpRelay {
 public:
  explicit TcpRelay(bool rt_hops, bool floor = false)
      : rt_hops_(rt_hops || floor), floor_(floor), msg_(2 + 65536), ans_(34) {
    ls_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof(a);
    bind(ls_, (struct sockaddr *)&a, sizeof(a));
    listen(ls_, 4);
    getsockname(ls_, (struct sockaddr *)&a, &al);
    const uint16_t port = ntohs(a.sin_port);
    ca_ = connect_to(port);
    ra_ = accept(ls_, nullptr, nullptr);
    cb_ = connect_to(port);
    rb_ = accept(ls_, nullptr, nullptr);
    int one = 1;
    setsockopt(ra_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(rb_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto forward = [](int from, int to) {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        uint8_t h[2];
        if (!read_all(from, h, 2)) return;
        const size_t n = (size_t)(h[0] | (h[1] << 8));
        if (!read_all(from, buf.data(), n) || !write_all(to, h, 2) || !write_all(to, buf.data(), n))
          return;
      }
    };
    if (floor_) reader_ = std::thread([this] { Read(); });
    t1_ = std::thread(forward, ra_, rb_);
    t2_ = std::thread(forward, rb_, ra_);
    // B answers every message with a result-sized one.
    peer_ = std::thread([this, fd = cb_, rt = rt_hops_, hop = floor ? &b_callback_ : nullptr] {
      if (rt) bench::as_sdk_queue_thread();
      std::vector<uint8_t> buf(65536);
      uint8_t ans[2 + 34] = {34, 0};
      for (;;) {
        uint8_t h[2];
        if (!read_all(fd, h, 2) || !read_all(fd, buf.data(), (size_t)(h[0] | (h[1] << 8))) ||
            !write_all(fd, ans, sizeof(ans)))
          return;
        if (hop) hop->Post([](void *) {}, this);
      }
    });
  }
  ~TcpRelay() {
    if (client_.joinable()) {
      {
        std::lock_guard<std::mutex> g(mu_);
        quit_ = true;
      }
      cv_.notify_all();
      client_.join();
    }
    for (int fd : {ca_, cb_, ra_, rb_, ls_}) shutdown(fd, SHUT_RDWR);
    t1_.join();
    t2_.join();
    peer_.join();
    if (reader_.joinable()) reader_.join();
    for (int fd : {ca_, cb_, ra_, rb_, ls_}) close(fd);
  }
  TcpRelay(const TcpRelay &) = delete;
  TcpRelay &operator=(const TcpRelay &) = delete;

  // The microseconds of one round trip of a size-byte body, or 0 when it failed. With rt_hops it
  // runs on a client thread at the SDK's priority; the hand-over to it is not timed.
  uint64_t RoundTrip(size_t size) {
    if (floor_) return Hopped(size);
    if (!rt_hops_) return Timed(size);
    std::unique_lock<std::mutex> l(mu_);
    if (!client_.joinable()) client_ = std::thread([this] { Client(); });
    ask_ = size;
    cv_.notify_all();
    cv_.wait(l, [&] { return ask_ == 0; });
    return got_;
  }

 private:
  void Client() {
    bench::as_sdk_queue_thread();
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return ask_ != 0 || quit_; });
      if (quit_) return;
      got_ = Timed(ask_);
      ask_ = 0;
      cv_.notify_all();
    }
  }
  uint64_t Timed(size_t size) {
    msg_[0] = (uint8_t)((size + 100) & 0xFF);  // the same body plus a messaging envelope's fields
    msg_[1] = (uint8_t)((size + 100) >> 8);
    const uint64_t t0 = now_us();
    uint8_t h[2];
    if (!write_all(ca_, msg_.data(), size + 102) || !read_all(ca_, h, 2) ||
        !read_all(ca_, ans_.data(), 34))
      return 0;
    return now_us() - t0;
  }

  // Timed from the caller's write to the callback thread, through the reading thread.
  uint64_t Hopped(size_t size) {
    std::unique_lock<std::mutex> l(mu_);
    done_ = false;
    got_ = 0;
    msg_[0] = (uint8_t)((size + 100) & 0xFF);
    msg_[1] = (uint8_t)((size + 100) >> 8);
    t0_ = now_us();
    l.unlock();
    if (!write_all(ca_, msg_.data(), size + 102)) return 0;
    l.lock();
    if (!cv_.wait_for(l, std::chrono::seconds(5), [&] { return done_; })) return 0;
    return got_;
  }
  // The service thread's part: each answer read is handed to the callback thread.
  void Read() {
    bench::as_sdk_queue_thread();
    for (;;) {
      uint8_t h[2];
      if (!read_all(ca_, h, 2) || !read_all(ca_, ans_.data(), 34)) return;
      callback_.Post([](void *q) { static_cast<TcpRelay *>(q)->Finish(now_us()); }, this);
    }
  }
  void Finish(uint64_t at) {
    std::lock_guard<std::mutex> g(mu_);
    got_ = at ? at - t0_ : 0;
    done_ = true;
    cv_.notify_all();
  }

  const bool rt_hops_, floor_;
  int ls_ = -1, ca_ = -1, ra_ = -1, cb_ = -1, rb_ = -1;
  std::thread t1_, t2_, peer_, client_;
  std::vector<uint8_t> msg_, ans_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t ask_ = 0;  // the size the client thread is to time, 0 when none
  uint64_t got_ = 0;
  bool quit_ = false;
  uint64_t t0_ = 0;
  bool done_ = false;
  bench::QueueHop callback_, b_callback_;
  std::thread reader_;  // floor: A's service thread
};

// ---- SDK roles ----

std::mutex g_mu;
std::condition_variable g_cv;
int g_logged_in = -1;
uint32_t g_result_id = 0;
int g_result_state = -1;
uint64_t g_result_us = 0;  // when the result callback ran

void on_event(const char *, rtm_event_type_e ev, rtm_err_code_e code) {
  std::lock_guard<std::mutex> g(g_mu);
  if (ev == RTM_EVENT_TYPE_LOGIN) g_logged_in = (int)code;
  g_cv.notify_all();
}
void on_data(const char *, const void *, size_t) {}
void on_result(const char *, uint32_t id, rtm_msg_state_e st) {
  const uint64_t at = now_us();
  std::lock_guard<std::mutex> g(g_mu);
  g_result_id = id;
  g_result_state = (int)st;
  g_result_us = at;
  g_cv.notify_all();
}
const zeltu_rtm_handler_t kHandler = {on_event, on_data, on_result};

bool login(const char *uid, int link) {
  rtc_service_option_t opt;
  memset(&opt, 0, sizeof(opt));
  opt.log_cfg.log_disable = true;
  // A trace of one run's packets, window updates and RTTs (debug lines slow it down).
  if (const char *dir = getenv("RTM_BENCH_LOG_DIR")) {
    opt.log_cfg.log_disable = false;
    opt.log_cfg.log_level = RTC_LOG_DEBUG;
    static std::string path;
    path = std::string(dir) + "/" + uid;
    mkdir(path.c_str(), 0755);
    opt.log_cfg.log_path = path.c_str();
  }
  static zeltu_rtc_event_handler_t events;
  if (zeltu_rtc_init("bench", &events, &opt) < 0) return false;
  char params[64];
  snprintf(params, sizeof(params), "{\"rtc.rtm_link_type\": %d}", link);
  zeltu_rtc_set_params(0, params);
  if (getenv("RTM_BENCH_NO_COMPRESSION"))
    zeltu_rtc_set_params(0, "{\"rtc.rtm_enable_compression\": false}");
  if (zeltu_rtc_login_rtm(uid, "tok", &kHandler) != 0) return false;
  std::unique_lock<std::mutex> l(g_mu);
  return g_cv.wait_for(l, std::chrono::seconds(20), [] { return g_logged_in >= 0; }) &&
         g_logged_in == 0;
}

// Sends one message and waits for its result: the microseconds to the result callback, or 0
// without a result; *woken (when given) the microseconds until this thread saw it.
uint64_t round_trip(const char *to, const std::vector<uint8_t> &body, uint32_t id,
                    uint64_t *woken = nullptr) {
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_result_state = -1;
  }
  const uint64_t t0 = now_us();
  if (zeltu_rtc_send_rtm_data(to, body.data(), body.size(), id) != 0) return 0;
  std::unique_lock<std::mutex> l(g_mu);
  if (!g_cv.wait_for(l, std::chrono::seconds(12),
                     [&] { return g_result_id == id && g_result_state >= 0; }))
    return 0;
  if (g_result_state != RTM_MSG_STATE_RECEIVED) return 0;
  if (woken) *woken = now_us() - t0;
  return g_result_us - t0;
}

int role_receiver(const char *uid, int link) {
  // Blocked before the SDK starts its threads, so only sigtimedwait below takes it.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  if (!login(uid, link)) return 1;
  printf("ready\n");
  fflush(stdout);
  const struct timespec limit = {600, 0};
  sigtimedwait(&term, nullptr, &limit);  // until the parent is done with us
  zeltu_rtc_logout_rtm();
  zeltu_rtc_fini();
  return 0;
}

int role_sender(const char *uid, const char *to, int link, int count) {
  if (!login(uid, link)) return 1;
  uint32_t id = 1;
  // The receiver may log in later than we do.
  bool warm = false;
  for (int i = 0; i < 50 && !warm; i++) {
    warm = round_trip(to, std::vector<uint8_t>(16, 1), id++) != 0;
    usleep(100000);
  }
  if (!warm) return 2;
  // The same work on both sides, per message: the body (text or random, as given) goes from A
  // through a relay to B and an answer of a result's size comes back to A; the SDK adds its
  // envelope, numbering, compression when the body shrinks, the link's packets and
  // acknowledgements, and its service and callback threads.
  // Plain relay: every hop on ordinary threads.
  TcpRelay relay(false);
  // Relay at the SDK's priority (the baseline of the 3x goal): B's answer and A's read on
  // threads at the queue priority of the SDK's receiving threads, so scheduling is alike.
  TcpRelay relay_rt(true);
  // Floor: that relay with the SDK's service and callback hand-offs and none of its code.
  TcpRelay floor(true, true);
  // RTM_BENCH_ONLY=body:size (a sender run by hand, for a profile of one row) skips the rest.
  const char *only = getenv("RTM_BENCH_ONLY");
  for (const char *kind : kBodies)
    for (size_t size : kSizes) {
      if (only && std::string(only) != std::string(kind) + ":" + std::to_string(size)) continue;
      const std::vector<uint8_t> body = make_body(size, !strcmp(kind, "random"));
      std::vector<uint64_t> v, base, base_rt, base_floor, woken;
      // Turn about, so a change in the machine's load meets all alike; one message every
      // kPaceMs on each.
      for (int i = 0; i < count; i++) {
        uint64_t w = 0;
        const uint64_t us = round_trip(to, body, id++, &w);
        if (us) v.push_back(us), woken.push_back(w);
        usleep(kPaceMs * 1000 / 4);
        const uint64_t b = relay.RoundTrip(size);
        if (b) base.push_back(b);
        usleep(kPaceMs * 1000 / 4);
        const uint64_t c = relay_rt.RoundTrip(size);
        if (c) base_rt.push_back(c);
        usleep(kPaceMs * 1000 / 4);
        const uint64_t f = floor.RoundTrip(size);
        if (f) base_floor.push_back(f);
        usleep(kPaceMs * 1000 / 4);
      }
      const Stats s = stats(v), t = stats(base), u = stats(base_rt), f = stats(base_floor);
      printf(
          "rtm body=%s size=%zu n=%zu p50=%.0f p99=%.0f relay n=%zu p50=%.0f p99=%.0f woken "
          "p50=%.0f "
          "relay_rt n=%zu p50=%.0f p99=%.0f floor n=%zu p50=%.0f p99=%.0f\n",
          kind, size, v.size(), s.p50, s.p99, base.size(), t.p50, t.p99, stats(woken).p50,
          base_rt.size(), u.p50, u.p99, base_floor.size(), f.p50, f.p99);
      fflush(stdout);
    }
  zeltu_rtc_logout_rtm();
  zeltu_rtc_fini();
  return 0;
}

// ---- parent ----

constexpr std::chrono::milliseconds kStart{20000}, kRow{120000}, kStop{5000};

// Ends a role: SIGTERM, then a bounded wait (Child kills it past the limit).
void stop(e2e::Child &c) {
  c.Signal(SIGTERM);
  c.Wait(kStop);
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string role = argc > 2 && !strcmp(argv[1], "--role") ? argv[2] : "";
  int count = 200;
  if (const char *c = getenv("RTM_BENCH_COUNT")) count = std::max(10, atoi(c));
  if (role == "receiver") return role_receiver(argv[3], atoi(argv[4]));
  if (role == "sender") return role_sender(argv[3], argv[4], atoi(argv[5]), atoi(argv[6]));
  if (argc > 1 && !strcmp(argv[1], "--help")) {
    printf(
        "usage: bench_rtm_roundtrip (RTM_BENCH_COUNT=N messages per size and link, default 200;\n"
        "       RTM_BENCH_NO_COMPRESSION=1 turns payload compression off;\n"
        "       RTM_BENCH_ONLY=random:31744 makes a sender run by hand do that row alone)\n"
        "rows: link tcp (type 1), rudp (type 3), rudp-t (type 4), each against a TCP relay whose\n"
        "      round trips take turns with the row's\n");
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  // Both sides at one priority. By default every thread, the SDK's and the relays', keeps the
  // default scheduling (a user namespace of our own withholds real-time priority from the
  // roles); RTM_BENCH_PRIORITY=sdk keeps the real-time priority the SDK's queue threads take
  // where the process may set it, and the relay's matching hops take it too.
  const char *pri = getenv("RTM_BENCH_PRIORITY");
  const bool want_rt = pri && !strcmp(pri, "sdk");
  if (!want_rt && bench::sdk_queue_priority_available() && !bench::drop_realtime_priority())
    printf("note: could not leave real-time priority; the SDK may take it\n");
  if (!e2e::EnterPrivateLoopback()) printf("note: no private network namespace, using this one\n");
  const bool rt = bench::sdk_queue_priority_available();
  char self[4096];
  ssize_t sl = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (sl <= 0) return 1;
  self[sl] = 0;
  e2e::TempDir dir;
  e2e::Child tn;
  if (!tn.Start({RTM_TESTNET_BIN, "--bind", "127.0.0.1", "--time-limit", "600"}, dir.Path()) ||
      !tn.WaitForLine("testnet ready", kStart)) {
    printf("testnet did not start: %s%s\n", tn.Error().c_str(), tn.Err().c_str());
    return 1;
  }
  const size_t nsizes = std::size(kSizes) * std::size(kBodies);
  const int kLinks[] = {1, 3, 4};  // TCP, reliable UDP, reliable UDP with TLS
  std::vector<std::pair<int, std::vector<Row>>> rtm;
  for (int link : kLinks) {
    // Fresh users per link: the server may still hold the previous link's sessions.
    const std::string ua = "bench-a" + std::to_string(link), ub = "bench-b" + std::to_string(link);
    e2e::Child b, a;
    std::vector<Row> rows;
    if (b.Start({self, "--role", "receiver", ub, std::to_string(link)}, dir.Path()) &&
        a.Start({self, "--role", "sender", ua, ub, std::to_string(link), std::to_string(count)},
                dir.Path())) {
      for (size_t i = 0; i < nsizes; i++) {
        std::string line;
        if (!a.WaitForLine("rtm body=", kRow, &line)) break;
        Row r;
        size_t rt_n = 0, floor_n = 0;
        if (sscanf(line.c_str(),
                   "rtm body=%7s size=%zu n=%zu p50=%lf p99=%lf relay n=%zu p50=%lf p99=%lf woken "
                   "p50=%lf "
                   "relay_rt n=%zu p50=%lf p99=%lf floor n=%zu p50=%lf p99=%lf",
                   r.body, &r.size, &r.n, &r.rtm.p50, &r.rtm.p99, &r.relay_n, &r.relay.p50,
                   &r.relay.p99, &r.woken_p50, &rt_n, &r.relay_rt.p50, &r.relay_rt.p99, &floor_n,
                   &r.floor.p50, &r.floor.p99) != 15 ||
            r.n == 0 || r.relay_n == 0 || rt_n == 0 || floor_n == 0)
          break;
        rows.push_back(r);
      }
    }
    a.Wait(kStop);
    stop(b);
    rtm.push_back({link, rows});
  }
  stop(tn);
  int rc = 0;
  if (rt)
    printf(
        "priority: the SDK's service and callback threads at real-time priority (SCHED_RR 96),\n"
        "          the relay's hops that stand for them too (\"relay, sdk priority\"); the goal\n"
        "          is read against that relay\n");
  else
    printf(
        "priority: every thread at the default scheduling, the SDK's and each relay's alike\n"
        "          (\"relay, sdk priority\" is then the plain relay run again); the goal is read\n"
        "          against the plain relay\n");
  printf(
      "baseline (same work per message): the body (text or random, as the row) from A through a\n"
      "          TCP relay in A's process to B and a result-sized answer back; the relay sends\n"
      "          text uncompressed, the SDK deflates what shrinks (text), so text rows carry\n"
      "          fewer bytes on the SDK's side and random rows the same bytes\n");
  printf("%-6s %-6s %-8s %-22s %-22s %-16s %-22s %-16s %-40s %s\n", "link", "body", "size",
         "rtm p50/p99 us", "tcp relay p50/p99 us", "ratio p50/p99", "relay, sdk priority",
         "ratio p50/p99", "floor p50 us (/relay sdk pr.; rtm/floor)",
         "main thread woken p50 us (ratio)   goal p50 <= 3x");
  auto ratio = [](double a, double b) { return b ? a / b : 0; };
  for (const auto &[link, rows] : rtm) {
    const char *name = link == 1 ? "tcp" : link == 3 ? "rudp" : "rudp-t";
    for (const Row &r : rows) {
      // Against the relay whose scheduling matches the SDK's of this run.
      const double goal = ratio(r.rtm.p50, rt ? r.relay_rt.p50 : r.relay.p50);
      printf(
          "%-6s %-6s %-8zu %8.0f / %-11.0f %8.0f / %-11.0f %5.2fx / %5.2fx   %8.0f / %-11.0f "
          "%5.2fx / %5.2fx   %8.0f (%5.2fx; %5.2fx)              %8.0f (%.2fx)   %5.2fx %s\n",
          name, r.body, r.size, r.rtm.p50, r.rtm.p99, r.relay.p50, r.relay.p99,
          ratio(r.rtm.p50, r.relay.p50), ratio(r.rtm.p99, r.relay.p99), r.relay_rt.p50,
          r.relay_rt.p99, ratio(r.rtm.p50, r.relay_rt.p50), ratio(r.rtm.p99, r.relay_rt.p99),
          r.floor.p50, ratio(r.floor.p50, r.relay_rt.p50), ratio(r.rtm.p50, r.floor.p50),
          r.woken_p50, ratio(r.woken_p50, r.relay.p50), goal, goal <= 3 ? "met" : "over");
    }
    if (rows.size() != nsizes) {
      printf("%-6s messaging round trips incomplete (%zu of %zu sizes)\n", name, rows.size(),
             nsizes);
      rc = 1;
    }
  }
  return rc;
}
