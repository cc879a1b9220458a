/*
 * Keeps the records of managed installations, their restore points and their runs as indented JSON
 * under the state directory, together with the lock files that keep changes apart. The registry is
 * one file: appRegistryUpdate holds its lock from load to save, and the save replaces the file
 * atomically. Restore points and runs have a file each, written in place. Longer work on one
 * installation or one directory uses separate locks, which are handed to the caller. Lookups by
 * typed ID go through Resolve, which tolerates differences in case.
 */
#include "apps/records.hpp"

#include "appengine/runs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <type_traits>
#include <cerrno>

#include "appengine/ids.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/json_file.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"

namespace kelvra::apps {

namespace {

// Returns a view into the caller's text, so the result is valid only as long as that text is.
std::string_view trimSlashes(std::string_view s) {
  s = base::ascii::TrimSpace(s);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The registry as the file holds it: an entry may be null.
struct AppRegistryFile {
  std::string Note;
  // The optional lets a null entry parse instead of failing the whole file; LoadAppRegistry then
  // leaves such entries out.
  std::map<std::string, std::optional<AppRecord>> Apps;
};
KV_RECORD(AppRegistryFile, KV_FIELD(Note, R"(json:"_note")"), KV_FIELD(Apps, R"(json:"apps,omitempty")"));

// Callers build the whole text before opening the target, so a value that cannot be marshalled
// leaves the existing file untouched.
base::Result<std::string> indented(base::Ref value) {
  auto text = base::TryMarshalJSON(value, {.indent = 2});
  if (!text) return text;
  *text += '\n';
  return text;
}

// Writes a record file in place with mode 0640.
base::Error writeInPlace(const std::string& path, const std::string& text) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the write
  // cannot land in the link's target.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return base::PathError("open", path, errno);
  base::Error err;
  std::string_view left = text;
  while (!left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::PathError("write", path, errno);
      break;
    }
    // A write may take fewer bytes than offered; the loop goes on with the rest.
    left.remove_prefix(static_cast<size_t>(n));
  }
  // The mode given to open counts only for a new file and is reduced by the umask. Setting it
  // again gives an existing file 0640 too.
  if (!err && ::fchmod(fd, 0640) != 0) err = base::PathError("chmod", path, errno);
  // The descriptor is closed on failure as well, but the first error is the one reported.
  if (::close(fd) != 0 && !err) err = base::PathError("close", path, errno);
  return err;
}

}  // namespace

// The application's own update counts as one and each component with an update adds one: an
// outdated application with two outdated plugins among five gives 3. Without a card the count is
// 0.
int64_t UpdateCount(const std::optional<AppCard>& card) {
  if (!card) return 0;
  int64_t n = card->Update.empty() ? 0 : 1;
  n += std::count_if(card->Components.begin(), card->Components.end(),
                     [](const AppComponent& c) { return !c.Update.empty(); });
  return n;
}

// Works on a copy, so the default "security" is filled in for the caller without being written to
// the record. The other fields of a stored policy pass through unchanged.
AppPolicy EffectivePolicy(const AppRecord* rec) {
  if (!rec || !rec->Policy) return {.Updates = "security"};
  AppPolicy p = *rec->Policy;
  if (p.Updates.empty()) p.Updates = "security";
  return p;
}

std::string WindowSpec(const state::AppUpdatesConfig& cfg) { return cfg.Window.empty() ? "05:00-07:00" : cfg.Window; }

// Slug and domain are lowered but the path keeps its case: " PhpBB ", "Example.COM" and "/Forum/"
// give "phpbb:example.com/Forum". An empty path adds no slash.
std::string AppInstanceID(std::string_view slug, std::string_view domain, std::string_view path) {
  std::string id = base::ascii::ToLower(base::ascii::TrimSpace(slug)) + ":" +
                   base::ascii::ToLower(base::ascii::TrimSpace(domain));
  if (std::string_view p = trimSlashes(path); !p.empty()) id += "/" + std::string(p);
  return id;
}

