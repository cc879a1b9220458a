// The assembly of the advisory rows, in their fixed order.
#include "advisor/advisory.hpp"

#include "advisor/cache.hpp"
#include "advisor/hooks.hpp"
#include "advisor/rows.hpp"

namespace kelvra::advisor {

// Built on the first call and shared from then on, so a hook set through this reference is seen by
// later advisoryChecks calls. Until someone fills it, a slot is empty and advisoryChecks puts a
// placeholder row in its place.
AdvisorHooks& advisorHooks() {
  static AdvisorHooks hooks;
  return hooks;
}

std::vector<NodeCheck> advisoryChecks(const state::NodeState& node) {
  const AdvisorHooks& hooks = advisorHooks();
  const AdvisorCache cache = LoadAdvisorCache();
  // Taken once, so the rows that receive it judge the cached measurements against the same moment.
  const base::Time now = base::Time::Now();
  std::vector<NodeCheck> rows;
  rows.push_back(checkOpenPorts(node));
  rows.push_back(checkOpcache(cache.Opcache, now));
  rows.push_back(checkBlocklist(cache.RBL, now));
  rows.push_back(checkRuntimeEOL(cache.EOL, now));
  rows.push_back(checkDBSeries(node, now));
  rows.push_back(checkSSHExposure(cache.SSH, now));
  rows.push_back(checkMailExposure(node, cache.Mail, now));
  if (hooks.replicationRow) {
    rows.push_back(hooks.replicationRow(cache.Replication));
  } else {
    // The placeholder keeps the row's position, so the fixed rows number nine with or without the
    // hooks.
    NodeCheck row = advisoryRow("dns replication");
    row.addDetail({notMeasuredYet()});
    rows.push_back(std::move(row));
  }
  if (hooks.phpRequirements) {
    rows.push_back(hooks.phpRequirements());
  } else {
    NodeCheck row = advisoryRow("php requirements");
    row.addDetail({checkFailed("this build carries no PHP runtimes")});
    rows.push_back(std::move(row));
  }
  // These two add a varying number of rows and therefore come last.
  for (NodeCheck& row : checkAppUpdates(cache.Apps)) rows.push_back(std::move(row));
  for (NodeCheck& row : checkAppVulnerabilities(cache.Apps)) rows.push_back(std::move(row));
  return rows;
}

}  // namespace kelvra::advisor
