// Tasks: ordered completion, serial and exclusive operations, opa completion, prepare and
// resume calls, destruction (also from inside a task's own callback), many producers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kosu_mpq.h"
#include "kosu_task.h"
#include "kosu_thread.h"
#include "test_mpq_util.h"
#include "test_task_util.h"

namespace {

using mpqtest::eventually;
using mpqtest::Gate;
using mpqtest::Queue;
using tasktest::on_q;

// Follows task operations from submission to their single end, done or free. Operations are
// submitted inside on_q, which returns after its body has run, so values captured by reference can
// be read right away. Callbacks record what they saw in g_events or g_log, and the tests poll
// those with eventually before comparing order and counts. Gates hold an exec phase open where a
// test needs an operation to stay outstanding. The task is destroyed at the end of each test, or
// in the middle where destruction is the subject.
class Task : public tasktest::PoolSuite {};
class TaskFrame : public tasktest::PoolSuite {};
class TaskOpa : public tasktest::PoolSuite {};

// One callback as it was seen: the phase, the operation's sequence number, the tag passed as
// argv[0], and whether the task object was already gone.
struct Event {
  int act;
  uintptr_t seq;
  uintptr_t tag;
  bool gone;
  bool operator==(const Event &o) const {
    return act == o.act && seq == o.seq && tag == o.tag && gone == o.gone;
  }
};

// Guards g_events, which is written from callback threads and read by the test thread.
std::mutex g_mu;
std::vector<Event> g_events;
// Points at a Gate local to the running test. Set it before submitting, and declare the Gate ahead
// of the Queue so that it is destroyed after it.
Gate *g_gate;

void reset_events() {
  std::lock_guard<std::mutex> g(g_mu);
  g_events.clear();
}
// Returns a copy, so callers can loop over the events without holding the lock while callbacks go
// on recording.
std::vector<Event> events() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_events;
}
// Takes g_mu through events(), so it must not be called with that non-recursive mutex held.
size_t count_act(int act) {
  size_t n = 0;
  for (const auto &e : events()) n += e.act == act;
  return n;
}

/* argv[0]: tag; argv[1]: 1 to block the exec phase on g_gate. */
void rec_f(kosu_refobj_t tobj, kosu_task_act_t act, uintptr_t opaque, uintptr_t argc,
           uintptr_t *argv) {
  // Blocks before taking g_mu. Waiting with the lock held would stop other callbacks from
  // recording and the test from polling. The exec event is therefore recorded only after the gate
  // opens.
  if (act == kosu_task_act_exec && argc > 1 && argv[1] == 1) g_gate->wait();
  std::lock_guard<std::mutex> g(g_mu);
  g_events.push_back({act, opaque, argc ? argv[0] : 0, tobj == KOSU_REFOBJ_GONE});
}

constexpr int E = kosu_task_act_exec, D = kosu_task_act_done, F = kosu_task_act_free;

