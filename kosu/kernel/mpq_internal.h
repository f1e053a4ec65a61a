#ifndef KOSU_KERNEL_MPQ_INTERNAL_H
#define KOSU_KERNEL_MPQ_INTERNAL_H

/* The queue record and the queue operations that other runtime modules use
 * (descriptors, pools, tasks, sockets).
 *
 * The wake-up handshake. A sender pushes its call on `head` and loads
 * `need_kicking`, both under `lock`. The queue's thread, before it sleeps,
 * stores need_kicking = 1 (seq_cst) and then looks at `head` under `lock`:
 * whichever turn under the lock comes second sees the other's write, so the
 * queue finds the call or the sender kicks. `terminated` pairs the same way
 * without the lock (its store and load seq_cst). Fields:
 *   head          under `lock` (relaxed; a look without it is a hint only).
 *   need_kicking  the queue's thread only: 1 before its last look, 0 on waking.
 *   kick_q_count  senders add 1 (seq_cst) when need_kicking is up; only the one
 *                 that found 0 sends the kick, the others (and a failed kick)
 *                 take theirs back; the queue's thread stores 0 once it has
 *                 seen the kick.
 *   terminated    any thread sets it once (seq_cst), then kicks; read as head.
 *   nudged        a hint only: a sender sets it before its kick, the queue's
 *                 thread takes it (exchange) before it sleeps.
 *   exiting       the queue's thread sets it once its loop has ended.
 * Back-pressure runs on the counts: added_count is written under `lock`
 * (relaxed; the lock orders the senders), done_count by the queue's thread
 * per call (release), which at the end of each turn fences (seq_cst) and
 * loads wait_q_count; a sender out of room adds to wait_q_count (seq_cst)
 * and then reloads done_count, so it sees the room or the queue's thread
 * sees it waiting and wakes it under `lock` (it also looks, acquire, after
 * each call, and wakes it once an eighth of the queue is free). wait_q_gen is bumped under `lock`
 * (relaxed) before that add. The call cache: free_returned is pushed by the queue's thread
 * (release) and taken whole by a sender under `lock` or by the trim (acquire); cache_taken is
 * written under `lock` and read by the queue's thread relaxed, only when its last look (taken_seen)
 * puts the cache near its bound (the estimate can only run high for a moment). q_flags: relaxed,
 * changed under `lock`; the bits the wake-up depends on never change. The rest of the record is the
 * queue thread's own, or set before the queue is published.
 *
 * Lending (KOSU_MPQ_F_LEND): the queue's thread holds `park_lock` all the
 * time except while it sleeps in mpq_os_wait, and `parked` is 1 (written
 * under the lock) only then. A caller that takes the lock and finds parked
 * set owns the whole record, as the queue's thread would, until it unlocks;
 * the lock orders both ways. The thread leaves the lock unheld and parked 0
 * once its loop has ended. */

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "kosu_atomic.h"
#include "kosu_list.h"
#include "kosu_lock.h"
#include "kosu_mpq.h"
#include "kosu_mpq_timer.h"
#include "kosu_rbtree.h"
#include "kosu_refobj.h"
#include "kosu_thread.h"
#include "kosu_time.h"
#include "kernel/kosu_lock_internal.h"
#include "kernel/kosu_thread_internal.h"

#include <atomic>

