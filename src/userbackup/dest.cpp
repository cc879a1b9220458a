#include "userbackup/dest.hpp"

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "sys/run.hpp"

namespace kelvra::userbackup {

namespace {

std::string trimLeft(std::string s, char c) {
  size_t i = 0;
  while (i < s.size() && s[i] == c) i++;
  return s.substr(i);
}

void layer(state::UserBackupPolicy& into, const state::UserBackupPolicy& over) {
  if (over.Enabled) into.Enabled = over.Enabled;
  if (over.MaxPerDay) into.MaxPerDay = over.MaxPerDay;
  if (over.MaxKeep) into.MaxKeep = over.MaxKeep;
  if (!over.Dests.empty()) into.Dests = over.Dests;
  if (over.MaxDests) into.MaxDests = over.MaxDests;
}

}  // namespace

std::string UserDest::Location() const {
  if (Type == "s3") {
    std::string ep = Endpoint;
    while (!ep.empty() && ep.back() == '/') ep.pop_back();
    return base::Sprintf("s3://%s/%s", ep, Path);
  }
  if (Type == "ftp" || Type == "sftp") {
    std::string host = Port ? base::Sprintf("%s:%d", Host, static_cast<int64_t>(Port)) : Host;
    return base::Sprintf("%s://%s@%s/%s", Type, User, host, trimLeft(Path, '/'));
  }
  if (Type == "local") return "~/backups";
  return Type + ":/" + Path;
}

state::UserBackupPolicy ResolveUserBackupPolicy(const state::NodeState& node, const state::Account& account) {
  state::UserBackupPolicy p;
  layer(p, node.UserBackups);
  if (account.BackupPackage) layer(p, *account.BackupPackage);
  if (account.BackupPolicy) layer(p, *account.BackupPolicy);
  return p;
}

base::Result<UserDest> resolveDest(const state::Account& account, const state::UserBackupPolicy&,
                                   std::string_view name) {
  if (name.empty() || name == "local") return UserDest{.Name = "local", .Type = "local"};
  return base::Fail(opreg::Fail(
      "not_found", "dest",
      base::Sprintf("account %s has no backup destination named %q (kelvctl userbackup dest list)", account.Username,
                    name)));
}

base::Result<RcloneRemote> rcloneEnv(const ObscureFn&, const UserDest& dest) {
  return base::Fail(
      opreg::Fail("invalid_parameter", "type", base::Sprintf("destination type %q has no transport", dest.Type)));
}

base::Result<std::string> rcloneObscure(std::string_view secret) {
  auto out = sys::RunInput(secret, "rclone", {"obscure", "-"});
  if (!out) return base::Fail(base::Errorf("rclone obscure: %w", out.error()));
  return std::string(base::ascii::TrimSpace(*out));
}

}  // namespace kelvra::userbackup