TEST_F(Task, CreateChecksAndOffQueueSubmission) {
  errno = 0;
  EXPECT_EQ(kosu_task_create(nullptr, nullptr, static_cast<kosu_task_type_t>(5), 0, -1, 0, nullptr),
            -1);
  EXPECT_EQ(errno, EINVAL);
  auto wait_f = [](kosu_refobj_t, uintptr_t, uintptr_t, uintptr_t *) {};
  // A wait callback is refused for a gen task; the opa test further down passes one and gets a
  // valid task.
  EXPECT_EQ(kosu_task_create(nullptr, nullptr, kosu_task_type_gen, 0, -1, 0, wait_f), -1);
  EXPECT_EQ(errno, EINVAL);
  kosu_ref_t t = kosu_task_create(nullptr, nullptr, kosu_task_type_ltw, 0, -1, 0, nullptr);
  ASSERT_TRUE(KOSU_ID_VALID(t));
  EXPECT_EQ(kosu_task_get_type(t), kosu_task_type_ltw);
  EXPECT_EQ(kosu_task_exec(t, "x", rec_f, 1, uintptr_t{1}), -1);  // not a queue thread
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(kosu_task_async_done(t), -1);  // not opa
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(kosu_task_destroy(t), 0);
  EXPECT_EQ(kosu_task_get_type(t), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(Task, SerialGenRunsOneAfterAnotherInOrder) {
  reset_events();
  Queue q;
  kosu_ref_t t = kosu_task_create(nullptr, nullptr, kosu_task_type_gen, 1, q, 0, nullptr);
  ASSERT_TRUE(KOSU_ID_VALID(t));
  // Neither a possible count nor the usual -1 for failure, so a body that never stored its result
  // is noticed.
  int waiting = -2;
  on_q(q, [&] {
    // The task is serial, so the first operation starts and the other two wait: 3 - 1 = 2.
    // Completions are delivered on q, which is busy with this body, so the count can't drop before
    // it is read.
    for (uintptr_t i = 1; i <= 3; i++) ASSERT_EQ(kosu_task_exec(t, "op", rec_f, 1, i), 0);
    waiting = kosu_task_waiting_ops_count(t);
  });
  EXPECT_EQ(waiting, 2);
  ASSERT_TRUE(eventually([] { return count_act(D) == 3; }));
  // Sequence numbers start at 1 for a new task and follow submission order. No exec may begin
  // before the previous operation's done.
  std::vector<Event> want = {{E, 1, 1, false}, {D, 1, 1, false}, {E, 2, 2, false},
                             {D, 2, 2, false}, {E, 3, 3, false}, {D, 3, 3, false}};
  EXPECT_EQ(events(), want);
  on_q(q, [&] { EXPECT_EQ(kosu_task_destroy(t), 0); });
}

TEST_F(Task, UnorderedExecsCompleteInSubmissionOrder) {
  // The held exec occupies one pool thread, so the fast one needs another to finish in the
  // meantime.
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two pool threads";
  reset_events();
  Gate gate;
  g_gate = &gate;
  Queue q;
  // No fixed queue: completions come back on a GENP queue, still in order.
  kosu_ref_t t = kosu_task_create(nullptr, nullptr, kosu_task_type_cpu, 0, -1, 0, nullptr);
  on_q(q, [&] {
    ASSERT_EQ(kosu_task_exec(t, "slow", rec_f, 2, uintptr_t{1}, uintptr_t{1}), 0);
    ASSERT_EQ(kosu_task_exec(t, "fast", rec_f, 2, uintptr_t{2}, uintptr_t{0}), 0);
  });
  // The second exec finishes while the first is held.
  bool second_first = eventually([] { return count_act(E) == 1; });
  gate.open();
  ASSERT_TRUE(eventually([] { return count_act(D) == 2; }));
  std::vector<uintptr_t> done;
  for (const auto &e : events())
    if (e.act == D) done.push_back(e.seq);
  EXPECT_EQ(done, (std::vector<uintptr_t>{1, 2}));
  // Only if one exec was seen before the gate opened is it certain to be the fast one. After a
  // timeout both may run at once, and then the order of the exec events says nothing.
  if (second_first) {
    EXPECT_EQ(events()[0].tag, 2u);
  }
  EXPECT_EQ(kosu_task_destroy(t), 0);
}

// Takes no arguments from the submission, so it records the fixed tag 99 to stand out from the
// numbered operations.
void excl_f(kosu_refobj_t tobj, kosu_task_act_t act, uintptr_t, uintptr_t, uintptr_t *) {
  std::lock_guard<std::mutex> g(g_mu);
  g_events.push_back({act, 0, 99, tobj == KOSU_REFOBJ_GONE});
}

TEST_F(Task, ExclusiveWaitsForOutstandingAndHoldsLaterOps) {
  reset_events();
  Gate gate;
  g_gate = &gate;
  Queue q;
  kosu_ref_t t = kosu_task_create(nullptr, nullptr, kosu_task_type_gen, 0, q, 0, nullptr);
  int waiting = -2;
  on_q(q, [&] {
    ASSERT_EQ(kosu_task_exec(t, "a", rec_f, 2, uintptr_t{1}, uintptr_t{1}), 0);
    ASSERT_EQ(kosu_task_exec(t, "b", rec_f, 2, uintptr_t{2}, uintptr_t{1}), 0);
    // a and b are both held at the gate, so the exclusive operation can't start yet, and c has to
    // queue up behind it.
    ASSERT_EQ(kosu_task_exclusive_exec(t, excl_f, 0), 0);
    ASSERT_EQ(kosu_task_exec(t, "c", rec_f, 1, uintptr_t{3}), 0);
    waiting = kosu_task_waiting_ops_count(t);
  });
  // Only c is counted: a and b have started, and the pending exclusive operation isn't part of the
  // waiting count.
  EXPECT_EQ(waiting, 1);
  EXPECT_EQ(count_act(D), 0u);
  gate.open();
  ASSERT_TRUE(eventually([] { return count_act(D) == 4; }));
  // Each event becomes tag * 10 + act, with exec as 0 and done as 1, so the exclusive's done is 99
  // * 10 + 1 = 991. The execs of a and b are left out because they leave the gate in no fixed
  // order.
  std::vector<uintptr_t> order;
  for (const auto &e : events())
    if (e.act == D || (e.act == E && e.tag == 3)) order.push_back(e.tag * 10 + e.act);
  // done a, done b, the exclusive, then c's exec and done.
  EXPECT_EQ(order, (std::vector<uintptr_t>{11, 21, 991, 30, 31}));
  on_q(q, [&] { EXPECT_EQ(kosu_task_destroy(t), 0); });
}

TEST_F(Task, DestroyReleasesWaitingAndPendingOnce) {
  reset_events();
  Gate gate;
  g_gate = &gate;
  Queue q;
  kosu_ref_t t = kosu_task_create(nullptr, nullptr, kosu_task_type_gen, 1, q, 0, nullptr);
  on_q(q, [&] {
    ASSERT_EQ(kosu_task_exec(t, "held", rec_f, 2, uintptr_t{1}, uintptr_t{1}), 0);
    ASSERT_EQ(kosu_task_exec(t, "w1", rec_f, 1, uintptr_t{2}), 0);
    ASSERT_EQ(kosu_task_exec(t, "w2", rec_f, 1, uintptr_t{3}), 0);
    // Only w1 leaves the list here, while the task still exists, so its free is not marked gone
    // and is not among the two counted below.
    ASSERT_EQ(kosu_task_remove_waiting_ops_head(t), 0);  // w1 gets free, seq 0
  });
  // The held exec ends only once the destroy has begun (the id is gone).
  std::thread opener([&] {
    // Opening the gate earlier could let the held operation reach done instead of free. It takes a
    // separate thread because the on_q below doesn't return before the destroy call does.
    eventually([&] { return kosu_task_get_type(t) == -1; });
    gate.open();
  });
  on_q(q, [&] { EXPECT_EQ(kosu_task_destroy(t), 0); });
  opener.join();
  bool all_freed = eventually([] { return count_act(F) == 3; });
  // Gives a surplus callback time to arrive, so that a second done or free for one operation would
  // show up in the counts.
  mpqtest::settle(q);
  auto ev = events();
  if (!all_freed) {
    for (const auto &e : ev)
      ADD_FAILURE() << e.act << " seq " << e.seq << " tag " << e.tag << " gone " << e.gone;
  }
  int frees_gone = 0;
  for (const auto &e : ev) frees_gone += e.act == F && e.gone;
  EXPECT_EQ(frees_gone, 2);  // w2 and the held operation
  EXPECT_EQ(count_act(D), 0u);
  // Each operation must end exactly once, by done or by free, however it left the task. A missing
  // end would leak its arguments, and a double one would release them twice.
  for (uintptr_t tag : {1, 2, 3}) {
    int n = 0;
    for (const auto &e : ev) {
      n += e.tag == tag && (e.act == D || e.act == F);
    }
    EXPECT_EQ(n, 1) << tag;
  }
}

// Records first, then destroys the task whose callback is still running. The id is taken from the
// live object passed in.
void destroy_in_done(kosu_refobj_t tobj, kosu_task_act_t act, uintptr_t opaque, uintptr_t argc,
                     uintptr_t *argv) {
  rec_f(tobj, act, opaque, argc, argv);
  if (act == kosu_task_act_done) {
    EXPECT_EQ(kosu_task_destroy(kosu_refobj_id(tobj)), 0);
  }
}

TEST_F(Task, DestroyFromItsOwnDoneCallback) {
  for (auto type : {kosu_task_type_gen, kosu_task_type_ltw}) {
    reset_events();
    Queue q;
    kosu_ref_t t = kosu_task_create(nullptr, nullptr, type, 1, q, 0, nullptr);
    on_q(q, [&] {
      ASSERT_EQ(kosu_task_exec(t, "a", destroy_in_done, 1, uintptr_t{1}), 0);
      // b is still waiting when a's done destroys the task, so it never executes. It gets a single
      // free with sequence 0 and the task gone, while a, already done, gets no free as well.
      ASSERT_EQ(kosu_task_exec(t, "b", rec_f, 1, uintptr_t{2}), 0);
    });
    ASSERT_TRUE(eventually([] { return count_act(F) == 1; }));
    mpqtest::settle(q);
    EXPECT_EQ(kosu_task_get_type(t), -1);
    std::vector<Event> want = {{E, 1, 1, false}, {D, 1, 1, false}, {F, 0, 2, true}};
    EXPECT_EQ(events(), want) << type;
  }
}

// Has no lock: it is touched only on the queue's thread, which is why the test clears and copies
// it through on_q.
std::vector<std::string> g_log;
// A nonzero argv[1] makes the prepare step fail. free_only tells a call that only releases the
// arguments from one that does the work.
int prep_f(int free_only, uintptr_t, uintptr_t *argv) {
  g_log.push_back(std::string(free_only ? "free " : "prep ") + std::to_string(argv[0]));
  return argv[1] ? -1 : 0;
}
void resume_f(int err, uintptr_t, uintptr_t *argv) {
  g_log.push_back("resume " + std::to_string(argv[0]) + (err ? " err" : " ok"));
}
void log_f(kosu_refobj_t tobj, kosu_task_act_t act, uintptr_t, uintptr_t, uintptr_t *argv) {
  // Logging here would race with the queue thread, since g_log is unlocked.
  if (act == kosu_task_act_exec) return;  // pool thread
  g_log.push_back((act == kosu_task_act_done ? "done " : "freed ") + std::to_string(argv[0]) +
                  (tobj == KOSU_REFOBJ_GONE ? " gone" : ""));
}

TEST_F(TaskFrame, PrepareAndResumeCalls) {
  Queue q;
  // Serial, because one case below needs operation 10 to stay behind 9 in the waiting list.
  kosu_ref_t t = kosu_task_create(nullptr, nullptr, kosu_task_type_gen, 1, q, 1, nullptr);
  struct Case {
    const char *name;
    std::function<void()> body;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"resume without submission runs at once",
       [&] { kosu_task_resume(KOSU_STACK_ID(), "r", resume_f, 1, uintptr_t{1}); },
       {"resume 1 ok"}},
      {"resume after a submission waits for its done",
       [&] {
         // Prepare only registers the call. The last case, which submits nothing, logs a free and
         // no prep, so "prep 1" here is produced by the exec that follows.
         kosu_task_prepare(KOSU_STACK_ID(), "p", prep_f, 2, uintptr_t{1}, uintptr_t{0});
         ASSERT_EQ(kosu_task_exec(t, "op", log_f, 1, uintptr_t{7}), 0);
         kosu_task_resume(KOSU_STACK_ID(), "r", resume_f, 1, uintptr_t{2});
         // Comes before "done 7" because the completion needs the queue's thread, which this body
         // still holds.
         g_log.push_back("returned");
       },
       {"prep 1", "returned", "done 7", "resume 2 ok"}},
      {"a failing prepare aborts the submission, later ones are freed",
       [&] {
         // The first prepare fails, so the second is freed without being run and exec returns -1.
         // Operation 8 never existed for log_f, so it logs neither done nor freed, but resume
         // still learns of the error.
         kosu_task_prepare(KOSU_STACK_ID(), "p", prep_f, 2, uintptr_t{1}, uintptr_t{1});
         kosu_task_prepare(KOSU_STACK_ID(), "p", prep_f, 2, uintptr_t{2}, uintptr_t{0});
         errno = 0;
         EXPECT_EQ(kosu_task_exec(t, "op", log_f, 1, uintptr_t{8}), -1);
         EXPECT_EQ(errno, ECONNABORTED);
         kosu_task_resume(KOSU_STACK_ID(), "r", resume_f, 1, uintptr_t{3});
       },
       {"prep 1", "free 2", "resume 3 err"}},
      {"an operation that ends with free makes resume report an error",
       [&] {
         ASSERT_EQ(kosu_task_exec(t, "op", log_f, 1, uintptr_t{9}), 0);
         ASSERT_EQ(kosu_task_exec(t, "op", log_f, 1, uintptr_t{10}), 0);  // waits behind 9
         kosu_task_resume(KOSU_STACK_ID(), "r", resume_f, 1, uintptr_t{4});
         // The removed operation is freed at once, while 9 can complete only after the body
         // returns. Resume waits for 9 too, then reports the error left by 10.
         ASSERT_EQ(kosu_task_remove_waiting_ops_head(t), 0);
       },
       {"freed 10", "done 9", "resume 4 err"}},
      {"prepare calls of a frame without submission are freed at its end",
       [&] { kosu_task_prepare(KOSU_STACK_ID(), "p", prep_f, 2, uintptr_t{5}, uintptr_t{0}); },
       {"free 5"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    on_q(q, [&] { g_log.clear(); });
    // Runs the body as a callback of its own. KOSU_STACK_ID() is evaluated inside it, so the
    // prepare, exec and resume calls belong to the same frame and that frame's end is part of the
    // case.
    on_q(q, c.body);
    ASSERT_TRUE(eventually([&] {
      std::vector<std::string> got;
      on_q(q, [&] { got = g_log; });
      return got.size() >= c.want.size();
    }));
    // The poll stops as soon as enough entries exist; settling before the exact comparison lets
    // unexpected extra ones appear.
    mpqtest::settle(q);
    std::vector<std::string> got;
    on_q(q, [&] { got = g_log; });
    EXPECT_EQ(got, c.want);
  }
  std::thread off([] { EXPECT_EQ(kosu_task_prepare(0, "p", prep_f, 0), -1); });
  off.join();
  on_q(q, [&] {
    uintptr_t many[65] = {};
    EXPECT_EQ(kosu_task_resume_argv(KOSU_STACK_ID(), "r", resume_f, 65, many), -1);
    // errno is per thread, so it has to be checked inside the body, on the thread that made the
    // call.
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(kosu_task_destroy(t), 0);
  });
}

std::atomic<int> g_waits;
void count_wait(kosu_refobj_t, uintptr_t, uintptr_t, uintptr_t *) { g_waits++; }

TEST_F(TaskOpa, CompletesOnSignalOnly) {
  reset_events();
  g_waits = 0;
  Queue q;
  kosu_ref_t t = kosu_task_create(nullptr, nullptr, kosu_task_type_opa, 0, q, 0, count_wait);
  ASSERT_TRUE(KOSU_ID_VALID(t));
  on_q(q, [&] {
    ASSERT_EQ(kosu_task_exec(t, "a", rec_f, 1, uintptr_t{1}), 0);
    ASSERT_EQ(kosu_task_exec(t, "b", rec_f, 1, uintptr_t{2}), 0);
  });
  // Both execs have ended and the wait callback has run twice, yet nothing may be done until a
  // signal comes.
  ASSERT_TRUE(eventually([] { return count_act(E) == 2 && g_waits == 2; }));
  // An unknown sequence number still returns 0, so the return value doesn't tell whether an
  // operation was completed. The done count after settling does.
  EXPECT_EQ(kosu_task_async_done_opaque(t, 1000), 0);  // no such operation
  mpqtest::settle(q);
  EXPECT_EQ(count_act(D), 0u);
  // Signals 2 ahead of 1. Unlike the cpu task above, this one reports done in signal order, not
  // submission order.
  EXPECT_EQ(kosu_task_async_done_opaque(t, 2), 0);
  EXPECT_EQ(kosu_task_async_done(t), 0);  // the earliest left: 1
  ASSERT_TRUE(eventually([] { return count_act(D) == 2; }));
  std::vector<uintptr_t> done;
  for (const auto &e : events())
    if (e.act == D) done.push_back(e.seq);
  EXPECT_EQ(done, (std::vector<uintptr_t>{2, 1}));
  // Never signalled, so destroying the task ends it with free and the object gone.
  on_q(q, [&] { ASSERT_EQ(kosu_task_exec(t, "c", rec_f, 1, uintptr_t{3}), 0); });
  ASSERT_TRUE(eventually([] { return count_act(E) == 3; }));
  on_q(q, [&] { EXPECT_EQ(kosu_task_destroy(t), 0); });
  ASSERT_TRUE(eventually([] { return count_act(F) == 1; }));
  EXPECT_TRUE(events().back().gone);
}

/* Operations held behind an exclusive one whose predecessor is never signalled: the 600 ms
 * monitor starts the first waiting one on each tick, on the fake clock. */
TEST_F(TaskOpa, MonitorStartsOneWaitingOperationPerTick) {
  reset_events();
  mpqtest::FakeClock::install();
  // Removes the fake clock even when an ASSERT leaves the test early. Being declared before the
  // Queue, it is destroyed after it, so the queue is torn down with the fake clock still
  // installed.
  struct Restore {
    ~Restore() { mpqtest::FakeClock::remove(); }
  } restore;
  Queue q;
  kosu_ref_t t = kosu_task_create(nullptr, nullptr, kosu_task_type_opa, 0, q, 0, nullptr);
  ASSERT_TRUE(KOSU_ID_VALID(t));
  auto waiting = [&] {
    int n = -2;
    on_q(q, [&] { n = kosu_task_waiting_ops_count(t); });
    return n;
  };
  on_q(q, [&] {
    ASSERT_EQ(kosu_task_exec(t, "never_signalled", rec_f, 1, uintptr_t{1}), 0);
    ASSERT_EQ(kosu_task_exclusive_exec(t, excl_f, 0), 0);
    // These five are what the waiting count shows; the exclusive operation ahead of them isn't
    // counted.
    for (uintptr_t i = 2; i <= 6; i++) ASSERT_EQ(kosu_task_exec(t, "held", rec_f, 1, i), 0);
  });
  EXPECT_EQ(waiting(), 5);
  ASSERT_TRUE(eventually([] { return count_act(E) == 1; }));
  mpqtest::advance_and_settle(q, 599);
  EXPECT_EQ(waiting(), 5);
  for (uintptr_t tick = 1; tick <= 2; tick++) {
    SCOPED_TRACE(tick);
    // The first step adds 1 ms to the 599 already passed and lands exactly on 600; the second is a
    // whole period. The waiting count goes 5, 4, 3.
    mpqtest::advance_and_settle(q, tick == 1 ? 1 : 600);
    EXPECT_EQ(waiting(), static_cast<int>(5 - tick));
    ASSERT_TRUE(eventually([&] { return count_act(E) == 1 + tick; }));
    EXPECT_EQ(events().back().tag, 1 + tick);  // the head of the waiting list
  }
  // The exclusive operation records through excl_f as well, so zero also shows that the monitor
  // let later operations pass without completing it.
  EXPECT_EQ(count_act(D), 0u);
  on_q(q, [&] { EXPECT_EQ(kosu_task_destroy(t), 0); });
}

std::atomic<uintptr_t> g_last_done;
std::atomic<int> g_done_count, g_exec_count, g_out_of_order;
void order_f(kosu_refobj_t, kosu_task_act_t act, uintptr_t opaque, uintptr_t, uintptr_t *) {
  if (act == kosu_task_act_exec) {
    g_exec_count++;
    return;
  }
  if (act != kosu_task_act_done) return;
  // Expects consecutive numbers: after 7 only 8 is in order. The test resets g_last_done to 0
  // because the first operation of a new task is number 1.
  uintptr_t last = g_last_done.exchange(opaque);
  if (opaque != last + 1) g_out_of_order++;
  // Counted last, so once the test sees the full total, the out-of-order count is final too.
  g_done_count++;
}

TEST_F(Task, ManyProducersOneTaskKeepsOrder) {
  for (auto type : {kosu_task_type_cpu, kosu_task_type_gen, kosu_task_type_ltw}) {
    SCOPED_TRACE(type);
    g_last_done = 0;
    g_done_count = g_exec_count = g_out_of_order = 0;
    // One task with no fixed queue is shared by the four producers, so a single numbering runs
    // across their operations.
    kosu_ref_t t = kosu_task_create(nullptr, nullptr, type, 0, -1, 0, nullptr);
    constexpr int kProducers = 4, kOps = 200;
    std::vector<std::unique_ptr<Queue>> qs;
    for (int i = 0; i < kProducers; i++) qs.push_back(std::make_unique<Queue>());
    std::vector<std::thread> th;
    for (auto &q : qs)
      th.emplace_back([&, id = q->id()] {
        // Submission is refused off a queue thread, so each producer thread goes through its own
        // queue, and the four bodies compete for the task.
        on_q(id, [&] {
          for (int i = 0; i < kOps; i++) ASSERT_EQ(kosu_task_exec(t, "o", order_f, 0), 0);
        });
      });
    for (auto &x : th) x.join();
    ASSERT_TRUE(eventually([] { return g_done_count == kProducers * kOps; }));
    // An operation's exec is counted before its done, so at 4 * 200 = 800 dones this total must be
    // complete as well.
    EXPECT_EQ(g_exec_count, kProducers * kOps);
    EXPECT_EQ(g_out_of_order, 0);
    EXPECT_EQ(kosu_task_destroy(t), 0);
  }
}

}  // namespace
