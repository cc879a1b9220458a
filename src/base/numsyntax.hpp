// Go's rule for underscores in number literals (strconv's underscoreOK):
// underscores may only separate digits, or follow a base prefix (0b, 0o, 0x).
// Header-only and standard-library-only, so the template parser (built alone
// for fuzzing) can use it too.
#pragma once

#include <string_view>

namespace kelvra::base {

inline bool UnderscoreOK(std::string_view s) {
  auto lower = [](char c) { return static_cast<char>(c | ('x' - 'X')); };
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace kelvra::base
