/* Queue timers on the fake clock: the clock moves only when a test moves it,
 * and advance_and_settle() returns once the queue has run its due timers. */

#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "kosu/kernel/mpq_internal.h"
#include "kosu_mpq.h"
#include "kosu_mpq_timer.h"
#include "tests/kosu/test_mpq_util.h"

using namespace mpqtest;

namespace {

/* Firings, written on the queue thread and read after a settle. */
struct Log {
  std::mutex m;
  std::vector<std::pair<uintptr_t, kosu_ts_t>> fired; /* (tag, now) */
  std::atomic<int> dtors{0};
  void add(uintptr_t tag, kosu_ts_t now) {
    std::lock_guard<std::mutex> g(m);
    fired.emplace_back(tag, now);
  }
  std::vector<uintptr_t> tags() {
    std::lock_guard<std::mutex> g(m);
    std::vector<uintptr_t> t;
    for (auto &e : fired) t.push_back(e.first);
    return t;
  }
  size_t size() {
    std::lock_guard<std::mutex> g(m);
    return fired.size();
  }
};

/* Words: log, tag. */
void tick_f(kosu_timer_t, const kosu_ts_t *now, uintptr_t, uintptr_t *argv) {
  reinterpret_cast<Log *>(argv[0])->add(argv[1], *now);
}
void count_dtor(uintptr_t, uintptr_t *argv) { reinterpret_cast<Log *>(argv[0])->dtors++; }

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::install();
    t0 = FakeClock::ms();
    q = kosu_mpq_create(0, 10000, "timers", nullptr, nullptr, nullptr);
    ASSERT_TRUE(KOSU_ID_VALID(q));
  }
  void TearDown() override {
    if (KOSU_ID_VALID(q)) kosu_mpq_destroy_wait(q);
    FakeClock::remove();
  }
  void advance(uint64_t ms) { advance_and_settle(q, ms); }
  kosu_mpq_t q = -1;
  kosu_ts_t t0 = 0;
};

}  // namespace

/* Expiry order; equal expiries fire in the order they were armed. */
TEST_F(TimerTest, FireInExpiryOrderTiesInArmingOrder) {
  Log log;
  struct Arm {
    kosu_ts_t at;
    uintptr_t tag;
  };
  std::vector<Arm> arms = {{300, 1}, {100, 2}, {200, 3}, {100, 4}, {300, 5}, {100, 6}};
  for (auto &a : arms)
    ASSERT_TRUE(KOSU_ID_VALID(
        kosu_mpq_set_oneshot_timer_on_q(q, t0 + a.at, tick_f, nullptr, 2, (uintptr_t)&log, a.tag)));
  advance(99);
  EXPECT_EQ(log.size(), 0u);
  advance(1);
  EXPECT_EQ(log.tags(), (std::vector<uintptr_t>{2, 4, 6}));
  advance(250);
  EXPECT_EQ(log.tags(), (std::vector<uintptr_t>{2, 4, 6, 3, 1, 5}));
}

namespace {
struct Rearm {
  Log log;
  int active_in_cb = -1;
};
void rearm_probe(kosu_timer_t id, const kosu_ts_t *now, uintptr_t, uintptr_t *argv) {
  auto *r = reinterpret_cast<Rearm *>(argv[0]);
  kosu_mpq_timer_active(id, &r->active_in_cb);
  r->log.add(0, *now);
}
}  // namespace

/* A periodic timer behind by 3.5 intervals fires 3 times in one pass (its
 * callbacks see the pass's time) and is re-armed before each callback. */