#ifdef __cplusplus
extern "C" {
#endif

#define MPQ_TABLE_STATIC_SLOTS 8
#define MPQ_TABLE_GROW_SLOTS 64
#define MPQ_TABLE_GROW_LIMIT 2048 /* grows while below: at most 2056 queues */

#define MPQ_DATA_FORM_BIT ((uintptr_t)0x80000000u) /* argc of a data-form call */
#define MPQ_THREADLESS_MAX 10000
#define MPQ_CALL_CACHE_SIZE 128  /* bytes of a cached call object */
#define MPQ_CALL_CACHE_MAX 16384 /* cached objects per queue while busy */
#define MPQ_CALL_CACHE_KEEP 1024 /* kept by the queue's thread when it sleeps */
#define MPQ_CALL_SPENT_CHUNK 32  /* spent objects pushed to the senders at once */

typedef enum wakeup_type_e {
  WAKEUP_TYPE_NONE = -1,
  WAKEUP_TYPE_PIPE = 0,
  WAKEUP_TYPE_SOCKET = 1,
  WAKEUP_TYPE_SIGNAL = 2,
  WAKEUP_TYPE_COUNT = 3,
} wakeup_type_e;

struct wakeup_signal {
  wakeup_type_e type;
  int piper; /* kick pipe ends, -1 when closed */
  int pipew;
  int activated; /* piper registered in epoll */
  /* Instead of the pipe on KOSU_MPQ_F_EVENT queues: 1 when kicked, a futex
   * word, so a kick costs the sender one wake and the sleeper one wait. */
  std::atomic<uint32_t> event;
};

/* The wait of a synchronous caller: 0 pending, 1 pending with the caller
 * asleep on the word, 2 done. The word is the caller thread's own, so a
 * late wake-up after the caller has gone on can only reach its next wait,
 * which re-checks the word. */
#define MPQ_CALL_PENDING 0u
#define MPQ_CALL_SLEEPING 1u
#define MPQ_CALL_DONE 2u
void mpq_call_post(uint32_t *wait_word);
/* Whether short spins may replace sleeps (more than one processor). */
int mpq_spin_allowed(void);
/* The real monotonic clock for bounding spins: a test's tick source may
 * stand still. */
uint64_t mpq_spin_clock_ns(void);
/* Fetches the line at p for writing (a plain prefetch where the processor
 * has no such hint). */
static inline void mpq_prefetch_write(const void *p) {
#if defined(__x86_64__)
  __asm__ volatile("prefetchw %0" : : "m"(*(const char *)p));
#else
  __builtin_prefetch(p, 1);
#endif
}
static inline void mpq_cpu_relax(void) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ volatile("yield" ::: "memory");
#endif
}

/* The senders' lock: a word, 0 free, 1 held, 2 held with a sleeper. Taken
 * and left with one atomic step each when uncontended (no call into the C
 * library); contended, a short spin and then the futex. */
void mpq_lock_contended(std::atomic<uint32_t> *w);
/* Wakes up to n sleepers on w. */
void mpq_os_word_wake_some(uint32_t *w, int n);
static inline void mpq_lock(std::atomic<uint32_t> *w) {
  uint32_t expect = 0;
  if (__builtin_expect(w->compare_exchange_strong(expect, 1, std::memory_order_acquire,
                                                  std::memory_order_relaxed),
                       1))
    return;
  mpq_lock_contended(w);
}
static inline void mpq_unlock(std::atomic<uint32_t> *w) {
  if (__builtin_expect(w->exchange(0, std::memory_order_release) == 2, 0))
    mpq_os_word_wake_some(reinterpret_cast<uint32_t *>(w), 1);
}

/* One queued call; asynchronous calls carry their words (or data block) and
 * the name copy in the same allocation, synchronous ones live on the
 * caller's stack and point at its array. */
struct q_func_obj {
  struct q_func_obj *next;
  kosu_ts_t queued_ts;
  uint32_t *sync_obj;  /* the caller's wait word; NULL when asynchronous */
  uint32_t alloc_size; /* bytes of an asynchronous object */
  kosu_mpq_t done_qid;
  kosu_ref_t ref;
  const char *f_name;
  void *f;        /* kosu_mpq_func_argv_t or kosu_mpq_func_data_t */
  uintptr_t argc; /* words, or block length | MPQ_DATA_FORM_BIT */
  uintptr_t *argv;
};

struct refobj_stack_node {
  kosu_refobj_t robj;
  struct refobj_stack_node *prev;
};

struct q_wait_entry {
  struct q_wait_entry *next;
  k_thread_t w_thrd;
  uint32_t w_tid; /* kernel id of the thread the queue started for itself, 0 for none */
  k_sync_t sync;  /* result K_SYNC_QUEUE_GONE when the queue has ended */
};

