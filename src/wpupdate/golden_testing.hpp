// Tests only: a text compared with its file under src/wpupdate/testdata,
// rewritten instead when KELVRA_UPDATE_GOLDEN is set.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testsupport/testsupport.hpp"

namespace kelvra::wpupdate {

inline void golden(const std::string& name, const std::string& got) {
  const std::string path = std::string(KELVRA_SOURCE_DIR) + "/src/wpupdate/testdata/" + name;
  if (std::getenv("KELVRA_UPDATE_GOLDEN")) testing::WriteFile(path, got);
  EXPECT_EQ(got, testing::ReadFile(path)) << name;
}

}  // namespace kelvra::wpupdate
