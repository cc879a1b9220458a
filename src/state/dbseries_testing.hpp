// The MariaDB series a bed suite puts a node on, chosen from the catalogue
// when the suite runs rather than written into it, so that no later day finds
// the series retired and refused.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "state/dbseries.hpp"

namespace kelvra::testing {

// The newest row of `list` (newest first) that comes from the product's
// mirror (the bed serves one; a series of a distribution's own archive is
// that distribution's, not the bed's), can be installed and has not reached
// its end of life at `now`, passing over `besides` (the series the node is on
// already); none once the list holds no such row.
inline std::optional<state::DBSeriesSpec> mirroredDBSeries(const std::vector<state::DBSeriesSpec>& list,
                                                           base::Time now, std::string_view besides = "") {
  for (const state::DBSeriesSpec& s : list)
    if (s.Installable && !s.AptSuite.empty() && s.ID != besides &&
        state::DBSeriesSupport(now.UTC(), s) != "end-of-life")
      return s;
  return std::nullopt;
}

// The same from the product's catalogue, now.
inline std::optional<state::DBSeriesSpec> mirroredDBSeries(std::string_view besides = "") {
  return mirroredDBSeries(state::DBSeriesList(), base::Time::Now(), besides);
}

}  // namespace kelvra::testing
