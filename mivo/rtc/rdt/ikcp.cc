// The KCP ARQ engine: segmenting, windowing, retransmission, acknowledgement and reassembly.
#include "ikcp.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Gives ordered, reliable messages over a datagram callback. ze_ikcp_send cuts a message into
// segments on snd_queue; ze_ikcp_flush, driven by ze_ikcp_update, numbers them, moves them to
// snd_buf as the window allows and sends or resends them until an acknowledgement removes them.
// ze_ikcp_input sorts arriving segments into rcv_buf, passes the gapless part to rcv_queue and
// notes acknowledgements for the next flush, and ze_ikcp_recv joins the fragments again. Time
// comes only from ze_ikcp_update, so it has to be called regularly, and the code takes no locks.
void *(*g_malloc)(size_t) = nullptr;
void (*g_free)(void *) = nullptr;

void *kmalloc(size_t size) { return g_malloc ? g_malloc(size) : malloc(size); }
void kfree(void *p) {
  if (g_free)
    g_free(p);
  else
    free(p);
}

// Byte 2 of the header: msgtype in the low nibble, then the two segment marks.
constexpr uint8_t kRetransBit = 0x10;
constexpr uint8_t kEncryptBit = 0x20;

char *put8(char *p, uint8_t v) {
  *p = static_cast<char>(v);
  return p + 1;
}
// Wire integers are big-endian, written byte by byte so that neither host order nor alignment
// matters.
char *put16(char *p, uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
  return p + 2;
}
char *put32(char *p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
  return p + 4;
}
uint16_t get16(const char *p) {
  const auto *u = reinterpret_cast<const uint8_t *>(p);
  return static_cast<uint16_t>(u[0] << 8 | u[1]);
}
uint32_t get32(const char *p) {
  const auto *u = reinterpret_cast<const uint8_t *>(p);
  return static_cast<uint32_t>(u[0]) << 24 | static_cast<uint32_t>(u[1]) << 16 |
         static_cast<uint32_t>(u[2]) << 8 | u[3];
}

// Serial-number arithmetic: sequence numbers and clocks wrap.
IINT32 diff(IUINT32 later, IUINT32 earlier) { return static_cast<IINT32>(later - earlier); }
IUINT32 umin(IUINT32 a, IUINT32 b) { return a <= b ? a : b; }
IUINT32 umax(IUINT32 a, IUINT32 b) { return a >= b ? a : b; }
IUINT32 ubound(IUINT32 lo, IUINT32 mid, IUINT32 hi) { return umin(umax(lo, mid), hi); }

void qinit(ze_IQUEUEHEAD *q) { q->next = q->prev = q; }
bool qempty(const ze_IQUEUEHEAD *q) { return q->next == q; }
void qadd_tail(ze_IQUEUEHEAD *node, ze_IQUEUEHEAD *head) {
  node->prev = head->prev;
  node->next = head;
  head->prev->next = node;
  head->prev = node;
}
// Inserts node right after pos.
void qadd_after(ze_IQUEUEHEAD *node, ze_IQUEUEHEAD *pos) {
  node->prev = pos;
  node->next = pos->next;
  pos->next->prev = node;
  pos->next = node;
}
void qdel(ze_IQUEUEHEAD *node) {
  node->next->prev = node->prev;
  node->prev->next = node->next;
  node->next = node->prev = nullptr;
}
ze_IKCPSEG *seg_of(ze_IQUEUEHEAD *n) { return reinterpret_cast<ze_IKCPSEG *>(n); }
const ze_IKCPSEG *seg_of(const ze_IQUEUEHEAD *n) { return reinterpret_cast<const ze_IKCPSEG *>(n); }
static_assert(offsetof(ze_IKCPSEG, node) == 0, "segments are linked through their first field");

// Header and payload share one block, freed as one. The memory is not cleared, so a caller has to
// set the fields it relies on.
ze_IKCPSEG *seg_new(int size) {
  return static_cast<ze_IKCPSEG *>(kmalloc(sizeof(ze_IKCPSEG) + static_cast<size_t>(size)));
}
void seg_delete(ze_IKCPSEG *seg) { kfree(seg); }

void free_queue(ze_IQUEUEHEAD *q) {
  while (!qempty(q)) {
    ze_IKCPSEG *seg = seg_of(q->next);
    qdel(&seg->node);
    seg_delete(seg);
  }
}

// Writes the 28-byte segment header; the offsets must match the ones ze_ikcp_input reads. Bytes 1
// and 3 are sent as 0. The command and fragment number have one byte each and the window two, so
// larger values would be cut.
char *encode_seg(const ze_ikcpcb *kcp, char *p, const ze_IKCPSEG *seg) {
  p = put8(p, kcp->version);
  p = put8(p, 0);
  uint8_t b2 = static_cast<uint8_t>(kcp->msgtype & 0x0F);
  if (seg->retrans) b2 |= kRetransBit;
  if (seg->encrypted) b2 |= kEncryptBit;
  p = put8(p, b2);
  p = put8(p, 0);
  p = put32(p, seg->conv);
  p = put8(p, static_cast<uint8_t>(seg->cmd));
  p = put8(p, static_cast<uint8_t>(seg->frg));
  p = put16(p, static_cast<uint16_t>(seg->wnd));
  p = put32(p, seg->ts);
  p = put32(p, seg->sn);
  p = put32(p, seg->una);
  p = put32(p, seg->len);
  return p;
}

// The free space advertised to the peer. Only rcv_queue counts: out-of-order segments in rcv_buf
// already lie within the window.
IUINT32 wnd_unused(const ze_ikcpcb *kcp) {
  return kcp->nrcv_que < kcp->rcv_wnd ? kcp->rcv_wnd - kcp->nrcv_que : 0;
}

