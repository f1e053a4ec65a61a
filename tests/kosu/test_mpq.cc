/* Tests of the message queues: call forms, argument limits, ids and nesting. */
#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kosu/kernel/mpq_internal.h"
#include "kosu_mpq.h"
#include "tests/kosu/test_mpq_util.h"

using namespace mpqtest;

namespace {

/* What a called function saw. */
struct Seen {
  std::mutex m;
  int calls = 0;
  kosu_mpq_t on_q = -1;
  std::vector<uintptr_t> words;
  std::string data;
  kosu_ts_t queued_ts = 0;
  kosu_refobj_t guard = nullptr;
};

/* Word 0 is the Seen record, the rest are recorded. */
void record_words(const kosu_ts_t *ts, kosu_refobj_t robj, uintptr_t argc, uintptr_t *argv) {
  auto *s = reinterpret_cast<Seen *>(argv[0]);
  std::lock_guard<std::mutex> g(s->m);
  s->calls++;
  s->on_q = kosu_mpq_this();
  s->words.assign(argv + 1, argv + argc);
  s->queued_ts = *ts;
  s->guard = robj;
}

Seen *g_data_seen;
void record_data(const kosu_ts_t *ts, kosu_refobj_t robj, size_t len, void *data) {
  Seen *s = g_data_seen;
  std::lock_guard<std::mutex> g(s->m);
  s->calls++;
  s->on_q = kosu_mpq_this();
  s->data.assign(static_cast<char *>(data), len);
  s->queued_ts = *ts;
  s->guard = robj;
}

int queue_args_helper(kosu_mpq_t q, uintptr_t argc, ...) {
  va_list ap;
  va_start(ap, argc);
  int r = kosu_mpq_queue_args(q, -1, -1, "rec", record_words, argc, ap);
  va_end(ap);
  return r;
}
int call_args_helper(kosu_mpq_t q, uintptr_t argc, ...) {
  va_list ap;
  va_start(ap, argc);
  int r = kosu_mpq_call_args(q, -1, "rec", record_words, argc, ap);
  va_end(ap);
  return r;
}
int run_args_helper(kosu_mpq_t q, uintptr_t argc, ...) {
  va_list ap;
  va_start(ap, argc);
  int r = kosu_mpq_run_args(q, -1, "rec", record_words, argc, ap);
  va_end(ap);
  return r;
}

struct FormCase {
  const char *name;
  std::function<int(kosu_mpq_t, Seen *)> send;
  bool is_data;
};

}  // namespace

/* Every form delivers its words (or a copy of its block) to the target
 * queue's thread, from another thread. */
TEST(MpqCalls, EachFormAcrossThreads) {
  static char block[] = "block-of-bytes";
  std::vector<FormCase> cases = {
      {"queue",
       [](kosu_mpq_t q, Seen *s) {
         return kosu_mpq_queue(q, -1, -1, "rec", record_words, 3, (uintptr_t)s, uintptr_t{7},
                               uintptr_t{9});
       },
       false},
      {"queue_args",
       [](kosu_mpq_t q, Seen *s) {
         return queue_args_helper(q, 3, (uintptr_t)s, uintptr_t{7}, uintptr_t{9});
       },
       false},
      {"queue_argv",
       [](kosu_mpq_t q, Seen *s) {
         uintptr_t w[] = {(uintptr_t)s, 7, 9};
         return kosu_mpq_queue_argv(q, -1, -1, "rec", record_words, 3, w);
       },
       false},
      {"queue_data",
       [](kosu_mpq_t q, Seen *) {
         return kosu_mpq_queue_data(q, -1, -1, "rec", record_data, sizeof(block), block);
       },
       true},
      {"call",
       [](kosu_mpq_t q, Seen *s) {
         return kosu_mpq_call(q, -1, "rec", record_words, 3, (uintptr_t)s, uintptr_t{7},
                              uintptr_t{9});
       },
       false},
      {"call_args",
       [](kosu_mpq_t q, Seen *s) {
         return call_args_helper(q, 3, (uintptr_t)s, uintptr_t{7}, uintptr_t{9});
       },
       false},
      {"call_argv",
       [](kosu_mpq_t q, Seen *s) {
         uintptr_t w[] = {(uintptr_t)s, 7, 9};
         return kosu_mpq_call_argv(q, -1, "rec", record_words, 3, w);
       },
       false},
      {"call_data",
       [](kosu_mpq_t q, Seen *) {
         return kosu_mpq_call_data(q, -1, "rec", record_data, sizeof(block), block);
       },
       true},
      {"run",
       [](kosu_mpq_t q, Seen *s) {
         return kosu_mpq_run(q, -1, "rec", record_words, 3, (uintptr_t)s, uintptr_t{7},
                             uintptr_t{9});
       },
       false},
      {"run_args",
       [](kosu_mpq_t q, Seen *s) {
         return run_args_helper(q, 3, (uintptr_t)s, uintptr_t{7}, uintptr_t{9});
       },
       false},
      {"run_argv",
       [](kosu_mpq_t q, Seen *s) {
         uintptr_t w[] = {(uintptr_t)s, 7, 9};
         return kosu_mpq_run_argv(q, -1, "rec", record_words, 3, w);
       },
       false},
      {"run_data",
       [](kosu_mpq_t q, Seen *) {
         return kosu_mpq_run_data(q, -1, "rec", record_data, sizeof(block), block);
       },
       true},
  };
  for (int flags : {0, (int)KOSU_MPQ_F_EVENT}) {
    Queue q(100, flags);
    ASSERT_TRUE(KOSU_ID_VALID(q.id()));
    for (auto &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (flags ? " event" : " epoll"));
      Seen s;
      g_data_seen = &s;
      int r = -1;
      std::thread t([&] { r = c.send(q, &s); });
      t.join();
      ASSERT_EQ(r, 0);
      ASSERT_EQ(settle(q), 0);
      std::lock_guard<std::mutex> g(s.m);
      EXPECT_EQ(s.calls, 1);
      EXPECT_EQ(s.on_q, q.id());
      EXPECT_EQ(s.guard, nullptr);
      if (c.is_data)
        EXPECT_EQ(s.data, std::string(block, sizeof(block)));
      else
        EXPECT_EQ(s.words, (std::vector<uintptr_t>{7, 9}));
    }
  }
}

