// Zones in the life of websites and mail domains: a website's zone created
// from the template (or its records written into a parent zone held here),
// bound, delegated and removed again; a domain's mail records kept in
// whichever zone holds it; the NS set and SOA primary of local zones kept
// in line with the nameserver set; the records of subdomain sites.
//
// Called by the website, alias, mail, address and reconcile subsystems, all
// under the node write lock. On a DNS secondary, zones of the local
// PowerDNS are left alone without a message.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.hpp"
#include "base/error.hpp"
#include "dns/api.hpp"
#include "dns/model.hpp"
#include "opreg/ctx.hpp"
#include "state/dns.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::zone {

// The domain's own set, else the first set up its account chain (8 accounts
// at most), else the node's.
std::vector<std::string> nameserverSet(const state::Domain& d, const account::AccountTable& accounts,
                                       const state::DNSState& st);

// Creates the domain's zone from the template (extra sets merged over it) on
// the backend; the nameservers it is served from.
base::Result<std::vector<std::string>> createZone(const opreg::Ctx& ctx, const state::NodeState& node,
                                                  const state::DNSState& st, dns::Provider& p,
                                                  const state::Domain& d, const account::AccountTable& accounts,
                                                  const std::vector<dns::RRSet>& extra, bool takeover, bool sign);

// Whether `zone` is held by an account other than `account` (a website, an
// alias or a zone binding of that name); also true when the records cannot be
// read. No record of one account is ever written into another account's zone.
bool zoneOfAnotherAccount(std::string_view zone, std::string_view account);

// Serves the website's name here: its records in a parent zone held here
// (unless that zone is another account's: then nothing, with a warning),
// or a zone of its own, bound, signed when the node asks for it, and
// delegated. Sets the record's DNS to "local" (saved with `save`). Never
// fails: each problem is a warning naming the command that finishes the job.
void autoCreateZoneFor(opreg::Ctx& ctx, const state::NodeState& node, state::Domain& site,
                       const account::AccountTable& accounts, bool save);

// Records that `zone` lives on the backend; a save failure is a warning.
void bindZone(const opreg::Ctx& ctx, dns::Provider& p, const state::DNSZone* existing, std::string_view zone,
              std::string_view account, std::string_view credential);
std::string resolvedCredential(std::string_view zone);

// Deletes the name's zone with its binding and delegation, or the name's
// records from a parent zone held here. Never fails: problems are warnings.
void removeLocalZone(opreg::Ctx& ctx, const state::NodeState& node, const std::string& name);

using RRSetFilter = std::function<bool(const dns::RRSet&)>;
// Writes (mail here) or withdraws (mail elsewhere) the domain's mail records
// in the zone holding it; with a filter, only those mail sets are written.
base::Error applyMailZoneRecords(const opreg::Ctx& ctx, const state::NodeState& node, const state::Domain& d,
                                 const RRSetFilter& filter = nullptr);
// The zone served here that holds the name, or "".
std::string holdingZoneFor(const opreg::Ctx* ctx, const state::NodeState& node, const state::DNSState& st,
                           std::string_view name);
// Brings a local zone's apex NS and SOA primary in line with the domain's
// nameserver set.
base::Error applyZoneStructure(const dns::pdnsClient& client, const state::NodeState& node,
                               const state::DNSState& st, const state::Domain& d,
                               const account::AccountTable& accounts);
// Same contents, counted, ignoring case and the disabled flags.
bool sameRecords(const std::vector<dns::Record>& a, const std::vector<dns::Record>& b);

// ---- subdomain sites -----------------------------------------------------------------

std::vector<dns::RRSet> subdomainRRsets(const state::NodeState& node, const account::AccountTable& accounts,
                                        const state::DNSState& st, const state::Domain& d);
base::Error addSubdomainRecords(const opreg::Ctx& ctx, const state::NodeState& node, const state::DNSState& st,
                                dns::Provider& p, const state::Domain& d, std::string_view parent);
base::Error removeSubdomainRecords(const opreg::Ctx& ctx, dns::Provider& p, std::string_view site,
                                   std::string_view parent);

}  // namespace kelvra::zone
