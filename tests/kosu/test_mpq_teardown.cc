/* Tests of queue teardown: calls in flight, late calls, init failure and fini. */
#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kosu/kernel/mpq_internal.h"
#include "kosu_mpq.h"
#include "kosu_refobj.h"
#include "tests/kosu/test_mpq_util.h"

using namespace mpqtest;

namespace {

struct Life {
  std::atomic<int> ran{0};
  std::atomic<int> gone{0};
  std::atomic<int> ran_after_fini{0};
  std::atomic<int> fini{0};
  std::atomic<int> init{0};
  Gate gate;
};

void life_call(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t, uintptr_t *argv) {
  auto *l = reinterpret_cast<Life *>(argv[0]);
  if (robj == KOSU_REFOBJ_GONE) {
    l->gone++;
    return;
  }
  if (l->fini.load()) l->ran_after_fini++;
  l->ran++;
}
void life_gate(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  reinterpret_cast<Life *>(argv[0])->gate.wait();
}
void life_fini(void *arg) { static_cast<Life *>(arg)->fini++; }

}  // namespace

/* Calls queued before destroy_wait, from senders blocked on the full queue
 * and from synchronous callers, all run before fini; afterwards the id is
 * invalid. */
TEST(MpqTeardown, CallsInFlightRunBeforeFini) {
  Life l;
  kosu_mpq_t q = kosu_mpq_create(0, 4, "td", nullptr, life_fini, &l);
  ASSERT_TRUE(KOSU_ID_VALID(q));
  ASSERT_EQ(kosu_mpq_queue(q, -1, -1, "gate", life_gate, 1, (uintptr_t)&l), 0);
  for (int j = 0; j < 3; j++)
    ASSERT_EQ(kosu_mpq_queue(q, -1, -1, "c", life_call, 1, (uintptr_t)&l), 0);
  constexpr int kSenders = 4;
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; i++)
    senders.emplace_back(
        [&] { EXPECT_EQ(kosu_mpq_queue(q, -1, -1, "c", life_call, 1, (uintptr_t)&l), 0); });
  std::thread syncer([&] { EXPECT_EQ(kosu_mpq_call(q, -1, "s", life_call, 1, (uintptr_t)&l), 0); });
  mp_queue *qp = __mpq_get(q);
  ASSERT_NE(qp, nullptr);
  /* Every sender is blocked on the full queue. */
  ASSERT_TRUE(
      eventually([&] { return qp->wait_q_count.load(std::memory_order_seq_cst) == kSenders + 1; }));
  std::thread destroyer([&] { EXPECT_EQ(kosu_mpq_destroy_wait(q), 0); });
  ASSERT_TRUE(eventually([&] { return mpq_terminated(qp) != 0; }));
  mpq_put(qp);
  l.gate.open();
  destroyer.join();
  for (auto &t : senders) t.join();
  syncer.join();
  EXPECT_EQ(l.ran.load(), 3 + kSenders + 1);
  EXPECT_EQ(l.ran_after_fini.load(), 0);
  EXPECT_EQ(l.fini.load(), 1);
  errno = 0;
  EXPECT_EQ(kosu_mpq_queue(q, -1, -1, "late", life_call, 1, (uintptr_t)&l), -1);
  EXPECT_EQ(errno, EINVAL);
}

namespace {
struct Owned {
  std::atomic<int> *gone;
  std::atomic<int> *ran;
};
void owned_call(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t, uintptr_t *argv) {
  auto *o = reinterpret_cast<Owned *>(argv[0]);
  (robj == KOSU_REFOBJ_GONE ? o->gone : o->ran)->fetch_add(1);
  delete o; /* the words own o in either case */
}
struct LateCtx {
  std::atomic<int> gone{0};
  std::atomic<int> ran{0};
  int queued = -1;
};
void late_fini(void *arg) {
  auto *c = static_cast<LateCtx *>(arg);
  auto *o = new Owned{&c->gone, &c->ran};
  uintptr_t w = (uintptr_t)o;
  c->queued = __mpq_queue_argv(mpq_this_q(), -1, -1, "late", owned_call, 1, &w);
}
}  // namespace

/* A call that reaches the queue after its last drain (here from fini,
 * through the queue's own pointer) is not run but still gets the guard
 * KOSU_REFOBJ_GONE, so its words are released (ASan checks the leak). */
