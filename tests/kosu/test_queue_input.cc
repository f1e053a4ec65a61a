// Serial queues and input objects: order, limits, clearing, running arguments, teardown from
// inside their own functions, many producers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kosu_input.h"
#include "kosu_mpq.h"
#include "kosu_queue.h"
#include "test_mpq_util.h"
#include "test_task_util.h"

namespace {

using mpqtest::eventually;
using mpqtest::Gate;
using mpqtest::Queue;
using tasktest::on_q;

class SerialQueue : public tasktest::PoolSuite {};
class Input : public tasktest::PoolSuite {};

// What the operations of one test did. Tags of executed operations go to ran and tags of dropped
// ones to freed, both in order and under mu. A tag found in neither belongs to an operation that
// was refused.
struct Rec {
  std::mutex mu;
  std::vector<uintptr_t> ran, freed;
  std::atomic<int> running{0}, overlap{0};
  size_t ran_count() {
    std::lock_guard<std::mutex> g(mu);
    return ran.size();
  }
};
// Operations receive only words, so they reach the record and gate of the test through these
// globals. Both point at locals of the test, so they must be set before the first operation is
// added, and the operations must be over before those locals go.
Rec *g_rec;
Gate *g_hold;

/* argv[0] tag; argv[1] 1: wait on g_hold first. */
void qop(kosu_refobj_t, int free_only, const kosu_ts_t *, uintptr_t argc, uintptr_t *argv) {
  // With free_only set, the operation was dropped without running, by a clear, a removal or the
  // destruction of its object. It must not touch the gate or the running count.
  if (free_only) {
    std::lock_guard<std::mutex> g(g_rec->mu);
    g_rec->freed.push_back(argv[0]);
    return;
  }
  // fetch_add returns the count before the increment, so anything but 0 means another operation is
  // still inside. Counting in ahead of the gate makes a held operation visible as well.
  if (g_rec->running.fetch_add(1) != 0) g_rec->overlap++;
  if (argc > 1 && argv[1] == 1) g_hold->wait();
  {
    std::lock_guard<std::mutex> g(g_rec->mu);
    g_rec->ran.push_back(argv[0]);
  }
  g_rec->running--;
}

// Runs once with a serving queue of its own and once with -1, which leaves the choice to the GENP
// pool. The rules must be the same for both.
TEST_F(SerialQueue, LimitCallAndClear) {
  for (bool dedicated : {true, false}) {
    SCOPED_TRACE(dedicated);
    Rec rec;
    g_rec = &rec;
    Gate hold;
    g_hold = &hold;
    Queue dq;
    kosu_ref_t sq = kosu_queue_create(nullptr, nullptr, dedicated ? dq.id() : -1);
    ASSERT_TRUE(KOSU_ID_VALID(sq));
    EXPECT_EQ(kosu_queue_set_max(sq, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(kosu_queue_add(sq, "busy", qop, 2, uintptr_t{1}, uintptr_t{1}), 0);
    // The running operation no longer counts as waiting. Only from here does a limit of 2 leave
    // room for both a and b, and only then can the clear find exactly those two.
    ASSERT_TRUE(eventually([&] { return kosu_queue_count(sq) == 0; }));  // busy is running
    ASSERT_EQ(kosu_queue_set_max(sq, 2), 0);
    EXPECT_EQ(kosu_queue_add(sq, "a", qop, 1, uintptr_t{2}), 0);
    EXPECT_EQ(kosu_queue_add(sq, "b", qop, 1, uintptr_t{3}), 0);
    errno = 0;
    EXPECT_EQ(kosu_queue_add(sq, "c", qop, 1, uintptr_t{4}), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Clear returns the number dropped and has called each with free_only by the time it returns,
    // so freed can be checked at once. The refused tag 4 shows up nowhere, and the running tag 1
    // is left alone.
    EXPECT_EQ(kosu_queue_clear(sq), 2);
    EXPECT_EQ(rec.freed, (std::vector<uintptr_t>{2, 3}));
    EXPECT_EQ(kosu_queue_add(sq, "d", qop, 1, uintptr_t{5}), 0);
    hold.open();
    // call returns after every earlier operation and its own have run.
    EXPECT_EQ(kosu_queue_call(sq, "e", qop, 1, uintptr_t{6}), 0);
    EXPECT_EQ(rec.ran, (std::vector<uintptr_t>{1, 5, 6}));
    EXPECT_EQ(kosu_queue_destroy(sq), 0);
    EXPECT_EQ(kosu_queue_count(sq), -1);
  }
}

// The function given to on_q occupies dq, so nothing else can serve a and b meanwhile. The call
// has to run them itself before c, or it would wait for its own thread forever.
TEST_F(SerialQueue, CallFromServingThreadRunsEarlierOnesFirst) {
  Rec rec;
  g_rec = &rec;
  Queue dq;
  kosu_ref_t sq = kosu_queue_create(nullptr, nullptr, dq);
  on_q(dq, [&] {
    ASSERT_EQ(kosu_queue_add(sq, "a", qop, 1, uintptr_t{1}), 0);
    ASSERT_EQ(kosu_queue_add(sq, "b", qop, 1, uintptr_t{2}), 0);
    ASSERT_EQ(kosu_queue_call(sq, "c", qop, 1, uintptr_t{3}), 0);
    EXPECT_EQ(rec.ran, (std::vector<uintptr_t>{1, 2, 3}));
    ASSERT_EQ(kosu_queue_run(sq, "d", qop, 1, uintptr_t{4}), 0);  // on the serving queue: at once
    EXPECT_EQ(rec.ran.size(), 4u);
  });
  // Whatever the adds left behind on dq must find their operations already done, so no tag may
  // appear twice.
  mpqtest::settle(dq);
  EXPECT_EQ(rec.ran, (std::vector<uintptr_t>{1, 2, 3, 4}));
  kosu_queue_destroy(sq);
}

using QArgs = int (*)(kosu_ref_t, const char *, kosu_queue_func_t, uintptr_t, va_list);
// Builds the va_list that the _args forms take; form selects add, run or call. Callers pass each
// word as uintptr_t, because an argument read from a va_list with a different type than it was
// passed with is undefined.
int queue_va(QArgs form, kosu_ref_t sq, uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = form(sq, "va", qop, argc, args);
  va_end(args);
  return r;
}

/* The va_list and array forms keep the rules of their variadic ones: add returns at once,
 * call after everything earlier and itself ran, run is a call on the serving queue and an add
 * elsewhere; every one hands its words in order. */
TEST_F(SerialQueue, ArgsAndArgvFormsKeepTheirRules) {
  Rec rec;
  g_rec = &rec;
  Gate hold;
  g_hold = &hold;
  Queue dq;
  kosu_ref_t sq = kosu_queue_create(nullptr, nullptr, dq);
  ASSERT_EQ(queue_va(kosu_queue_add_args, sq, 2, uintptr_t{1}, uintptr_t{1}),
            0);  // holds the queue
  uintptr_t w2[] = {2}, w4[] = {4}, w6[] = {6};
  ASSERT_EQ(kosu_queue_add_argv(sq, "v", qop, 1, w2), 0);
  ASSERT_EQ(queue_va(kosu_queue_run_args, sq, 1, uintptr_t{3}),
            0);  // not the serving queue: queued
  ASSERT_EQ(kosu_queue_run_argv(sq, "v", qop, 1, w4), 0);
  // Tag 1 is noted only after its gate opens, so an empty list shows that all four forms returned
  // without waiting for the held operation.
  EXPECT_EQ(rec.ran_count(), 0u);
  hold.open();
  ASSERT_EQ(queue_va(kosu_queue_call_args, sq, 1, uintptr_t{5}), 0);
  EXPECT_EQ(rec.ran, (std::vector<uintptr_t>{1, 2, 3, 4, 5}));
  ASSERT_EQ(kosu_queue_call_argv(sq, "v", qop, 1, w6), 0);
  EXPECT_EQ(rec.ran.size(), 6u);
  uintptr_t w8[] = {8};
  // Now the calling thread serves the queue, so each run form has to finish its operation before
  // it returns. The size therefore grows to 7 and then 8 inside the function.
  on_q(dq, [&] {
    ASSERT_EQ(queue_va(kosu_queue_run_args, sq, 1, uintptr_t{7}),
              0);  // on the serving queue: at once
    EXPECT_EQ(rec.ran.size(), 7u);
    ASSERT_EQ(kosu_queue_run_argv(sq, "v", qop, 1, w8), 0);
    EXPECT_EQ(rec.ran.size(), 8u);
  });
  mpqtest::settle(dq);
  EXPECT_EQ(rec.ran, (std::vector<uintptr_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  kosu_queue_destroy(sq);
}

// arg_op looks up its own arguments through this id and hands the results back in the two atomics.
kosu_ref_t g_sq;
std::atomic<uintptr_t> g_arg;
std::atomic<int> g_arg_err;
void arg_op(kosu_refobj_t, int free_only, const kosu_ts_t *, uintptr_t, uintptr_t *) {
  if (free_only) return;
  uintptr_t v = 0;
  errno = 0;
  // Indexes start at 0: with the words 10 and 77, index 1 gives 77. Index 2 is one past the end
  // and fails with ENOENT.
  if (kosu_queue_run_func_arg(g_sq, 1, &v) == 0) g_arg = v;
  if (kosu_queue_run_func_arg(g_sq, 2, &v) == -1) g_arg_err = errno;
}

TEST_F(SerialQueue, RunFuncArg) {
  Queue dq;
  g_sq = kosu_queue_create(nullptr, nullptr, dq);
  ASSERT_EQ(kosu_queue_call(g_sq, "arg", arg_op, 2, uintptr_t{10}, uintptr_t{77}), 0);
  EXPECT_EQ(g_arg.load(), 77u);
  EXPECT_EQ(g_arg_err.load(), ENOENT);
  uintptr_t v;
  EXPECT_EQ(kosu_queue_run_func_arg(g_sq, 0, &v), -1);  // not a queue thread
  EXPECT_EQ(errno, EINVAL);
  on_q(dq, [&] {
    EXPECT_EQ(kosu_queue_run_func_arg(g_sq, 0, &v), -1);  // nothing running
    EXPECT_EQ(errno, EPERM);
  });
  kosu_queue_destroy(g_sq);
}

// The tag is recorded before the destroy, so the run is noted whatever the teardown does. A
// dropped operation must not destroy the queue a second time, hence the free_only check.
void destroy_self(kosu_refobj_t robj, int free_only, const kosu_ts_t *ts, uintptr_t argc,
                  uintptr_t *argv) {
  qop(robj, free_only, ts, argc, argv);
  if (!free_only) {
    EXPECT_EQ(kosu_queue_destroy(kosu_refobj_id(robj)), 0);
  }
}

TEST_F(SerialQueue, DestroyFromItsOwnOperation) {
  for (bool dedicated : {true, false}) {
    Rec rec;
    g_rec = &rec;
    Gate hold;
    g_hold = &hold;
    Queue dq;
    kosu_ref_t sq = kosu_queue_create(nullptr, nullptr, dedicated ? dq.id() : -1);
    // The held first operation keeps "self" from running until "later" has been added. Otherwise
    // the queue could be gone before the third add.
    ASSERT_EQ(kosu_queue_add(sq, "hold", qop, 2, uintptr_t{1}, uintptr_t{1}), 0);
    ASSERT_EQ(kosu_queue_add(sq, "self", destroy_self, 1, uintptr_t{2}), 0);
    ASSERT_EQ(kosu_queue_add(sq, "later", qop, 1, uintptr_t{3}), 0);
    hold.open();
    // The id stops resolving first, and the drop of "later" may follow on another thread, so each
    // is waited for separately.
    ASSERT_TRUE(eventually([&] { return kosu_queue_count(sq) == -1; }));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> g(rec.mu);
      return rec.freed.size() == 1;
    }));
    EXPECT_EQ(rec.ran, (std::vector<uintptr_t>{1, 2}));
    EXPECT_EQ(rec.freed, (std::vector<uintptr_t>{3}));
  }
}

TEST_F(SerialQueue, ManyProducersOneAtATimeInOrder) {
  Rec rec;
  g_rec = &rec;
  kosu_ref_t sq = kosu_queue_create(nullptr, nullptr, -1);  // GENP queues
  constexpr int kProducers = 6, kOps = 300;
  std::vector<std::thread> th;
  for (int p = 0; p < kProducers; p++)
    th.emplace_back([&, p] {
      for (int i = 0; i < kOps; i++) {
        // The producer sits above bit 16 and the operation index below it, so producer 2 with
        // index 5 gives 0x20005. An index up to 299 fits well within the 16 bits.
        uintptr_t tag = static_cast<uintptr_t>(p) << 16 | static_cast<uintptr_t>(i);
        // Every tenth operation is a blocking call, which mixes waiting producers with ones that
        // only add. The last index, 299, is a call too.
        int r = i % 10 == 9 ? kosu_queue_call(sq, "c", qop, 1, tag)
                            : kosu_queue_add(sq, "a", qop, 1, tag);
        ASSERT_EQ(r, 0);
      }
    });
  for (auto &t : th) t.join();
  ASSERT_TRUE(eventually([&] { return rec.ran_count() == kProducers * kOps; }));
  EXPECT_EQ(rec.overlap.load(), 0);
  // Each producer's operations ran in the order it added them.
  std::vector<int> next(kProducers, 0);
  // next[p] is the index expected from producer p. Setting it from the tag just seen, and not by
  // counting up, makes one gap fail once instead of at every later tag.
  for (uintptr_t tag : rec.ran) {
    int p = static_cast<int>(tag >> 16);
    EXPECT_EQ(static_cast<int>(tag & 0xFFFF), next[p]);
    next[p] = static_cast<int>(tag & 0xFFFF) + 1;
  }
  EXPECT_EQ(kosu_queue_destroy(sq), 0);
}

// Gives qop the signature of an input function; the missing timestamp can be null because qop
// ignores it.
void iop(kosu_refobj_t robj, int free_only, uintptr_t argc, uintptr_t *argv) {
  qop(robj, free_only, nullptr, argc, argv);
}

// A waitings maximum of 0 makes an input synchronous: exec runs the function itself before it
// returns, and calls on a waiting list fail with EINVAL. With 1 or more, exec may leave the
// function waiting and return.
TEST_F(Input, SyncAndAsyncRules) {
  Rec rec;
  g_rec = &rec;
  Gate hold;
  g_hold = &hold;
  Queue q;
  kosu_ref_t sync_in = kosu_input_create(nullptr, nullptr, 0, q);
  ASSERT_TRUE(KOSU_ID_VALID(sync_in));
  EXPECT_EQ(kosu_input_exec(sync_in, "s", iop, 1, uintptr_t{1}), 0);
  EXPECT_EQ(rec.ran, (std::vector<uintptr_t>{1}));  // ran before exec returned
  EXPECT_EQ(kosu_input_waitings_count(sync_in), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(kosu_input_remove_waitings_head(sync_in), -1);
  EXPECT_EQ(errno, EINVAL);
  kosu_ref_t pool_sync = kosu_input_create(nullptr, nullptr, 0, -1);
  EXPECT_EQ(kosu_input_exec(pool_sync, "s", iop, 1, uintptr_t{2}), 0);
  EXPECT_EQ(rec.ran.size(), 2u);

  kosu_ref_t in = kosu_input_create(nullptr, nullptr, 1, q);
  on_q(q, [&] {
    // The serving queue is busy with this very call: the first exec waits.
    EXPECT_EQ(kosu_input_exec(in, "a", iop, 1, uintptr_t{3}), 0);
    EXPECT_EQ(kosu_input_waitings_count(in), 1);
    errno = 0;
    EXPECT_EQ(kosu_input_exec(in, "b", iop, 1, uintptr_t{4}), -1);
    EXPECT_EQ(errno, EBUSY);
    // Removing the head calls its function with free_only, which puts tag 3 in freed, and opens
    // the single slot for tag 5. The refused tag 4 never reaches the function in either way.
    EXPECT_EQ(kosu_input_remove_waitings_head(in), 0);
    EXPECT_EQ(kosu_input_remove_waitings_head(in), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(kosu_input_exec(in, "c", iop, 1, uintptr_t{5}), 0);
  });
  mpqtest::settle(q);
  EXPECT_EQ(rec.ran, (std::vector<uintptr_t>{1, 2, 5}));
  EXPECT_EQ(rec.freed, (std::vector<uintptr_t>{3}));
  // Destruction drops what waits.
  on_q(q, [&] {
    // Queued from the serving queue itself, so tag 6 is certain to be still waiting when the
    // destroy comes.
    EXPECT_EQ(kosu_input_exec(in, "d", iop, 1, uintptr_t{6}), 0);
    EXPECT_EQ(kosu_input_destroy(in), 0);
  });
  mpqtest::settle(q);
  EXPECT_EQ(rec.freed, (std::vector<uintptr_t>{3, 6}));
  EXPECT_EQ(kosu_input_exec(in, "e", iop, 1, uintptr_t{7}), -1);
  EXPECT_EQ(errno, EINVAL);
  kosu_input_destroy(sync_in);
  kosu_input_destroy(pool_sync);
}

std::mutex g_words_mu;
// One entry for each run, copied out of argv so that the test can compare it after the function
// has returned.
std::vector<std::vector<uintptr_t>> g_words;
void words_op(kosu_refobj_t, int free_only, uintptr_t argc, uintptr_t *argv) {
  if (free_only) return;
  std::lock_guard<std::mutex> g(g_words_mu);
  g_words.emplace_back(argv, argv + argc);
}

// 64 words reach the function whole on every kind of input; 65 are refused.
TEST_F(Input, SixtyFourArgumentsEveryForm) {
  {
    std::lock_guard<std::mutex> g(g_words_mu);
    g_words.clear();
  }
  Queue q;
  // Covers both kinds of input, each with a fixed serving queue and with the pool.
  struct {
    const char *name;
    uintptr_t waitings_max;
    bool fixed;
  } inputs[] = {{"sync fixed", 0, true},
                {"sync pool", 0, false},
                {"async fixed", 4, true},
                {"async pool", 4, false}};
  std::vector<uintptr_t> want(64);
  // The values 1000 to 1063 all differ, so a lost or swapped word would show.
  for (uintptr_t i = 0; i < 64; i++) want[i] = 1000 + i;
  for (const auto &c : inputs) {
    SCOPED_TRACE(c.name);
    kosu_ref_t in = kosu_input_create(nullptr, nullptr, c.waitings_max, c.fixed ? q.id() : -1);
    ASSERT_TRUE(KOSU_ID_VALID(in));
    std::vector<uintptr_t> w = want;
    size_t before;
    {
      std::lock_guard<std::mutex> g(g_words_mu);
      before = g_words.size();
    }
    ASSERT_EQ(kosu_input_exec_argv(in, "w64", words_op, 64, w.data()), 0);
    // An asynchronous exec may return before the function ran, so the test waits for one entry
    // more than before; a synchronous one has added it already.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> g(g_words_mu);
      return g_words.size() == before + 1;
    }));
    {
      std::lock_guard<std::mutex> g(g_words_mu);
      EXPECT_EQ(g_words.back(), want);
    }
    std::vector<uintptr_t> w65(65, 7);
    errno = 0;
    EXPECT_EQ(kosu_input_exec_argv(in, "w65", words_op, 65, w65.data()), -1);
    EXPECT_EQ(errno, E2BIG);
    kosu_input_destroy(in);
  }
}

void input_destroy_self(kosu_refobj_t robj, int free_only, uintptr_t argc, uintptr_t *argv) {
  iop(robj, free_only, argc, argv);
  if (!free_only) {
    EXPECT_EQ(kosu_input_destroy(kosu_refobj_id(robj)), 0);
  }
}

// With waitings, both execs are made on q, so "self" cannot start before "later" is waiting, and
// the destroy drops tag 2. Without them "self" runs inside exec and there is nothing to drop.
TEST_F(Input, DestroyFromItsOwnFunction) {
  for (uintptr_t waitings : {0u, 4u}) {
    SCOPED_TRACE(waitings);
    Rec rec;
    g_rec = &rec;
    Queue q;
    kosu_ref_t in = kosu_input_create(nullptr, nullptr, waitings, q);
    if (waitings) {
      on_q(q, [&] {
        ASSERT_EQ(kosu_input_exec(in, "self", input_destroy_self, 1, uintptr_t{1}), 0);
        ASSERT_EQ(kosu_input_exec(in, "later", iop, 1, uintptr_t{2}), 0);
      });
    } else {
      ASSERT_EQ(kosu_input_exec(in, "self", input_destroy_self, 1, uintptr_t{1}), 0);
    }
    // Once for the processing calls, once for the removal they queued.
    mpqtest::settle(q);
    mpqtest::settle(q);
    EXPECT_EQ(kosu_input_waitings_count(in), -1);
    EXPECT_EQ(rec.ran, (std::vector<uintptr_t>{1}));
    EXPECT_EQ(rec.freed, waitings ? std::vector<uintptr_t>{2} : std::vector<uintptr_t>{});
  }
}

TEST_F(Input, AsyncOnPoolManyProducersInOrder) {
  Rec rec;
  g_rec = &rec;
  // The limit is far above the 4 * 300 = 1200 functions queued, so no exec is refused with EBUSY
  // however slowly they run.
  kosu_ref_t in = kosu_input_create(nullptr, nullptr, 100000, -1);
  constexpr int kProducers = 4, kOps = 300;
  std::vector<std::thread> th;
  for (int p = 0; p < kProducers; p++)
    th.emplace_back([&, p] {
      for (int i = 0; i < kOps; i++)
        ASSERT_EQ(kosu_input_exec(in, "a", iop, 1, static_cast<uintptr_t>(p) << 16 | i), 0);
    });
  for (auto &t : th) t.join();
  // Joining the producers shows only that every exec was accepted, as the functions may still be
  // waiting.
  ASSERT_TRUE(eventually([&] { return rec.ran_count() == kProducers * kOps; }));
  EXPECT_EQ(rec.overlap.load(), 0);
  std::vector<int> next(kProducers, 0);
  for (uintptr_t tag : rec.ran) {
    int p = static_cast<int>(tag >> 16);
    EXPECT_EQ(static_cast<int>(tag & 0xFFFF), next[p]);
    next[p] = static_cast<int>(tag & 0xFFFF) + 1;
  }
  EXPECT_EQ(kosu_input_destroy(in), 0);
}

}  // namespace

namespace {

std::mutex g_perf_mu;
std::vector<std::string> g_perf_names;
// May be called on any queue's thread, hence the lock. The "/free" suffix keeps dropped operations
// apart from those that ran.
void perf_rec(const char *f_name, int free_only, uint32_t, uint32_t) {
  std::lock_guard<std::mutex> g(g_perf_mu);
  g_perf_names.push_back(std::string(f_name ? f_name : "") + (free_only ? "/free" : ""));
}
// Compares whole names, so an operation that was only dropped, "sq_op/free", does not pass for
// "sq_op".
bool perf_saw(const std::string &n) {
  std::lock_guard<std::mutex> g(g_perf_mu);
  return std::find(g_perf_names.begin(), g_perf_names.end(), n) != g_perf_names.end();
}

class PerfHook : public tasktest::PoolSuite {};

TEST_F(PerfHook, SeesSerialQueueOperations) {
  tasktest::PoolSuite::TearDownTestSuite();  // the hook is set only while no queue exists
  if (kosu_perf_set_callback(perf_rec) != 0) GTEST_SKIP() << "queues of other suites still run";
  Rec rec;
  g_rec = &rec;
  {
    // The block ends the life of dq before the hook is taken out again, which also needs all
    // queues gone.
    Queue dq;
    kosu_ref_t sq = kosu_queue_create(nullptr, nullptr, dq);
    ASSERT_EQ(kosu_queue_call(sq, "sq_op", qop, 1, uintptr_t{1}), 0);
    kosu_queue_destroy(sq);
  }
  EXPECT_TRUE(perf_saw("sq_op"));
  // The test never queues anything by this name, so seeing it shows that the hook also reports the
  // library's own serving call.
  EXPECT_TRUE(perf_saw("__queue_process"));
  EXPECT_EQ(kosu_perf_set_callback(nullptr), 0);
}

}  // namespace
