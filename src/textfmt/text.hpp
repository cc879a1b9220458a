// How sizes, durations, times and command output look in messages and views.
// Free functions without state; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace kelvra::textfmt {

// "1023 B", "1.0 KiB", "1.5 KiB", "1024.0 MiB", "1.0 GiB".
std::string humanBytes(int64_t n);
// "59s", "1m00s", "2m05s", "1h02m".
std::string humanDuration(double seconds);
// Whole seconds as days, hours, minutes and seconds, each only when not
// zero, run together: "1d2h", "45m", "1h30s"; "0s" for zero or less.
std::string Duration(int64_t seconds);
// How long ago a moment was: "never" for the zero time, "just now" under a
// minute, "%dm ago" under an hour, "%dh ago" under 48 hours, else "%dd ago"
// (whole units, rounded down).
std::string humanAge(const base::Time& t);
// The current time in UTC to the second: "2024-03-05T14:07:09Z".
std::string nowRFC3339();
// The text up to its first line feed.
std::string firstLine(std::string_view s);
// The first n lines of the trimmed text; "\n  (…)" marks that more followed.
std::string firstLines(std::string_view s, int n);
// The last n lines, trailing line feeds removed.
std::string lastLines(std::string_view s, int n);
// An error's first line, trimmed, cut to 240 bytes followed by "…".
std::string shortErr(const base::Error& err);
// The text when it holds at most n bytes, else its first n-1 bytes and "…"
// (a column of a table).
std::string clip(std::string_view s, size_t n);
// The non-empty texts joined with ", ", or the fallback when none is left.
std::string joinOr(const std::vector<std::string>& list, std::string_view fallback);
// "a, ,b," -> {"a", "b"}: split at commas, trimmed, empty pieces dropped.
std::vector<std::string> splitList(std::string_view s);
// The text without its ESC [ <digits and ;> <final byte> sequences.
std::string stripANSI(std::string_view s);
// The text safe to show on a terminal: every control character (C0, DEL
// and the C1 range written in UTF-8) as \xHH or \u00HH, so what an account
// wrote can neither move the cursor, retitle the window nor set a colour,
// and every byte that is not part of valid UTF-8 as \xHH, so none reaches
// the terminal raw. Line feeds and tabs stay as they are, and so does
// everything else; a text of valid UTF-8 without control characters comes
// back unchanged.
std::string escapeControls(std::string_view s);

// The text without its trailing line feeds.
std::string trimTrailingNewlines(std::string s);
// The text without white space at both ends.
std::string_view TrimSpace(std::string_view s);
// The items joined with `sep` (Go's strings.Join).
std::string Join(const std::vector<std::string>& list, std::string_view sep);
// The white-space separated fields of a line, as awk or Go's strings.Fields.
std::vector<std::string> fields(std::string_view line);

}  // namespace kelvra::textfmt
