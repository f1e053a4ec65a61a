// Queue pools: choice of the least busy queue, growth, the tail barrier,
// shrinking, GENP holds, idle checks on the fake clock and teardown.
#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/mpq_pool.h"
#include "kosu_iofd.h"
#include "kosu_mpq.h"
#include "kosu_mpq_pool.h"
#include "tests/kosu/test_mpq_util.h"

namespace {

using mpqtest::FakeClock;
using mpqtest::Gate;

bool queue_alive(kosu_mpq_t q) { return kosu_mpq_queued_count(q) >= 0; }

std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof(buf));
  return buf;
}

// Runs on a pool queue: notes where it ran, opens `started`, waits for `release`.
struct Job {
  Gate started, release;
  std::atomic<kosu_mpq_t> ran_on{-1};
  std::string name;
  std::mutex m;
};

void job_f(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  auto *j = reinterpret_cast<Job *>(argv[0]);
  {
    std::lock_guard<std::mutex> g(j->m);
    j->name = thread_name();
  }
  j->ran_on = kosu_mpq_this();
  j->started.open();
  if (argv[1]) j->release.wait();
}

kosu_mpq_t queue_job(kosu_mpqp_t qp, Job *j, bool block) {
  return kosu_mpqp_queue(qp, -1, -1, "job", job_f, 2, reinterpret_cast<uintptr_t>(j),
                         static_cast<uintptr_t>(block));
}

void count_f(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  reinterpret_cast<std::atomic<int> *>(argv[0])->fetch_add(1);
}

TEST(PoolCreate, RefusesBadParameters) {
  struct Case {
    int size, max, idles;
  } const bad[] = {
      {0, 10, -1}, {65537, 10, -1}, {1, 0, -1}, {1, 1000001, -1}, {1, 10, 0}, {1, 10, 715827883},
  };
  for (const Case &c : bad) {
    errno = 0;
    EXPECT_EQ(nullptr,
              kosu_mpqp_create(c.size, 0, c.max, c.idles, 0, "BAD", nullptr, nullptr, nullptr))
        << c.size << " " << c.max << " " << c.idles;
    EXPECT_EQ(EINVAL, errno);
  }
  kosu_mpqp_t qp =
      kosu_mpqp_create(65536, 0, 1000000, 715827882, 0, "GOOD", nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, qp);
  EXPECT_EQ(0, mpqp_queue_count(qp)) << "no queue before first use";
  kosu_mpqp_destroy(qp, 1);
}

TEST(PoolCall, MaximumOneDoesNotBlockFirstCall) {
  kosu_mpqp_t qp = kosu_mpqp_create(1, 0, 1, -1, 0, "MAX1", nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, qp);
  std::atomic<int> runs{0};
  Gate done;
  kosu_mpq_t call_q = -1, queue_q = -1;
  // On a helper thread so that a hang fails the test instead of stalling it.
  std::thread t([&] {
    call_q = kosu_mpqp_call(qp, -1, "count", count_f, 1, reinterpret_cast<uintptr_t>(&runs));
    queue_q = kosu_mpqp_queue(qp, -1, -1, "count", count_f, 1, reinterpret_cast<uintptr_t>(&runs));
    done.open();
  });
  if (!done.wait()) {
    t.detach();  // stuck for good; the process ends with the failure
    FAIL() << "a reservation counted against the queue's maximum";
  }
  t.join();
  EXPECT_TRUE(KOSU_ID_VALID(call_q));
  EXPECT_EQ(call_q, queue_q);
  EXPECT_TRUE(mpqtest::eventually([&] { return runs.load() == 2; }));
  kosu_mpqp_destroy(qp, 1);
}

struct DataSeen {
  std::mutex mu;
  std::vector<std::string> got;
};
DataSeen *g_data_seen;
void data_f(const kosu_ts_t *, kosu_refobj_t, size_t len, void *data) {
  std::lock_guard<std::mutex> g(g_data_seen->mu);
  g_data_seen->got.emplace_back(static_cast<const char *>(data), len);
}

