/* Attached descriptors: attach, reads into packets, queued writes, events and close. */
#include "kernel/iofd.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kernel/mpq_internal.h"
#include "kosu_log.h"
#include "kosu_mm.h"
#include "kosu_time.h"

namespace {

// Rounds up to a multiple of 8: 13 gives 20 & ~7 = 16, while 16 stays 16.
constexpr size_t round8(size_t n) { return (n + 7) & ~size_t{7}; }
constexpr size_t kCompactRoom = 1024;
constexpr size_t kCompactSmallRest = 96;
constexpr kosu_timer_t kNoTimer = -1;
/* Internal: detached by kosu_mpq_del_fd, every later callback step stops. */
constexpr uint32_t kDetached = 0x80000000u;

/* The SDK log's level names, indexed by level. */
constexpr const char *kLevelNames[] = {"def", "emg", "alt", "crt", "err",
                                       "wrn", "ntc", "inf", "dbg"};

struct attach_params {
  kosu_fd_t fd;
  int not_ready_timeo;
  size_t max_pkt_size;
  size_t extra_bytes;
  uint32_t flags;
  kosu_fd_read_t read_f;
  kosu_fd_write_t write_f;
  kosu_check_packet_t chk_pkt_f;
  iofd_post_process_t post_f;
  iofd_data_t data_f;
  kosu_fd_data_t data4_f;
  kosu_fd_event_t event_f;
  uintptr_t argc;
  uintptr_t *argv;
};

// A user callback may close or detach the descriptor, so the read path asks this again after each
// one and stops when it holds.
inline bool gone(const struct iofd *f) { return iofd_closed(f) || (f->flags & kDetached); }

// Must match the size attach allocated, since the extra area is found at r_head plus this value.
// max_pkt_size holds the rounded limit: a framed limit of 100 is stored as 104 and gives 208 in
// both places.
inline size_t read_buf_size(const struct iofd *f) {
  return f->chk_pkt_f ? 2 * f->max_pkt_size : f->max_pkt_size;
}

// Measures from the first stored byte, not from w_data, so the result stays the same while a node
// is partly sent and total_len drops by exactly what was added.
inline size_t node_len(struct w_buffer_node *n) {
  return static_cast<size_t>(n->w_tail - reinterpret_cast<uint8_t *>(n + 1));
}

void reset_frame(struct mp_queue *q) {
  kosu_ts_t now = kosu_tick_now();
  mpq_reset_task_frame(q, &now);
}

// The two wrappers around attach each fill one callback pointer and refuse null, so exactly one is
// set here. extra is null when no extra area was asked for.
void deliver(struct mp_queue *q, struct iofd *f, uint8_t *data, size_t len, void *extra) {
  if (f->data_f)
    f->data_f(data, len, f->argc, f->argv, static_cast<const kosu_sk_addr_t *>(extra));
  else
    f->data4_f(data, len, f->argc, f->argv);
  reset_frame(q);
}

void kill_not_ready_timer(struct iofd *f) {
  if (!KOSU_ID_VALID(f->timer)) return;
  kosu_timer_t t = f->timer;
  f->timer = kNoTimer;
  /* Fails harmlessly during queue teardown; the timer goes with the queue. */
  kosu_mpq_kill_timer(t);
}

void iofd_dtor(struct file_obj *obj) {
  auto *f = reinterpret_cast<struct iofd *>(obj);
  struct w_buffer_node *n = f->w_q.head;
  while (n) {
    struct w_buffer_node *next = n->next;
    kosu_free(n);
    n = next;
  }
  f->w_q.head = f->w_q.tail = nullptr;
  f->w_q.count = f->w_q.total_len = 0;
  if (f->sk_state && f->sk_state_free) f->sk_state_free(f->sk_state);
  f->sk_state = nullptr;
}

// The timer carries a bare pointer without a reference, which works because __q_del_f kills the
// timer before giving up the record. The hold taken here keeps the record across the event
// callback and the close.
void not_ready_timeout(kosu_timer_t timer, const kosu_ts_t *, uintptr_t, uintptr_t *argv) {
  auto *f = reinterpret_cast<struct iofd *>(argv[0]);
  fhold(&f->fobj);
  if (!gone(f) && (f->flags & IOFD_F_NOT_READY)) f_event_and_close(mpq_this_q(), f, -ETIMEDOUT);
  /* Closing kills it already; a new timer made by the event callback has another id. */
  if (f->timer == timer) kill_not_ready_timer(f);
  iofd_put(f);
}

// Checks the parameters, builds the record in one block, enters it in the descriptor table,
// registers it for events and links it to the queue last, so a failed registration has no list
// entry to undo.
int attach(struct mp_queue *q, const attach_params &p) {
  if (mpq_flags(q) & KOSU_MPQ_F_EVENT) return -EPERM;
  if ((!p.data_f && !p.data4_f) || p.extra_bytes > IOFD_EXTRA_MAX ||
      p.max_pkt_size > KOSU_FD_MAX_PKT_SIZE ||
      (p.chk_pkt_f && p.max_pkt_size < KOSU_FD_MIN_FRAMED_PKT_SIZE))
    return -EINVAL;
  /* A reader without room would see endless zero-length reads. */
  if (p.read_f && p.max_pkt_size == 0) return -EINVAL;
  if (p.argc > KOSU_FD_MAX_ARGS) return -E2BIG;
  if (p.fd >= 0) {
    struct file_obj *o = fget(p.fd);
    if (o) {
      fput(o);
      return -EEXIST;
    }
  }

  size_t max = round8(p.max_pkt_size);
  size_t buf_size = p.chk_pkt_f ? 2 * max : max;
  size_t hdr = round8(sizeof(struct iofd));
  /* The read buffer and the extra area past it stay 8-aligned whatever the word size. */
  size_t args = round8(p.argc * sizeof(uintptr_t));
  // The block holds the header, the argument words, the read buffer and the extra area, in that
  // order. With a framed limit of 100 and three 8-byte words, that is 24 bytes of words and 2 *
  // 104 = 208 bytes of buffer.
  auto *f = static_cast<struct iofd *>(kosu_calloc(1, hdr + args + buf_size + p.extra_bytes));
  f->fobj.fd = p.fd;
  f->fobj.usage = 1;
  f->fobj.mpq_fd = 1;
  f->fobj.dtor = iofd_dtor;
  INIT_LIST_HEAD(&f->node);
  // The internal bit is stripped from the caller's flags; with it set, the new record would count
  // as gone from the start.
  f->flags = p.flags & ~kDetached;
  f->q = q->qid;
  f->timer = kNoTimer;
  f->max_pkt_size = max;
  f->argc = p.argc;
  f->argv = reinterpret_cast<uintptr_t *>(reinterpret_cast<uint8_t *>(f) + hdr);
  if (p.argc) memcpy(f->argv, p.argv, p.argc * sizeof(uintptr_t));
  f->r_head = f->r_data = f->r_tail = reinterpret_cast<uint8_t *>(f->argv) + args;
  f->r_extra_size = p.extra_bytes;
  // The PLAIN values are markers, replaced here by real functions so that later code can call the
  // pointers directly. A null read_f stays null and means no read events are requested.
  f->read_f = p.read_f == KOSU_FD_READ_PLAIN ? iofd_plain_read : p.read_f;
  f->write_f = p.write_f == KOSU_FD_WRITE_PLAIN ? iofd_plain_write : p.write_f;
  f->chk_pkt_f = p.chk_pkt_f;
  f->post_f = p.post_f;
  f->data_f = p.data_f;
  f->data4_f = p.data4_f;
  f->event_f = p.event_f;

  bool created = false;
  if (p.fd < 0) {
    // A negative fd selects the creator path: argv then carries two words past argc, the creator
    // and the function that later releases the descriptor. argc does not count them, so they are
    // not among the words copied for the callbacks.
    auto creator = reinterpret_cast<iofd_creator_t>(p.argv[p.argc]);
    f->put_fd_f = reinterpret_cast<iofd_put_fd_t>(p.argv[p.argc + 1]);
    kosu_fd_t fd = -1;
    int r = creator ? creator(&fd, f) : -EINVAL;
    if (r < 0 || fd < 0) {
      kosu_free(f);
      return r;
    }
    f->fobj.fd = fd;
    created = true;
  }

  kosu_fd_t fd = f->fobj.fd;
  make_fd_nb_clex(fd);
  // The table entry comes before event registration, because mpq_iofd_event finds the record by
  // looking the number up there.
  int r = install_fd(fd, &f->fobj);
  // Readiness is learned from a write event: __iofd_write_data is what clears IOFD_F_NOT_READY.
  if (f->write_f && (f->flags & IOFD_F_NOT_READY)) f->flags |= IOFD_F_WANT_WRITE;
  if (r == 0) {
    r = os_add_event_fd(q, fd, f->fobj.life_id, f->read_f != nullptr,
                        (f->flags & IOFD_F_WANT_WRITE) != 0);
    if (r < 0) remove_fd(&f->fobj);
  }
  if (r < 0) {
    /* A descriptor the creator made is ours to close. */
    if (created) f->put_fd_f ? (void)f->put_fd_f(fd, f) : (void)__close_fd(fd);
    kosu_free(f);
    return r;
  }

  list_add_tail(&f->node, &q->iofds);
  q->iofd_count++;

  // A negative timeout sets no limit, and 0 expires at the current tick. If the timer cannot be
  // made, the descriptor stays attached without a limit.
  if (p.not_ready_timeo >= 0 && (f->flags & IOFD_F_NOT_READY)) {
    kosu_timer_t t = kosu_mpq_set_oneshot_timer(kosu_tick_now() + (kosu_ts_t)p.not_ready_timeo,
                                                not_ready_timeout, nullptr, 1, (uintptr_t)f);
    if (KOSU_ID_VALID(t)) f->timer = t;
  }
  return 0;
}

int fail(int r) {
  errno = -r;
  return -1;
}

/* Synchronous calls on the owner queue. */
struct add_ctx {
  attach_params p;
  int result;
};

void target_q_add_fd(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  auto *c = reinterpret_cast<add_ctx *>(argv[0]);
  c->result = attach(mpq_this_q(), c->p);
}

struct fd_ctx {
  struct iofd *f;
  const void *buf;
  size_t len;
  ssize_t result;
};

void target_q_del_fd(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  auto *c = reinterpret_cast<fd_ctx *>(argv[0]);
  // The caller's reference keeps the record in memory, but the descriptor may have been detached
  // before this call ran, so the state is tested here on the owner queue.
  c->result = gone(c->f) ? -EBADF : __q_del_f(mpq_this_q(), c->f);
}

void target_q_close(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  auto *c = reinterpret_cast<fd_ctx *>(argv[0]);
  /* Closed meanwhile: the number may already belong to someone else. */
  c->result = gone(c->f) ? -EBADF : __this_q_close_f(mpq_this_q(), c->f);
}

void target_q_write(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  auto *c = reinterpret_cast<fd_ctx *>(argv[0]);
  c->result = gone(c->f)
                  ? -EINVAL
                  : iofd_write_queued(mpq_this_q(), c->f, c->buf, c->len, nullptr, 0, nullptr);
}

/* Runs fn on the owner queue of f (in place on the owner); -EINVAL when it is gone. */
int on_owner(struct iofd *f, const char *name, kosu_mpq_func_argv_t fn, fd_ctx *c) {
  // The context lives on the caller's stack, which works because the call returns only after fn is
  // done. The queue reference is given back on success and failure alike.
  struct mp_queue *q = mpq_get_or_self(f->q);
  if (!q) return -EINVAL;
  uintptr_t w = reinterpret_cast<uintptr_t>(c);
  int r = __mpq_call_argv(q, -1, name, fn, 1, &w);
  mpq_put_unless_self(q);
  return r;
}

ssize_t direct_write(struct iofd *f, const void *buf, size_t len) {
  if (f->write_f) return f->write_f(f->fobj.fd, buf, len, 0, f->argc, f->argv);
  return iofd_plain_write(f->fobj.fd, buf, len, 0, f->argc, f->argv);
}

/* Arms or drops the wait for write readiness; a failure leaves it as it was. */
void want_write(struct mp_queue *q, struct iofd *f, bool on) {
  if (!q || ((f->flags & IOFD_F_WANT_WRITE) != 0) == on) return;
  if (os_mod_event_fd(q, f->fobj.fd, f->fobj.life_id, f->read_f != nullptr, on) < 0) return;
  if (on)
    f->flags |= IOFD_F_WANT_WRITE;
  else
    f->flags &= ~IOFD_F_WANT_WRITE;
}

}  // namespace