// Splits at the first colon, and the second half still carries the path: "phpbb:example.com/forum"
// gives "phpbb" and "example.com/forum". Both halves are empty when the colon is missing or has
// nothing on one side.
std::pair<std::string, std::string> SplitAppInstanceID(std::string_view id) {
  const std::string s = base::ascii::ToLower(base::ascii::TrimSpace(id));
  const size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == s.size()) return {};
  return {s.substr(0, colon), s.substr(colon + 1)};
}

std::string AppInstanceSlug(std::string_view id) { return appengine::appFileSlug(id, "app"); }

bool appSafeID(std::string_view id) { return appengine::appSafeFileID(id); }

// ---- the registry ----

std::string appRegistryPath() { return paths::VarLib() + "/apps/registry.json"; }
std::string appSnapshotsRoot() { return paths::VarLib() + "/apps/snapshots"; }
std::string appRunsRoot() { return paths::VarLib() + "/apps/runs"; }

// Fills in only a missing ID, from the map key; an ID that differs from its key is kept.
AppRegistry& AppRegistry::Normalise() {
  for (auto& [id, rec] : Apps)
    if (rec.ID.empty()) rec.ID = id;
  return *this;
}

// Tries the text as typed, then lowered, then a scan that ignores case. The scan is needed because
// keys may hold capitals in their path: "phpbb:example.com/forum" still finds
// "phpbb:example.com/Forum".
std::string AppRegistry::Resolve(std::string_view typed) const {
  const std::string exact(base::ascii::TrimSpace(typed));
  if (Apps.contains(exact)) return exact;
  const std::string lower = base::ascii::ToLower(exact);
  if (Apps.contains(lower)) return lower;
  std::string found;
  for (const auto& [id, rec] : Apps) {
    if (!base::ascii::EqualFold(id, exact)) continue;
    // Two keys that differ only in case are ambiguous, so neither is chosen.
    if (!found.empty()) return "";
    found = id;
  }
  return found;
}

// The pointer leads into the map, so it stays valid while other entries come and go, but not after
// this one is detached.
AppRecord* AppRegistry::Get(std::string_view id) {
  auto it = Apps.find(Resolve(id));
  if (it == Apps.end()) return nullptr;
  if (it->second.ID.empty()) it->second.ID = it->first;
  return &it->second;
}

// Attaching a known ID again refreshes only the account and URL, so its label, policy and attach
// time survive. The match is exact, unlike Get, since paths that differ in case are different IDs.
std::pair<AppRecord*, bool> AppRegistry::Attach(AppRecord rec, base::Time now) {
  if (auto it = Apps.find(rec.ID); it != Apps.end()) {
    it->second.Account = std::move(rec.Account);
    it->second.URL = std::move(rec.URL);
    if (it->second.ID.empty()) it->second.ID = it->first;
    return {&it->second, false};
  }
  if (rec.AttachedAt.IsZero()) rec.AttachedAt = now;
  if (rec.Label.empty()) rec.Label = "production";
  // Copied first because the record holding it is moved into the map in the next statement.
  std::string id = rec.ID;
  auto [it, added] = Apps.emplace(std::move(id), std::move(rec));
  return {&it->second, added};
}

bool AppRegistry::Detach(std::string_view id) {
  auto it = Apps.find(Resolve(id));
  if (it == Apps.end()) return false;
  Apps.erase(it);
  return true;
}

