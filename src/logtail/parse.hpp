// The log viewer's line parsers: web-server access lines, error lines of
// nginx, Apache 2.4 and LiteSpeed, and PHP error-log lines, plus the PHP
// series of a log file's name and the level of a task log line.
//
// A parser accepts every line with a non-blank character; what it cannot
// read stays at its default (no time, the default level, no field). `Text`
// is the line as read, and times are read by hand (English month and day
// names, no locale) and stored in UTC; a time without a zone reads as UTC.
// Each GlanceX gives what ParseX would of a line without building the entry
// (for Files::Glance).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "logtail/entry.hpp"

namespace kelvra::logtail {

// Common and combined access-log lines: "client", "request", "method",
// "path" and "status"; the level follows the status (5xx error, 4xx warning).
std::pair<LogEntry, bool> ParseAccess(std::string_view path, std::string_view line);
LineGlance GlanceAccess(std::string_view path, std::string_view line);
// nginx, Apache 2.4 and LiteSpeed error lines: the level of the first
// bracketed group naming one (default "error") and its "module".
std::pair<LogEntry, bool> ParseWebError(std::string_view path, std::string_view line);
LineGlance GlanceWebError(std::string_view path, std::string_view line);
// PHP error-log lines: the level from the message's "PHP ..." prefix, its
// "kind", and the "php" series named by the file.
std::pair<LogEntry, bool> ParsePHP(std::string_view path, std::string_view line);
LineGlance GlancePHP(std::string_view path, std::string_view line);
// "83" for ".../php-83.error.log"; empty for a name not beginning "php-".
std::string phpSeriesOf(std::string_view path);
// "warning" for "warning" or "warn" in any case (untrimmed), else "info".
Level ParseTaskLevel(std::string_view level);

}  // namespace kelvra::logtail
