// The fail2ban texts of the node firewall: the jail file rendered from the
// watch model, and the ban action that puts a banned source into the
// firewall's own temporary deny sets with a comment naming the jail, so the
// firewall's list of temporary entries is the one answer to who is blocked.
//
// The renderers are pure; panelUnitInstalled looks at the machine and is
// replaceable for tests (set it before any work starts).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/model.hpp"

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

// Whether kelvra-panel.service is installed in /etc/systemd/system,
// /lib/systemd/system or /usr/lib/systemd/system.
extern std::function<bool()> panelUnitInstalled;

}  // namespace kelvra::firewall
