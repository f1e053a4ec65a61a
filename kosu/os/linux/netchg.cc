// Network-change monitor: default routes and interfaces from the netlink
// route socket, reported to one subscriber queue.
#include <errno.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/wireless.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

#include "kernel/mpq_internal.h"
#include "kosu_iofd.h"
#include "kosu_list.h"
#include "kosu_lock.h"
#include "kosu_log.h"
#include "kosu_mm.h"
#include "kosu_mpq.h"
#include "kosu_mpq_timer.h"
#include "kosu_netchg.h"
#include "kosu_socket.h"
#include "os/linux/netchg_internal.h"
#include "os/linux/netchg_msg.h"
#include "kernel/kosu_init_internal.h"
#include "kernel/kosu_lock_internal.h"

namespace {

constexpr uint32_t kSubscribeGroups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
static_assert(kSubscribeGroups == 0x441, "route groups");
constexpr int kNetifBuckets = 128;
// A dump answer normally comes at once; never let a queue thread hang on it.
constexpr int kDumpRecvTimeoutMs = 2000;
// A reading that failed is tried again this many times at once, then after kRereadMs;
// meanwhile the last known routes stand (a failed read is never "no route").
constexpr int kDumpTries = 3;
constexpr int kRereadMs = 500;

struct netif_node {
  struct list_head node;
  kosu_netif_t netif;
};

pthread_once_t g_once = PTHREAD_ONCE_INIT;

// Subscriber state, guarded by netev_subscriber_lock.
k_rwlock_t netev_subscriber_lock;
kosu_def_rt_t def_rts[2];
int __curr;
kosu_def_rt_t last_valid_def_rt;
kosu_mpq_t netev_subscriber_q = -1;
kosu_net_ev_func_t netev_f;
void *netev_f_arg;
kosu_fd_t af_netlink_fd = -1;
uint32_t netev_generation;  // one per subscription, so late re-opens of an old one do nothing
bool reread_queued;         // a re-read for the notifications read so far is on the queue

std::atomic<int> g_fail_dumps{0};  // test hook: so many dumps fail as a timeout would

std::atomic<uint32_t> __nlmsg_seq{1};

// Interface table; route readings may run on any thread, so it has a lock of its own.
k_lock_t netifs_lock;
struct list_head __netifs_hash[kNetifBuckets];
struct list_head __free_netifs;

void route_init_once() {
  k_rwlock_init(&netev_subscriber_lock);
  kosu_init_def_rt(&def_rts[0]);
  kosu_init_def_rt(&def_rts[1]);
  kosu_init_def_rt(&last_valid_def_rt);
  __curr = 0;
  k_lock_init(&netifs_lock);
  for (auto &b : __netifs_hash) INIT_LIST_HEAD(&b);
  INIT_LIST_HEAD(&__free_netifs);
}

void route_init() { pthread_once(&g_once, route_init_once); }

struct RdGuard {
  RdGuard() { k_rwlock_rdlock(&netev_subscriber_lock); }
  ~RdGuard() { k_rwlock_rdunlock(&netev_subscriber_lock); }
};
struct WrGuard {
  WrGuard() { k_rwlock_wrlock(&netev_subscriber_lock); }
  ~WrGuard() { k_rwlock_wrunlock(&netev_subscriber_lock); }
};
struct NetifGuard {
  NetifGuard() { k_lock_lock(&netifs_lock); }
  ~NetifGuard() { k_lock_unlock(&netifs_lock); }
};

// ---- interface table ----

struct list_head *netif_bucket(int if_index) {
  return &__netifs_hash[if_index & 0x7f];
}

struct netif_node *netif_find_locked(int if_index) {
  struct netif_node *n;
  list_for_each_entry(n, netif_bucket(if_index), node) {
    if (n->netif.if_index == if_index) return n;
  }
  return nullptr;
}

bool netif_by_index(int if_index, kosu_netif_t *out) {
  NetifGuard g;
  struct netif_node *n = if_index >= 0 ? netif_find_locked(if_index) : nullptr;
  if (n) *out = n->netif;
  return n != nullptr;
}

int update_netifs(const netchg::LinkMsg &l) {
  if (l.index < 0) return -EINVAL;
  NetifGuard g;
  struct netif_node *n = netif_find_locked(l.index);
  if (l.removed) {
    if (!n) return -ENOENT;
    list_move(&n->node, &__free_netifs);
    return 0;
  }
  if (!n) {
    if (!list_empty(&__free_netifs)) {
      n = list_first_entry(&__free_netifs, struct netif_node, node);
      list_del(&n->node);
    } else {
      n = static_cast<struct netif_node *>(kosu_malloc(sizeof(*n)));
    }
    n->netif.if_index = l.index;
    list_add_tail(&n->node, netif_bucket(l.index));
  }
  n->netif.if_type = l.type;
  snprintf(n->netif.if_name, sizeof(n->netif.if_name), "%s", l.name);
  return 0;
}

void netifs_empty() {
  NetifGuard g;
  for (auto &b : __netifs_hash) {
    while (!list_empty(&b)) list_move(b.next, &__free_netifs);
  }
}

// ---- netlink sockets ----

int open_route_socket(uint32_t groups) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -errno;
  struct sockaddr_nl nl;
  memset(&nl, 0, sizeof(nl));
  nl.nl_family = AF_NETLINK;
  nl.nl_groups = groups;
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&nl), sizeof(nl)) < 0) {
    int err = errno;
    close(fd);
    return -err;
  }
  return fd;
}

