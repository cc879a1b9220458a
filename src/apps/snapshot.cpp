#include "apps/snapshot.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "wpupdate/snapshot.hpp"

namespace kelvra::apps {

std::string appSnapshotsRoot() { return paths::VarLib() + "/apps/snapshots"; }

bool appSafeID(std::string_view id) { return wpupdate::wpSafeID(id); }

base::Result<AppSnapshot> LoadAppSnapshot(std::string_view id) {
  if (!appSafeID(id)) return base::Fail(base::Errorf("%q is not a restore point id", id));
  auto text = base::ReadFile(appSnapshotsRoot() + "/" + std::string(id) + "/snapshot.json");
  if (!text) return base::Fail(text.error());
  AppSnapshot s;
  if (auto r = base::UnmarshalJSON(*text, s); !r) return base::Fail(base::Errorf("%s is unreadable: %v", id, r.error()));
  return s;
}

base::Result<std::vector<AppSnapshot>> ListAppSnapshots(std::string_view instance) {
  auto names = wpupdate::restorePointDirs(appSnapshotsRoot());
  if (!names) return base::Fail(names.error());
  std::vector<AppSnapshot> out;
  for (const std::string& name : *names) {
    auto s = LoadAppSnapshot(name);
    if (s && (instance.empty() || s->Instance == instance)) out.push_back(std::move(*s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const AppSnapshot& a, const AppSnapshot& b) { return a.CreatedAt.After(b.CreatedAt); });
  return out;
}

}  // namespace kelvra::apps
