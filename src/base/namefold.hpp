// One form for names that must not pass for one another (the holders of
// certificates): trimmed of white space, case-folded by Unicode's full
// folding and composed (NFC), so "Metrics1", "metrics1 " and a decomposed
// "métrics" each fold to the same text as their look-alike. A name that is
// not valid UTF-8 is folded in its ASCII letters only.
#pragma once

#include <string>
#include <string_view>

namespace kelvra::base {

std::string FoldName(std::string_view name);

}  // namespace kelvra::base
