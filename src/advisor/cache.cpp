/*
 * Keeps the advisor's measurements and its snoozes in two JSON files, which share one atomic
 * writer. Loading reports no error: whatever goes wrong yields an empty value, so a caller cannot
 * tell a missing file from a damaged one. Setting or clearing a snooze loads the whole list,
 * changes it in memory and hands it to SaveAdvisorSnoozes, which also drops what has expired.
 * Nothing locks that sequence, so of two overlapping edits the later save wins.
 */
#include "advisor/cache.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"

namespace kelvra::advisor {

namespace {

// Two-space JSON and a line feed, mode 0600, through a temporary file of
// this writer's own (O_EXCL), flushed, then renamed.
base::Error writeJSONFile(const std::string& path, base::Ref value) {
  if (auto r = base::WriteFileAtomic(path, base::MarshalJSON(value, {.indent = 2}) + "\n", 0600); !r)
    return r.error();
  return nullptr;
}

}  // namespace

std::string AdvisorDir() { return paths::VarLib() + "/advisor"; }
std::string AdvisorCachePath() { return AdvisorDir() + "/cache.json"; }
std::string AdvisorSnoozePath() { return AdvisorDir() + "/snooze.json"; }

AdvisorCache LoadAdvisorCache() {
  auto text = base::ReadFile(AdvisorCachePath());
  if (!text) return {};
  AdvisorCache cache;
  // A file that fails part-way is dropped whole, never used half-read.
  if (!base::UnmarshalJSON(*text, cache)) return {};
  return cache;
}

base::Error SaveAdvisorCache(const AdvisorCache& cache) {
  std::string dir = AdvisorDir();
  if (base::Error err = base::MkdirAll(dir, 0750)) return err;
  // MkdirAll does not correct the mode of a directory that exists, and the umask can narrow that
  // of a new one, so the mode is set explicitly.
  if (::chmod(dir.c_str(), 0750) != 0) return base::PathError("chmod", dir, errno);
  return writeJSONFile(AdvisorCachePath(), base::RefOf(cache));
}

bool AdvisorSnooze::Active(base::Time now) const { return now.Before(Until); }

std::pair<AdvisorSnooze, bool> AdvisorSnoozes::Find(std::string_view check, std::string_view subject,
                                                    base::Time now) const {
  for (const AdvisorSnooze& s : Snoozes)
    if (s.Check == check && s.Subject == subject && s.Active(now)) return {s, true};
  return {AdvisorSnooze{}, false};
}

std::vector<AdvisorSnooze> LoadAdvisorSnoozes() {
  auto text = base::ReadFile(AdvisorSnoozePath());
  if (!text) return {};
  AdvisorSnoozes file;
  if (!base::UnmarshalJSON(*text, file)) return {};
  // A member is not moved implicitly on return, so without the move the list would be copied.
  return std::move(file.Snoozes);
}

base::Error SaveAdvisorSnoozes(std::vector<AdvisorSnooze> list, base::Time now) {
  std::erase_if(list, [&](const AdvisorSnooze& s) { return !s.Active(now); });
  std::stable_sort(list.begin(), list.end(), [](const AdvisorSnooze& a, const AdvisorSnooze& b) {
    return a.Check != b.Check ? a.Check < b.Check : a.Subject < b.Subject;
  });
  if (base::Error err = base::MkdirAll(AdvisorDir(), 0750)) return err;
  AdvisorSnoozes file{.Snoozes = std::move(list)};
  return writeJSONFile(AdvisorSnoozePath(), base::RefOf(file));
}

base::Error SetAdvisorSnooze(const AdvisorSnooze& snooze, base::Time now) {
  if (snooze.Check.empty() || snooze.Subject.empty()) return base::New("a snooze needs a check and a subject");
  if (!snooze.Until.After(now)) return base::New("a snooze that has already expired puts nothing away");
  // Exactly 90 days, or 2160 hours, is still accepted.
  if (snooze.Until.Sub(now) > base::Duration(kMaxSnoozeDays * 24 * base::Duration::Hour))
    return base::Errorf("the longest a finding may be put away is %d days", kMaxSnoozeDays);
  std::vector<AdvisorSnooze> list = LoadAdvisorSnoozes();
  // Removing the pair before adding it keeps the list at one snooze per check and subject.
  std::erase_if(list, [&](const AdvisorSnooze& s) { return s.Check == snooze.Check && s.Subject == snooze.Subject; });
  list.push_back(snooze);
  return SaveAdvisorSnoozes(std::move(list), now);
}

base::Error ClearAdvisorSnooze(std::string_view check, std::string_view subject, base::Time now) {
  std::vector<AdvisorSnooze> list = LoadAdvisorSnoozes();
  // An empty subject matches the whole check: with a/x, a/y and b/x stored, clearing "a" and ""
  // leaves b/x.
  std::erase_if(list, [&](const AdvisorSnooze& s) { return s.Check == check && (subject.empty() || s.Subject == subject); });
  return SaveAdvisorSnoozes(std::move(list), now);
}

}  // namespace kelvra::advisor
