#include "archive/move.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "account/staging.hpp"
#include "archive/extract.hpp"
#include "archive/fdclose.hpp"
#include "archive/gather.hpp"
#include "archive/restore.hpp"
#include "archive/writer.hpp"
#include "archive/written.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "state/node.hpp"
#include "sys/account.hpp"
#include "sys/digest.hpp"
#include "sys/host.hpp"
#include "sys/dial.hpp"
#include "textfmt/text.hpp"

namespace kelvra::archive {

namespace {

constexpr int kDialTimeoutMS = 5000;

std::string firstOf(const base::Error& err) { return textfmt::firstLine(err.Message()); }

base::Error notARealDir(const std::string& path) {
  return base::Errorf("%s is not a real directory (a link or another file stands there); refusing to use it", path);
}

// The staging directory opened without following a link; ENOENT passes
// through as an Errno for the callers that accept a missing one.
base::Result<int> openMoveDir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno == ELOOP || errno == ENOTDIR) return base::Fail(notARealDir(path));
  return base::Fail(base::PathError("open", path, errno));
}

// Copies what `from` holds into `to` from their current offsets.
base::Error copyFd(int from, int to, const std::string& path) {
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("read", path, errno);
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::PathError("write", path, errno);
      off += w;
    }
  }
}

// The restore choices of an archive's scope: what the role's archive does
// not carry is skipped.
base::Result<restoreChoices> choicesOf(const std::optional<AccountMetaScope>& scope) {
  restoreChoices c;
  if (!scope) return c;
  auto s = scopeForRole(scope->Role, "");
  if (!s) return base::Fail(s.error());
  c.NoMail = scope->Role != "mail";
  c.NoDB = scope->Role != "db";
  c.NoDNS = scope->Role != "dns";
  return c;
}

}  // namespace

std::string moveDir(const std::string& account) { return paths::At("/home/" + account + "/.kelvra-move"); }

base::Result<int> ensureMoveDir(const std::string& account) {
  const std::string dir = moveDir(account);
  auto ids = sys::userIDs(account);
  if (!ids) return base::Fail(ids.error());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(base::PathError("mkdir", dir, errno));
  auto fd = openMoveDir(dir);
  if (!fd) return fd;
  if (::fchown(*fd, static_cast<uid_t>(ids->uid), static_cast<gid_t>(ids->gid)) != 0) {
    const int e = errno;
    ::close(*fd);
    return base::Fail(base::Errorf("%s: %w", dir, base::PathError("chown", dir, e)));
  }
  return fd;
}

base::Result<std::vector<std::string>> cleanMoveDir(const std::string& account) {
  const std::string dir = moveDir(account);
  std::vector<std::string> removed;
  auto fd = openMoveDir(dir);
  if (!fd) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return removed;
    return base::Fail(fd.error());
  }
  DIR* d = ::fdopendir(*fd);
  if (!d) {
    ::close(*fd);
    return base::Fail(base::PathError("open", dir, errno));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    struct stat st{};
    if (n.size() < 4 || !n.ends_with(".tar")) continue;
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlinkat(::dirfd(d), n.c_str(), 0) != 0) {
      const int e = errno;
      ::closedir(d);
      return base::Fail(base::PathError("remove", dir + "/" + n, e));
    }
    removed.push_back(dir + "/" + n);
  }
  ::closedir(d);
  return removed;
}

base::Result<std::string> sha256File(const std::string& path) { return sys::fileSHA256(path); }

// ---- export ----------------------------------------------------------------------------------------