/* Task frame, reset after every callback the queue runs. The task layer owns
 * what the pointers refer to and installs the release hooks below. */
#define MPQ_STACK_ID_NONE ((uintptr_t)-1)
struct resume_calls;
struct mpq_stack {
  uintptr_t stack_id;
  struct list_head *prepare_calls; /* created on first use */
  uintptr_t err_stack_id;          /* MPQ_STACK_ID_NONE when none */
  int task_exec_err;
  struct resume_calls *resume_calls;
  uint32_t prepare_calls_count;
  uint32_t task_exec_count;
};

/* A queue timer: one allocation, the copied words follow the record. */
#define TIMER_UNARMED 0xFFFFFFFFu /* heap_idx of a timer not armed */
struct timer_node {
  kosu_ts_t expire_time;
  uint32_t heap_idx;     /* place in timer_base.heap, TIMER_UNARMED */
  struct list_head node; /* in the owner's timers list */
  kosu_timer_t obj_id;
  kosu_atomic_t usage;
  kosu_mpq_t q;
  uintptr_t interval;  /* ms; KOSU_TIMER_ONESHOT for one-shot */
  int armed;           /* mirrors heap_idx for readers on other threads */
  uint32_t slack_off;  /* firings left before the queue's slack is tried again */
  uint32_t wakes_seen; /* the queue's woken_by_work at this timer's last firing */
  kosu_timer_func_t func;
  kosu_obj_dtor_t dtor;
  uintptr_t argc;
  uintptr_t *argv;
};

/* Armed timers in a 4-ary min-heap by (expiry, arming number): the key sits
 * in the entry, so a sift step reads no timer record, and equal expiries
 * fire in the order they were armed. */
struct timer_heap_ent {
  kosu_ts_t expire;
  uint64_t seq;
  struct timer_node *t;
};

struct timer_base {
  struct timer_heap_ent *heap; /* room for every timer of the queue */
  uint32_t count;
  uint32_t cap;
  uint64_t seq; /* arming number */
};

/* The record's fields are grouped by who writes them, with a cache line of
 * padding between groups (so no two groups share a line whatever the
 * allocation's alignment): a sender's append must not pull in lines that
 * the queue's thread writes for every call it runs, and back. */
#define MPQ_CACHE_LINE 64

struct mp_queue {
  /* Set at creation (terminated and exiting once at the end); read by all. */
  char *q_name; /* NULL for a thread-less queue object */
  kosu_mpq_t qid;
  int efd;
  k_thread_t thrd;
  uint32_t own_tid; /* kernel id of the thread started for this queue, 0 for a borrowed one */
  struct wakeup_signal sigp;
  std::atomic<int> terminated;
  std::atomic<int> exiting;
  std::atomic<uint32_t> q_flags;
  int q_max;
  uint8_t *ipv6_prefix_96; /* owned; 12 bytes */
  int threadless;          /* bound to an existing thread by kosu_mpq_current */
  int looping;             /* kosu_mpq_loop is serving a thread-less queue */
  uint32_t *holds;         /* look-ups held: the reader count of the queue's slot */
  char pad_lock[MPQ_CACHE_LINE];

  /* Senders, under `lock` (the queue's thread takes it to take the calls,
   * for its last look before it sleeps and to wake a sender waiting for
   * room). */
  std::atomic<uint32_t> lock;
  /* Bumped under `lock` to wake senders waiting for room (a futex word,
   * read under `lock` before they sleep on it). */
  std::atomic<uint32_t> room_word;
  /* Spent call objects of the common small size, reused by senders so that
   * a queued call usually costs no allocation: the senders' part of the
   * cache, refilled from free_returned. */
  struct q_func_obj *free_calls;
  /* An object a few places down free_calls, fetched for writing ahead of
   * its turn: the chain was last written on the queue's thread, so each
   * object would otherwise cost a sender a full miss. */
  struct q_func_obj *free_ahead;
  std::atomic<uint32_t> cache_taken; /* objects ever taken from the cache */
  struct q_wait_entry *destroy_wait_head;
  struct q_wait_entry *destroy_wait_tail;
  /* Calls ever appended: written under `lock`, read by all. The queued
   * number is added_count - done_count (both wrap). */
  std::atomic<uint32_t> added_count;
  /* The senders' last look at done_count: added_count - done_seen never
   * falls short of the queued number, so only a queue that looks full makes
   * a sender read the line the queue's thread writes per call. */
  uint32_t done_seen;
  /* The queued calls, newest first: pushed by senders, taken as a whole by
   * the queue's thread (under `lock`, beside it: a sender's turn touches
   * one line the queue's thread writes). */
  std::atomic<struct q_func_obj *> head;
  char pad_returned[MPQ_CACHE_LINE];

