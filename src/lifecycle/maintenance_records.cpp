/*
 * Loads and saves the last pass's record as YAML; both directions hand on the store's error,
 * except that a load turns a missing file into an empty record.
 */
#include "lifecycle/maintenance_records.hpp"

#include "base/paths.hpp"
#include "state/store.hpp"

namespace kelvra::lifecycle {

namespace {
std::string statusPath() { return paths::At("/var/lib/kelvra/maintenance.yaml"); }
}  // namespace

base::Result<MaintenanceStatus> LoadMaintenanceStatus() {
  MaintenanceStatus st;
  if (auto r = state::loadYAML(statusPath(), st); !r) {
    if (state::IsMissing(r.error())) return MaintenanceStatus{};
    return base::Fail(r.error());
  }
  return st;
}

base::Error MaintenanceStatus::Save() const {
  if (auto r = state::saveYAML(statusPath(), *this); !r) return r.error();
  return {};
}

}  // namespace kelvra::lifecycle
