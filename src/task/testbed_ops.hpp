// Test-only operations that drive the runner (test-bed binary and tests):
//   testbed.task.sleep     locked, sleeps n ms in 10 ms steps, stops when its clock ends
//   testbed.task.batch     locked Batch, n units of 20 ms, offering the lock after each
//   testbed.task.unlocked  Unlocked, logs n lines and sleeps 1 ms per line
//   testbed.task.fail      fails with invalid_parameter
//   testbed.task.throw     throws from the handler
//   testbed.task.lines     logs n lines
#pragma once

#include <cstdint>

#include "base/record.hpp"

namespace kelvra::task {

struct TestParams {
  int64_t N = 0;
  std::string Secret;
};
KV_RECORD(TestParams, KV_FIELD(N, R"(json:"n" cli:"n")"), KV_FIELD(Secret, R"(json:"secret" cli:"secret" secret:"true")"));

struct TestResult {
  int64_t N = 0;
};
KV_RECORD(TestResult, KV_FIELD(N, R"(json:"n")"));

void registerTaskTestOps();

}  // namespace kelvra::task