TEST_F(TimerTest, PeriodicCatchUpAndRearmBeforeCallback) {
  Rearm r;
  kosu_timer_t id = kosu_mpq_set_timer_on_q(q, 100, rearm_probe, nullptr, 1, (uintptr_t)&r);
  ASSERT_TRUE(KOSU_ID_VALID(id));
  advance(350);
  ASSERT_EQ(r.log.size(), 3u);
  for (auto &e : r.log.fired) EXPECT_EQ(e.second, t0 + 350);
  EXPECT_EQ(r.active_in_cb, 1);
  advance(49); /* t0 + 399 */
  EXPECT_EQ(r.log.size(), 3u);
  advance(1); /* t0 + 400 */
  EXPECT_EQ(r.log.size(), 4u);
  int active = 0;
  EXPECT_EQ(kosu_mpq_timer_active(id, &active), 0);
  EXPECT_EQ(active, 1);

  Rearm o;
  kosu_timer_t one =
      kosu_mpq_set_oneshot_timer_on_q(q, t0 + 410, rearm_probe, nullptr, 1, (uintptr_t)&o);
  advance(10);
  EXPECT_EQ(o.log.size(), 1u);
  EXPECT_EQ(o.active_in_cb, 0);
  EXPECT_EQ(kosu_mpq_kill_timer(one), 0);
  EXPECT_EQ(kosu_mpq_kill_timer(id), 0);
}

