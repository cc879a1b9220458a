// The filters of a log read: the query built from a caller's texts, and the
// moments and windows those texts may name.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "logtail/entry.hpp"

namespace kelvra::logtail {

// A moment, in UTC, from the first form that reads the whole text: RFC 3339
// with its zone; a date (midnight UTC); a date, one blank and hh:mm:ss
// (UTC); a duration back from now ("2h" and "-2h" alike, "1.5d"). The
// duration form's error when none reads.
base::Result<base::Time> parseMoment(std::string_view text);
// A signed window: days with a fraction ("-1.5d", "+3d"), else Go's
// duration syntax ("-1h30m").
base::Result<base::Duration> parseWindow(std::string_view text);

// The query of a read: lines (below 1: 300, at most 5000), the trimmed grep,
// a level in any spelling ParseLevel knows, and since/until moments, which
// may not be inverted. Failures are invalid_parameter on the field at fault.
base::Result<Query> logQuery(int64_t lines, std::string_view since, std::string_view until, std::string_view level,
                             std::string_view grep);

}  // namespace kelvra::logtail