TEST(MpqCalls, ArgumentLimits) {
  Queue q;
  Seen s;
  uintptr_t w[65];
  for (auto &x : w) x = (uintptr_t)&s;
  errno = 0;
  EXPECT_EQ(kosu_mpq_queue_argv(q, -1, -1, "rec", record_words, 65, w), -1);
  EXPECT_EQ(errno, E2BIG);
  errno = 0;
  EXPECT_EQ(kosu_mpq_call_argv(q, -1, "rec", record_words, 65, w), -1);
  EXPECT_EQ(errno, E2BIG);
  EXPECT_EQ(kosu_mpq_call_argv(q, -1, "rec", record_words, 64, w), 0);
  EXPECT_EQ(s.words.size(), 63u);

  std::vector<char> big(8193, 'x');
  Seen ds;
  g_data_seen = &ds;
  errno = 0;
  EXPECT_EQ(kosu_mpq_queue_data(q, -1, -1, "d", record_data, 8193, big.data()), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  big[0] = 'a';
  ASSERT_EQ(kosu_mpq_queue_data(q, -1, -1, "d", record_data, 8192, big.data()), 0);
  big[0] = 'b'; /* the queued call holds its own copy */
  settle(q);
  ASSERT_EQ(ds.data.size(), 8192u);
  EXPECT_EQ(ds.data[0], 'a');

  errno = 0;
  EXPECT_EQ(kosu_mpq_queue(q, -1, -1, "null", nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

/* Invalid ids: bit 15 set, or a stale generation. */
TEST(MpqCalls, InvalidAndStaleIds) {
  kosu_mpq_t stale;
  {
    Queue q;
    stale = q.id();
  }
  Queue reuse; /* likely takes the same slot under a new generation */
  std::vector<kosu_mpq_t> bad = {-1, 0x8000, static_cast<kosu_mpq_t>(0x12348001), stale};
  for (kosu_mpq_t id : bad) {
    SCOPED_TRACE(id);
    errno = 0;
    EXPECT_EQ(kosu_mpq_queue(id, -1, -1, "n", noop_f, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(kosu_mpq_call(id, -1, "n", noop_f, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(kosu_mpq_run(id, -1, "n", noop_f, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(kosu_mpq_get_flags(id), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(kosu_mpq_queued_count(id), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(kosu_mpq_destroy(id), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(kosu_mpq_destroy_wait(id), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(mpq_queue_no_fail_argv(id, -1, -1, "n", noop_f, 0, nullptr), -ESRCH);
  }
  EXPECT_NE(reuse.id(), stale);
}

namespace {
struct SelfCase {
  std::vector<int> order;
  kosu_ts_t inline_ts = 0;
  kosu_ts_t now_at_call = 0;
};
void self_mark(const kosu_ts_t *ts, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  auto *sc = reinterpret_cast<SelfCase *>(argv[0]);
  sc->order.push_back((int)argv[1]);
  if (argv[1] == 2) sc->inline_ts = *ts;
}
void self_outer(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  auto *sc = reinterpret_cast<SelfCase *>(argv[0]);
  kosu_mpq_t me = kosu_mpq_this();
  sc->order.push_back(0);
  kosu_mpq_queue(me, -1, -1, "later", self_mark, 2, argv[0], (uintptr_t)1);
  sc->now_at_call = kosu_tick_now();
  kosu_mpq_call(me, -1, "inline", self_mark, 2, argv[0], (uintptr_t)2);
  kosu_mpq_run(me, -1, "inline-run", self_mark, 2, argv[0], (uintptr_t)3);
  sc->order.push_back(4);
}
}  // namespace

/* On the caller's own queue, call and run run at once; queue runs later. */
TEST(MpqCalls, OwnQueueInlineAndLater) {
  Queue q;
  SelfCase sc;
  ASSERT_EQ(kosu_mpq_call(q, -1, "outer", self_outer, 1, (uintptr_t)&sc), 0);
  settle(q);
  EXPECT_EQ(sc.order, (std::vector<int>{0, 2, 3, 4, 1}));
  EXPECT_GE(sc.inline_ts, sc.now_at_call);
}

namespace {
void gate_f(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  reinterpret_cast<Gate *>(argv[0])->wait();
}
void count_f(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  reinterpret_cast<std::atomic<int> *>(argv[0])->fetch_add(1);
}
}  // namespace

TEST(MpqCalls, RunToOtherQueueDoesNotWait) {
  Queue q;
  Gate gate;
  std::atomic<int> n{0};
  ASSERT_EQ(kosu_mpq_run(q, -1, "gate", gate_f, 1, (uintptr_t)&gate), 0);
  ASSERT_EQ(kosu_mpq_run(q, -1, "count", count_f, 1, (uintptr_t)&n), 0);
  EXPECT_EQ(n.load(), 0); /* the queue is still held in gate_f */
  gate.open();
  settle(q);
  EXPECT_EQ(n.load(), 1);
}

namespace {
struct OrderLog {
  std::vector<std::pair<uintptr_t, uintptr_t>> seen; /* touched on the queue thread only */
};
void order_f(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  reinterpret_cast<OrderLog *>(argv[0])->seen.emplace_back(argv[1], argv[2]);
}
}  // namespace

/* Several producers into one queue, with a limit small enough that they
 * block: each producer's calls run in its order, none is lost. */
TEST(MpqCalls, OrderFromSeveralProducers) {
  constexpr int kProducers = 4;
  constexpr uintptr_t kPer = 3000;
  for (int run = 0; run < 4; run++) {
    int max = (run & 1) ? 100000 : 16;
    int flags = (run & 2) ? (int)KOSU_MPQ_F_EVENT : 0;
    SCOPED_TRACE(testing::Message() << "max " << max << " flags " << flags);
    Queue q(max, flags);
    OrderLog log;
    std::vector<std::thread> ts;
    for (uintptr_t p = 0; p < kProducers; p++)
      ts.emplace_back([&, p] {
        for (uintptr_t i = 0; i < kPer; i++)
          ASSERT_EQ(kosu_mpq_queue(q, -1, -1, "ord", order_f, 3, (uintptr_t)&log, p, i), 0);
      });
    for (auto &t : ts) t.join();
    settle(q);
    ASSERT_EQ(log.seen.size(), kProducers * kPer);
    std::vector<uintptr_t> next(kProducers, 0);
    for (auto &e : log.seen) {
      ASSERT_EQ(e.second, next[e.first]) << "producer " << e.first;
      next[e.first]++;
    }
  }
}

/* With room for one call, a second sender waits until the first call has
 * completed; with KOSU_MPQ_F_NOWAIT it fails with EAGAIN. */
TEST(MpqBackPressure, FullQueueBlocksSender) {
  Queue q(1);
  Gate gate;
  std::atomic<int> n{0};
  ASSERT_EQ(kosu_mpq_queue(q, -1, -1, "gate", gate_f, 1, (uintptr_t)&gate), 0);
  ASSERT_TRUE(eventually([&] { return kosu_mpq_queued_count(q) == 1; }));
  std::atomic<int> sent{0};
  std::thread sender([&] {
    EXPECT_EQ(kosu_mpq_queue(q, -1, -1, "count", count_f, 1, (uintptr_t)&n), 0);
    sent = 1;
  });
  mp_queue *qp = __mpq_get(q);
  ASSERT_NE(qp, nullptr);
  ASSERT_TRUE(eventually([&] { return qp->wait_q_count.load(std::memory_order_seq_cst) == 1; }));
  mpq_put(qp);
  EXPECT_EQ(sent.load(), 0);
  gate.open();
  sender.join();
  settle(q);
  EXPECT_EQ(n.load(), 1);
}

TEST(MpqBackPressure, NoWaitFlagFailsWithEagain) {
  Queue q(1, KOSU_MPQ_F_NOWAIT);
  Gate gate;
  ASSERT_EQ(kosu_mpq_queue(q, -1, -1, "gate", gate_f, 1, (uintptr_t)&gate), 0);
  std::atomic<int> n{0};
  std::thread sender([&] {
    errno = 0;
    EXPECT_EQ(kosu_mpq_queue(q, -1, -1, "count", count_f, 1, (uintptr_t)&n), -1);
    EXPECT_EQ(errno, EAGAIN);
  });
  sender.join();
  gate.open();
  settle(q);
  EXPECT_EQ(n.load(), 0);
}

/* Refusals at the limit of a queue without waiting, for each size of the
 * call cache (none, part of the limit, the limit and one more, well
 * beyond): each refused call gives its cached object back untouched, the
 * limit holds exactly, and every accepted call runs once. */
TEST(MpqBackPressure, RefusalsAtTheLimitWithEachCacheSize) {
  constexpr int kMax = 40;
  for (int cached : {0, kMax / 2, kMax, kMax + 1, kMax + 2, 3 * kMax}) {
    SCOPED_TRACE(cached);
    Queue q(kMax, KOSU_MPQ_F_NOWAIT);
    std::atomic<int> n{0};
    uintptr_t arg = (uintptr_t)&n;
    {
      /* Beyond the limit while the queue's thread is held: the objects of
       * these calls are in the cache afterwards. */
      Gate warm;
      ASSERT_EQ(kosu_mpq_queue(q, -1, -1, "gate", gate_f, 1, (uintptr_t)&warm), 0);
      for (int i = 0; i < cached; i++)
        ASSERT_EQ(mpq_queue_no_fail_argv(q, -1, -1, "count", count_f, 1, &arg), 0);
      warm.open();
      ASSERT_TRUE(eventually([&] { return kosu_mpq_queued_count(q) == 0; }));
      ASSERT_EQ(settle(q), 0);
    }
    for (int round = 0; round < 2; round++) {
      Gate gate;
      ASSERT_EQ(kosu_mpq_queue(q, -1, -1, "gate", gate_f, 1, (uintptr_t)&gate), 0);
      for (int i = 1; i < kMax; i++)
        ASSERT_EQ(kosu_mpq_queue(q, -1, -1, "count", count_f, 1, arg), 0);
      for (int i = 0; i < 3; i++) {
        errno = 0;
        EXPECT_EQ(kosu_mpq_queue(q, -1, -1, "count", count_f, 1, arg), -1);
        EXPECT_EQ(errno, EAGAIN);
      }
      gate.open();
      ASSERT_TRUE(eventually([&] { return kosu_mpq_queued_count(q) == 0; }));
      EXPECT_EQ(n.load(), cached + (round + 1) * (kMax - 1));
    }
  }
}

namespace {
struct SelfFull {
  std::atomic<int> n{0};
  int results[3] = {-2, -2, -2};
};
void self_fill(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  auto *sf = reinterpret_cast<SelfFull *>(argv[0]);
  for (int i = 0; i < 3; i++)
    sf->results[i] = kosu_mpq_queue(kosu_mpq_this(), -1, -1, "c", count_f, 1, (uintptr_t)&sf->n);
}
}  // namespace

/* A queue appending to itself while full does not wait for room only it
 * could make: the calls go in beyond the limit and run later. */
TEST(MpqBackPressure, SelfAppendToFullQueueDoesNotBlock) {
  Queue q(1);
  SelfFull sf;
  ASSERT_EQ(kosu_mpq_queue(q, -1, -1, "fill", self_fill, 1, (uintptr_t)&sf), 0);
  settle(q);
  settle(q);
  EXPECT_EQ(sf.results[0], 0);
  EXPECT_EQ(sf.results[1], 0);
  EXPECT_EQ(sf.results[2], 0);
  EXPECT_EQ(sf.n.load(), 3);
}

namespace {
struct Eintr {
  kosu_mpq_t a, b;
  Gate a_sent;
  int a_result = 0, a_errno = 0;
};
/* Runs on A: sends to the full B and records the outcome. */
void a_sender(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  auto *e = reinterpret_cast<Eintr *>(argv[0]);
  errno = 0;
  e->a_result = kosu_mpq_queue(e->b, -1, -1, "n", noop_f, 0);
  e->a_errno = errno;
  e->a_sent.open();
}
/* Runs on B (which is full while this runs): ends A once its sender waits. */
void b_destroyer(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  auto *e = reinterpret_cast<Eintr *>(argv[0]);
  mp_queue *self = mpq_this_q();
  eventually([&] { return self->wait_q_count.load(std::memory_order_seq_cst) == 1; });
  kosu_mpq_destroy(e->a);
  e->a_sent.wait();
}
}  // namespace

/* A sender whose own queue is destroyed by the queue it waits on gives up
 * with EINTR instead of waiting for that queue. */
TEST(MpqBackPressure, WaitEndsWithEintrWhenOwnQueueIsTerminated) {
  Queue b(1);
  Eintr e;
  e.b = b;
  e.a = kosu_mpq_create(0, 10, "A", nullptr, nullptr, nullptr);
  ASSERT_TRUE(KOSU_ID_VALID(e.a));
  /* Registered while A surely exists: waiting by id after the destroy
   * returns at once once A has left the table, before A is gone. */
  mp_queue *qa = __mpq_get(e.a);
  ASSERT_NE(qa, nullptr);
  q_wait_entry a_gone;
  mpq_wait_register(qa, &a_gone);
  mpq_put(qa);
  ASSERT_EQ(kosu_mpq_queue(b, -1, -1, "destroyer", b_destroyer, 1, (uintptr_t)&e), 0);
  ASSERT_EQ(kosu_mpq_queue(e.a, -1, -1, "sender", a_sender, 1, (uintptr_t)&e), 0);
  ASSERT_TRUE(e.a_sent.wait());
  settle(b);
  EXPECT_EQ(e.a_result, -1);
  EXPECT_EQ(e.a_errno, EINTR);
  mpq_wait_finish(&a_gone);
}

namespace {
struct Ctx {
  int arg_r = 0, arg0_ok = 0, data_r = 0, enoent = 0;
  kosu_mpq_t dq = 0;
  void *qarg = nullptr;
  int destroyed = -1;
};
void ctx_words(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  auto *c = reinterpret_cast<Ctx *>(argv[0]);
  uintptr_t w = 0;
  c->arg_r = kosu_mpq_run_func_arg(1, &w);
  c->arg0_ok = w == 42;
  errno = 0;
  c->enoent = kosu_mpq_run_func_arg(2, &w) == -1 && errno == ENOENT;
  errno = 0;
  c->data_r = kosu_mpq_run_func_data(nullptr, nullptr) == -1 && errno == EINVAL;
  c->dq = kosu_mpq_run_func_done_qid();
  c->qarg = kosu_mpq_get_q_arg();
  c->destroyed = kosu_mpq_this_destroyed();
}
}  // namespace

TEST(MpqCalls, RunningCallContext) {
  int marker = 0;
  kosu_mpq_t q = kosu_mpq_create(0, 100, "ctx", nullptr, nullptr, &marker);
  ASSERT_TRUE(KOSU_ID_VALID(q));
  Ctx c;
  ASSERT_EQ(kosu_mpq_call(q, -1, "ctx", ctx_words, 2, (uintptr_t)&c, (uintptr_t)42), 0);
  EXPECT_EQ(c.arg_r, 0);
  EXPECT_TRUE(c.arg0_ok);
  EXPECT_TRUE(c.enoent);
  EXPECT_TRUE(c.data_r);
  EXPECT_EQ(c.dq, -1);
  EXPECT_EQ(c.qarg, &marker);
  EXPECT_EQ(c.destroyed, 0);
  /* Off any queue. */
  errno = 0;
  EXPECT_EQ(kosu_mpq_run_func_arg(0, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(kosu_mpq_this(), -1);
  EXPECT_EQ(kosu_mpq_this_destroyed(), 1);
  EXPECT_EQ(kosu_mpq_destroy_wait(q), 0);
}

/* The event-wake-up and system bits cannot be changed after creation. */
TEST(MpqFlags, ChangeKeepsFixedBits) {
  Queue q(10, KOSU_MPQ_F_EVENT);
  EXPECT_EQ(kosu_mpq_get_flags(q), (int)KOSU_MPQ_F_EVENT);
  EXPECT_EQ(kosu_mpq_change_flags(q, 0, KOSU_MPQ_F_NOWAIT | 0x100), 0);
  EXPECT_EQ(kosu_mpq_get_flags(q), (int)(KOSU_MPQ_F_EVENT | KOSU_MPQ_F_NOWAIT | 0x100));
  EXPECT_EQ(kosu_mpq_change_flags(q, 2, 0x100 | KOSU_MPQ_F_EVENT), 0);
  EXPECT_EQ(kosu_mpq_get_flags(q), (int)(KOSU_MPQ_F_EVENT | KOSU_MPQ_F_NOWAIT));
  EXPECT_EQ(kosu_mpq_change_flags(q, 1, 0), 0);
  EXPECT_EQ(kosu_mpq_get_flags(q), (int)KOSU_MPQ_F_EVENT);
  EXPECT_EQ(kosu_mpq_change_flags(q, 0, (int)KOSU_MPQ_F_SYSTEM), 0);
  EXPECT_EQ(kosu_mpq_get_flags(q), (int)KOSU_MPQ_F_EVENT);
  EXPECT_EQ(kosu_mpq_change_flags(q, 7, 0xFF), 0);
  EXPECT_EQ(kosu_mpq_get_flags(q), (int)KOSU_MPQ_F_EVENT);
  settle(q); /* still woken through its event */
  errno = 0;
  EXPECT_EQ(kosu_mpq_create_flags(0x10000, 0, 10, "x", nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(kosu_mpq_create(0, 0, "x", nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(kosu_mpq_create(6, 10, "x", nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

namespace {
std::atomic<int> g_perf_calls{0};
void perf_hook(const char *name, int free_only, uint32_t, uint32_t) {
  if (name && strcmp(name, "perf-probe") == 0 && !free_only) g_perf_calls++;
}
}  // namespace

TEST(MpqStartup, PerfHookOnlyWhileNoQueueAndCtorOnce) {
  g_perf_calls = 0;
  /* Queues that earlier tests ended without waiting may still be going. */
  ASSERT_TRUE(eventually([] { return mpq_table_count() == 0; }));
  ASSERT_EQ(kosu_perf_set_callback(perf_hook), 0);
  {
    Queue q;
    kosu_ctor(); /* a second start-up changes nothing */
    errno = 0;
    EXPECT_EQ(kosu_perf_set_callback(nullptr), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(kosu_mpq_call(q, -1, "perf-probe", noop_f, 0), 0);
    EXPECT_EQ(kosu_mpq_queue(q, -1, -1, "perf-probe", noop_f, 0), 0);
    settle(q);
    EXPECT_EQ(g_perf_calls.load(), 2);
  }
  EXPECT_EQ(kosu_perf_set_callback(nullptr), 0);
}

TEST(MpqMain, StartOnceSystemQueueRetryAfterFailure) {
  ASSERT_EQ(kosu_mpq_main(), -1);
  auto failing_init = [](void *) -> int {
    errno = ENOTSUP;
    return -1;
  };
  errno = 0;
  EXPECT_EQ(kosu_main_start(0, failing_init, nullptr, nullptr), -1);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(kosu_mpq_main(), -1);
  ASSERT_EQ(kosu_main_start(0, nullptr, nullptr, nullptr), 0);
  kosu_mpq_t m = kosu_mpq_main();
  ASSERT_TRUE(KOSU_ID_VALID(m));
  errno = 0;
  EXPECT_EQ(kosu_main_start(0, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(kosu_mpq_get_flags(m), (int)(KOSU_MPQ_F_SYSTEM | KOSU_MPQ_F_NOWAIT));
  errno = 0;
  EXPECT_EQ(kosu_mpq_destroy(m), -1);
  EXPECT_EQ(errno, EPERM);
  errno = 0;
  EXPECT_EQ(kosu_mpq_destroy_wait(m), -1);
  EXPECT_EQ(errno, EPERM);
  int is_main = 0;
  uintptr_t w = (uintptr_t)&is_main;
  kosu_mpq_call_argv(
      m, -1, "is-main",
      [](const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *a) {
        *reinterpret_cast<int *>(a[0]) = kosu_mpq_is_main();
      },
      1, &w);
  EXPECT_EQ(is_main, 1);
  EXPECT_EQ(kosu_main_exit_wait(), 0);
  EXPECT_EQ(kosu_mpq_main(), -1);
  errno = 0;
  EXPECT_EQ(kosu_main_exit(), -1);
  EXPECT_EQ(errno, EINVAL);
}

namespace {
void count_once(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  reinterpret_cast<std::atomic<int> *>(argv[0])->fetch_add(1);
}
}  // namespace

/* Look-ups take no lock, so they race the table's removal of a queue and
 * the reuse of its slot: every call a sender got in runs exactly once (or
 * gets the not-run marker), every other one fails with EINVAL, and each
 * new queue in the reused slot has a new, valid id. */
TEST(MpqIdTable, LookupsRacingDestroyAndSlotReuse) {
  constexpr int kRounds = 150;
  std::atomic<kosu_mpq_t> cur{-1}, prev{-1};
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0}, ran{0}, bad_errno{0};
  std::vector<std::thread> lookers;
  for (int t = 0; t < 3; t++)
    lookers.emplace_back([&, t] {
      while (!stop.load()) {
        kosu_mpq_t id = (t == 2) ? prev.load() : cur.load();
        if (kosu_mpq_queue(id, -1, -1, "race", count_once, 1, (uintptr_t)&ran) == 0)
          accepted++;
        else if (errno != EINVAL)
          bad_errno++;
        if (kosu_mpq_get_flags(id) < 0 && errno != EINVAL) bad_errno++;
      }
    });
  std::vector<kosu_mpq_t> ids;
  for (int i = 0; i < kRounds; i++) {
    kosu_mpq_t id = kosu_mpq_create(0, 100000, "race", nullptr, nullptr, nullptr);
    ASSERT_TRUE(KOSU_ID_VALID(id));
    ASSERT_EQ(id & 0x8000, 0);
    ids.push_back(id);
    prev.store(cur.load());
    cur.store(id);
    int before = accepted.load();
    for (int k = 0; k < 100000 && accepted.load() == before; k++) std::this_thread::yield();
    ASSERT_EQ(kosu_mpq_destroy_wait(id), 0);
  }
  stop = true;
  for (auto &t : lookers) t.join();
  EXPECT_EQ(ran.load(), accepted.load());
  EXPECT_EQ(bad_errno.load(), 0);
  EXPECT_GT(accepted.load(), 0);
  std::vector<kosu_mpq_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

namespace {
struct SlowCall {
  std::atomic<int> done{0};
};
/* Word 1: ns to keep the queue busy on the real clock, so the caller
 * outlasts its spin and sleeps. */
void slow_call(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  uint64_t start = mpq_spin_clock_ns();
  while (mpq_spin_clock_ns() - start < argv[1]) std::this_thread::yield();
  reinterpret_cast<SlowCall *>(argv[0])->done.fetch_add(1);
}
}  // namespace

/* Synchronous callers return only after their call has run, whether the
 * result comes within their spin or after they went to sleep, with several
 * callers at once. */
TEST(MpqCalls, SyncCallsWakeAfterSpinOrSleep) {
  Queue q;
  constexpr int kCallers = 4;
  constexpr int kPer = 50;
  SlowCall s;
  std::atomic<int> seen_done_ok{0};
  std::vector<std::thread> ts;
  for (int c = 0; c < kCallers; c++)
    ts.emplace_back([&, c] {
      for (int i = 0; i < kPer; i++) {
        uintptr_t busy_ns = ((i + c) % 5 == 0) ? 300000 : 0;
        int before = s.done.load();
        ASSERT_EQ(kosu_mpq_call(q, -1, "slow", slow_call, 2, (uintptr_t)&s, busy_ns), 0);
        if (s.done.load() > before) seen_done_ok++;
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(s.done.load(), kCallers * kPer);
  EXPECT_EQ(seen_done_ok.load(), kCallers * kPer);
}

namespace {
struct Burst {
  Gate gate;
  std::atomic<int> ran{0};
  uint32_t held = 0;
};
void burst_block(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  reinterpret_cast<Burst *>(argv[0])->gate.wait();
}
void burst_count(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  reinterpret_cast<Burst *>(argv[0])->ran++;
}
void cache_probe(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  mp_queue *q = mpq_this_q();
  reinterpret_cast<Burst *>(argv[0])->held =
      q->cache_handed + (uint32_t)q->spent_count - q->cache_taken.load(std::memory_order_relaxed);
}
}  // namespace

/* A burst larger than the cache keeps leaves at most the kept number of
 * call objects once the queue sleeps; the cut cache still serves the next
 * burst, and every call of both runs once. */
TEST(MpqCallCache, TrimmedWhenQueueSleeps) {
  constexpr int kBurst = 3 * MPQ_CALL_CACHE_KEEP;
  uint32_t saved_idle = __atomic_load_n(&mpq_cache_trim_idle_ms, __ATOMIC_RELAXED);
  __atomic_store_n(&mpq_cache_trim_idle_ms, 0u, __ATOMIC_RELAXED); /* at the first sleep */
  Queue q(100000);
  Burst b;
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(kosu_mpq_queue(q, -1, -1, "block", burst_block, 1, (uintptr_t)&b), 0);
    for (int i = 0; i < kBurst; i++)
      ASSERT_EQ(kosu_mpq_queue(q, -1, -1, "burst", burst_count, 1, (uintptr_t)&b), 0);
    b.gate.open();
    ASSERT_EQ(settle(q), 0);
    EXPECT_EQ(b.ran.load(), (round + 1) * kBurst);
    /* Only a sleep with a timeout trims, and need_kicking also goes up for
     * a zero-timeout look (a kick still pending on a busy machine): probe
     * each time the queue looks asleep until one finds the cache cut. The
     * probe's own call leaves the queue to sleep, and trim, again. */
    mp_queue *qp = __mpq_get(q);
    ASSERT_NE(qp, nullptr);
    EXPECT_TRUE(eventually([&] {
      if (qp->need_kicking.load(std::memory_order_seq_cst) == 0) return false;
      return kosu_mpq_call(q, -1, "probe", cache_probe, 1, (uintptr_t)&b) == 0 &&
             b.held <= (uint32_t)MPQ_CALL_CACHE_KEEP;
    })) << "held "
        << b.held;
    mpq_put(qp);
    EXPECT_GT(b.held, 0u);
  }
  __atomic_store_n(&mpq_cache_trim_idle_ms, saved_idle, __ATOMIC_RELAXED);
}

namespace {

std::atomic<int> g_event_ticks{0};
void event_tick_f(kosu_timer_t, const kosu_ts_t *, uintptr_t, uintptr_t *) { g_event_ticks++; }
void arm_tick_f(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  *reinterpret_cast<kosu_timer_t *>(argv[0]) =
      kosu_mpq_set_timer(argv[1], event_tick_f, nullptr, 0);
}
void kill_tick_f(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  kosu_mpq_kill_timer(*reinterpret_cast<kosu_timer_t *>(argv[0]));
}

}  // namespace

/* An event-woken queue sleeps on its own word: its timed sleep ends for a
 * timer, and a call from another thread wakes it out of a sleep that no
 * timer would end for an hour (one per case). */
TEST(MpqEventWake, TimedSleepEndsAndKickWakesLongSleep) {
  struct Case {
    uintptr_t period_ms;
    int ticks_wanted;
  } cases[] = {{1, 5}, {3600000, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.period_ms);
    Queue q(100, KOSU_MPQ_F_EVENT);
    g_event_ticks = 0;
    kosu_timer_t t = -1;
    ASSERT_EQ(kosu_mpq_call(q, -1, "arm", arm_tick_f, 2, (uintptr_t)&t, c.period_ms), 0);
    ASSERT_TRUE(KOSU_ID_VALID(t));
    EXPECT_TRUE(eventually([&] { return g_event_ticks.load() >= c.ticks_wanted; }));
    for (int i = 0; i < 50; i++) {
      std::this_thread::sleep_for(std::chrono::microseconds(100)); /* let it sleep again */
      ASSERT_EQ(settle(q), 0) << i;
    }
    ASSERT_EQ(kosu_mpq_call(q, -1, "kill", kill_tick_f, 1, (uintptr_t)&t), 0);
  }
}

namespace {

struct HereSeen {
  std::thread::id thread;
  kosu_mpq_t on_q = -1;
};
void here_record_f(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  auto *s = reinterpret_cast<HereSeen *>(argv[0]);
  s->thread = std::this_thread::get_id();
  s->on_q = kosu_mpq_this();
}

int call_here(kosu_mpq_t q, kosu_mpq_func_argv_t f, uintptr_t argc, ...) {
  va_list ap;
  va_start(ap, argc);
  int r = kosu_mpq_call_here_args(q, -1, "here", f, argc, ap);
  va_end(ap);
  return r;
}

/* Once q's thread sleeps with its record let go (a lending queue), or at least sleeps. */
bool asleep(kosu_mpq_t q, bool lends) {
  mp_queue *qp = __mpq_get(q);
  if (!qp) return false;
  bool ok = eventually([&] {
    return lends ? qp->parked.load(std::memory_order_relaxed) != 0
                 : qp->need_kicking.load(std::memory_order_seq_cst) != 0;
  });
  mpq_put(qp);
  return ok;
}

/* Words: a plain vector and the value to add (queued and lent calls alike). */
void here_push_f(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  reinterpret_cast<std::vector<uintptr_t> *>(argv[0])->push_back(argv[1]);
}
void here_count_f(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  ++*reinterpret_cast<int *>(argv[0]);
}

std::atomic<int> g_here_ticks{0};
void here_tick_f(kosu_timer_t, const kosu_ts_t *, uintptr_t, uintptr_t *) { g_here_ticks++; }

}  // namespace

/* A sleeping lending queue runs the call on the caller's thread, as its own queue; a queue
 * that does not lend, and a caller with a queue of its own, get the ordinary call. */
TEST(MpqLend, SleepingQueueLendsElseItsThreadRuns) {
  struct Case {
    const char *name;
    int flags;
    bool from_queue;  // the caller is another queue's thread
    bool lent;
  } cases[] = {{"lending", KOSU_MPQ_F_LEND, false, true},
               {"not lending", 0, false, false},
               {"caller with a queue", KOSU_MPQ_F_LEND, true, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Queue q(100, c.flags);
    Queue caller(100);
    ASSERT_TRUE(asleep(q, c.flags & KOSU_MPQ_F_LEND));
    HereSeen s;
    std::thread::id from = std::this_thread::get_id();
    if (c.from_queue) {
      struct Req {
        kosu_mpq_t q;
        HereSeen *s;
        std::thread::id from;
        int r;
      } req{q, &s, {}, -1};
      auto via = [](const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
        auto *rq = reinterpret_cast<Req *>(argv[0]);
        rq->from = std::this_thread::get_id();
        rq->r = call_here(rq->q, here_record_f, 1, (uintptr_t)rq->s);
      };
      ASSERT_EQ(kosu_mpq_call(caller, -1, "via", via, 1, (uintptr_t)&req), 0);
      ASSERT_EQ(req.r, 0);
      from = req.from;
    } else {
      ASSERT_EQ(call_here(q, here_record_f, 1, (uintptr_t)&s), 0);
    }
    EXPECT_EQ(s.thread == from, c.lent);
    EXPECT_EQ(s.on_q, q.id());
  }
}

/* A call queued before a lent one runs before it, and the lent calls of several threads
 * exclude each other and the queue's own thread (a plain counter; TSan sees any overlap). */
TEST(MpqLend, QueuedCallsFirstAndOneRunnerAtATime) {
  Queue q(10000, KOSU_MPQ_F_LEND);
  std::vector<uintptr_t> order;
  for (uintptr_t i = 0; i < 200; i++) {
    ASSERT_EQ(kosu_mpq_queue(q, -1, -1, "first", here_push_f, 2, (uintptr_t)&order, 2 * i), 0);
    ASSERT_EQ(call_here(q, here_push_f, 2, (uintptr_t)&order, 2 * i + 1), 0);
    if (i % 20 == 0) {
      ASSERT_TRUE(asleep(q, true));
    }
  }
  ASSERT_EQ(settle(q), 0);
  ASSERT_EQ(order.size(), 400u);
  for (uintptr_t i = 0; i < order.size(); i++) ASSERT_EQ(order[i], i);

  int count = 0;
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; i++)
        ASSERT_EQ(call_here(q, here_count_f, 1, (uintptr_t)&count), 0);
    });
  for (int i = 0; i < kEach; i++)
    ASSERT_EQ(kosu_mpq_queue(q, -1, -1, "count", here_count_f, 1, (uintptr_t)&count), 0);
  for (auto &t : ts) t.join();
  ASSERT_EQ(settle(q), 0);
  EXPECT_EQ(count, (kThreads + 1) * kEach);
}

/* A timer that a lent call arms wakes the sleeping queue, whose sleep had no timer to end. */
TEST(MpqLend, TimerArmedInLentCallFires) {
  Queue q(100, KOSU_MPQ_F_LEND);
  ASSERT_TRUE(asleep(q, true));
  g_here_ticks = 0;
  kosu_timer_t t = -1;
  HereSeen s;
  auto arm = [](const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
    here_record_f(nullptr, nullptr, 1, argv + 1);
    *reinterpret_cast<kosu_timer_t *>(argv[0]) = kosu_mpq_set_timer(1, here_tick_f, nullptr, 0);
  };
  ASSERT_EQ(call_here(q, arm, 2, (uintptr_t)&t, (uintptr_t)&s), 0);
  ASSERT_TRUE(KOSU_ID_VALID(t));
  EXPECT_EQ(s.thread, std::this_thread::get_id());
  EXPECT_TRUE(eventually([] { return g_here_ticks.load() >= 3; }));
  ASSERT_EQ(kosu_mpq_call(q, -1, "kill", kill_tick_f, 1, (uintptr_t)&t), 0);
}

namespace {

int queue_here(kosu_mpq_t q, kosu_mpq_func_argv_t f, uintptr_t argc, ...) {
  va_list ap;
  va_start(ap, argc);
  int r = kosu_mpq_queue_here_args(q, -1, "queue here", f, argc, ap);
  va_end(ap);
  return r;
}

/* Holds its queue's thread until *release is set (bounded). */
void here_block_f(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  auto *entered = reinterpret_cast<std::atomic<int> *>(argv[0]);
  auto *release = reinterpret_cast<std::atomic<int> *>(argv[1]);
  entered->store(1);
  eventually([&] { return release->load() != 0; });
}

}  // namespace

/* The queued form runs a sleeping queue's call here before returning; a busy queue gets it
 * queued without the caller waiting; mixed with plain queued calls, all run in the order sent. */
TEST(MpqLend, QueuedFormLendsOrQueuesInOrder) {
  Queue q(10000, KOSU_MPQ_F_LEND);
  ASSERT_TRUE(asleep(q, true));
  HereSeen s;
  ASSERT_EQ(queue_here(q, here_record_f, 1, (uintptr_t)&s), 0);
  EXPECT_EQ(s.thread, std::this_thread::get_id());
  EXPECT_EQ(s.on_q, q.id());

  std::vector<uintptr_t> order;
  std::atomic<int> entered{0}, release{0};
  ASSERT_EQ(
      kosu_mpq_queue(q, -1, -1, "block", here_block_f, 2, (uintptr_t)&entered, (uintptr_t)&release),
      0);
  ASSERT_TRUE(eventually([&] { return entered.load() != 0; }));
  ASSERT_EQ(queue_here(q, here_push_f, 2, (uintptr_t)&order, (uintptr_t)0), 0);
  release.store(1);
  for (uintptr_t i = 1; i < 400; i += 2) {
    ASSERT_EQ(kosu_mpq_queue(q, -1, -1, "first", here_push_f, 2, (uintptr_t)&order, i), 0);
    ASSERT_EQ(queue_here(q, here_push_f, 2, (uintptr_t)&order, i + 1), 0);
    if (i % 40 == 1) {
      ASSERT_TRUE(asleep(q, true));
    }
  }
  ASSERT_EQ(settle(q), 0);
  ASSERT_EQ(order.size(), 401u);
  for (uintptr_t i = 0; i < order.size(); i++) ASSERT_EQ(order[i], i);
}

namespace {

/* Both wait forms: an event queue's and a descriptor queue's. */
struct QueueKind {
  const char *name;
  int flags;
};
constexpr QueueKind kQueueKinds[] = {{"event", KOSU_MPQ_F_EVENT}, {"epoll", 0}};

void here_flag_f(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  reinterpret_cast<std::atomic<int> *>(argv[0])->fetch_add(1);
}

}  // namespace

/* A nudge wakes a sleeping queue ahead of its call: the call that follows still runs, and a
 * nudge that no call follows lets the queue sleep again and be woken by the next call. */
TEST(MpqNudge, CallAfterNudgeRunsAndUnfollowedNudgeSleepsAgain) {
  for (const QueueKind &c : kQueueKinds) {
    SCOPED_TRACE(c.name);
    Queue q(100, c.flags);
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; i++) {
      ASSERT_TRUE(asleep(q, false)) << i;
      ASSERT_EQ(kosu_mpq_nudge(q), 0);
      if (i % 2) {
        ASSERT_TRUE(asleep(q, false)) << i; /* the nudge alone: asleep again */
      }
      ASSERT_EQ(kosu_mpq_queue(q, -1, -1, "flag", here_flag_f, 1, (uintptr_t)&ran), 0);
      ASSERT_TRUE(eventually([&] { return ran.load() == i + 1; })) << i;
    }
  }
  EXPECT_EQ(kosu_mpq_nudge(-1), -1);
  EXPECT_EQ(errno, EINVAL);
}

namespace {

std::atomic<int> g_quiet_sum{0};

void quiet_data_f(const kosu_ts_t *, kosu_refobj_t, size_t len, void *data) {
  uint32_t v = 0;
  if (len == sizeof(v)) memcpy(&v, data, len);
  g_quiet_sum.fetch_add((int)v);
}

}  // namespace

/* A call queued quietly leaves the sleeping queue asleep, unkicked, with the call waiting; the
 * later wake runs it. */
TEST(MpqQuiet, QueuedCallWaitsForTheWake) {
  for (const QueueKind &c : kQueueKinds) {
    SCOPED_TRACE(c.name);
    Queue q(100, c.flags);
    g_quiet_sum = 0;
    for (uint32_t i = 1; i <= 20; i++) {
      ASSERT_TRUE(asleep(q, false)) << i;
      ASSERT_EQ(kosu_mpq_queue_data_quiet(q, -1, -1, "quiet", quiet_data_f, sizeof(i), &i), 0);
      mp_queue *qp = __mpq_get(q);
      ASSERT_NE(qp, nullptr);
      EXPECT_EQ(qp->kick_q_count.load(), 0) << i;
      EXPECT_EQ(qp->need_kicking.load(), 1) << i;
      mpq_put(qp);
      EXPECT_EQ(kosu_mpq_queued_count(q), 1) << i;
      ASSERT_EQ(kosu_mpq_wake(q), 0);
      const int want = (int)(i * (i + 1) / 2);
      ASSERT_TRUE(eventually([&] { return g_quiet_sum.load() == want; })) << i;
    }
  }
  EXPECT_EQ(kosu_mpq_wake(-1), -1);
  EXPECT_EQ(errno, EINVAL);
}

namespace {
void pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
}
void pin_queue_f(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  pin_to(static_cast<int>(argv[0]));
  *reinterpret_cast<pid_t *>(argv[1]) = gettid();
}
/* Times the thread has blocked (a yield does not count). */
long sleeps_of(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string key;
  long v = -1;
  while (in >> key) {
    if (key == "voluntary_ctxt_switches:") {
      in >> v;
      break;
    }
  }
  return v;
}
}  // namespace

/* A queue thread on its sender's processor takes a stream of queued calls
 * without sleeping (and being kicked) every few calls: it lets the sender
 * run instead. Where the stream fills the queue, the sender waits for a
 * chunk of room, not a sleep and a wake-up per call. Every call still runs
 * once. */
TEST(MpqCalls, StreamFromSenderOnSameProcessorRarelySleeps) {
  cpu_set_t old;
  ASSERT_EQ(sched_getaffinity(0, sizeof(old), &old), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &old)) cpu++;
  ASSERT_LT(cpu, CPU_SETSIZE);
  constexpr int kCalls = 20000;
  struct Case {
    int max;
    long sleeps_below; /* of both threads */
  };
  for (const Case &k : {Case{kCalls, kCalls / 500}, Case{kCalls / 20, kCalls / 25}}) {
    SCOPED_TRACE(testing::Message() << "max " << k.max);
    Queue q(k.max);
    pid_t tid = 0;
    ASSERT_EQ(kosu_mpq_call(q, -1, "pin", pin_queue_f, 2, (uintptr_t)cpu, (uintptr_t)&tid), 0);
    pin_to(cpu);
    const pid_t self = gettid();
    std::atomic<int> n{0};
    const long before = sleeps_of(tid) + sleeps_of(self);
    for (int i = 0; i < kCalls; i++)
      ASSERT_EQ(kosu_mpq_queue(q, -1, -1, "count", count_f, 1, (uintptr_t)&n), 0);
    settle(q);
    const long sleeps = sleeps_of(tid) + sleeps_of(self) - before;
    ASSERT_EQ(sched_setaffinity(0, sizeof(old), &old), 0);
    EXPECT_EQ(n.load(), kCalls);
    ASSERT_GE(before, 0);
    EXPECT_LT(sleeps, k.sleeps_below);
  }
}

/* A nudge that no call follows: the queue spins for the call when the nudger is on another
 * processor, and not on the nudger's own, where the spin would keep it from queueing the call.
 * Either way it sleeps again. */
TEST(MpqNudge, SpinsOnlyAwayFromTheNudgersProcessor) {
  cpu_set_t old;
  ASSERT_EQ(sched_getaffinity(0, sizeof(old), &old), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; c++)
    if (CPU_ISSET(c, &old)) cpus.push_back(c);
  if (cpus.size() < 2) GTEST_SKIP() << "one processor";
  constexpr uint32_t kNudges = 20;
  struct Case {
    const char *name;
    int nudger_cpu;
    uint32_t spins;
  };
  for (const QueueKind &k : kQueueKinds) {
    for (const Case &c :
         {Case{"another processor", cpus[1], kNudges}, Case{"the same", cpus[0], 0}}) {
      SCOPED_TRACE(testing::Message() << k.name << ", nudger on " << c.name);
      Queue q(100, k.flags);
      pid_t tid = 0;
      ASSERT_EQ(kosu_mpq_call(q, -1, "pin", pin_queue_f, 2, (uintptr_t)cpus[0], (uintptr_t)&tid),
                0);
      pin_to(c.nudger_cpu);
      mp_queue *qp = __mpq_get(q);
      ASSERT_NE(qp, nullptr);
      const uint32_t before = qp->nudge_spins.load(std::memory_order_relaxed);
      for (uint32_t i = 0; i < kNudges; i++) {
        ASSERT_TRUE(asleep(q, false)) << i;
        ASSERT_EQ(kosu_mpq_nudge(q), 0);
        /* Woken (the kick taken) and asleep again. */
        ASSERT_TRUE(eventually([&] {
          return qp->kick_q_count.load(std::memory_order_seq_cst) == 0 &&
                 qp->need_kicking.load(std::memory_order_seq_cst) != 0;
        })) << i;
      }
      // Away from the nudger a wake-up may still come another way on a loaded machine (no
      // spin then); on its processor there is never one.
      const uint32_t spins = qp->nudge_spins.load(std::memory_order_relaxed) - before;
      if (c.spins == 0) {
        EXPECT_EQ(spins, 0u);
      } else {
        EXPECT_GT(spins, 0u);
        EXPECT_LE(spins, c.spins);
      }
      mpq_put(qp);
      ASSERT_EQ(sched_setaffinity(0, sizeof(old), &old), 0);
    }
  }
}

/* kosu_main_wait returns once the main queue has ended, without ending it itself; from the
 * main queue it would wait for itself: EBUSY. */
TEST(MpqMain, WaitReturnsOnceTheQueueEnds) {
  ASSERT_EQ(kosu_main_start(0, nullptr, nullptr, nullptr), 0);
  kosu_mpq_t m = kosu_mpq_main();
  int inside[2] = {0, 0};
  uintptr_t w = (uintptr_t)inside;
  kosu_mpq_call_argv(
      m, -1, "wait-self",
      [](const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *a) {
        auto *r = reinterpret_cast<int *>(a[0]);
        errno = 0;
        r[0] = kosu_main_wait();
        r[1] = errno;
      },
      1, &w);
  EXPECT_EQ(inside[0], -1);
  EXPECT_EQ(inside[1], EBUSY);
  std::atomic<int> waited{-2};
  std::thread waiter([&] { waited = kosu_main_wait(); });
  mp_queue *q = __mpq_get(m);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(mpqtest::eventually([q] {
    mpq_lock(&q->lock);
    const bool registered = q->destroy_wait_head != nullptr;
    mpq_unlock(&q->lock);
    return registered;
  }));
  mpq_put(q);
  EXPECT_EQ(mpqtest::settle(m), 0);  // the wait leaves the queue running
  EXPECT_EQ(kosu_main_exit(), 0);
  waiter.join();
  EXPECT_EQ(waited.load(), 0);
  EXPECT_TRUE(mpqtest::eventually([] { return kosu_mpq_main() == -1; }));
}

namespace {
struct QueueState {
  int set_r = -2, costs_r = -2;
  void *seen = nullptr;
  kosu_ts_t load = ~0ull, idle = ~0ull;
};
void set_arg(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  auto *s = reinterpret_cast<QueueState *>(argv[0]);
  s->set_r = kosu_mpq_set_q_arg(reinterpret_cast<void *>(argv[1]));
}
void read_state(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  auto *s = reinterpret_cast<QueueState *>(argv[0]);
  s->seen = kosu_mpq_get_q_arg();
  s->costs_r = kosu_mpq_last_costs(&s->load, &s->idle);
}
}  // namespace

/* A queue's argument set from one of its calls is what its later calls read; the last costs
 * are read on the queue; off any queue both refuse with EINVAL. */
TEST(MpqCalls, QueueArgumentAndLastCosts) {
  int first = 0, second = 0;
  kosu_mpq_t q = kosu_mpq_create(0, 100, "qarg", nullptr, nullptr, &first);
  ASSERT_TRUE(KOSU_ID_VALID(q));
  QueueState s;
  ASSERT_EQ(kosu_mpq_call(q, -1, "read", read_state, 1, (uintptr_t)&s), 0);
  EXPECT_EQ(s.seen, &first);
  EXPECT_EQ(s.costs_r, 0);
  EXPECT_NE(s.load, ~0ull);
  EXPECT_NE(s.idle, ~0ull);
  ASSERT_EQ(kosu_mpq_call(q, -1, "set", set_arg, 2, (uintptr_t)&s, (uintptr_t)&second), 0);
  EXPECT_EQ(s.set_r, 0);
  ASSERT_EQ(kosu_mpq_call(q, -1, "read", read_state, 1, (uintptr_t)&s), 0);
  EXPECT_EQ(s.seen, &second);
  errno = 0;
  EXPECT_EQ(kosu_mpq_set_q_arg(&first), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(kosu_mpq_last_costs(nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(kosu_mpq_destroy_wait(q), 0);
}

/* The queue table grows by 64 slots while below 2048, so it stops at 2056: the queue that
 * would need slot 2056 fails with EOVERFLOW, and a freed slot takes the next one. Event
 * queues, so each costs a thread and no descriptor. */
TEST(MpqIdTable, FullTableFailsWithEoverflow) {
  constexpr uint32_t kSlots = MPQ_TABLE_GROW_LIMIT + MPQ_TABLE_STATIC_SLOTS;
  static_assert(kSlots == 2056, "table size");
  std::vector<kosu_mpq_t> ids;
  int err = 0;
  for (uint32_t i = 0; i <= kSlots; i++) {
    kosu_mpq_t id =
        kosu_mpq_create_flags(KOSU_MPQ_F_EVENT, 0, 16, "fill", nullptr, nullptr, nullptr);
    if (id < 0) {
      err = errno;
      break;
    }
    ids.push_back(id);
  }
  EXPECT_EQ(err, EOVERFLOW);
  ASSERT_FALSE(ids.empty());
  // Slots below 32768 are the id's low 15 bits.
  uint32_t top = 0;
  for (kosu_mpq_t id : ids) top = std::max(top, static_cast<uint32_t>(id) & 0x7FFFu);
  EXPECT_EQ(top, kSlots - 1);
  ASSERT_EQ(kosu_mpq_destroy_wait(ids.back()), 0);
  const uint32_t freed = static_cast<uint32_t>(ids.back()) & 0x7FFFu;
  ids.pop_back();
  kosu_mpq_t again =
      kosu_mpq_create_flags(KOSU_MPQ_F_EVENT, 0, 16, "again", nullptr, nullptr, nullptr);
  ASSERT_TRUE(KOSU_ID_VALID(again));
  EXPECT_EQ(static_cast<uint32_t>(again) & 0x7FFFu, freed);
  ids.push_back(again);
  errno = 0;
  EXPECT_EQ(kosu_mpq_create_flags(KOSU_MPQ_F_EVENT, 0, 16, "over", nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EOVERFLOW);
  for (kosu_mpq_t id : ids) ASSERT_EQ(kosu_mpq_destroy_wait(id), 0);
}
