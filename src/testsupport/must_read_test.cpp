// MustRead: a file that is there reads whole; one that is not fails the case
// with its path instead of ending the suite.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "testsupport/testsupport.hpp"

namespace kelvra::testing {
namespace {

TEST(MustRead, ReadsAFileWholeAndFailsTheCaseOnAMissingOne) {
  TempDir dir;
  WriteFile(dir.path() + "/f", std::string("a\0b\n", 4));
  EXPECT_EQ(MustRead(dir.path() + "/f"), std::string("a\0b\n", 4));
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(MustRead("/nonexistent/kelvra-must-read"), ""),
                          "cannot read /nonexistent/kelvra-must-read: open /nonexistent/kelvra-must-read: no such file");
}

}  // namespace
}  // namespace kelvra::testing