TEST(MpqTeardown, CallsAfterLastDrainGetNotRunMarker) {
  LateCtx c;
  kosu_mpq_t q = kosu_mpq_create(0, 10, "late", nullptr, late_fini, &c);
  ASSERT_TRUE(KOSU_ID_VALID(q));
  ASSERT_EQ(kosu_mpq_destroy_wait(q), 0);
  EXPECT_EQ(c.queued, 0);
  EXPECT_EQ(c.gone.load(), 1);
  EXPECT_EQ(c.ran.load(), 0);
}

namespace {
int failing_init(void *arg) {
  auto *l = static_cast<Life *>(arg);
  l->init++;
  kosu_mpq_queue(kosu_mpq_this(), -1, -1, "from-init", life_call, 1, (uintptr_t)l);
  errno = ENOTSUP;
  return -1;
}
}  // namespace

TEST(MpqTeardown, FailingInitDrainsRunsFiniAndReportsErrno) {
  Life l;
  errno = 0;
  EXPECT_EQ(kosu_mpq_create(0, 10, "bad", failing_init, life_fini, &l), -1);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(l.init.load(), 1);
  EXPECT_EQ(l.ran.load(), 1);
  EXPECT_EQ(l.fini.load(), 1);
}

namespace {
struct Done {
  std::atomic<int> on_target{0}, on_done{0}, gone{0};
  kosu_mpq_t target = -1, done = -1;
  std::atomic<kosu_mpq_t> where_gone{-1};
};
void done_f(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t, uintptr_t *argv) {
  auto *d = reinterpret_cast<Done *>(argv[0]);
  if (robj == KOSU_REFOBJ_GONE) {
    d->gone++;
    d->where_gone = kosu_mpq_this();
    return;
  }
  kosu_mpq_t me = kosu_mpq_this();
  if (me == d->target) d->on_target++;
  if (me == d->done) d->on_done++;
}
}  // namespace

TEST(MpqDoneQueue, RunsAgainOnDoneQueueOrWithGoneMarker) {
  Queue target, done;
  Done d;
  d.target = target;
  d.done = done;
  ASSERT_EQ(kosu_mpq_queue(target, done, -1, "d", done_f, 1, (uintptr_t)&d), 0);
  settle(target);
  settle(done);
  EXPECT_EQ(d.on_target.load(), 1);
  EXPECT_EQ(d.on_done.load(), 1);
  EXPECT_EQ(d.gone.load(), 0);

  /* A done queue that no longer exists: f runs again on the target with the
   * marker. */
  kosu_mpq_t gone_q = kosu_mpq_create(0, 10, "g", nullptr, nullptr, nullptr);
  ASSERT_EQ(kosu_mpq_destroy_wait(gone_q), 0);
  ASSERT_EQ(kosu_mpq_queue(target, gone_q, -1, "d", done_f, 1, (uintptr_t)&d), 0);
  settle(target);
  EXPECT_EQ(d.on_target.load(), 2);
  EXPECT_EQ(d.gone.load(), 1);
  EXPECT_EQ(d.where_gone.load(), target.id());

  /* A reference object destroyed before the call runs: the marker, and the
   * done part is not queued. */
  kosu_ref_t ref = kosu_ref_create(nullptr, nullptr, 0, 0, 0);
  ASSERT_TRUE(KOSU_ID_VALID(ref));
  ASSERT_EQ(kosu_ref_destroy(ref, 1), 0);
  ASSERT_EQ(kosu_mpq_queue(target, done, ref, "d", done_f, 1, (uintptr_t)&d), 0);
  settle(target);
  settle(done);
  EXPECT_EQ(d.gone.load(), 2);
  EXPECT_EQ(d.on_done.load(), 1);
}

