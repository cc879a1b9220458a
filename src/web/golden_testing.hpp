// Rendered text against a golden file under src/web/testdata/<dir>.
// KELVRA_UPDATE_GOLDEN=1 writes the files instead of comparing.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testsupport/testsupport.hpp"

namespace kelvra::web {

inline std::string goldenPath(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(KELVRA_SOURCE_DIR) / "src" / "web" / "testdata" / dir / name).string();
}

inline void compareGolden(const std::string& dir, const std::string& name, const std::string& text) {
  if (text.empty()) return;
  if (std::getenv("KELVRA_UPDATE_GOLDEN")) {
    testing::WriteFile(goldenPath(dir, name), text);
    return;
  }
  EXPECT_EQ(text, testing::ReadFile(goldenPath(dir, name))) << name;
}

}  // namespace kelvra::web
