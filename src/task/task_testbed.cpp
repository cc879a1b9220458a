/*
 * Supplies small operations with predictable timing, logging and failures for driving the task
 * runner. Each handler takes n from its parameters and works only through the context it is given,
 * and those that succeed return n. A static object at the end hands the registration function to
 * the test bed.
 */
#include <chrono>
#include <stdexcept>
#include <thread>

#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "opreg/testbed.hpp"
#include "task/testbed_ops.hpp"

namespace kelvra::task {

namespace {

base::Result<TestResult> sleepFor(opreg::Ctx& c, const TestParams& p) {
  // The clock is checked before each 10 ms step, so an ended one is noticed within about a step.
  // Time is rounded up: n = 25 sleeps three times, 30 ms.
  for (int64_t i = 0; i < p.N; i += 10) {
    if (auto err = c.Err()) return base::Fail(err);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return TestResult{p.N};
}

base::Result<TestResult> batch(opreg::Ctx& c, const TestParams& p) {
  for (int64_t i = 0; i < p.N; i++) {
    c.Logf("unit %d", i + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Progress is reported before Yield, so a unit that was done is counted even if Yield returns
    // an error and ends the run.
    c.Progress(i + 1, p.N, "units");
    if (auto err = c.Yield()) return base::Fail(err);
  }
  return TestResult{p.N};
}

base::Result<TestResult> unlocked(opreg::Ctx& c, const TestParams& p) {
  for (int64_t i = 0; i < p.N; i++) {
    c.Logf("line %d", i + 1);
    // Only every sixteenth line pauses, starting with the first: 100 lines sleep seven times.
    if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return TestResult{p.N};
}

base::Result<TestResult> lines(opreg::Ctx& c, const TestParams& p) {
  for (int64_t i = 0; i < p.N; i++) c.Logf("line %d of the task log", i + 1);
  return TestResult{p.N};
}

base::Result<TestResult> fail(opreg::Ctx&, const TestParams&) {
  return base::Fail(opreg::Fail("invalid_parameter", "n", "n is wrong"));
}

base::Result<TestResult> throws(opreg::Ctx&, const TestParams&) { throw std::runtime_error("boom"); }

opreg::Op op(const char* name, const char* summary) {
  std::string n = name;
  // No command-line form: the runner's callers are the agent and the account socket.
  return opreg::Op{.Name = n, .Summary = summary, .Method = "POST", .Path = "/v1/testbed/task/" + n.substr(n.rfind('.') + 1),
                   .Mutates = true};
}

}  // namespace

void registerTaskTestOps() {
  static bool done = false;
  // A second call, or a registry that already holds the sleep operation, leaves the registry
  // unchanged.
  if (done || opreg::Lookup("testbed.task.sleep")) return;
  done = true;
  opreg::Register<TestParams, TestResult>(op("testbed.task.sleep", "Sleep n milliseconds"), sleepFor);
  auto b = op("testbed.task.batch", "Run n units, offering the lock between them");
  b.Batch = true;
  opreg::Register<TestParams, TestResult>(b, batch);
  auto u = op("testbed.task.unlocked", "Log n lines without the node write lock");
  u.Unlocked = true;
  opreg::Register<TestParams, TestResult>(u, unlocked);
  opreg::Register<TestParams, TestResult>(op("testbed.task.fail", "Fail at once"), fail);
  opreg::Register<TestParams, TestResult>(op("testbed.task.throw", "Throw from the handler"), throws);
  opreg::Register<TestParams, TestResult>(op("testbed.task.lines", "Log n lines"), lines);
}

namespace {
const opreg::TestbedRegistration reg("task", registerTaskTestOps);
}

}  // namespace kelvra::task
