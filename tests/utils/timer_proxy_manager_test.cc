// Tests of the timer proxies on a fake clock.
#include <gtest/gtest.h>

#include <vector>

#include "kosu_time.h"
#include "timer_proxy_manager.h"

namespace {

// The clock stands still until a test moves it, so due times can be checked to the millisecond
// without sleeping.
uint64_t g_fake_ns;
uint64_t fake_now_ns() { return g_fake_ns; }

struct Fired {
  kosu_timer_t id;
  kosu_ts_t now;
  uintptr_t tag;
};
// Shared by all tests here, because callbacks cannot reach the fixture. It is emptied in SetUp and
// by each call of tags, and the tests without the fixture clear it themselves where they count
// entries.
std::vector<Fired> g_fired;

// Copies the time rather than keeping the pointer, and reads argv only when argc is not zero; a
// timer without arguments is logged with tag 0.
void record(kosu_timer_t id, const kosu_ts_t *now, uintptr_t argc, uintptr_t *argv) {
  g_fired.push_back({id, *now, argc ? argv[0] : 0});
}

class TimerProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake_ns = 1000ull * 1000000ull;
    // The source is set before the manager is created, so every time it takes comes from the fake
    // clock. The source is global, and TearDown resets it after destroying the manager so that
    // later tests do not run on a stopped clock.
    kosu_tick_set_source(fake_now_ns);
    g_fired.clear();
    // Ownership is requested here, but with -1 as the agent the manager must report it as not
    // owned.
    mgr_ = timer_proxy_mgr_create(this, -1, true);
    ASSERT_FALSE(mgr_->agent_owned);  // no agent: the owner drives it
  }
  void TearDown() override {
    timer_proxy_mgr_destroy(mgr_);
    kosu_tick_set_source(nullptr);
  }
  static void advance(uint64_t ms) { g_fake_ns += ms * 1000000ull; }
  void check() {
    kosu_ts_t now = kosu_tick_now();
    timer_proxy_mgr_check(mgr_, &now);
  }
  // Returns the tags in firing order and empties the log, so that each assertion sees only what
  // fired since the previous one.
  std::vector<uintptr_t> tags() {
    std::vector<uintptr_t> t;
    for (const Fired &f : g_fired) t.push_back(f.tag);
    g_fired.clear();
    return t;
  }
  timer_proxy_mgr_t *mgr_;
};

TEST_F(TimerProxy, EqualPeriodsFireTogetherInRegistrationOrder) {
  kosu_timer_t a = timer_proxy_mgr_register(mgr_, 20, record, true, 1, (uintptr_t)'A');
  advance(7);
  // B has A's period and therefore takes over A's due time. It first fires at +20, only 13 ms
  // after its registration, instead of at +27.
  kosu_timer_t b = timer_proxy_mgr_register(mgr_, 20, record, true, 1, (uintptr_t)'B');
  timer_proxy_mgr_register(mgr_, 30, record, true, 1, (uintptr_t)'C');
  EXPECT_EQ(1, a);
  EXPECT_EQ(2, b);
  advance(12);  // 19 ms after A
  check();
  EXPECT_TRUE(g_fired.empty());
  advance(1);
  check();
  ASSERT_EQ(2u, g_fired.size());
  EXPECT_EQ(a, g_fired[0].id);
  EXPECT_EQ(b, g_fired[1].id);
  // Callbacks receive the time that was passed to the check.
  EXPECT_EQ(kosu_tick_now(), g_fired[0].now);
  g_fired.clear();
  // Due times advance by the interval, not from the moment of a late call. C, due at +67, is
  // served at +80 and is still due at +97, so the check at +100 fires it; counting from +80 would
  // give +110.
  for (int i = 0; i < 4; i++) {
    advance(20);
    check();
  }
  // Ticks at +40, +60, +80, +100 from A: C (registered at +7) is due at +37, +67, +97.
  EXPECT_EQ((std::vector<uintptr_t>{'A', 'B', 'C', 'A', 'B', 'A', 'B', 'C', 'A', 'B', 'C'}),
            tags());
}

TEST_F(TimerProxy, DisabledAndZeroIntervalNeverFire) {
  // An interval of 0 is accepted at registration, but the timer is never due.
  timer_proxy_mgr_register(mgr_, 0, record, true, 1, (uintptr_t)'Z');
  kosu_timer_t d = timer_proxy_mgr_register(mgr_, 10, record, false, 1, (uintptr_t)'D');
  for (int i = 0; i < 5; i++) {
    advance(10);
    check();
  }
  EXPECT_TRUE(g_fired.empty());
  timer_proxy_mgr_enable(mgr_, d, true);  // restarts from now
  advance(9);
  check();
  EXPECT_TRUE(g_fired.empty());
  advance(1);
  check();
  EXPECT_EQ((std::vector<uintptr_t>{'D'}), tags());
}

