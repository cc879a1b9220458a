// Bed tests that run their own executable again inside the daemon test bed
// (its build directory is bound there at the same path), so the code under
// test calls the bed's programs and writes the bed's files directly.
#pragma once

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "testsupport/bed.hpp"

namespace kelvra::testing {

// True inside the bed; outside, runs the current test there and reports it.
inline bool InBed() {
  if (std::getenv("KELVRA_IN_BED")) return true;
  char self[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) ADD_FAILURE() << "cannot find this executable";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  BedResult r = Bed::Shared().Exec({"env", "KELVRA_IN_BED=1", self, "--gtest_filter=" + filter});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  if (std::getenv("KELVRA_BED_VERBOSE")) std::cout << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
  return false;
}

}  // namespace kelvra::testing
