// Sockets on queues: datagram, stream, connect and listen forms, sending on
// the owner queue, and dual-stack pairs.
#include <errno.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "kernel/iofd.h"
#include "kernel/mpq_internal.h"
#include "kosu_log.h"
#include "kosu_socket.h"
#include "kosu_time.h"
#include "kosu_udp_offload.h"
#include "net/nat64.h"
#include "net/sk_internal.h"

namespace sk {

namespace {

constexpr int kSendFlagsForced = MSG_DONTWAIT;

std::atomic<uint64_t> g_dropped{0};
std::atomic<uint64_t> g_segmented{0};
std::atomic<uint64_t> g_coalesced{0};
std::atomic<uint64_t> g_drop_logged_ms{0};

inline uint8_t *extra_area(const void *buf, size_t len) {
  uintptr_t p = reinterpret_cast<uintptr_t>(buf) + len;
  return reinterpret_cast<uint8_t *>((p + 7) & ~static_cast<uintptr_t>(7));
}

void log_drop(kosu_fd_t fd, ssize_t n, size_t len) {
  uint64_t total = g_dropped.fetch_add(1) + 1;
  // At most one line a second: a flood of oversized datagrams must not become a flood of logs.
  uint64_t now = kosu_tick_now();
  uint64_t last = g_drop_logged_ms.load();
  if (total > 1 && now - last < 1000) return;
  if (!g_drop_logged_ms.compare_exchange_strong(last, now)) return;
  kosu_log(KOSU_LOG_WARNING,
           "[kosu][%s:%u]datagram of %zd bytes longer than the %zu-byte buffer dropped fd=%d (%llu "
           "dropped)\n",
           __func__, __LINE__, n, len, fd, static_cast<unsigned long long>(total));
}

ssize_t stream_read(kosu_fd_t fd, void *buf, size_t len, size_t, uintptr_t, uintptr_t *) {
  for (;;) {
    ssize_t n = recv(fd, buf, len, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

ssize_t stream_write(kosu_fd_t fd, const void *buf, size_t len, size_t extra, uintptr_t,
                     uintptr_t *) {
  int flags = 0;
  if (extra >= sizeof(int)) memcpy(&flags, extra_area(buf, len), sizeof(int));
  ssize_t n = send(fd, buf, len, flags | kSendFlagsForced);
  return n < 0 ? -errno : n;
}

ssize_t dgram_write(kosu_fd_t fd, const void *buf, size_t len, size_t extra, uintptr_t,
                    uintptr_t *) {
  if (extra < kDgramSendExtra) return -EINVAL;
  const uint8_t *x = extra_area(buf, len);
  int flags;
  socklen_t alen;
  memcpy(&flags, x, sizeof(flags));
  memcpy(&alen, x + kDgramSendAddrLenOff, sizeof(alen));
  const struct sockaddr *to =
      alen ? reinterpret_cast<const struct sockaddr *>(x + kDgramSendAddrOff) : nullptr;
  ssize_t n = sendto(fd, buf, len, flags | kSendFlagsForced, to, alen);
  return n < 0 ? -errno : n;
}

ssize_t accept_read(kosu_fd_t fd, void *buf, size_t len, size_t, uintptr_t, uintptr_t *) {
  if (len < sizeof(kosu_accept_data_t)) return -EINVAL;
  kosu_accept_data_t a;
  memset(&a, 0, sizeof(a));
  for (;;) {
    a.addrlen = sizeof(a.addr);
    a.newsk = accept4(fd, &a.addr.sa, &a.addrlen, SOCK_CLOEXEC);
    if (a.newsk >= 0) break;
    // A peer that gave up before we accepted is no reason to drop the listener.
    if (errno != EINTR && errno != ECONNABORTED) return -errno;
  }
  memcpy(buf, &a, sizeof(a));
  return sizeof(a);
}

// Datagram read-ahead: one recvmmsg fills the slots, each read call hands out the next one. The
// datagrams the handlers send while a read-ahead is being handed out are held and written with
// one sendmmsg once the last one was handled, so a burst costs two system calls, not one per
// datagram each way. Only sockets whose datagrams fit a slot get one. On a UDP socket, held
// datagrams to one peer of one length (the last may be shorter) leave as one segmented send,
// and where the kernel coalesces a peer's run into one read the slot is cut up again here: the
// stack's per-datagram cost, not ours, was most of a burst's.
struct DgramBatch {
  static constexpr int kSlots = 16;
  static constexpr size_t kSlotSize = 2048;
  // A coalesced read is up to 64 KB: slots that large, held apart from the plain ones and
  // mapped on first touch, so only what reads fill is resident. The first few keep their pages
  // (a link's bursts land there, read after read); what reads filled past the first page of the
  // others goes back to the system once the socket is drained, so a peer's runs into every slot
  // do not stay resident for the socket's life.
  static constexpr int kGroSlots = kSlots;
  static constexpr int kGroKeptSlots = 2;
  static constexpr size_t kGroBytes = static_cast<size_t>(kGroSlots) * KOSU_UDP_GRO_READ_MAX;
  bool udp = false;        // segmented sends allowed (a UDP socket, until the kernel refuses)
  uint8_t *gro = nullptr;  // kGroBytes, page-aligned, when coalesced reads are on
  size_t gro_lo = 0, gro_hi = 0;  // offsets in gro filled past a slot's first page, lo < hi
  int count = 0, next = 0;        // read ahead, handed out
  size_t off = 0;                 // the next segment's offset in slot next (a coalesced read)
  size_t seg[kSlots] = {};        // a coalesced slot's segment size, 0 for one datagram
  bool reading = false;           // a read-ahead is being handed out
  bool kicks_held = false;        // the queue's kicks wait for the read-ahead's end
  int hold_depth = 0;             // kosu_dgram_hold calls not yet released
  int held = 0, held_flags = 0;
  struct mmsghdr rmsg[kSlots];
  struct iovec riov[kSlots];
  kosu_sk_addr_t from[kSlots];
  struct mmsghdr smsg[kSlots];
  struct iovec siov[kSlots];
  alignas(8) uint8_t sextra[kSlots][kDgramSendExtra];
  alignas(8) uint8_t rbuf[kSlots][kSlotSize];
  alignas(8) uint8_t sbuf[kSlots][kSlotSize];
  alignas(struct cmsghdr) uint8_t rcontrol[kGroSlots][KOSU_UDP_GRO_CONTROL];
  ~DgramBatch() {
    if (gro) munmap(gro, kGroBytes);
  }
};

size_t page_size() {
  static const size_t n = [] {
    long v = sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<size_t>(v) : static_cast<size_t>(4096);
  }();
  return n;
}

// Notes what the kernel wrote into coalesced-read slot i past its first page.
void gro_note_fill(DgramBatch *b, int i, size_t len) {
  if (i < DgramBatch::kGroKeptSlots) return;
  const size_t page = page_size();
  if (len > KOSU_UDP_GRO_READ_MAX) len = KOSU_UDP_GRO_READ_MAX;
  if (len <= page) return;
  const size_t start = static_cast<size_t>(i) * KOSU_UDP_GRO_READ_MAX;
  if (b->gro_hi == 0 || start + page < b->gro_lo) b->gro_lo = start + page;
  if (start + len > b->gro_hi) b->gro_hi = start + len;
}

// The socket is drained: the pages past the first of each slot beyond the kept ones that reads
// filled go back (the next fill maps fresh zeroed pages). Plain datagrams fill first pages only,
// and a burst of a read or two into the kept slots none: neither costs a system call.
void gro_give_back(DgramBatch *b) {
  if (!b->gro || b->gro_hi == 0) return;
  const size_t page = page_size();
  const size_t hi = (b->gro_hi + page - 1) / page * page;
  madvise(b->gro + b->gro_lo, hi - b->gro_lo, MADV_DONTNEED);
  b->gro_lo = b->gro_hi = 0;
}

void batch_free(void *b) { delete static_cast<DgramBatch *>(b); }

// Offload where the socket is UDP and the kernel takes it; plain datagrams otherwise.
void batch_offload(DgramBatch *b, int fd) {
  int proto = 0;
  socklen_t l = sizeof(proto);
  if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &proto, &l) != 0 || proto != IPPROTO_UDP) return;
  b->udp = true;
  // Mapped, not taken from the heap: the pages are the system's until a read fills them, and
  // given back with madvise, which wants whole pages.
  void *m = mmap(nullptr, DgramBatch::kGroBytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return;
  if (kosu_udp_gro_enable(fd) != 0) {
    munmap(m, DgramBatch::kGroBytes);
    return;
  }
  b->gro = static_cast<uint8_t *>(m);
}

// Held datagrams i.. that one segmented send can carry: one peer, one length but the last.
int gso_run(const DgramBatch *b, int i) {
  if (!b->udp) return 1;
  const size_t k = kosu_udp_gso_run(b->siov + i, static_cast<size_t>(b->held - i));
  const struct msghdr &m0 = b->smsg[i].msg_hdr;
  size_t same = 1;
  while (same < k) {
    const struct msghdr &m = b->smsg[i + same].msg_hdr;
    if (m.msg_namelen != m0.msg_namelen ||
        (m.msg_namelen && memcmp(m.msg_name, m0.msg_name, m.msg_namelen) != 0))
      break;
    same++;
  }
  return static_cast<int>(same);
}

DgramBatch *batch_of(struct iofd *f) {
  return f->sk_state_free == batch_free ? static_cast<DgramBatch *>(f->sk_state) : nullptr;
}

void flush_held(struct iofd *f, DgramBatch *b);

// While a read-ahead of several datagrams is handed out, the events their handlers queue for
// other queues wake each of those once, after the last datagram (and its held sends).
void batch_hold_kicks(DgramBatch *b, bool several) {
  struct mp_queue *q = mpq_this_q();
  if (q && !b->kicks_held && several) {
    mpq_kicks_hold(q);
    b->kicks_held = true;
  }
}

void batch_release_kicks(DgramBatch *b) {
  struct mp_queue *q = mpq_this_q();
  if (q && b->kicks_held) mpq_kicks_release(q);
  b->kicks_held = false;
}

// A handler may answer and then close the socket: its answer still goes out.
void batch_flush_on_detach(struct iofd *f) {
  if (DgramBatch *b = batch_of(f)) {
    if (f->fobj.fd >= 0) flush_held(f, b);
    b->held = 0;
    b->reading = false;
    b->hold_depth = 0;
    batch_release_kicks(b);
  }
}

ssize_t nothing_written(struct iofd *, const void *, size_t, const void *, size_t) { return 0; }

// Writes the held datagrams in order, runs to one peer as segmented sends. What the socket has
// no room for now joins the write queue (sent when it drains); any other error is that
// datagram's alone, as for a direct send.
void flush_held(struct iofd *f, DgramBatch *b) {
  int i = 0;
  int plain_to = 0;  // up to here datagrams go plainly: a run the offload did not take
  while (i < b->held) {
    int end = plain_to;
    if (i >= plain_to) {
      const int run = gso_run(b, i);
      if (run > 1) {
        const struct msghdr &m = b->smsg[i].msg_hdr;
        ssize_t r = kosu_udp_gso_send(f->fobj.fd, b->siov + i, static_cast<size_t>(run),
                                      static_cast<const struct sockaddr *>(m.msg_name),
                                      m.msg_namelen, b->held_flags | kSendFlagsForced);
        if (r >= 0) {
          g_segmented.fetch_add(1, std::memory_order_relaxed);
          i += run;
          continue;
        }
        if (kosu_udp_gso_refused(static_cast<int>(r))) b->udp = false;
        // Any other failure (a full socket among them) is found out datagram by datagram.
        plain_to = i + run;
        continue;
      }
      // Plainly up to the next run that can go segmented.
      end = i + 1;
      while (end < b->held && gso_run(b, end) == 1) end++;
    }
    int n = sendmmsg(f->fobj.fd, b->smsg + i, static_cast<unsigned>(end - i),
                     b->held_flags | kSendFlagsForced);
    if (n > 0) {
      i += n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct mp_queue *q = mpq_this_q();
      for (; q && i < b->held; i++)
        iofd_write_queued(q, f, b->sbuf[i], b->siov[i].iov_len, b->sextra[i], kDgramSendExtra,
                          nothing_written);
      break;
    } else {
      i++;
    }
  }
  b->held = 0;
}

// As direct_sendto, or the datagram is held behind the others: its length, or 0 when it must
// queue behind datagrams the flush could not write.
ssize_t hold_or_send(struct iofd *f, DgramBatch *b, const void *buf, size_t len, const uint8_t *x,
                     int flags, const struct sockaddr *to, socklen_t alen) {
  if (b->held > 0 &&
      (b->held == DgramBatch::kSlots || flags != b->held_flags || len > DgramBatch::kSlotSize)) {
    flush_held(f, b);
    if (f->w_q.count) return 0;
  }
  if (len > DgramBatch::kSlotSize) {
    ssize_t n = sendto(f->fobj.fd, buf, len, flags | kSendFlagsForced, to, alen);
    return n < 0 ? -errno : n;
  }
  const int i = b->held++;
  b->held_flags = flags;
  memcpy(b->sbuf[i], buf, len);
  memcpy(b->sextra[i], x, kDgramSendExtra);
  b->siov[i] = {b->sbuf[i], len};
  struct msghdr &m = b->smsg[i].msg_hdr;
  memset(&m, 0, sizeof(m));
  m.msg_name = alen ? b->sextra[i] + kDgramSendAddrOff : nullptr;
  m.msg_namelen = alen;
  m.msg_iov = &b->siov[i];
  m.msg_iovlen = 1;
  return static_cast<ssize_t>(len);
}

// Immediate forms for the queued-write rule; the extra area is the caller's.
ssize_t direct_send(struct iofd *f, const void *buf, size_t len, const void *extra,
                    size_t extra_size) {
  int flags = 0;
  if (extra && extra_size >= sizeof(int)) memcpy(&flags, extra, sizeof(int));
  ssize_t n = send(f->fobj.fd, buf, len, flags | kSendFlagsForced);
  return n < 0 ? -errno : n;
}

ssize_t direct_sendto(struct iofd *f, const void *buf, size_t len, const void *extra,
                      size_t extra_size) {
  if (!extra || extra_size < kDgramSendExtra) return -EINVAL;
  const uint8_t *x = static_cast<const uint8_t *>(extra);
  int flags;
  socklen_t alen;
  memcpy(&flags, x, sizeof(flags));
  memcpy(&alen, x + kDgramSendAddrLenOff, sizeof(alen));
  const struct sockaddr *to =
      alen ? reinterpret_cast<const struct sockaddr *>(x + kDgramSendAddrOff) : nullptr;
  DgramBatch *b = batch_of(f);
  if (b && (b->reading || b->hold_depth)) return hold_or_send(f, b, buf, len, x, flags, to, alen);
  ssize_t n = sendto(f->fobj.fd, buf, len, flags | kSendFlagsForced, to, alen);
  return n < 0 ? -errno : n;
}

// ---- attaching ----

enum class Kind { Dgram, Stream, Connect, Listen };

struct AttachReq {
  Kind kind;
  kosu_fd_t fd;
  size_t max_pkt_size;
  kosu_check_packet_t chk_pkt_f;
  void *data_f;
  kosu_fd_event_t event_f;
  const struct sockaddr *dest_addr;  // connect
  socklen_t addrlen;
  int timeo;
  int backlog;                // listen
  const kosu_ip_sk_t *ip_sk;  // dual-stack connect: choose on the owner queue
  const kosu_sk_addr_t *ip_dest;
  uintptr_t argc;
  uintptr_t argv[KOSU_FD_MAX_ARGS];
  int result;  // 0 or -errno
};

int choose(const kosu_ip_sk_t *sk, const kosu_sk_addr_t *dest, kosu_fd_t *fd, kosu_sk_addr_t *out);

int this_q_connect(struct mp_queue *q, AttachReq *r) {
  int err =
      iofd_add_fd4_argv(q, r->fd, r->timeo, r->max_pkt_size, 0, IOFD_F_NOT_READY, stream_read,
                        stream_write, r->chk_pkt_f, nullptr,
                        reinterpret_cast<kosu_fd_data_t>(r->data_f), r->event_f, r->argc, r->argv);
  if (err < 0) return err;
  int c;
  do {
    c = connect(r->fd, r->dest_addr, r->addrlen);
  } while (c < 0 && errno == EINTR);
  if (c == 0) {
    struct iofd *f = iofd_get(r->fd);
    if (f) {
      __iofd_write_data(q, f);
      iofd_put(f);
    }
    return 0;
  }
  if (errno == EINPROGRESS) return 0;
  err = -errno;
  // The caller keeps the socket: detach it again without closing.
  struct iofd *f = iofd_get(r->fd);
  if (f) {
    __q_del_f(q, f);
    iofd_put(f);
  }
  return err;
}

int this_q_attach(struct mp_queue *q, AttachReq *r) {
  switch (r->kind) {
    case Kind::Dgram: {
      int res = __mpq_add_fd_argv(
          q, r->fd, -1, r->max_pkt_size, kDgramRecvExtra, 0, dgram_read, dgram_write, nullptr,
          nullptr, reinterpret_cast<iofd_data_t>(r->data_f), r->event_f, r->argc, r->argv);
      if (res == 0 && r->max_pkt_size <= DgramBatch::kSlotSize) {
        struct iofd *f = iofd_get(r->fd);
        if (f) {
          DgramBatch *b = new (std::nothrow) DgramBatch;
          f->sk_state = b;
          if (b) {
            batch_offload(b, r->fd);
            f->sk_state_free = batch_free;
            f->sk_state_flush = batch_flush_on_detach;
          }
          iofd_put(f);
        }
      }
      return res;
    }
    case Kind::Stream:
      return iofd_add_fd4_argv(q, r->fd, -1, r->max_pkt_size, 0, 0, stream_read, stream_write,
                               r->chk_pkt_f, nullptr, reinterpret_cast<kosu_fd_data_t>(r->data_f),
                               r->event_f, r->argc, r->argv);
    case Kind::Connect: {
      if (!r->ip_sk) return this_q_connect(q, r);
      kosu_sk_addr_t dest;
      kosu_fd_t fd;
      int e = choose(r->ip_sk, r->ip_dest, &fd, &dest);
      if (e < 0) return e;
      r->fd = fd;
      r->dest_addr = &dest.sa;
      r->addrlen = kosu_sk_addr_len(&dest);
      int res = this_q_connect(q, r);
      r->dest_addr = nullptr;
      return res;
    }
    case Kind::Listen:
      if (listen(r->fd, r->backlog) < 0) return -errno;
      return iofd_add_fd4_argv(q, r->fd, -1, kAcceptPktSize, 0, IOFD_F_LISTEN, accept_read, nullptr,
                               nullptr, nullptr, reinterpret_cast<kosu_fd_data_t>(r->data_f),
                               r->event_f, r->argc, r->argv);
  }
  return -EINVAL;
}

void sk_utils_target_q_attach(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  AttachReq *r = reinterpret_cast<AttachReq *>(argv[0]);
  struct mp_queue *q = mpq_this_q();
  r->result = q ? this_q_attach(q, r) : -EINVAL;
}

const char *attach_call_name(Kind k) {
  switch (k) {
    case Kind::Dgram:
      return "____target_q_add_dgram_sk";
    case Kind::Stream:
      return "____target_q_add_stream_sk";
    case Kind::Connect:
      return "____target_q_connect";
    case Kind::Listen:
      return "____target_q_listen";
  }
  return "";
}

// Runs the attach on the caller's queue (on_q false) or on qid; 0 or -1 with errno.
int attach(bool on_q, kosu_mpq_t qid, AttachReq *r, va_list ap) {
  if (r->argc > KOSU_FD_MAX_ARGS) {
    errno = E2BIG;
    return -1;
  }
  for (uintptr_t i = 0; i < r->argc; i++) r->argv[i] = va_arg(ap, uintptr_t);
  struct mp_queue *q = on_q ? mpq_get_or_self(qid) : mpq_this_q();
  if (!q) {
    errno = EINVAL;
    return -1;
  }
  int res;
  if (q == mpq_this_q()) {
    res = this_q_attach(q, r);
  } else {
    uintptr_t w = reinterpret_cast<uintptr_t>(r);
    r->result = -EINVAL;
    res = __mpq_call_argv(q, -1, attach_call_name(r->kind), sk_utils_target_q_attach, 1, &w);
    if (res >= 0) res = r->result;
  }
  if (on_q) mpq_put_unless_self(q);
  if (res < 0) {
    errno = -res;
    return -1;
  }
  return 0;
}

// ---- sending ----

struct SendReq {
  struct iofd *f;
  const void *buf;
  size_t len;
  const void *extra;
  size_t extra_size;
  iofd_direct_write_t direct;
  ssize_t result;
};

void ____target_q_send(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  SendReq *r = reinterpret_cast<SendReq *>(argv[0]);
  struct mp_queue *q = mpq_this_q();
  if (!q || iofd_closed(r->f) || r->f->q != q->qid) {
    r->result = -EINVAL;
    return;
  }
  r->result = iofd_write_queued(q, r->f, r->buf, r->len, r->extra, r->extra_size, r->direct);
}

ssize_t send_on_owner(kosu_fd_t fd, SendReq *r, const char *name) {
  r->f = iofd_get(fd);
  if (!r->f) {
    errno = EINVAL;
    return -1;
  }
  struct mp_queue *q = mpq_get_or_self(r->f->q);
  if (!q) {
    iofd_put(r->f);
    errno = EINVAL;
    return -1;
  }
  uintptr_t w = reinterpret_cast<uintptr_t>(r);
  r->result = -EINVAL;
  if (q == mpq_this_q()) {
    ____target_q_send(nullptr, nullptr, 1, &w);
  } else {
    int c = __mpq_call_argv(q, -1, name, ____target_q_send, 1, &w);
    if (c < 0) r->result = c;
  }
  mpq_put_unless_self(q);
  iofd_put(r->f);
  if (r->result < 0) {
    errno = static_cast<int>(-r->result);
    return -1;
  }
  return r->result;
}

// ---- dual-stack ----

int choose(const kosu_ip_sk_t *sk, const kosu_sk_addr_t *dest, kosu_fd_t *fd, kosu_sk_addr_t *out) {
  if (!sk || !dest) return -EINVAL;
  const uint8_t *prefix = kosu_mpq_get_ipv6_prefix();
  if (dest->sa.sa_family == AF_INET) {
    if (sk->v4 >= 0) {
      *fd = sk->v4;
      *out = *dest;
      return 0;
    }
    if (sk->v6 >= 0 && nat64::from_ipv4(out, dest, prefix) == 0) {
      *fd = sk->v6;
      return 0;
    }
    return -EINVAL;
  }
  if (dest->sa.sa_family == AF_INET6) {
    if (sk->v6 >= 0) {
      *fd = sk->v6;
      *out = *dest;
      return 0;
    }
    if (sk->v4 >= 0 && nat64::to_ipv4(out, dest, prefix) == 0) {
      *fd = sk->v4;
      return 0;
    }
  }
  return -EINVAL;
}

}  // namespace

namespace {

// The sender into the read call's extra area.
void put_sender(uint8_t *x, const void *name, socklen_t namelen) {
  socklen_t alen = namelen <= sizeof(kosu_sk_addr_t) ? namelen : sizeof(kosu_sk_addr_t);
  if (name != x) memcpy(x, name, alen);
  if (alen < sizeof(kosu_sk_addr_t)) memset(x + alen, 0, sizeof(kosu_sk_addr_t) - alen);
  memcpy(x + kDgramAddrLenOff, &alen, sizeof(alen));
}

ssize_t batched_read(struct iofd *f, DgramBatch *b, void *buf, size_t len, uint8_t *x) {
  const size_t room = len < DgramBatch::kSlotSize ? len : DgramBatch::kSlotSize;
  const int slots = b->gro ? DgramBatch::kGroSlots : DgramBatch::kSlots;
  for (;;) {
    while (b->next < b->count) {
      const int i = b->next;
      const struct msghdr &m = b->rmsg[i].msg_hdr;
      const size_t total = b->rmsg[i].msg_len;
      const uint8_t *data = static_cast<const uint8_t *>(b->riov[i].iov_base);
      // A coalesced read is the peer's datagrams back to back, each seg long but the last.
      const size_t seg = b->seg[i];
      size_t n = total - b->off;
      if (seg && n > seg) n = seg;
      const size_t at = b->off;
      if (at == 0 && seg && total > seg) g_coalesced.fetch_add(1, std::memory_order_relaxed);
      b->off += n;
      if (b->off >= total || !seg) b->next++, b->off = 0;
      if (n > room || (m.msg_flags & MSG_TRUNC)) {
        log_drop(f->fobj.fd, static_cast<ssize_t>(n), room);
        continue;
      }
      memcpy(buf, data + at, n);
      put_sender(x, &b->from[i], m.msg_namelen);
      return static_cast<ssize_t>(n);
    }
    // Every datagram read ahead has been handled: what they made us send goes out now.
    b->reading = false;
    if (!b->hold_depth) flush_held(f, b);
    batch_release_kicks(b);
    const bool drained = b->count > 0 && b->count < slots;
    b->count = b->next = 0;
    b->off = 0;
    // A short read-ahead found the socket empty; the next datagram raises a new event.
    if (drained) {
      gro_give_back(b);
      return -EAGAIN;
    }
    for (int i = 0; i < slots; i++) {
      if (b->gro)
        b->riov[i] = {b->gro + static_cast<size_t>(i) * KOSU_UDP_GRO_READ_MAX,
                      KOSU_UDP_GRO_READ_MAX};
      else
        b->riov[i] = {b->rbuf[i], room};
      struct msghdr &m = b->rmsg[i].msg_hdr;
      memset(&m, 0, sizeof(m));
      m.msg_name = &b->from[i];
      m.msg_namelen = sizeof(kosu_sk_addr_t);
      m.msg_iov = &b->riov[i];
      m.msg_iovlen = 1;
      if (b->gro) {
        m.msg_control = b->rcontrol[i];
        m.msg_controllen = sizeof(b->rcontrol[i]);
      }
    }
    int n = recvmmsg(f->fobj.fd, b->rmsg, static_cast<unsigned>(slots), MSG_DONTWAIT | MSG_TRUNC,
                     nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      gro_give_back(b);
      return -e;
    }
    // Nothing taken without an error: never ask again in this loop.
    if (n == 0) {
      gro_give_back(b);
      return -EAGAIN;
    }
    b->count = n;
    b->reading = n > 0;
    if (b->gro) {
      for (int i = 0; i < n; i++) {
        b->seg[i] = kosu_udp_gro_segment(&b->rmsg[i].msg_hdr);
        gro_note_fill(b, i, b->rmsg[i].msg_len);
      }
    } else {
      for (int i = 0; i < n; i++) b->seg[i] = 0;
    }
    batch_hold_kicks(b, n > 1 || (b->seg[0] && b->rmsg[0].msg_len > b->seg[0]));
  }
}

}  // namespace

ssize_t dgram_read(kosu_fd_t fd, void *buf, size_t len, size_t extra, uintptr_t, uintptr_t *) {
  if (extra < kDgramRecvExtra) return -EINVAL;
  uint8_t *x = extra_area(buf, len);
  if (struct iofd *f = iofd_get(fd)) {
    DgramBatch *b = batch_of(f);
    ssize_t n = b ? batched_read(f, b, buf, len, x) : 0;
    iofd_put(f);
    if (b) return n;
  }
  for (;;) {
    struct iovec iov = {buf, len};
    struct msghdr mh;
    memset(&mh, 0, sizeof(mh));
    mh.msg_name = x;
    mh.msg_namelen = sizeof(kosu_sk_addr_t);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ssize_t n = recvmsg(fd, &mh, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (static_cast<size_t>(n) > len || (mh.msg_flags & MSG_TRUNC)) {
      log_drop(fd, n, len);
      continue;
    }
    put_sender(x, x, mh.msg_namelen);
    return n;
  }
}

uint64_t dgram_dropped_count() { return g_dropped.load(); }

long dgram_readahead_resident(kosu_fd_t fd) {
  struct iofd *f = iofd_get(fd);
  if (!f) return -1;
  const DgramBatch *b = batch_of(f);
  long r = -1;
  if (b && b->gro) {
    const size_t page = page_size();
    unsigned char v[DgramBatch::kGroBytes / 4096];
    const size_t pages = DgramBatch::kGroBytes / page;
    if (pages <= sizeof(v) && mincore(b->gro, DgramBatch::kGroBytes, v) == 0) {
      r = 0;
      for (size_t i = 0; i < pages; i++)
        if (v[i] & 1) r += static_cast<long>(page);
    }
  }
  iofd_put(f);
  return r;
}

uint64_t dgram_segmented_count() { return g_segmented.load(std::memory_order_relaxed); }

uint64_t dgram_coalesced_count() { return g_coalesced.load(std::memory_order_relaxed); }

}  // namespace sk

namespace {

// The socket's read-ahead state when the calling queue owns it.
template <typename Fn>
int with_own_batch(kosu_fd_t fd, Fn fn) {
  struct iofd *f = iofd_get(fd);
  struct mp_queue *q = mpq_this_q();
  sk::DgramBatch *b = f ? sk::batch_of(f) : nullptr;
  const bool own = b && q && f->q == q->qid && !iofd_closed(f);
  if (own) fn(f, b);
  if (f) iofd_put(f);
  if (own) return 0;
  errno = EINVAL;
  return -1;
}

}  // namespace

extern "C" {

int kosu_socket(int domain, int type, int protocol) { return socket(domain, type, protocol); }

int kosu_bind(kosu_fd_t sockfd, const struct sockaddr *addr, socklen_t addrlen) {
  return bind(sockfd, addr, addrlen);
}

int kosu_getsockname(kosu_fd_t sockfd, struct sockaddr *addr, socklen_t *addrlen_p) {
  return getsockname(sockfd, addr, addrlen_p);
}

int kosu_getpeername(kosu_fd_t sockfd, struct sockaddr *addr, socklen_t *addrlen_p) {
  return getpeername(sockfd, addr, addrlen_p);
}

int kosu_getsockopt(kosu_fd_t sockfd, int level, int optname, void *optval, socklen_t *optlen_p) {
  return getsockopt(sockfd, level, optname, optval, optlen_p);
}

int kosu_setsockopt(kosu_fd_t sockfd, int level, int optname, const void *optval,
                    socklen_t optlen) {
  return setsockopt(sockfd, level, optname, optval, optlen);
}

#define SK_REQ(k)           \
  sk::AttachReq r;          \
  memset(&r, 0, sizeof(r)); \
  r.kind = sk::Kind::k;     \
  r.timeo = -1;             \
  r.argc = argc

#define SK_ATTACH(on_q, qid)               \
  va_list ap;                              \
  va_start(ap, argc);                      \
  int res = sk::attach(on_q, qid, &r, ap); \
  va_end(ap);                              \
  return res

int kosu_mpq_add_dgram_socket(kosu_fd_t fd, size_t max_pkt_size, kosu_dgram_sk_data_t data_f,
                              kosu_fd_event_t event_f, uintptr_t argc, ...) {
  SK_REQ(Dgram);
  r.fd = fd;
  r.max_pkt_size = max_pkt_size;
  r.data_f = reinterpret_cast<void *>(data_f);
  r.event_f = event_f;
  SK_ATTACH(false, -1);
}

int kosu_mpq_add_dgram_socket_on_q(kosu_mpq_t qid, kosu_fd_t fd, size_t max_pkt_size,
                                   kosu_dgram_sk_data_t data_f, kosu_fd_event_t event_f,
                                   uintptr_t argc, ...) {
  SK_REQ(Dgram);
  r.fd = fd;
  r.max_pkt_size = max_pkt_size;
  r.data_f = reinterpret_cast<void *>(data_f);
  r.event_f = event_f;
  SK_ATTACH(true, qid);
}

int kosu_mpq_add_stream_socket(kosu_fd_t fd, size_t max_pkt_size, kosu_check_packet_t chk_pkt_f,
                               kosu_fd_data_t data_f, kosu_fd_event_t event_f, uintptr_t argc,
                               ...) {
  SK_REQ(Stream);
  r.fd = fd;
  r.max_pkt_size = max_pkt_size;
  r.chk_pkt_f = chk_pkt_f;
  r.data_f = reinterpret_cast<void *>(data_f);
  r.event_f = event_f;
  SK_ATTACH(false, -1);
}

int kosu_mpq_add_stream_socket_on_q(kosu_mpq_t qid, kosu_fd_t fd, size_t max_pkt_size,
                                    kosu_check_packet_t chk_pkt_f, kosu_fd_data_t data_f,
                                    kosu_fd_event_t event_f, uintptr_t argc, ...) {
  SK_REQ(Stream);
  r.fd = fd;
  r.max_pkt_size = max_pkt_size;
  r.chk_pkt_f = chk_pkt_f;
  r.data_f = reinterpret_cast<void *>(data_f);
  r.event_f = event_f;
  SK_ATTACH(true, qid);
}

int kosu_mpq_connect(kosu_fd_t fd, const struct sockaddr *dest_addr, socklen_t addrlen, int timeo,
                     size_t max_pkt_size, kosu_check_packet_t chk_pkt_f, kosu_fd_data_t data_f,
                     kosu_fd_event_t event_f, uintptr_t argc, ...) {
  SK_REQ(Connect);
  r.fd = fd;
  r.dest_addr = dest_addr;
  r.addrlen = addrlen;
  r.timeo = timeo;
  r.max_pkt_size = max_pkt_size;
  r.chk_pkt_f = chk_pkt_f;
  r.data_f = reinterpret_cast<void *>(data_f);
  r.event_f = event_f;
  SK_ATTACH(false, -1);
}

int kosu_mpq_connect_on_q(kosu_mpq_t qid, kosu_fd_t fd, const struct sockaddr *dest_addr,
                          socklen_t addrlen, int timeo, size_t max_pkt_size,
                          kosu_check_packet_t chk_pkt_f, kosu_fd_data_t data_f,
                          kosu_fd_event_t event_f, uintptr_t argc, ...) {
  SK_REQ(Connect);
  r.fd = fd;
  r.dest_addr = dest_addr;
  r.addrlen = addrlen;
  r.timeo = timeo;
  r.max_pkt_size = max_pkt_size;
  r.chk_pkt_f = chk_pkt_f;
  r.data_f = reinterpret_cast<void *>(data_f);
  r.event_f = event_f;
  SK_ATTACH(true, qid);
}

int kosu_mpq_listen(kosu_fd_t fd, int backlog, kosu_sk_accepted_t accepted_f,
                    kosu_fd_event_t event_f, uintptr_t argc, ...) {
  SK_REQ(Listen);
  r.fd = fd;
  r.backlog = backlog;
  r.data_f = reinterpret_cast<void *>(accepted_f);
  r.event_f = event_f;
  SK_ATTACH(false, -1);
}

int kosu_mpq_listen_on_q(kosu_mpq_t qid, kosu_fd_t fd, int backlog, kosu_sk_accepted_t accepted_f,
                         kosu_fd_event_t event_f, uintptr_t argc, ...) {
  SK_REQ(Listen);
  r.fd = fd;
  r.backlog = backlog;
  r.data_f = reinterpret_cast<void *>(accepted_f);
  r.event_f = event_f;
  SK_ATTACH(true, qid);
}

int kosu_mpq_ip_sk_connect(kosu_ip_sk_t *sk, const kosu_sk_addr_t *dest_addr, int timeo,
                           size_t max_pkt_size, kosu_check_packet_t chk_pkt_f,
                           kosu_fd_data_t data_f, kosu_fd_event_t event_f, uintptr_t argc, ...) {
  SK_REQ(Connect);
  r.ip_sk = sk;
  r.ip_dest = dest_addr;
  r.timeo = timeo;
  r.max_pkt_size = max_pkt_size;
  r.chk_pkt_f = chk_pkt_f;
  r.data_f = reinterpret_cast<void *>(data_f);
  r.event_f = event_f;
  SK_ATTACH(false, -1);
}

int kosu_mpq_ip_sk_connect_on_q(kosu_mpq_t qid, kosu_ip_sk_t *sk, const kosu_sk_addr_t *dest_addr,
                                int timeo, size_t max_pkt_size, kosu_check_packet_t chk_pkt_f,
                                kosu_fd_data_t data_f, kosu_fd_event_t event_f, uintptr_t argc,
                                ...) {
  SK_REQ(Connect);
  r.ip_sk = sk;
  r.ip_dest = dest_addr;
  r.timeo = timeo;
  r.max_pkt_size = max_pkt_size;
  r.chk_pkt_f = chk_pkt_f;
  r.data_f = reinterpret_cast<void *>(data_f);
  r.event_f = event_f;
  SK_ATTACH(true, qid);
}

ssize_t kosu_send(kosu_fd_t fd, const void *buf, size_t len, int flags) {
  sk::SendReq r;
  memset(&r, 0, sizeof(r));
  r.buf = buf;
  r.len = len;
  r.extra = &flags;
  r.extra_size = sizeof(flags);
  r.direct = sk::direct_send;
  return sk::send_on_owner(fd, &r, "____target_q_send");
}

ssize_t kosu_sendto(kosu_fd_t fd, const void *buf, size_t len, int flags,
                    const struct sockaddr *dest_addr, socklen_t addrlen) {
  if (addrlen > sizeof(kosu_sk_addr_t) || (addrlen && !dest_addr)) {
    errno = EINVAL;
    return -1;
  }
  alignas(8) uint8_t extra[sk::kDgramSendExtra];
  memset(extra, 0, sizeof(extra));
  memcpy(extra, &flags, sizeof(flags));
  if (addrlen) memcpy(extra + sk::kDgramSendAddrOff, dest_addr, addrlen);
  memcpy(extra + sk::kDgramSendAddrLenOff, &addrlen, sizeof(addrlen));
  sk::SendReq r;
  memset(&r, 0, sizeof(r));
  r.buf = buf;
  r.len = len;
  r.extra = extra;
  r.extra_size = sizeof(extra);
  r.direct = sk::direct_sendto;
  return sk::send_on_owner(fd, &r, "____target_q_sendto");
}

int kosu_dgram_hold(kosu_fd_t fd) {
  return with_own_batch(fd, [](struct iofd *, sk::DgramBatch *b) { b->hold_depth++; });
}

int kosu_dgram_release(kosu_fd_t fd) {
  return with_own_batch(fd, [](struct iofd *f, sk::DgramBatch *b) {
    if (b->hold_depth > 0 && --b->hold_depth == 0 && !b->reading) sk::flush_held(f, b);
  });
}

ssize_t kosu_ip_sk_sendto(kosu_ip_sk_t *sk, const void *buf, size_t len, int flags,
                          const kosu_sk_addr_t *dest_addr) {
  kosu_fd_t fd;
  kosu_sk_addr_t to;
  int e = sk::choose(sk, dest_addr, &fd, &to);
  if (e < 0) {
    errno = -e;
    return -1;
  }
  return kosu_sendto(fd, buf, len, flags, &to.sa, kosu_sk_addr_len(&to));
}

int kosu_ip_sk_bind(kosu_ip_sk_t *sk, const kosu_ip_addr_t *addr) {
  if (!sk || !addr) {
    errno = EINVAL;
    return -1;
  }
  int n = 0;
  if (sk->v4 >= 0 && addr->v4.sin_family == AF_INET &&
      bind(sk->v4, reinterpret_cast<const struct sockaddr *>(&addr->v4), sizeof(addr->v4)) == 0)
    n++;
  if (sk->v6 >= 0 && addr->v6.sin6_family == AF_INET6 &&
      bind(sk->v6, reinterpret_cast<const struct sockaddr *>(&addr->v6), sizeof(addr->v6)) == 0)
    n++;
  return n ? n : -1;
}

int kosu_ip_sk_bind_port_only(kosu_ip_sk_t *sk, int af, uint16_t port) {
  kosu_sk_addr_t a;
  if (!sk || kosu_ip_sk_addr_init_with_port(&a, af, port) < 0) {
    errno = EINVAL;
    return -1;
  }
  kosu_fd_t fd = af == AF_INET ? sk->v4 : sk->v6;
  return bind(fd, &a.sa, kosu_sk_addr_len(&a));
}

void kosu_ip_sk_close(kosu_ip_sk_t *sk) {
  if (!sk) return;
  if (sk->v4 >= 0) kosu_close(sk->v4);
  if (sk->v6 >= 0) kosu_close(sk->v6);
  sk->v4 = sk->v6 = -1;
}

}  // extern "C"