TEST_F(TimerProxy, ReschedAndEnableRealign) {
  kosu_timer_t a = timer_proxy_mgr_register(mgr_, 50, record, true, 1, (uintptr_t)'A');
  advance(5);
  kosu_timer_t b = timer_proxy_mgr_register(mgr_, 20, record, true, 1, (uintptr_t)'B');
  advance(5);
  // At +10 a new 50 ms period alone would end at +60. A already has that period and is due at +50,
  // so B adopts this and both fire in the same check.
  timer_proxy_mgr_resched(mgr_, b, 50);  // joins A's due time (+50)
  advance(40);
  check();
  EXPECT_EQ((std::vector<uintptr_t>{'A', 'B'}), tags());
  timer_proxy_mgr_enable(mgr_, a, false);
  advance(50);
  check();
  EXPECT_EQ((std::vector<uintptr_t>{'B'}), tags());
  advance(10);
  // B fired at +100 and is next due at +150. Enabling A at +110 would give +160 on its own, but it
  // joins B, and the 40 ms step reaches exactly +150. A still fires first, as it was registered
  // first.
  timer_proxy_mgr_resched(mgr_, a, (uintptr_t)-1);  // same as enable: takes B's due time
  advance(40);
  check();
  EXPECT_EQ((std::vector<uintptr_t>{'A', 'B'}), tags());
  // Unknown ids are ignored, and the count below shows that nothing was removed.
  timer_proxy_mgr_unregister(mgr_, 999);
  timer_proxy_mgr_enable(mgr_, 999, true);
  EXPECT_EQ(2u, mgr_->timers.count);
}

TEST_F(TimerProxy, BehindTimerCatchesUpOncePerCheck) {
  timer_proxy_mgr_register(mgr_, 10, record, true, 1, (uintptr_t)'A');
  advance(35);
  // Each check fires a timer at most once, however late it is. The first three checks serve the
  // missed periods, the last two find the next due time at +40 and do nothing.
  for (int i = 0; i < 5; i++) check();  // due +10, +20, +30; then back in step
  EXPECT_EQ(3u, tags().size());
  advance(5);
  check();
  EXPECT_EQ(1u, tags().size());
}

// A callback gets only its id, the time and its arguments, so the manager and the timer to remove
// are handed over here. Both must be set before the check that runs the callback.
timer_proxy_mgr_t *g_mgr;
kosu_timer_t g_victim;

// Changes the timer list while the manager is walking it: it removes the running timer and one
// that has not had its turn, then adds a new one.
void unregister_self_and_next(kosu_timer_t id, const kosu_ts_t *now, uintptr_t argc,
                              uintptr_t *argv) {
  record(id, now, argc, argv);
  timer_proxy_mgr_unregister(g_mgr, id);
  timer_proxy_mgr_unregister(g_mgr, g_victim);
  timer_proxy_mgr_register(g_mgr, 10, record, true, 1, (uintptr_t)'N');
}

TEST_F(TimerProxy, CallbackMayUnregisterItselfAndOthers) {
  g_mgr = mgr_;
  timer_proxy_mgr_register(mgr_, 10, unregister_self_and_next, true, 1, (uintptr_t)'S');
  g_victim = timer_proxy_mgr_register(mgr_, 10, record, true, 1, (uintptr_t)'V');
  timer_proxy_mgr_register(mgr_, 10, record, true, 1, (uintptr_t)'W');
  advance(10);
  // S removes V before its turn, so V must not fire. The walk still has to find W behind the two
  // removed entries, and it also reaches N, which was added at the end during the same check.
  check();
  // N joins W's due time, which is still this check's.
  EXPECT_EQ((std::vector<uintptr_t>{'S', 'W', 'N'}), tags());
  EXPECT_EQ(2u, mgr_->timers.count);
  advance(10);
  check();
  EXPECT_EQ((std::vector<uintptr_t>{'W', 'N'}), tags());
}

// The manager is still walking its timers when this destroys it, so the release must wait until
// the walk is over.
void destroy_mgr(kosu_timer_t id, const kosu_ts_t *now, uintptr_t argc, uintptr_t *argv) {
  record(id, now, argc, argv);
  timer_proxy_mgr_destroy(g_mgr);
}

