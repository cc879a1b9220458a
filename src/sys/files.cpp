/*
 * Writes files by staging and renaming, prunes directories against a set of names to keep, and
 * sets up directories others can enter but not list. A write first compares the present content;
 * StageFile then prepares a complete temporary file beside the target, which PlaceStaged renames
 * into place or DropStaged discards. A StagedFile carries only paths and facts, no descriptor, so
 * a successful StageFile has to be followed by one of the two or the temporary file stays on disk.
 */
#include "sys/files.hpp"

#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "base/oserror.hpp"
#include "sys/account.hpp"
#include "sys/staged_file.hpp"

namespace kelvra::sys {

namespace {


// A write may take fewer bytes than asked, so the view shrinks until nothing is left. On failure
// errno still holds the cause for the caller's message.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Creates a fresh temporary file next to `path`; returns its descriptor.
int create_temp(const std::string& path, std::string& tmp) {
  std::random_device rd;
  std::string dir = base::DirOf(path);
  std::string base = path.substr(path.find_last_of('/') + 1);
  for (int i = 0; i < 100; ++i) {
    tmp = dir + "/." + base + ".tmp" + std::to_string(rd());
    // O_EXCL fails with EEXIST when the name is taken, even by a link, and another random name is
    // tried. Mode 0600 keeps the file private until StageFile sets the final owner and mode.
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

ChangeResult removeStale(const std::string& dir, const std::set<std::string>& keep, bool trees) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return {};
    return {false, base::PathError("open", dir, errno)};
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells the
  // two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int read_errno = errno;
  ::closedir(d);
  if (read_errno) return {false, base::PathError("readdirent", dir, read_errno)};
  std::sort(names.begin(), names.end());

  ChangeResult res;
  for (auto& name : names) {
    if (keep.count(name)) continue;
    std::string p = dir + "/" + name;
    struct stat st;
    // lstat looks at the entry itself, so a link to a directory is unlinked below and its target
    // keeps its content.
    if (trees && ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
      if (ec) return {res.changed, base::PathError("unlinkat", p, ec.value())};
    } else if (::unlink(p.c_str()) != 0) {
      // What unlink refused may be an empty directory, so rmdir is tried. ENOTDIR from rmdir means
      // the entry is no directory, and then unlink's error is the one reported.
      int e = errno;
      if (::rmdir(p.c_str()) != 0) {
        if (errno != ENOTDIR) e = errno;
        return {res.changed, base::PathError("remove", p, e)};
      }
    }
    res.changed = true;
  }
  return res;
}

}  // namespace

base::Result<StagedFile> StageFile(const std::string& path_in, std::string_view content, unsigned mode,
                                   const UnixIDs* owner, std::span<const unsigned long> deferred) {
  // A link is followed, so the file it names is what changes.
  StagedFile f{path_in, "", 0, false};
  struct stat lst;
  if (::lstat(path_in.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = ::realpath(path_in.c_str(), nullptr)) {
      f.path = real;
      std::free(real);
    }
  }
  const std::string& path = f.path;
  if (base::Error err = base::MkdirAll(base::DirOf(path), 0755)) return base::Fail(err);

  int fd = create_temp(path, f.temp);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  // The error number comes in as an argument because close and unlink may overwrite errno before
  // the message is built.
  auto fail = [&](const char* op, int e) {
    ::close(fd);
    ::unlink(f.temp.c_str());
    return base::Fail(base::PathError(op, f.temp, e));
  };
  struct stat st, mine;
  if (::fstat(fd, &mine) != 0) return fail("stat", errno);
  f.dev = mine.st_dev;
  if (owner) {
    if (::fchown(fd, owner->uid, owner->gid) != 0) return fail("chown", errno);
  } else if (::stat(path.c_str(), &st) == 0 && (st.st_uid != mine.st_uid || st.st_gid != mine.st_gid)) {
    // No owner was asked for, so the new file takes over the owner and group of the file it
    // replaces.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) return fail("chown", errno);
  }
  // After the owner, since a change of owner may clear the set-ID bits, and before the content, so
  // no byte is written under a mode other than the final one.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (!write_all(fd, content)) return fail("write", errno);
  // `deferred` lists devices whose files are not flushed here. With an empty list the search ends
  // at end() and the file is flushed.
  f.flushed = std::find(deferred.begin(), deferred.end(), f.dev) == deferred.end();
  if (f.flushed && ::fsync(fd) != 0) return fail("sync", errno);
  // The descriptor is gone even when close reports an error, so `fail`, which would close it a
  // second time, is not used here.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(f.temp.c_str());
    return base::Fail(base::PathError("close", f.temp, e));
  }
  return f;
}

// The rename replaces the target in one step, which relies on both names lying in the same
// directory. After a failure the temporary file is already removed and nothing is left to drop.
base::Error PlaceStaged(const StagedFile& f) {
  if (::rename(f.temp.c_str(), f.path.c_str()) == 0) return nullptr;
  int e = errno;
  ::unlink(f.temp.c_str());
  return base::PathError("rename", f.path, e);
}

void DropStaged(const StagedFile& f) { ::unlink(f.temp.c_str()); }

namespace {

// WriteFileIfChanged's body; with `owner` the new file belongs to it, else
// to the owner of the file it replaces.
ChangeResult writeIfChanged(const std::string& path, std::string_view content, unsigned mode,
                            const UnixIDs* owner) {
  if (auto old = base::ReadFile(path); old && *old == content) return {};
  auto staged = StageFile(path, content, mode, owner);
  if (!staged) return {false, staged.error()};
  if (base::Error err = PlaceStaged(*staged)) return {false, err};
  return {true, nullptr};
}

}  // namespace

ChangeResult WriteFileIfChanged(const std::string& path, std::string_view content, unsigned mode) {
  return writeIfChanged(path, content, mode, nullptr);
}

ChangeResult WriteOwnedFileIfChanged(const std::string& path, std::string_view content, unsigned mode,
                                     const UnixIDs& owner) {
  ChangeResult r = writeIfChanged(path, content, mode, &owner);
  if (r.err || r.changed) return r;
  // The bytes matched, so the old file stayed and may have another owner or mode. Repairing these
  // leaves `changed` false.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {false, base::PathError("stat", path, errno)};
  if ((st.st_uid != static_cast<uid_t>(owner.uid) || st.st_gid != static_cast<gid_t>(owner.gid)) &&
      ::chown(path.c_str(), owner.uid, owner.gid) != 0)
    return {false, base::PathError("chown", path, errno)};
  if ((st.st_mode & 07777) != mode && ::chmod(path.c_str(), mode) != 0)
    return {false, base::PathError("chmod", path, errno)};
  return r;
}

ChangeResult RemoveStale(const std::string& dir, const std::set<std::string>& keep) {
  return removeStale(dir, keep, false);
}

ChangeResult RemoveStaleTree(const std::string& dir, const std::set<std::string>& keep) {
  return removeStale(dir, keep, true);
}

base::Error EnsureListlessDir(const std::string& path, int* fdOut) {
  if (base::Error err = base::MkdirAll(base::DirOf(path), 0755)) return err;
  if (::mkdir(path.c_str(), 0711) != 0 && errno != EEXIST) return base::PathError("mkdir", path, errno);
  // O_NOFOLLOW refuses a link as the last name. The checks and repairs then go through the
  // descriptor, so exchanging the path meanwhile cannot redirect them.
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return base::PathError("open", path, errno);
  struct stat st{};
  base::Error err;
  // A new directory is checked like an old one because the umask cuts mkdir's mode: umask 077
  // turns 0711 into 0700, which fchmod puts right.
  if (::fstat(dir, &st) != 0 || ((st.st_uid != 0 || st.st_gid != 0 || (st.st_mode & 07777) != 0711) &&
                                 (::fchown(dir, 0, 0) != 0 || ::fchmod(dir, 0711) != 0)))
    err = base::PathError("chmod", path, errno);
  if (fdOut && !err) {
    *fdOut = dir;
  } else {
    ::close(dir);
  }
  return err;
}

}  // namespace kelvra::sys
