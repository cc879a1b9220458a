// Test-only: a recipe's detection over a table of trees. Each tree is made
// below /srv of the test's temporary root from the entries it names, then
// handed to the recipe's detect.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "apps/store.hpp"
#include "base/paths.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::recipes::testing {

struct DetectTree {
  std::string name;
  // Path below the tree ("/index.php") and its content; a path ending in
  // "/" is a directory.
  std::vector<std::pair<std::string, std::string>> entries;
  std::pair<std::string, bool> want;
};

inline void ExpectDetected(const apps::AppDetectFn& detect, const std::vector<DetectTree>& trees) {
  for (size_t i = 0; i < trees.size(); i++) {
    const DetectTree& t = trees[i];
    SCOPED_TRACE(t.name);
    const std::string dir = "/srv/" + std::to_string(i);
    for (const auto& [path, content] : t.entries) {
      if (path.ends_with('/')) std::filesystem::create_directories(paths::At(dir + path));
      else kelvra::testing::WriteFile(paths::At(dir + path), content);
    }
    EXPECT_EQ(detect(dir), t.want);
  }
}

}  // namespace kelvra::recipes::testing
