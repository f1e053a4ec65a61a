// Runs a test's lambda on the SDK's service thread and waits for it (a synchronous call).
// Test threads only; the service must be running.
#ifndef ZELTU_TESTS_COMMON_SERVICE_CALL_H
#define ZELTU_TESTS_COMMON_SERVICE_CALL_H

#include <gtest/gtest.h>

#include "kosu_mpq.h"
#include "rtc_service.h"

namespace testsvc {

template <typename Fn>
void on_service(Fn fn) {
  struct box {
    Fn *fn;
  } b{&fn};
  auto tramp = [](const kosu_ts_t *, kosu_refobj_t, uintptr_t argc, uintptr_t *argv) {
    if (argc == 1) (*reinterpret_cast<box *>(argv[0])->fn)();
  };
  ASSERT_EQ(kosu_mpq_call(rtc_service_queue(), -1, "test_on_service", tramp, 1,
                          reinterpret_cast<uintptr_t>(&b)),
            0);
}

}  // namespace testsvc

#endif
