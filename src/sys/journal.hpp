// Reading the systemd journal as plain message lines through journalctl.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace kelvra::sys {

// The longest journal line read; reading stops at a longer one.
inline constexpr size_t kJournalLineMax = 1 << 20;

// The lines journalctl printed (a trailing "\r" dropped), up to the first
// one longer than kJournalLineMax; when it fails, the lines read before the
// error come back beside it ("journalctl: <run error>").
struct JournalLines {
  std::vector<std::string> lines;
  base::Error err;
};
JournalLines ReadJournal(std::vector<std::string> args);

// The window a count over the journal covers: one hour for a blank text,
// else the duration the trimmed text reads as ("1h", "10m", "90s"); nothing
// when it does not read or is not positive.
std::optional<base::Duration> JournalWindow(std::string_view text);

}  // namespace kelvra::sys
