// The Plesk sources of a bulk import: exports lying in a directory of this
// node, as tar files or unpacked directories ("dir"), and a Plesk server whose
// own pleskbackup tool exports each subscription for us to stream
// ("native", as root). A subscription is named by its main domain, which is
// also the account's name in the run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "homedoor/door.hpp"
#include "imports/source.hpp"
#include "imports/ssh.hpp"

namespace kelvra::imports {

inline constexpr std::string_view kPleskTool = "/usr/sbin/plesk";

struct pleskExportName {
  std::string Subscription;
  bool OK = false;
};
// "backup_<subscription>_<yymmddhhmm>[_<yymmddhhmm>][.tar|.tgz|...]".
pleskExportName pleskArchiveName(std::string_view name);
// The one subscription of the shallowest of these manifests (names below
// the directory `dir`, read through its door), lowercased; "" when it cannot
// be read or names none or several.
std::string pleskDirSubscription(const homedoor::Door& dir, std::vector<std::string> manifests);
// The lines of `plesk bin subscription --list`, lowercased, valid domain
// names only, each once, sorted.
std::vector<importSourceAccount> parsePleskSubscriptionList(std::string_view text);

class pleskDirSource : public dirSource {
 public:
  explicit pleskDirSource(std::string dir) : dirSource(std::move(dir), "archive") {}

  // An unpacked directory is checked and fetched as one.
  base::Result<std::vector<ImportCheck>> Check(const opreg::Ctx* ctx, const importSourceAccount& a) const override;
  base::Result<importFetch> Fetch(const opreg::Ctx* ctx, const importSourceAccount& a,
                                  const std::string& stage) const override;
  base::Result<std::vector<importSourceAccount>> List(const opreg::Ctx* ctx) const override;
};

// pleskbackup writes into WorkDir on the source.
class pleskNativeSource : public sshArchiveSource {
 public:
  pleskNativeSource(importSSH ssh, std::string workDir)
      : sshArchiveSource("native", std::move(ssh), std::move(workDir)) {}

  base::Result<std::vector<ImportCheck>> Check(const opreg::Ctx* ctx, const importSourceAccount& a) const override;
  std::string Describe() const override { return SSH.Target + " (native Plesk backup)"; }
  base::Result<importFetch> Fetch(const opreg::Ctx* ctx, const importSourceAccount& a,
                                  const std::string& stage) const override;
  base::Result<std::vector<importSourceAccount>> List(const opreg::Ctx* ctx) const override;

  std::string checkScript(std::string_view subscription) const;
  std::string fetchScript(std::string_view subscription) const;
};

}  // namespace kelvra::imports