void output(ze_ikcpcb *kcp, const char *data, int size) {
  if (size <= 0 || !kcp->output) return;
  if (kcp->logmask & ze_IKCP_LOG_OUTPUT)
    ze_ikcp_log(kcp, ze_IKCP_LOG_OUTPUT, "[RO] %ld bytes", (long)size);
  kcp->output(data, size, kcp, kcp->user);
}

// Removes a sent segment: every counter of what is outstanding drops with it.
void drop_sent(ze_ikcpcb *kcp, ze_IKCPSEG *seg) {
  qdel(&seg->node);
  // Stops at 0 instead of wrapping, as a huge value here would make ze_ikcp_send refuse everything
  // under a byte limit.
  kcp->nsnd_bytes = kcp->nsnd_bytes >= seg->len ? kcp->nsnd_bytes - seg->len : 0;
  if (kcp->nsnd_pkts) kcp->nsnd_pkts--;
  if (kcp->inflight) kcp->inflight--;
  kcp->nsnd_buf--;
  seg_delete(seg);
}

// An acknowledgement echoes whatever time the peer writes into it: a sample this large is not
// a round trip, and unclamped it would overflow the smoothing arithmetic.
constexpr IINT32 kRttSampleMax = 1 << 23;

// Smooths the round trip and derives the resend timeout. With srtt 100, rttval 50 and a sample of
// 180: delta is 80, rttval (150 + 80) / 4 = 57, srtt (700 + 180) / 8 = 110, and the timeout 110 +
// 228 = 338 if the interval is below 228. The result is then held between rx_minrto and
// ze_IKCP_RTO_MAX.
void update_ack(ze_ikcpcb *kcp, IINT32 rtt) {
  if (rtt > kRttSampleMax) rtt = kRttSampleMax;
  if (kcp->rx_srtt == 0) {
    kcp->rx_srtt = rtt;
    kcp->rx_rttval = rtt / 2;
  } else {
    IINT32 delta = rtt - kcp->rx_srtt;
    if (delta < 0) delta = -delta;
    kcp->rx_rttval = (3 * kcp->rx_rttval + delta) / 4;
    kcp->rx_srtt = (7 * kcp->rx_srtt + rtt) / 8;
    // 0 stands for "no sample yet", so a smoothed value must not fall back to it.
    if (kcp->rx_srtt < 1) kcp->rx_srtt = 1;
  }
  const IINT32 rto = kcp->rx_srtt + static_cast<IINT32>(umax(
                                        kcp->interval, 4 * static_cast<IUINT32>(kcp->rx_rttval)));
  kcp->rx_rto = static_cast<IINT32>(
      ubound(static_cast<IUINT32>(kcp->rx_minrto), static_cast<IUINT32>(rto), ze_IKCP_RTO_MAX));
}

// The first unacknowledged number is that of the oldest segment in snd_buf, or the next number to
// assign when nothing is outstanding. Has to run after segments were removed, because the window
// and the range checks start from snd_una.
void shrink_buf(ze_ikcpcb *kcp) {
  kcp->snd_una = qempty(&kcp->snd_buf) ? kcp->snd_nxt : seg_of(kcp->snd_buf.next)->sn;
}

void parse_ack(ze_ikcpcb *kcp, IUINT32 sn) {
  // Numbers already settled or never sent are ignored.
  if (diff(sn, kcp->snd_una) < 0 || diff(sn, kcp->snd_nxt) >= 0) return;
  for (ze_IQUEUEHEAD *p = kcp->snd_buf.next, *next; p != &kcp->snd_buf; p = next) {
    ze_IKCPSEG *seg = seg_of(p);
    next = p->next;
    if (sn == seg->sn) {
      drop_sent(kcp, seg);
      break;
    }
    // snd_buf is in ascending order, so once a larger number appears the wanted one is gone.
    if (diff(sn, seg->sn) < 0) break;
  }
}

// una is the next number the peer waits for, so everything below it has arrived, even if the
// single acknowledgements were lost.
void parse_una(ze_ikcpcb *kcp, IUINT32 una) {
  for (ze_IQUEUEHEAD *p = kcp->snd_buf.next, *next; p != &kcp->snd_buf; p = next) {
    ze_IKCPSEG *seg = seg_of(p);
    next = p->next;
    if (diff(una, seg->sn) <= 0) break;
    drop_sent(kcp, seg);
  }
}

// Segments older than the highest acknowledged one were overtaken. With 5 to 8 outstanding and 7
// and 8 acknowledged in one datagram, 5 and 6 each gain 2; ze_ikcp_flush resends early once the
// count reaches fastresend.
void parse_fastack(ze_ikcpcb *kcp, IUINT32 sn, IUINT32 acks) {
  if (diff(sn, kcp->snd_una) < 0 || diff(sn, kcp->snd_nxt) >= 0) return;
  for (ze_IQUEUEHEAD *p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
    ze_IKCPSEG *seg = seg_of(p);
    if (diff(sn, seg->sn) <= 0) break;
    seg->fastack += acks;
  }
}

void ack_push(ze_ikcpcb *kcp, IUINT32 sn, IUINT32 ts) {
  // A flood of segments between two flushes must not grow the list without end; what is
  // left out is covered by una or answered on the peer's resend.
  if (kcp->ackcount >= ze_IKCP_ACKLIST_MAX) return;
  const IUINT32 newsize = kcp->ackcount + 1;
  if (newsize > kcp->ackblock) {
    // Capacity doubles from 8, so growing stays rare. Each entry takes two words, the number and
    // the peer's timestamp, hence the factor 2 in the sizes.
    IUINT32 newblock = 8;
    while (newblock < newsize) newblock <<= 1;
    auto *acklist = static_cast<IUINT32 *>(kmalloc(newblock * sizeof(IUINT32) * 2));
    // Running out of memory here ends the process; there is no error path back to ze_ikcp_input.
    if (!acklist) abort();
    if (kcp->acklist) {
      memcpy(acklist, kcp->acklist, kcp->ackcount * sizeof(IUINT32) * 2);
      kfree(kcp->acklist);
    }
    kcp->acklist = acklist;
    kcp->ackblock = newblock;
  }
  kcp->acklist[kcp->ackcount * 2] = sn;
  kcp->acklist[kcp->ackcount * 2 + 1] = ts;
  kcp->ackcount++;
}

