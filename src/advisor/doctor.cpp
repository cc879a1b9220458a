#include "advisor/doctor.hpp"

namespace kelvra::advisor {

namespace {

int rank(const std::string& severity) {
  if (severity == "crit") return 2;
  if (severity == "warn") return 1;
  return 0;
}

}  // namespace

DoctorHooks& doctorHooks() {
  static DoctorHooks hooks;
  return hooks;
}

NodeHealth healthOf(std::vector<NodeCheck> rows) {
  NodeHealth h{.Healthy = true, .Severity = "ok"};
  for (NodeCheck& row : rows) {
    row.Severity = rowSeverity(row);
    if (!row.OK) h.Healthy = false;
    if (rank(row.Severity) > rank(h.Severity)) h.Severity = row.Severity;
  }
  h.Checks = std::move(rows);
  return h;
}

base::Result<NodeHealth> nodeDoctor(opreg::Ctx&, const NodeDoctorParams&) {
  const DoctorHooks& hooks = doctorHooks();
  auto node = state::LoadNode();
  std::vector<NodeCheck> rows;
  if (node && hooks.backup) rows.push_back(hooks.backup(*node));
  if (node && hooks.restoreTest) rows.push_back(hooks.restoreTest(*node));
  if (node && hooks.userBackups) rows.push_back(hooks.userBackups(*node));
  if (hooks.cacheMigration) rows.push_back(hooks.cacheMigration(node ? *node : state::NodeState{}));
  if (node && hooks.profile) rows.push_back(hooks.profile(*node));
  if (node && hooks.appendOnly) rows.push_back(hooks.appendOnly(*node));
  // Every row completed from the catalogue; links name the node, or nobody
  // when its record could not be loaded.
  const std::string hostname = node ? node->Hostname : "";
  for (NodeCheck& row : rows) row = enrich(hostname, std::move(row));
  return healthOf(std::move(rows));
}

}  // namespace kelvra::advisor
