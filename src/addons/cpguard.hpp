// The cPGuard login-failure watcher's log (/opt/cpguard/logs/cpglfd.log) as
// log viewer entries, for the node's security log.
#pragma once

#include <string_view>
#include <utility>

#include "logtail/entry.hpp"

namespace kelvra::addons {

// One line as an entry with the field "source" = "cpguard-lfd"; false only
// for a blank line. A leading "2006-01-02 15:04:05" (local zone) dates it,
// a "DEBUG:", "WARN:", "WARNING:" or "ERROR:" prefix sets its level (else
// "info"), a ban, block or jail trigger is raised to "warning", and the text
// is "cpguard-lfd: " and the message. The path is not used.
std::pair<logtail::LogEntry, bool> parseCPGuardLFDLine(std::string_view path, std::string_view line);

}  // namespace kelvra::addons
