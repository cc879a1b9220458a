/*
 * Works out what a customer's backups may do by laying settings over each other, and keeps the
 * per-account files of runs. ResolveUserBackupPolicy starts from a built-in floor chosen by
 * account type and applies the node, package and account layers in that order through mergeFrom,
 * which also notes the layer each value came from. Run files go through loadRuns and saveRuns,
 * which take the path as a result so that a refused account name comes back as the error.
 */
#include "userbackup/policy.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "state/store.hpp"

namespace kelvra::userbackup {

const std::vector<std::string>& knownDestTypes() {
  static const std::vector<std::string> kTypes = {"local", "s3", "ftp", "sftp", "dropbox", "gdrive"};
  return kTypes;
}

namespace {

// A null account gets the limits of an ordinary one; an admin leaves here with no limits set.
state::UserBackupPolicy floorFor(const state::Account* account) {
  const std::string type = account ? account->Type : "";
  state::UserBackupPolicy p{.Enabled = true, .Dests = knownDestTypes()};
  if (type == "admin") return p;
  if (type == "reseller") {
    p.MaxPerDay = 2, p.MaxKeep = 7, p.MaxDests = 6;
  } else {
    p.MaxPerDay = 1, p.MaxKeep = 3, p.MaxDests = 4;
  }
  return p;
}

}  // namespace

void mergeFrom(state::UserBackupPolicy& into, std::string_view layer, const state::UserBackupPolicy& over,
               UserBackupOrigin& origin) {
  // Zero or less means the layer is silent, so no layer can lift a limit by writing 0: over a
  // floor of 4, max_dests 0 leaves 4.
  auto limit = [&](int64_t& field, int64_t value, std::string& from) {
    if (value <= 0) return;
    field = value;
    from = std::string(layer);
  };
  if (over.Enabled.has_value()) {
    into.Enabled = over.Enabled;
    origin.Enabled = std::string(layer);
  }
  limit(into.MaxPerDay, over.MaxPerDay, origin.MaxPerDay);
  limit(into.MaxKeep, over.MaxKeep, origin.MaxKeep);
  limit(into.MaxDests, over.MaxDests, origin.MaxDests);
  // The list is replaced whole, not joined with the one below.
  if (!over.Dests.empty()) {
    into.Dests = over.Dests;
    origin.Dests = std::string(layer);
  }
}

state::UserBackupPolicy Merge(const state::UserBackupPolicy& base, const state::UserBackupPolicy& over) {
  state::UserBackupPolicy out = base;
  UserBackupOrigin ignored;
  mergeFrom(out, "", over, ignored);
  return out;
}

ResolvedPolicy ResolveUserBackupPolicy(const state::NodeState* node, const state::Account* account) {
  ResolvedPolicy r{.Policy = floorFor(account),
                   .Origin = {"builtin", "builtin", "builtin", "builtin", "builtin"}};
  if (node) mergeFrom(r.Policy, "node", node->UserBackups, r.Origin);
  if (account && account->BackupPackage) mergeFrom(r.Policy, "package", *account->BackupPackage, r.Origin);
  if (account && account->BackupPolicy) mergeFrom(r.Policy, "account", *account->BackupPolicy, r.Origin);
  // A keep count set by the node is capped at 14, one from the package or account is not: 30 from
  // the node becomes 14, 30 from the package stays.
  if ((r.Origin.MaxKeep == "builtin" || r.Origin.MaxKeep == "node") && r.Policy.MaxKeep > 14) r.Policy.MaxKeep = 14;
  return r;
}

bool IsEnabled(const state::UserBackupPolicy& p) { return !p.Enabled.has_value() || *p.Enabled; }

bool AllowsDest(const state::UserBackupPolicy& p, std::string_view type) {
  // An empty list allows the known types, not nothing.
  const std::vector<std::string>& list = p.Dests.empty() ? knownDestTypes() : p.Dests;
  return std::find(list.begin(), list.end(), type) != list.end();
}

base::Result<std::string> userBackupStatePath(std::string_view account) {
  // The name becomes part of a path, so it is checked first.
  if (auto ok = state::CheckName("account", account); !ok) return base::Fail(ok.error());
  return paths::VarLib() + "/userbackup/" + std::string(account) + ".yaml";
}

base::Result<std::string> userBackupRunPath(std::string_view account) {
  if (auto ok = state::CheckName("account", account); !ok) return base::Fail(ok.error());
  return paths::VarLib() + "/userbackup/" + std::string(account) + ".run";
}

base::Result<std::string> userBackupUnrecordedPath(std::string_view account) {
  if (auto ok = state::CheckName("account", account); !ok) return base::Fail(ok.error());
  return paths::VarLib() + "/userbackup/" + std::string(account) + ".unrecorded.yaml";
}

namespace {

base::Result<UserBackupState> loadRuns(const base::Result<std::string>& path) {
  if (!path) return base::Fail(path.error());
  UserBackupState st;
  auto loaded = state::loadYAML(*path, st);
  if (!loaded) {
    // No file yet reads as no runs; other load errors are passed on.
    if (state::IsMissing(loaded.error())) return UserBackupState{};
    return base::Fail(loaded.error());
  }
  return st;
}

base::Result<void> saveRuns(const base::Result<std::string>& path, UserBackupState& st) {
  if (!path) return base::Fail(path.error());
  // Drops from the front, also in the caller's object: three over the maximum loses the first
  // three.
  if (st.Runs.size() > kMaxUserBackupRuns) st.Runs.erase(st.Runs.begin(), st.Runs.end() - kMaxUserBackupRuns);
  if (base::Error err = base::MkdirAll(paths::VarLib() + "/userbackup", 0700)) return base::Fail(err);
  return state::saveYAML(*path, st);
}

}  // namespace

base::Result<UserBackupState> LoadUserBackupState(std::string_view account) {
  return loadRuns(userBackupStatePath(account));
}

base::Result<UserBackupState> LoadUnrecordedRuns(std::string_view account) {
  return loadRuns(userBackupUnrecordedPath(account));
}

base::Result<void> UserBackupState::Save(std::string_view account) {
  return saveRuns(userBackupStatePath(account), *this);
}

base::Result<void> UserBackupState::SaveUnrecorded(std::string_view account) {
  return saveRuns(userBackupUnrecordedPath(account), *this);
}

}  // namespace kelvra::userbackup
