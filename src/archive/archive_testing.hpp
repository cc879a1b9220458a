// Test helpers of the archive suites.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/process.hpp"

namespace kelvra::archive {

// A program's standard output; a failure of the run fails the test.
inline std::string run(const std::vector<std::string>& argv) {
  sys::Command c{.program = argv[0], .args = {argv.begin() + 1, argv.end()}};
  c.out = sys::Stream::Capture;
  c.err = sys::Stream::Capture;
  sys::Completed done = sys::Execute(c);
  EXPECT_FALSE(done.err) << argv[0] << ": " << done.err.Message() << "\n" << done.errout;
  return done.out;
}

}  // namespace kelvra::archive
