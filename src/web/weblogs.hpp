// The web servers' logs of every site, in /var/log/kelvra/domains as
// <domain>.<server>.<kind>.log (and the rotated <...>.log.N[.gz]). A log may
// hold what a visitor put in a query string (a password-reset key), so it is
// the site's account's to read and nobody else's: the directory is root's
// with mode 0711 (no account lists it), and every log keeps its owner (the
// server that writes it) with the group of the site's account and mode
// 0640. A log of a site the node no longer has is left to root's group.
// The current logs are made so before the server opens them, so it appends
// to a file that was never readable by others; logrotate's `create 0640`
// keeps owner and group for the file that follows a rotation.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::web {

inline constexpr const char* kSiteLogDir = "/var/log/kelvra/domains";

// The site (one of `domains`) whose log the entry `name` of the log
// directory is, or "" when it is none of theirs.
std::string siteOfLog(const std::string& name, const std::vector<state::Domain>& domains);

// Makes the directory and the logs the node's web server writes for
// `domains`, and puts every log in the directory to its site's account.
// An account whose unix user cannot be found leaves its logs to root.
base::Error reconcileWebLogs(const state::NodeState& node, const std::vector<state::Domain>& domains);

}  // namespace kelvra::web
