// Test-only: a scope guard.
#pragma once

#include <functional>
#include <utility>

namespace kelvra::testing {

// Runs what it is given when it goes away: what a test must undo also when
// an assertion ends it early.
class OnExit {
 public:
  explicit OnExit(std::function<void()> undo) : undo_(std::move(undo)) {}
  ~OnExit() {
    if (undo_) undo_();
  }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> undo_;
};

}  // namespace kelvra::testing
