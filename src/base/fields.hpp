// Splitting text into the words between white space (Go's strings.Fields
// for ASCII white space).
#pragma once

#include <string_view>
#include <vector>

#include "base/ascii.hpp"

namespace kelvra::base::ascii {

// The words of `s` between runs of white space; none for blank text.
inline std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) i++;
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) j++;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace kelvra::base::ascii
