/*
 * Splits words at the first flag or "--", leaving flags to the caller's parser.
 */
#include "sys/args.hpp"

namespace kelvra::sys {

base::Result<std::vector<std::string>> ParseMixed(const FlagParser& parse, const std::vector<std::string>& words) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Reached only before any flag: "a -- -b" gives a, -b, while in "-f -- b" the parser gets the
    // "--" itself.
    if (w == "--") {
      positional.insert(positional.end(), words.begin() + static_cast<long>(i) + 1, words.end());
      return positional;
    }
    if (w.starts_with("-")) {
      auto rest = parse(std::vector<std::string>(words.begin() + static_cast<long>(i), words.end()));
      if (!rest) return base::Fail(rest.error());
      positional.insert(positional.end(), rest->begin(), rest->end());
      return positional;
    }
    positional.push_back(w);
  }
  return positional;
}

}  // namespace kelvra::sys