// The data forms carry a copy of the bytes to a pool queue: the call returns once it ran
// there, the queued form at once, both with the id of the queue used.
TEST(PoolCall, DataFormsCarryTheirBytes) {
  kosu_mpqp_t qp = kosu_mpqp_create(1, 0, 100, -1, 0, "DATA", nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, qp);
  DataSeen seen;
  g_data_seen = &seen;
  char first[] = "first bytes", second[] = "second";
  kosu_mpq_t qc = kosu_mpqp_call_data(qp, -1, "data", data_f, sizeof(first), first);
  ASSERT_TRUE(KOSU_ID_VALID(qc));
  {
    std::lock_guard<std::mutex> g(seen.mu);
    EXPECT_EQ(seen.got, (std::vector<std::string>{std::string(first, sizeof(first))}));
  }
  Job busy;
  ASSERT_EQ(queue_job(qp, &busy, true), qc);  // keeps the queue from running the next call
  ASSERT_TRUE(busy.started.wait());
  kosu_mpq_t qq = kosu_mpqp_queue_data(qp, -1, -1, "data", data_f, sizeof(second), second);
  EXPECT_EQ(qq, qc);                  // one queue in the pool
  memset(second, 0, sizeof(second));  // the queued call has its own copy
  busy.release.open();
  mpqtest::settle(qq);
  {
    std::lock_guard<std::mutex> g(seen.mu);
    ASSERT_EQ(seen.got.size(), 2u);
    EXPECT_EQ(seen.got[1], std::string("second", 7));
  }
  kosu_mpqp_destroy(qp, 1);
}

TEST(PoolCall, GoesToLeastBusyQueueAndGrowsWhileAllAreBusy) {
  kosu_mpqp_t qp = kosu_mpqp_create(2, 0, 100, -1, 0, "DIST", nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, qp);
  Job a, b, c, d;
  kosu_mpq_t qa = queue_job(qp, &a, true);
  ASSERT_TRUE(KOSU_ID_VALID(qa));
  ASSERT_TRUE(a.started.wait());
  EXPECT_EQ("DIST.0", a.name);
  // The only queue is busy and the pool may grow.
  kosu_mpq_t qb = queue_job(qp, &b, true);
  ASSERT_TRUE(b.started.wait());
  EXPECT_NE(qa, qb);
  EXPECT_EQ("DIST.1", b.name);
  EXPECT_EQ(2, mpqp_queue_count(qp));
  // Full: equal loads go to the lowest index, then to the one with fewer calls.
  EXPECT_EQ(qa, queue_job(qp, &c, false));
  EXPECT_EQ(qb, queue_job(qp, &d, false));
  EXPECT_EQ(2, mpqp_queue_count(qp));
  a.release.open();
  b.release.open();
  ASSERT_TRUE(c.started.wait());
  ASSERT_TRUE(d.started.wait());
  EXPECT_EQ(qa, c.ran_on.load());
  EXPECT_EQ(qb, d.ran_on.load());
  // Idle again: the first queue takes the next call.
  ASSERT_EQ(0, mpqtest::settle(qa));
  ASSERT_EQ(0, mpqtest::settle(qb));
  std::atomic<int> runs{0};
  EXPECT_EQ(qa, kosu_mpqp_call(qp, -1, "count", count_f, 1, reinterpret_cast<uintptr_t>(&runs)));
  EXPECT_EQ(1, runs.load());
  kosu_mpqp_destroy(qp, 1);
}

TEST(PoolCall, ArgumentLimits) {
  kosu_mpqp_t qp = kosu_mpqp_create(1, 0, 100, -1, 0, "LIM", nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, qp);
  uintptr_t words[65] = {};
  errno = 0;
  EXPECT_EQ(-1, kosu_mpqp_queue_argv(qp, -1, -1, "n", count_f, 65, words));
  EXPECT_EQ(E2BIG, errno);
  errno = 0;
  EXPECT_EQ(-1, kosu_mpqp_pool_tail_queue_argv(qp, -1, -1, "n", count_f, 65, words));
  EXPECT_EQ(E2BIG, errno);
  EXPECT_EQ(0, mpqp_queue_count(qp)) << "refused before any queue is made";
  kosu_mpqp_destroy(qp, 1);
}

