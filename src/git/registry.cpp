/*
 * Keeps the git registry as one JSON file and gives access to its records. Reading goes through
 * LoadGitRegistry; a change goes through UpdateGitRegistry, which fixes the order lock, load,
 * change, save in one place. In between, a GitRegistry is a plain value: three maps keyed by
 * GitRecordID, searched and edited through small shared templates.
 */
#include "git/registry.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/json_file.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"

namespace kelvra::git {

namespace {

// Save and LockGitRegistry both create this directory, and whichever runs first sets its mode, so
// they share the value.
constexpr mode_t kDirMode = 0750;

// A const map gives a pointer to const, which lets the const and non-const lookups share this. The
// pointer leads into the map and stays valid until that record is erased; later inserts do not
// move it.
template <class M>
auto* find(M& m, std::string_view account, std::string_view name) {
  auto it = m.find(GitRecordID(account, name));
  return it == m.end() ? nullptr : &it->second;
}

template <class M>
bool drop(M& m, std::string_view account, std::string_view name) {
  return m.erase(GitRecordID(account, name)) > 0;
}

template <class M>
int dropAll(M& m, std::string_view account) {
  // Compares the record's Account field, not the start of the key, so removing shop1 cannot catch
  // shop10.
  return static_cast<int>(std::erase_if(m, [&](const auto& kv) { return kv.second.Account == account; }));
}

// The account's records in ascending order of `by` (the map's own key order
// is "<account>/<name>", so one account's records already come sorted).
template <class R, class M>
std::vector<R> recordsOf(const M& m, std::string_view account) {
  std::vector<R> out;
  for (const auto& [id, rec] : m)
    if (rec.Account == account) out.push_back(rec);
  return out;
}

template <class Field>
std::vector<std::string> namesUsing(const std::map<std::string, GitRepo>& repos, std::string_view account,
                                    std::string_view label, Field field) {
  std::vector<std::string> out;
  for (const auto& [id, repo] : repos)
    if (repo.Account == account && repo.*field == label) out.push_back(repo.Name);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Nothing is escaped: a/b with c and a with b/c both give a/b/c. Unique ids therefore depend on
// accounts and names without a slash, which gitCheckName ensures for the repository names it
// passes.
std::string GitRecordID(std::string_view account, std::string_view name) {
  std::string id(account);
  id += '/';
  id += name;
  return id;
}

void GitDeploy::AddRelease(GitRelease rel) {
  Releases.insert(Releases.begin(), std::move(rel));
  // Keep 4 gives max(10, 8) = 10 and Keep 6 gives 12; a Keep of zero still leaves ten. The newest
  // release is at the front, so shortening the vector drops the oldest.
  const int64_t limit = std::max<int64_t>(10, 2 * Keep);
  if (static_cast<int64_t>(Releases.size()) > limit) Releases.resize(static_cast<size_t>(limit));
}

// The pointer lasts only until the next AddRelease, which shifts the vector.
GitRelease* GitDeploy::ReleaseByID(std::string_view id) {
  for (auto& r : Releases)
    if (r.ID == id) return &r;
  return nullptr;
}

bool GitRepo::IsProtected(std::string_view branch) const {
  return !branch.empty() && std::find(Protected.begin(), Protected.end(), branch) != Protected.end();
}

void GitRepo::SetProtected(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const auto& n : names) {
    std::string t(base::ascii::TrimSpace(n));
    // Tested after trimming, so " main" and "main" count as one. kept is still unsorted here,
    // hence the linear search.
    if (t.empty() || std::find(kept.begin(), kept.end(), t) != kept.end()) continue;
    kept.push_back(std::move(t));
  }
  std::sort(kept.begin(), kept.end());
  Protected = std::move(kept);
}

GitRepo* GitRegistry::Repo(std::string_view account, std::string_view name) { return find(Repos, account, name); }
GitKey* GitRegistry::Key(std::string_view account, std::string_view label) { return find(Keys, account, label); }
GitToken* GitRegistry::Token(std::string_view account, std::string_view label) {
  return find(Tokens, account, label);
}

const GitRepo* GitRegistry::Repo(std::string_view account, std::string_view name) const {
  return find(Repos, account, name);
}
const GitKey* GitRegistry::Key(std::string_view account, std::string_view label) const {
  return find(Keys, account, label);
}
const GitToken* GitRegistry::Token(std::string_view account, std::string_view label) const {
  return find(Tokens, account, label);
}

// The key comes from the record's own fields, and a record already under it is replaced whole,
// deployment history included. Changing Name through a pointer from Repo does not move the record
// to a new key.
void GitRegistry::Put(GitRepo repo) {
  std::string id = GitRecordID(repo.Account, repo.Name);
  Repos[std::move(id)] = std::move(repo);
}
void GitRegistry::PutKey(GitKey key) {
  std::string id = GitRecordID(key.Account, key.Label);
  Keys[std::move(id)] = std::move(key);
}
void GitRegistry::PutToken(GitToken token) {
  std::string id = GitRecordID(token.Account, token.Label);
  Tokens[std::move(id)] = std::move(token);
}

bool GitRegistry::Drop(std::string_view account, std::string_view name) { return drop(Repos, account, name); }
bool GitRegistry::DropKey(std::string_view account, std::string_view label) { return drop(Keys, account, label); }
bool GitRegistry::DropToken(std::string_view account, std::string_view label) {
  return drop(Tokens, account, label);
}

int GitRegistry::DropAccount(std::string_view account) {
  int n = dropAll(Repos, account);
  n += dropAll(Keys, account);
  n += dropAll(Tokens, account);
  return n;
}

std::vector<GitRepo> GitRegistry::ReposOf(std::string_view account) const {
  auto out = recordsOf<GitRepo>(Repos, account);
  std::sort(out.begin(), out.end(), [](const GitRepo& a, const GitRepo& b) { return a.Name < b.Name; });
  return out;
}
std::vector<GitKey> GitRegistry::KeysOf(std::string_view account) const {
  auto out = recordsOf<GitKey>(Keys, account);
  std::sort(out.begin(), out.end(), [](const GitKey& a, const GitKey& b) { return a.Label < b.Label; });
  return out;
}
std::vector<GitToken> GitRegistry::TokensOf(std::string_view account) const {
  auto out = recordsOf<GitToken>(Tokens, account);
  std::sort(out.begin(), out.end(), [](const GitToken& a, const GitToken& b) { return a.Label < b.Label; });
  return out;
}

std::vector<std::string> GitRegistry::UsesKey(std::string_view account, std::string_view label) const {
  return namesUsing(Repos, account, label, &GitRepo::Key);
}
std::vector<std::string> GitRegistry::UsesToken(std::string_view account, std::string_view label) const {
  return namesUsing(Repos, account, label, &GitRepo::Token);
}

base::Error GitRegistry::Save() {
  Normalise();
  Note = std::string(kGitRegistryNote);
  const std::string path = paths::At(kGitRegistryPath);
  if (auto err = base::MkdirAll(base::DirOf(path), kDirMode)) return err;
  std::string data = base::ToJSON(*this, {.indent = 2});
  data += '\n';
  if (auto r = base::WriteFileAtomic(path, data, 0640, {.sync = true, .dir_mode = kDirMode}); !r) return r.error();
  return nullptr;
}

base::Result<GitRegistry> LoadGitRegistry() {
  const std::string path = paths::At(kGitRegistryPath);
  GitRegistry reg;
  auto found = base::ReadJSONFile(path, reg,
                                  "repair it or remove it deliberately — removing it takes every repository on this "
                                  "node out of management");
  // Two different outcomes: an error means the file could not be read or decoded, while a false
  // value means there is no file yet, which is a valid empty registry.
  if (!found) return base::Fail(found.error());
  if (!*found) return reg;
  reg.Note.clear();
  // Normalise returns a reference, so without std::move the whole registry would be copied into
  // the result.
  return std::move(reg.Normalise());
}

// The lock has a file of its own because Save renames a new file over registry.json; a lock on the
// replaced file would no longer hold off the next writer. The directory is made first, as on a new
// node nothing may have created it.
base::Result<base::FileLock> LockGitRegistry() {
  const std::string path = paths::At(kGitRegistryLockPath);
  if (auto err = base::MkdirAll(base::DirOf(path), kDirMode)) return base::Fail(err);
  return base::FileLock::Acquire(path);
}

base::Error UpdateGitRegistry(const std::function<base::Result<bool>(GitRegistry&)>& change) {
  auto lock = LockGitRegistry();
  if (!lock) return lock.error();
  auto reg = LoadGitRegistry();
  if (!reg) return reg.error();
  auto changed = change(*reg);
  if (!changed) return changed.error();
  // Edits made by a change that answers false are discarded with the local copy.
  if (!*changed) return nullptr;
  return reg->Save();
}

std::string GitReleaseID(base::Time at, std::string_view commit) {
  const base::Time t = at.UTC();
  std::string id = base::Sprintf("%04d%02d%02dT%02d%02d%02dZ", t.Year(), t.Month(), t.Day(), t.Hour(), t.Minute(),
                                 t.Second());
  id += '-';
  // substr clamps, so a five-character commit gives five characters. The cast is needed because
  // tolower is undefined for a negative char.
  for (char c : commit.substr(0, 7)) id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

base::Error GitDropAccount(std::string_view account) {
  return UpdateGitRegistry([&](GitRegistry& reg) -> base::Result<bool> { return reg.DropAccount(account) > 0; });
}

}  // namespace kelvra::git
