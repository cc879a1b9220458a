/*
 * Runs the filled slots in a fixed order, completes the gathered rows with enrich and lets
 * healthOf reduce them to one verdict. The node record is loaded three separate times, and a
 * failed load skips that stage's rows instead of failing the report. A row's position carries
 * meaning: those added before healthSet is taken decide health, later ones only the severity, so
 * rows must not be reordered in between.
 */
#include "advisor/doctor.hpp"

#include <algorithm>

#include "base/paths.hpp"
#include "state/domain.hpp"

namespace kelvra::advisor {

namespace {

// Any text other than "crit" and "warn" ranks with "ok" and cannot raise the report's severity.
int rank(const std::string& severity) {
  if (severity == "crit") return 2;
  if (severity == "warn") return 1;
  return 0;
}

// The rows a check gives, appended when its slot is filled.
class rowList {
 public:
  void add(NodeCheck row) { rows.push_back(std::move(row)); }
  void add(DoctorHooks::NodeRow slot, const state::NodeState& node) {
    // The null test here lets nodeDoctor pass NodeRow slots without checking them first.
    if (slot) add(slot(node));
  }
  void add(std::vector<NodeCheck> more) {
    for (NodeCheck& row : more) add(std::move(row));
  }
  std::vector<NodeCheck> rows;
};

}  // namespace

DoctorHooks& doctorHooks() {
  static DoctorHooks hooks;
  return hooks;
}

NodeHealth healthOf(std::vector<NodeCheck> rows, size_t healthSet) {
  NodeHealth h{.Healthy = true, .Severity = "ok"};
  for (size_t i = 0; i < rows.size(); i++) {
    NodeCheck& row = rows[i];
    row.Severity = rowSeverity(row);
    // With healthSet 1 and only the second of two rows failing, Healthy stays true while Severity
    // becomes "crit".
    if (i < healthSet && !row.OK) h.Healthy = false;
    if (rank(row.Severity) > rank(h.Severity)) h.Severity = row.Severity;
  }
  h.Checks = std::move(rows);
  return h;
}

base::Result<NodeHealth> nodeDoctor(opreg::Ctx&, const NodeDoctorParams&) {
  const DoctorHooks& hooks = doctorHooks();
  rowList out;
  if (hooks.host) out.add(hooks.host());
  if (hooks.net) {
    out.add(hooks.net("IPv4", "tcp4"));
    out.add(hooks.net("IPv6", "tcp6"));
  }

  if (auto node = state::LoadNode()) {
    // A failed listing counts as no domains, so the ips row is still made.
    std::vector<state::Domain> domains = state::ListDomains().value_or(std::vector<state::Domain>{});
    if (hooks.ips) out.add(hooks.ips(*node, domains));
    for (DoctorHooks::NodeRow slot : {hooks.maintenance, hooks.pendingUpdates, hooks.updates, hooks.backup,
                                      hooks.restoreTest, hooks.userBackups, hooks.isolation, hooks.ssh,
                                      hooks.firewall, hooks.cacheMigration})
      out.add(slot, *node);
    // Each role matched exactly.
    auto has = [&](std::string_view role) {
      return std::find(node->Roles.begin(), node->Roles.end(), role) != node->Roles.end();
    };
    if (has("dns")) out.add(hooks.dnsRole, *node);
    if (has("web")) out.add(hooks.webserver, *node);
    if (has("mail")) out.add(hooks.mail, *node);
    if (has("db")) {
      out.add(hooks.database, *node);
      if (hooks.dbUpgrade) {
        auto [row, shown] = hooks.dbUpgrade(*node);
        if (shown) out.add(std::move(row));
      }
    }
  }
  if (hooks.dnsZones) out.add(hooks.dnsZones());
  if (auto node = state::LoadNode(); node && node->Agent.Enabled) {
    if (hooks.agentCert) out.add(hooks.agentCert(paths::AgentDir()));
    if (hooks.agentUnit) out.add(hooks.agentUnit());
  }
  // Must stay between the last health row and the first closing row.
  const size_t healthSet = out.rows.size();

  // The closing rows and the advisor's, which never decide health, and the
  // host name the links name: none of them when the record could not be
  // read, since a node no record describes cannot be judged.
  std::string hostname;
  if (auto node = state::LoadNode()) {
    out.add(hooks.profile, *node);
    out.add(hooks.appendOnly, *node);
    if (hooks.advisory) out.add(hooks.advisory(*node));
    hostname = node->Hostname;
  }
  // Waits until the host name is known for the links. Rows are replaced in place, so healthSet
  // still marks the same ones.
  for (NodeCheck& row : out.rows) row = enrich(hostname, std::move(row));
  return healthOf(std::move(out.rows), healthSet);
}

}  // namespace kelvra::advisor
