// The fail2ban texts of the node firewall: the jail file rendered from the
// watch model, and the ban action that puts a banned source into the
// firewall's own temporary deny sets with a comment naming the jail, so the
// firewall's list of temporary entries is the one answer to who is blocked.
//
// The renderers are pure; panelUnitInstalled looks at the machine and is
// replaceable for tests (set it before any work starts).
#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/model.hpp"
#include "logtail/entry.hpp"

namespace kelvra::firewall {

inline constexpr std::string_view kBanAction = "kelvra-nft";
inline constexpr std::string_view kJailPrefix = "fail2ban:";

// /etc/fail2ban/jail.d/kelvra.local
std::string RenderJails(const Watch& watch);
// "_SYSTEMD_UNIT=ssh.service + SYSLOG_IDENTIFIER=x"; ".service" is added to a
// unit name without a dot.
std::string journalMatch(const std::vector<std::string>& units, const std::vector<std::string>& identifiers);
// /etc/fail2ban/action.d/kelvra-nft.conf
std::string RenderBanAction();
// The jail of a "fail2ban:<jail>" comment; empty for any other comment.
std::string JailOf(std::string_view comment);

// One line of /var/log/fail2ban.log as a log viewer entry (source
// "fail2ban"); false only for a blank line. A line in fail2ban's own format
// gets its time (local zone), level, logger and message; a ban, unban or
// restored ban is raised to at least "warning". The path is not used.
std::pair<logtail::LogEntry, bool> parseFail2banLine(std::string_view path, std::string_view line);
// "2006-01-02 15:04:05" read in the local time zone; nothing when it does not read.
std::optional<base::Time> localDateTime(std::string_view text);

// Whether kelvra-panel.service is installed in /etc/systemd/system,
// /lib/systemd/system or /usr/lib/systemd/system.
extern std::function<bool()> panelUnitInstalled;

}  // namespace kelvra::firewall
