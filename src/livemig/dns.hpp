// The DNS pass of a live migration: one zone read as the source's
// nameservers publish it (a zone transfer, or an enumeration of likely names
// where every server refuses one) and, when asked, its record sets written
// into this node's copy of the zone through the zone's backend, as the body
// of a "dns" step; and the check of a fresh reading against what this node
// serves and what a resolver sees.
//
// The pass never creates a zone, and never writes the source's apex NS or
// SOA: those stay this node's own. Records are written as the source serves
// them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "dns/model.hpp"
#include "dns/query.hpp"
#include "imports/check.hpp"
#include "livemig/step.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::livemig {

// One reading of a zone; held in memory only.
struct liveZonePull {
  std::string Zone;    // lower case, no trailing dot
  std::string Server;  // as it was addressed
  std::string Method;  // "axfr" or "scan"
  bool Complete = false;
  std::vector<dns::RRSet> RRsets;
  std::vector<std::string> DKIM;
};

struct liveDNSJob {
  std::string Zone;
  std::string Server;  // empty: the servers the zone is delegated to
  std::string Pass;
  bool NoAXFR = false;
  bool Apply = false;
  bool DryRun = false;  // wins over Apply
};

// Nil when the zone may be taken into a migration into `account`: the
// name (or the nearest held name above it) is hers on this node, or, unless
// `held`, nobody holds it yet (a domain she will add). What a source or an
// operator names is a claim: another account's name is refused (conflict on
// "zone": "<zone> belongs to <other>, not to <account>"), and with `held` so
// is one nobody holds ("<zone> is no domain of <account> on this node"), as
// is every name while the node's records cannot be read.
base::Error zoneOfMigration(std::string_view zone, std::string_view account, bool held);

base::Result<liveZonePull> pullSourceZone(const opreg::Ctx& ctx, const liveDNSJob& job);
// The distinct DKIM owner names (lower case, no trailing dot) among the
// records, shortest first, then in byte order.
std::vector<std::string> dkimSelectorsIn(const std::vector<dns::DNSRR>& rrs, std::string_view zone);
base::Error syncDNS(stepLog& log, LiveMigration& m, const state::Account& account, liveCredentials& creds,
                    LiveStepResult& result, const liveDNSJob& job);
// The number of record sets written: into a zone of the account's only,
// and none of a name inside it that another account holds (left out with a
// warning).
base::Result<int64_t> applyPulledZone(const opreg::Ctx& ctx, const state::Account& account, const liveZonePull& pull);
// Never fails: every problem is a row. No resolver: no resolver row.
std::vector<imports::ImportCheck> verifyZoneCompleteness(const opreg::Ctx& ctx, std::string_view zone,
                                                         std::string_view resolver, const liveZonePull* pull);
// The list, or its first `limit` entries and "and %d more".
std::vector<std::string> truncateList(const std::vector<std::string>& list, size_t limit);

}  // namespace kelvra::livemig
