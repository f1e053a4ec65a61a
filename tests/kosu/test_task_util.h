/* Helpers of the task, serial-queue, input and asynchronous-file tests. */
#ifndef TESTS_KOSU_TEST_TASK_UTIL_H
#define TESTS_KOSU_TEST_TASK_UTIL_H

/* Shared by the task, serial-queue, input and asynchronous-file tests: run
 * code on a queue, and suites that leave no pool queue behind (later suites
 * count queues and timers from a clean runtime). */

#include <gtest/gtest.h>

#include <functional>

#include "kosu_mpq.h"
#include "kosu_mpq_pool.h"

namespace tasktest {

inline void run_fn(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  (*reinterpret_cast<std::function<void()> *>(argv[0]))();
}

/* Runs fn on q and returns once it has run. */
inline void on_q(kosu_mpq_t q, std::function<void()> fn) {
  ASSERT_EQ(kosu_mpq_call(q, -1, "on_q", run_fn, 1, reinterpret_cast<uintptr_t>(&fn)), 0);
}

class PoolSuite : public ::testing::Test {
 public:
  static void TearDownTestSuite() {
    for (kosu_mpqp_t qp : {kosu_cpup, kosu_gpup, kosu_genp, kosu_ltwp}) kosu_mpqp_shrink_all(qp, 1);
  }
};

}  // namespace tasktest

#endif
