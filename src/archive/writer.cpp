#include "archive/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "account/staging.hpp"
#include "archive/fdclose.hpp"
#include "archive/tar.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "homedoor/door.hpp"
#include "opreg/failure.hpp"
#include "sys/digest.hpp"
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

std::string accountStagingDir(const std::string& account) { return account::stagingDir(account); }

base::Result<base::FileLock> lockAccountStaging(const std::string& account) { return account::lockStaging(account); }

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

namespace {

// The trees an archive of the account holds: root, prefix, skip test and
// the trusted directory above the root, as the scope and gather say.
struct archiveTree {
  std::string root, prefix, beneath;
  skipTest skip;
};

std::vector<archiveTree> treesOf(const archiveScope& scope, const AccountMeta& m, const std::string& home) {
  std::vector<archiveTree> out;
  if (!scope.NoHome) {
    archiveTree t{.root = home, .prefix = "home", .skip = skipImap};
    if (!scope.Domain.empty() && m.Domains.size() == 1 && !m.Domains[0].DocRoot.empty()) {
      const std::string docroot = paths::At(m.Domains[0].DocRoot);
      t.root = docroot;
      t.skip = nullptr;
      if (docroot.starts_with(home + "/")) {
        t.prefix = "home" + docroot.substr(home.size());
        t.beneath = home;  // the account's own directories on the way are not followed
      } else if (docroot != home) {
        t.prefix = "home" + m.Domains[0].DocRoot;
      }
    }
    out.push_back(std::move(t));
  }
  if (!scope.NoMail)
    if (auto st = homedoor::LstatIn(home, "imap"); st && S_ISDIR(st->st_mode))
      out.push_back({.root = home + "/imap", .prefix = "mail", .beneath = home});
  return out;
}

// The room kept free on the target's file system beside an archive: the
// smaller of 1 GiB and a fiftieth of it, so a node's disk is never filled
// to its last block by one account's backup.
int64_t reserveOf(int64_t total) { return std::min<int64_t>(int64_t(1) << 30, total / 50); }

// Refuses, before anything is written, an archive that would not fit on the
// file system of `dir` (or of the open `fd`) with its reserve left.
base::Error refuseWithoutRoom(const std::string& user, int64_t need, int fd, const std::string& dir) {
  struct statvfs vfs{};
  if ((fd >= 0 ? ::fstatvfs(fd, &vfs) : ::statvfs(dir.c_str(), &vfs)) != 0) return {};  // unknown: let the write tell
  const int64_t free = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  const int64_t reserve = reserveOf(static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize));
  if (need <= free - reserve) return {};
  return opreg::Fail("no_space", "",
                     base::Sprintf("the archive of %s needs about %s and %s has %s free, of which %s is kept in "
                                   "reserve; nothing was written",
                                   user, textfmt::humanBytes(need), dir, textfmt::humanBytes(free),
                                   textfmt::humanBytes(reserve)));
}

}  // namespace

base::Error writeAccountArchive(opreg::Ctx& ctx, const state::NodeState& node, const state::Account& account,
                                const std::string& output, const archiveScope& scope, AccountBackupResult& r,
                                int into, std::string* sha256) {
  const std::string& user = account.Username;
  r.Account = user;
  // Dumps are spooled in the staging directory, which is root's alone.
  const std::string staging = accountStagingDir(user);
  if (base::Error err = makeStaging(staging)) return err;
  auto gathered = gatherAccount(ctx, node, account, scope, staging);
  if (!gathered) return gathered.error();
  accountGather& g = *gathered;
  r.Warnings = g.Warnings;
  r.Partial = g.Partial;

  const std::string home = paths::At("/home/" + user);
  AccountMeta& m = g.Meta;
  const std::vector<archiveTree> trees = treesOf(scope, m, home);
  // Weighed before anything is written: by the blocks the trees hold (a
  // sparse file costs what it holds), the generated entries by their size.
  int64_t need = kTarRecord + 4096;  // the manifest, give or take
  for (const archiveTree& t : trees) {
    auto w = countTree(t.root, t.skip, t.beneath);
    if (!w) return base::Errorf("archiving %s: %w", t.root, w.error());
    need += w->Weight;
  }
  for (const auto& [name, entry] : g.Generated)
    need += 2048 + (entry.File.empty() ? static_cast<int64_t>(entry.Bytes.size()) : entry.Size);

  const std::string path =
      output.empty() ? staging + "/" + archiveName(user, base::Time::Unix(::time(nullptr))) : output;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (base::Error err = refuseWithoutRoom(user, need, into, dir)) return err;
  const int fd = into >= 0 ? into : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::PathError("open", path, errno);
  fdCloser closer{into >= 0 ? -1 : fd};
  struct stat made{};
  if (::fstat(fd, &made) == 0 && S_ISREG(made.st_mode) && (made.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
  // A partial archive is never left behind: it would hold the room it took
  // and read as a backup. One written into the caller's descriptor is the
  // caller's to remove.
  sys::SHA256Stream digest;
  auto write = [&]() -> base::Error {
    auto tar = tarBuilder::Open(fd);
    if (!tar) return tar.error();
    tarBuilder& t = **tar;
    if (sha256) t.onOutput = [&](std::string_view piece) { digest.Write(piece); };
    for (const archiveTree& at : trees) {
      auto tree = t.addTree(at.prefix, at.root, at.skip, at.beneath);
      if (!tree) return base::Errorf("archiving %s: %w", at.root, tree.error());
      for (std::string& note : tree->partialNotes(at.root)) r.Warnings.push_back(std::move(note));
      const bool mail = at.prefix == "mail";
      (mail ? m.Contents.MailFiles : m.Contents.HomeFiles) = tree->Files;
      (mail ? m.Contents.MailBytes : m.Contents.HomeBytes) = tree->Bytes;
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
    return t.Close();
  };
  if (base::Error err = write()) {
    if (into < 0 && ::unlink(path.c_str()) != 0 && errno != ENOENT)
      r.Warnings.push_back("could not remove the partial archive: " + base::PathError("remove", path, errno).Message());
    return err;
  }

  if (sha256) *sha256 = digest.Hex();
  struct stat done{};
  if (::fstat(fd, &done) == 0) r.Bytes = done.st_size;
  r.Archive = path;
  r.Contents = m.Contents;
  return {};
}

}  // namespace kelvra::archive