  /* Spent objects pushed by the queue's thread in chunks, taken as a whole
   * by a sender whose part is empty. */
  std::atomic<struct q_func_obj *> free_returned;
  char pad_kick[MPQ_CACHE_LINE];

  /* Written by the queue's thread when it goes to sleep and wakes; read by
   * senders for every call. */
  std::atomic<int> need_kicking;
  std::atomic<int> kick_q_count; /* kicks not yet drained */
  std::atomic<int> nudged;       /* set by kosu_mpq_nudge, taken by the queue's thread */
  /* Wake-ups ever sent to this queue (relaxed). */
  std::atomic<uint32_t> kicks_sent;
  /* Processors (relaxed, hints only): where the queue's thread last woke,
   * and where the last kick came from. */
  std::atomic<int> loop_cpu;
  std::atomic<int> kick_cpu;
  char pad_done[MPQ_CACHE_LINE];

  /* The queue's thread for every call it completes (senders only read them
   * when the queue looks full). */
  std::atomic<uint32_t> done_count; /* calls ever completed */
  std::atomic<int> wait_q_count;    /* senders waiting for room */
  std::atomic<uint32_t> wait_q_gen; /* waits ever begun, under `lock` */
  char pad_own[MPQ_CACHE_LINE];

  /* Lending: see the top of the file. */
  k_lock_t park_lock;
  std::atomic<int> parked;
  char pad_park[MPQ_CACHE_LINE];

  /* The queue's own thread. */
  uint32_t woken_gen;  /* wait_q_gen when waiting senders were last woken */
  uint32_t spin_ns;    /* idle spin before sleeping, adapted to the traffic; 0: none */
  int last_ran;        /* calls run in the loop's last turn */
  int last_sync;       /* the last call run was a synchronous one */
  int streaming;       /* the last turn found calls without waiting */
  uint64_t trim_at_ns; /* real time of the cache trim, 0 when none is due */
  /* Kicks this thread owes other queues while it holds them (mpq_kicks_hold). */
  int kick_hold;
  int held_kick_n;
  kosu_mpq_t held_kicks[8];
  kosu_mpq_t run_func_done_qid;
  struct refobj_stack_node *run_func_refobj;
  uintptr_t run_func_argc;
  uintptr_t *run_func_argv;

  void *q_arg;
  struct mpq_stack q_stack_base;
  struct mpq_stack *q_stack_curr;

  std::atomic<uint32_t> nudge_spins; /* spins begun after a nudge (relaxed; for tests) */
  uint64_t exec_funcs_count;
  uint64_t exec_timers_count;
  uint64_t exec_fds_count;
  kosu_ts_t last_idle_ts;
  kosu_ts_t last_wake_ts;
  kosu_ts_t last_load_us;
  kosu_ts_t last_idle_us;

  struct list_head iofds; /* owned by the descriptor module */
  int iofd_count;
  struct list_head timers;
  int timer_count;
  struct timer_base timer_base;
  uint32_t timer_slack_ms; /* a long periodic timer may wait this much for a wake-up */
  uint32_t woken_by_work;  /* sleeps ended by a descriptor or a kick, not by the timeout */

