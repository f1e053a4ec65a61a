// Sockets and loop of the local test network.
#include "testnet_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <vector>

#include "dek_emu.h"
#include "testnet_ap.h"

namespace {

uint64_t mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

uint64_t real_wall_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

struct Pending {
  uint64_t due;
  int fd;
  struct sockaddr_storage to;
  socklen_t to_len;
  std::vector<uint8_t> bytes;
};

}  // namespace

struct testnet_server {
  testnet_options_t opt;
  int fds[3] = {-1, -1, -1};  // access point, report, control
  int wake[2] = {-1, -1};
  uint16_t ports[3] = {0, 0, 0};
  testnet_ap_t *ap = nullptr;
  dek_emu_t *dek = nullptr;  // edge server on opt.edge_port
  int dek_fd = -1;
  uint64_t (*wall_ms)(void) = real_wall_ms;
  uint32_t to_drop = 0;
  std::deque<Pending> pending;  // in due order: every reply waits the same delay
};

static int bind_udp(int family, const struct sockaddr *sa, socklen_t len, uint16_t *port) {
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (bind(fd, sa, len) != 0) {
    close(fd);
    return -1;
  }
  struct sockaddr_storage ss;
  socklen_t sl = sizeof(ss);
  getsockname(fd, (struct sockaddr *)&ss, &sl);
  *port = ntohs(family == AF_INET ? ((struct sockaddr_in *)&ss)->sin_port
                                  : ((struct sockaddr_in6 *)&ss)->sin6_port);
  return fd;
}

static void serve_one(testnet_server_t *s, int which) {
  uint8_t in[65536], out[4096];
  struct sockaddr_storage from;
  socklen_t flen = sizeof(from);
  ssize_t n = recvfrom(s->fds[which], in, sizeof(in), 0, (struct sockaddr *)&from, &flen);
  if (n < 0) return;
  char ip[INET6_ADDRSTRLEN] = "";
  uint16_t port = 0;
  if (from.ss_family == AF_INET) {
    auto *a = (struct sockaddr_in *)&from;
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof(ip));
    port = ntohs(a->sin_port);
  } else if (from.ss_family == AF_INET6) {
    auto *a = (struct sockaddr_in6 *)&from;
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof(ip));
    port = ntohs(a->sin6_port);
  } else {
    return;
  }
  ssize_t r = testnet_ap_handle(s->ap, which ? TESTNET_PORT_REPORT : TESTNET_PORT_AP, ip, port,
                                in, (size_t)n, out, sizeof(out), s->wall_ms());
  if (r <= 0) return;
  // Error injection applies to requests that would have been answered.
  if (s->opt.no_answer) return;
  if (s->to_drop) {
    s->to_drop--;
    return;
  }
  if (s->opt.delay_ms == 0) {
    sendto(s->fds[which], out, (size_t)r, 0, (struct sockaddr *)&from, flen);
    return;
  }
  if (s->pending.size() >= 1024) return;  // a flood gets dropped, not queued forever
  Pending p{mono_ms() + s->opt.delay_ms, s->fds[which], from, flen,
            std::vector<uint8_t>(out, out + r)};
  s->pending.push_back(std::move(p));
}

static void serve_dek(testnet_server_t *s) {
  uint8_t in[65536], out[4096];
  struct sockaddr_storage from;
  socklen_t flen = sizeof(from);
  ssize_t n = recvfrom(s->dek_fd, in, sizeof(in), 0, (struct sockaddr *)&from, &flen);
  if (n < 0) return;
  char ip[INET6_ADDRSTRLEN] = "";
  uint16_t port = 0;
  if (from.ss_family == AF_INET) {
    auto *a = (struct sockaddr_in *)&from;
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof(ip));
    port = ntohs(a->sin_port);
  } else if (from.ss_family == AF_INET6) {
    auto *a = (struct sockaddr_in6 *)&from;
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof(ip));
    port = ntohs(a->sin6_port);
  } else {
    return;
  }
  ssize_t r = dek_emu_handle(s->dek, ip, port, in, (size_t)n, out, sizeof(out), s->wall_ms());
  if (r > 0 && !s->opt.no_answer) sendto(s->dek_fd, out, (size_t)r, 0, (struct sockaddr *)&from, flen);
}

static void serve_control(testnet_server_t *s) {
  char cmd[128], reply[64];
  struct sockaddr_storage from;
  socklen_t flen = sizeof(from);
  ssize_t n = recvfrom(s->fds[2], cmd, sizeof(cmd), 0, (struct sockaddr *)&from, &flen);
  if (n <= 0) return;
  testnet_options_t opt = s->opt;
  if (testnet_control_apply(&opt, cmd, (size_t)n, reply, sizeof(reply)) == 0) {
    if (strncmp(cmd, "drop", 4) == 0) s->to_drop = opt.drop_first;  // the next n requests
    s->opt = opt;
    testnet_ap_set_options(s->ap, &s->opt);
  }
  sendto(s->fds[2], reply, strlen(reply), 0, (struct sockaddr *)&from, flen);
}