struct TailRec {
  std::mutex m;
  std::vector<kosu_mpq_t> runs;  // queue of each invocation
  std::vector<bool> gone;
  std::vector<uintptr_t> word;
  std::condition_variable cv;
};

void tail_f(const kosu_ts_t *, kosu_refobj_t robj, uintptr_t argc, uintptr_t *argv) {
  auto *t = reinterpret_cast<TailRec *>(argv[0]);
  std::lock_guard<std::mutex> g(t->m);
  t->runs.push_back(kosu_mpq_this());
  t->gone.push_back(robj == KOSU_REFOBJ_GONE);
  t->word.push_back(argc > 1 ? argv[1] : 0);
  t->cv.notify_all();
}

TEST(PoolTail, RunsOnceAfterEveryQueueRanItsEarlierCalls) {
  kosu_mpqp_t qp = kosu_mpqp_create(3, 0, 100, -1, 0, "TAIL", nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, qp);
  Job jobs[3];
  kosu_mpq_t ids[3];
  for (int i = 0; i < 3; i++) {
    ids[i] = queue_job(qp, &jobs[i], true);
    ASSERT_TRUE(jobs[i].started.wait());
  }
  ASSERT_EQ(3, mpqp_queue_count(qp));
  mpqtest::Queue dq;
  TailRec rec;
  ASSERT_EQ(0, kosu_mpqp_pool_tail_queue(qp, dq, -1, "tail", tail_f, 2,
                                         reinterpret_cast<uintptr_t>(&rec), uintptr_t{77}));
  jobs[0].release.open();
  jobs[2].release.open();
  ASSERT_EQ(0, mpqtest::settle(ids[0]));
  ASSERT_EQ(0, mpqtest::settle(ids[2]));
  {
    std::lock_guard<std::mutex> g(rec.m);
    EXPECT_TRUE(rec.runs.empty()) << "one queue has not reached the barrier yet";
  }
  jobs[1].release.open();
  {
    std::unique_lock<std::mutex> g(rec.m);
    ASSERT_TRUE(rec.cv.wait_for(g, mpqtest::kBound, [&] { return rec.runs.size() >= 2; }));
    // Once on the last queue to arrive, then as the done call on dq.
    EXPECT_EQ(ids[1], rec.runs[0]);
    EXPECT_EQ(dq.id(), rec.runs[1]);
    EXPECT_EQ((std::vector<bool>{false, false}), rec.gone);
    EXPECT_EQ((std::vector<uintptr_t>{77, 77}), rec.word);
  }
  ASSERT_EQ(0, mpqtest::settle(dq));
  for (kosu_mpq_t id : ids) ASSERT_EQ(0, mpqtest::settle(id));
  {
    std::lock_guard<std::mutex> g(rec.m);
    EXPECT_EQ(2u, rec.runs.size());
  }
  kosu_mpqp_destroy(qp, 1);
}

TEST(PoolTail, CreatesFirstQueueAndReportsGoneDoneQueue) {
  kosu_mpqp_t qp = kosu_mpqp_create(2, 0, 100, -1, 0, "TAIL2", nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, qp);
  kosu_mpq_t dead;
  {
    mpqtest::Queue q;
    dead = q.id();
  }
  TailRec rec;
  ASSERT_EQ(0, kosu_mpqp_pool_tail_queue(qp, dead, -1, "tail", tail_f, 1,
                                         reinterpret_cast<uintptr_t>(&rec)));
  std::unique_lock<std::mutex> g(rec.m);
  ASSERT_TRUE(rec.cv.wait_for(g, mpqtest::kBound, [&] { return rec.runs.size() >= 2; }));
  EXPECT_EQ((std::vector<bool>{false, true}), rec.gone)
      << "done queue gone: run again with the marker";
  EXPECT_EQ(rec.runs[0], rec.runs[1]);
  g.unlock();
  EXPECT_EQ(1, mpqp_queue_count(qp));
  kosu_mpqp_destroy(qp, 1);
}