  /* Spent objects not yet pushed to free_returned. */
  struct q_func_obj *spent_head;
  struct q_func_obj *spent_tail;
  int spent_count;
  uint32_t cache_handed; /* objects ever handed to the senders */
  uint32_t taken_seen;   /* cache_taken at the last look */
};

/* Accessors for the shared fields, with the orderings above. */
/* Queued and not yet completed. done_count is read first: it never passes
 * the added_count of the same moment. */
static inline int mpq_count_read(struct mp_queue *q) {
  uint32_t done = q->done_count.load(std::memory_order_seq_cst);
  return (int)(q->added_count.load(std::memory_order_seq_cst) - done);
}
/* Whether calls wait to be taken, without the senders' lock: a hint, but
 * it sees every call pushed before something this thread has seen. */
static inline int mpq_has_calls(struct mp_queue *q) {
  return q->head.load(std::memory_order_relaxed) != NULL;
}
/* A call completed (queue thread only); seq_cst, as the waiting sender's
 * wait_q_count increment and reload of done_count. */
static inline void mpq_count_done(struct mp_queue *q) {
  q->done_count.fetch_add(1, std::memory_order_seq_cst);
}
/* 1 once set, else 0. */
static inline int mpq_terminated(struct mp_queue *q) {
  return q->terminated.load(std::memory_order_seq_cst);
}
static inline int mpq_exiting(struct mp_queue *q) {
  return q->exiting.load(std::memory_order_seq_cst);
}
static inline uint32_t mpq_flags(struct mp_queue *q) {
  return q->q_flags.load(std::memory_order_relaxed);
}

/* The calling thread's queue, NULL on a thread without one. */
extern __thread struct mp_queue *__this_q;
struct mp_queue *mpq_this_q(void);
/* The calling thread's queue, binding a thread-less queue object first when
 * it has none; NULL with errno when that fails. */
struct mp_queue *mpq_current_q(void);

/* Id look-up with a hold (NULL when not found); put drops it. */
struct mp_queue *__mpq_get(kosu_mpq_t qid);
void mpq_put(struct mp_queue *q);
/* As __mpq_get, but the caller's own queue is used directly without a hold;
 * release with mpq_put_unless_self. */
struct mp_queue *mpq_get_or_self(kosu_mpq_t qid);
void mpq_put_unless_self(struct mp_queue *q);

/* Creation with the full flags word (pools and the main queue set
 * KOSU_MPQ_F_SYSTEM). The id, or -1 with errno. */
kosu_mpq_t __mpq_create(uint32_t flags, int pri, int max, const char *name, kosu_mpq_init_t init,
                        kosu_mpq_fini_t fini, void *arg);

/* Queue-pointer call forms: 0 or a negative errno. */
int __mpq_queue_argv(struct mp_queue *q, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                     kosu_mpq_func_argv_t f, uintptr_t argc, uintptr_t *argv);
int __mpq_call_argv(struct mp_queue *q, kosu_ref_t ref, const char *f_name, kosu_mpq_func_argv_t f,
                    uintptr_t argc, uintptr_t *argv);
/* Never wait: a full queue still takes the call. */
int __mpq_queue_no_fail_argv(struct mp_queue *q, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                             kosu_mpq_func_argv_t f, uintptr_t argc, uintptr_t *argv);
/* By id; -ESRCH when the target is not found. */
int mpq_queue_no_fail_argv(kosu_mpq_t tq, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                           kosu_mpq_func_argv_t f, uintptr_t argc, uintptr_t *argv);

/* Wakes q when its thread sleeps (or is about to) in the wait step. */
void mp_kick_q(struct mp_queue *q);
/* As mp_kick_q, once need_kicking has been seen up. */
void mpq_kick_asleep(struct mp_queue *q);
/* On self's own thread: the kicks its calls, nudges and wakes would send other queues wait for
 * the outermost release (and at the latest for self's next sleep), each queue kicked once. A
 * batch of input handled in one go then wakes a queue it feeds once, at the batch's end. */
