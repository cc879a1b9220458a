// Run records kept one JSON file each in a directory (<id>.json), listed
// newest first by their StartedAt, and restore points kept one directory
// each (<id>/snapshot.json), listed newest first by their CreatedAt: the
// application engine's and the WordPress safe updates'. Unreadable files
// and directories are passed over; a missing directory lists none.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "appengine/ids.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"

namespace kelvra::appengine {

template <class Run>
base::Result<std::vector<Run>> appListRunFiles(const std::string& dir, const std::function<bool(const Run&)>& keep,
                                               int limit) {
  std::vector<Run> out;
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (base::ErrnoOf(entries.error()) == ENOENT) return out;
    return base::Fail(entries.error());
  }
  for (const base::DirEntry& e : *entries) {
    if (e.dir || !e.name.ends_with(".json")) continue;
    auto text = base::ReadFile(dir + "/" + e.name);
    if (!text) continue;
    Run run;
    if (!base::UnmarshalJSON(*text, run)) continue;
    if (keep(run)) out.push_back(std::move(run));
  }
  std::stable_sort(out.begin(), out.end(), [](const Run& a, const Run& b) { return a.StartedAt.After(b.StartedAt); });
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(limit);
  return out;
}

// Removes the run files of `newestFirst` after the first `kept` whose ids
// `safe` takes; never fails.
template <class Run>
void appPruneRunFiles(const std::string& dir, const std::vector<Run>& newestFirst, size_t kept,
                      bool (*safe)(std::string_view)) {
  for (size_t i = kept; i < newestFirst.size(); i++)
    if (safe(newestFirst[i].ID)) (void)::unlink((dir + "/" + newestFirst[i].ID + ".json").c_str());
}

// The restore point of <root>/<id>/snapshot.json; "<id> is unreadable: ..."
// when it does not decode.
template <class Snapshot>
base::Result<Snapshot> appReadRestorePoint(const std::string& root, std::string_view id) {
  auto text = base::ReadFile(root + "/" + std::string(id) + "/snapshot.json");
  if (!text) return base::Fail(text.error());
  Snapshot s;
  if (auto r = base::UnmarshalJSON(*text, s); !r)
    return base::Fail(base::Errorf("%s is unreadable: %v", id, r.error()));
  return s;
}

// The restore points below root that `load` reads and `keep` takes, newest
// first.
template <class Snapshot>
base::Result<std::vector<Snapshot>> appListRestorePoints(
    const std::string& root, const std::function<base::Result<Snapshot>(std::string_view id)>& load,
    const std::function<bool(const Snapshot&)>& keep) {
  auto names = restorePointDirs(root);
  if (!names) return base::Fail(names.error());
  std::vector<Snapshot> out;
  for (const std::string& name : *names) {
    auto s = load(name);
    if (s && keep(*s)) out.push_back(std::move(*s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Snapshot& a, const Snapshot& b) { return a.CreatedAt.After(b.CreatedAt); });
  return out;
}

}  // namespace kelvra::appengine