TEST(PoolShrink, LastQueueAndAll) {
  kosu_mpqp_t qp = kosu_mpqp_create(2, 0, 100, -1, 0, "SHR", nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, qp);
  Job a, b;
  kosu_mpq_t qa = queue_job(qp, &a, true);
  ASSERT_TRUE(a.started.wait());
  errno = 0;
  EXPECT_EQ(-1, kosu_mpqp_shrink(qp));
  EXPECT_EQ(EPERM, errno) << "the last remaining queue stays";
  kosu_mpq_t qb = queue_job(qp, &b, true);
  ASSERT_TRUE(b.started.wait());
  ASSERT_EQ(2, mpqp_queue_count(qp));
  EXPECT_EQ(0, kosu_mpqp_shrink(qp));
  EXPECT_EQ(1, mpqp_queue_count(qp));
  b.release.open();
  EXPECT_TRUE(mpqtest::eventually([&] { return !queue_alive(qb); }));
  EXPECT_TRUE(queue_alive(qa));
  errno = 0;
  EXPECT_EQ(-1, kosu_mpq_destroy(qa));
  EXPECT_EQ(EPERM, errno) << "pool queues are system queues";
  a.release.open();
  EXPECT_EQ(0, kosu_mpqp_shrink_all(qp, 1));
  EXPECT_FALSE(queue_alive(qa)) << "waited for";
  EXPECT_EQ(0, mpqp_queue_count(qp));
  // A later call starts over at index 0.
  Job c;
  ASSERT_TRUE(KOSU_ID_VALID(queue_job(qp, &c, false)));
  ASSERT_TRUE(c.started.wait());
  EXPECT_EQ("SHR.0", c.name);
  kosu_mpqp_destroy(qp, 1);
}

TEST(PoolGenp, AllocAndFreeHolds) {
  ASSERT_EQ(0, kosu_mpqp_shrink_all(kosu_genp, 1));
  std::atomic<int> runs{0};
  kosu_mpq_t used =
      kosu_mpqp_call(kosu_genp, -1, "count", count_f, 1, reinterpret_cast<uintptr_t>(&runs));
  ASSERT_TRUE(KOSU_ID_VALID(used));
  errno = 0;
  EXPECT_EQ(-1, kosu_mpq_free(used));
  EXPECT_EQ(EPERM, errno) << "not taken with kosu_mpq_alloc";
  mpqtest::Queue other;
  errno = 0;
  EXPECT_EQ(-1, kosu_mpq_free(other));
  EXPECT_EQ(EINVAL, errno) << "not a GENP queue";

  kosu_mpq_t h1 = kosu_mpq_alloc();
  ASSERT_TRUE(KOSU_ID_VALID(h1));
  EXPECT_EQ(used, h1) << "the least held queue";
  kosu_mpq_t h2 = kosu_mpq_alloc();
  ASSERT_TRUE(KOSU_ID_VALID(h2));
  EXPECT_NE(h1, h2) << "a held queue makes the pool grow";
  errno = 0;
  EXPECT_EQ(-1, kosu_mpqp_shrink(kosu_genp));
  EXPECT_EQ(EPERM, errno) << "a held last queue stays";
  EXPECT_EQ(0, kosu_mpq_free(h2));
  errno = 0;
  EXPECT_EQ(-1, kosu_mpq_free(h2));
  EXPECT_EQ(EPERM, errno);
  EXPECT_EQ(0, kosu_mpqp_shrink(kosu_genp));
  EXPECT_EQ(0, kosu_mpq_free(h1));
  EXPECT_EQ(0, kosu_mpqp_shrink_all(kosu_genp, 1));
}

TEST(PoolGenp, ReservationAndNoFailAppend) {
  ASSERT_EQ(0, kosu_mpqp_shrink_all(kosu_genp, 1));
  kosu_mpq_t r = genp_best_q_get();
  ASSERT_TRUE(KOSU_ID_VALID(r));
  errno = 0;
  EXPECT_EQ(-1, kosu_mpq_free(r)) << "a reservation is not a hold";
  EXPECT_EQ(EPERM, errno);
  mpqp_best_q_put(r);
  std::atomic<int> runs{0};
  uintptr_t w = reinterpret_cast<uintptr_t>(&runs);
  EXPECT_EQ(0, genp_queue_no_fail_argv(-1, -1, "count", count_f, 1, &w));
  EXPECT_TRUE(mpqtest::eventually([&] { return runs.load() == 1; }));
  EXPECT_EQ(0, kosu_mpqp_shrink_all(kosu_genp, 1));
}

