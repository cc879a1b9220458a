// Test-only: running a piece of a test in a forked child, for tests that move
// the process into namespaces of their own, or the whole test in a fresh run
// of the test executable, for tests of what a process does only once.
#pragma once

#include <functional>
#include <string>

namespace kelvra::testing {

// Runs `body` in a forked child and gives the child's exit status and the
// text `body` returned. The child never returns into the test runner: it
// exits 0 after `body`, with the status `body` passes to _exit, or 99 (the
// exception's text as output) when `body` throws.
struct ChildResult {
  int status = -1;
  std::string out;
};
ChildResult RunInChild(const std::function<std::string()>& body);

// For a test of what happens once per process (a first call, a load at
// start): true in a fresh run of this executable that runs the current test
// alone, once; elsewhere runs the test so, reports a failure of that run as
// this test's and answers false. A test that repeats or follows others in
// the runner still meets the process as it starts:
//   if (!testing::InFreshProcess()) return;
bool InFreshProcess();

}  // namespace kelvra::testing
