// The database tuning addon (Releem) as the database server sees it: the
// include of its recommendation directory in /etc/my.cnf.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "state/node.hpp"

namespace kelvra::addons {

// With the "releem" addon on the node: /etc/mysql/releem.conf.d (0755) and
// /etc/my.cnf (0644, written only when it changes) including it. Without it:
// /etc/my.cnf removed when it carries our generated header. Whether the
// file changed is not reported.
base::Error reconcileReleem(const state::NodeState& node);

}  // namespace kelvra::addons

namespace kelvra::addons {

// The tuning agent's version: the last version after "Releem-agent version
// is" in the last 200 journal lines of releem-agent.service, else in
// /var/log/releem-install.log; empty when neither has one.
std::string releemVersion();
// The last version after that phrase in a text; empty without one.
std::string releemVersionIn(std::string_view text);

}  // namespace kelvra::addons
