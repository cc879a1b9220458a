// The DirectAdmin sources of a bulk import: user backups lying in a
// directory of this node ("dir"), and an old DirectAdmin server whose own
// backup task writes each account's backup for us to stream ("native").
// Both deliver a DirectAdmin user backup archive; neither writes into the
// staging directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "imports/source.hpp"
#include "imports/ssh.hpp"

namespace kelvra::imports {

inline constexpr std::string_view kDAUsersDir = "/usr/local/directadmin/data/users";
inline constexpr std::string_view kDATaskQueue = "/usr/local/directadmin/data/task.queue";
inline constexpr std::string_view kDATaskRunner = "/usr/local/directadmin/dataskq";

// "user.[<reseller>.]<user>.tar[.gz|.zst]": the user and the reseller.
struct daBackupFile {
  std::string User;
  std::string Creator;
  bool OK = false;
};
daBackupFile daBackupName(std::string_view name);

class daDirSource : public dirSource {
 public:
  explicit daDirSource(std::string dir) : dirSource(std::move(dir), "backup") {}
  base::Result<std::vector<importSourceAccount>> List(const opreg::Ctx* ctx) const override;
};

// The accounts under the users directory of a DirectAdmin server.
base::Result<std::vector<importSourceAccount>> daListAccounts(const importSSH& ssh);
// The listing script's lines (name, creator, domain, usertype, suspended),
// sorted by user.
std::vector<importSourceAccount> parseDAUserList(std::string_view text);

// DirectAdmin writes the backups into WorkDir on the source.
class daNativeSource : public sshArchiveSource {
 public:
  daNativeSource(importSSH ssh, std::string workDir)
      : sshArchiveSource("native", std::move(ssh), std::move(workDir)) {}

  base::Result<std::vector<ImportCheck>> Check(const opreg::Ctx* ctx, const importSourceAccount& a) const override;
  std::string Describe() const override { return SSH.Target + " (native DirectAdmin backup)"; }
  base::Result<importFetch> Fetch(const opreg::Ctx* ctx, const importSourceAccount& a,
                                  const std::string& stage) const override;
  base::Result<std::vector<importSourceAccount>> List(const opreg::Ctx*) const override {
    return daListAccounts(SSH);
  }

  // The scripts, for the tests that run them by hand.
  std::string checkScript(std::string_view user) const;
  std::string fetchScript(std::string_view user) const;
};

}  // namespace kelvra::imports