// One datagram from the kernel; anything from another sender, and any
// datagram longer than the buffer, is dropped. Bytes, 0, or -errno.
ssize_t nl_recv(int fd, void *buf, size_t len) {
  for (;;) {
    struct sockaddr_nl from;
    struct iovec iov = {buf, len};
    struct msghdr mh;
    memset(&mh, 0, sizeof(mh));
    mh.msg_name = &from;
    mh.msg_namelen = sizeof(from);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ssize_t n = recvmsg(fd, &mh, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (!netchg::from_kernel(&from, mh.msg_namelen)) continue;
    if (mh.msg_flags & MSG_TRUNC) {
      kosu_log(KOSU_LOG_WARNING,
               "[kosu][%s:%u]netlink reply of more than %zu bytes dropped fd=%d\n", __func__,
               __LINE__, len, fd);
      continue;
    }
    return n;
  }
}

// Sends a dump request and hands every reply message to f until the end of
// the dump. 0, or -errno when the request could not be sent or read.
template <typename F>
int nl_dump(int fd, const void *req, size_t req_len, uint32_t seq, F &&f) {
  for (int n = g_fail_dumps.load(); n > 0;) {
    if (g_fail_dumps.compare_exchange_weak(n, n - 1)) return -EAGAIN;
  }
  struct timeval tv = {kDumpRecvTimeoutMs / 1000, (kDumpRecvTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  struct sockaddr_nl to;
  memset(&to, 0, sizeof(to));
  to.nl_family = AF_NETLINK;
  ssize_t s = sendto(fd, req, req_len, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to));
  if (s != static_cast<ssize_t>(req_len)) return s < 0 ? -errno : -EIO;
  alignas(struct nlmsghdr) static thread_local uint8_t buf[netchg::kRecvBufSize];
  for (;;) {
    ssize_t n = nl_recv(fd, buf, sizeof(buf));
    if (n < 0) return static_cast<int>(n);
    if (n == 0) return 0;
    netchg::MsgWalk w{buf, static_cast<size_t>(n)};
    while (const struct nlmsghdr *h = netchg::msg_next(&w)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return 0;
      f(h);
    }
  }
}

int netif_wireless(const char *name) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct iwreq wrq;
  memset(&wrq, 0, sizeof(wrq));
  size_t n = strnlen(name, sizeof(wrq.ifr_name) - 1);
  memcpy(wrq.ifr_name, name, n);
  int r = ioctl(fd, SIOCGIWNAME, &wrq) == 0;
  close(fd);
  return r;
}

// Reads the default route of one family into rt: 1 when found, 0 when there is none,
// -errno when the routes could not be read.
int af_read_default_rt(int af, kosu_rt_t *rt) {
  kosu_invalidate_rt(rt);
  int fd = open_route_socket(0);
  if (fd < 0) return fd;
  alignas(struct nlmsghdr) uint8_t req[32];
  uint32_t seq = __nlmsg_seq.fetch_add(1);
  size_t req_len = netchg::build_route_dump(req, sizeof(req), af, seq);
  netchg::RoutePick pick;
  netchg::pick_init(&pick);
  int r = nl_dump(fd, req, req_len, seq, [&](const struct nlmsghdr *h) {
    netchg::RouteMsg m;
    if (netchg::parse_default_route(h, af, &m)) netchg::pick_add(&pick, &m);
  });
  close(fd);
  if (r < 0) return r;
  if (!pick.chosen) return 0;

  memset(rt, 0, sizeof(*rt));
  rt->netif.if_index = pick.best.oif;
  if (netif_by_index(pick.best.oif, &rt->netif)) {
    rt->if_wireless = netif_wireless(rt->netif.if_name);
  } else {
    rt->netif.if_index = pick.best.oif;
    rt->netif.if_type = -1;
    snprintf(rt->netif.if_name, sizeof(rt->netif.if_name), "%d", pick.best.oif);
  }
  rt->if_cellnet = 0;
  if (pick.best.has_gw) {
    if (af == AF_INET)
      memcpy(&rt->gw.in.sin_addr, pick.best.gw, 4);
    else
      memcpy(&rt->gw.in6.sin6_addr, pick.best.gw, 16);
  }
  rt->gw.sa.sa_family = static_cast<sa_family_t>(af);
  rt->def_rt_cnt = pick.count < 2 ? pick.count : 2;
  return 1;
}

int __af_get_default_rt(int af, kosu_rt_t *rt) {
  int r = -EIO;
  for (int i = 0; i < kDumpTries && r < 0; i++) r = af_read_default_rt(af, rt);
  if (r < 0) {
    kosu_invalidate_rt(rt);
    kosu_log(KOSU_LOG_WARNING, "[kosu][%s:%u]route dump af=%d failed err=%d\n", __func__, __LINE__,
             af, -r);
  }
  return r;
}

// Families with a default route, or -errno when either could not be read.
int os_get_def_rt(kosu_def_rt_t *def_rt) {
  int v4 = __af_get_default_rt(AF_INET, &def_rt->IPv4);
  int v6 = __af_get_default_rt(AF_INET6, &def_rt->IPv6);
  if (v4 < 0) return v4;
  if (v6 < 0) return v6;
  return v4 + v6;
}

int netifs_dump_once() {
  int fd = open_route_socket(0);
  if (fd < 0) return fd;
  alignas(struct nlmsghdr) uint8_t req[32];
  uint32_t seq = __nlmsg_seq.fetch_add(1);
  size_t req_len = netchg::build_link_dump(req, sizeof(req), seq);
  int r = nl_dump(fd, req, req_len, seq, [](const struct nlmsghdr *h) {
    netchg::LinkMsg l;
    if (netchg::parse_link(h, &l)) update_netifs(l);
  });
  close(fd);
  return r;
}

int netifs_dump() {
  int r = -EIO;
  for (int i = 0; i < kDumpTries && r < 0; i++) r = netifs_dump_once();
  return r;
}

// ---- check and report ----

void schedule_reread();

void check_report_def_rt_change_event(kosu_net_ev_func_t f, void *arg) {
  kosu_def_rt_t a, b;
  kosu_init_def_rt(&a);
  kosu_init_def_rt(&b);
  kosu_net_ev_t ev = KOSU_NET_EV_NONE;
  {
    WrGuard g;
    const kosu_def_rt_t &old = def_rts[__curr];
    kosu_def_rt_t &nw = def_rts[__curr ^ 1];
    bool old_valid = kosu_def_rt_valid(&old);
    kosu_init_def_rt(&nw);
    int got = os_get_def_rt(&nw);
    if (got < 0) {
      // Unknown is not down: keep what was last read and read again a little later.
      if (f && netev_subscriber_q == kosu_mpq_this()) schedule_reread();
      return;
    }
    if (got == 0) {
      if (f && old_valid) ev = KOSU_NET_EV_NET_DOWN;
    } else {
      if (f) {
        if (!old_valid) {
          if (kosu_def_rt_valid(&last_valid_def_rt) && !kosu_same_def_rt(&last_valid_def_rt, &nw)) {
            ev = KOSU_NET_EV_NET_UP_CHANGED;
            a = last_valid_def_rt;
            b = nw;
          } else {
            ev = KOSU_NET_EV_NET_UP;
            a = nw;
          }
        } else if (!kosu_same_def_rt(&old, &nw)) {
          ev = KOSU_NET_EV_NET_SWITCH;
          a = old;
          b = nw;
        } else if (old.IPv4.def_rt_cnt != nw.IPv4.def_rt_cnt ||
                   old.IPv6.def_rt_cnt != nw.IPv6.def_rt_cnt) {
          ev = KOSU_NET_EV_RT_CNT_CHANGED;
          a = old;
          b = nw;
        }
      }
      last_valid_def_rt = nw;
    }
    __curr ^= 1;
  }
  if (ev != KOSU_NET_EV_NONE) f(ev, arg, &a, &b);
}

void netlink_on_data(void *data, size_t len, uintptr_t argc, uintptr_t *argv,
                     const kosu_sk_addr_t *addr);
void netlink_on_event(kosu_fd_t fd, int event, uintptr_t argc, uintptr_t *argv);

// Opens and attaches the subscription socket on the calling queue. fd or -errno.
int subscription_socket_open(kosu_net_ev_func_t f, void *arg) {
  int fd = open_route_socket(kSubscribeGroups);
  if (fd < 0) return fd;
  if (kosu_mpq_add_dgram_socket(fd, netchg::kRecvBufSize, netlink_on_data, netlink_on_event, 2,
                                reinterpret_cast<uintptr_t>(f),
                                reinterpret_cast<uintptr_t>(arg)) < 0) {
    int err = errno;
    close(fd);
    return -err;
  }
  return fd;
}

void netchg_reread(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t argc, uintptr_t *argv);

// One re-read for every route notification read in one go: it runs once the socket is
// drained, so a burst costs one reading, not one per message.
void queue_reread() {
  uint32_t gen;
  {
    WrGuard g;
    if (reread_queued || netev_subscriber_q != kosu_mpq_this()) return;
    reread_queued = true;
    gen = netev_generation;
  }
  if (kosu_mpq_queue(kosu_mpq_this(), -1, -1, "____netchg_reread", netchg_reread, 1,
                     static_cast<uintptr_t>(gen)) < 0) {
    WrGuard g;
    reread_queued = false;
    schedule_reread();
  }
}

// The subscriber's function and argument ride along in argv, but the re-read takes them from
// the subscription itself, which is what it checks anyway.
void netlink_on_data(void *data, size_t len, uintptr_t argc, uintptr_t *,
                     const kosu_sk_addr_t *addr) {
  if (argc < 2 || !addr || !netchg::from_kernel(addr, sizeof(struct sockaddr_nl))) return;
  netchg::MsgWalk w{static_cast<const uint8_t *>(data), len};
  while (const struct nlmsghdr *h = netchg::msg_next(&w)) {
    if (h->nlmsg_type == NLMSG_DONE) break;
    if (h->nlmsg_type == RTM_NEWROUTE || h->nlmsg_type == RTM_DELROUTE) {
      queue_reread();
    } else if (h->nlmsg_type == RTM_NEWLINK || h->nlmsg_type == RTM_DELLINK) {
      netchg::LinkMsg l;
      if (netchg::parse_link(h, &l)) update_netifs(l);
    }
  }
}

// Re-opens the subscription after a socket failure and re-reads links and
// routes, so that whatever changed while no socket listened is reported.
void netchg_reopen(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t argc, uintptr_t *argv) {
  if (robj == reinterpret_cast<kosu_refobj_t>(1) || argc < 1) return;
  kosu_net_ev_func_t f;
  void *arg;
  {
    WrGuard g;
    if (netev_subscriber_q != kosu_mpq_this() || netev_generation != argv[0] || af_netlink_fd >= 0)
      return;
    f = netev_f;
    arg = netev_f_arg;
    int fd = subscription_socket_open(f, arg);
    if (fd < 0) {
      kosu_log(KOSU_LOG_ERR, "[kosu][%s:%u]netlink re-open failed err=%d\n", __func__, __LINE__,
               -fd);
      return;
    }
    af_netlink_fd = fd;
    netifs_empty();
    netifs_dump();
  }
  check_report_def_rt_change_event(f, arg);
}

void netlink_on_event(kosu_fd_t fd, int event, uintptr_t, uintptr_t *) {
  if (event == 1) return;
  // Every other event closes the descriptor once this returns.
  uint32_t gen;
  {
    WrGuard g;
    if (af_netlink_fd != fd || netev_subscriber_q != kosu_mpq_this()) return;
    af_netlink_fd = -1;
    gen = netev_generation;
  }
  kosu_log(KOSU_LOG_WARNING, "[kosu][%s:%u]netlink socket error event=%d fd=%d\n", __func__,
           __LINE__, event, fd);
  kosu_mpq_queue(kosu_mpq_this(), -1, -1, "____netchg_reopen", netchg_reopen, 1,
                 static_cast<uintptr_t>(gen));
}

void netchg_reread(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t argc, uintptr_t *argv) {
  if (robj == reinterpret_cast<kosu_refobj_t>(1) || argc < 1) return;
  kosu_net_ev_func_t f;
  void *arg;
  {
    WrGuard g;
    if (netev_subscriber_q != kosu_mpq_this() || netev_generation != argv[0]) return;
    reread_queued = false;
    f = netev_f;
    arg = netev_f_arg;
  }
  check_report_def_rt_change_event(f, arg);
}

void netchg_reread_timer(kosu_timer_t, const kosu_ts_t *, uintptr_t argc, uintptr_t *argv) {
  if (argc < 1) return;
  kosu_net_ev_func_t f;
  void *arg;
  {
    RdGuard g;
    if (netev_subscriber_q != kosu_mpq_this() || netev_generation != argv[0]) return;
    f = netev_f;
    arg = netev_f_arg;
  }
  check_report_def_rt_change_event(f, arg);
}

// Called with the subscriber lock held, on the subscriber's queue.
void schedule_reread() {
  kosu_timer_t t = kosu_mpq_set_oneshot_timer(kosu_tick_now() + kRereadMs, netchg_reread_timer,
                                              nullptr, 1, static_cast<uintptr_t>(netev_generation));
  if (!KOSU_ID_VALID(t))
    kosu_log(KOSU_LOG_ERR, "[kosu][%s:%u]route re-read timer failed\n", __func__, __LINE__);
}

void netchg_route_changed(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t, uintptr_t *) {
  if (robj == reinterpret_cast<kosu_refobj_t>(1)) return;
  kosu_net_ev_func_t f;
  void *arg;
  {
    RdGuard g;
    if (netev_subscriber_q != kosu_mpq_this()) return;
    f = netev_f;
    arg = netev_f_arg;
  }
  check_report_def_rt_change_event(f, arg);
}

// Called with the subscriber lock held. The socket is the caller's to close.
void clear_subscription_locked() {
  af_netlink_fd = -1;
  netev_subscriber_q = -1;
  reread_queued = false;
  netev_f = nullptr;
  netev_f_arg = nullptr;
  kosu_init_def_rt(&def_rts[0]);
  kosu_init_def_rt(&def_rts[1]);
  kosu_init_def_rt(&last_valid_def_rt);
  netifs_empty();
}

int unsubscribe() {
  WrGuard g;
  if (!KOSU_ID_VALID(netev_subscriber_q) || netev_subscriber_q != kosu_mpq_this()) {
    errno = EPERM;
    return -1;
  }
  if (af_netlink_fd >= 0) kosu_close(af_netlink_fd);
  clear_subscription_locked();
  return 0;
}

}  // namespace