// Moves segments to rcv_queue while they continue the sequence and the queue has room. With
// rcv_nxt 4 and 4, 5, 7 buffered, 4 and 5 move and 7 waits for 6. Advancing rcv_nxt also advances
// the una sent to the peer.
void move_ready(ze_ikcpcb *kcp) {
  while (!qempty(&kcp->rcv_buf)) {
    ze_IKCPSEG *seg = seg_of(kcp->rcv_buf.next);
    if (seg->sn != kcp->rcv_nxt || kcp->nrcv_que >= kcp->rcv_wnd) break;
    qdel(&seg->node);
    kcp->nrcv_buf--;
    qadd_tail(&seg->node, &kcp->rcv_queue);
    kcp->nrcv_que++;
    kcp->rcv_nxt++;
  }
}

// Takes ownership of newseg: it is either linked in or freed, and the caller must not touch it
// afterwards.
void parse_data(ze_ikcpcb *kcp, ze_IKCPSEG *newseg) {
  const IUINT32 sn = newseg->sn;
  if (diff(sn, kcp->rcv_nxt + kcp->rcv_wnd) >= 0 || diff(sn, kcp->rcv_nxt) < 0) {
    seg_delete(newseg);
    return;
  }
  bool repeat = false;
  ze_IQUEUEHEAD *p;
  // Searches from the tail because new segments mostly belong there. With 3 and 5 buffered, 4
  // passes 5, stops at 3 and goes in after it; if nothing smaller is found, p is the list head and
  // the segment becomes first.
  for (p = kcp->rcv_buf.prev; p != &kcp->rcv_buf; p = p->prev) {
    const ze_IKCPSEG *seg = seg_of(p);
    if (seg->sn == sn) {
      repeat = true;
      break;
    }
    if (diff(sn, seg->sn) > 0) break;
  }
  if (repeat) {
    seg_delete(newseg);
  } else {
    qadd_after(&newseg->node, p);
    kcp->nrcv_buf++;
  }
  move_ready(kcp);
}

// After the receive queue shrank: hand over what became in order, and tell a peer that saw
// a closed window that it opened again.
void after_dequeue(ze_ikcpcb *kcp, bool was_full) {
  move_ready(kcp);
  if (was_full && kcp->nrcv_que < kcp->rcv_wnd) kcp->probe |= ze_IKCP_ASK_TELL;
}

}  // namespace