TEST(TimerProxyLife, CallbackMayDestroyItsManager) {
  timer_proxy_mgr_t *mgr = timer_proxy_mgr_create(nullptr, -1, false);
  g_mgr = mgr;
  g_fired.clear();
  timer_proxy_mgr_register(mgr, 1, destroy_mgr, true, 0);
  timer_proxy_mgr_register(mgr, 1, record, true, 1, (uintptr_t)'X');
  // Far enough ahead for both 1 ms timers to be due in a single check.
  kosu_ts_t later = kosu_tick_now() + 1000;
  timer_proxy_mgr_check(mgr, &later);  // frees the manager when the walk ends
  // X fires even though the callback before it asked for destruction. The check has freed the
  // manager by now, so the test must neither use nor destroy it again.
  EXPECT_EQ(2u, g_fired.size());
}

TEST(TimerProxyLife, IdsSkipMinusOneAndBadArgs) {
  timer_proxy_mgr_t *mgr = timer_proxy_mgr_create(nullptr, -1, false);
  // The next ids would be -2, -1, 0 and 1. Since -1 is what a failed registration returns, it must
  // never be given out, and the sequence goes from -2 straight to 0.
  mgr->id_inc = -3;
  EXPECT_EQ(-2, timer_proxy_mgr_register(mgr, 5, record, true, 0));
  EXPECT_EQ(0, timer_proxy_mgr_register(mgr, 5, record, true, 0));
  EXPECT_EQ(1, timer_proxy_mgr_register(mgr, 5, record, true, 0));
  EXPECT_EQ(-1, timer_proxy_mgr_register(mgr, 5, nullptr, true, 0));
  EXPECT_EQ(-1, timer_proxy_mgr_register(nullptr, 5, record, true, 0));
  timer_proxy_mgr_check(mgr, nullptr);
  timer_proxy_mgr_check(nullptr, nullptr);
  timer_proxy_mgr_destroy(mgr);
  timer_proxy_mgr_destroy(nullptr);
}

}  // namespace

namespace {

void agent_tick(kosu_timer_t, const kosu_ts_t *, uintptr_t, uintptr_t *) {}

int agent_active(kosu_timer_t agent) {
  // Starts at a value that is neither armed nor idle, so a query that fails without writing it
  // cannot pass for a real state.
  int active = -1;
  EXPECT_EQ(0, kosu_mpq_timer_active(agent, &active));
  return active;
}

// The agent is a real queue timer of this thread's queue; only its armed state is observed.
TEST(TimerProxyAgent, OwnedAgentFollowsEnabledTimers) {
  kosu_timer_t agent = kosu_mpq_create_timer(20, agent_tick, nullptr, 0);
  ASSERT_NE(-1, agent);
  ASSERT_EQ(0, agent_active(agent));
  timer_proxy_mgr_t *mgr = timer_proxy_mgr_create(nullptr, agent, true);
  ASSERT_TRUE(mgr->agent_owned);

  // Registering a disabled timer must not arm the agent; it is armed when the first timer is
  // enabled and disarmed when the last enabled one is disabled or removed.
  kosu_timer_t a = timer_proxy_mgr_register(mgr, 20, record, false, 0);
  EXPECT_EQ(0, agent_active(agent));  // nothing enabled yet
  timer_proxy_mgr_enable(mgr, a, true);
  EXPECT_EQ(1, agent_active(agent));
  kosu_timer_t b = timer_proxy_mgr_register(mgr, 50, record, true, 0);
  timer_proxy_mgr_enable(mgr, a, false);
  EXPECT_EQ(1, agent_active(agent));  // b still enabled
  timer_proxy_mgr_unregister(mgr, b);
  EXPECT_EQ(0, agent_active(agent));  // last enabled one gone
  // Rescheduling also enables: a was disabled before this call, and the agent is armed again
  // through it.
  timer_proxy_mgr_resched(mgr, a, 30);
  EXPECT_EQ(1, agent_active(agent));
  uintptr_t interval = 0;
  ASSERT_EQ(0, kosu_mpq_timer_interval(agent, &interval));
  // The proxy now runs at 30 ms, but the agent keeps the 20 ms it was created with.
  EXPECT_EQ(20u, interval);  // re-armed with its own interval
  timer_proxy_mgr_enable(mgr, a, false);
  EXPECT_EQ(0, agent_active(agent));

  timer_proxy_mgr_destroy(mgr);
  EXPECT_EQ(0, kosu_mpq_kill_timer(agent));  // the owner destroys the agent
}

}  // namespace
