// Tests of the locks, read-write locks, condition variables, syncs and events.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kosu_lock.h"
#include "kosu_log.h"
#include "kernel/kosu_lock_internal.h"

namespace {

TEST(KosuLock, TrylockAndRecursive) {
  kosu_lock_t l = kosu_lock_create(0);
  EXPECT_EQ(kosu_lock_trylock(l), 1);
  std::thread([&] { EXPECT_EQ(kosu_lock_trylock(l), 0); }).join();
  kosu_lock_unlock(l);
  kosu_lock_destroy(l);

  kosu_lock_t r = kosu_lock_create(1);
  kosu_lock_lock(r);
  EXPECT_EQ(kosu_lock_trylock(r), 1);
  kosu_lock_unlock(r);
  kosu_lock_unlock(r);
  kosu_lock_destroy(r);
}

// Writers keep two plain counters equal; readers must never see them differ.
TEST(RwLock, ReadersAndWritersExclude) {
  kosu_rwlock_t rw = kosu_rwlock_create();
  long a = 0, b = 0;
  std::atomic<int> torn{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 3; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 300; i++) {
        kosu_rwlock_wrlock(rw);
        a++;
        b++;
        kosu_rwlock_wrunlock(rw);
      }
    });
  for (int t = 0; t < 3; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        kosu_rwlock_rdlock(rw);
        if (a != b) torn++;
        kosu_rwlock_rdunlock(rw);
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, 900);
  kosu_rwlock_destroy(rw);
}

TEST(RwLock, TryFormsSeeTheHolds) {
  k_rwlock_t rw;
  k_rwlock_init(&rw);
  k_rwlock_rdlock(&rw);
  std::thread([&] {
    EXPECT_EQ(k_rwlock_tryrdlock(&rw), 1);  // readers share
    k_rwlock_rdunlock(&rw);
    EXPECT_EQ(k_rwlock_trywrlock(&rw), 0);
  }).join();
  k_rwlock_rdunlock(&rw);
  EXPECT_EQ(k_rwlock_trywrlock(&rw), 1);
  std::thread([&] { EXPECT_EQ(k_rwlock_tryrdlock(&rw), 0); }).join();
  k_rwlock_wrunlock(&rw);
  k_rwlock_destroy(&rw);
}

// Upgraders and plain writers bump the counters; readers check them.
TEST(RwLock, UpgradeAndDowngradeUnderContention) {
  k_rwlock_t rw;
  k_rwlock_init(&rw);
  long a = 0, b = 0;
  std::atomic<int> torn{0};
  std::vector<std::thread> ts;
  ts.emplace_back([&] {
    for (int i = 0; i < 200; i++) {
      k_rwlock_rdlock(&rw);
      long seen = a;
      k_rwlock_rd2wrlock(&rw);
      // Other writers may have run between the read and the upgrade.
      if (a < seen) torn++;
      a++;
      b++;
      k_rwlock_wr2rdlock(&rw);
      if (a != b) torn++;
      k_rwlock_rdunlock(&rw);
    }
  });
  ts.emplace_back([&] {
    for (int i = 0; i < 200; i++) {
      k_rwlock_wrlock(&rw);
      a++;
      b++;
      k_rwlock_wr2rdlock(&rw);  // a plain write hold may be given back as a read hold
      if (a != b) torn++;
      k_rwlock_rdunlock(&rw);
    }
  });
  for (int t = 0; t < 2; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; i++) {
        k_rwlock_rdlock(&rw);
        if (a != b) torn++;
        k_rwlock_rdunlock(&rw);
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, 400);
  EXPECT_EQ(rw.rd2wrlock_count, 0);
  k_rwlock_destroy(&rw);
}

TEST(RwLock, UpgradedHoldExcludesOthersUntilDowngraded) {
  k_rwlock_t rw;
  k_rwlock_init(&rw);
  k_rwlock_rdlock(&rw);
  k_rwlock_rd2wrlock(&rw);
  std::thread([&] { EXPECT_EQ(k_rwlock_tryrdlock(&rw), 0); }).join();
  k_rwlock_wr2rdlock(&rw);
  std::thread([&] {
    EXPECT_EQ(k_rwlock_tryrdlock(&rw), 1);
    k_rwlock_rdunlock(&rw);
    EXPECT_EQ(k_rwlock_trywrlock(&rw), 0);  // we still read-hold it
  }).join();
  k_rwlock_rdunlock(&rw);
  k_rwlock_destroy(&rw);
}

void stderr_sink(int level, const char *fmt, va_list args) {
  (void)level;
  vfprintf(stderr, fmt, args);
}