extern "C" {

ssize_t iofd_plain_read(kosu_fd_t fd, void *buf, size_t len, size_t, uintptr_t, uintptr_t *) {
  ssize_t n = read(fd, buf, len);
  return n < 0 ? -errno : n;
}

ssize_t iofd_plain_write(kosu_fd_t fd, const void *buf, size_t len, size_t, uintptr_t,
                         uintptr_t *) {
  ssize_t n = write(fd, buf, len);
  return n < 0 ? -errno : n;
}

int make_fd_nb_clex(kosu_fd_t fd) {
  int on = 1;
  if (ioctl(fd, FIONBIO, &on) < 0) return -errno;
  if (ioctl(fd, FIOCLEX) < 0) return -errno;
  return 0;
}

int __close_fd(kosu_fd_t fd) { return close(fd) == 0 ? 0 : -errno; }

int __mpq_add_fd_argv(struct mp_queue *q, kosu_fd_t fd, int not_ready_timeo, size_t max_pkt_size,
                      size_t extra_bytes, uint32_t flags, kosu_fd_read_t read_f,
                      kosu_fd_write_t write_f, kosu_check_packet_t chk_pkt_f,
                      iofd_post_process_t post_f, iofd_data_t data_f, kosu_fd_event_t event_f,
                      uintptr_t argc, uintptr_t *argv) {
  if (!data_f) return -EINVAL;
  attach_params p{fd,        not_ready_timeo, max_pkt_size, extra_bytes, flags,   read_f, write_f,
                  chk_pkt_f, post_f,          data_f,       nullptr,     event_f, argc,   argv};
  return attach(q, p);
}

int iofd_add_fd4_argv(struct mp_queue *q, kosu_fd_t fd, int not_ready_timeo, size_t max_pkt_size,
                      size_t extra_bytes, uint32_t flags, kosu_fd_read_t read_f,
                      kosu_fd_write_t write_f, kosu_check_packet_t chk_pkt_f,
                      iofd_post_process_t post_f, kosu_fd_data_t data_f, kosu_fd_event_t event_f,
                      uintptr_t argc, uintptr_t *argv) {
  if (!data_f) return -EINVAL;
  attach_params p{fd,        not_ready_timeo, max_pkt_size, extra_bytes, flags,   read_f, write_f,
                  chk_pkt_f, post_f,          nullptr,      data_f,      event_f, argc,   argv};
  return attach(q, p);
}

// The caller must give the reference back with iofd_put. The table can hold other kinds of
// objects, so mpq_fd is tested before the cast.
struct iofd *iofd_get(kosu_fd_t fd) {
  struct file_obj *o = fget(fd);
  if (!o) return nullptr;
  if (!o->mpq_fd) {
    fput(o);
    return nullptr;
  }
  return reinterpret_cast<struct iofd *>(o);
}

// The callback runs while the descriptor is still attached and may close it itself, hence the
// second test. The hold keeps f valid for that test.
void f_event_and_close(struct mp_queue *q, struct iofd *f, int err) {
  if (gone(f)) return;
  fhold(&f->fobj);
  if (f->event_f) {
    f->event_f(f->fobj.fd, err, f->argc, f->argv);
    reset_frame(q);
  }
  if (!gone(f)) __this_q_close_f(q, f);
  iofd_put(f);
}

// Sends queued nodes in order after a write event. The first event also ends the not-ready phase,
// so writes queued during it go out now. A negative result means a write error has closed the
// descriptor.
int __iofd_write_data(struct mp_queue *q, struct iofd *f) {
  if (gone(f)) return 0;
  if (f->flags & IOFD_F_NOT_READY) {
    f->flags &= ~IOFD_F_NOT_READY;
    kill_not_ready_timer(f);
  }
  while (struct w_buffer_node *n = f->w_q.head) {
    size_t len = static_cast<size_t>(n->w_tail - n->w_data);
    ssize_t w = f->write_f
                    ? f->write_f(f->fobj.fd, n->w_data, len, n->w_extra_size, f->argc, f->argv)
                    : iofd_plain_write(f->fobj.fd, n->w_data, len, 0, f->argc, f->argv);
    if (w == -EINTR) continue;
    if (w == -EAGAIN || w == -EWOULDBLOCK) return 0;
    if (w < 0) {
      f_event_and_close(q, f, static_cast<int>(w));
      return static_cast<int>(w);
    }
    n->w_data += static_cast<size_t>(w) < len ? static_cast<size_t>(w) : len;
    // A short write ends the round and leaves the write wait armed. If 60 of 100 bytes are taken,
    // w_data moves by 60 and the next event offers 40; total_len counts all 100 until the node is
    // freed.
    if (n->w_data < n->w_tail) return 0;
    f->w_q.head = n->next;
    if (!f->w_q.head) f->w_q.tail = nullptr;
    f->w_q.count--;
    f->w_q.total_len -= node_len(n);
    kosu_free(n);
  }
  // Dropped before the callback, not after it: a write queued inside the callback arms the wait
  // again, and clearing it later would strand that data.
  want_write(q, f, false);
  if (f->event_f) {
    f->event_f(f->fobj.fd, KOSU_FD_EV_WRITABLE, f->argc, f->argv);
    reset_frame(q);
  }
  return 0;
}

// Alternates between delivering buffered bytes and reading more, until read_f reports -EAGAIN, the
// descriptor is gone, or framed input ends. Undelivered bytes lie between r_data and r_tail, with
// r_head <= r_data <= r_tail <= end throughout.
int __iofd_read_data(struct mp_queue *q, struct iofd *f) {
  if (gone(f)) return 0;
  const bool framed = f->chk_pkt_f != nullptr;
  const size_t max = f->max_pkt_size;
  uint8_t *const end = f->r_head + read_buf_size(f);
  void *const extra = f->r_extra_size ? static_cast<void *>(end) : nullptr;

  for (;;) {
    /* Deliver what is there: one piece unframed, one packet per round framed. */
    for (;;) {
      const size_t avail = static_cast<size_t>(f->r_tail - f->r_data);
      ssize_t d = static_cast<ssize_t>(avail);
      if (framed && avail > 0) {
        // A positive result is the length of the first packet, 0 asks for more bytes, and a
        // negative one closes the descriptor. A length beyond avail is an error as well, since
        // advancing by it would push r_data past r_tail.
        d = f->chk_pkt_f(f->r_data, avail, f->argc, f->argv);
        if (gone(f)) return 0;
        if (d < 0) {
          f_event_and_close(q, f, static_cast<int>(d));
          return static_cast<int>(d);
        }
        if (static_cast<size_t>(d) > avail) {
          f_event_and_close(q, f, -EINVAL);
          return -EINVAL;
        }
      }
      const bool eof = f->flags & IOFD_F_EOF;
      // At end of input the delivery happens even with d at 0, so a zero-length call tells the
      // user about the end.
      if (d > 0 || eof) {
        ssize_t len = d;
        if (f->post_f) {
          // The result changes what is handed out, not what is consumed. With d = 120 and a result
          // of 100, the user gets 100 bytes and r_data moves by 120; a negative result skips the
          // packet silently.
          len = f->post_f(f->r_data, static_cast<size_t>(d), f->argc, f->argv);
          if (gone(f)) return 0;
          if (len > d) len = d; /* never hand out bytes beyond the packet */
        }
        if (len >= 0) {
          deliver(q, f, f->r_data, static_cast<size_t>(len), extra);
          if (gone(f)) return 0;
        }
        f->r_data += d;
      }
      if (eof) {
        // Framed input stops here with the flag still set. Unframed input clears it and reads
        // again if the callback left the descriptor attached.
        if (framed) return 0;
        f->flags &= ~IOFD_F_EOF;
        break;
      }
      if (!framed || d <= 0) break;
    }

    /* Compact: always unframed; framed only when room runs short or the
     * consumed front is large against a small rest. */
    const size_t rest = static_cast<size_t>(f->r_tail - f->r_data);
    const size_t consumed = static_cast<size_t>(f->r_data - f->r_head);
    const size_t room = static_cast<size_t>(end - f->r_tail);
    // Take max 4096 and a framed buffer of 8192. With 4100 bytes consumed and 500 left the rest is
    // moved, and so it is with 2048 consumed and 96 left. With 2048 consumed and 200 left nothing
    // moves, as 5944 bytes of room remain.
    if (consumed > 0 &&
        (!framed || room < kCompactRoom || (consumed > max && rest < kCompactRoom) ||
         (rest <= kCompactSmallRest && consumed >= max / 2))) {
      if (rest) memmove(f->r_head, f->r_data, rest);
      f->r_data = f->r_head;
      f->r_tail = f->r_head + rest;
    }

    // The offered length reaches exactly to end, so read_f finds the extra area at its buffer
    // pointer plus its length.
    ssize_t n = f->read_f(f->fobj.fd, f->r_tail, static_cast<size_t>(end - f->r_tail),
                          f->r_extra_size, f->argc, f->argv);
    if (gone(f)) return 0;
    if (n > 0) {
      f->r_tail += static_cast<size_t>(n) <= static_cast<size_t>(end - f->r_tail)
                       ? static_cast<size_t>(n)
                       : static_cast<size_t>(end - f->r_tail);
    } else if (n == 0) {
      f->flags |= IOFD_F_EOF;
    } else if (n == -EINTR) {
      continue;
    } else if (n == -EAGAIN || n == -EWOULDBLOCK) {
      return 0;
    } else {
      f_event_and_close(q, f, static_cast<int>(n));
      return static_cast<int>(n);
    }
  }
}

// Returns len once the data is accepted, whether written or queued. A negative result means
// nothing was queued, and that includes -EAGAIN from the direct write.
ssize_t iofd_write_queued(struct mp_queue *q, struct iofd *f, const void *buf, size_t len,
                          const void *extra, size_t extra_size, iofd_direct_write_t direct) {
  if (len > KOSU_FD_WRITE_QUEUE_MAX) return -EMSGSIZE;
  // total_len stays within the limit, so this subtraction cannot wrap. The test above refuses a
  // length that would not fit even an empty queue; this one can pass later, once nodes have been
  // sent.
  if (len > KOSU_FD_WRITE_QUEUE_MAX - f->w_q.total_len) return -EAGAIN;
  /* Nothing to write: accepted, never queued. */
  if (len == 0) return 0;
  size_t done = 0;
  // Writing directly is allowed only with an empty queue, otherwise new bytes would overtake older
  // ones still waiting.
  if (f->w_q.count == 0 && !(f->flags & IOFD_F_NOT_READY)) {
    ssize_t w = direct ? direct(f, buf, len, extra, extra_size) : direct_write(f, buf, len);
    if (w < 0) return w;
    if (static_cast<size_t>(w) >= len) return static_cast<ssize_t>(len);
    done = static_cast<size_t>(w);
  }
  const size_t rest = len - done;
  // Just the unsent rest is stored. If 30 of 100 bytes went out directly, 70 are copied, the extra
  // bytes start at offset 72, total_len grows by 70 and the caller still gets 100.
  auto *n = static_cast<struct w_buffer_node *>(
      kosu_malloc(sizeof(struct w_buffer_node) + round8(rest) + extra_size));
  auto *data = reinterpret_cast<uint8_t *>(n + 1);
  memcpy(data, static_cast<const uint8_t *>(buf) + done, rest);
  if (extra_size) memcpy(data + round8(rest), extra, extra_size);
  n->next = nullptr;
  n->w_data = data;
  n->w_tail = data + rest;
  n->w_extra_size = extra_size;
  if (f->w_q.tail)
    f->w_q.tail->next = n;
  else
    f->w_q.head = n;
  f->w_q.tail = n;
  f->w_q.count++;
  f->w_q.total_len += rest;
  want_write(q, f, true);
  return static_cast<ssize_t>(len);
}

// Detaches without closing the number, and only on the owner queue. The final fput gives up the
// reference the record was created with, so a caller that uses f afterwards needs its own. If
// remove_fd fails, the record stays linked and is not marked detached.
int __q_del_f(struct mp_queue *q, struct iofd *f) {
  if (f->q != q->qid || (f->flags & kDetached)) return -EPERM;
  if (f->sk_state_flush) f->sk_state_flush(f);
  kosu_fd_t fd = f->fobj.fd;
  kill_not_ready_timer(f);
  int r = os_del_event_fd(q, fd);
  // Only logged, and the detach goes on: an event that still arrives finds no table entry with
  // this life_id and is ignored.
  if (r < 0)
    kosu_log(KOSU_LOG_WARNING, "[%s][kosu][%s:%u]os_del_event_fd failed err=%d fd=%d\n",
             kLevelNames[KOSU_LOG_WARNING], __func__, __LINE__, r, fd);
  r = remove_fd(&f->fobj);
  if (r < 0) {
    kosu_log(KOSU_LOG_ERR, "[%s][kosu][%s:%u]remove_fd failed err=%d, fd=%d\n",
             kLevelNames[KOSU_LOG_ERR], __func__, __LINE__, r, fd);
    return r;
  }
  list_del_init(&f->node);
  q->iofd_count--;
  f->flags |= kDetached;
  fput(&f->fobj);
  return 0;
}

// The extra hold is needed because __q_del_f drops a reference and f is still read afterwards. The
// number is closed only after a successful detach, so it cannot be reused while the table still
// maps it to this record.
int __this_q_close_f(struct mp_queue *q, struct iofd *f) {
  fhold(&f->fobj);
  int r = __q_del_f(q, f);
  if (r == 0) {
    kosu_fd_t fd = f->fobj.fd;
    r = f->put_fd_f ? f->put_fd_f(fd, f) : __close_fd(fd);
    f->fobj.fd = -1;
  }
  iofd_put(f);
  return r;
}

void mpq_fini_iofds(struct mp_queue *q) {
  struct iofd *f, *n;
  // The safe form is needed because closing unlinks the node and may free its record.
  list_for_each_entry_safe(f, n, &q->iofds, node) __this_q_close_f(q, f);
}

int mpq_iofd_event(struct mp_queue *q, kosu_fd_t fd, uint32_t life_id, int events) {
  struct file_obj *o = fget(fd);
  if (!o) return 0;
  auto *f = reinterpret_cast<struct iofd *>(o);
  // An event can outlive its descriptor, and the number may since have been reused, so life_id and
  // the queue must match too. Such a stale event returns 0, a handled one 1.
  if (!o->mpq_fd || o->life_id != life_id || f->q != q->qid) {
    fput(o);
    return 0;
  }
  if (events & MPQ_FD_EV_ERROR) {
    int err = 0;
    socklen_t len = sizeof(err);
    int ev =
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 ? -err : KOSU_FD_EV_SOERR_UNKNOWN;
    f_event_and_close(q, f, ev);
  } else {
    int r = 0;
    // Hangup comes last so that readable data is delivered before the close. The reference in o
    // keeps f valid throughout, and each step does nothing once the descriptor is gone.
    if ((events & MPQ_FD_EV_WRITE) && f->write_f) r = __iofd_write_data(q, f);
    if (r == 0 && (events & MPQ_FD_EV_READ) && f->read_f) r = __iofd_read_data(q, f);
    if (r == 0 && (events & MPQ_FD_EV_HUP)) f_event_and_close(q, f, KOSU_FD_EV_HUP);
  }
  fput(o);
  return 1;
}

void k_iofd_init(void) {
  static const struct mpq_iofd_hooks hooks = {mpq_fini_iofds, mpq_iofd_event};
  fileobj_init();
  mpq_set_iofd_hooks(&hooks);
}

/* Public forms. */

int kosu_mpq_add_fd(kosu_fd_t fd, size_t max_pkt_size, kosu_fd_read_t read_f,
                    kosu_fd_write_t write_f, kosu_check_packet_t chk_pkt_f, kosu_fd_data_t data_f,
                    kosu_fd_event_t event_f, uintptr_t argc, ...) {
  if (argc > KOSU_FD_MAX_ARGS) return fail(-E2BIG);
  struct mp_queue *q = mpq_this_q();
  if (!q) return fail(-EINVAL);
  /* -1 would select the creator path, which reads words the caller never passed. */
  if (fd < 0) return fail(-EBADF);
  uintptr_t words[KOSU_FD_MAX_ARGS];
  va_list ap;
  va_start(ap, argc);
  for (uintptr_t i = 0; i < argc; i++) words[i] = va_arg(ap, uintptr_t);
  va_end(ap);
  int r = iofd_add_fd4_argv(q, fd, -1, max_pkt_size, 0, 0, read_f, write_f, chk_pkt_f, nullptr,
                            data_f, event_f, argc, words);
  return r < 0 ? fail(r) : 0;
}

int kosu_mpq_add_fd_on_q(kosu_mpq_t qid, kosu_fd_t fd, size_t max_pkt_size, kosu_fd_read_t read_f,
                         kosu_fd_write_t write_f, kosu_check_packet_t chk_pkt_f,
                         kosu_fd_data_t data_f, kosu_fd_event_t event_f, uintptr_t argc, ...) {
  if (argc > KOSU_FD_MAX_ARGS) return fail(-E2BIG);
  struct mp_queue *q = mpq_get_or_self(qid);
  if (!q) return fail(-EINVAL);
  if (fd < 0) {
    mpq_put_unless_self(q);
    return fail(-EBADF);
  }
  uintptr_t words[KOSU_FD_MAX_ARGS];
  va_list ap;
  va_start(ap, argc);
  for (uintptr_t i = 0; i < argc; i++) words[i] = va_arg(ap, uintptr_t);
  va_end(ap);
  add_ctx c{{fd, -1, max_pkt_size, 0, 0, read_f, write_f, chk_pkt_f, nullptr, nullptr, data_f,
             event_f, argc, words},
            -EINVAL};
  uintptr_t w = reinterpret_cast<uintptr_t>(&c);
  int r = __mpq_call_argv(q, -1, "____target_q_add_fd", target_q_add_fd, 1, &w);
  mpq_put_unless_self(q);
  // r reports whether the call reached the queue, and c.result what attach said there.
  if (r < 0) return fail(r);
  return c.result < 0 ? fail(c.result) : 0;
}

int kosu_mpq_del_fd(kosu_fd_t fd) {
  struct iofd *f = iofd_get(fd);
  if (!f) return fail(-EBADF);
  fd_ctx c{f, nullptr, 0, -EBADF};
  int r = on_owner(f, "____target_q_del_fd", target_q_del_fd, &c);
  iofd_put(f);
  if (r < 0) return fail(r);
  return c.result < 0 ? fail(static_cast<int>(c.result)) : 0;
}

// A number that is not attached goes to plain close, which sets errno itself. An attached one is
// detached and closed on its owner queue while the caller waits.
int kosu_close(kosu_fd_t fd) {
  struct file_obj *o = fget(fd);
  if (!o || !o->mpq_fd) {
    if (o) fput(o);
    return close(fd);
  }
  auto *f = reinterpret_cast<struct iofd *>(o);
  fd_ctx c{f, nullptr, 0, -EBADF};
  int r = on_owner(f, "____target_q_close", target_q_close, &c);
  iofd_put(f);
  if (r < 0) return fail(r);
  return c.result < 0 ? fail(static_cast<int>(c.result)) : 0;
}

// A result of len may include bytes that are only queued. buf can be reused on return, since the
// unsent rest has been copied.
ssize_t kosu_write(kosu_fd_t fd, const void *buf, size_t len) {
  struct iofd *f = iofd_get(fd);
  if (!f) return fail(-EINVAL);
  fd_ctx c{f, buf, len, -EINVAL};
  int r = on_owner(f, "____target_q_write", target_q_write, &c);
  iofd_put(f);
  if (r < 0) return fail(r);
  return c.result < 0 ? fail(static_cast<int>(c.result)) : c.result;
}

// With argc 2, n may be 0 or 1, and 2 gives ENOENT. A null arg turns the call into a test of
// whether word n exists.
int kosu_mpq_fd_arg(kosu_fd_t fd, uintptr_t n, uintptr_t *arg) {
  struct iofd *f = iofd_get(fd);
  if (!f) return fail(-EINVAL);
  int r = 0;
  if (n >= f->argc)
    r = -ENOENT;
  else if (arg)
    *arg = f->argv[n];
  iofd_put(f);
  return r < 0 ? fail(r) : 0;
}

}  // extern "C"
