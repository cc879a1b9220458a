// The worker side of list, read, write, mkdir, remove, rename and chmod.
// Every step reaches the entry through the directory `at` opened beneath the
// home; a final link is followed only where the mode reads through it.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "account/tree.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "files/fileworker.hpp"
#include "files/home.hpp"
#include "files/ops.hpp"
#include "files/support.hpp"
#include "opreg/failure.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::files {

namespace {

// With these flags openat2 fails for a path that would leave the starting directory, through ".."
// or an absolute link, and for the magic links of /proc. Ordinary links that stay beneath are
// still followed, so callers that must not follow any add RESOLVE_NO_SYMLINKS.
constexpr uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

// An empty `dir` stands for the home itself, so "a" stays "a" and does not become "/a".
std::string joinRel(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

base::Time mtimeOf(const struct stat& st) { return base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

}  // namespace

// Returns at most `limit` names in the order the directory gives them, without "." and "..". The
// limit allows cheap questions: 1 asks whether there is anything at all, SIZE_MAX reads
// everything. The caller keeps its descriptor, but a duplicated one shares its read position, so
// read a directory only once through the same descriptor.
base::Result<std::vector<std::string>> readDirNames(int dirFd, size_t limit) {
  // A readable descriptor is read through a copy of it (a directory with
  // read but no search permission cannot open "."); an O_PATH one is opened.
  int flags = ::fcntl(dirFd, F_GETFL);
  int fd = flags >= 0 && !(flags & O_PATH) ? ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0)
                                           : ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Errno(errno));
  // fdopendir takes over the descriptor only when it succeeds, so after a failure it has to be
  // closed here, with errno saved first because close may change it.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::Errno(e));
  }
  std::vector<std::string> names;
  while (names.size() < limit) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It
    // has to be cleared before each call, or an old value would pass for a failure.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err) return base::Fail(base::Errno(err));
      return names;
    }
    std::string_view nm = e->d_name;
    if (nm == "." || nm == "..") continue;
    names.emplace_back(nm);
  }
  ::closedir(d);
  return names;
}

// `st` has to come from a stat that does not follow links. For a link, Size, Mode and the owners
// then describe the link, while Dir tells whether it leads to a directory, so the listing can
// group it with the directories.
FileEntry entryOf(int dirFd, const std::string& name, const std::string& relPath, const struct stat& st) {
  FileEntry e{.Name = name, .Path = relPath, .Size = st.st_size, .Mode = modeText(st.st_mode), .ModTime = mtimeOf(st)};
  if (S_ISLNK(st.st_mode)) {
    e.Symlink = true;
    char buf[4096];
    ssize_t n = ::readlinkat(dirFd, name.c_str(), buf, sizeof buf);
    // readlinkat adds no terminating zero, so the length it returns is used. If it fails the
    // target stays empty and the entry is still listed.
    if (n >= 0) e.Target.assign(buf, static_cast<size_t>(n));
    struct stat to {};
    // For a link that leads nowhere this stat fails and Dir stays false.
    e.Dir = ::fstatat(dirFd, name.c_str(), &to, 0) == 0 && S_ISDIR(to.st_mode);
  } else {
    e.Dir = S_ISDIR(st.st_mode);
  }
  e.Owner = lookupUID(st.st_uid);
  e.Group = lookupGID(st.st_gid);
  return e;
}

// Sorts small pairs of lower-cased name and index, not the entries. Each name is folded once
// instead of at every comparison, and each entry is moved once at the end.
void sortEntries(std::vector<FileEntry>& entries) {
  // Only ASCII letters are folded; other bytes, such as those of UTF-8 names, compare as they are.
  auto lower = [](const std::string& s) {
    std::string l(s);
    for (char& c : l)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return l;
  };
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); i++) keys.emplace_back(lower(entries[i].Name), i);
  // The comparison reads Dir through the index, so `entries` must stay untouched until the sort is
  // done. Being stable, it leaves "A" and "a" in the order they arrived.
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    bool da = entries[a.second].Dir, db = entries[b.second].Dir;
    if (da != db) return da;
    return a.first < b.first;
  });
  std::vector<FileEntry> sorted;
  sorted.reserve(entries.size());
  for (const auto& k : keys) sorted.push_back(std::move(entries[k.second]));
  entries = std::move(sorted);
}