TEST(RwLockDeathTest, TwoUpgradersAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        kosu_set_vlog_func(stderr_sink);
        static k_rwlock_t rw;
        k_rwlock_init(&rw);
        static k_sync_t other_read;
        static k_sync_t main_read;
        k_sync_init(&other_read, 0);
        k_sync_init(&main_read, 0);
        std::thread other([] {
          k_rwlock_rdlock(&rw);
          k_sync_post(&other_read, 1);
          k_sync_wait_eq(&main_read, 1);
          k_rwlock_rd2wrlock(&rw);
        });
        k_rwlock_rdlock(&rw);
        k_sync_post(&main_read, 1);
        k_sync_wait_eq(&other_read, 1);
        // Both hold a read lock: whichever upgrades second finds the mark.
        k_rwlock_rd2wrlock(&rw);
        other.join();
      },
      "two readers upgrading");
}

TEST(KosuCond, TimedWaitWakesOrTimesOut) {
  k_lock_t l;
  k_cond_t c;
  k_lock_init(&l);
  k_cond_init(&c);
  k_lock_lock(&l);
  EXPECT_EQ(k_cond_timedwait(&c, &l, 0), 0);
  EXPECT_EQ(k_cond_timedwait(&c, &l, 5), 0);
  EXPECT_EQ(k_cond_timedwait(&c, &l, -3), 0);
  k_lock_unlock(&l);

  bool flag = false;
  std::thread t([&] {
    k_lock_lock(&l);
    flag = true;
    k_cond_signal(&c);
    k_lock_unlock(&l);
  });
  k_lock_lock(&l);
  int woken = 0;
  // Bounded: 100 waits of up to 10 s each would mean a lost wake-up.
  for (int i = 0; i < 100 && !flag; i++) woken |= k_cond_timedwait(&c, &l, 10000);
  EXPECT_TRUE(flag);
  k_lock_unlock(&l);
  t.join();
  (void)woken;
  k_cond_destroy(&c);
  k_lock_destroy(&l);

  kosu_cond_t hc = kosu_cond_create();
  kosu_lock_t hl = kosu_lock_create(0);
  kosu_lock_lock(hl);
  EXPECT_EQ(kosu_cond_timedwait(hc, hl, 1), 0);
  kosu_lock_unlock(hl);
  kosu_lock_destroy(hl);
  kosu_cond_destroy(hc);
}

TEST(KosuEvent, PulseStaysPendingUntilOneWaitConsumesIt) {
  k_event_t ev;
  k_event_init(&ev);
  EXPECT_EQ(k_event_timedwait(&ev, 0), 0);
  k_event_pulse(&ev);
  k_event_pulse(&ev);  // absorbed
  EXPECT_EQ(k_event_timedwait(&ev, 0), 1);
  EXPECT_EQ(k_event_timedwait(&ev, 0), 0);
  EXPECT_EQ(k_event_timedwait(&ev, 2), 0);
  k_event_pulse(&ev);
  k_event_wait(&ev);
  EXPECT_EQ(ev.result, 0u);
  k_event_destroy(&ev);
}

TEST(KosuEvent, SetStaysSetUntilResetEvenWhenPulsed) {
  k_event_t ev;
  k_event_init(&ev);
  k_event_set(&ev);
  k_event_pulse(&ev);  // must not turn the set mark into a consumable pulse
  EXPECT_EQ(ev.result, (uintptr_t)K_EVENT_SET_MARK);
  for (int i = 0; i < 3; i++) EXPECT_EQ(k_event_timedwait(&ev, 0), 1);
  k_event_wait(&ev);
  EXPECT_EQ(k_event_timedwait(&ev, -1), 1);
  k_event_reset(&ev);
  EXPECT_EQ(k_event_timedwait(&ev, 0), 0);
  k_event_pulse(&ev);
  k_event_set(&ev);  // a set overrides a pending pulse
  EXPECT_EQ(k_event_timedwait(&ev, 0), 1);
  EXPECT_EQ(k_event_timedwait(&ev, 0), 1);
  k_event_destroy(&ev);
}

TEST(KosuEvent, SetWakesEveryWaiterPulseWakesOne) {
  kosu_event_t ev = kosu_event_create();
  std::atomic<int> returned{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&] {
      kosu_event_wait(ev);
      returned++;
    });
  kosu_event_set(ev);
  for (auto &t : ts) t.join();
  EXPECT_EQ(returned.load(), 4);
  kosu_event_reset(ev);

  // Each pulse is consumed by exactly one of the waiters.
  std::atomic<int> got{0};
  std::vector<std::thread> ws;
  for (int i = 0; i < 3; i++)
    ws.emplace_back([&] {
      kosu_event_wait(ev);
      got++;
    });
  int sent = 0;
  for (int g = 0; (g = got.load()) < 3;) {
    if (sent == g) {
      kosu_event_pulse(ev);
      sent++;
    }
    std::this_thread::yield();
  }
  for (auto &t : ws) t.join();
  EXPECT_EQ(got.load(), 3);
  EXPECT_EQ(sent, 3);  // no waiter returned without a pulse of its own
  kosu_event_destroy(ev);
}

