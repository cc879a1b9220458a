// The line splitting the package layer's readers share.
#pragma once

#include <string_view>
#include <vector>

#include "base/ascii.hpp"

namespace kelvra::update {

// The pieces of a text between the separators, as they stand (a text
// without one is one piece; an empty text one empty piece).
inline std::vector<std::string_view> splitAt(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + sep.size();
  }
  return out;
}

// The lines of a text (split at "\n"), each without white space at its ends.
inline std::vector<std::string_view> trimmedLines(std::string_view text) {
  std::vector<std::string_view> out = splitAt(text, "\n");
  for (auto& line : out) line = base::ascii::TrimSpace(line);
  return out;
}

}  // namespace kelvra::update
