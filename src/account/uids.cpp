/*
 * Picks uids for new accounts and keeps the record of those handed out in a text file. The usual
 * path is loadGivenUIDs, then nextUID to choose, then recordGivenUID to store the choice; nextUID
 * itself reserves nothing. Each write replaces the whole file from the map in memory, so a map
 * loaded before somebody else's write would drop that entry. keepGivenUIDs joins two such records
 * after a restore.
 */
#include "account/uids.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"

namespace kelvra::account {

GivenUIDs parseGivenUIDs(std::string_view text) {
  GivenUIDs out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t gap = line.find(' ');
    // Drops "1003" (no space), " 1002 c" (the space comes first) and "1003 " (no name after it).
    if (gap == std::string_view::npos || gap == 0 || gap + 1 >= line.size()) continue;
    int64_t uid = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + gap, uid);
    // The number must fill everything up to the space, so "10x b" is refused. A value too large
    // for int64_t sets `ec`, and "-4 d" parses but fails the sign check.
    if (ec != std::errc() || end != line.data() + gap || uid <= 0) continue;
    // The name is all that follows the first space, and of two lines for one uid the later wins.
    out.byUID.insert_or_assign(uid, std::string(line.substr(gap + 1)));
  }
  return out;
}

std::string formatGivenUIDs(const GivenUIDs& given) {
  std::string out;
  for (const auto& [uid, name] : given.byUID) out += std::to_string(uid) + " " + name + "\n";
  return out;
}

GivenUIDs seedGivenUIDs(std::string_view passwd, const UIDRange& range) {
  GivenUIDs out;
  for (auto& [uid, name] : passwdUsersByUID(passwd))
    if (range.Holds(uid)) out.byUID.emplace(uid, std::move(name));
  return out;
}

namespace {

// The file's count; nothing when there is no file.
base::Result<std::optional<GivenUIDs>> readGivenUIDs(const std::string& file) {
  auto text = base::ReadFile(file);
  // An empty file still counts as present: it gives an engaged optional without entries, so
  // loadGivenUIDs does not seed it again.
  if (text) return std::optional<GivenUIDs>(parseGivenUIDs(*text));
  if (base::Is(text.error(), base::ErrNotExist())) return std::optional<GivenUIDs>();
  return base::Fail(base::Errorf("the uids given to accounts so far: %w", text.error()));
}

}  // namespace

base::Result<GivenUIDs> currentGivenUIDs() {
  auto read = readGivenUIDs(paths::At(kGivenUIDsFile));
  if (!read) return base::Fail(read.error());
  return read->value_or(GivenUIDs{});
}

base::Result<GivenUIDs> loadGivenUIDs(const UIDRange& range) {
  const std::string file = paths::At(kGivenUIDsFile);
  auto read = readGivenUIDs(file);
  if (!read) return base::Fail(read.error());
  if (*read) return std::move(**read);
  auto passwd = base::ReadFile(paths::At("/etc/passwd"));
  if (!passwd) return base::Fail(base::Errorf("the uids given to accounts so far, from the users: %w", passwd.error()));
  GivenUIDs seeded = seedGivenUIDs(*passwd, range);
  // Stored at once, so that a user who leaves /etc/passwd later stays counted.
  if (auto w = base::WriteFileAtomic(file, formatGivenUIDs(seeded), 0600, {.dir_mode = 0755}); !w)
    return base::Fail(w.error());
  return seeded;
}

base::Result<int64_t> nextUID(const GivenUIDs& given, std::string_view passwd, const UIDRange& range,
                              const std::function<bool(int64_t)>& unfit) {
  // With the range 1000 to 1010, uid 1001 given and users at 1000 and 1003, the mark starts at
  // 1001, the loop below lifts it to 1003, and 1004 is returned. Starting at Min - 1 lets Min
  // itself be the first choice.
  int64_t mark = std::max(given.High(), range.Min - 1);
  const std::map<int64_t, std::string> users = passwdUsersByUID(passwd);
  // The map is sorted, so the walk can stop at the first user beyond the range; a user at 65534
  // does not use up the range.
  for (auto it = users.upper_bound(mark); it != users.end() && range.Holds(it->first); ++it) mark = it->first;
  // An empty `unfit` objects to nothing. Once a higher uid is recorded, the ones passed over here
  // lie below the mark and are not tried again.
  for (int64_t uid = mark + 1; uid <= range.Max; uid++)
    if (!users.contains(uid) && !(unfit && unfit(uid))) return uid;
  return base::Fail(opreg::Fail(
      "limit_reached", "account",
      base::Sprintf("no uid is left for a new account: every uid from %d to %d (UID_MIN and UID_MAX of "
                    "/etc/login.defs) up to %d has been given, and a uid is never given twice — widen the range",
                    range.Min, range.Max, mark)));
}

base::Error recordGivenUID(GivenUIDs& given, int64_t uid, const std::string& user) {
  given.byUID.insert_or_assign(uid, user);
  if (auto w = base::WriteFileAtomic(paths::At(kGivenUIDsFile), formatGivenUIDs(given), 0600, {.dir_mode = 0755}); !w)
    return base::Errorf("the uid given to %s is not recorded: %w", user, w.error());
  return nullptr;
}

base::Error keepGivenUIDs(const GivenUIDs& before) {
  const std::string file = paths::At(kGivenUIDsFile);
  GivenUIDs kept = before;
  auto restored = readGivenUIDs(file);
  // emplace leaves an existing key alone: with 1006 as "gone" in `before` and "other" in the file,
  // "gone" stays.
  if (restored && *restored)
    for (auto& [uid, name] : (*restored)->byUID) kept.byUID.emplace(uid, std::move(name));
  // Neither a count before nor one restored: it is made when first needed.
  if (restored && !*restored && before.byUID.empty()) return nullptr;
  if (auto w = base::WriteFileAtomic(file, formatGivenUIDs(kept), 0600, {.dir_mode = 0755}); !w)
    return base::Errorf("the uids given to accounts so far are not kept over the restore: %w", w.error());
  return nullptr;
}

}  // namespace kelvra::account
