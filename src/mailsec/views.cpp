/*
 * Turns request parameters into UTC moments and bounded durations and trims line feeds off the end
 * of texts; no function here keeps state between calls.
 */
#include "mailsec/views.hpp"

#include <algorithm>

#include "base/fmt.hpp"
#include "opreg/failure.hpp"

namespace kelvra::mailsec {

base::Result<base::Time> momentParam(std::string_view name, std::string_view value, std::string_view example) {
  if (value.empty()) return base::Time{};
  auto t = base::ParseRFC3339(value);
  if (!t)
    return base::Fail(opreg::Fail("invalid_parameter", std::string(name),
                                  base::Sprintf("%s is an RFC3339 moment, e.g. %s", name, example)));
  return t->UTC();
}

// The cap comes before the multiplication: 36500 days are about 3.15e18 ns, under the int64 limit
// of about 9.22e18.
base::Duration daysOf(int64_t days) {
  return base::Duration(std::min<int64_t>(days, 36500) * 24 * base::Duration::Hour);
}

std::string withoutTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace kelvra::mailsec
