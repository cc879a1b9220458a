#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvra::testing {

// The names in a directory, sorted.
inline std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kelvra::testing