base::Result<MoveExportResult> moveExport(opreg::Ctx& ctx, const MoveExportParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto account = state::LoadAccount(p.Account);
  if (!account) return base::Fail(account.error());
  const std::string& user = account->Username;
  MoveExportResult r{.Account = user, .Role = p.Role, .Domain = p.Domain};
  // The export reads the account's files, mail and databases at length and
  // changes nothing of the node's: it runs beside the node write lock, one
  // archive (or clean-up) of the account's at a time.
  auto held = account::lockPresentStaging(user);
  if (!held) return base::Fail(held.error());
  if (p.Cleanup) {
    auto removed = cleanMoveDir(user);
    if (!removed) return base::Fail(removed.error());
    r.Removed = std::move(*removed);
    return r;
  }
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto scope = scopeForRole(p.Role, p.Domain);
  if (!scope) return base::Fail(scope.error());
  if (!node->HasRole(p.Role))
    return base::Fail(opreg::Fail(
        "role_missing", "role",
        base::Sprintf("this node does not carry the %s role, so it has nothing of that kind to export", p.Role)));
  int dirfd = -1, fd = -1;
  std::string path = p.Output, name;
  if (p.Output.empty()) {
    auto opened = ensureMoveDir(user);
    if (!opened) return base::Fail(opened.error());
    dirfd = *opened;
    name = base::Sprintf("%s-%s-%s.tar", user, p.Role, base::Time::Now().UTC().Format("20060102T150405Z"));
    path = moveDir(user) + "/" + name;
    // Created in the directory just opened, never through a name the
    // account could have swapped for a link meanwhile. A second export in
    // the same second replaces the first.
    ::unlinkat(dirfd, name.c_str(), 0);
    fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int e = errno;
      ::close(dirfd);
      return base::Fail(base::PathError("open", path, e));
    }
  }
  fdCloser closeDir{dirfd}, closeFile{fd};
  AccountBackupResult w;
  base::Error err = writeAccountArchive(ctx, *node, *account, path, *scope, w, fd);
  r.Warnings = w.Warnings;
  if (err) {
    // A partial archive would hold the room it took in the home, root's.
    if (dirfd >= 0) ::unlinkat(dirfd, name.c_str(), 0);
    return base::Fail(err);
  }
  r.Archive = path;
  r.Name = path.substr(path.rfind('/') + 1);
  r.Bytes = w.Bytes;
  r.Contents = w.Contents;
  auto sum = sha256File(fd >= 0 ? "/proc/self/fd/" + std::to_string(fd) : path);
  if (!sum) return base::Fail(sum.error());
  r.SHA256 = *sum;
  // Recorded as the backup records its files: an import of this very file
  // on this node, while only root can change it, knows it for the node's own.
  if (std::string why = recordWrittenOrWhy(r.SHA256, user); !why.empty()) r.Warnings.push_back(std::move(why));
  if (dirfd >= 0) {
    // The staging directory and the archive are the account's to carry.
    auto ids = sys::userIDs(user);
    if (!ids)
      r.Warnings.push_back("could not hand the staging directory to the account: " + firstOf(ids.error()));
    else if (::fchown(dirfd, ids->uid, ids->gid) != 0 || ::fchown(fd, ids->uid, ids->gid) != 0)
      r.Warnings.push_back("could not hand the staging directory to the account: " +
                           firstOf(base::PathError("chown", moveDir(user), errno)));
  }
  ctx.Logf("exported %s (%s) to %s", p.Role, textfmt::humanBytes(r.Bytes), path);
  return r;
}

