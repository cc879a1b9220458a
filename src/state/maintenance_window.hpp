// A daily time window "HH:MM-HH:MM", which may run past midnight: the OS
// maintenance window, and the window of every other timer that borrows its
// grammar (the disk-usage sweep, node and application updates). Values only;
// any thread may use them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace kelvra::state {

struct MaintenanceWindow {
  int Start = 0;     // minutes after midnight, 0..1439
  int End = 0;       // the same; smaller than Start past midnight, never equal
  std::string Spec;  // "HH:MM-HH:MM", zero-padded

  // Whether the moment's time of day (in its own zone) lies inside: the start
  // minute is inside, the end minute is not; seconds are ignored.
  bool Contains(const base::Time& moment) const;
  // Length in minutes, 1..1439.
  int Minutes() const;
};

// Refuses with "invalid window %q, expected HH:MM-HH:MM", "invalid window %q:
// %w" around a clock error, or "invalid window %q: start and end are the
// same time"; %q is the text as given.
base::Result<MaintenanceWindow> ParseMaintenanceWindow(std::string_view text);
// Minutes after midnight of one "HH:MM" piece (trimmed).
base::Result<int> parseClock(std::string_view piece);

}  // namespace kelvra::state
