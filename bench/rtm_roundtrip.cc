// Peer-message round trip on loopback: SDK process A sends to SDK process B through testnet's
// messaging server and waits for the delivery result (A -> server -> B -> acknowledgement ->
// server -> A), against the same-size request and a result-size answer through a plain TCP
// relay in this process, same pacing, same run. The messaging link is TCP (type 1), then reliable
// UDP (types 3 and 4, testnet's side at 9120 + rtm-port mod 10); each row is compared with the one
// TCP relay. Prints p50/p99 of both and their ratio.
//
// Each SDK role is this program run again with a role argument (one service per process). The
// parent calls no SDK function. It first moves into a private network namespace with only
// loopback up where it may, so the fixed ports of the SDK and testnet meet no other run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zeltu_rtc_api.h"

namespace {

constexpr int kPaceMs = 20;  // under the 60 messages a second the API allows
const size_t kSizes[] = {64, 1024, 8192};

uint64_t now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000 + (uint64_t)ts.tv_nsec / 1000;
}

struct Stats {
  double p50, p99;
};

Stats stats(std::vector<uint64_t> v) {
  if (v.empty()) return {0, 0};
  std::sort(v.begin(), v.end());
  return {(double)v[v.size() / 2], (double)v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// ---- SDK roles ----

std::mutex g_mu;
std::condition_variable g_cv;
int g_logged_in = -1;
uint32_t g_result_id = 0;
int g_result_state = -1;

void on_event(const char *, rtm_event_type_e ev, rtm_err_code_e code) {
  std::lock_guard<std::mutex> g(g_mu);
  if (ev == RTM_EVENT_TYPE_LOGIN) g_logged_in = (int)code;
  g_cv.notify_all();
}
void on_data(const char *, const void *, size_t) {}
void on_result(const char *, uint32_t id, rtm_msg_state_e st) {
  std::lock_guard<std::mutex> g(g_mu);
  g_result_id = id;
  g_result_state = (int)st;
  g_cv.notify_all();
}
const zeltu_rtm_handler_t kHandler = {on_event, on_data, on_result};

bool login(const char *uid, int link) {
  rtc_service_option_t opt;
  memset(&opt, 0, sizeof(opt));
  opt.log_cfg.log_disable = true;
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

// Sends one message and waits for its result: the microseconds, or 0 without a result.
uint64_t round_trip(const char *to, const std::vector<uint8_t> &body, uint32_t id) {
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
  return g_result_state == RTM_MSG_STATE_RECEIVED ? now_us() - t0 : 0;
}

int role_receiver(const char *uid, int link) {
  if (!login(uid, link)) return 1;
  printf("ready\n");
  fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }  // until the parent closes our input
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
  for (size_t size : kSizes) {
    std::vector<uint8_t> body(size);
    for (size_t i = 0; i < size; i++) body[i] = (uint8_t)(i * 7 / 16);
    std::vector<uint64_t> v;
    for (int i = 0; i < count; i++) {
      const uint64_t us = round_trip(to, body, id++);
      if (us) v.push_back(us);
      usleep(kPaceMs * 1000);
    }
    Stats s = stats(v);
    printf("rtm size=%zu n=%zu p50=%.0f p99=%.0f\n", size, v.size(), s.p50, s.p99);
    fflush(stdout);
  }
  zeltu_rtc_logout_rtm();
  zeltu_rtc_fini();
  return 0;
}

// ---- parent ----

bool private_loopback() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  strcpy(ifr.ifr_name, "lo");
  bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

struct Proc {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string got;
};

Proc spawn(const std::vector<std::string> &args) {
  int pin[2], pout[2];
  Proc p;
  if (pipe2(pin, O_CLOEXEC) != 0 || pipe2(pout, O_CLOEXEC) != 0) return p;
  p.pid = fork();
  if (p.pid == 0) {
    dup2(pin[0], 0);
    dup2(pout[1], 1);
    std::vector<char *> av;
    for (const auto &a : args) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    execv(av[0], av.data());
    _exit(127);
  }
  close(pin[0]);
  close(pout[1]);
  p.in = pin[1];
  p.out = pout[0];
  return p;
}

// Reads p's output until a line holds text or the limit passes.
bool wait_line(Proc &p, const std::string &text, int limit_ms, std::string *line = nullptr) {
  const uint64_t end = now_us() + (uint64_t)limit_ms * 1000;
  for (;;) {
    size_t nl;
    while ((nl = p.got.find('\n')) != std::string::npos) {
      std::string l = p.got.substr(0, nl);
      p.got.erase(0, nl + 1);
      if (l.find(text) != std::string::npos) {
        if (line) *line = l;
        return true;
      }
    }
    const uint64_t t = now_us();
    if (t >= end) return false;
    struct pollfd pf = {p.out, POLLIN, 0};
    if (poll(&pf, 1, (int)((end - t) / 1000) + 1) <= 0) continue;
    char buf[512];
    ssize_t n = read(p.out, buf, sizeof(buf));
    if (n <= 0) return false;
    p.got.append(buf, (size_t)n);
  }
}

void stop(Proc &p) {
  if (p.pid <= 0) return;
  if (p.in >= 0) close(p.in);
  p.in = -1;
  for (int i = 0; i < 100; i++) {
    if (waitpid(p.pid, nullptr, WNOHANG) == p.pid) return;
    usleep(50000);
  }
  kill(p.pid, SIGKILL);
  waitpid(p.pid, nullptr, 0);
}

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

// A -> relay -> B -> relay -> A over TCP, length-prefixed; the answer has a result's size.
std::vector<std::pair<size_t, Stats>> tcp_baseline(int count) {
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof(a);
  bind(ls, (struct sockaddr *)&a, sizeof(a));
  listen(ls, 4);
  getsockname(ls, (struct sockaddr *)&a, &al);
  const uint16_t port = ntohs(a.sin_port);
  int ca = connect_to(port), ra = accept(ls, nullptr, nullptr);
  int cb = connect_to(port), rb = accept(ls, nullptr, nullptr);
  int one = 1;
  setsockopt(ra, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(rb, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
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
  std::thread t1(forward, ra, rb), t2(forward, rb, ra);
  std::thread peer([cb] {  // B answers every message with a result-sized message
    std::vector<uint8_t> buf(65536);
    uint8_t ans[2 + 34] = {34, 0};
    for (;;) {
      uint8_t h[2];
      if (!read_all(cb, h, 2) || !read_all(cb, buf.data(), (size_t)(h[0] | (h[1] << 8))) ||
          !write_all(cb, ans, sizeof(ans)))
        return;
    }
  });
  std::vector<std::pair<size_t, Stats>> out;
  std::vector<uint8_t> msg(2 + 65536), ans(34);
  for (size_t size : kSizes) {
    std::vector<uint64_t> v;
    msg[0] = (uint8_t)((size + 100) & 0xFF);  // the same body plus a messaging envelope's fields
    msg[1] = (uint8_t)((size + 100) >> 8);
    for (int i = 0; i < count; i++) {
      const uint64_t t0 = now_us();
      uint8_t h[2];
      if (!write_all(ca, msg.data(), size + 102) || !read_all(ca, h, 2) ||
          !read_all(ca, ans.data(), 34))
        break;
      v.push_back(now_us() - t0);
      usleep(kPaceMs * 1000);
    }
    out.push_back({size, stats(v)});
  }
  for (int fd : {ca, cb, ra, rb, ls}) shutdown(fd, SHUT_RDWR);
  t1.join();
  t2.join();
  peer.join();
  for (int fd : {ca, cb, ra, rb, ls}) close(fd);
  return out;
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
        "       RTM_BENCH_NO_COMPRESSION=1 turns payload compression off)\n"
        "rows: link tcp (type 1), rudp (type 3), rudp-t (type 4), each against one TCP relay\n");
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  if (!private_loopback()) printf("note: no private network namespace, using this one\n");
  char self[4096];
  ssize_t sl = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (sl <= 0) return 1;
  self[sl] = 0;
  Proc tn = spawn({RTM_TESTNET_BIN, "--bind", "127.0.0.1", "--time-limit", "600"});
  if (!wait_line(tn, "testnet ready", 10000)) {
    printf("testnet did not start\n");
    return 1;
  }
  const size_t nsizes = sizeof(kSizes) / sizeof(kSizes[0]);
  const int kLinks[] = {1, 3, 4};  // TCP, reliable UDP, reliable UDP with TLS
  std::vector<std::pair<int, std::vector<std::pair<size_t, Stats>>>> rtm;
  for (int link : kLinks) {
    // Fresh users per link: the server may still hold the previous link's sessions.
    const std::string ua = "bench-a" + std::to_string(link), ub = "bench-b" + std::to_string(link);
    Proc b = spawn({self, "--role", "receiver", ub, std::to_string(link)});
    Proc a = spawn({self, "--role", "sender", ua, ub, std::to_string(link), std::to_string(count)});
    std::vector<std::pair<size_t, Stats>> rows;
    for (size_t i = 0; i < nsizes; i++) {
      std::string line;
      if (!wait_line(a, "rtm size=", 120000, &line)) break;
      size_t size = 0, n = 0;
      double p50 = 0, p99 = 0;
      sscanf(line.c_str(), "rtm size=%zu n=%zu p50=%lf p99=%lf", &size, &n, &p50, &p99);
      rows.push_back({size, {p50, p99}});
    }
    stop(a);
    stop(b);
    rtm.push_back({link, rows});
  }
  const auto tcp = tcp_baseline(count);
  kill(tn.pid, SIGTERM);
  waitpid(tn.pid, nullptr, 0);
  if (tcp.size() != nsizes) {
    printf("tcp relay round trips incomplete (%zu of %zu sizes)\n", tcp.size(), nsizes);
    return 1;
  }
  int rc = 0;
  printf("%-6s %-8s %-22s %-22s %-12s\n", "link", "size", "rtm p50/p99 us", "tcp relay p50/p99 us",
         "ratio p50/p99");
  for (const auto &[link, rows] : rtm) {
    const char *name = link == 1 ? "tcp" : link == 3 ? "rudp" : "rudp-t";
    for (size_t i = 0; i < rows.size(); i++) {
      const Stats &r = rows[i].second, &t = tcp[i].second;
      printf("%-6s %-8zu %8.0f / %-11.0f %8.0f / %-11.0f %5.2fx / %.2fx\n", name, rows[i].first,
             r.p50, r.p99, t.p50, t.p99, t.p50 ? r.p50 / t.p50 : 0, t.p99 ? r.p99 / t.p99 : 0);
    }
    if (rows.size() != nsizes) {
      printf("%-6s messaging round trips incomplete (%zu of %zu sizes)\n", name, rows.size(),
             nsizes);
      rc = 1;
    }
  }
  return rc;
}