extern "C" {

// Must be set before the first engine is created: a block has to be freed by the partner of the
// function that allocated it. NULL for either falls back to malloc or free.
void ze_ikcp_allocator(void *(*new_malloc)(size_t), void (*new_free)(void *)) {
  g_malloc = new_malloc;
  g_free = new_free;
}

// Both ends must use the same conv, or ze_ikcp_input refuses the datagrams. user is only stored
// and handed to the callbacks. cwnd starts at 0 and is raised at the end of the first flush, so
// with congestion control on, that flush sends no data yet.
ze_ikcpcb *ze_ikcp_create(IUINT32 conv, void *user) {
  auto *kcp = static_cast<ze_ikcpcb *>(kmalloc(sizeof(ze_ikcpcb)));
  if (!kcp) return nullptr;
  memset(kcp, 0, sizeof(*kcp));
  kcp->conv = conv;
  kcp->user = user;
  kcp->snd_wnd = ze_IKCP_WND_SND;
  kcp->rcv_wnd = ze_IKCP_WND_RCV;
  kcp->rmt_wnd = ze_IKCP_WND_RCV;
  kcp->mtu = ze_IKCP_MTU_DEF;
  kcp->mss = kcp->mtu - ze_IKCP_OVERHEAD;
  kcp->buffer = static_cast<char *>(kmalloc((kcp->mtu + ze_IKCP_OVERHEAD) * 3));
  if (!kcp->buffer) {
    kfree(kcp);
    return nullptr;
  }
  qinit(&kcp->snd_queue);
  qinit(&kcp->rcv_queue);
  qinit(&kcp->snd_buf);
  qinit(&kcp->rcv_buf);
  kcp->rx_rto = ze_IKCP_RTO_DEF;
  kcp->rx_minrto = ze_IKCP_RTO_MIN;
  kcp->interval = ze_IKCP_INTERVAL;
  kcp->ts_flush = ze_IKCP_INTERVAL;
  kcp->ssthresh = ze_IKCP_THRESH_INIT;
  kcp->fastlimit = ze_IKCP_FASTACK_LIMIT;
  kcp->dead_link = ze_IKCP_DEADLINK;
  kcp->congstate = ze_CONGEST_SLOW_START;
  return kcp;
}

// Frees unsent and unread messages too. acklist is still NULL if no data ever arrived, so a free
// function given to ze_ikcp_allocator has to accept NULL.
void ze_ikcp_release(ze_ikcpcb *kcp) {
  if (!kcp) return;
  free_queue(&kcp->snd_buf);
  free_queue(&kcp->rcv_buf);
  free_queue(&kcp->snd_queue);
  free_queue(&kcp->rcv_queue);
  kfree(kcp->buffer);
  kfree(kcp->acklist);
  kfree(kcp);
}

void ze_ikcp_setoutput(ze_ikcpcb *kcp,
                       int (*out)(const char *buf, int len, ze_ikcpcb *kcp, void *user)) {
  if (kcp) kcp->output = out;
}

// Size of the next complete message, or -1 if there is none. A length of 0 is a valid, empty
// message.
int ze_ikcp_peeksize(const ze_ikcpcb *kcp) {
  if (!kcp || qempty(&kcp->rcv_queue)) return -1;
  const ze_IKCPSEG *seg = seg_of(kcp->rcv_queue.next);
  if (seg->frg == 0) return static_cast<int>(seg->len);
  // frg counts the fragments still to follow, so a first segment with frg 2 needs 3 segments in
  // the queue.
  if (kcp->nrcv_que < seg->frg + 1) return -1;
  long length = 0;
  for (const ze_IQUEUEHEAD *p = kcp->rcv_queue.next; p != &kcp->rcv_queue; p = p->next) {
    seg = seg_of(p);
    length += seg->len;
    if (seg->frg == 0) break;
  }
  return static_cast<int>(length);
}

// Copies the next message and returns its length. A negative len peeks: up to -len bytes are
// copied and the message stays queued. Errors are -1 for an empty queue, -2 for an incomplete
// message and -3 for a buffer too small, and none of them removes anything.
int ze_ikcp_recv(ze_ikcpcb *kcp, char *buffer, int len, int *encrypted) {
  if (!kcp || qempty(&kcp->rcv_queue)) return -1;
  const bool ispeek = len < 0;
  if (ispeek) len = -len;
  const int peeksize = ze_ikcp_peeksize(kcp);
  if (peeksize < 0) return -2;
  if (peeksize > len) return -3;
  // Read before segments leave, so that after_dequeue can tell whether the window had been closed.
  const bool was_full = kcp->nrcv_que >= kcp->rcv_wnd;
  int total = 0;
  for (ze_IQUEUEHEAD *p = kcp->rcv_queue.next, *next; p != &kcp->rcv_queue; p = next) {
    ze_IKCPSEG *seg = seg_of(p);
    next = p->next;
    if (buffer && seg->len) {
      memcpy(buffer, seg->data, seg->len);
      buffer += seg->len;
    }
    total += static_cast<int>(seg->len);
    const IUINT32 fragment = seg->frg;
    kcp->stat.deli_pkts++;
    kcp->stat.deli_bytes += seg->len;
    // The caller ends up with the mark of the last fragment, as each one overwrites the previous.
    if (encrypted) *encrypted = seg->encrypted;
    if (kcp->logmask & ze_IKCP_LOG_RECV)
      ze_ikcp_log(kcp, ze_IKCP_LOG_RECV, "recv sn=%lu", (unsigned long)seg->sn);
    if (!ispeek) {
      qdel(&seg->node);
      seg_delete(seg);
      kcp->nrcv_que--;
    }
    if (fragment == 0) break;
  }
  if (!ispeek) after_dequeue(kcp, was_full);
  return total;
}

// Drops the next complete message without copying it and returns its size, or -1 if there is none.
// The window reopens just as after ze_ikcp_recv.
int ze_ikcp_discard(ze_ikcpcb *kcp) {
  const int size = ze_ikcp_peeksize(kcp);
  if (size < 0) return -1;
  const bool was_full = kcp->nrcv_que >= kcp->rcv_wnd;
  while (!qempty(&kcp->rcv_queue)) {
    ze_IKCPSEG *seg = seg_of(kcp->rcv_queue.next);
    const IUINT32 fragment = seg->frg;
    qdel(&seg->node);
    seg_delete(seg);
    kcp->nrcv_que--;
    if (fragment == 0) break;
  }
  after_dequeue(kcp, was_full);
  return size;
}

// Queues a message; nothing is sent before a flush. With an mss of 1000, 2500 bytes become (2500 +
// 999) / 1000 = 3 segments of 1000, 1000 and 500 bytes with frg 2, 1 and 0. An empty message still
// takes one segment.
int ze_ikcp_send(ze_ikcpcb *kcp, const char *buffer, int len, int encrypted) {
  if (!kcp || len < 0 || (len > 0 && !buffer)) return -1;
  if (kcp->stream && !qempty(&kcp->snd_queue)) {
    ze_IKCPSEG *old = seg_of(kcp->snd_queue.prev);
    // In stream mode the last unsent segment is filled up first. It is replaced by a larger copy,
    // as its block has no spare room, so the number of queued segments stays the same.
    if (old->len < kcp->mss) {
      const int capacity = static_cast<int>(kcp->mss - old->len);
      const int extend = len < capacity ? len : capacity;
      ze_IKCPSEG *seg = seg_new(static_cast<int>(old->len) + extend);
      if (!seg) return -2;
      qadd_tail(&seg->node, &kcp->snd_queue);
      memcpy(seg->data, old->data, old->len);
      if (extend) memcpy(seg->data + old->len, buffer, static_cast<size_t>(extend));
      seg->len = old->len + static_cast<IUINT32>(extend);
      seg->frg = 0;
      seg->retrans = 0;
      seg->encrypted = encrypted != 0;
      kcp->nsnd_bytes += static_cast<IUINT32>(extend);
      kcp->stat.input_bytes += static_cast<IUINT32>(extend);
      qdel(&old->node);
      seg_delete(old);
      len -= extend;
      buffer += extend;
      if (len == 0) return 0;
    }
  }
  const int count = len <= static_cast<int>(kcp->mss)
                        ? 1
                        : static_cast<int>((static_cast<IUINT32>(len) + kcp->mss - 1) / kcp->mss);
  // A message must fit the smallest receive window a peer can have, or it could never be put
  // together there.
  if (count >= ze_IKCP_WND_RCV) return -ze_IKCP_ERR_TO_LONG;
  // A limit of 0 means unlimited. The counters include sent but unacknowledged segments, so room
  // returns with acknowledgements and not with sending.
  if ((kcp->nsnd_pkts_max && kcp->nsnd_pkts + static_cast<IUINT32>(count) > kcp->nsnd_pkts_max) ||
      (kcp->nsnd_bytes_max && kcp->nsnd_bytes + static_cast<IUINT32>(len) > kcp->nsnd_bytes_max))
    return -ze_IKCP_ERR_QUEUE_FULL;
  kcp->nsnd_pkts += static_cast<IUINT32>(count);
  kcp->stat.input_pkts += static_cast<IUINT32>(count);
  kcp->nsnd_bytes += static_cast<IUINT32>(len);
  kcp->stat.input_bytes += static_cast<IUINT32>(len);
  for (int i = 0; i < count; i++) {
    const int size = len > static_cast<int>(kcp->mss) ? static_cast<int>(kcp->mss) : len;
    ze_IKCPSEG *seg = seg_new(size);
    if (!seg) return -2;
    if (buffer && size > 0) memcpy(seg->data, buffer, static_cast<size_t>(size));
    seg->len = static_cast<IUINT32>(size);
    // Stream mode has no message borders: each segment is complete by itself and can be delivered
    // at once.
    seg->frg = kcp->stream ? 0 : static_cast<IUINT32>(count - i - 1);
    seg->retrans = 0;
    seg->encrypted = encrypted != 0;
    seg->transinfo_res = 0;
    qadd_tail(&seg->node, &kcp->snd_queue);
    kcp->nsnd_que++;
    if (buffer) buffer += size;
    len -= size;
  }
  return 0;
}

// Takes one datagram, which may hold several segments back to back. Each header is checked before
// it changes anything, but an error further on leaves the effects of the earlier segments in
// place. Congestion control runs once at the end, over the whole datagram.
int ze_ikcp_input(ze_ikcpcb *kcp, const char *data, long size) {
  if (!kcp || !data || size < ze_IKCP_OVERHEAD) return -1;
  if (kcp->logmask & ze_IKCP_LOG_INPUT)
    ze_ikcp_log(kcp, ze_IKCP_LOG_INPUT, "[RI] %d bytes", static_cast<int>(size));
  const IUINT32 prev_una = kcp->snd_una;
  IUINT32 maxack = 0;
  bool flag = false;
  IUINT32 acks = 0;
  while (size >= ze_IKCP_OVERHEAD) {
    const auto b2 = static_cast<uint8_t>(data[2]);
    const IUINT32 conv = get32(data + 4);
    const IUINT32 cmd = static_cast<uint8_t>(data[8]);
    const IUINT32 frg = static_cast<uint8_t>(data[9]);
    const IUINT32 wnd = get16(data + 10);
    const IUINT32 ts = get32(data + 12);
    const IUINT32 sn = get32(data + 16);
    const IUINT32 una = get32(data + 20);
    const IUINT32 len = get32(data + 24);
    data += ze_IKCP_OVERHEAD;
    size -= ze_IKCP_OVERHEAD;
    if (conv != kcp->conv) return -1;
    // The top bit is tested first because the length would turn negative where long has 32 bits.
    if ((len & 0x80000000u) || static_cast<long>(len) > size) return -2;
    if (cmd < ze_IKCP_CMD_PUSH || cmd > ze_IKCP_CMD_WINS) return -3;
    // Only pushes carry data, and a message of more fragments than the receive window can
    // never be put together: it would hold the queue for good.
    if (cmd != ze_IKCP_CMD_PUSH && len != 0) return -2;
    if (cmd == ze_IKCP_CMD_PUSH && (len > ze_IKCP_RX_SEG_MAX || frg >= kcp->rcv_wnd)) return -3;
    // The peer cannot have received what was never sent: such a una would drop unacknowledged
    // messages without anyone noticing.
    if (diff(una, kcp->snd_nxt) > 0) return -3;

    // Every segment, whatever its command, carries the sender's window and una, so both are
    // handled before the command.
    kcp->rmt_wnd = wnd;
    parse_una(kcp, una);
    shrink_buf(kcp);

    if (cmd == ze_IKCP_CMD_ACK) {
      acks++;
      // ts is this side's own send time, echoed by the peer. current is the time of the last
      // ze_ikcp_update, so the sample is only as fine as the update calls; a time ahead of it
      // gives no sample.
      if (diff(kcp->current, ts) >= 0) update_ack(kcp, diff(kcp->current, ts));
      parse_ack(kcp, sn);
      shrink_buf(kcp);
      if (!flag || diff(sn, maxack) > 0) maxack = sn;
      flag = true;
      if (kcp->logmask & ze_IKCP_LOG_IN_ACK)
        ze_ikcp_log(kcp, ze_IKCP_LOG_IN_ACK, "input ack: sn=%lu rtt=%ld rto=%ld cwnd=%u",
                    (unsigned long)sn, (long)diff(kcp->current, ts), (long)kcp->rx_rto, kcp->cwnd);
    } else if (cmd == ze_IKCP_CMD_PUSH) {
      kcp->stat.recv_pkts++;
      kcp->stat.recv_bytes += len;
      if (b2 & kRetransBit) kcp->stat.recv_retx_pkts++;
      if (kcp->logmask & ze_IKCP_LOG_IN_DATA)
        ze_ikcp_log(kcp, ze_IKCP_LOG_IN_DATA, "input psh: sn=%lu ts=%lu", (unsigned long)sn,
                    (unsigned long)ts);
      // Numbers below the window's upper edge are acknowledged even when already received, since
      // the earlier acknowledgement may have been lost; without this the peer would keep
      // resending. Only numbers from rcv_nxt on are stored, and those past the window get no
      // answer.
      if (diff(sn, kcp->rcv_nxt + kcp->rcv_wnd) < 0) {
        ack_push(kcp, sn, ts);
        if (diff(sn, kcp->rcv_nxt) >= 0) {
          ze_IKCPSEG *seg = seg_new(static_cast<int>(len));
          if (!seg) return -2;
          seg->conv = conv;
          seg->cmd = cmd;
          seg->frg = frg;
          seg->wnd = wnd;
          seg->ts = ts;
          seg->sn = sn;
          seg->una = una;
          seg->len = len;
          seg->resendts = seg->fastresendts = seg->rto = seg->fastack = seg->xmit = 0;
          seg->retrans = (b2 & kRetransBit) != 0;
          seg->encrypted = (b2 & kEncryptBit) != 0;
          seg->transinfo_res = 0;
          if (len) memcpy(seg->data, data, len);
          parse_data(kcp, seg);
        }
      }
    } else if (cmd == ze_IKCP_CMD_WASK) {
      // The answer is left to the next flush, which sends the current window.
      kcp->probe |= ze_IKCP_ASK_TELL;
      if (kcp->logmask & ze_IKCP_LOG_IN_PROBE)
        ze_ikcp_log(kcp, ze_IKCP_LOG_IN_PROBE, "input probe");
    } else {
      if (kcp->logmask & ze_IKCP_LOG_IN_WINS)
        ze_ikcp_log(kcp, ze_IKCP_LOG_IN_WINS, "input wins: %lu", (unsigned long)wnd);
    }
    data += len;
    size -= static_cast<long>(len);
  }
  // una alone can advance snd_una, for instance on a data segment; the window then still grows by
  // one.
  if (acks == 0) acks = 1;
  if (flag) parse_fastack(kcp, maxack, acks);

  if (kcp->congstate == ze_CONGEST_RECOVERY) {
    // recover_point is the snd_nxt at the time of the fast resend. Until all sent before it is
    // acknowledged the window keeps growing with the acknowledgements, then it drops to ssthresh.
    if (diff(kcp->snd_una, kcp->recover_point) < 0) {
      kcp->cwnd += acks;
    } else {
      kcp->cwnd = kcp->ssthresh;
      kcp->incr = 0;
      kcp->congstate = ze_CONGEST_AVOID;
    }
  } else if (diff(kcp->snd_una, prev_una) > 0) {
    if (kcp->cwnd < kcp->ssthresh) {
      kcp->cwnd += acks;
      kcp->congstate = ze_CONGEST_SLOW_START;
    } else {
      // Past ssthresh the window grows by about one segment per window acknowledged. With cwnd 10
      // and incr 8, 4 acknowledgements make incr 12, so cwnd becomes 11 and incr 1.
      kcp->incr += acks;
      if (kcp->incr >= kcp->cwnd) {
        kcp->cwnd++;
        kcp->incr = kcp->incr >= kcp->cwnd ? kcp->incr - kcp->cwnd : 0;
      }
      kcp->congstate = ze_CONGEST_AVOID;
    }
  }
  if (kcp->cwnd > kcp->rmt_wnd) kcp->cwnd = kcp->rmt_wnd;
  return 0;
}

// Sends what is due in a fixed order: acknowledgements, window probes, then data, packed together
// into datagrams of at most mtu bytes where they fit. Does nothing before the first
// ze_ikcp_update, as there is no valid time until then.
void ze_ikcp_flush(ze_ikcpcb *kcp) {
  if (!kcp || !kcp->updated) return;
  const IUINT32 current = kcp->current;
  char *buffer = kcp->buffer;
  char *ptr = buffer;
  // Sends the collected bytes when the next piece would exceed the mtu. Must be called before each
  // encode_seg, which does no bounds check.
  const auto room = [&](IUINT32 need) {
    if (static_cast<IUINT32>(ptr - buffer) + need > kcp->mtu) {
      output(kcp, buffer, static_cast<int>(ptr - buffer));
      ptr = buffer;
    }
  };

  ze_IKCPSEG seg;
  memset(&seg, 0, sizeof(seg));
  seg.conv = kcp->conv;
  seg.cmd = ze_IKCP_CMD_ACK;
  seg.wnd = wnd_unused(kcp);
  seg.una = kcp->rcv_nxt;

  for (IUINT32 i = 0; i < kcp->ackcount; i++) {
    room(ze_IKCP_OVERHEAD);
    seg.sn = kcp->acklist[i * 2];
    seg.ts = kcp->acklist[i * 2 + 1];
    ptr = encode_seg(kcp, ptr, &seg);
  }
  // Each acknowledgement is sent once; if it is lost, a later una or the answer to the peer's
  // resend makes up for it.
  kcp->ackcount = 0;

  // With the peer's window closed no data flows, and a lost window update would stall the
  // connection for good. So the peer is asked again and again, with the wait growing by half each
  // time up to ze_IKCP_PROBE_LIMIT. The first pass only starts the timer.
  if (kcp->rmt_wnd == 0) {
    if (kcp->probe_wait == 0) {
      kcp->probe_wait = ze_IKCP_PROBE_INIT;
      kcp->ts_probe = current + kcp->probe_wait;
    } else if (diff(current, kcp->ts_probe) >= 0) {
      if (kcp->probe_wait < ze_IKCP_PROBE_INIT) kcp->probe_wait = ze_IKCP_PROBE_INIT;
      kcp->probe_wait += kcp->probe_wait / 2;
      if (kcp->probe_wait > ze_IKCP_PROBE_LIMIT) kcp->probe_wait = ze_IKCP_PROBE_LIMIT;
      kcp->ts_probe = current + kcp->probe_wait;
      kcp->probe |= ze_IKCP_ASK_SEND;
    }
  } else {
    kcp->ts_probe = 0;
    kcp->probe_wait = 0;
  }
  if (kcp->probe & ze_IKCP_ASK_SEND) {
    seg.cmd = ze_IKCP_CMD_WASK;
    room(ze_IKCP_OVERHEAD);
    ptr = encode_seg(kcp, ptr, &seg);
  }
  if (kcp->probe & ze_IKCP_ASK_TELL) {
    seg.cmd = ze_IKCP_CMD_WINS;
    room(ze_IKCP_OVERHEAD);
    ptr = encode_seg(kcp, ptr, &seg);
  }
  kcp->probe = 0;

  // The least of the local, remote and congestion windows applies; a nonzero nocwnd leaves the
  // last one out.
  IUINT32 cwnd = umin(kcp->snd_wnd, kcp->rmt_wnd);
  if (!kcp->nocwnd) cwnd = umin(kcp->cwnd, cwnd);

  // With snd_una 100 and a window of 4, the numbers 100 to 103 may be out. Numbers are assigned
  // only here, which keeps snd_buf in ascending order.
  while (diff(kcp->snd_nxt, kcp->snd_una + cwnd) < 0 && !qempty(&kcp->snd_queue)) {
    ze_IKCPSEG *newseg = seg_of(kcp->snd_queue.next);
    qdel(&newseg->node);
    qadd_tail(&newseg->node, &kcp->snd_buf);
    kcp->nsnd_que--;
    kcp->nsnd_buf++;
    newseg->conv = kcp->conv;
    newseg->cmd = ze_IKCP_CMD_PUSH;
    newseg->wnd = seg.wnd;
    newseg->ts = current;
    newseg->sn = kcp->snd_nxt++;
    newseg->una = kcp->rcv_nxt;
    newseg->resendts = current;
    newseg->fastresendts = current + 2 * static_cast<IUINT32>(kcp->rx_srtt);
    newseg->rto = static_cast<IUINT32>(kcp->rx_rto);
    newseg->fastack = 0;
    newseg->xmit = 0;
  }

  // Without fast resend the threshold is a count that is not reached in practice.
  const IUINT32 resent = kcp->fastresend > 0 ? static_cast<IUINT32>(kcp->fastresend) : 0xFFFFFFFFu;
  // Without nodelay the first timeout gets an eighth more: at rx_rto 200 the segment is resent
  // after 225 ms.
  const IUINT32 rtomin = kcp->nodelay == 0 ? static_cast<IUINT32>(kcp->rx_rto) >> 3 : 0;
  bool lost = false, change = false;

  for (ze_IQUEUEHEAD *p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
    ze_IKCPSEG *segment = seg_of(p);
    bool needsend = false;
    if (segment->xmit == 0) {
      needsend = true;
      segment->xmit++;
      segment->rto = static_cast<IUINT32>(kcp->rx_rto);
      segment->resendts = current + segment->rto + rtomin;
      segment->fastresendts = current + 2 * static_cast<IUINT32>(kcp->rx_srtt);
    } else if (diff(current, segment->resendts) >= 0) {
      // The timeout passed without an acknowledgement, so the next wait is made longer. From a
      // timeout of 200, with rx_rto also 200, nodelay 0 gives 400, and 1 or higher gives 300;
      // above 1 the step depends on rx_rto and not on the segment's own timeout.
      needsend = true;
      segment->xmit++;
      kcp->xmit++;
      if (kcp->nodelay == 0)
        segment->rto += umax(segment->rto, static_cast<IUINT32>(kcp->rx_rto));
      else if (kcp->nodelay == 1)
        segment->rto += segment->rto / 2;
      else
        segment->rto += static_cast<IUINT32>(kcp->rx_rto) / 2;
      segment->resendts = current + segment->rto;
      segment->fastresendts = current + 2 * static_cast<IUINT32>(kcp->rx_srtt);
      kcp->stat.send_retx_pkts++;
      lost = true;
    } else if (segment->fastack >= resent &&
               (kcp->fastlimit <= 0 || segment->xmit <= static_cast<IUINT32>(kcp->fastlimit)) &&
               !kcp->nocwnd && diff(current, segment->fastresendts) >= 0) {
      // Overtaken often enough to be taken as lost before its timeout. It has to be two smoothed
      // round trips since the last send, so that one gap does not cause several resends, and
      // fastlimit bounds how often a segment qualifies. The timeout is not lengthened here.
      needsend = true;
      segment->xmit++;
      segment->fastack = 0;
      segment->resendts = current + segment->rto;
      segment->fastresendts = current + 2 * static_cast<IUINT32>(kcp->rx_srtt);
      kcp->stat.send_retx_pkts++;
      change = true;
    }
    if (!needsend) continue;
    kcp->inflight++;
    kcp->stat.send_pkts++;
    kcp->stat.send_bytes += segment->len;
    // Time, window and una are refreshed on every send, so a resent segment carries current
    // values.
    segment->ts = current;
    segment->wnd = seg.wnd;
    segment->una = kcp->rcv_nxt;
    segment->retrans = segment->xmit > 1;
    room(ze_IKCP_OVERHEAD + segment->len);
    ptr = encode_seg(kcp, ptr, segment);
    if (segment->len) {
      memcpy(ptr, segment->data, segment->len);
      ptr += segment->len;
    }
    // Only marks the link as dead: the segment is still resent, and the owner has to look at state
    // itself.
    if (segment->xmit >= kcp->dead_link) kcp->state = 0xFFFFFFFFu;
  }

  if (ptr > buffer) output(kcp, buffer, static_cast<int>(ptr - buffer));

  if (change) {
    kcp->congstate = ze_CONGEST_RECOVERY;
    // Recovery ends in ze_ikcp_input once everything sent up to now is acknowledged.
    kcp->recover_point = kcp->snd_nxt;
    kcp->ssthresh =
        ubound(ze_IKCP_THRESH_MIN, umax(kcp->inflight / 2, kcp->cwnd / 2), ze_IKCP_THRESH_MAX);
    kcp->cwnd = kcp->ssthresh + resent;
    kcp->incr = 0;
  }
  // Comes after the fast-resend case on purpose: if both happened in one flush, the timeout is the
  // stronger sign and its smaller window wins.
  if (lost) {
    kcp->congstate = ze_CONGEST_SLOW_START;
    kcp->ssthresh = ubound(ze_IKCP_THRESH_MIN, cwnd / 2, ze_IKCP_THRESH_MAX);
    kcp->cwnd = ze_IKCP_CWND_MIN;
    kcp->incr = 0;
  } else if (kcp->cwnd < ze_IKCP_CWND_MIN) {
    // A closed remote window pulls cwnd down to 0 in ze_ikcp_input; without this floor it would
    // stay there, since it only grows on acknowledgements.
    kcp->cwnd = ze_IKCP_CWND_MIN;
    kcp->incr = 0;
  }
}

// Sets the engine's clock and flushes when the interval has passed. current is in milliseconds and
// may wrap. The first call flushes at once.
void ze_ikcp_update(ze_ikcpcb *kcp, IUINT32 current) {
  if (!kcp) return;
  kcp->current = current;
  if (!kcp->updated) {
    kcp->updated = 1;
    kcp->ts_flush = current;
  }
  IINT32 slap = diff(current, kcp->ts_flush);
  // A jump of 10 seconds or more either way is taken as a clock change, and the schedule restarts
  // from now.
  if (slap >= 10000 || slap < -10000) {
    kcp->ts_flush = current;
    slap = 0;
  }
  if (slap >= 0) {
    kcp->ts_flush += kcp->interval;
    // Missed intervals are skipped and not made up. With interval 10 and ts_flush 1000, a call at
    // 1003 plans 1010; a call at 1025 would find 1010 already past and plans 1035.
    if (diff(current, kcp->ts_flush) >= 0) kcp->ts_flush = current + kcp->interval;
    ze_ikcp_flush(kcp);
  }
}

// Tells when ze_ikcp_update should next be called: at the next flush or the earliest resend,
// whichever is first, but at most one interval ahead. It changes nothing.
IUINT32 ze_ikcp_check(const ze_ikcpcb *kcp, IUINT32 current) {
  if (!kcp || !kcp->updated) return current;
  IUINT32 ts_flush = kcp->ts_flush;
  if (diff(current, ts_flush) >= 10000 || diff(current, ts_flush) < -10000) ts_flush = current;
  if (diff(current, ts_flush) >= 0) return current;
  IINT32 tm_flush = diff(ts_flush, current), tm_packet = 0x7fffffff;
  for (const ze_IQUEUEHEAD *p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
    const IINT32 d = diff(seg_of(p)->resendts, current);
    if (d <= 0) return current;
    if (d < tm_packet) tm_packet = d;
  }
  IUINT32 minimal = static_cast<IUINT32>(tm_packet < tm_flush ? tm_packet : tm_flush);
  if (minimal >= kcp->interval) minimal = kcp->interval;
  return current + minimal;
}

int ze_ikcp_setmtu(ze_ikcpcb *kcp, int mtu) {
  if (!kcp || mtu < 50 || mtu < ze_IKCP_OVERHEAD) return -1;
  // Allocated before anything changes, so on -2 the old mtu and buffer remain in use. Must not be
  // called from the output callback, because ze_ikcp_flush goes on writing to the buffer freed
  // here.
  auto *buffer = static_cast<char *>(kmalloc((static_cast<size_t>(mtu) + ze_IKCP_OVERHEAD) * 3));
  if (!buffer) return -2;
  kcp->mtu = static_cast<IUINT32>(mtu);
  kcp->mss = kcp->mtu - ze_IKCP_OVERHEAD;
  kfree(kcp->buffer);
  kcp->buffer = buffer;
  return 0;
}

// Values outside 10 to 5000 ms are moved to the nearer limit, so 3 becomes 10.
int ze_ikcp_interval(ze_ikcpcb *kcp, int interval) {
  if (!kcp) return -1;
  if (interval > 5000) interval = 5000;
  if (interval < 10) interval = 10;
  kcp->interval = static_cast<IUINT32>(interval);
  return 0;
}

// A negative argument leaves that setting as it is. nodelay also selects the lower bound of the
// resend timeout and the way it grows.
int ze_ikcp_nodelay(ze_ikcpcb *kcp, int nodelay, int interval, int resend, int nc) {
  if (!kcp) return -1;
  if (nodelay >= 0) {
    kcp->nodelay = static_cast<IUINT32>(nodelay);
    kcp->rx_minrto = nodelay ? ze_IKCP_RTO_NDL : ze_IKCP_RTO_MIN;
  }
  if (interval >= 0) ze_ikcp_interval(kcp, interval);
  if (resend >= 0) kcp->fastresend = resend;
  if (nc >= 0) kcp->nocwnd = nc;
  return 0;
}

int ze_ikcp_wndsize(ze_ikcpcb *kcp, int sndwnd, int rcvwnd) {
  if (!kcp) return 0;
  if (sndwnd > 0) kcp->snd_wnd = static_cast<IUINT32>(sndwnd);
  // The receive window cannot go below ze_IKCP_WND_RCV: ze_ikcp_send on the other side allows
  // messages of up to one fragment less than that, and they must fit.
  if (rcvwnd > 0) kcp->rcv_wnd = umax(static_cast<IUINT32>(rcvwnd), ze_IKCP_WND_RCV);
  return 0;
}

// Segments not yet acknowledged, both queued and sent.
int ze_ikcp_waitsnd(const ze_ikcpcb *kcp) {
  return kcp ? static_cast<int>(kcp->nsnd_buf + kcp->nsnd_que) : 0;
}

// Tells a sender stopped by ze_IKCP_ERR_QUEUE_FULL when to go on: only below half of each limit,
// so that it does not flip between blocked and free. With a packet limit of 100, 49 outstanding
// give 1 and 50 give 0.
int ze_ikcp_can_release_block(const ze_ikcpcb *kcp) {
  if (!kcp) return 1;
  if (kcp->nsnd_pkts_max && kcp->nsnd_pkts >= kcp->nsnd_pkts_max / 2) return 0;
  if (kcp->nsnd_bytes_max && kcp->nsnd_bytes >= kcp->nsnd_bytes_max / 2) return 0;
  return 1;
}

void ze_ikcp_stat_reset(ze_ikcpcb *kcp) {
  if (kcp) memset(&kcp->stat, 0, sizeof(kcp->stat));
}

void ze_ikcp_log(ze_ikcpcb *kcp, int mask, const char *fmt, ...) {
  if (!kcp || !(mask & kcp->logmask) || !kcp->writelog) return;
  // Longer messages are cut to 1023 characters.
  char buffer[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buffer, sizeof(buffer), fmt, ap);
  va_end(ap);
  kcp->writelog(buffer, kcp, kcp->user);
}

}  // extern "C"