TEST(PoolBuiltin, TableAndShutdown) {
  struct Case {
    kosu_mpqp_t qp;
    const char *prefix;
  } const pools[] = {
      {kosu_cpup, "CPUP."}, {kosu_gpup, "GPUP."}, {kosu_genp, "GENP."}, {kosu_ltwp, "LTWP."}};
  std::vector<kosu_mpq_t> ids;
  for (const Case &c : pools) {
    ASSERT_NE(nullptr, c.qp);
    kosu_mpqp_destroy(c.qp, 1);  // does nothing to a built-in pool
    Job j;
    kosu_mpq_t id = queue_job(c.qp, &j, false);
    ASSERT_TRUE(KOSU_ID_VALID(id)) << c.prefix;
    ASSERT_TRUE(j.started.wait());
    EXPECT_EQ(0, j.name.rfind(c.prefix, 0)) << j.name;
    ids.push_back(id);
  }
  // LTWP workers sleep on an event and take no descriptors.
  int p[2];
  ASSERT_EQ(0, pipe(p));
  errno = 0;
  EXPECT_EQ(-1, kosu_mpq_add_fd_on_q(
                    ids[3], p[0], 64, KOSU_FD_READ_PLAIN, nullptr, nullptr,
                    [](void *, size_t, uintptr_t, uintptr_t *) {}, nullptr, 0));
  EXPECT_EQ(EPERM, errno);
  close(p[0]);
  close(p[1]);
  kosu_shrink_resources();
  for (kosu_mpq_t id : ids) EXPECT_TRUE(mpqtest::eventually([&] { return !queue_alive(id); }));
  for (const Case &c : pools) EXPECT_EQ(0, mpqp_queue_count(c.qp));
}

// Teardown with pool queues alive.
struct FiniLog {
  std::mutex m;
  std::condition_variable cv;
  std::vector<kosu_mpq_t> ended;
  bool wait_ended(kosu_mpq_t q) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, mpqtest::kBound,
                       [&] { return std::find(ended.begin(), ended.end(), q) != ended.end(); });
  }
  std::vector<kosu_mpq_t> copy() {
    std::lock_guard<std::mutex> g(m);
    return ended;
  }
};

void fini_log(void *arg) {
  auto *l = static_cast<FiniLog *>(arg);
  std::lock_guard<std::mutex> g(l->m);
  l->ended.push_back(kosu_mpq_this());
  l->cv.notify_all();
}

TEST(PoolDestroy, WithQueuesAliveAndCallsPending) {
  for (int wait = 0; wait <= 1; wait++) {
    FiniLog log;
    kosu_mpqp_t qp = kosu_mpqp_create(2, 0, 1000, -1, 0, "DEST", nullptr, fini_log, &log);
    ASSERT_NE(nullptr, qp);
    Job a;
    kosu_mpq_t qa = queue_job(qp, &a, true);
    ASSERT_TRUE(a.started.wait());
    std::atomic<int> runs{0};
    kosu_mpq_t qb = -1;
    std::vector<kosu_mpq_t> used = {qa}; /* every queue whose fini writes to log */
    for (int i = 0; i < 50; i++) {
      qb = kosu_mpqp_queue(qp, -1, -1, "count", count_f, 1, reinterpret_cast<uintptr_t>(&runs));
      if (std::find(used.begin(), used.end(), qb) == used.end()) used.push_back(qb);
    }
    ASSERT_TRUE(KOSU_ID_VALID(qb));
    std::thread releaser([&] {
      // The pool is destroyed while a call still runs on its first queue.
      std::this_thread::yield();
      a.release.open();
    });
    kosu_mpqp_destroy(qp, wait);
    if (wait) {
      EXPECT_EQ(50, runs.load()) << "queued calls run before the end";
      EXPECT_FALSE(queue_alive(qa));
      EXPECT_FALSE(queue_alive(qb));
    }
    releaser.join();
    // The record outlives its queues' fini even without waiting.
    for (kosu_mpq_t q : used) EXPECT_TRUE(log.wait_ended(q));
    EXPECT_TRUE(mpqtest::eventually([&] { return !queue_alive(qa) && !queue_alive(qb); }));
    EXPECT_EQ(50, runs.load());
  }
}

