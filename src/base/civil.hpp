// Calendar times read by hand (log lines, headers): the instant of a date
// and clock time at a fixed zone offset.
#pragma once

#include <cstdint>
#include <optional>

#include "base/time.hpp"

namespace kelvra::base {

// The instant of a calendar time read at a fixed zone offset (seconds east of
// UTC), in UTC; nothing when a field is out of range (no normalisation: the
// 31st of a 30-day month is no date).
std::optional<Time> CivilUTC(int year, int month, int day, int hour, int min, int sec, int64_t nsec, int offset);

}  // namespace kelvra::base