namespace {

// The records of the account and application (either filter empty for
// all), copied or moved out of the registry's map, in ID order.
template <class Apps>
std::vector<AppRecord> listOf(Apps& apps, std::string_view account, std::string_view slug) {
  const std::string_view acc = base::ascii::TrimSpace(account);
  const std::string app = base::ascii::ToLower(base::ascii::TrimSpace(slug));
  std::vector<AppRecord> out;
  for (auto& [id, rec] : apps) {
    // The account must match exactly, while the slug filter is lowered before it is compared.
    if ((!acc.empty() && rec.Account != acc) || (!app.empty() && rec.App != app)) continue;
    if constexpr (std::is_const_v<Apps>) out.push_back(rec);
    else out.push_back(std::move(rec));
    if (out.back().ID.empty()) out.back().ID = id;
  }
  // The map's order is already the IDs' unless a record's own ID differs
  // from its key.
  auto byID = [](const AppRecord& a, const AppRecord& b) { return a.ID < b.ID; };
  if (!std::is_sorted(out.begin(), out.end(), byID)) std::stable_sort(out.begin(), out.end(), byID);
  return out;
}

}  // namespace

std::vector<AppRecord> AppRegistry::List(std::string_view account, std::string_view slug) const& {
  return listOf(Apps, account, slug);
}

// Chosen for a registry that is about to expire. Apps is not const here, so listOf moves the
// records out instead of copying them, and the registry's entries are not to be read afterwards.
std::vector<AppRecord> AppRegistry::List(std::string_view account, std::string_view slug) && {
  return listOf(Apps, account, slug);
}

// Takes no lock itself; appRegistryUpdate holds it around the call. The atomic replacement lets
// readers that load without the lock, such as appRefuseWhileChanging, see either the old file or
// the new one whole.
base::Error AppRegistry::Save() {
  Normalise();
  Note = std::string(kAppRegistryNote);
  const std::string path = appRegistryPath();
  if (base::Error err = base::MkdirAll(base::DirOf(path), 0750)) return err;
  auto text = indented(base::RefOf(*this));
  if (!text) return text.error();
  if (auto r = base::WriteFileAtomic(path, *text, 0640); !r) return r.error();
  return {};
}

base::Result<AppRegistry> LoadAppRegistry() {
  const std::string path = appRegistryPath();
  AppRegistry reg;
  AppRegistryFile file;
  auto found = base::ReadJSONFile(path, file,
                                  "repair it or remove it deliberately — removing it detaches every managed "
                                  "application on this node");
  // An unreadable file is an error while a missing one is an empty registry. Were the two treated
  // alike, the next save would overwrite a damaged file with almost nothing.
  if (!found) return base::Fail(found.error());
  if (!*found) return reg;
  reg.Note = std::move(file.Note);
  // The source map is already in key order, so the end is the right hint for each insertion.
  for (auto& [id, rec] : file.Apps)
    if (rec) reg.Apps.emplace_hint(reg.Apps.end(), id, std::move(*rec));
  reg.Normalise();
  return reg;
}

// The callback answers true to save, false to leave the file as it is, or an error to abandon the
// change. Loading happens after the lock is taken, so the callback sees what the previous holder
// saved.
base::Error appRegistryUpdate(const std::function<base::Result<bool>(AppRegistry&)>& fn) {
  const std::string dir = base::DirOf(appRegistryPath());
  if (base::Error err = base::MkdirAll(dir, 0750)) return err;
  auto lock = base::FileLock::Acquire(dir + "/registry.lock");
  if (!lock) return lock.error();
  auto reg = LoadAppRegistry();
  if (!reg) return reg.error();
  auto changed = fn(*reg);
  if (!changed) return changed.error();
  if (!*changed) return {};
  return reg->Save();
}

// ---- one installation's changes ----

namespace {

// The installation's lock file, its directory made first.
base::Result<std::string> installationLockPath(std::string_view id) {
  const std::string dir = paths::VarLib() + "/apps/locks";
  if (base::Error err = base::MkdirAll(dir, 0750)) return base::Fail(err);
  // Both the locking and the probing function take the name from here; they must agree on it, or a
  // running change would go unnoticed.
  return dir + "/" + AppInstanceSlug(base::ascii::TrimSpace(id)) + ".lock";
}

}  // namespace

