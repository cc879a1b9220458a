// What a test changed in a shared bed or node, put back when the scope ends:
// also when a fatal assertion returns from the test early. A failure to put
// it back fails the test rather than ending the process.
//
//   sh("systemctl stop pdns");
//   Undo restart([] { sh("systemctl start pdns"); });
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <utility>

namespace kelvra::testing {

class Undo {
 public:
  explicit Undo(std::function<void()> undo) : undo_(std::move(undo)) {}
  ~Undo() {
    if (!undo_) return;
    try {
      undo_();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "putting the bed back: " << e.what();
    }
  }
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;

 private:
  std::function<void()> undo_;
};

}  // namespace kelvra::testing