// Idle checks, deterministic on the fake clock: each worker has two pipes, and
// a byte through the first and then the second brings the worker through one
// whole turn, so its timer step for the current time has run.
struct Acks {
  std::mutex m;
  std::condition_variable cv;
  int n[2] = {0, 0};
  bool wait(int i, int count) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, mpqtest::kBound, [&] { return n[i] >= count; });
  }
};

void ack_data(void *, size_t, uintptr_t, uintptr_t *argv) {
  auto *a = reinterpret_cast<Acks *>(argv[0]);
  std::lock_guard<std::mutex> g(a->m);
  a->n[argv[1]]++;
  a->cv.notify_all();
}

struct Worker {
  kosu_mpq_t q = -1;
  int w[2] = {-1, -1};  // write ends; the read ends belong to the queue
  Acks acks;
  int steps = 0;
  ~Worker() {
    for (int fd : w)
      if (fd >= 0) close(fd);
  }
  bool attach() {
    for (int i = 0; i < 2; i++) {
      int p[2];
      if (pipe(p) != 0) return false;
      w[i] = p[1];
      if (kosu_mpq_add_fd_on_q(q, p[0], 64, KOSU_FD_READ_PLAIN, nullptr, nullptr, ack_data, nullptr,
                               2, reinterpret_cast<uintptr_t>(&acks),
                               static_cast<uintptr_t>(i)) != 0)
        return false;
    }
    return true;
  }
  // A worker that may be ending has maybe closed its pipes already.
  void kick(int i, bool may_end) {
    ssize_t n = write(w[i], "k", 1);
    if (!may_end) {
      ASSERT_EQ(1, n);
    }
  }
  // One step; only the first byte when the worker may end on it.
  void step(bool may_end) {
    steps++;
    kick(0, may_end);
    if (may_end) return;
    ASSERT_TRUE(acks.wait(0, steps));
    kick(1, false);
    ASSERT_TRUE(acks.wait(1, steps));
  }
};

TEST(PoolIdle, LastWorkerEndsAfterThreeIdleChecksAndAllAfterSix) {
  constexpr uint64_t kT0 = 5000000;
  FakeClock::install(kT0);
  FiniLog log;
  kosu_mpqp_t qp = kosu_mpqp_create(2, 0, 100, 3, 0, "IDLE", nullptr, fini_log, &log);
  ASSERT_NE(nullptr, qp);
  Worker w0, w1;
  Job a, b;
  w0.q = queue_job(qp, &a, true);
  ASSERT_TRUE(a.started.wait());
  w1.q = queue_job(qp, &b, false);
  ASSERT_TRUE(b.started.wait());
  ASSERT_NE(w0.q, w1.q);
  a.release.open();
  ASSERT_TRUE(w0.attach());
  ASSERT_TRUE(w1.attach());

  auto step = [&](int k, bool w0_may_end, bool w1_alive, bool w1_may_end) {
    FakeClock::set_ms(kT0 + static_cast<uint64_t>(k) * 1000 + 500);
    if (w1_alive && w1_may_end) w1.step(true);
    w0.step(w0_may_end);
    if (w1_alive && !w1_may_end) w1.step(false);
  };
  // Check 1 sees the set-up calls; checks 2, 3 and 4 are idle.
  for (int k = 1; k <= 3; k++) {
    step(k, false, true, false);
    EXPECT_TRUE(log.copy().empty()) << "after check " << k;
  }
  step(4, false, true, true);
  ASSERT_TRUE(log.wait_ended(w1.q)) << "the last worker ends after 3 idle checks";
  EXPECT_EQ(1, mpqp_queue_count(qp));
  for (int k = 5; k <= 6; k++) {
    step(k, false, false, false);
    EXPECT_EQ(1u, log.copy().size()) << "the remaining worker stays; check " << k;
  }
  step(7, true, false, false);
  ASSERT_TRUE(log.wait_ended(w0.q)) << "every worker ends after 6 idle checks";
  EXPECT_EQ(0, mpqp_queue_count(qp));
  EXPECT_EQ((std::vector<kosu_mpq_t>{w1.q, w0.q}), log.copy());
  FakeClock::remove();
  kosu_mpqp_destroy(qp, 1);
}

