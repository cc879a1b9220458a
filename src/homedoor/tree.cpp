/*
 * Opens, hands over, writes and appends to entries of a directory that is already open, where
 * another user may swap what a name stands for at any moment. Existing entries are opened first
 * and judged afterwards by fstat on the descriptor, so the thing checked is the thing used. The
 * dirfd and name pair does the work, while path serves only for messages. Owner and mode changes
 * all pass through give, and new content goes to a temporary file that is renamed into place,
 * except when appending.
 */
#include "homedoor/tree.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "homedoor/refusal.hpp"

namespace kelvra::homedoor {

namespace {

// The owner is set before the mode because chown can clear the setuid and setgid bits: a file set
// to 04755 first could end as 0755. A negative uid skips the gid as well.
base::Error give(int fd, const std::string& path, mode_t mode, int uid, int gid) {
  if (uid >= 0 && ::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
    return base::PathError("chown", path, errno);
  if (mode != kKeepMode && ::fchmod(fd, mode & 07777) != 0) return base::PathError("chmod", path, errno);
  return nullptr;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may take fewer bytes than asked: if 4 of 10 are taken, the loop goes on with the
    // other 6. On failure errno is left for the caller to report.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The regular file `name` opened without following or waiting, with its
// status; a refusal for a link or anything but a regular file.
base::Result<Fd> openEntry(int dirfd, const std::string& name, const std::string& path, int flags, struct stat& st) {
  Fd fd(::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    const int code = errno;
    if (code == ELOOP) return base::Fail(Refuse(path, ErrLink(), ELOOP, "is a symbolic link; refusing to follow it"));
    // Opening a FIFO for writing without waiting gives ENXIO when it has no reader, so this
    // concerns AppendFileAt.
    if (code == ENXIO) return base::Fail(Refuse(path, ErrNotFile(), ENXIO));
    // The errno is wrapped, so that AppendFileAt can still recognise a missing file with Missing.
    return base::Fail(base::Errorf("%s: %w", path, base::Errno(code)));
  }
  // The type is left to the callers to check, since GiveAt accepts directories too.
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  return fd;
}

// A regular file of uid's, or of root's (one it made there), with one
// name: never a second name of a file elsewhere.
bool fitsUser(const struct stat& st, int uid) {
  // With a negative uid only root's files fit.
  const bool owned = st.st_uid == 0 || (uid >= 0 && st.st_uid == static_cast<uid_t>(uid));
  return owned && st.st_nlink == 1;
}

}  // namespace

base::Result<Fd> OpenFileIn(int dirfd, const std::string& name, const std::string& path, int uid, struct stat* st) {
  struct stat seen {};
  auto fd = openEntry(dirfd, name, path, O_RDONLY, seen);
  if (!fd) return fd;
  if (!S_ISREG(seen.st_mode)) return base::Fail(Refuse(path, ErrNotFile(), S_ISDIR(seen.st_mode) ? EISDIR : EINVAL));
  if (!fitsUser(seen, uid)) return base::Fail(Refuse(path, ErrOwner(), EPERM));
  // O_NONBLOCK was there only for the open; this clears it now that the file is known to be
  // regular.
  if (::fcntl(fd->get(), F_SETFL, O_RDONLY) != 0) return base::Fail(base::PathError("open", path, errno));
  if (st) *st = seen;
  return fd;
}

base::Error SetDirAt(int fd, const std::string& path, mode_t mode, int uid, int gid) {
  return give(fd, path, mode, uid, gid);
}

base::Error GiveAt(int dirfd, const std::string& name, const std::string& path, mode_t mode, int uid, int gid) {
  struct stat st {};
  auto fd = openEntry(dirfd, name, path, O_RDONLY, st);
  if (!fd) return fd.error();
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Refuse(path, ErrNotFile(), EINVAL);
  // Directories are exempt, as their link count is commonly above one.
  if (S_ISREG(st.st_mode) && st.st_nlink != 1)
    return Refuse(path, ErrOwner(), EPERM, "has another name elsewhere; refusing to give it away");
  return give(fd->get(), path, mode, uid, gid);
}

base::Result<bool> WriteFileAt(int dirfd, const std::string& name, const std::string& path, std::string_view content,
                               mode_t mode, int uid, int gid, bool ifChanged) {
  if (ifChanged) {
    struct stat st {};
    if (auto old = OpenFileAt(dirfd, name, path, kAnyOwner, &st)) {
      const bool owned = uid < 0 || (st.st_uid == static_cast<uid_t>(uid) && st.st_gid == static_cast<gid_t>(gid));
      // The cheap comparisons come first, so a file of another size is never read. If the old file
      // can't be opened or read, the code falls through and replaces it.
      if (owned && (st.st_mode & 07777) == (mode & 07777) && st.st_nlink == 1 &&
          static_cast<size_t>(st.st_size) == content.size()) {
        auto text = ReadOpened(old->get(), path, static_cast<int64_t>(content.size()));
        if (text && *text == content) return false;
      }
    }
  }
  std::string temp;
  Fd fd;
  // Only a name already in use leads to another try; other errors end the call at once.
  for (int tries = 0; tries < 100 && fd.get() < 0; tries++) {
    uint64_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != sizeof r) return base::Fail(base::PathError("open", path, errno));
    temp = "." + name + ".tmp" + std::to_string(r);
    fd = Fd(::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0 && errno != EEXIST) return base::Fail(base::PathError("open", path, errno));
  }
  if (fd.get() < 0) return base::Fail(base::PathError("open", path, EEXIST));
  // The code is passed by value, so the errno is taken before unlinkat can change it.
  auto fail = [&](const char* op, int code) {
    ::unlinkat(dirfd, temp.c_str(), 0);
    return base::Fail(base::PathError(op, path, code));
  };
  if (base::Error e = give(fd.get(), path, mode, uid, gid)) {
    ::unlinkat(dirfd, temp.c_str(), 0);
    return base::Fail(e);
  }
  if (!writeAll(fd.get(), content)) return fail("write", errno);
  // Flushed before the rename, so the final name is not moved onto content that has yet to reach
  // the disk.
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  // release() gives up the descriptor, so Fd does not close it a second time, and a late error
  // from close is still reported.
  if (::close(fd.release()) != 0) return fail("close", errno);
  if (::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) return fail("rename", errno);
  return true;
}

base::Error AppendFileAt(int dirfd, const std::string& name, const std::string& path, std::string_view data,
                         mode_t mode, int uid, int gid) {
  struct stat st {};
  bool made = false;
  auto fd = openEntry(dirfd, name, path, O_WRONLY | O_APPEND, st);
  if (!fd && Missing(fd.error())) {
    // O_EXCL makes sure that `made` is true only for a file this call created. If another appears
    // between the two opens, the call fails with EEXIST.
    fd = openEntry(dirfd, name, path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, st);
    made = static_cast<bool>(fd);
  }
  if (!fd) return fd.error();
  if (!S_ISREG(st.st_mode)) return Refuse(path, ErrNotFile(), EINVAL);
  // A file just made is still root's here, so it passes before it is given to uid. One that was
  // there already keeps its owner and mode.
  if (!fitsUser(st, uid)) return Refuse(path, ErrOwner(), EPERM);
  if (made)
    if (base::Error e = give(fd->get(), path, mode, uid, gid)) return e;
  const ssize_t n = ::write(fd->get(), data.data(), data.size());
  if (n < 0) return base::PathError("write", path, errno);
  // A short write is reported and not continued, as another appender's data could land between the
  // two pieces.
  if (static_cast<size_t>(n) != data.size()) return base::PathError("write", path, EIO);
  return nullptr;
}

}  // namespace kelvra::homedoor