void mpq_kicks_hold(struct mp_queue *self);
void mpq_kicks_release(struct mp_queue *self);
/* Kicks q now, or once self's hold ends; false when it was held. */
bool mpq_kick_or_hold(struct mp_queue *self, struct mp_queue *q);
void mpq_kicks_flush(struct mp_queue *self);
/* Wake-ups ever sent to the queue, for tests and benches; 0 for an unknown queue. */
uint32_t mpq_kicks_sent(kosu_mpq_t qid);
/* Number of queues holding a table slot. */
uint32_t mpq_table_count(void);
/* Marks q terminated and wakes it. */
void __mpq_destroy(struct mp_queue *q);
/* Waiting for a queue's end in two steps (pools register on many queues
 * first): register under q's lock while holding a look-up, then, after the
 * hold is released, wait. */
void mpq_wait_register(struct mp_queue *q, struct q_wait_entry *w);
void mpq_wait_finish(struct q_wait_entry *w);

/* The guard of a queued call and the invocation with the running-call
 * context (pools' tail calls use them). */
kosu_refobj_t mpq_invoke_refobj_get(kosu_ref_t ref);
void mpq_invoke_refobj_put(kosu_refobj_t robj);
void q_invoke_f(struct mp_queue *q, const kosu_ts_t *queued_ts, kosu_refobj_t guard,
                kosu_mpq_t done_qid, const char *f_name, void *f, uintptr_t raw_argc,
                uintptr_t *argv);
/* Whether a perf hook is installed. */
int mpq_perf_hooked(void);
/* Hands one finished callback of another runtime layer (tasks, serial
 * queues, inputs) to the perf hook: queued at queued_ms, started at start_us
 * (0 when no hook was installed then). */
void mpq_perf_report(const char *f_name, int free_only, kosu_ts_t queued_ms, kosu_ts_t start_us);
/* Reset of the current task frame after a callback (descriptor callbacks
 * call it as the loop does after queued calls and timers). */
void mpq_reset_task_frame(struct mp_queue *q, const kosu_ts_t *queued_ts_p);
/* Whether the calling thread's queue runs a call guarded by robj. */
int refobj_on_this_q(kosu_refobj_t robj);

/* The platform's wait and kick (kosu/os/linux/kernel/mpq_wait.cc). */
/* Opens q's poller (efd) and its wake-up (sigp): 0 or -errno. */
int mpq_os_open(struct mp_queue *q);
/* Closes both; after the descriptors have gone. */
void mpq_os_close(struct mp_queue *q);
/* Wakes q's thread from mpq_os_wait (or its next one): 0, or -errno when
 * the wake-up could not be sent. */
int mpq_os_kick(struct mp_queue *q);
/* Sleeps until a kick, a descriptor event or timeout ms (-1 none, 0 a look
 * only), calls mpq_woken, then serves the descriptor events: their number. */
int mpq_os_wait(struct mp_queue *q, int timeout);
/* Registration of an attached descriptor: edge-triggered, keyed
 * life_id << 32 | fd. 0 or -errno. */
int os_add_event_fd(struct mp_queue *q, int fd, uint32_t life_id, int want_read, int want_write);
/* Changes what an added descriptor waits for; a readiness already there is reported anew. */
int os_mod_event_fd(struct mp_queue *q, int fd, uint32_t life_id, int want_read, int want_write);
/* 0 or -errno, as os_add_event_fd. */
int os_del_event_fd(struct mp_queue *q, int fd);
/* A synchronous caller's word: sleeps while *w is val (or returns at once);
 * wakes every sleeper on w. */
void mpq_os_word_wait(uint32_t *w, uint32_t val);
void mpq_os_word_wake(uint32_t *w);
/* Returns once the thread with kernel id tid has left the process, or after a few seconds. */
void mpq_os_wait_thread_gone(uint32_t tid);

/* Around the platform's blocking wait (q's thread): a lending queue lets go
 * of its record, and takes it back (waiting for a borrower) on waking. */
void mpq_park(struct mp_queue *q);
void mpq_unpark(struct mp_queue *q);

