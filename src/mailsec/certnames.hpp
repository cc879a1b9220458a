// The extra host names a website's certificate carries for the mail side of
// the site: its webmail, its mail host and its MTA-STS policy host.
#pragma once

#include <string>
#include <vector>

#include "base/time.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::mailsec {

// In this order: webmail.<name> when the node serves the shared web
// applications and the site's mail is local; mail.<name> on a mail node when
// the site's mail is local and its mail host is not off; mta-sts.<name> on a
// web node while its policy host is served (mtaStsServed at `now`).
std::vector<std::string> certExtraNames(const state::NodeState& node, const state::Domain& d,
                                        base::Time now = base::Time::Now());

}  // namespace kelvra::mailsec