// A single entry that cannot be examined does not fail the listing; failures on the directory
// itself do. A link to a directory may be listed, since the final link is followed here.
fileResponse fileWorker::list() {
  auto p = at(req.Path, true);
  if (!p) return failure(p.error());
  // O_PATH is enough for fstat and as a base for the stats of the entries. readDirNames opens the
  // directory for reading by itself.
  auto fd = openFollowing(*p, req.Path, O_PATH);
  if (!fd) return failure(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return failure(fsErrno(errno, req.Path));
  if (!S_ISDIR(st.st_mode))
    return failure(opreg::Fail("not_a_directory", "path", base::Sprintf("%s is not a directory", req.Path)));
  // One name more than the limit is requested, so a directory of exactly kListLimit entries is not
  // reported as truncated and a huge one is not read to its end.
  auto names = readDirNames(fd->get(), kListLimit + 1);
  if (!names) return failure(fsError(names.error(), req.Path));
  fileResponse r;
  r.Path = rel(p->abs);
  // The names kept are the first the directory returned, not the first in sorted order, because
  // sorting happens only afterwards.
  if (names->size() > kListLimit) {
    r.Truncated = true;
    names->resize(kListLimit);
  }
  r.Entries.reserve(names->size());
  for (const std::string& name : *names) {
    struct stat es {};
    if (::fstatat(fd->get(), name.c_str(), &es, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry deleted between reading the names and this stat is dropped silently; other
      // failures leave a note.
      if (errno != ENOENT)
        note(base::Sprintf("skipped %s: %v", name, base::PathError("lstat", p->abs + "/" + name, errno)));
      continue;
    }
    r.Entries.push_back(entryOf(fd->get(), name, joinRel(r.Path, name), es));
  }
  sortEntries(r.Entries);
  r.Trash = trashSummary();
  return r;
}

fileResponse fileWorker::read() {
  auto p = at(req.Path, true);
  if (!p) return failure(p.error());
  struct stat st {};
  // openRegular also fills `st`, which the size check and the answer below rely on.
  auto fd = openRegular(*p, req.Path, "%s is a directory", st);
  if (!fd) return failure(fd.error());
  // Zero or a negative value means that the caller set no limit of its own.
  const int64_t limit = req.MaxBytes > 0 ? req.MaxBytes : kEditLimit;
  if (st.st_size > limit)
    return failure(opreg::Fail("file_too_large", "path",
                        base::Sprintf("%s is %s; the editor opens files up to %s — download it instead", req.Path,
                                      textfmt::humanBytes(st.st_size), textfmt::humanBytes(limit))));
  // The buffer has the size the file had when opened. If the file grows meanwhile, only that much
  // is returned; if it shrinks, the read of 0 bytes ends the loop and the resize below cuts off
  // the unused zeros.
  std::string content(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // pread may return less than requested or be interrupted by a signal, so reading goes on at the
  // offset reached so far.
  while (got < content.size()) {
    ssize_t n = ::pread(fd->get(), content.data() + got, content.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(fsErrno(errno, req.Path));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  content.resize(got);
  fileResponse r;
  r.Path = rel(p->abs);
  r.Size = st.st_size;
  r.Mode = modeText(st.st_mode);
  r.ModTime = mtimeOf(st);
  // A zero byte within the first kBinaryProbe bytes marks the file as binary. Content then stays
  // empty, while size, mode and time are still reported. An empty file counts as text.
  if (std::memchr(content.data(), 0, std::min<size_t>(content.size(), kBinaryProbe)))
    r.Binary = true;
  else
    r.Content = std::move(content);
  return r;
}

// The content goes into a temporary file in the same directory, which is then renamed over the
// target. Whoever reads the file sees the old or the new text whole, and a failure before the
// rename leaves the old file as it was.
fileResponse fileWorker::write() {
  // With Create the entry may not exist yet, so at() gets false, as it does for other new names.
  auto p = at(req.Path, !req.Create);
  if (!p) return failure(p.error());
  struct stat st {};
  bool exists = ::fstatat(p->dir.get(), p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return failure(fsErrno(errno, req.Path));
  if (exists && S_ISDIR(st.st_mode))
    return failure(opreg::Fail("not_a_file", "path", base::Sprintf("%s is a directory", req.Path)));
  // The rename would put a regular file in place of the link and leave its target unchanged, so
  // links are refused.
  if (exists && S_ISLNK(st.st_mode))
    return failure(opreg::Fail("is_symlink", "path",
                        base::Sprintf("%s is a symbolic link; edit the file it points at instead", req.Path)));
  if (!exists && !req.Create)
    return failure(opreg::Fail("not_found", "path", base::Sprintf("%s does not exist", req.Path)));
  // An existing file keeps its permission bits but not setuid, setgid or sticky: 04755 is written
  // back as 0755.
  const mode_t perm = exists ? (st.st_mode & 0777) : 0644;

  std::string tmp;
  Fd out;
  // O_EXCL makes sure that the file is new, so nothing already there is overwritten. Only a name
  // already taken leads to another attempt, up to 100; any other error ends the write at once.
  for (int i = 0; i < 100 && !out; i++) {
    unsigned char rnd[6];
    if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) return failure(fsErrno(errno, req.Path));
    tmp = ".kelvra-edit-";
    for (unsigned char c : rnd) tmp += base::Sprintf("%02x", static_cast<int64_t>(c));
    // The file stays at 0600 while it is being filled; its final permissions come only after the
    // content is complete.
    out = Fd(::openat(p->dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out && errno != EEXIST) return failure(fsErrno(errno, req.Path));
  }
  if (!out) return failure(fsErrno(EEXIST, req.Path));
  // Deletes the temporary file on every early return below. It refers to `tmp` and to the
  // directory's descriptor, both of which were created earlier and so outlive it.
  struct Cleanup {
    int dir;
    const std::string& name;
    bool armed = true;
    ~Cleanup() {
      if (armed) ::unlinkat(dir, name.c_str(), 0);
    }
  } cleanup{p->dir.get(), tmp};
  if (base::Error err = sys::WriteAll(out.get(), req.Content)) return failure(fsError(err, req.Path));
  // fchmod is not subject to the umask, so a new file really gets 0644.
  if (::fchmod(out.get(), perm) != 0) return failure(fsErrno(errno, req.Path));
  // Closed explicitly before the rename, because some file systems report a failed write only on
  // close. Left to the destructor, that error would come after the old file had been replaced.
  if (int e = out.reset()) return failure(fsErrno(e, req.Path));
  if (::renameat(p->dir.get(), tmp.c_str(), p->dir.get(), p->name.c_str()) != 0)
    return failure(fsErrno(errno, req.Path));
  // The temporary name no longer exists after the rename, so there is nothing left to delete.
  cleanup.armed = false;
  fileResponse r;
  r.Path = rel(p->abs);
  r.Size = static_cast<int64_t>(req.Content.size());
  r.Mode = modeText(perm);
  return r;
}

// Without Parents only the last level is created, and an entry already there is an error. With
// Parents existing directories are accepted, so repeating the request succeeds.
fileResponse fileWorker::mkdir() {
  auto created = [&](const std::string& relPath) {
    fileResponse r;
    r.Path = relPath;
    return r;
  };
  auto home_ = [] { return failure(opreg::Fail("parameter_required", "path", "name the directory to create")); };
  if (!req.Parents) {
    auto p = at(req.Path, false);
    if (!p) return failure(p.error());
    // "." is the name at() gives when the path is the home itself.
    if (p->name == ".") return home_();
    if (::mkdirat(p->dir.get(), p->name.c_str(), 0755) != 0) {
      if (errno == EEXIST) return failure(opreg::Fail("already_exists", "path",
          base::Sprintf("%s already exists", req.Path)));
      return failure(fsErrno(errno, req.Path));
    }
    return created(rel(p->abs));
  }
  // Every missing directory on the way, one level at a time beneath the
  // home, never through a link.
  auto abs = resolveInHome(home, req.Path, false);
  if (!abs) return failure(abs.error());
  const std::string relPath = rel(*abs);
  if (relPath.empty()) return home_();
  auto made = makeDirs(relPath, req.Path);
  if (!made) return failure(made.error());
  return created(relPath);
}

// Creates each missing level of `relPath` and returns a descriptor of the last one. For "a/b" it
// creates and opens "a", then does the same for "b" inside it, so each step starts from a
// directory already held open. `mode` applies only to directories created here, less the umask;
// `shown` is used only in messages. An empty path gives the home.
base::Result<Fd> fileWorker::makeDirs(const std::string& relPath, const std::string& shown, mode_t mode) const {
  // A descriptor of its own, so that replacing `cur` on the way does not close homeFd.
  Fd cur(::openat(homeFd.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return base::Fail(fsErrno(errno, shown));
  for (size_t start = 0; start < relPath.size();) {
    size_t slash = relPath.find('/', start);
    if (slash == std::string::npos) slash = relPath.size();
    const std::string part = relPath.substr(start, slash - start);
    start = slash + 1;
    // Doubled or trailing slashes give empty parts: "a//b" is treated like "a/b".
    if (part.empty()) continue;
    // EEXIST does not yet tell what is there; the open that follows decides. A directory is
    // entered, a file fails with ENOTDIR and a link with ELOOP.
    if (::mkdirat(cur.get(), part.c_str(), mode) != 0 && errno != EEXIST) return base::Fail(fsErrno(errno, shown));
    Fd next(openBeneath(cur.get(), part, O_PATH | O_DIRECTORY, kBeneath | RESOLVE_NO_SYMLINKS));
    if (!next) {
      if (errno == ENOTDIR || errno == ELOOP)
        return base::Fail(opreg::Fail("already_exists", "path", base::Sprintf("%s already exists", shown)));
      return base::Fail(fsErrno(errno, shown));
    }
    cur = std::move(next);
  }
  return cur;
}

// Takes one of three ways: a move to the wastebasket, the deletion of a directory tree, or a plain
// unlink. The stat does not follow links, so a link to a directory is handled as a link.
fileResponse fileWorker::remove() {
  auto p = at(req.Path, true);
  if (!p) return failure(p.error());
  if (p->name == ".")
    return failure(opreg::Fail("path_refused", "path", "your home directory itself cannot be removed here"));
  struct stat st {};
  if (::fstatat(p->dir.get(), p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failure(fsErrno(errno, req.Path));
  // What already lies in the wastebasket is deleted for good even if Trash is set; otherwise it
  // would be moved back into the place it is in.
  if (req.Trash && !inTrash(p->abs)) return moveToTrash(*p, st);
  fileResponse r;
  r.Path = rel(p->abs);
  if (S_ISDIR(st.st_mode)) {
    if (req.Recursive) {
      // Counted before the deletion, as there is nothing left to count afterwards.
      r.Count = static_cast<int>(countFilesUnder(p->abs));
    } else {
      Fd d(openBeneath(p->dir.get(), p->name, O_RDONLY | O_DIRECTORY, kBeneath | RESOLVE_NO_SYMLINKS));
      if (d) {
        // One name is enough to know that the directory is not empty.
        auto names = readDirNames(d.get(), 1);
        if (names && !names->empty())
          return failure(opreg::Fail("directory_not_empty", "path",
                              base::Sprintf("%s is not empty; delete it with its contents to remove it", req.Path)));
      }
    }
    if (base::Error err = account::removeTreeBeneath(home, r.Path)) return failure(fsError(err, req.Path));
    return r;
  }
  if (::unlinkat(p->dir.get(), p->name.c_str(), 0) != 0) return failure(fsErrno(errno, req.Path));
  r.Count = 1;
  return r;
}

// Also serves as a move, since the new path may lie in another directory. That directory must
// already exist: nothing is created on the way.
fileResponse fileWorker::rename() {
  auto p = at(req.Path, true);
  if (!p) return failure(p.error());
  if (p->name == ".") return failure(opreg::Fail("path_refused", "path",
      "your home directory itself cannot be renamed"));
  if (textfmt::TrimSpace(req.To).empty()) return failure(opreg::Fail("invalid_path", "to", "name the new path"));
  auto to = at(req.To, false);
  if (!to) return failure(to.error());
  if (to->name == ".") return failure(opreg::Fail("invalid_path", "to", "name the new path"));
  auto exists = [&] { return opreg::Fail("already_exists", "to", base::Sprintf("%s already exists", req.To)); };
  struct stat st {};
  // This check does not follow links, so a link that leads nowhere also counts as existing. An
  // entry created after it is caught by RENAME_NOREPLACE below and gives the same answer.
  if (::fstatat(to->dir.get(), to->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return failure(exists());
  // Refuses to replace, so an entry that appears meanwhile is never lost.
  if (::renameat2(p->dir.get(), p->name.c_str(), to->dir.get(), to->name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return failure(exists());
    return failure(fsErrno(errno, req.To));
  }
  fileResponse r;
  r.Path = rel(to->abs);
  return r;
}

namespace {

// The recursive chmod: the entry at (dirFd, name), then what is under it in
// lexical order, links skipped.
struct ChmodWalk {
  const fileWorker& w;
  mode_t mode;
  // Counts the entries whose chmod succeeded, including those that already had the mode.
  int count = 0;

  // Failures become notes and the walk goes on with the next entry, so the result may be partial;
  // the count and the notes tell how far it got.
  void entry(int dirFd, const std::string& name, const std::string& relPath, const std::string& abs) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      w.note(base::Sprintf("skipped %s: %v", relPath, base::PathError("lstat", abs, errno)));
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      w.note(base::Sprintf("skipped the symbolic link %s", relPath));
      return;
    }
    // A directory gets its mode before it is opened, so a mode that adds read and search
    // permission also lets the walk in. Where the new mode takes them away, the entries below end
    // up as skipped.
    if (::fchmodat(dirFd, name.c_str(), mode, 0) != 0) {
      w.note(base::Sprintf("skipped %s: %v", relPath, base::PathError("chmod", abs, errno)));
    } else {
      count++;
    }
    if (!S_ISDIR(st.st_mode)) return;
    Fd d(openBeneath(dirFd, name, O_RDONLY | O_DIRECTORY, kBeneath | RESOLVE_NO_SYMLINKS));
    if (!d) {
      w.note(base::Sprintf("skipped %s: %v", relPath, base::PathError("open", abs, errno)));
      return;
    }
    auto names = readDirNames(d.get(), SIZE_MAX);
    if (!names) {
      w.note(base::Sprintf("skipped %s: %v", relPath, base::PathError("open", abs, base::ErrnoOf(names.error()))));
      return;
    }
    std::sort(names->begin(), names->end());
    // `d` stays open while the entries below are visited, so the walk holds one descriptor for
    // each level of depth.
    for (const std::string& n : *names) entry(d.get(), n, joinRel(relPath, n), abs + "/" + n);
  }
};

// The directories at the top of the home that keep their own permissions.
constexpr std::string_view kKeepPermsDirs[] = {".trash", "backups", ".ssh", "imap", "mail"};

// The walk of a permission repair: depth first, names in lexical order, no
// link followed, a directory's mode set before its listing is read.
struct PermsWalk {
  const fileWorker& w;
  int changed = 0, skipped = 0;

  // For failures worth a note. Places that only raise `skipped` do so without telling the user
  // why.
  void skip(const std::string& shown, const base::Error& err) {
    w.note(base::Sprintf("skipped %s: %v", shown, err));
    skipped++;
  }

  // `start` is true only for the entry the request named. It lifts the rule about directories that
  // keep their permissions, so a repair started directly on "mail" does work on it.
  void entry(int dirFd, const std::string& name, const std::string& relPath, const std::string& abs, bool start) {
    const std::string shown = relPath.empty() ? "." : relPath;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      skipped++;
      return;
    }
    // The whole path from the home is compared: "mail" is left alone, "www/mail" is not. Such a
    // directory is not entered and does not count as skipped.
    if (S_ISDIR(st.st_mode) && !start &&
        std::find(std::begin(kKeepPermsDirs), std::end(kKeepPermsDirs), relPath) != std::end(kKeepPermsDirs)) {
      w.note(base::Sprintf("left %s alone: it keeps its own permissions", shown));
      return;
    }
    if (S_ISLNK(st.st_mode) || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
      skipped++;
      return;
    }
    // The entry keeps its mode, but a directory is still entered below, so what it contains is
    // repaired.
    if (st.st_mode & (S_ISUID | S_ISGID)) {
      w.note(base::Sprintf("left %s alone: it is setuid or setgid", shown));
      skipped++;
    } else {
      // Files become 0644, which also takes away execute bits. Directories become 0755 and keep a
      // sticky bit: 01777 turns into 01755.
      const mode_t target = S_ISDIR(st.st_mode) ? (0755 | (st.st_mode & S_ISVTX)) : 0644;
      // Entries that are already right are not touched, so a second run over the same tree reports
      // 0 changed. The mask includes the sticky bit, so a file with 01644 is changed to 0644.
      if ((st.st_mode & 01777) != target) {
        if (::fchmodat(dirFd, name.c_str(), target, 0) != 0)
          skip(shown, base::PathError("chmod", abs, errno));
        else
          changed++;
      }
    }
    if (!S_ISDIR(st.st_mode)) return;
    Fd d(openBeneath(dirFd, name, O_RDONLY | O_DIRECTORY, kBeneath | RESOLVE_NO_SYMLINKS));
    if (!d) return skip(shown, base::PathError("open", abs, errno));
    auto names = readDirNames(d.get(), SIZE_MAX);
    if (!names) return skip(shown, base::PathError("open", abs, base::ErrnoOf(names.error())));
    std::sort(names->begin(), names->end());
    for (const std::string& n : *names) entry(d.get(), n, joinRel(relPath, n), abs + "/" + n, false);
  }
};

}  // namespace

// Count is the number of modes really changed, and Skipped the entries that were passed over or
// failed. Failures below the named entry do not fail the request.
fileResponse fileWorker::permsRepair() {
  auto p = at(req.Path, true);
  if (!p) return failure(p.error());
  if (inTrash(p->abs))
    return failure(opreg::Fail("path_refused", "path", "the wastebasket keeps its own permissions"));
  fileResponse r;
  r.Path = rel(p->abs);
  PermsWalk walk{*this};
  walk.entry(p->dir.get(), p->name, r.Path, p->abs, true);
  r.Count = walk.changed;
  r.Skipped = walk.skipped;
  return r;
}

// Changes a single entry, or with Recursive a whole tree through ChmodWalk. A single failed chmod
// is an error here, whereas the walk only notes it.
fileResponse fileWorker::chmod() {
  auto p = at(req.Path, true);
  if (!p) return failure(p.error());
  // Keeps the permission bits and the sticky bit and drops setuid and setgid, whatever the request
  // carries: 06755 becomes 0755.
  const mode_t mode = (req.FileMode & 0777) | (req.FileMode & 01000);
  fileResponse r;
  r.Path = rel(p->abs);
  r.Mode = modeText(mode);
  if (req.Recursive) {
    ChmodWalk walk{*this, mode};
    walk.entry(p->dir.get(), p->name, r.Path, p->abs);
    r.Count = walk.count;
    return r;
  }
  struct stat st {};
  if (::fstatat(p->dir.get(), p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failure(fsErrno(errno, req.Path));
  // fchmodat would follow the link and change its target. The link is noted instead, and the
  // request succeeds with a count of 0.
  if (S_ISLNK(st.st_mode)) {
    note(base::Sprintf("skipped the symbolic link %s", r.Path));
    return r;
  }
  if (::fchmodat(p->dir.get(), p->name.c_str(), mode, 0) != 0) return failure(fsErrno(errno, req.Path));
  r.Count = 1;
  return r;
}

}  // namespace kelvra::files
