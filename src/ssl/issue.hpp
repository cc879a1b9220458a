// Issuing a website's certificate.
//
// Runs under the node write lock, in the operation's thread.
#pragma once

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::ssl {

// Obtains and installs the website's certificate: with Wildcard the name
// and "*.<name>" over DNS-01, otherwise the name, its aliases and the mail
// host names that point here. On success the files are in
// /etc/kelvra/ssl/<name>/, the record has SSL on and CertSource "acme", is
// saved, the node is converged again and the services holding certificates
// are reloaded. Changes the record passed in.
//
// Until issuance is built into this program it fails and changes nothing.
base::Error sslIssueOpts(opreg::Ctx& ctx, state::NodeState& node, state::Domain& site, bool staging,
                         bool skipPropagation);

}  // namespace kelvra::ssl
