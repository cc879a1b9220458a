#include "stats/store.hpp"

#include <algorithm>

#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "state/store.hpp"

namespace kelvra::stats {

std::string Collector::root() const { return Root.empty() ? paths::At(kStatsRoot) : Root; }

base::Result<std::vector<std::string>> Collector::domainDirs(std::string_view kind,
                                                             const std::vector<std::string>& domains) const {
  std::vector<std::string> out;
  if (!domains.empty()) {
    // A name that is no safe file name names no directory.
    for (const std::string& d : domains)
      if (state::CheckName("domain", d)) out.push_back(d);
  } else {
    auto entries = base::ReadDir(root() + "/" + std::string(kind));
    if (!entries) {
      if (base::Is(entries.error(), base::ErrNotExist())) return out;
      return base::Fail(entries.error());
    }
    for (const base::DirEntry& e : *entries)
      if (e.dir) out.push_back(e.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::vector<std::string>> Collector::dayFiles(std::string_view kind, std::string_view domain,
                                                           base::Time since, base::Time until) const {
  std::vector<std::string> days;
  auto entries = base::ReadDir(root() + "/" + std::string(kind) + "/" + std::string(domain));
  if (!entries) {
    if (base::Is(entries.error(), base::ErrNotExist())) return days;
    return base::Fail(entries.error());
  }
  const base::Time first = since.IsZero() ? base::Time{} : dayStart(since);
  for (const base::DirEntry& e : *entries) {
    std::string_view name = e.name;
    if (e.dir || !name.ends_with(".json")) continue;
    name.remove_suffix(5);
    const std::optional<base::Time> day = base::ParseDay(name);
    if (!day) continue;
    if (!since.IsZero() && day->Before(first)) continue;
    if (!until.IsZero() && day->After(until)) continue;
    days.emplace_back(name);
  }
  std::sort(days.begin(), days.end());
  return days;
}

base::Time dayStart(base::Time t) { return t.UTC().Truncate(base::Duration(24 * base::Duration::Hour)); }

}  // namespace kelvra::stats
