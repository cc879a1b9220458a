// WordPress version order, for core, plugin and theme versions alike. A
// version is compared part by part: a part is a run of ASCII digits (a
// number, compared by value at any length) or a run of other characters (a
// word); ".", "-", "_" and "+" only separate parts. Words rank by form:
// other words < "dev" < "alpha"/"a" < "beta"/"b" < "rc" < numbers (releases)
// < "pl"/"p", matched whole and ignoring case. Pure functions, no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvra::wp {

// The parts of a version: trimmed of white space, walked character by
// character (UTF-8 decoded; an invalid byte reads as U+FFFD); never an empty
// part.
std::vector<std::string> wpCanonicalVersion(std::string_view v);
// 0 for the empty part and for a word that is none of the known forms; 1
// dev, 2 alpha/a, 3 beta/b, 4 rc, 5 a number, 6 pl/p.
int wpFormOrder(std::string_view part);
// -1, 0 or 1: by form order first, then numbers by value; two words of one
// order are equal.
int wpComparePart(std::string_view a, std::string_view b);
// -1, 0 or 1 for two runs of digits of any length; leading zeros count for
// nothing.
int wpCompareNumeric(std::string_view a, std::string_view b);
// -1 when a is older than b, 0 when equal, 1 when newer. When one version
// has more parts, the first extra part decides: a number or pl makes it the
// newer, a pre-release form or another word the older.
int wpVersionCompare(std::string_view a, std::string_view b);
// Whether v lies between the bounds: a blank v lies in no range; a blank or
// "*" bound is open; a version equal to a bound is inside only when that
// bound is inclusive.
bool wpVersionInRange(std::string_view v, std::string_view from, bool fromInclusive, std::string_view to,
                      bool toInclusive);
// Whether a bound is open: blank or "*".
bool wpOpenBound(std::string_view bound);
// wpVersionInRange with each bound's wpOpenBound already known (a feed
// index works it out once per entry).
bool wpVersionInRange(std::string_view v, std::string_view from, bool fromInclusive, bool fromOpen,
                      std::string_view to, bool toInclusive, bool toOpen);

}  // namespace kelvra::wp