std::string MoveExportResult::Text() const {
  std::string out;
  if (Archive.empty()) {
    out = base::Sprintf("removed %d staged archive(s)\n", static_cast<int64_t>(Removed.size()));
    for (const std::string& p : Removed) out += "  " + p + "\n";
  } else {
    out = base::Sprintf("exported %s for %s\n", Domain.empty() ? Role : Role + " of " + Domain, Account);
    out += base::Sprintf("  archive   %s (%s)\n", Archive, textfmt::humanBytes(Bytes));
    out += base::Sprintf("  sha256    %s\n", SHA256);
    out += base::Sprintf("  contents  %d file(s), %d mail file(s), %d database(s), %d zone(s)\n", Contents.HomeFiles,
                         Contents.MailFiles, Contents.Databases, Contents.Zones);
    for (const std::string& w : Warnings) out += "warning: " + w + "\n";
  }
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

// ---- import ----------------------------------------------------------------------------------------

base::Result<moveArchive> resolveMoveArchive(const std::string& account, const std::string& file) {
  if (file.empty()) return base::Fail(opreg::Fail("invalid", "file", "name the archive to import"));
  moveArchive a;
  if (!file.starts_with("/")) {
    if (file.find('/') != std::string::npos || file == "..")
      return base::Fail(opreg::Fail(
          "invalid", "file",
          base::Sprintf("a relative archive name is looked up in %s and may not contain a path", moveDir(account))));
    a.Path = moveDir(account) + "/" + file;
    a.Name = file;
  } else {
    a.Path = file;
  }
  struct stat st{};
  if (::lstat(a.Path.c_str(), &st) != 0)
    return base::Fail(opreg::Fail("not_found", "file", base::PathError("stat", a.Path, errno).Message()));
  return a;
}

namespace {

// Opens the archive to import: a bare name in the staging directory
// without following a link there or at its own name, non-blocking; an
// absolute path as root opens every file an administrator names
// (holdNamedArchive). Only a regular file.
base::Result<int> openMoveArchive(const std::string& account, const moveArchive& a) {
  int fd = -1;
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  if (!a.Name.empty()) {
    auto dir = openMoveDir(moveDir(account));
    if (!dir) return base::Fail(dir.error());
    fd = ::openat(*dir, a.Name.c_str(), kFlags);
    const int e = errno;
    ::close(*dir);
    if (fd < 0) return base::Fail(base::PathError("open", a.Path, e));
  } else {
    auto held = holdNamedArchive(a.Path);
    if (!held) return base::Fail(held.error());
    fd = *held;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(opreg::Fail("invalid_archive", "file", base::Sprintf("%s is not a regular file", a.Path)));
  }
  ::fcntl(fd, F_SETFL, O_RDONLY);
  return fd;
}

// The archive copied into a root-only file of the restore directory, so
// nothing the account does to its own file afterwards reaches the restore.
struct archiveCopy {
  std::string path;
  ~archiveCopy() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

base::Error copyArchive(int from, const std::string& account, archiveCopy& copy) {
  const std::string dir = paths::At(kRestoreDir);
  if (base::Error err = base::MkdirAll(dir, 0700)) return err;
  std::string path = dir + "/move-" + account + "-XXXXXX";
  const int to = ::mkostemp(path.data(), O_CLOEXEC);
  if (to < 0) return base::PathError("open", dir + "/move-" + account, errno);
  copy.path = path;
  fdCloser closeTo{to};
  return copyFd(from, to, path);
}

}  // namespace

std::function<void(const std::string&)>& moveCopiedHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

base::Result<MoveImportResult> moveImport(opreg::Ctx& ctx, const MoveImportParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (!p.Role.empty() && !node->HasRole(p.Role))
    return base::Fail(opreg::Fail("role_missing", "role",
                                  base::Sprintf("this node does not carry the %s role — install it before moving "
                                                "that service here (kelvctl role add %s)",
                                                p.Role, p.Role)));
  auto where = resolveMoveArchive(p.Account, p.File);
  if (!where) return base::Fail(where.error());
  // From the archive's copy on, the import holds her account's lock: her
  // account is not removed while it runs, and her other archive jobs wait.
  auto held = lockAccountStaging(p.Account);
  if (!held) return base::Fail(held.error());
  archiveCopy copy;
  bool ours = false;
  {
    auto in = openMoveArchive(p.Account, *where);
    if (!in) return base::Fail(in.error());
    fdCloser closeIn{*in};
    // Judged where it lies, before the copy: only root can change a file
    // that passes, so the copy holds what was judged.
    ours = nodeWroteArchive(*in, p.Account, where->Path);
    if (base::Error err = copyArchive(*in, p.Account, copy)) return base::Fail(err);
  }
  if (moveCopiedHook()) moveCopiedHook()(where->Path);
  auto meta = readArchiveMeta(copy.path, p.File);
  if (!meta) return base::Fail(opreg::Fail("invalid_archive", "file", meta.error().Message()));
  if (!p.Role.empty()) {
    if (!meta->Scope)
      return base::Fail(opreg::Fail("scope_mismatch", "file",
                                    base::Sprintf("this archive is a whole-account backup, not a %s move — restore it "
                                                  "with `kelvctl backup restore account`",
                                                  p.Role)));
    if (meta->Scope->Role != p.Role)
      return base::Fail(opreg::Fail(
          "scope_mismatch", "file",
          base::Sprintf("this archive holds the %s role, not %s", meta->Scope->Role, p.Role)));
  }
  MoveImportResult r{.Role = p.Role};
  if (meta->Scope) r.Domain = meta->Scope->Domain;
  auto choices = choicesOf(meta->Scope);
  if (!choices) return base::Fail(choices.error());
  choices->DryRun = p.DryRun;
  // What the archive says of rights, logins, grants and the account itself
  // is taken as written only from an archive of the node's own, wherever it
  // lies; any other is hers, restored as her own backup is.
  choices->Untrusted = !ours;
  if (!ours) logAccountsOwnArchive(ctx, where->Path, p.Account);
  const std::string from = base::ascii::TrimSpace(meta->SourceNode).empty() ? "another node" : meta->SourceNode;
  AccountRestoreResult res;
  // The archive's copy and unpacking run beside the node write lock, and so
  // do the placing of her files and the restricted loads of her dumps, under
  // her account's lock; the steps that change the node's records and the
  // reconcile take the node lock.
  auto done = [&]() -> base::Result<AccountRestoreResult> {
    return restoreFromArchive(ctx, *node, copy.path, "move from " + from, p.Account, *choices, &res, nullptr,
                              underNodeLock(ctx, "move.import", *node));
  }();
  r.Account = res.Account;
  r.Source = res.Source;
  r.DryRun = res.DryRun;
  r.Existing = res.Existing;
  r.Items = res.Items;
  r.Warnings = res.Warnings;
  r.Meta = res.Meta;
  r.Space = res.Space;
  if (!done) {
    // What the restore did before it failed stays in the task's log: the
    // caller sees the failure, and the log what is on the node now.
    for (const RestoreItem& it : r.Items)
      ctx.Warnf("before the failure: %s %s %s%s", it.Kind, it.Name, it.Action,
                it.Detail.empty() ? "" : " (" + it.Detail + ")");
    for (const std::string& w : r.Warnings) ctx.Warnf("warning: %s", w);
    return base::Fail(done.error());
  }
  if (p.Cleanup && !p.DryRun) {
    int rc = 0;
    if (!where->Name.empty()) {
      auto dir = openMoveDir(moveDir(p.Account));
      if (!dir) {
        r.Warnings.push_back("could not remove the archive: " + firstOf(dir.error()));
        return r;
      }
      rc = ::unlinkat(*dir, where->Name.c_str(), 0);
      const int e = errno;
      ::close(*dir);
      errno = e;
    } else {
      rc = ::unlink(where->Path.c_str());
    }
    if (rc != 0)
      r.Warnings.push_back("could not remove the archive: " + firstOf(base::PathError("remove", where->Path, errno)));
  }
  return r;
}

std::string MoveImportResult::Text() const {
  AccountRestoreResult r{.Account = Account, .Source = Source, .DryRun = DryRun, .Existing = Existing,
                         .Items = Items, .Warnings = Warnings, .Meta = Meta, .Space = Space};
  return r.Text();
}

// ---- round-trip time -----------------------------------------------------------------------------------

namespace {

// One TCP connection to host:port within the dial limit, the name's
// resolution included and each address it resolves to tried in turn; the
// time it took.
base::Result<std::chrono::microseconds> dialOnce(const std::string& host, int64_t port, const std::string& shown) {
  const auto start = std::chrono::steady_clock::now();
  auto fd = sys::DialTCP(host, std::to_string(port), shown, sys::MonotonicNs() + int64_t{kDialTimeoutMS} * 1'000'000);
  if (!fd) return base::Fail(fd.error());
  ::close(*fd);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace

base::Result<NodeRTTResult> nodeRTT(opreg::Ctx&, const NodeRTTParams& p) {
  NodeRTTResult r;
  r.Target = std::string(base::ascii::TrimSpace(p.Target));
  if (r.Target.empty()) return base::Fail(opreg::Fail("invalid", "target", "name a host to measure"));
  r.Port = p.Port == 0 ? 9443 : p.Port;
  const int64_t samples = p.Samples <= 0 ? 5 : std::min<int64_t>(p.Samples, 20);
  std::string host = r.Target;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string shown = r.Target.find(':') == std::string::npos
                                ? base::Sprintf("%s:%d", r.Target, r.Port)
                                : base::Sprintf("[%s]:%d", host, r.Port);
  std::vector<double> times;
  base::Error last;
  for (int64_t i = 0; i < samples; ++i) {
    auto t = dialOnce(host, r.Port, shown);
    if (!t) {
      last = t.error();
      continue;
    }
    times.push_back(static_cast<double>(t->count()) / 1000.0);
  }
  r.Samples = static_cast<int64_t>(times.size());
  if (times.empty()) {
    if (last) r.Error = firstOf(last);
    return r;
  }
  std::sort(times.begin(), times.end());
  double sum = 0;
  for (double t : times) sum += t;
  r.Reachable = true;
  r.AvgMS = sum / static_cast<double>(times.size());
  r.MinMS = times.front();
  r.MaxMS = times.back();
  return r;
}

std::string NodeRTTResult::Text() const {
  if (Reachable)
    return base::Sprintf("%s:%d  avg %.2f ms  min %.2f ms  max %.2f ms  (%d samples)", Target, Port, AvgMS.value_or(0),
                         MinMS.value_or(0), MaxMS.value_or(0), Samples);
  const std::string why = base::ascii::TrimSpace(Error).empty() ? std::string("no reason given") : Error;
  return base::Sprintf("%s:%d unreachable — %s", Target, Port, why);
}

}  // namespace kelvra::archive
