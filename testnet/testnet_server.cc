// Sockets and loop of the local test network.
#include "testnet_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

#include <map>
#include <string>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "dek_emu.h"
#include "testnet_ap.h"
#include "testnet_report.h"
#include "kosu_time.h"
#include "kosu_udp_offload.h"
#include "testnet_bex.h"
#include "testnet_lan.h"
#include "testnet_rtm.h"
#include "testnet_stun.h"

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

// A datagram for the reliable-UDP socket.
struct BexSend {
  const bex_addr *to;
  const std::vector<uint8_t> *bytes;
};

struct testnet_server {
  testnet_options_t opt;
  int fds[3] = {-1, -1, -1};  // access point, report, control
  int wake[2] = {-1, -1};
  uint16_t ports[3] = {0, 0, 0};
  testnet_ap_t *ap = nullptr;
  dek_emu_t *dek = nullptr;  // edge server on opt.edge_port
  int dek_fd = -1;
  testnet_report_t *rep = nullptr;  // report server on opt.report_srv_port
  int rep_fd = -1;
  testnet_rtm_t *rtm = nullptr;  // messaging server, TCP 9130 + (rtm_port mod 10)
  bex_srv *bex = nullptr;        // reliable-UDP server, UDP 9120 + (rtm_port mod 10)
  int bex_fd = -1;
  bool bex_gso = true;   // segmented sends, until the kernel refuses one
  bool bex_gro = false;  // coalesced reads on
  uint64_t (*wall_ms)(void) = real_wall_ms;
  uint32_t to_drop = 0;
  void (*bex_observer)(void *, const char *) = nullptr;
  void *bex_observer_ctx = nullptr;
  std::string bex_stats;  // as last told to the observer
  // Rendezvous server on opt.p2p_port, and the LAN it hands out: one stand-in socket per
  // member, through which the members' direct datagrams pass (and can be cut).
  stun_emu_t *stun = nullptr;
  int stun_fd = -1;
  struct Alias {
    sockaddr_in member;
    sockaddr_in addr;
    int fd;
  };
  std::vector<Alias> aliases;
  testnet_lan_t *lan = nullptr;
  std::map<uint32_t, uint32_t> edge_sent;  // peer messages per source port on the edge
  std::deque<Pending> pending;             // in due order: every reply waits the same delay
  // Replies and relayed copies of one edge-server datagram: a copy per member at most, twice
  // when duplicated, and a released held copy each.
  std::array<dek_emu_out_t, 3 * DEK_EMU_MAX_MEMBERS> outs;
  // The reliable-UDP socket's outgoing datagrams, buffers kept from one read to the next.
  bex_datagrams bex_ticks, bex_answers;
  std::vector<BexSend> bex_send;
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
  ssize_t r = testnet_ap_handle(s->ap, which ? TESTNET_PORT_REPORT : TESTNET_PORT_AP, ip, port, in,
                                (size_t)n, out, sizeof(out), s->wall_ms());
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

static bool addr_text(const struct sockaddr_storage &from, char *ip, size_t cap, uint16_t *port) {
  if (from.ss_family == AF_INET) {
    auto *a = (const struct sockaddr_in *)&from;
    inet_ntop(AF_INET, &a->sin_addr, ip, (socklen_t)cap);
    *port = ntohs(a->sin_port);
    return true;
  }
  if (from.ss_family == AF_INET6) {
    auto *a = (const struct sockaddr_in6 *)&from;
    inet_ntop(AF_INET6, &a->sin6_addr, ip, (socklen_t)cap);
    *port = ntohs(a->sin6_port);
    return true;
  }
  return false;
}

static void send_text_addr(int fd, const char *ip, uint16_t port, const uint8_t *data, size_t len) {
  struct sockaddr_storage to = {};
  socklen_t tl = 0;
  auto *a4 = (struct sockaddr_in *)&to;
  auto *a6 = (struct sockaddr_in6 *)&to;
  if (inet_pton(AF_INET, ip, &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    tl = sizeof(*a4);
  } else if (inet_pton(AF_INET6, ip, &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    tl = sizeof(*a6);
  } else {
    return;
  }
  sendto(fd, data, len, 0, (struct sockaddr *)&to, tl);
}

static void send_outs(testnet_server_t *s, const dek_emu_out_t *outs, size_t n) {
  // "answer off" silences the edge server altogether, relays included: any
  // edge-server datagram would keep a client's session alive.
  if (s->opt.no_answer) return;
  for (size_t i = 0; i < n; i++)
    send_text_addr(s->dek_fd, outs[i].ip, outs[i].port, outs[i].data, outs[i].len);
}

// Media, stream messages, broadcasts and reliable data: what a direct path would carry.
static bool peer_message_uri(uint16_t uri) {
  static const uint16_t kUris[] = {7,   9,   25,  26,  27,  129, 130, 144, 145, 63,
                                   67,  87,  89,  91,  100, 103, 105, 107, 108, 143,
                                   148, 149, 119, 120, 121, 122, 135, 31,  97};
  for (uint16_t u : kUris)
    if (u == uri) return true;
  return false;
}

static void serve_dek(testnet_server_t *s) {
  uint8_t in[65536];
  struct sockaddr_storage from;
  socklen_t flen = sizeof(from);
  ssize_t n = recvfrom(s->dek_fd, in, sizeof(in), 0, (struct sockaddr *)&from, &flen);
  if (n < 0) return;
  char ip[INET6_ADDRSTRLEN] = "";
  uint16_t port = 0;
  if (!addr_text(from, ip, sizeof(ip), &port)) return;
  if (n >= 6 && peer_message_uri((uint16_t)(in[4] | in[5] << 8))) s->edge_sent[port]++;
  size_t k =
      dek_emu_input(s->dek, ip, port, in, (size_t)n, s->wall_ms(), s->outs.data(), s->outs.size());
  send_outs(s, s->outs.data(), k);
}

static bool same_in(const sockaddr_in &a, const sockaddr_in &b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

static bool alias_for(void *ctx, const sockaddr_in &member, sockaddr_in *alias) {
  auto *s = static_cast<testnet_server_t *>(ctx);
  for (const auto &a : s->aliases)
    if (same_in(a.member, member)) return *alias = a.addr, true;
  if (s->aliases.size() >= 16) return false;
  sockaddr_in b;
  memset(&b, 0, sizeof(b));
  b.sin_family = AF_INET;
  b.sin_addr = member.sin_addr;
  uint16_t port = 0;
  const int fd = bind_udp(AF_INET, (struct sockaddr *)&b, sizeof(b), &port);
  if (fd < 0) return false;
  b.sin_port = htons(port);
  s->aliases.push_back({member, b, fd});
  *alias = b;
  return true;
}

static void serve_stun(testnet_server_t *s) {
  uint8_t in[2048];
  sockaddr_in from;
  socklen_t flen = sizeof(from);
  ssize_t n = recvfrom(s->stun_fd, in, sizeof(in), 0, (struct sockaddr *)&from, &flen);
  if (n <= 0 || from.sin_family != AF_INET) return;
  std::vector<stun_emu_out> outs;
  stun_emu_input(s->stun, from, in, (size_t)n, &outs);
  for (const auto &o : outs)
    sendto(s->stun_fd, o.bytes.data(), o.bytes.size(), 0, (const struct sockaddr *)&o.to,
           sizeof(o.to));
}

// A datagram for the member behind alias i: passed on from the sender's own stand-in, so
// each side sees the other at the address it was told.
static void serve_alias(testnet_server_t *s, size_t i) {
  uint8_t in[65536];
  sockaddr_in from;
  socklen_t flen = sizeof(from);
  ssize_t n = recvfrom(s->aliases[i].fd, in, sizeof(in), 0, (struct sockaddr *)&from, &flen);
  if (n <= 0 || from.sin_family != AF_INET) return;
  const auto &to = s->aliases[i];
  for (const auto &a : s->aliases) {
    if (!same_in(a.member, from)) continue;
    const uint32_t u1 = stun_emu_uid_of(s->stun, a.member),
                   u2 = stun_emu_uid_of(s->stun, to.member);
    if (!testnet_lan_pass(s->lan, u1, u2, in, (size_t)n)) return;
    sendto(a.fd, in, (size_t)n, 0, (const struct sockaddr *)&to.member, sizeof(to.member));
    return;
  }
}

// The LAN's commands, "edge-sent" and the rendezvous server's; 1 when cmd was one of them.
static int p2p_control(testnet_server_t *s, const char *cmd, char *reply, size_t cap) {
  if (testnet_lan_control(s->lan, cmd, reply, cap)) return 1;
  if (strncmp(cmd, "edge-sent", 9) == 0) {
    uint32_t total = 0;
    for (const auto &kv : s->edge_sent) total += kv.second;
    snprintf(reply, cap, "edge-sent %u", total);
    return 1;
  }
  if (s->stun) return stun_emu_control(s->stun, cmd, reply, cap);
  return 0;
}

static void serve_report(testnet_server_t *s) {
  uint8_t in[65536], out[64];
  struct sockaddr_storage from;
  socklen_t flen = sizeof(from);
  ssize_t n = recvfrom(s->rep_fd, in, sizeof(in), 0, (struct sockaddr *)&from, &flen);
  if (n < 0) return;
  ssize_t r = testnet_report_handle(s->rep, in, (size_t)n, out, sizeof(out));
  if (r > 0) sendto(s->rep_fd, out, (size_t)r, 0, (struct sockaddr *)&from, flen);
}

// Written in order with as few calls as fit: a run to one peer of one length (the last may be
// shorter) as one segmented send where the kernel has it.
static bool same_peer(const bex_addr *a, const bex_addr *b) {
  return a == b || (a->len == b->len && memcmp(&a->u, &b->u, a->len) == 0);
}

static void send_bex_plain(testnet_server_t *s, const BexSend *out, size_t count) {
  constexpr size_t kBatch = 32;
  struct mmsghdr msgs[kBatch];
  struct iovec iov[kBatch];
  for (size_t at = 0; at < count;) {
    const size_t n = std::min(kBatch, count - at);
    for (size_t i = 0; i < n; i++) {
      const BexSend &o = out[at + i];
      iov[i] = {const_cast<uint8_t *>(o.bytes->data()), o.bytes->size()};
      memset(&msgs[i], 0, sizeof(msgs[i]));
      msgs[i].msg_hdr.msg_name = const_cast<struct sockaddr *>(&o.to->u.sa);
      msgs[i].msg_hdr.msg_namelen = o.to->len;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int r = sendmmsg(s->bex_fd, msgs, (unsigned)n, 0);
    if (r < 0 && errno == EINTR) continue;
    // A datagram the socket refuses is lost, as one sendto's would be; the rest still go.
    at += r > 0 ? (size_t)r : 1;
  }
}

static void send_bex(testnet_server_t *s, const std::vector<BexSend> &out) {
  struct iovec iov[KOSU_UDP_GSO_MAX_SEGS];
  size_t plain_from = 0;  // the datagrams from here not yet sent
  for (size_t at = 0; at < out.size() && s->bex_gso;) {
    size_t n = 0;
    while (at + n < out.size() && n < KOSU_UDP_GSO_MAX_SEGS &&
           same_peer(out[at].to, out[at + n].to)) {
      iov[n] = {const_cast<uint8_t *>(out[at + n].bytes->data()), out[at + n].bytes->size()};
      n++;
    }
    n = n ? kosu_udp_gso_run(iov, n) : 1;
    if (n < 2) {
      at++;
      continue;
    }
    send_bex_plain(s, out.data() + plain_from, at - plain_from);
    ssize_t r = kosu_udp_gso_send(s->bex_fd, iov, n, &out[at].to->u.sa, out[at].to->len, 0);
    if (r < 0 && kosu_udp_gso_refused((int)r)) s->bex_gso = false;
    // Not taken: the run goes datagram by datagram, each with its own fate.
    if (r < 0) send_bex_plain(s, out.data() + at, n);
    at += n;
    plain_from = at;
  }
  send_bex_plain(s, out.data() + plain_from, out.size() - plain_from);
}

// What the established connections send on their own, addressed, as the first of bex_send.
static void tick_bex_into_send(testnet_server_t *s) {
  s->bex_ticks.clear();
  s->bex_send.clear();
  bex_srv_tick(s->bex, kosu_tick_now(), &s->bex_ticks);
  for (auto &o : s->bex_ticks) s->bex_send.push_back({&o.to, &o.bytes});
}

static void tick_bex(testnet_server_t *s) {
  tick_bex_into_send(s);
  send_bex(s, s->bex_send);
}

// Takes every datagram waiting (bounded) in one call, then relays what they completed, and only
// then the answers to the senders (their acknowledgements), so no ack delays a relayed message.
static void serve_bex(testnet_server_t *s) {
  constexpr int kBatch = 16;
  // A coalesced read (a peer's run of datagrams) is up to 64 KB.
  static uint8_t in[kBatch][KOSU_UDP_GRO_READ_MAX];
  alignas(struct cmsghdr) static uint8_t control[kBatch][KOSU_UDP_GRO_CONTROL];
  struct sockaddr_storage from[kBatch];
  struct mmsghdr msgs[kBatch];
  struct iovec iov[kBatch];
  for (int i = 0; i < kBatch; i++) {
    iov[i] = {in[i], s->bex_gro ? sizeof(in[i]) : 2048};
    memset(&msgs[i], 0, sizeof(msgs[i]));
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = control[i];
    msgs[i].msg_hdr.msg_controllen = sizeof(control[i]);
  }
  int got = recvmmsg(s->bex_fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
  if (got < 0) got = 0;
  // Each answer carries its sender's address; they stay in the order the datagrams came in.
  s->bex_answers.clear();
  for (int i = 0; i < got; i++) {
    bex_addr a;
    // A datagram longer than the buffer is taken cut, as recvfrom gave it.
    const size_t n = msgs[i].msg_len;
    if (!bex_addr_from(from[i], msgs[i].msg_hdr.msg_namelen, &a)) continue;
    const size_t seg = s->bex_gro ? kosu_udp_gro_segment(&msgs[i].msg_hdr) : 0;
    size_t at = 0;
    do {  // an empty datagram is handed over too
      const size_t len = seg && n - at > seg ? seg : n - at;
      bex_srv_datagram(s->bex, a, in[i] + at, len, kosu_tick_now(), &s->bex_answers);
      at += len;
    } while (at < n);
  }
  tick_bex_into_send(s);
  for (auto &o : s->bex_answers) s->bex_send.push_back({&o.to, &o.bytes});
  send_bex(s, s->bex_send);
}

// Pushes a connection reset or a notification to uid in the first channel it is in.
static bool push_to(testnet_server_t *s, const testnet_command_t &c) {
  uint8_t out[512];
  char ip[INET6_ADDRSTRLEN];
  uint16_t port = 0;
  const uint32_t uid = c.arg[0];
  const size_t cap = sizeof(out), ip_cap = sizeof(ip);
  ssize_t r = c.kind == TESTNET_CMD_RESET
                  ? dek_emu_connection_reset(s->dek, 0, uid, out, cap, ip, ip_cap, &port)
                  : dek_emu_notify(s->dek, 0, uid, c.arg[1], out, cap, ip, ip_cap, &port);
  if (r <= 0) return false;
  send_text_addr(s->dek_fd, ip, port, out, (size_t)r);
  return true;
}

static void act(testnet_server_t *s, const testnet_command_t &c, char *reply, size_t cap) {
  if (c.kind == TESTNET_CMD_REPORT_STATS) {
    testnet_report_stats(s->rep, reply, cap);
    return;
  }
  if (c.kind == TESTNET_CMD_REPORT_COUNTER) {
    int32_t v = 0;
    if (testnet_report_counter(s->rep, c.arg[0], (int32_t)c.arg[1], &v))
      snprintf(reply, cap, "value %d", v);
    else
      snprintf(reply, cap, "none");
    return;
  }
  if (c.kind == TESTNET_CMD_REPORT_JUSP) {
    uint32_t n = 0;
    int64_t stream = -1, delay = -1;
    if (!testnet_report_jusp(s->rep, c.arg[0], (int32_t)c.arg[1], &n, &stream, &delay)) {
      snprintf(reply, cap, "none");
      return;
    }
    char st[24] = "-", dl[24] = "-";
    if (stream >= 0) snprintf(st, sizeof(st), "%lld", (long long)stream);
    if (delay >= 0) snprintf(dl, sizeof(dl), "%lld", (long long)delay);
    snprintf(reply, cap, "count %u stream %s delay %s", n, st, dl);
    return;
  }
  if (c.kind == TESTNET_CMD_REPORT_JUSP_DEST) {
    int32_t ip = 0;
    if (testnet_report_jusp_dest(s->rep, c.arg[0], &ip))
      snprintf(reply, cap, "destip %d", ip);
    else
      snprintf(reply, cap, "none");
    return;
  }
  if (c.kind == TESTNET_CMD_REPORT_ISP) {
    const char *isp = testnet_report_mabe_isp(s->rep);
    if (isp)
      snprintf(reply, cap, "isp %s", isp);
    else
      snprintf(reply, cap, "none");
    return;
  }
  if (!s->dek) {
    snprintf(reply, cap, "error: no edge server");
    return;
  }
  bool ok = true;
  const char *why = "no such member";
  switch (c.kind) {
    case TESTNET_CMD_RESET:
    case TESTNET_CMD_NOTIFY:
      ok = push_to(s, c);
      break;
    case TESTNET_CMD_FREEZE:
      ok = dek_emu_freeze_uid(s->dek, c.arg[0], c.arg[1] ? s->wall_ms() + c.arg[1] : UINT64_MAX) ==
           0;
      why = "too many frozen";
      break;
    case TESTNET_CMD_UNFREEZE:
      dek_emu_freeze_uid(s->dek, c.arg[0], 0);
      break;
    case TESTNET_CMD_WITHHOLD:
      ok = dek_emu_withhold_uid(s->dek, c.arg[0], c.arg[1] ? s->wall_ms() + c.arg[1] : 0) == 0;
      why = "too many withheld";
      break;
    case TESTNET_CMD_STATS:
      snprintf(reply, cap, "relayed %u impaired %u", dek_emu_relayed(s->dek),
               dek_emu_impaired(s->dek));
      return;
    case TESTNET_CMD_MEMBERS:
    case TESTNET_CMD_SAY: {
      // Each synthetic member says one message on joining, so that it shows up at once.
      const bool members = c.kind == TESTNET_CMD_MEMBERS;
      size_t k = 0;
      // Copies for at most 16 real members of a large synthetic channel.
      std::vector<dek_emu_out_t> outs((size_t)16 * (members ? c.arg[2] : c.arg[1]));
      ok = dek_emu_synthetic(s->dek, c.arg[0], members ? c.arg[1] : c.arg[0],
                             members ? c.arg[2] : 1, members ? 1 : c.arg[1], s->wall_ms(),
                             outs.data(), outs.size(), &k) >= 0;
      send_outs(s, outs.data(), k);
      why = "no such member or channel full";
      break;
    }
    default:
      break;
  }
  if (ok)
    snprintf(reply, cap, "ok");
  else
    snprintf(reply, cap, "error: %s", why);
}

static void serve_control(testnet_server_t *s) {
  char cmd[TESTNET_CONTROL_MAX + 2], reply[1024];
  struct sockaddr_storage from;
  socklen_t flen = sizeof(from);
  ssize_t n = recvfrom(s->fds[2], cmd, sizeof(cmd), 0, (struct sockaddr *)&from, &flen);
  if (n <= 0) return;
  char ip[INET6_ADDRSTRLEN] = "";
  uint16_t port = 0;
  if (!addr_text(from, ip, sizeof(ip), &port) || !testnet_is_loopback(ip)) return;
  testnet_command_t c;
  cmd[n < (ssize_t)sizeof(cmd) ? n : (ssize_t)sizeof(cmd) - 1] = '\0';
  if (p2p_control(s, cmd, reply, sizeof(reply))) {
    sendto(s->fds[2], reply, strlen(reply), 0, (struct sockaddr *)&from, flen);
    return;
  }
  if (bex_srv_control(s->bex, cmd, (size_t)n, reply, sizeof(reply)) ||
      testnet_rtm_control(s->rtm, cmd, (size_t)n, reply, sizeof(reply))) {
    sendto(s->fds[2], reply, strlen(reply), 0, (struct sockaddr *)&from, flen);
    return;
  }
  if (testnet_control_parse(cmd, (size_t)n, &c, reply, sizeof(reply)) == 0) {
    if (testnet_command_is_action(&c)) {
      act(s, c, reply, sizeof(reply));
    } else {
      testnet_options_t opt = s->opt;
      if (testnet_options_apply(&opt, &c) != 0) {
        snprintf(reply, sizeof(reply), "error: too many rules");
      } else {
        if (c.kind == TESTNET_CMD_DROP) s->to_drop = opt.drop_first;  // the next n requests
        s->opt = opt;
        testnet_ap_set_options(s->ap, &s->opt);
        testnet_report_set(s->rep, !s->opt.report_no_ack, s->opt.report_silent);
        if (s->dek) {
          dek_emu_set_login_code(s->dek, s->opt.login_code);
          if (c.kind >= TESTNET_CMD_DROP_EVERY && c.kind <= TESTNET_CMD_IMPAIR_OFF)
            dek_emu_set_rules(s->dek, s->opt.rules, s->opt.rule_count);
        }
      }
    }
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
    if (s->dek_fd >= 0) {
      s->dek = dek_emu_create();
      dek_emu_set_login_code(s->dek, opt->login_code);
      dek_emu_set_rules(s->dek, opt->rules, opt->rule_count);
    }
  }
  if (opt->report_srv_port) {
    if (family == AF_INET)
      ((struct sockaddr_in *)&ss)->sin_port = htons(opt->report_srv_port);
    else
      ((struct sockaddr_in6 *)&ss)->sin6_port = htons(opt->report_srv_port);
    uint16_t rport = 0;
    // Not fatal, like the edge server: runs that send no reports may share the port.
    s->rep_fd = bind_udp(family, (struct sockaddr *)&ss, sl, &rport);
    if (s->rep_fd >= 0) {
      s->rep = testnet_report_create();
      testnet_report_set(s->rep, !opt->report_no_ack, opt->report_silent);
    }
  }
  s->lan = testnet_lan_create();
  if (opt->p2p_port && family == AF_INET) {
    ((struct sockaddr_in *)&ss)->sin_port = htons(opt->p2p_port);
    uint16_t port = 0;
    // Not fatal either: the rendezvous port may be shared by runs that never ask for it.
    s->stun_fd = bind_udp(family, (struct sockaddr *)&ss, sl, &port);
    if (s->stun_fd >= 0) {
      s->stun = stun_emu_create();
      stun_emu_set_alias(s->stun, alias_for, s);
    }
  }
  if (opt->rtm_port) {
    const uint16_t port = (uint16_t)(9130 + opt->rtm_port % 10);
    if (family == AF_INET)
      ((struct sockaddr_in *)&ss)->sin_port = htons(port);
    else
      ((struct sockaddr_in6 *)&ss)->sin6_port = htons(port);
    char rtm_err[128];
    // Not fatal either: only messaging runs need it.
    s->rtm = testnet_rtm_create((struct sockaddr *)&ss, sl, rtm_err, sizeof(rtm_err));
    const uint16_t bport = (uint16_t)(9120 + opt->rtm_port % 10);
    if (family == AF_INET)
      ((struct sockaddr_in *)&ss)->sin_port = htons(bport);
    else
      ((struct sockaddr_in6 *)&ss)->sin6_port = htons(bport);
    uint16_t got = 0;
    s->bex_fd = bind_udp(family, (struct sockaddr *)&ss, sl, &got);
    if (s->bex_fd >= 0) {
      s->bex_gro = kosu_udp_gro_enable(s->bex_fd) == 0;
      s->bex = bex_srv_create(bex_emu_opts(), bex_srv_faults());
      bex_srv_set_rtm(s->bex, s->rtm);
      char reply[64];
      for (uint32_t i = 0; i < opt->bex_cmd_count; i++)
        bex_srv_control(s->bex, opt->bex_cmds[i], strlen(opt->bex_cmds[i]), reply, sizeof(reply));
    }
  }
  return s;
}

uint16_t testnet_server_port(const testnet_server_t *srv, int which) {
  return srv && which >= 0 && which < 3 ? srv->ports[which] : 0;
}

void testnet_server_set_clock(testnet_server_t *srv, uint64_t (*wall_ms)(void)) {
  if (srv) srv->wall_ms = wall_ms ? wall_ms : real_wall_ms;
}

void testnet_server_set_bex_observer(testnet_server_t *srv, void (*fn)(void *, const char *),
                                     void *ctx) {
  if (!srv) return;
  srv->bex_observer = fn;
  srv->bex_observer_ctx = ctx;
}

static void tell_bex_observer(testnet_server_t *s) {
  if (!s->bex_observer || !s->bex) return;
  static const char kStats[] = "bex-stats";
  char line[160] = "";
  bex_srv_control(s->bex, kStats, sizeof(kStats) - 1, line, sizeof(line));
  if (s->bex_stats == line) return;
  s->bex_stats = line;
  s->bex_observer(s->bex_observer_ctx, line);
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
    // Copies held back for reordering are released by the clock too.
    if (s->dek && until > now + 50) until = now + 50;
    // Established reliable-UDP connections run their timers every 10 ms.
    if (bex_srv_established(s->bex) && until > now + 10) until = now + 10;
    std::vector<struct pollfd> pfd = {
        {s->fds[0], POLLIN, 0},  {s->fds[1], POLLIN, 0},
        {s->wake[0], POLLIN, 0}, {s->fds[2], POLLIN, 0},  // -1: no control socket
        {s->dek_fd, POLLIN, 0},                           // -1 without an edge server
        {s->rep_fd, POLLIN, 0},                           // -1 without a report server
        {s->bex_fd, POLLIN, 0},                           // -1 without a reliable-UDP server
        {s->stun_fd, POLLIN, 0}};                         // -1 without a rendezvous
    for (const auto &a : s->aliases) pfd.push_back({a.fd, POLLIN, 0});
    int rc = poll(pfd.data(), pfd.size(), (int)(until - now));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (pfd[2].revents) return 1;
    for (int i = 0; i < 2; i++)
      if (pfd[i].revents & POLLIN) serve_one(s, i);
    if (pfd[3].revents & POLLIN) serve_control(s);
    if (pfd[4].revents & POLLIN) serve_dek(s);
    if (pfd[5].revents & POLLIN) serve_report(s);
    if (pfd[6].revents & POLLIN)
      serve_bex(s);
    else if (s->bex)
      tick_bex(s);
    if (pfd[7].revents & POLLIN) serve_stun(s);
    for (size_t i = 8; i < pfd.size() && i - 8 < s->aliases.size(); i++)
      if (pfd[i].revents & POLLIN) serve_alias(s, i - 8);
    if (s->dek)
      send_outs(s, s->outs.data(),
                dek_emu_tick(s->dek, s->wall_ms(), s->outs.data(), s->outs.size()));
    tell_bex_observer(s);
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
  for (const auto &a : s->aliases) close(a.fd);
  stun_emu_destroy(s->stun);
  testnet_lan_destroy(s->lan);
  for (int fd : {s->fds[0], s->fds[1], s->fds[2], s->wake[0], s->wake[1], s->dek_fd, s->rep_fd,
                 s->bex_fd, s->stun_fd})
    if (fd >= 0) close(fd);
  bex_srv_destroy(s->bex);
  testnet_rtm_destroy(s->rtm);
  testnet_ap_destroy(s->ap);
  dek_emu_destroy(s->dek);
  testnet_report_destroy(s->rep);
  delete s;
}

}  // extern "C"
