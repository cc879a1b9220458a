#include "archive/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "archive/fdclose.hpp"
#include "archive/tar.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "homedoor/door.hpp"
#include "textfmt/text.hpp"

namespace kelvra::archive {

base::Error makeStaging(const std::string& dir) {
  if (base::Error err = base::MkdirAll(dir, 0700)) return err;
  if (::chmod(dir.c_str(), 0700) != 0) return base::PathError("chmod", dir, errno);
  return {};
}

bool skipImap(std::string_view rel) {
  return rel == "imap" || rel.starts_with("imap/") || rel == ".kelvra-move";
}

std::string accountStagingDir(const std::string& account) {
  return paths::At("/var/lib/kelvra/backup/accounts/" + account);
}

std::string AccountBackupResult::Text() const {
  std::string s = base::Sprintf("account backup %s\n", Account);
  if (!Archive.empty()) s += base::Sprintf("archive       %s (%s)\n", Archive, textfmt::humanBytes(Bytes));
  if (!SnapshotID.empty()) s += base::Sprintf("snapshot      %s\n", SnapshotID);
  s += base::Sprintf("contents      %d home files (%s), %d mail files (%s), %d databases, %d zones, %d certificates\n",
                     Contents.HomeFiles, textfmt::humanBytes(Contents.HomeBytes), Contents.MailFiles,
                     textfmt::humanBytes(Contents.MailBytes), Contents.Databases, Contents.Zones, Contents.Certs);
  for (const std::string& w : Warnings) s += "warning: " + w + "\n";
  while (s.ends_with('\n')) s.pop_back();
  return s;
}

base::Error writeAccountArchive(opreg::Ctx& ctx, const state::NodeState& node, const state::Account& account,
                                const std::string& output, const archiveScope& scope, AccountBackupResult& r,
                                int into) {
  const std::string& user = account.Username;
  r.Account = user;
  // Dumps are spooled in the staging directory, which is root's alone.
  const std::string staging = accountStagingDir(user);
  if (base::Error err = makeStaging(staging)) return err;
  auto gathered = gatherAccount(ctx, node, account, scope, staging);
  if (!gathered) return gathered.error();
  accountGather& g = *gathered;
  r.Warnings = g.Warnings;

  const std::string home = paths::At("/home/" + user);
  const std::string path =
      output.empty() ? staging + "/" + archiveName(user, base::Time::Unix(::time(nullptr))) : output;
  const int fd = into >= 0 ? into : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::PathError("open", path, errno);
  fdCloser closer{into >= 0 ? -1 : fd};
  struct stat made{};
  if (::fstat(fd, &made) == 0 && S_ISREG(made.st_mode) && (made.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
  auto tar = tarBuilder::Open(fd);
  if (!tar) return tar.error();
  tarBuilder& t = **tar;

  AccountMeta& m = g.Meta;
  if (!scope.NoHome) {
    std::string root = home, prefix = "home", beneath;
    skipTest skip = skipImap;
    if (!scope.Domain.empty() && m.Domains.size() == 1 && !m.Domains[0].DocRoot.empty()) {
      const std::string docroot = paths::At(m.Domains[0].DocRoot);
      root = docroot;
      skip = nullptr;
      if (docroot == home) {
        prefix = "home";
      } else if (docroot.starts_with(home + "/")) {
        prefix = "home" + docroot.substr(home.size());
        beneath = home;  // the account's own directories on the way are not followed
      } else {
        prefix = "home" + m.Domains[0].DocRoot;
      }
    }
    auto tree = t.addTree(prefix, root, skip, beneath);
    if (!tree) return base::Errorf("archiving %s: %w", root, tree.error());
    m.Contents.HomeFiles = tree->Files;
    m.Contents.HomeBytes = tree->Bytes;
  }
  if (!scope.NoMail) {
    const std::string imap = home + "/imap";
    if (auto st = homedoor::LstatIn(home, "imap"); st && S_ISDIR(st->st_mode)) {
      auto tree = t.addTree("mail", imap, nullptr, home);
      if (!tree) return base::Errorf("archiving %s: %w", imap, tree.error());
      m.Contents.MailFiles = tree->Files;
      m.Contents.MailBytes = tree->Bytes;
    }
  }

  const std::string meta = metaJSON(m);
  g.Generated["meta.json"] = {.Bytes = meta, .Size = static_cast<int64_t>(meta.size())};
  for (const auto& [name, entry] : g.Generated) {
    const mode_t mode = name == "meta.json" ? 0644 : 0600;
    if (entry.File.empty()) {
      if (base::Error err = t.addBytes(name, mode, entry.Bytes)) return err;
      continue;
    }
    const int in = ::open(entry.File.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return base::PathError("open", entry.File, errno);
    fdCloser closeIn{in};
    if (base::Error err = t.addFile(name, mode, in)) return err;
  }
  if (base::Error err = t.Close()) return err;

  struct stat done{};
  if (::fstat(fd, &done) == 0) r.Bytes = done.st_size;
  r.Archive = path;
  r.Contents = m.Contents;
  return {};
}

}  // namespace kelvra::archive
