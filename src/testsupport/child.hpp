// Test-only: running a piece of a test in a forked child, for tests that move
// the process into namespaces of their own.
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

}  // namespace kelvra::testing
