// The PHP series the node knows: release and support dates, who still
// supplies security fixes, and the support state and sentence derived from
// them. The table is a constant of the program; every state is computed
// from the time the caller passes (callers fix "now" once for a listing).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace kelvra::state {

// One row of the series table. Dates are calendar days, YYYY-MM-DD.
struct PHPSeriesSpec {
  std::string Dot;            // "8.4", the key of the table
  std::string ID;             // "84", the form of package names, paths and units
  std::string Released;
  std::string ActiveUntil;    // end of ordinary fixes
  std::string SecurityUntil;  // end of security fixes: end of life
  std::string Final;          // last release of an ended series (reference only)
  std::string Withdrawn;      // the day from which the node no longer offers it
  std::string Coverage;       // who supplies security fixes
};

// The Coverage of every live series and of every series the table lacks:
// the PHP project's own releases. Once a series has ended it counts as no
// coverage, since the project does not fix ended series.
inline constexpr std::string_view kPHPUpstream = "PHP project";

// The 12 rows, newest first.
std::span<const PHPSeriesSpec> PHPSeriesTable();

// The dotted series of a version text: "84", "8.4", "php8.4" and "8.4.27"
// give "8.4"; a text with fewer than two digits comes back unchanged.
std::string PHPSeriesID(std::string_view version);
// The row of the version's series, if the table has one.
std::optional<PHPSeriesSpec> PHPSeriesFor(std::string_view version);
// That row, or a made-up one with the upstream coverage and no dates.
PHPSeriesSpec PHPSeriesSpecOf(std::string_view version);

// "end-of-life", "security-only" or "supported".
std::string PHPSeriesSupport(base::Time now, const PHPSeriesSpec& s);
// "removed" or "offered".
std::string PHPSeriesOffer(base::Time now, const PHPSeriesSpec& s);
// Whether a notice about the series may be dismissed.
bool PHPSeriesDismissible(base::Time now, const PHPSeriesSpec& s);
// Who supplies security fixes in that state; "" at the end of life when
// only the upstream project ever did.
std::string PHPSeriesCoverage(const PHPSeriesSpec& s, std::string_view support);
// One sentence on the series' state.
std::string PHPSeriesNote(base::Time now, const PHPSeriesSpec& s);
// "eol", "security" or "supported" at the current time.
std::string PHPSupportLabel(std::string_view version);
// The same at the given time.
std::string PHPSupportLabelAt(base::Time now, std::string_view version);

}  // namespace kelvra::state
