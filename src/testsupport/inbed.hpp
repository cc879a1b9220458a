// Test-only, for bed tests that run their code under test inside the bed:
// the test executable runs itself there (the build directory is bound at the
// same path) with only the current test selected.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <string>

#include "sys/process.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::testing {

inline std::string selfPath() {
  char self[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, static_cast<size_t>(n)) : "";
}

// True inside the bed; outside, runs the current test there and reports it.
inline bool InBed() {
  if (std::getenv("KELVRA_IN_BED")) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  BedResult r =
      Bed::Shared().Exec({"env", "KELVRA_IN_BED=1", Bed::Shared().PathInBed(selfPath()), "--gtest_filter=" + filter});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  if (std::getenv("KELVRA_BED_VERBOSE")) std::cout << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
  return false;
}

// Inside the bed: /bin/sh -c script, its output and error captured.
inline sys::Completed ShellInBed(const std::string& script) {
  sys::Command c{.program = "/bin/sh", .args = {"-c", script}};
  c.out = sys::Stream::Capture;
  c.err = sys::Stream::Capture;
  return sys::Execute(c);
}

}  // namespace kelvra::testing