base::Result<base::FileLock> appLockInstallation(std::string_view id) {
  auto path = installationLockPath(id);
  if (!path) return base::Fail(path.error());
  return base::FileLock::Acquire(*path);
}

// A given domain replaces the account filter, and with both empty every installation is checked.
// The first one whose lock is held ends the search with a conflict.
base::Error appRefuseWhileChanging(std::string_view account, std::string_view domain, std::string_view doing) {
  auto reg = LoadAppRegistry();
  if (!reg) return reg.error();
  // A site's installations whoever the records name; the account's on all of hers.
  for (const AppRecord& rec : reg->List(domain.empty() ? account : std::string_view(), "")) {
    if (!domain.empty() && !base::ascii::EqualFold(rec.Domain, domain)) continue;
    auto path = installationLockPath(rec.ID);
    if (!path) return path.error();
    auto free = base::FileLock::Try(*path);
    if (!free) return free.error();
    if (!*free)
      return opreg::Fail("conflict", "",
                         base::Sprintf("an install, update or restore of %s is running; %s once it is done", rec.ID,
                                       doing));
  }
  return {};
}

// Keyed by directory instead of installation ID; the "dir-" prefix sets these files apart from the
// installation locks in the same folder.
base::Result<base::FileLock> appLockInstallDir(std::string_view dir) {
  const std::string locks = paths::VarLib() + "/apps/locks";
  if (base::Error err = base::MkdirAll(locks, 0750)) return base::Fail(err);
  return base::FileLock::Acquire(locks + "/dir-" + AppInstanceSlug(dir) + ".lock");
}

// ---- restore points ----

base::Error SaveAppSnapshot(const AppSnapshot& s) {
  auto text = indented(base::RefOf(s));
  if (!text) return text.error();
  // No directory is made here, so the restore point's Root must already exist.
  return writeInPlace(s.Root + "/snapshot.json", *text);
}

base::Result<AppSnapshot> LoadAppSnapshot(std::string_view id) {
  // The id is checked before it is used to locate anything on disk.
  if (!appSafeID(id)) return base::Fail(base::Errorf("%q is not a restore point id", id));
  return appengine::appReadRestorePoint<AppSnapshot>(appSnapshotsRoot(), id);
}

base::Result<std::vector<AppSnapshot>> ListAppSnapshots(std::string_view instance) {
  return appengine::appListRestorePoints<AppSnapshot>(appSnapshotsRoot(), LoadAppSnapshot, [&](const AppSnapshot& s) {
    return instance.empty() || s.Instance == instance;
  });
}

// ---- runs ----

namespace {
constexpr size_t kRunsKept = 20;
}  // namespace

base::Error SaveAppRun(const AppRun& run) {
  const std::string dir = appRunsRoot();
  if (base::Error err = base::MkdirAll(dir, 0750)) return err;
  auto text = indented(base::RefOf(run));
  if (!text) return text.error();
  // The ID becomes part of the file name, so it has to pass the check before the path is built.
  if (!appSafeID(run.ID)) return base::Errorf("%q is not a run id", run.ID);
  if (base::Error err = writeInPlace(dir + "/" + run.ID + ".json", *text)) return err;
  // Runs after the write so that the new run is counted too. Pruning returns nothing, so it cannot
  // turn a saved run into an error.
  pruneAppRuns(run.Instance);
  return {};
}

base::Result<std::vector<AppRun>> ListAppRuns(std::string_view instance, int limit) {
  return appengine::appListRunFiles<AppRun>(
      appRunsRoot(), [&](const AppRun& r) { return instance.empty() || r.Instance == instance; }, limit);
}

// When the runs cannot be listed, nothing is removed.
void pruneAppRuns(std::string_view instance) {
  if (auto runs = ListAppRuns(instance, 0)) appengine::appPruneRunFiles(appRunsRoot(), *runs, kRunsKept, appSafeID);
}

}  // namespace kelvra::apps
