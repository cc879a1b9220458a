// The plan of a live migration and its proof: the plan proposed from what
// discovery found (which trees go where under the account's home, which
// database fills which, the mailboxes, the zones and the host names to
// compare), the dry run that puts every item through its real transfer step
// in report-only mode, the guards the passes use, and the advice texts shown
// around the cutover.
//
// The dry run moves and changes no data on either server; it runs its
// probes one after another and never fails as a whole. Nothing here locks:
// the caller stores what it returns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "livemig/credentials.hpp"
#include "livemig/db.hpp"
#include "livemig/dns.hpp"
#include "livemig/files.hpp"
#include "livemig/record.hpp"
#include "livemig/step.hpp"
#include "state/account.hpp"

namespace kelvra::livemig {

// What every proposed tree and every tree named only by the operator leaves
// behind.
const std::vector<std::string>& defaultPlanExcludes();

// The plan's trees, databases, mailboxes and zones together.
int64_t planItemCount(const LivePlan& plan);

// A fresh, unapproved plan from the discovery (null: an empty plan) and the
// credentials (null: no source address).
LivePlan proposePlan(const state::Account& account, const LiveDiscovery* discovery, const liveCredentials* creds);
// domains/<domain>/public_html, or migrated/<last element of the path>
// ("site" for the root).
std::string destForSite(const LiveSite& site);
// The source name without its panel prefix, in database-name characters,
// under the account's prefix, at most 64 bytes.
std::string destForDatabase(const state::Account& account, std::string_view source);

// The transfer jobs of plan entries: the plan's bandwidth ceiling and file
// concurrency, the entry's own flags. `dest` is the tree's destination
// already checked by liveDest; `final` lets a deletion or a freeze through.
liveFilesJob planFilesJob(const LivePlan& plan, const LivePlanFiles& tree, std::string dest, std::string_view pass,
                          bool del, base::Duration timeout, bool dryRun);
liveDBJob planDBJob(const LivePlanDB& db, std::string_view pass, bool freeze, base::Duration timeout, bool dryRun);
liveDNSJob planDNSJob(const LivePlanZone& zone, std::string_view pass, bool dryRun);

// The dry-run report of the plan; its probes log into `log`.
LiveDryRun runDryRun(stepLog& log, LiveMigration& m, const state::Account& account, liveCredentials& creds,
                     const LivePlan& plan);
// "<service> <name>: <detail>" for every FAIL item, in item order.
std::vector<std::string> dryRunBlocked(const LiveDryRun* report);
// The TTL advice for the plan's host names (null: the account's domains).
std::string ttlAdviceFor(const LivePlan* plan);
// What to do with the old server once the migration is finished.
std::vector<std::string> decommissionAdvice(const LiveMigration& m, const LivePlan* plan);

// The record's plan, or no_plan when there is none or it moves nothing.
base::Result<LivePlan> requirePlan(const LiveMigration& m);
// requirePlan, then not_approved while nobody has approved its report.
base::Result<LivePlan> requireApproved(const LiveMigration& m);

}  // namespace kelvra::livemig