extern "C" {

testnet_server_t *testnet_server_create(const testnet_options_t *opt, char *err, size_t errlen) {
  if (!opt || !testnet_is_loopback(opt->bind)) {
    snprintf(err, errlen, "refusing non-loopback bind address");
    return nullptr;
  }
  testnet_server_t *s = new testnet_server();
  s->opt = *opt;
  const char *bind_text = strcmp(opt->bind, "localhost") == 0 ? "127.0.0.1" : opt->bind;
  uint8_t ip[16];
  size_t ip_len = 0;
  struct sockaddr_storage ss = {};
  socklen_t sl = 0;
  int family = AF_INET;
  if (inet_pton(AF_INET, bind_text, ip) == 1) {
    ip_len = 4;
    auto *a = (struct sockaddr_in *)&ss;
    a->sin_family = AF_INET;
    memcpy(&a->sin_addr, ip, 4);
    sl = sizeof(*a);
  } else if (inet_pton(AF_INET6, bind_text, ip) == 1) {
    ip_len = 16;
    family = AF_INET6;
    auto *a = (struct sockaddr_in6 *)&ss;
    a->sin6_family = AF_INET6;
    memcpy(&a->sin6_addr, ip, 16);
    sl = sizeof(*a);
  }
  s->to_drop = opt->drop_first;
  uint16_t want[3] = {opt->ap_port, opt->report_port, opt->control_port};
  for (int i = 0; i < (opt->control ? 3 : 2) && ip_len; i++) {
    if (family == AF_INET)
      ((struct sockaddr_in *)&ss)->sin_port = htons(want[i]);
    else
      ((struct sockaddr_in6 *)&ss)->sin6_port = htons(want[i]);
    s->fds[i] = bind_udp(family, (struct sockaddr *)&ss, sl, &s->ports[i]);
    if (s->fds[i] < 0) {
      snprintf(err, errlen, "bind %s:%u: %s", bind_text, want[i], strerror(errno));
      testnet_server_destroy(s);
      return nullptr;
    }
  }
  if (pipe2(s->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    snprintf(err, errlen, "pipe: %s", strerror(errno));
    testnet_server_destroy(s);
    return nullptr;
  }
  s->ap = testnet_ap_create(opt, ip, ip_len);
  if (opt->edge_port) {
    if (family == AF_INET)
      ((struct sockaddr_in *)&ss)->sin_port = htons(opt->edge_port);
    else
      ((struct sockaddr_in6 *)&ss)->sin6_port = htons(opt->edge_port);
    uint16_t edge = 0;
    // Not fatal: runs that never log in to an edge server may share the port.
    s->dek_fd = bind_udp(family, (struct sockaddr *)&ss, sl, &edge);
    if (s->dek_fd >= 0) s->dek = dek_emu_create();
  }
  return s;
}

uint16_t testnet_server_port(const testnet_server_t *srv, int which) {
  return srv && which >= 0 && which < 3 ? srv->ports[which] : 0;
}

void testnet_server_set_clock(testnet_server_t *srv, uint64_t (*wall_ms)(void)) {
  if (srv) srv->wall_ms = wall_ms ? wall_ms : real_wall_ms;
}

int testnet_server_run(testnet_server_t *s) {
  if (!s) return -1;
  const uint64_t end = mono_ms() + s->opt.time_limit_ms;
  for (;;) {
    uint64_t now = mono_ms();
    while (!s->pending.empty() && s->pending.front().due <= now) {
      Pending &p = s->pending.front();
      sendto(p.fd, p.bytes.data(), p.bytes.size(), 0, (struct sockaddr *)&p.to, p.to_len);
      s->pending.pop_front();
    }
    if (now >= end) return 0;
    uint64_t until = end;
    if (!s->pending.empty() && s->pending.front().due < until) until = s->pending.front().due;
    struct pollfd pfd[5] = {{s->fds[0], POLLIN, 0},
                            {s->fds[1], POLLIN, 0},
                            {s->wake[0], POLLIN, 0},
                            {s->fds[2], POLLIN, 0},   // -1 when there is no control socket
                            {s->dek_fd, POLLIN, 0}};  // -1 without an edge server
    int rc = poll(pfd, 5, (int)(until - now));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (pfd[2].revents) return 1;
    for (int i = 0; i < 2; i++)
      if (pfd[i].revents & POLLIN) serve_one(s, i);
    if (pfd[3].revents & POLLIN) serve_control(s);
    if (pfd[4].revents & POLLIN) serve_dek(s);
  }
}

void testnet_server_stop(testnet_server_t *s) {
  if (s && s->wake[1] >= 0) {
    char c = 1;
    ssize_t w = write(s->wake[1], &c, 1);
    (void)w;
  }
}

void testnet_server_destroy(testnet_server_t *s) {
  if (!s) return;
  for (int fd : {s->fds[0], s->fds[1], s->fds[2], s->wake[0], s->wake[1], s->dek_fd})
    if (fd >= 0) close(fd);
  testnet_ap_destroy(s->ap);
  dek_emu_destroy(s->dek);
  delete s;
}

}  // extern "C"
