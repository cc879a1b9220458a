#include "wpupdate/snapshot.hpp"

#include <algorithm>
#include <cerrno>

#include "appengine/ids.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"

namespace kelvra::wpupdate {

std::string snapshotsRoot() { return paths::VarLib() + "/wp/snapshots"; }

bool wpSafeID(std::string_view id) { return appengine::appSafeFileID(id); }

base::Result<WPSnapshot> LoadWPSnapshot(std::string_view id) {
  if (!wpSafeID(id)) return base::Fail(base::Errorf("%q is not a snapshot id", id));
  auto text = base::ReadFile(snapshotsRoot() + "/" + std::string(id) + "/snapshot.json");
  if (!text) return base::Fail(text.error());
  WPSnapshot s;
  if (auto r = base::UnmarshalJSON(*text, s); !r) return base::Fail(base::Errorf("%s is unreadable: %v", id, r.error()));
  return s;
}

base::Result<std::vector<WPSnapshot>> ListWPSnapshots(std::string_view site) {
  auto names = appengine::restorePointDirs(snapshotsRoot());
  if (!names) return base::Fail(names.error());
  std::vector<WPSnapshot> out;
  for (const std::string& name : *names) {
    auto s = LoadWPSnapshot(name);
    if (s && (site.empty() || s->Site == site)) out.push_back(std::move(*s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const WPSnapshot& a, const WPSnapshot& b) { return a.CreatedAt.After(b.CreatedAt); });
  return out;
}

}  // namespace kelvra::wpupdate
