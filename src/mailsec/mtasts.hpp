// MTA-STS: each mail domain's policy file and id, and the policy hosts
// (mta-sts.<domain>) the web servers serve beside the websites.
//
// The MX hosts, the certificate test, the site's listen addresses and the
// zone publication belong to subsystems built on this one; they reach the
// policies through mailSecHooks(), set at start-up.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "mailsec/policy.hpp"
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

// The listen values of a domain's site without the default-server mark.
struct SiteListen {
  std::vector<std::string> Listen, ListenSSL;
  std::string Addr80, Addr443;
};

// Accepts a record set by its name; nullptr accepts every mail set.
using RecordSetFilter = std::function<bool(std::string_view name)>;

struct MailSecHooks {
  // The shared web applications are served; unset: they are enabled.
  std::function<bool(const state::NodeState&)> webappsServed;
  // The MX host names the domain publishes; unset: the node's host name.
  std::function<std::vector<std::string>(const state::NodeState&, const state::Domain&)> mxHosts;
  // The leaf certificate of <certDir>/fullchain.pem is valid for the host.
  std::function<bool(const std::string& certDir, const std::string& host)> coversHost;
  std::function<SiteListen(const state::NodeState&, const std::map<std::string, state::Account>&,
                           const state::Domain&, const std::vector<state::Domain>&)>
      listen;
  // Publishes the domain's mail record sets in the zone holding it (those
  // the filter accepts when one is given); unset: no zone here, nothing done.
  std::function<base::Error(const opreg::Ctx&, const state::NodeState&, const state::Domain&, const RecordSetFilter&)>
      applyMailZoneRecords;
};
MailSecHooks& mailSecHooks();

// The policy of the domain: its normalised mode, its MX hosts through
// SortedMX, one week.
Policy mtaStsPolicyFor(const state::NodeState& node, const state::Domain& d);
// The MTA-STS record sets: names beginning "_mta-sts." or "mta-sts.", case ignored.
bool mtaStsRecordSet(std::string_view name);
// The domain's mail records in its zone (through the hook); no hook, no zone.
base::Error applyMailZoneRecords(const opreg::Ctx& ctx, const state::NodeState& node, const state::Domain& d,
                                 const RecordSetFilter& filter = nullptr);
// The certificate test through the hook; false without one.
bool certificateCovers(const std::string& certDir, const std::string& host);

// The policy hosts to serve at `now` (published or retiring), sorted by host.
std::vector<mtaStsSite> mtaStsSites(const state::NodeState& node, const std::vector<state::Domain>& websites,
                                    const std::map<std::string, state::Account>& accounts,
                                    base::Time now = base::Time::Now());

// Keeps each published domain's policy id and file current, saving a
// record whose id changed, writes a retiring domain's "mode: none" policy
// (its id left alone), and removes the policy directories not written.
base::Error reconcileMTASTS(opreg::Ctx& ctx, const state::NodeState& node, const std::vector<state::Domain>& websites);
// The same with the time of the id upkeep given.
base::Error reconcileMTASTSAt(opreg::Ctx& ctx, const state::NodeState& node,
                              const std::vector<state::Domain>& websites, base::Time now);

}  // namespace kelvra::mailsec
