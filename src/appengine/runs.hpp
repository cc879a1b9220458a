// Run records kept one JSON file each in a directory (<id>.json), listed
// newest first by their StartedAt: the application engine's runs and the
// WordPress safe-update runs. Unreadable files and directories are passed
// over; a missing directory lists none.
#pragma once

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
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

}  // namespace kelvra::appengine