TEST(PoolIdle, BusyWorkerIsNotIdle) {
  constexpr uint64_t kT0 = 7000000;
  FakeClock::install(kT0);
  FiniLog log;
  kosu_mpqp_t qp = kosu_mpqp_create(1, 0, 100, 3, 0, "BUSY", nullptr, fini_log, &log);
  ASSERT_NE(nullptr, qp);
  Worker w;
  std::atomic<int> runs{0};
  w.q = kosu_mpqp_call(qp, -1, "count", count_f, 1, reinterpret_cast<uintptr_t>(&runs));
  ASSERT_TRUE(KOSU_ID_VALID(w.q));
  ASSERT_TRUE(w.attach());
  // A call between checks resets the count: twelve checks, never three idle in a row.
  for (int k = 1; k <= 12; k++) {
    FakeClock::set_ms(kT0 + static_cast<uint64_t>(k) * 1000 + 500);
    w.step(false);
    if (k % 2 == 0) {
      ASSERT_TRUE(KOSU_ID_VALID(
          kosu_mpqp_call(qp, -1, "count", count_f, 1, reinterpret_cast<uintptr_t>(&runs))));
    }
  }
  EXPECT_TRUE(log.copy().empty());
  EXPECT_TRUE(queue_alive(w.q));
  FakeClock::remove();
  kosu_mpqp_destroy(qp, 1);
}

// LTWP workers end themselves when idle. A clock that jumps 1000 ms at every
// read makes each turn of a sleeping worker an idle check.
std::atomic<uint64_t> g_jump_ns{0};
uint64_t jumping_clock() { return g_jump_ns.fetch_add(1000000000ull) + 1000000000ull; }

TEST(PoolIdle, LtwpWorkersEndByThemselvesAndComeBack) {
  ASSERT_EQ(0, kosu_mpqp_shrink_all(kosu_ltwp, 1));
  Job a, b;
  kosu_mpq_t q0 = queue_job(kosu_ltwp, &a, true);
  ASSERT_TRUE(a.started.wait());
  kosu_mpq_t q1 = queue_job(kosu_ltwp, &b, false);
  ASSERT_TRUE(b.started.wait());
  EXPECT_EQ("LTWP.0", a.name);
  EXPECT_EQ("LTWP.1", b.name);
  a.release.open();
  ASSERT_EQ(0, mpqtest::settle(q0));
  g_jump_ns = kosu_tick_ns();
  kosu_tick_set_source(jumping_clock);
  // One call wakes each worker; from then on every turn is a due idle check. A worker's
  // idle checks may end the other before its call is queued, so a refused call is fine.
  (void)kosu_mpq_queue(q0, -1, -1, "noop", mpqtest::noop_f, 0);
  (void)kosu_mpq_queue(q1, -1, -1, "noop", mpqtest::noop_f, 0);
  EXPECT_TRUE(mpqtest::eventually([&] { return !queue_alive(q0) && !queue_alive(q1); }));
  kosu_tick_set_source(nullptr);
  EXPECT_EQ(0, mpqp_queue_count(kosu_ltwp));
  Job c;
  ASSERT_TRUE(KOSU_ID_VALID(queue_job(kosu_ltwp, &c, false)));
  ASSERT_TRUE(c.started.wait());
  EXPECT_EQ("LTWP.0", c.name);
  EXPECT_EQ(0, kosu_mpqp_shrink_all(kosu_ltwp, 1));
}

}  // namespace