TEST_F(TimerTest, ZeroIntervalRefused) {
  Log log;
  errno = 0;
  EXPECT_EQ(kosu_mpq_set_timer_on_q(q, 0, tick_f, nullptr, 2, (uintptr_t)&log, uintptr_t{0}), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(kosu_mpq_create_timer_on_q(q, 0, tick_f, nullptr, 2, (uintptr_t)&log, uintptr_t{0}),
            -1);
  EXPECT_EQ(errno, EINVAL);
  kosu_timer_t id =
      kosu_mpq_create_oneshot_timer_on_q(q, tick_f, nullptr, 2, (uintptr_t)&log, uintptr_t{0});
  ASSERT_TRUE(KOSU_ID_VALID(id));
  errno = 0;
  EXPECT_EQ(kosu_mpq_resched_timer(id, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  advance(1000);
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(kosu_mpq_kill_timer(id), 0);
}

TEST_F(TimerTest, ReschedRules) {
  Log log;
  kosu_timer_t id =
      kosu_mpq_create_oneshot_timer_on_q(q, tick_f, nullptr, 2, (uintptr_t)&log, uintptr_t{7});
  ASSERT_TRUE(KOSU_ID_VALID(id));
  int active = -1;
  EXPECT_EQ(kosu_mpq_timer_active(id, &active), 0);
  EXPECT_EQ(active, 0);
  errno = 0;
  EXPECT_EQ(kosu_mpq_resched_timer(id, KOSU_TIMER_ONESHOT), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(kosu_mpq_resched_timer(id, 500), 0);
  uintptr_t iv = 0;
  EXPECT_EQ(kosu_mpq_timer_interval(id, &iv), 0);
  EXPECT_EQ(iv, 500u);
  advance(500);
  advance(500);
  EXPECT_EQ(log.size(), 2u);
  /* Back to one-shot at an absolute time. */
  EXPECT_EQ(kosu_mpq_resched_oneshot_timer(id, t0 + 1200), 0);
  EXPECT_EQ(kosu_mpq_timer_interval(id, &iv), 0);
  EXPECT_EQ(iv, KOSU_TIMER_ONESHOT);
  advance(200);
  advance(1000);
  EXPECT_EQ(log.size(), 3u);
  errno = 0;
  EXPECT_EQ(kosu_mpq_resched_oneshot_timer(id, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(kosu_mpq_cancel_timer(id), 0);
  EXPECT_EQ(kosu_mpq_kill_timer(id), 0);
}

namespace {
struct SelfKill {
  Log *log;
  kosu_timer_t self = -1;
  int kill_r = -1;
  uintptr_t word_after_kill = 0;
};
void self_kill_f(kosu_timer_t id, const kosu_ts_t *now, uintptr_t, uintptr_t *argv) {
  auto *sk = reinterpret_cast<SelfKill *>(argv[0]);
  sk->kill_r = kosu_mpq_kill_timer(id);
  sk->word_after_kill = argv[1]; /* still valid: freed after the callback */
  sk->log->add(1, *now);
}
void sk_dtor(uintptr_t, uintptr_t *argv) { reinterpret_cast<SelfKill *>(argv[0])->log->dtors++; }
}  // namespace

/* A callback may kill its own timer; the pass goes on with the next due
 * timer and the destructor runs once, after the callback. */
TEST_F(TimerTest, KillFromOwnCallback) {
  Log log;
  SelfKill sk{&log};
  sk.self = kosu_mpq_set_timer_on_q(q, 100, self_kill_f, sk_dtor, 2, (uintptr_t)&sk, (uintptr_t)77);
  ASSERT_TRUE(KOSU_ID_VALID(sk.self));
  ASSERT_TRUE(KOSU_ID_VALID(kosu_mpq_set_oneshot_timer_on_q(q, t0 + 100, tick_f, count_dtor, 2,
                                                            (uintptr_t)&log, (uintptr_t)2)));
  advance(300);
  EXPECT_EQ(log.tags(), (std::vector<uintptr_t>{1, 2}));
  EXPECT_EQ(sk.kill_r, 0);
  EXPECT_EQ(sk.word_after_kill, 77u);
  EXPECT_EQ(log.dtors.load(), 1);
  for (auto op : {0, 1, 2, 3, 4}) {
    errno = 0;
    int r = op == 0   ? kosu_mpq_kill_timer(sk.self)
            : op == 1 ? kosu_mpq_cancel_timer(sk.self)
            : op == 2 ? kosu_mpq_resched_timer(sk.self, 10)
            : op == 3 ? kosu_mpq_timer_active(sk.self, nullptr)
                      : kosu_mpq_timer_arg(sk.self, 0, nullptr);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, ENOENT);
  }
  // The fired one-shot timer keeps its destructor until the queue ends, and that destructor
  // writes to the log: the queue ends while the log lives.
  ASSERT_EQ(kosu_mpq_destroy_wait(q), 0);
  q = -1;
  EXPECT_EQ(log.dtors.load(), 2);
}

TEST_F(TimerTest, ArgumentChecks) {
  Log log;
  errno = 0;
  EXPECT_EQ(kosu_mpq_set_timer_on_q(q, 10, nullptr, nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(kosu_mpq_set_oneshot_timer(0, tick_f, nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(kosu_mpq_set_timer_on_q(q, (uintptr_t)-5, tick_f, nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(kosu_mpq_set_timer_on_q(0x8000, 10, tick_f, nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  uintptr_t w[65] = {};
  errno = 0;
  EXPECT_EQ(kosu_mpq_set_timer_on_q(
                q, 10, tick_f, nullptr, 65, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8],
                w[9], w[10], w[11], w[12], w[13], w[14], w[15], w[16], w[17], w[18], w[19], w[20],
                w[21], w[22], w[23], w[24], w[25], w[26], w[27], w[28], w[29], w[30], w[31], w[32],
                w[33], w[34], w[35], w[36], w[37], w[38], w[39], w[40], w[41], w[42], w[43], w[44],
                w[45], w[46], w[47], w[48], w[49], w[50], w[51], w[52], w[53], w[54], w[55], w[56],
                w[57], w[58], w[59], w[60], w[61], w[62], w[63], w[64]),
            -1);
  EXPECT_EQ(errno, E2BIG);
  kosu_timer_t id =
      kosu_mpq_create_oneshot_timer_on_q(q, tick_f, count_dtor, 2, (uintptr_t)&log, uintptr_t{5});
  uintptr_t a = 0;
  EXPECT_EQ(kosu_mpq_timer_arg(id, 1, &a), 0);
  EXPECT_EQ(a, 5u);
  errno = 0;
  EXPECT_EQ(kosu_mpq_timer_arg(id, 2, &a), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(kosu_mpq_kill_timer(id), 0);
  EXPECT_EQ(log.dtors.load(), 1);
}

namespace {
struct Busy {
  Gate in_cb, release;
  std::atomic<int> fires{0};
};
void busy_f(kosu_timer_t, const kosu_ts_t *, uintptr_t, uintptr_t *argv) {
  auto *b = reinterpret_cast<Busy *>(argv[0]);
  if (b->fires.fetch_add(1) == 0) {
    b->in_cb.open();
    b->release.wait();
  }
}
}  // namespace

/* A cancel from another thread while the callback runs returns only after
 * the callback has finished, and the timer never fires afterwards. */
TEST_F(TimerTest, CancelWhileCallbackRunsFromOtherThread) {
  Busy b;
  kosu_timer_t id = kosu_mpq_set_timer_on_q(q, 100, busy_f, nullptr, 1, (uintptr_t)&b);
  ASSERT_TRUE(KOSU_ID_VALID(id));
  FakeClock::advance_ms(100);
  ASSERT_EQ(kosu_mpq_queue(q, -1, -1, "wake", noop_f, 0), 0);
  ASSERT_TRUE(b.in_cb.wait());
  std::atomic<int> cancelled{0};
  std::thread canceller([&] {
    EXPECT_EQ(kosu_mpq_cancel_timer(id), 0);
    cancelled = 1;
  });
  /* The cancel is queued behind the running callback. */
  ASSERT_TRUE(eventually([&] { return kosu_mpq_queued_count(q) >= 1; }));
  EXPECT_EQ(cancelled.load(), 0);
  b.release.open();
  canceller.join();
  advance(1000);
  EXPECT_EQ(b.fires.load(), 1);
  int active = 1;
  EXPECT_EQ(kosu_mpq_timer_active(id, &active), 0);
  EXPECT_EQ(active, 0);
  EXPECT_EQ(kosu_mpq_kill_timer(id), 0);
}

namespace {
void race_f(kosu_timer_t, const kosu_ts_t *, uintptr_t, uintptr_t *argv) {
  reinterpret_cast<std::atomic<int> *>(argv[0])->fetch_add(1);
}
void race_dtor(uintptr_t, uintptr_t *argv) {
  reinterpret_cast<std::atomic<int> *>(argv[1])->fetch_add(1);
}
}  // namespace

/* Threads re-arm, cancel and kill the same timers while the queue fires
 * them; every timer is freed exactly once. */
TEST_F(TimerTest, ConcurrentCancelReschedKill) {
  constexpr int kTimers = 64;
  std::atomic<int> fires{0}, dtors{0};
  std::vector<kosu_timer_t> ids;
  for (int i = 0; i < kTimers; i++) {
    kosu_timer_t id = kosu_mpq_set_timer_on_q(q, 10 + i, race_f, race_dtor, 2, (uintptr_t)&fires,
                                              (uintptr_t)&dtors);
    ASSERT_TRUE(KOSU_ID_VALID(id));
    ids.push_back(id);
  }
  std::atomic<bool> stop{false};
  std::thread clock([&] {
    while (!stop) {
      FakeClock::advance_ms(7);
      settle(q);
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 3; t++)
    ts.emplace_back([&, t] {
      for (int round = 0; round < 200; round++) {
        kosu_timer_t id = ids[(round * 7 + t) % kTimers];
        if (t == 0) kosu_mpq_cancel_timer(id);
        if (t == 1) kosu_mpq_resched_timer(id, 5 + round % 20);
        if (t == 2) kosu_mpq_resched_timer(id, KOSU_TIMER_ONESHOT);
      }
    });
  for (auto &t : ts) t.join();
  // Under load the racers can finish before the clock thread's first step, with every timer
  // cancelled last: one re-armed timer shows the queue still fires after the race.
  ASSERT_EQ(kosu_mpq_resched_timer(ids[1], 5), 0);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fires.load() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  std::vector<std::thread> killers;
  for (int t = 0; t < 2; t++)
    killers.emplace_back([&, t] {
      for (int i = t; i < kTimers; i += 2) EXPECT_EQ(kosu_mpq_kill_timer(ids[i]), 0);
    });
  for (auto &t : killers) t.join();
  stop = true;
  clock.join();
  EXPECT_EQ(dtors.load(), kTimers);
  EXPECT_GT(fires.load(), 0);
}

namespace {
struct Capacity {
  int made = 0;
  int last_errno = 0;
  bool ids_ok = false; /* all valid, distinct, and each finds its own timer */
  kosu_timer_t first_id = -1;
  bool negative_seen = false;
  int negative_ok = 0;
};
void fill_timers(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  auto *c = reinterpret_cast<Capacity *>(argv[0]);
  std::vector<kosu_timer_t> ids;
  for (;;) {
    kosu_timer_t id = kosu_mpq_create_oneshot_timer(race_f, nullptr, 1, (uintptr_t)ids.size());
    if (!KOSU_ID_VALID(id)) {
      c->last_errno = errno;
      break;
    }
    ids.push_back(id);
  }
  c->made = (int)ids.size();
  /* Above slot 32767 the slot's top bits sit under the generation: the ids
   * must still be valid, distinct and name their own timers. */
  std::vector<kosu_timer_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  c->ids_ok = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
  for (size_t i = 0; i < ids.size() && c->ids_ok; i += 997) {
    uintptr_t arg = 0;
    c->ids_ok = KOSU_ID_VALID(ids[i]) && kosu_mpq_timer_arg(ids[i], 0, &arg) == 0 && arg == i;
  }
  if (!ids.empty()) {
    int active = 0;
    c->ids_ok = c->ids_ok && kosu_mpq_resched_oneshot_timer(ids.back(), kosu_tick_now() + 5) == 0 &&
                kosu_mpq_timer_active(ids.back(), &active) == 0 && active == 1;
  }
  for (auto id : ids) kosu_mpq_kill_timer(id);
  /* Drive the generation past 0x7FFF: a valid id may then be negative. */
  for (int i = 0; i < 0x8000 && !c->negative_seen; i++) {
    kosu_timer_t id = kosu_mpq_create_oneshot_timer(race_f, nullptr, 1, (uintptr_t)0);
    if (id < 0 && KOSU_ID_VALID(id)) {
      c->negative_seen = true;
      int active = -1;
      c->negative_ok = kosu_mpq_resched_oneshot_timer(id, kosu_tick_now() + 5) == 0 &&
                       kosu_mpq_timer_active(id, &active) == 0 && active == 1;
    }
    kosu_mpq_kill_timer(id);
  }
}
}  // namespace

TEST_F(TimerTest, TableCapacityAndNegativeIds) {
  Capacity c;
  ASSERT_EQ(kosu_mpq_call(q, -1, "fill", fill_timers, 1, (uintptr_t)&c), 0);
  EXPECT_EQ(c.made, 131016);
  EXPECT_EQ(c.last_errno, EOVERFLOW);
  EXPECT_TRUE(c.ids_ok);
  EXPECT_TRUE(c.negative_seen);
  EXPECT_TRUE(c.negative_ok);
}

/* Timers end with their queue: destructors run, nothing fires after. */
TEST_F(TimerTest, QueueTeardownFreesTimers) {
  Log log;
  for (int i = 0; i < 5; i++)
    ASSERT_TRUE(KOSU_ID_VALID(
        kosu_mpq_set_timer_on_q(q, 100, tick_f, count_dtor, 2, (uintptr_t)&log, (uintptr_t)i)));
  kosu_timer_t id =
      kosu_mpq_create_oneshot_timer_on_q(q, tick_f, count_dtor, 2, (uintptr_t)&log, uintptr_t{9});
  ASSERT_EQ(kosu_mpq_destroy_wait(q), 0);
  kosu_mpq_t gone = q;
  q = -1;
  EXPECT_EQ(log.dtors.load(), 6);
  EXPECT_EQ(log.size(), 0u);
  errno = 0;
  EXPECT_EQ(kosu_mpq_cancel_timer(id), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(kosu_mpq_set_timer_on_q(gone, 10, tick_f, nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

/* expire_time 0 on the _on_q form arms at the all-ones expiry: it fires once
 * it has become the first armed timer. */
TEST_F(TimerTest, OneshotAtZeroFiresWhenFirst) {
  Log log;
  kosu_timer_t late = kosu_mpq_set_oneshot_timer_on_q(q, t0 + 50, tick_f, nullptr, 2,
                                                      (uintptr_t)&log, uintptr_t{1});
  kosu_timer_t z =
      kosu_mpq_set_oneshot_timer_on_q(q, 0, tick_f, nullptr, 2, (uintptr_t)&log, uintptr_t{2});
  ASSERT_TRUE(KOSU_ID_VALID(z));
  advance(10);
  EXPECT_EQ(log.size(), 0u);
  advance(40);
  EXPECT_EQ(log.tags(), (std::vector<uintptr_t>{1, 2}));
  kosu_mpq_kill_timer(late);
  kosu_mpq_kill_timer(z);
}

namespace {
struct TlTimer {
  std::atomic<kosu_mpq_t> qid{-1};
  Gate go;
  Log log;
};
}  // namespace

/* On a thread without a queue, a timer gets a thread-less queue and fires
 * only while the thread runs kosu_mpq_loop. */
TEST_F(TimerTest, ThreadlessQueueTimerFiresInLoop) {
  TlTimer t;
  std::thread owner([&] {
    kosu_timer_t id =
        kosu_mpq_set_timer(100, tick_f, count_dtor, 2, (uintptr_t)&t.log, (uintptr_t)3);
    EXPECT_TRUE(KOSU_ID_VALID(id));
    t.qid = kosu_mpq_this();
    t.go.wait();
    kosu_mpq_loop();
  });
  ASSERT_TRUE(eventually([&] { return KOSU_ID_VALID(t.qid.load()); }));
  FakeClock::advance_ms(100);
  EXPECT_EQ(t.log.size(), 0u);
  t.go.open();
  advance_and_settle(t.qid, 0);
  EXPECT_EQ(t.log.size(), 1u);
  EXPECT_EQ(kosu_mpq_destroy_wait(t.qid), 0);
  owner.join();
  EXPECT_EQ(t.log.dtors.load(), 1);
}

namespace {
constexpr uintptr_t kManyTimers = 100000;
constexpr uint64_t kNotArmed = ~0ull;
struct Many {
  Log log;
  kosu_ts_t t0 = 0;
  std::vector<kosu_timer_t> ids;
  std::vector<uintptr_t> expected; /* tags in the order they must fire */
  std::vector<kosu_ts_t> due;      /* by tag: the last armed expiry */
  int failures = 0;
};
/* On the queue: 100,000 armed timers with many equal expiries, then a
 * random mix of cancels, re-arms and kills; the reference order is
 * (expiry, last arming). */
void many_setup(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  auto *m = reinterpret_cast<Many *>(argv[0]);
  std::mt19937 rng(12345);
  std::vector<std::pair<kosu_ts_t, uint64_t>> armed(kManyTimers);
  uint64_t seq = 0;
  for (uintptr_t tag = 0; tag < kManyTimers; tag++) {
    kosu_ts_t at = m->t0 + 1 + rng() % 2000;
    kosu_timer_t id = kosu_mpq_set_oneshot_timer(at, tick_f, nullptr, 2, (uintptr_t)&m->log, tag);
    if (!KOSU_ID_VALID(id)) m->failures++;
    m->ids.push_back(id);
    armed[tag] = {at, seq++};
  }
  for (uintptr_t k = 0; k < kManyTimers / 2; k++) {
    uintptr_t tag = rng() % kManyTimers;
    if (!KOSU_ID_VALID(m->ids[tag])) continue;
    switch (rng() % 3) {
      case 0:
        if (kosu_mpq_cancel_timer(m->ids[tag]) != 0) m->failures++;
        armed[tag].second = kNotArmed;
        break;
      case 1: {
        kosu_ts_t at = m->t0 + 1 + rng() % 2000;
        if (kosu_mpq_resched_oneshot_timer(m->ids[tag], at) != 0) m->failures++;
        armed[tag] = {at, seq++};
        break;
      }
      default:
        if (kosu_mpq_kill_timer(m->ids[tag]) != 0) m->failures++;
        m->ids[tag] = -1;
        armed[tag].second = kNotArmed;
        break;
    }
  }
  std::vector<std::tuple<kosu_ts_t, uint64_t, uintptr_t>> ref;
  for (uintptr_t tag = 0; tag < kManyTimers; tag++)
    if (armed[tag].second != kNotArmed) ref.emplace_back(armed[tag].first, armed[tag].second, tag);
  std::sort(ref.begin(), ref.end());
  for (auto &r : ref) m->expected.push_back(std::get<2>(r));
  m->due.resize(kManyTimers);
  for (uintptr_t tag = 0; tag < kManyTimers; tag++) m->due[tag] = armed[tag].first;
}
void many_kill(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  auto *m = reinterpret_cast<Many *>(argv[0]);
  for (auto id : m->ids)
    if (KOSU_ID_VALID(id) && kosu_mpq_kill_timer(id) != 0) m->failures++;
}
}  // namespace

/* 100,000 pending timers fire in expiry order, ties in arming order, after
 * cancels, re-arms and kills all over the heap; a timer fires only once
 * its expiry has come. */
TEST_F(TimerTest, HundredThousandPendingFireInOrder) {
  Many m;
  m.t0 = t0;
  ASSERT_EQ(kosu_mpq_call(q, -1, "many", many_setup, 1, (uintptr_t)&m), 0);
  ASSERT_EQ(m.failures, 0);
  ASSERT_GT(m.expected.size(), kManyTimers / 2);
  for (int step = 0; step < 4; step++) advance(500);
  advance(1);
  EXPECT_EQ(m.log.size(), m.expected.size());
  EXPECT_TRUE(m.log.tags() == m.expected) << "fired out of order";
  {
    std::lock_guard<std::mutex> g(m.log.m);
    int early = 0;
    for (auto &e : m.log.fired) early += e.second < m.due[e.first];
    EXPECT_EQ(early, 0);
  }
  ASSERT_EQ(kosu_mpq_call(q, -1, "kill", many_kill, 1, (uintptr_t)&m), 0);
  EXPECT_EQ(m.failures, 0);
}

namespace {
/* Words: slack, out timeout; run on the queue's thread. */
void slack_f(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  kosu_mpq_set_timer_slack(argv[0]);
  *reinterpret_cast<int *>(argv[1]) = mpq_timers_timeout_ms(mpq_this_q());
}
int slack_timeout(kosu_mpq_t q, uintptr_t slack) {
  int t = -2;
  kosu_mpq_call(q, -1, "slack", slack_f, 2, slack, (uintptr_t)&t);
  return t;
}
}  // namespace

/* With a slack the queue sleeps past the expiry of a long periodic timer (interval at
 * least twice the slack) up to the slack, but never past a one-shot or short periodic
 * timer's expiry, wherever that timer sits in the heap. */
TEST_F(TimerTest, SlackStretchesOnlyLongPeriodicWaits) {
  struct Case {
    const char *name;
    uintptr_t slack;
    std::vector<std::pair<kosu_ts_t, bool>> timers; /* (due in ms, one-shot); a periodic
                                                       timer's interval is its due */
    int timeout;
  };
  const std::vector<Case> cases = {
      {"no slack", 0, {{100, false}}, 100},
      {"long periodic", 10, {{100, false}}, 110},
      {"interval twice the slack", 10, {{20, false}}, 30},
      {"short periodic", 10, {{19, false}}, 19},
      {"one-shot first", 10, {{50, true}, {55, false}}, 50},
      {"one-shot inside the slack", 10, {{100, false}, {105, true}}, 105},
      {"two long periodic", 10, {{100, false}, {102, false}}, 110},
      {"one-shot after the slack", 10, {{100, false}, {120, true}}, 110},
  };
  Log log;
  for (const Case &c : cases) {
    std::vector<kosu_timer_t> ids;
    for (auto &[due, oneshot] : c.timers)
      ids.push_back(oneshot ? kosu_mpq_set_oneshot_timer_on_q(q, t0 + due, tick_f, nullptr, 2,
                                                              (uintptr_t)&log, uintptr_t{0})
                            : kosu_mpq_set_timer_on_q(q, due, tick_f, nullptr, 2, (uintptr_t)&log,
                                                      uintptr_t{0}));
    EXPECT_EQ(slack_timeout(q, c.slack), c.timeout) << c.name;
    for (kosu_timer_t id : ids) kosu_mpq_kill_timer(id);
  }
  // Deep in a large heap: many long periodic timers and one one-shot inside the slack.
  std::vector<kosu_timer_t> ids;
  for (int i = 0; i < 200; i++)
    ids.push_back(
        kosu_mpq_set_timer_on_q(q, 100, tick_f, nullptr, 2, (uintptr_t)&log, uintptr_t{0}));
  ids.push_back(kosu_mpq_set_oneshot_timer_on_q(q, t0 + 107, tick_f, nullptr, 2, (uintptr_t)&log,
                                                uintptr_t{0}));
  EXPECT_EQ(slack_timeout(q, 10), 107);
  for (kosu_timer_t id : ids) kosu_mpq_kill_timer(id);
  EXPECT_EQ(slack_timeout(q, 0), -1);
  // A short periodic timer due inside a long one's slack.
  kosu_timer_t long_id =
      kosu_mpq_set_timer_on_q(q, 100, tick_f, nullptr, 2, (uintptr_t)&log, uintptr_t{0});
  advance(90);
  kosu_timer_t short_id =
      kosu_mpq_set_timer_on_q(q, 15, tick_f, nullptr, 2, (uintptr_t)&log, uintptr_t{0});
  EXPECT_EQ(slack_timeout(q, 10), 15);
  kosu_mpq_kill_timer(long_id);
  kosu_mpq_kill_timer(short_id);
  EXPECT_EQ(log.size(), 0u);
}

/* A slack never lets a timer fire early, and a wake-up for a call at or after the expiry
 * runs it with the call; its expiries keep their grid. */
TEST_F(TimerTest, SlackNeverFiresEarlyAndKeepsTheGrid) {
  Log log;
  slack_timeout(q, 10);
  kosu_timer_t id =
      kosu_mpq_set_timer_on_q(q, 40, tick_f, nullptr, 2, (uintptr_t)&log, uintptr_t{1});
  advance(39);
  EXPECT_EQ(log.size(), 0u);
  advance(4);  /* t0 + 43: the settle's call wakes the queue inside the slack */
  advance(36); /* t0 + 79 */
  advance(2);  /* t0 + 81 */
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log.fired[0].second, t0 + 43);
  EXPECT_EQ(log.fired[1].second, t0 + 81);
  EXPECT_EQ(slack_timeout(q, 10), 39 + 10); /* due at t0 + 120, slack kept */
  // Nothing else woke the queue within the slack: the next firings are on time.
  advance(49); /* t0 + 130 */
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(slack_timeout(q, 10), 30);
  EXPECT_EQ(kosu_mpq_kill_timer(id), 0);
}

namespace {
/* Words: timer id, wake-ups; run on the queue's thread: the queue counts that many wake-ups
 * for work since the timer's last firing. */
void wakes_f(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  timer_node *t = timer_get(static_cast<kosu_timer_t>(argv[0]));
  if (!t) return;
  mpq_this_q()->woken_by_work = t->wakes_seen + static_cast<uint32_t>(argv[1]);
  timer_put(t);
}
}  // namespace

/* A timer whose slack ran out fires on time from then on while the queue sleeps to it alone,
 * and tries the slack again at its next firing once other wake-ups (traffic) have come within
 * one interval. The firing's own wake-up may count one. */
TEST_F(TimerTest, SlackTriedAgainOnceWakeUpsForWorkReturn) {
  struct Case {
    const char *name;
    uintptr_t wakes;
    int timeout;
  };
  const Case cases[] = {
      {"no other wake-up", 0, 40},
      {"two other wake-ups", 2, 50},
  };
  for (const Case &c : cases) {
    Log log;
    slack_timeout(q, 10);
    kosu_timer_t id =
        kosu_mpq_set_timer_on_q(q, 40, tick_f, nullptr, 2, (uintptr_t)&log, uintptr_t{0});
    advance(50); /* due at 40: the slack ran out */
    ASSERT_EQ(log.size(), 1u) << c.name;
    EXPECT_EQ(slack_timeout(q, 10), 30) << c.name; /* on time: due at 80 */
    ASSERT_EQ(kosu_mpq_call(q, -1, "wakes", wakes_f, 2, (uintptr_t)id, c.wakes), 0);
    advance(30);
    ASSERT_EQ(log.size(), 2u) << c.name;
    EXPECT_EQ(log.fired[1].second, log.fired[0].second + 30) << c.name;
    EXPECT_EQ(slack_timeout(q, 10), c.timeout) << c.name;
    EXPECT_EQ(kosu_mpq_kill_timer(id), 0);
  }
}
