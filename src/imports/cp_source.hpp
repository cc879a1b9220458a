// The cPanel sources of a bulk import: account archives lying in a directory
// of this node ("dir"), a cPanel server whose pkgacct script packs each
// account for us ("pkgacct", as root), and one cPanel account whose own
// backup facility writes a full backup into its home ("user"). The two SSH
// sources stream the archive the server wrote and remove it afterwards;
// none of the three writes into the staging directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "imports/source.hpp"
#include "imports/ssh.hpp"

namespace kelvra::imports {

inline constexpr std::string_view kCPUsersDir = "/var/cpanel/users";
inline constexpr std::string_view kCPPkgacct = "/usr/local/cpanel/scripts/pkgacct";
inline constexpr std::string_view kCPUapi = "/usr/local/cpanel/bin/uapi";

struct cpArchiveFile {
  std::string User;
  bool OK = false;
};
// "cpmove-<user>.tar.gz" or "backup-<date>_<user>.tar.gz" (and the other
// extensions cPanel writes): the user.
cpArchiveFile cpArchiveName(std::string_view name);

// An archive written on the source server, streamed when the import opens it
// and removed from the server at clean-up.
base::Result<importFetch> cpStreamRemote(const opreg::Ctx* ctx, const std::string& path, const importSSH& ssh);

// The archive a fetch script printed on the first line of its output,
// streamed by cpStreamRemote; backup_failed on "source" when the script
// failed (`failed`, ": " and the failure) or printed nothing (`none`).
base::Result<importFetch> streamReported(const opreg::Ctx* ctx, const importSSH& ssh, const importSSH::Answer& made,
                                         std::string_view failed, std::string_view none);

class cpDirSource : public dirSource {
 public:
  explicit cpDirSource(std::string dir) : dirSource(std::move(dir), "archive") {}
  base::Result<std::vector<importSourceAccount>> List(const opreg::Ctx* ctx) const override;
};

// The accounts of a cPanel server ("system" and "root" left out).
base::Result<std::vector<importSourceAccount>> cpListAccounts(const importSSH& ssh);
// The listing script's lines (user, owner, DNS, suspended), sorted by user.
std::vector<importSourceAccount> parseCPUserList(std::string_view text);

// pkgacct writes into WorkDir on the source.
class cpPkgacctSource : public sshArchiveSource {
 public:
  cpPkgacctSource(importSSH ssh, std::string workDir)
      : sshArchiveSource("pkgacct", std::move(ssh), std::move(workDir)) {}

  base::Result<std::vector<ImportCheck>> Check(const opreg::Ctx* ctx, const importSourceAccount& a) const override;
  std::string Describe() const override { return SSH.Target + " (cPanel pkgacct)"; }
  base::Result<importFetch> Fetch(const opreg::Ctx* ctx, const importSourceAccount& a,
                                  const std::string& stage) const override;
  base::Result<std::vector<importSourceAccount>> List(const opreg::Ctx*) const override {
    return cpListAccounts(SSH);
  }

  std::string checkScript(std::string_view user) const;
  std::string fetchScript(std::string_view user) const;
};

class cpUserSource : public archiveSource {
 public:
  cpUserSource(importSSH ssh, std::string account)
      : archiveSource("user", true), SSH(std::move(ssh)), Account(std::move(account)) {}
  importSSH SSH;
  std::string Account;  // the target's user part; empty when it names none

  base::Result<std::vector<ImportCheck>> Check(const opreg::Ctx* ctx, const importSourceAccount& a) const override;
  std::string Describe() const override { return SSH.Target + " (cPanel account backup)"; }
  base::Result<importFetch> Fetch(const opreg::Ctx* ctx, const importSourceAccount& a,
                                  const std::string& stage) const override;
  base::Result<std::vector<importSourceAccount>> List(const opreg::Ctx* ctx) const override;

  static std::string checkScript();
  // The backup poll: every `pollSeconds`, up to `limitSeconds` in all.
  static std::string fetchScript(int pollSeconds = 3, int limitSeconds = 7200);
};

}  // namespace kelvra::imports
