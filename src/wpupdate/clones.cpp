/*
 * Keeps each clone record as an indented JSON file named after its id. Load and remove derive that
 * id from the target through wpCloneID, and save does so when the record has none; all three check
 * it with wpSafeID before building a path. Listing walks the directory and filters on the fields
 * inside the files. RecordPush and Drift work in memory only, so a caller must follow RecordPush
 * with SaveWPClone for the push to last.
 */
#include "wpupdate/clones.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"

namespace kelvra::wpupdate {

std::string clonesRoot() { return paths::VarLib() + "/wp/clones"; }

// "  STAGING.shop.test/blog " becomes "staging.shop.test/blog" and then the slug
// "staging.shop.test_blog", so case and padding never lead to a second record.
std::string wpCloneID(std::string_view target) {
  return WPSiteSlug(base::ascii::ToLower(base::ascii::TrimSpace(target)));
}

base::Error SaveWPClone(WPClone& clone) {
  // An ID already set is kept even if Target has changed since; lookups by target then find the
  // record only while ID equals wpCloneID(Target).
  if (clone.ID.empty()) clone.ID = wpCloneID(clone.Target);
  if (!wpSafeID(clone.ID)) return base::Errorf("%q is not a clone id", clone.ID);
  if (clone.Pushes.size() > kPushesKept) clone.Pushes.resize(kPushesKept);
  if (base::Error err = base::MkdirAll(clonesRoot(), 0750)) return err;
  // Encoded in full before the write, so a record that fails to encode leaves the stored file as
  // it was.
  auto text = base::TryMarshalJSON(base::RefOf(clone), {.indent = 2});
  if (!text) return text.error();
  *text += '\n';
  if (auto r = base::WriteFileAtomic(clonesRoot() + "/" + clone.ID + ".json", *text, 0640, {}); !r) return r.error();
  return {};
}

base::Result<std::optional<WPClone>> LoadWPCloneByTarget(std::string_view target) {
  const std::string id = wpCloneID(target);
  // Saving refuses such an id, so the answer is "none" rather than an error.
  if (!wpSafeID(id)) return std::optional<WPClone>();
  auto text = base::ReadFile(clonesRoot() + "/" + id + ".json");
  if (!text) {
    if (base::ErrnoOf(text.error()) == ENOENT) return std::optional<WPClone>();
    return base::Fail(text.error());
  }
  WPClone c;
  if (auto r = base::UnmarshalJSON(*text, c); !r) return base::Fail(base::Errorf("%s is unreadable: %v", id, r.error()));
  return std::optional<WPClone>(std::move(c));
}

base::Result<std::vector<WPClone>> ListWPClones(std::string_view source, std::string_view account) {
  std::vector<WPClone> out;
  auto entries = base::ReadDir(clonesRoot());
  if (!entries) {
    if (base::ErrnoOf(entries.error()) == ENOENT) return out;
    return base::Fail(entries.error());
  }
  // Only the argument is lowered. c.Source is compared as stored, so it must be saved in lower
  // case to be found.
  const std::string src = base::ascii::ToLower(base::ascii::TrimSpace(source));
  const std::string_view acc = base::ascii::TrimSpace(account);
  for (const base::DirEntry& e : *entries) {
    if (e.dir || !e.name.ends_with(".json")) continue;
    auto text = base::ReadFile(clonesRoot() + "/" + e.name);
    WPClone c;
    if (!text || !base::UnmarshalJSON(*text, c)) continue;
    if ((!src.empty() && c.Source != src) || (!acc.empty() && c.Account != acc)) continue;
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const WPClone& a, const WPClone& b) { return a.CreatedAt.After(b.CreatedAt); });
  return out;
}

base::Result<bool> RemoveWPClone(std::string_view target) {
  const std::string id = wpCloneID(target);
  if (!wpSafeID(id)) return false;
  const std::string path = clonesRoot() + "/" + id + ".json";
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::PathError("remove", path, errno));
}

void RecordPush(WPClone& clone, WPPushRecord push, const std::optional<std::map<std::string, std::string>>& baseline,
                base::Time at) {
  clone.Pushes.insert(clone.Pushes.begin(), std::move(push));
  if (clone.Pushes.size() > kPushesKept) clone.Pushes.resize(kPushesKept);
  // An absent baseline keeps the old one; a present but empty map replaces it, after which Drift
  // reports nothing.
  if (!baseline) return;
  clone.Baseline = *baseline;
  clone.BaselineAt = at;
  clone.BaselineReason = "push";
}

std::vector<std::string> Drift(const WPClone* clone, const std::map<std::string, std::string>& current) {
  if (!clone || clone->Baseline.empty()) return {};
  std::set<std::string> changed;
  for (const auto& [table, sum] : current) {
    auto it = clone->Baseline.find(table);
    // Two empty sums are equal, yet prove nothing about the table, so an empty current sum counts
    // as changed.
    if (it == clone->Baseline.end() || it->second != sum || sum.empty()) changed.insert(table);
  }
  for (const auto& [table, sum] : clone->Baseline)
    if (!current.contains(table)) changed.insert(table);
  return {changed.begin(), changed.end()};
}

}  // namespace kelvra::wpupdate
