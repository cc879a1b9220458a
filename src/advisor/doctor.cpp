#include "advisor/doctor.hpp"

namespace kelvra::advisor {

namespace {

int rank(const std::string& severity) {
  if (severity == "crit") return 2;
  if (severity == "warn") return 1;
  return 0;
}

// What the panel shows beside a row: its id, category, advice and where to
// act, by the row's name. A row that set them keeps its own.
struct CatalogueEntry {
  const char* name;
  const char* id;
  const char* category;
  const char* advice;
  const char* actionLink;
};
constexpr CatalogueEntry kCatalogue[] = {
    {"userbackups", "node.config.user-backups", "config",
     "Customers take their own backups through a system unit. Re-render it with kelvctl reconcile.",
     "/nodes/{node}/config"},
};

void fromCatalogue(NodeCheck& row) {
  for (const CatalogueEntry& e : kCatalogue) {
    if (row.Name != e.name) continue;
    if (row.ID.empty()) row.ID = e.id;
    if (row.Category.empty()) row.Category = e.category;
    if (row.Advice.empty()) row.Advice = e.advice;
    if (row.ActionLink.empty()) row.ActionLink = e.actionLink;
  }
}

}  // namespace

DoctorHooks& doctorHooks() {
  static DoctorHooks hooks;
  return hooks;
}

std::string rowSeverity(const NodeCheck& row) {
  if (!row.Severity.empty()) return row.Severity;
  if (!row.OK) return "crit";
  return row.Warn ? "warn" : "ok";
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
  if (node && hooks.userBackups) rows.push_back(hooks.userBackups(*node));
  if (hooks.cacheMigration) rows.push_back(hooks.cacheMigration(node ? *node : state::NodeState{}));
  if (node && hooks.profile) rows.push_back(hooks.profile(*node));
  for (NodeCheck& row : rows) fromCatalogue(row);
  return healthOf(std::move(rows));
}

}  // namespace kelvra::advisor
