/* The queue's wait and kick on Linux: the epoll set with its eventfd kick,
 * descriptor registration, and the futex word of synchronous callers. */

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include "kernel/mpq_internal.h"

namespace {

constexpr int kMaxEvents = 64;

uint64_t kick_key(const mp_queue *q) {
  return static_cast<uint64_t>(static_cast<uint32_t>(q->sigp.piper));
}

void close_wakeup(mp_queue *q) {
  wakeup_signal *s = &q->sigp;
  if (mpq_flags(q) & KOSU_MPQ_F_EVENT) return;
  if (s->activated) {
    epoll_ctl(q->efd, EPOLL_CTL_DEL, s->piper, nullptr);
    s->activated = 0;
  }
  if (s->piper >= 0) close(s->piper);
  if (s->pipew >= 0 && s->pipew != s->piper) close(s->pipew);
  s->piper = s->pipew = -1;
  s->type = WAKEUP_TYPE_NONE;
}

int init_wakeup(mp_queue *q) {
  wakeup_signal *s = &q->sigp;
  s->type = WAKEUP_TYPE_NONE;
  s->piper = s->pipew = -1;
  s->activated = 0;
  s->event.store(0, std::memory_order_relaxed);
  if (mpq_flags(q) & KOSU_MPQ_F_EVENT) return 0;
  /* An eventfd, edge-triggered and never read: every kick's write is an edge, so a
   * wake-up costs the sender's one write and the sleeper nothing beyond its wait. */
  int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) return -errno;
  s->piper = s->pipew = efd;
  s->type = WAKEUP_TYPE_PIPE;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = kick_key(q);
  if (epoll_ctl(q->efd, EPOLL_CTL_ADD, s->piper, &ev) < 0) {
    int err = -errno;
    close_wakeup(q);
    return err;
  }
  s->activated = 1;
  return 0;
}

int wait_events(mp_queue *q, epoll_event *evs, int timeout) {
  kosu_ts_t start = timeout > 0 ? kosu_tick_now() : 0;
  int left = timeout;
  for (;;) {
    int n = epoll_wait(q->efd, evs, kMaxEvents, left);
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
    if (timeout > 0) {
      kosu_ts_t spent = kosu_tick_now() - start;
      left = spent >= static_cast<kosu_ts_t>(timeout) ? 0 : timeout - static_cast<int>(spent);
    }
  }
}

/* Descriptor events served; the kick is not counted. */
int dispatch_events(mp_queue *q, const epoll_event *evs, int n) {
  const mpq_iofd_hooks *hooks = mpq_iofd_hooks_get();
  int served = 0;
  for (int i = 0; i < n; i++) {
    uint64_t key = evs[i].data.u64;
    if (q->sigp.activated && key == kick_key(q)) {
      /* The kick's edge was seen: the kicks before it are spent (the counter in the
       * eventfd is never read; it can't fill up in any lifetime). */
      mpq_kicks_drained(q);
      continue;
    }
    uint32_t e = evs[i].events;
    int bits;
    if (e & EPOLLERR) {
      bits = MPQ_FD_EV_ERROR;
    } else {
      bits = ((e & EPOLLIN) ? MPQ_FD_EV_READ : 0) | ((e & EPOLLOUT) ? MPQ_FD_EV_WRITE : 0) |
             ((e & EPOLLHUP) ? MPQ_FD_EV_HUP : 0);
    }
    if (hooks->fd_event)
      served += hooks->fd_event(q, static_cast<int>(key & 0xFFFFFFFFu),
                                static_cast<uint32_t>(key >> 32), bits);
  }
  return served;
}

int ctl_event_fd(struct mp_queue *q, int op, int fd, uint32_t life_id, int want_read,
                 int want_write) {
  epoll_event ev{};
  ev.events = EPOLLET | (want_read ? EPOLLIN : 0u) | (want_write ? EPOLLOUT : 0u);
  ev.data.u64 = (static_cast<uint64_t>(life_id) << 32) | static_cast<uint32_t>(fd);
  return epoll_ctl(q->efd, op, fd, &ev) < 0 ? -errno : 0;
}

long futex(uint32_t *word, int op, uint32_t val, const timespec *rel = nullptr) {
  return syscall(SYS_futex, word, op, val, rel, nullptr, 0);
}

