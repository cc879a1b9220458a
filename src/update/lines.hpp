// The line splitting the package layer's readers share.
#pragma once

#include <string_view>
#include <vector>

#include "base/ascii.hpp"

namespace kelvra::update {

// The lines of a text (split at "\n"), each without white space at its ends.
inline std::vector<std::string_view> trimmedLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(base::ascii::TrimSpace(text.substr(start, nl - start)));
    start = nl + 1;
  }
  return out;
}

}  // namespace kelvra::update