/* Called back by the platform's wait: the thread is awake (q's thread). */
void mpq_woken(struct mp_queue *q, int timeout);
/* The kick was seen: the kicks counted so far are spent (q's thread). */
static inline void mpq_kicks_drained(struct mp_queue *q) {
  q->kick_q_count.store(0, std::memory_order_seq_cst);
}

/* Event bits handed to the descriptor hook. */
#define MPQ_FD_EV_READ 1
#define MPQ_FD_EV_WRITE 2
#define MPQ_FD_EV_ERROR 4 /* alone */
#define MPQ_FD_EV_HUP 8

/* Filled by the descriptor module at start-up (see kosu_ctor). fd_event is
 * called on the queue's thread for every epoll event that is not the kick
 * pipe; it looks the descriptor up, ignores a stale life id, runs the
 * handlers and returns the number of events it served. */
struct mpq_iofd_hooks {
  void (*fini_iofds)(struct mp_queue *q);
  int (*fd_event)(struct mp_queue *q, int fd, uint32_t life_id, int events);
};
void mpq_set_iofd_hooks(const struct mpq_iofd_hooks *hooks);
const struct mpq_iofd_hooks *mpq_iofd_hooks_get(void);

/* Filled by the task layer: releases of a frame's prepare list and resume
 * record. */
struct mpq_task_hooks {
  void (*free_prepare_calls)(struct list_head *list, const kosu_ts_t *queued_ts_p);
  void (*resume_calls_put)(struct resume_calls *calls, const kosu_ts_t *queued_ts_p);
};
void mpq_set_task_hooks(const struct mpq_task_hooks *hooks);

/* Filled by the pools: shrink all built-in pools without waiting. */
void mpq_set_shrink_pools_hook(void (*shrink)(void));

/* Runs the queued calls of one turn (the loop's first step); the count run. */
int __check_and_call_funcs(struct mp_queue *q);
/* Returns a finished asynchronous call object to q's cache (or frees it);
 * on q's own thread. */
void mpq_call_release(struct mp_queue *q, struct q_func_obj *c);
/* Frees q's cache (teardown). */
void mpq_call_cache_fini(struct mp_queue *q);
/* On q's idle thread: frees cached objects beyond MPQ_CALL_CACHE_KEEP that
 * the senders have not taken, so a burst's objects do not stay. */
void mpq_call_cache_trim(struct mp_queue *q);
/* Whether q's cache holds more than MPQ_CALL_CACHE_KEEP (q's own thread). */
int mpq_call_cache_over(struct mp_queue *q);
/* Idle time before the trim; tests lower it. */
extern uint32_t mpq_cache_trim_idle_ms;
/* Takes every queued call, oldest first (q's own thread). */
struct q_func_obj *mpq_take_calls(struct mp_queue *q);
/* Adds a call to q (the common path of every form): 0 or a negative errno. */
int mpq_add_call(struct mp_queue *q, int mode, kosu_mpq_t dq, kosu_ref_t ref, const char *f_name,
                 void *f, uintptr_t raw_argc, const void *src, size_t len);
#define MPQ_ADD_ASYNC 0
#define MPQ_ADD_NO_FAIL 1
#define MPQ_ADD_SYNC 2
#define MPQ_ADD_TRY 3   /* asynchronous; a full queue fails with -EAGAIN, never waits */
#define MPQ_ADD_QUIET 4 /* asynchronous, without the kick: the sender kicks later */

/* Start-up steps and per-queue timer hooks. */
void k_refobj_init(void);
void k_mpq_init(void);
void k_timer_init(void);
void mpq_init_timers(struct mp_queue *q);
void mpq_fini_timers(struct mp_queue *q);
/* Runs the timers due now: how many ran. */
int __check_and_run_timers(struct mp_queue *q);
/* Wait timeout for the loop: -1 without an armed timer. */
int mpq_timers_timeout_ms(struct mp_queue *q);
struct timer_node *timer_get(kosu_timer_t id);
void timer_put(struct timer_node *t);

#ifdef __cplusplus
}
#endif

#endif
