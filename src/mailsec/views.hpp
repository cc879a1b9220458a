// Small pieces the mail views share: their time-stamp parameters and the
// end of their texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace kelvra::mailsec {

// An RFC 3339 parameter taken in UTC; the zero time when it is empty.
// Otherwise invalid_parameter (422) on the parameter's field:
// "<name> is an RFC3339 moment, e.g. <example>".
base::Result<base::Time> momentParam(std::string_view name, std::string_view value, std::string_view example);

// That many days of 24 hours, at most 36500: a longer window reaches past
// everything the stores keep, and its nanoseconds would not fit.
base::Duration daysOf(int64_t days);

// The text without its trailing line breaks.
std::string withoutTrailingNewlines(std::string s);

}  // namespace kelvra::mailsec