extern "C" {

void k_route_init(void) { route_init(); }

int kosu_subscribe_net_events(kosu_net_ev_func_t f, void *arg) {
  route_init();
  if (!mpq_this_q()) {
    errno = EINVAL;
    return -1;
  }
  if (!f) return unsubscribe();
  {
    WrGuard g;
    // A subscriber whose queue ended without unsubscribing holds nothing any more (its
    // socket went with the queue): it must not lock everyone else out.
    if (KOSU_ID_VALID(netev_subscriber_q) && kosu_mpq_get_flags(netev_subscriber_q) < 0)
      clear_subscription_locked();
    if (KOSU_ID_VALID(netev_subscriber_q)) {
      errno = EEXIST;
      return -1;
    }
    int fd = subscription_socket_open(f, arg);
    if (fd < 0) {
      errno = -fd;
      return -1;
    }
    af_netlink_fd = fd;
    netifs_dump();
    netev_subscriber_q = kosu_mpq_this();
    reread_queued = false;
    netev_f = f;
    netev_f_arg = arg;
    netev_generation++;
  }
  check_report_def_rt_change_event(f, arg);
  return 0;
}

void kosu_net_route_changed(int net_type, uintptr_t arg) {
  route_init();
  kosu_mpq_t q;
  {
    RdGuard g;
    q = netev_subscriber_q;
  }
  if (KOSU_ID_VALID(q))
    kosu_mpq_queue(q, -1, -1, "____net_route_changed", netchg_route_changed, 2,
                   static_cast<uintptr_t>(net_type), arg);
}

int kosu_get_default_rt(kosu_def_rt_t *def_rt) {
  route_init();
  if (!def_rt) {
    errno = EINVAL;
    return -1;
  }
  kosu_init_def_rt(def_rt);
  int r = os_get_def_rt(def_rt);
  if (r < 0) {
    errno = -r;
    return -1;
  }
  return r;
}

int kosu_network_is_down(void) {
  route_init();
  RdGuard g;
  return kosu_def_rt_valid(&def_rts[__curr]) ? 0 : 1;
}

int kosu_is_mobile_net(sa_family_t af) {
  route_init();
  RdGuard g;
  const kosu_rt_t *rt = af == AF_INET    ? &def_rts[__curr].IPv4
                        : af == AF_INET6 ? &def_rts[__curr].IPv6
                                         : nullptr;
  if (!rt || (rt->gw.sa.sa_family != AF_INET && rt->gw.sa.sa_family != AF_INET6)) {
    errno = EINVAL;
    return -1;
  }
  return rt->if_cellnet;
}

int kosu_ip_sk_create(kosu_ip_sk_t *sk, int type, int protocol) {
  route_init();
  if (!sk) {
    errno = EINVAL;
    return -1;
  }
  sk->v4 = sk->v6 = -1;
  bool v4, v6;
  {
    RdGuard g;
    v4 = kosu_rt_valid(&def_rts[__curr].IPv4);
    v6 = kosu_rt_valid(&def_rts[__curr].IPv6);
  }
  int n = 0;
  if (v4 && (sk->v4 = kosu_socket(AF_INET, type, protocol)) >= 0) n++;
  if (v6 && (sk->v6 = kosu_socket(AF_INET6, type, protocol)) >= 0) n++;
  sk->v4 = sk->v4 < 0 ? -1 : sk->v4;
  sk->v6 = sk->v6 < 0 ? -1 : sk->v6;
  if (n == 0) {
    if (!v4 && !v6) errno = ENETUNREACH;
    return -1;
  }
  return n;
}

// Test hook: the next n route and link dumps fail as a receive timeout would.
void netchg_fail_dumps(int n) { g_fail_dumps.store(n < 0 ? 0 : n); }

// Test hook: fails the subscription socket as a read error would.
int netchg_fail_socket(int err) {
  route_init();
  kosu_fd_t fd;
  {
    RdGuard g;
    if (!KOSU_ID_VALID(netev_subscriber_q) || netev_subscriber_q != kosu_mpq_this()) return -EPERM;
    fd = af_netlink_fd;
  }
  if (fd < 0) return -EBADF;
  netlink_on_event(fd, -err, 0, nullptr);
  kosu_close(fd);
  return 0;
}

}  // extern "C"
