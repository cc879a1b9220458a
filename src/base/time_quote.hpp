// Internal to the time code: the quoting Go's time package uses in its error
// texts. Unlike strconv.Quote it writes every byte of a non-ASCII or control
// rune as \xNN ("1\xc2\xb5" for "1µ").
#pragma once

#include <string>
#include <string_view>

namespace kelvra::base::detail {
std::string TimeQuote(std::string_view s);
}  // namespace kelvra::base::detail
