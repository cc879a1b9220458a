// MTA-STS: the policy hosts (mta-sts.<domain>) the web servers serve beside
// the websites, and the policies they serve.
//
// This version keeps no policies yet: the reconcile does nothing and no host
// is served.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::mailsec {

// One policy host.
struct mtaStsSite {
  std::string Domain;                  // the website
  std::string Host;                    // mta-sts.<domain>
  std::string Root;                    // /var/lib/kelvra/mta-sts/<domain>, holding .well-known/mta-sts.txt
  std::string CertDir;                 // /etc/kelvra/ssl/<domain>
  bool SSL = false;                    // the site has TLS and its certificate covers the host
  std::vector<std::string> Listen;     // nginx listen values, port 80
  std::vector<std::string> ListenSSL;  // nginx listen values, port 443
  std::string Addr80;                  // Apache VirtualHost addresses
  std::string Addr443;
};
KV_RECORD(mtaStsSite, KV_FIELD(Domain, ""), KV_FIELD(Host, ""), KV_FIELD(Root, ""), KV_FIELD(CertDir, ""),
          KV_FIELD(SSL, ""), KV_FIELD(Listen, ""), KV_FIELD(ListenSSL, ""), KV_FIELD(Addr80, ""),
          KV_FIELD(Addr443, ""));

// The policy hosts to serve, sorted by host.
std::vector<mtaStsSite> mtaStsSites(const state::NodeState& node, const std::vector<state::Domain>& websites,
                                    const std::map<std::string, state::Account>& accounts);

// Keeps each mail domain's policy id and file current; removes unwanted ones.
base::Error reconcileMTASTS(opreg::Ctx& ctx, const state::NodeState& node, const std::vector<state::Domain>& websites);

}  // namespace kelvra::mailsec