TEST(MpqTeardown, WaitRules) {
  Queue q;
  int busy = 0, busy_errno = 0;
  uintptr_t w[2] = {(uintptr_t)&busy, (uintptr_t)&busy_errno};
  kosu_mpq_call_argv(
      q, -1, "self-wait",
      [](const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *a) {
        errno = 0;
        *reinterpret_cast<int *>(a[0]) = kosu_mpq_destroy_wait(kosu_mpq_this());
        *reinterpret_cast<int *>(a[1]) = errno;
      },
      2, w);
  EXPECT_EQ(busy, -1);
  EXPECT_EQ(busy_errno, EBUSY);

  /* kosu_mpq_wait does not end the queue; a destroy from elsewhere does. */
  Queue other;
  std::atomic<int> waited{0};
  kosu_mpq_t target = other;
  std::thread waiter([&] {
    EXPECT_EQ(kosu_mpq_wait(target), 0);
    waited = 1;
  });
  mp_queue *qp = __mpq_get(target);
  ASSERT_NE(qp, nullptr);
  ASSERT_TRUE(eventually([&] {
    mpq_lock(&qp->lock);
    bool reg = qp->destroy_wait_head != nullptr;
    mpq_unlock(&qp->lock);
    return reg;
  }));
  EXPECT_EQ(settle(target), 0); /* still alive */
  EXPECT_EQ(waited.load(), 0);
  mpq_put(qp);
  EXPECT_EQ(kosu_mpq_destroy(target), 0);
  waiter.join();
  EXPECT_EQ(waited.load(), 1);
}

namespace {
struct Tl {
  std::atomic<kosu_mpq_t> qid{-1};
  Gate go;
  std::atomic<int> ran{0};
  std::atomic<int> ran_on_owner{0};
  std::thread::id owner;
};
void tl_call(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t, uintptr_t *argv) {
  auto *t = reinterpret_cast<Tl *>(argv[0]);
  if (robj == KOSU_REFOBJ_GONE) return;
  t->ran++;
  if (std::this_thread::get_id() == t->owner) t->ran_on_owner++;
}
}  // namespace

/* A thread-less queue is served while its thread runs kosu_mpq_loop. */
TEST(MpqThreadless, ServedByLoopUntilDestroyed) {
  Tl t;
  std::thread owner([&] {
    t.qid = kosu_mpq_current();
    EXPECT_EQ(kosu_mpq_current(), t.qid.load());
    t.go.wait();
    kosu_mpq_loop();
    EXPECT_EQ(kosu_mpq_this(), -1);
  });
  t.owner = owner.get_id();
  ASSERT_TRUE(eventually([&] { return KOSU_ID_VALID(t.qid.load()); }));
  for (int i = 0; i < 5; i++)
    ASSERT_EQ(kosu_mpq_queue(t.qid, -1, -1, "tl", tl_call, 1, (uintptr_t)&t), 0);
  EXPECT_EQ(t.ran.load(), 0);
  t.go.open();
  ASSERT_EQ(settle(t.qid), 0);
  EXPECT_EQ(t.ran.load(), 5);
  EXPECT_EQ(t.ran_on_owner.load(), 5);
  EXPECT_EQ(kosu_mpq_destroy_wait(t.qid), 0);
  owner.join();
}

/* A thread-less queue whose thread ends without running the loop goes with
 * the thread: its queued calls run then, and waiters are released. */
TEST(MpqThreadless, EndsWithItsThread) {
  Tl t;
  std::thread owner([&] {
    t.qid = kosu_mpq_current();
    t.go.wait();
  });
  t.owner = owner.get_id();
  ASSERT_TRUE(eventually([&] { return KOSU_ID_VALID(t.qid.load()); }));
  kosu_mpq_t q = t.qid;
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(kosu_mpq_queue(q, -1, -1, "tl", tl_call, 1, (uintptr_t)&t), 0);
  std::thread waiter([&] { EXPECT_EQ(kosu_mpq_wait(q), 0); });
  mp_queue *qp = __mpq_get(q);
  ASSERT_NE(qp, nullptr);
  ASSERT_TRUE(eventually([&] {
    mpq_lock(&qp->lock);
    bool reg = qp->destroy_wait_head != nullptr;
    mpq_unlock(&qp->lock);
    return reg;
  }));
  mpq_put(qp);
  t.go.open();
  owner.join();
  waiter.join();
  EXPECT_EQ(t.ran.load(), 3);
  errno = 0;
  EXPECT_EQ(kosu_mpq_queue(q, -1, -1, "tl", tl_call, 1, (uintptr_t)&t), -1);
  EXPECT_EQ(errno, EINVAL);
}
