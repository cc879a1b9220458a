/*
 * Turns one log line into a LogEntry by peeling it from the front: date and time, severity word,
 * then the remaining text.
 */
#include "addons/cpguard.hpp"

#include <array>

#include "base/ascii.hpp"
#include "firewall/fail2ban.hpp"

namespace kelvra::addons {

std::pair<logtail::LogEntry, bool> parseCPGuardLFDLine(std::string_view, std::string_view line) {
  std::string_view rest = base::ascii::TrimSpace(line);
  if (rest.empty()) return {{}, false};
  logtail::LogEntry e{.Level = "info", .Fields = {{"source", "cpguard-lfd"}}};
  // When the first 19 characters do not parse as a date and time, nothing is cut off and At stays
  // unset.
  if (rest.size() >= 19)
    if (auto t = firewall::localDateTime(rest.substr(0, 19))) {
      e.At = t->UTC();
      rest = base::ascii::TrimSpace(rest.substr(19));
    }
  struct Prefix {
    std::string_view word, level;
  };
  static constexpr std::array kPrefixes = {Prefix{"DEBUG:", "debug"}, Prefix{"WARN:", "warning"},
                                           Prefix{"WARNING:", "warning"}, Prefix{"ERROR:", "error"}};
  for (const Prefix& p : kPrefixes)
    if (rest.starts_with(p.word)) {
      e.Level = std::string(p.level);
      rest = base::ascii::TrimSpace(rest.substr(p.word.size()));
      break;
    }
  const std::string lower = base::ascii::ToLower(rest);
  const bool ban = lower.find("ban") != std::string::npos || lower.find("block") != std::string::npos ||
                   lower.find("jail") != std::string::npos;
  // Only the two lower levels are raised: "DEBUG: IP blocked" becomes a warning with the text
  // "cpguard-lfd: IP blocked", while an error stays an error.
  if (ban && (e.Level == "info" || e.Level == "debug")) e.Level = "warning";
  e.Text = "cpguard-lfd: " + std::string(rest);
  return {std::move(e), true};
}

}  // namespace kelvra::addons
