/*
 * Sets a node up for restic backups and makes the credentials the runs need. installRoleBackup
 * works in a fixed order: package, directories, settings in memory, secrets file, then the key
 * pair when the recorded target is sftp. The first step that fails ends it with its error and the
 * steps already done stay in place, so a repeated run keeps an existing password and key.
 */
#include "backup/role.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backup/repository.hpp"
#include "backup/secrets.hpp"
#include "backup/settings.hpp"
#include "backup/timers.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"
#include "sys/secret.hpp"

namespace kelvra::backup {

std::string hostnameOr(const std::string& fallback) {
  std::string name = sys::Hostname();
  return name.empty() ? fallback : name;
}

base::Error ensureSFTPKey(opreg::Ctx& ctx, const state::BackupConfig& b) {
  const std::string key = paths::At(kSFTPKey);
  struct stat st{};
  // Only the private key's presence decides whether ssh-keygen runs, so a key the target already
  // knows is not replaced; the public half is read from disk either way.
  if (::stat(key.c_str(), &st) != 0) {
    if (base::Error err = sys::RunQ("ssh-keygen", {"-t", "ed25519", "-N", "", "-q", "-C",
                                                   "kelvra-backup@" + hostnameOr("node"), "-f", key}))
      return err;
    (void)::chmod(key.c_str(), 0600);
  }
  auto pub = base::ReadFile(key + ".pub");
  if (!pub) return pub.error();
  ctx.Logf("sftp target %s expects this public key in its authorized_keys:", b.Endpoint);
  ctx.Logf("  %s", base::ascii::TrimSpace(*pub));
  return {};
}

base::Error installRoleBackup(opreg::Ctx& ctx, state::NodeState& node, const std::string& target,
                              const std::string& endpoint, const std::string& repo) {
  ctx.Logf("role backup: installing restic");
  if (base::Error err = sys::AptInstall({"restic"})) return err;
  if (base::Error err = makeBackupWorkDirs(true)) return err;
  if (base::Error err = applyBackupConfig(node.Backup, {.Target = target, .Endpoint = endpoint, .Repo = repo}))
    return err;
  auto lines = readEnvFile(paths::At(kBackupEnv));
  // A stored password is kept because a new one would not open a repository made with the old; the
  // empty update just writes the file's own settings back.
  if (lines && envValues(*lines).contains("RESTIC_PASSWORD")) {
    if (base::Error err = writeBackupEnv({}, false)) return err;
  } else {
    auto password = sys::RandPassword();
    if (!password) return password.error();
    if (base::Error err = writeBackupEnv({{"RESTIC_PASSWORD", *password}}, false)) return err;
    ctx.Logf("generated a repository password in %s — copy it somewhere off this node,", kBackupEnv);
    ctx.Logf("because without it the snapshots cannot be decrypted, not even by us");
  }
  if (node.Backup.Target == "sftp") return ensureSFTPKey(ctx, node.Backup);
  return {};
}

}  // namespace kelvra::backup
