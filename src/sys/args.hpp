// Command-line words where positional words may come before the flags.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace kelvra::sys {

// A flag set's parser: parses `words` (which begin with a flag) and answers
// the words it left over, from its first non-flag word on, or its error.
using FlagParser = std::function<base::Result<std::vector<std::string>>(const std::vector<std::string>& words)>;

// Collects the positional words before the first flag, hands the first word
// beginning with "-" and everything after it to `parse`, and appends the
// words it leaves over. A lone "--" before any flag makes every later word
// positional and parses no flag. So `add site1 --force extra` answers
// add, site1, extra.
base::Result<std::vector<std::string>> ParseMixed(const FlagParser& parse, const std::vector<std::string>& words);

}  // namespace kelvra::sys