TEST(KosuSync, WaitsForItsValue) {
  k_sync_t s;
  k_sync_init(&s, 123);
  std::thread t([&] { k_sync_post(&s, 456); });
  EXPECT_EQ(k_sync_wait_ne(&s, 123), 456u);
  t.join();
  k_sync_destroy(&s);
}

// The heap forms: the try calls see the holds, an upgraded hold keeps readers out until it is
// downgraded, a signal wakes one waiter and a broadcast every one, and a timed wait on an
// event answers whether it was set.
TEST(RwLock, HeapFormsTryUpgradeAndDowngrade) {
  kosu_rwlock_t rw = kosu_rwlock_create();
  kosu_rwlock_rdlock(rw);
  std::thread([&] {
    EXPECT_EQ(kosu_rwlock_tryrdlock(rw), 1);
    kosu_rwlock_rdunlock(rw);
    EXPECT_EQ(kosu_rwlock_trywrlock(rw), 0);
  }).join();
  kosu_rwlock_rd2wrlock(rw);
  std::thread([&] { EXPECT_EQ(kosu_rwlock_tryrdlock(rw), 0); }).join();
  kosu_rwlock_wr2rdlock(rw);
  std::thread([&] {
    EXPECT_EQ(kosu_rwlock_tryrdlock(rw), 1);
    kosu_rwlock_rdunlock(rw);
  }).join();
  kosu_rwlock_rdunlock(rw);
  EXPECT_EQ(kosu_rwlock_trywrlock(rw), 1);
  std::thread([&] { EXPECT_EQ(kosu_rwlock_tryrdlock(rw), 0); }).join();
  kosu_rwlock_wrunlock(rw);
  kosu_rwlock_destroy(rw);
}

TEST(KosuCond, SignalWakesOneBroadcastWakesAll) {
  kosu_cond_t c = kosu_cond_create(), seen = kosu_cond_create();
  kosu_lock_t l = kosu_lock_create(0);
  int waiting = 0, tickets = 0, woken = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; i++)
    ts.emplace_back([&] {
      kosu_lock_lock(l);
      waiting++;
      kosu_cond_signal(seen);
      while (tickets == 0) kosu_cond_wait(c, l);
      tickets--;
      woken++;
      kosu_cond_signal(seen);
      kosu_lock_unlock(l);
    });
  // The main thread's waits are bounded; a lost wake-up shows as a wrong count.
  auto wait_for = [&](const int &v, int n) {
    for (int i = 0; i < 100 && v < n; i++) kosu_cond_timedwait(seen, l, 100);
  };
  kosu_lock_lock(l);
  wait_for(waiting, 3);
  EXPECT_EQ(waiting, 3);
  tickets = 1;
  kosu_cond_signal(c);
  wait_for(woken, 1);
  EXPECT_EQ(woken, 1);
  tickets = 2;
  kosu_cond_broadcast(c);
  wait_for(woken, 3);
  EXPECT_EQ(woken, 3);
  tickets = 3;  // whatever went wrong, let every thread out
  kosu_cond_broadcast(c);
  kosu_lock_unlock(l);
  for (auto &t : ts) t.join();
  kosu_lock_destroy(l);
  kosu_cond_destroy(seen);
  kosu_cond_destroy(c);
}

TEST(KosuEvent, TimedWaitAnswersWhetherTheEventWasSet) {
  kosu_event_t ev = kosu_event_create();
  EXPECT_EQ(kosu_event_timedwait(ev, 0), 0);
  EXPECT_EQ(kosu_event_timedwait(ev, 2), 0);
  kosu_event_set(ev);
  EXPECT_EQ(kosu_event_timedwait(ev, 0), 1);
  EXPECT_EQ(kosu_event_timedwait(ev, 2), 1);  // set stays set
  kosu_event_reset(ev);
  kosu_event_pulse(ev);
  EXPECT_EQ(kosu_event_timedwait(ev, 0), 1);
  EXPECT_EQ(kosu_event_timedwait(ev, 0), 0);  // a pulse is taken once
  kosu_event_destroy(ev);
}

}  // namespace