uint32_t *event_word(mp_queue *q) { return reinterpret_cast<uint32_t *>(&q->sigp.event); }

/* One wait on the event word while it is 0 (a signal or a spurious wake ends
 * it early: the loop looks again), then the kick is taken. True when it was kicked. */
bool event_wait(mp_queue *q, int timeout) {
  if (timeout != 0 && q->sigp.event.load(std::memory_order_acquire) == 0) {
    timespec rel;
    rel.tv_sec = timeout > 0 ? timeout / 1000 : 0;
    rel.tv_nsec = timeout > 0 ? static_cast<long>(timeout % 1000) * 1000000L : 0;
    futex(event_word(q), FUTEX_WAIT_PRIVATE, 0, timeout > 0 ? &rel : nullptr);
  }
  return q->sigp.event.exchange(0, std::memory_order_relaxed) != 0;
}

}  // namespace

extern "C" {

int mpq_os_open(struct mp_queue *q) {
  q->efd = epoll_create1(EPOLL_CLOEXEC);
  if (q->efd < 0) return -errno;
  int err = init_wakeup(q);
  if (err < 0) {
    close(q->efd);
    q->efd = -1;
  }
  return err;
}

void mpq_os_close(struct mp_queue *q) {
  close_wakeup(q);
  if (q->efd >= 0) close(q->efd);
  q->efd = -1;
}

int mpq_os_kick(struct mp_queue *q) {
  if (mpq_flags(q) & KOSU_MPQ_F_EVENT) {
    q->sigp.event.store(1, std::memory_order_release);
    futex(event_word(q), FUTEX_WAKE_PRIVATE, 1);
    return 0;
  }
  const uint64_t one = 1;
  if (write(q->sigp.pipew, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) return -errno;
  return 0;
}

int mpq_os_wait(struct mp_queue *q, int timeout) {
  if (mpq_flags(q) & KOSU_MPQ_F_EVENT) {
    mpq_park(q);
    if (event_wait(q, timeout)) q->woken_by_work++;
    mpq_unpark(q);
    /* Kicks sent since the word was taken are covered by need_kicking
     * still being set until mpq_woken. */
    mpq_kicks_drained(q);
    mpq_woken(q, timeout);
    return 0;
  }
  epoll_event evs[kMaxEvents];
  mpq_park(q);
  int n = wait_events(q, evs, timeout);
  mpq_unpark(q);
  if (n > 0) q->woken_by_work++;
  mpq_woken(q, timeout);
  return n > 0 ? dispatch_events(q, evs, n) : 0;
}

int os_add_event_fd(struct mp_queue *q, int fd, uint32_t life_id, int want_read, int want_write) {
  return ctl_event_fd(q, EPOLL_CTL_ADD, fd, life_id, want_read, want_write);
}

int os_mod_event_fd(struct mp_queue *q, int fd, uint32_t life_id, int want_read, int want_write) {
  return ctl_event_fd(q, EPOLL_CTL_MOD, fd, life_id, want_read, want_write);
}

int os_del_event_fd(struct mp_queue *q, int fd) {
  return epoll_ctl(q->efd, EPOLL_CTL_DEL, fd, nullptr) < 0 ? -errno : 0;
}

void mpq_os_word_wait(uint32_t *w, uint32_t val) { futex(w, FUTEX_WAIT_PRIVATE, val); }

void mpq_os_word_wake(uint32_t *w) { futex(w, FUTEX_WAKE_PRIVATE, INT_MAX); }

void mpq_os_word_wake_some(uint32_t *w, int n) {
  futex(w, FUTEX_WAKE_PRIVATE, static_cast<uint32_t>(n));
}

void mpq_os_wait_thread_gone(uint32_t tid) {
  const pid_t pid = getpid();
  // The thread has no work left, only its exit: yield to it, then back off gently.
  for (int i = 0; i < 5000; i++) {
    if (syscall(SYS_tgkill, pid, static_cast<pid_t>(tid), 0) != 0 && errno == ESRCH) return;
    if (i < 1000) {
      sched_yield();
    } else {
      const timespec ts{0, 1000000};
      nanosleep(&ts, nullptr);
    }
  }
}

}  // extern "C"
