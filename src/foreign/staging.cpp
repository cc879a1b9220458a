/*
 * Unpacks archive members into a directory tree that is held open by descriptor. A relative name
 * is split into components, and Stage walks them from the root with openat and O_NOFOLLOW, so a
 * symlink met on the way ends the walk with an error instead of being followed. The directories of
 * the last walk stay open as a cached chain, so code that replaces or moves a directory has to
 * drop its entries first. Bytes and files written through the copy helpers are reported to a
 * guard, which stops the import when the staging filesystem runs low. A nested home archive is
 * first copied into the stage as a file, then read back member by member into home/, and its file
 * is removed when its owner goes away.
 */
#include "foreign/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "archive/safepath.hpp"
#include "base/cleanpath.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"

namespace kelvra::foreign {

namespace {

// This is 262144 bytes. A stage allocates one such buffer and all its copyInto calls share it, so
// two of them can't run on one stage at the same time.
constexpr size_t kCopyBuffer = 256 << 10;

base::Error osError(std::string_view op, std::string_view path, int err) { return base::PathError(op, path, err); }

// Looks at the entry itself, not at what it points to. It overwrites errno when fstatat fails, so
// callers that still need an earlier errno must save it first.
bool isLink(int dir, const std::string& name) {
  struct stat st{};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

base::Error tooLarge(std::string_view name, int64_t size) {
  return opreg::Fail("invalid_archive", "file",
                     base::Sprintf("%s is %s, far larger than any settings file a panel writes; refusing to read it",
                                   name, textfmt::humanBytes(size)));
}

// Removes what is at name below dir, a directory with everything in it.
base::Error removeAt(int dir, const std::string& name, const std::string& shown) {
  // A symlink is not followed here: it doesn't count as a directory, so the link is unlinked and
  // its target stays.
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // An entry that is already gone counts as removed; other failures are reported.
    return errno == ENOENT ? base::Error() : osError("remove", shown, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return osError("remove", shown, errno);
    // On success the DIR takes over sub, and closedir closes both. Only the failure branch has to
    // close sub itself.
    DIR* d = ::fdopendir(sub);
    if (!d) {
      ::close(sub);
      return osError("remove", shown, errno);
    }
    // The names are collected before anything is deleted, so the directory doesn't change while
    // readdir is still walking it.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    base::Error err;
    for (const std::string& n : names) {
      // After the first error the remaining names are skipped, but the loop still runs out so that
      // closedir is reached. Every level of recursion keeps one directory open.
      if (!err) err = removeAt(::dirfd(d), n, shown + "/" + n);
    }
    ::closedir(d);
    if (err) return err;
    // The directory can only go once its entries are gone, as AT_REMOVEDIR refuses one that isn't
    // empty.
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return osError("remove", shown, errno);
    return nullptr;
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return osError("remove", shown, errno);
  return nullptr;
}

}  // namespace

// Adds to the running totals and now and then asks the filesystem how much room is left. The
// totals files_ and bytes_ serve the messages, while the Since counters decide when the next check
// is due.
base::Error stageGuard::add(int dirfd, int64_t files, int64_t bytes) {
  files_ += files;
  bytes_ += bytes;
  filesSince_ += files;
  bytesSince_ += bytes;
  // Reaching either step triggers a check. If everyFiles were 100, then 99 small files would pass
  // without a statvfs call and the 100th would cause one, unless the byte step was reached
  // earlier.
  if (bytesSince_ < limits_.everyBytes && filesSince_ < limits_.everyFiles) return nullptr;
  bytesSince_ = filesSince_ = 0;
  struct statvfs vfs{};
  // A filesystem that can't be queried doesn't stop the import; the next attempt comes after
  // another full step.
  if (::fstatvfs(dirfd, &vfs) != 0) return nullptr;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. 1000 blocks of
  // 4096 bytes give 4096000 bytes. The casts make the product 64 bits wide.
  const int64_t freeB = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  if (freeB < limits_.minFreeBytes) {
    return opreg::Fail("invalid_archive", "file",
                       base::Sprintf("the staging filesystem has %s left after %s were unpacked; the import stops "
                                     "before it fills the node",
                                     textfmt::humanBytes(freeB), textfmt::humanBytes(bytes_)));
  }
  // A file system without an inode count (btrfs and the like) says 0 of 0.
  if (vfs.f_files > 0 && static_cast<int64_t>(vfs.f_favail) < limits_.minFreeInodes) {
    return opreg::Fail("invalid_archive", "file",
                       base::Sprintf("the staging filesystem has %d inodes left after %d files were unpacked; the "
                                     "import stops before it fills the node",
                                     static_cast<int64_t>(vfs.f_favail), files_));
  }
  return nullptr;
}

// Applies two limits: one for a single member and one for the sum over all members taken so far. A
// size equal to a limit still passes, and a member over its own limit is not added to the sum.
base::Error stageGuard::takeSettings(std::string_view name, int64_t n) {
  if (n > limits_.settingsMember) return tooLarge(name, n);
  settings_ += n;
  if (settings_ > limits_.settingsTotal) return tooLarge(name, n);
  return nullptr;
}

// Takes over root, which the destructor closes together with the cached chain.
Stage::Stage(std::string path, int root, GuardLimits limits)
    : path_(std::move(path)), root_(root), guard_(limits), buf_(kCopyBuffer) {}

Stage::~Stage() {
  for (int fd : chainFds_) ::close(fd);
  if (root_ >= 0) ::close(root_);
}

base::Result<std::unique_ptr<Stage>> Stage::open(const std::string& dir, GuardLimits limits) {
  // Without O_NOFOLLOW a symlink given as the stage directory itself is followed; the ban on links
  // applies to what lies below it.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(osError("open", dir, errno));
  return std::unique_ptr<Stage>(new Stage(base::CleanPath(dir), fd, limits));
}

// Turns a member name into the components below the stage root, after safeJoin has accepted it. An
// empty result stands for the root itself. With path_ "/srv/stage" and the joined path
// "/srv/stage/a/b", the remainder "/a/b" gives "a" and "b".
base::Result<std::vector<std::string>> Stage::split(std::string_view rel) {
  auto joined = archive::safeJoin(path_, rel);
  if (!joined) return base::Fail(joined.error());
  std::vector<std::string> comps;
  std::string_view below = *joined;
  // The root is cut off by length, so the joined path has to begin with path_. For "/" nothing is
  // cut, because the loop drops leading slashes anyway.
  below.remove_prefix(std::min(below.size(), path_ == "/" ? size_t{0} : path_.size()));
  while (!below.empty()) {
    while (below.starts_with('/')) below.remove_prefix(1);
    if (below.empty()) break;
    const size_t slash = below.find('/');
    comps.emplace_back(below.substr(0, slash));
    below = slash == std::string_view::npos ? std::string_view() : below.substr(slash);
  }
  return comps;
}

// Returns a descriptor for the directory made of the first depth components, creating missing ones
// if asked. The stage keeps ownership: callers must not close it, and a later walk or forget()
// may. chain_ and chainFds_ run in parallel, with chainFds_[i] being the open directory for
// components 0 to i.
base::Result<int> Stage::dirAt(const std::vector<std::string>& comps, size_t depth, bool create,
                               std::string_view rel) {
  lastErrno_ = 0;
  // Counts the leading components shared with the last walk. With a, b, c cached and a, b, d
  // wanted, keep becomes 2: c is closed and d is opened below the descriptor of b.
  size_t keep = 0;
  while (keep < chain_.size() && keep < depth && chain_[keep] == comps[keep]) ++keep;
  while (chain_.size() > keep) {
    ::close(chainFds_.back());
    chainFds_.pop_back();
    chain_.pop_back();
  }
  // The full path of the first i+1 components, for messages only.
  const auto shownTo = [&](size_t i) {
    std::string shown = path_;
    for (size_t j = 0; j <= i; ++j) shown.append("/").append(comps[j]);
    return shown;
  };
  for (size_t i = keep; i < depth; ++i) {
    const int parent = i == 0 ? root_ : chainFds_[i - 1];
    const std::string& name = comps[i];
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST is accepted because something else may have created the name in between; the second
      // openat then decides whether it is a real directory.
      if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
        return base::Fail(osError("mkdir", shownTo(i), errno));
      }
      fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      const int err = errno;
      // Kept so that remove() can tell a missing parent from other failures. The copy in err is
      // needed too, since isLink may change errno.
      lastErrno_ = err;
      if (isLink(parent, name)) {
        return base::Fail(base::Errorf("archive entry %q would be written through the symlink %q", rel, shownTo(i)));
      }
      return base::Fail(osError(create ? "mkdir" : "open", shownTo(i), err));
    }
    chain_.push_back(name);
    chainFds_.push_back(fd);
  }
  return depth == 0 ? root_ : chainFds_[depth - 1];
}

// Splits a name into its open parent directory and its last component. The root has no parent
// here, so it comes back as root_ with an empty name, which callers that write or remove test for.
base::Result<Stage::Target> Stage::target(std::string_view rel, bool create) {
  auto comps = split(rel);
  if (!comps) return base::Fail(comps.error());
  if (comps->empty()) return Target{root_, ""};
  auto dir = dirAt(*comps, comps->size() - 1, create, rel);
  if (!dir) return base::Fail(dir.error());
  return Target{*dir, comps->back()};
}

// Drops a cached directory and everything below it, for use before the entry of that name is
// replaced or removed. Otherwise a later walk would match the old name and go on working in the
// old directory. The parent descriptor dir stays open, so the caller can go on using it.
void Stage::forget(int dir, const std::string& name) {
  for (size_t i = 0; i < chain_.size(); ++i) {
    const int parent = i == 0 ? root_ : chainFds_[i - 1];
    if (parent == dir && chain_[i] == name) {
      while (chain_.size() > i) {
        ::close(chainFds_.back());
        chainFds_.pop_back();
        chain_.pop_back();
      }
      return;
    }
  }
}

// Copies until the body reports 0 bytes. Data is charged to count and to the guard after it is
// written, so a refusal leaves what was written so far in the file.
base::Error Stage::copyInto(int fd, ByteReader& body, StagedCount& count, std::string_view rel) {
  for (;;) {
    auto got = body.Read(buf_.data(), buf_.size());
    if (!got) return got.error();
    if (*got == 0) return nullptr;
    // write may take fewer bytes than offered, so the rest is offered again from off.
    for (size_t off = 0; off < *got;) {
      const ssize_t put = ::write(fd, buf_.data() + off, *got - off);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return osError("write", path_ + "/" + std::string(rel), errno);
      off += static_cast<size_t>(put);
    }
    count.bytes += static_cast<int64_t>(*got);
    if (base::Error err = guard_.add(root_, 0, static_cast<int64_t>(*got))) return err;
  }
}

// Writes only the data blocks, each at its own offset, so the gaps between them stay holes. count
// and the guard see the data bytes, not the full size.
base::Error Stage::copySparse(int fd, TarReader& body, int64_t size, StagedCount& count, std::string_view rel) {
  for (;;) {
    const char* data = nullptr;
    size_t n = 0;
    int64_t at = 0;
    auto more = body.Block(data, n, at);
    if (!more) return more.error();
    if (!*more) break;
    // Comparing n with size - at avoids an addition that could overflow. With size 100 and at 90,
    // a block of 10 bytes fits and one of 11 is refused.
    if (at < 0 || at > size || static_cast<int64_t>(n) > size - at)
      return base::Errorf("archive entry %q holds data beyond its size", rel);
    for (size_t off = 0; off < n;) {
      const ssize_t put = ::pwrite(fd, data + off, n - off, static_cast<off_t>(at) + static_cast<off_t>(off));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return osError("write", path_ + "/" + std::string(rel), errno);
      off += static_cast<size_t>(put);
    }
    count.bytes += static_cast<int64_t>(n);
    if (base::Error err = guard_.add(root_, 0, static_cast<int64_t>(n))) return err;
  }
  // Holes up to the end are kept as the member's size, never dropped.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return osError("truncate", path_ + "/" + std::string(rel), errno);
  return nullptr;
}

// Reads a regular file of at most max bytes into memory. If mode is given, it receives the full
// st_mode, file type bits included, and it is left untouched when the type or size check fails.
base::Result<std::string> Stage::readFile(std::string_view rel, int64_t max, uint32_t* mode) {
  auto t = target(rel, false);
  if (!t) return base::Fail(t.error());
  const int fd = ::openat(t->dir, t->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP && isLink(t->dir, t->name)) {
      return base::Fail(base::Errorf("archive entry %q would be written through the symlink %q", rel,
                                     path_ + "/" + std::string(rel)));
    }
    return base::Fail(osError("open", path_ + "/" + std::string(rel), err));
  }
  std::string out;
  base::Error err;
  struct stat st{};
  // Checked on the open descriptor, so the answer concerns the file that is then read, even if the
  // name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    err = base::Errorf("%s is not a regular file", path_ + "/" + std::string(rel));
  } else if (st.st_size > max) {
    err = tooLarge(rel, st.st_size);
  } else {
    if (mode) *mode = st.st_mode;
    FdReader r(fd);
    char chunk[16 << 10];
    for (;;) {
      auto got = r.Read(chunk, sizeof chunk);
      if (!got) {
        err = got.error();
        break;
      }
      if (*got == 0) break;
      out.append(chunk, *got);
      // Checked again while reading, as the file can yield more than st_size promised.
      if (static_cast<int64_t>(out.size()) > max) {
        err = tooLarge(rel, static_cast<int64_t>(out.size()));
        break;
      }
    }
  }
  ::close(fd);
  if (err) return base::Fail(err);
  return out;
}

base::Error Stage::writeFile(std::string_view rel, std::string_view data, uint32_t mode) {
  MemoryReader body{std::string(data)};
  return writeFrom(rel, body, mode);
}

// Writes to a temporary name in the same directory and renames it over the target at the end.
// Until then the old content stays in place, and a failed copy leaves it as it was.
base::Error Stage::writeFrom(std::string_view rel, ByteReader& body, uint32_t mode) {
  auto t = target(rel, true);
  if (!t) return t.error();
  if (t->name.empty()) return osError("write", path_, EISDIR);
  // The name "a.conf" gives ".a.conf.kelvra-tmp". A leftover of that name is unlinked first,
  // because O_EXCL would fail on it.
  const std::string tmp = "." + t->name + ".kelvra-tmp";
  ::unlinkat(t->dir, tmp.c_str(), 0);
  const int fd = ::openat(t->dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const std::string shown = path_ + "/" + std::string(rel);
  if (fd < 0) return osError("create", shown, errno);
  StagedCount count;
  base::Error err = copyInto(fd, body, count, rel);
  // The file is created with 0600 and gets its real mode once it is complete. fchmod isn't subject
  // to the umask, and the mask 0777 drops setuid, setgid and sticky bits.
  if (!err && ::fchmod(fd, mode & 0777) != 0) err = osError("chmod", shown, errno);
  // close can report a late write error, so it is checked before the rename, but it doesn't
  // replace an earlier error.
  if (::close(fd) != 0 && !err) err = osError("close", shown, errno);
  forget(t->dir, t->name);
  if (!err && ::renameat(t->dir, tmp.c_str(), t->dir, t->name.c_str()) != 0) err = osError("rename", shown, errno);
  if (err) {
    ::unlinkat(t->dir, tmp.c_str(), 0);
    return err;
  }
  // Only the file is counted here; copyInto has already charged the bytes.
  return guard_.add(root_, 1, 0);
}

// Moves an entry within the stage and creates missing parent directories of the destination. It
// leaves the cached chain empty on the paths that reach its end, since a moved directory would
// otherwise still be cached under its old name.
base::Error Stage::rename(std::string_view from, std::string_view to) {
  auto src = target(from, false);
  if (!src) return src.error();
  if (src->name.empty()) return osError("rename", path_, EBUSY);
  // The source's directory stays open while the walk to the destination
  // may replace the cached chain.
  const int srcDir = ::fcntl(src->dir, F_DUPFD_CLOEXEC, 3);
  if (srcDir < 0) return osError("rename", path_ + "/" + std::string(from), errno);
  const std::string srcName = src->name;
  base::Error err;
  auto dst = target(to, true);
  if (!dst) {
    err = dst.error();
  } else if (dst->name.empty()) {
    err = osError("rename", path_, EBUSY);
  } else {
    // The first walk made the directories and found any error; the second one starts from root_
    // with nothing cached.
    chain_.clear();
    for (int fd : chainFds_) ::close(fd);
    chainFds_.clear();
    auto again = target(to, true);  // the destination's directory, freshly walked
    if (!again) {
      err = again.error();
    } else if (::renameat(srcDir, srcName.c_str(), again->dir, again->name.c_str()) != 0) {
      err = osError("rename", path_ + "/" + std::string(from), errno);
    }
  }
  ::close(srcDir);
  for (int fd : chainFds_) ::close(fd);
  chainFds_.clear();
  chain_.clear();
  return err;
}

// An existing directory is accepted and gets the given mode; an existing file or symlink is
// refused by the open below.
base::Error Stage::makeDir(std::string_view rel, uint32_t mode) {
  auto t = target(rel, true);
  if (!t) return t.error();
  const std::string shown = path_ + "/" + std::string(rel);
  if (t->name.empty()) return osError("mkdir", shown, EEXIST);
  if (::mkdirat(t->dir, t->name.c_str(), mode & 0777) != 0 && errno != EEXIST) return osError("mkdir", shown, errno);
  const int fd = ::openat(t->dir, t->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (isLink(t->dir, t->name)) {
      return base::Errorf("archive entry %q would be written through the symlink %q", rel, shown);
    }
    return osError("mkdir", shown, err);
  }
  // mkdirat applies the umask and does nothing to a directory that was already there, so the mode
  // is set here in both cases. errno is saved before close can change it.
  const int rc = ::fchmod(fd, mode & 0777);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return osError("chmod", shown, err);
  return nullptr;
}

// Removes a file or a whole tree. A missing entry or a missing parent is a success, while the
// stage root itself is refused.
base::Error Stage::remove(std::string_view rel) {
  auto t = target(rel, false);
  if (!t) {
    // Nothing can be below a missing directory.
    if (lastErrno_ == ENOENT) return nullptr;
    return t.error();
  }
  if (t->name.empty()) return osError("remove", path_, EBUSY);
  forget(t->dir, t->name);
  return removeAt(t->dir, t->name, path_ + "/" + std::string(rel));
}

bool Stage::exists(std::string_view rel) {
  struct ::stat st{};
  return stat(rel, st);
}

// Describes a symlink itself, so a dangling link also exists. Every failure gives false, whether
// the entry is missing or the walk was refused.
bool Stage::stat(std::string_view rel, struct ::stat& st) {
  auto t = target(rel, false);
  if (!t) return false;
  if (t->name.empty()) return ::fstat(root_, &st) == 0;
  return ::fstatat(t->dir, t->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Writes one tar member into the stage. Kinds that aren't unpacked are noted in leftOut and give
// an empty count rather than an error, so the import goes on without them.
base::Result<StagedCount> writeStagedMember(Stage& stage, std::string_view rel, const TarHeader& h,
                                            ByteReader& body) {
  StagedCount count;
  if (h.kind == TarHeader::Kind::Other || h.hardlink) {
    stage.leftOut().add(rel, archive::memberKind(h.type, h.hardlink));
    return count;
  }
  if (h.kind == TarHeader::Kind::Symlink && archive::checkLinkTarget(stage.path(), rel, h.link)) {
    stage.leftOut().add(rel, "a symbolic link leading out of the tree it arrived in");
    return count;
  }
  auto comps = stage.split(rel);
  if (!comps) return base::Fail(comps.error());
  const auto shown = [&] { return stage.path() + "/" + std::string(rel); };
  if (h.kind == TarHeader::Kind::Directory) {
    // The walk itself makes the directory, with dirAt's 0755; the mode in the header isn't used.
    auto dir = stage.dirAt(*comps, comps->size(), true, rel);
    if (!dir) return base::Fail(dir.error());
    return count;
  }
  if (comps->empty()) return base::Fail(osError("open", stage.path(), EISDIR));
  auto dir = stage.dirAt(*comps, comps->size() - 1, true, rel);
  if (!dir) return base::Fail(dir.error());
  const std::string& name = comps->back();
  // The name may be a cached directory from an earlier member, and the symlink branch can replace
  // it.
  stage.forget(*dir, name);
  if (h.kind == TarHeader::Kind::Symlink) {
    // unlink reports EISDIR for a directory on Linux. The second call then removes it only if it
    // is empty; otherwise symlinkat fails because the name is taken.
    if (::unlinkat(*dir, name.c_str(), 0) != 0 && errno == EISDIR) ::unlinkat(*dir, name.c_str(), AT_REMOVEDIR);
    if (::symlinkat(h.link.c_str(), *dir, name.c_str()) != 0) {
      return base::Fail(base::Errorf("symlink %s %s: %s", h.link, shown(), base::ErrnoText(errno)));
    }
    // A symlink uses up an inode, so the guard counts it, though the returned count does not
    // include it.
    if (base::Error err = stage.guard().add(stage.fd(), 1, 0)) return base::Fail(err);
    return count;
  }
  // An earlier link of this name has to go first, because O_NOFOLLOW would make the open fail on
  // it.
  if (isLink(*dir, name)) ::unlinkat(*dir, name.c_str(), 0);
  // A header without permission bits gets 0644. Otherwise only the permission bits are kept, so
  // 04755 becomes 0755.
  const mode_t mode = (h.mode & 0777) == 0 ? 0644 : (h.mode & 0777);
  const int fd = ::openat(*dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(osError("open", shown(), errno));
  base::Error err;
  // The mode given to openat is reduced by the umask and ignored for a file that already exists,
  // so it is set again.
  if (::fchmod(fd, mode) != 0) err = osError("chmod", shown(), errno);
  if (!err) {
    // A member of the tar itself keeps its holes as holes, and its size.
    if (auto* tar = dynamic_cast<TarReader*>(&body))
      err = stage.copySparse(fd, *tar, h.size, count, rel);
    else
      err = stage.copyInto(fd, body, count, rel);
  }
  if (!err && h.mtime) {
    // Set after the last write, which would move the modification time again. Access and
    // modification time both get the header's value.
    const timespec times[2] = {*h.mtime, *h.mtime};
    ::futimens(fd, times);
  }
  if (::close(fd) != 0 && !err) err = osError("close", shown(), errno);
  if (err) return base::Fail(err);
  count.files = 1;
  if (base::Error e = stage.guard().add(stage.fd(), 1, 0)) return base::Fail(e);
  return count;
}

// Reports an error if a component before the last one is a symlink. For root /s and target /s/a/b,
// a link at a is refused and a link at b is let through. Targets outside the root, and paths that
// end early at a missing entry, give no error.
base::Error refuseSymlinkInPath(Stage& stage, std::string_view target) {
  const std::string root = stage.path();
  const std::string clean = base::CleanPath(target);
  if (clean == root || !clean.starts_with(root + "/")) return nullptr;
  const std::string rel = clean.substr(root.size() + 1);
  auto comps = stage.split(rel);
  if (!comps) return nullptr;
  int dir = stage.fd();
  std::string shown = root;
  // This walk opens its own descriptors and closes them at the end, so the stage's cached chain
  // isn't disturbed.
  std::vector<int> opened;
  base::Error err;
  for (size_t i = 0; i < comps->size(); ++i) {
    const std::string& name = (*comps)[i];
    shown += "/" + name;
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
    if (S_ISLNK(st.st_mode)) {
      if (i + 1 < comps->size()) err = base::Errorf("archive entry %q would be written through the symlink %q", rel, shown);
      break;
    }
    if (i + 1 == comps->size() || !S_ISDIR(st.st_mode)) break;
    const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) break;
    opened.push_back(next);
    dir = next;
  }
  for (int fd : opened) ::close(fd);
  return err;
}

// Reads a whole settings member into memory. The limit is tested after each chunk, so at most
// 65536 bytes beyond it are held before the read stops. The stage-wide total is charged once, when
// the member is complete.
base::Result<std::string> readSettingsMember(Stage& stage, std::string_view name, ByteReader& body) {
  const GuardLimits& lim = stage.guard().limits();
  std::string out;
  char chunk[64 << 10];
  for (;;) {
    auto got = body.Read(chunk, sizeof chunk);
    if (!got) return base::Fail(got.error());
    if (*got == 0) break;
    out.append(chunk, *got);
    if (static_cast<int64_t>(out.size()) > lim.settingsMember) return base::Fail(tooLarge(name, static_cast<int64_t>(out.size())));
  }
  if (base::Error err = stage.guard().takeSettings(name, static_cast<int64_t>(out.size()))) return base::Fail(err);
  return out;
}

// Gives the space open to unprivileged users, with true beside it to mark a measured value. If
// statvfs fails, the default value is returned.
FreeBytes freeBytes(const std::string& path) {
  struct statvfs vfs{};
  if (::statvfs(path.c_str(), &vfs) != 0) return {};
  return {static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize), true};
}

base::Result<std::unique_ptr<NestedArchive>> NestedArchive::copy(Stage& stage, ByteReader& body) {
  const std::string rel = ".nested-home.tar";
  // A file left from an earlier copy would make the O_EXCL open below fail.
  if (base::Error err = stage.remove(rel)) return base::Fail(err);
  // Created before the file, so that its destructor removes a partly written copy on each error
  // return below.
  std::unique_ptr<NestedArchive> nested(new NestedArchive(stage, rel));
  const int fd = ::openat(stage.fd(), rel.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(osError("create", stage.path() + "/" + rel, errno));
  StagedCount count;
  base::Error err = stage.copyInto(fd, body, count, rel);
  if (::close(fd) != 0 && !err) err = osError("close", stage.path() + "/" + rel, errno);
  if (err) return base::Fail(err);
  return nested;
}

// Uses the stage, so the stage has to outlive this object. A failed removal isn't reported.
NestedArchive::~NestedArchive() { stage_->remove(rel_); }

// Calls fn for each member of a backup stream with its cleaned name and stops at the first error,
// passing on fn's own errors unchanged. Members that name only the root are skipped, yet they
// still count as members.
base::Error eachBackupMember(ByteReader& stream, std::string_view label, const BackupMemberFn& fn,
                             std::string_view lateFormat) {
  int64_t headers = 0;
  // The wording depends on how far reading got. Before the first header the input isn't taken for
  // a tar at all; later, lateFormat is used if given and must accept the label, the header count
  // and the error, in that order.
  const auto unreadable = [&](const base::Error& err) {
    std::string text;
    if (headers == 0) {
      text = base::Sprintf("%s is not a readable tar archive: %v", label, err);
    } else if (!lateFormat.empty()) {
      text = base::Sprintf(lateFormat, label, headers, err);
    } else {
      text = err.Message();
    }
    return opreg::Fail("invalid_archive", "file", std::move(text));
  };
  auto tar = TarReader::open(stream);
  if (!tar) return unreadable(tar.error());
  bool any = false;
  TarHeader h;
  for (;;) {
    auto more = (*tar)->Next(h);
    if (!more) return unreadable(more.error());
    if (!*more) break;
    any = true;
    ++headers;
    std::string name = base::CleanPath(h.name);
    while (name.starts_with("./")) name.erase(0, 2);
    if (name.empty() || name == ".") continue;
    if (base::Error err = fn(name, h, **tar)) return err;
  }
  // An archive that opens but holds no members is an error too, whereas one with nothing but
  // skipped members is not.
  if (!any) return opreg::Fail("invalid_archive", "file", base::Sprintf("%s holds no tar members at all", label));
  return nullptr;
}

// Opens the stored copy anew on each call and hands its members to fn. The body given to fn is the
// tar reader itself, so writeStagedMember recognises it and keeps holes as holes.
base::Error eachNestedMember(NestedArchive& nested, std::string_view name, const NestedMemberFn& fn) {
  Stage& stage = nested.stage();
  const int fd = ::openat(stage.fd(), nested.rel().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return osError("open", stage.path() + "/" + nested.rel(), errno);
  auto stream = openBackupFd(fd, name);
  if (!stream) return stream.error();
  auto tar = TarReader::open(**stream);
  if (!tar) return base::Errorf("nested home archive: %w", tar.error());
  TarHeader h;
  for (;;) {
    auto more = (*tar)->Next(h);
    if (!more) return base::Errorf("nested home archive: %w", more.error());
    if (!*more) break;
    std::string member = base::CleanPath(h.name);
    if (member.starts_with("./")) member.erase(0, 2);
    if (member == "." || member.empty()) continue;
    if (base::Error err = fn(member, h, **tar)) return err;
  }
  (*stream)->Close();
  return nullptr;
}

// Takes ownership of the nested archive, so its file is removed from the stage when the call ends,
// also after an error. Members written before an error stay in the stage.
base::Result<StagedCount> expandNestedHome(const opreg::Ctx* ctx, std::unique_ptr<NestedArchive> nested) {
  Stage& stage = nested->stage();
  StagedCount sum;
  base::Error err = eachNestedMember(*nested, nested->rel(), [&](const std::string& member, const TarHeader& h,
                                                                 ByteReader& body) -> base::Error {
    // The name is cleaned with a slash in front, as a path from the root, and the slash is then
    // cut off. The member "docs/a.txt" is written to "home/docs/a.txt"; one that names only the
    // root leaves nothing and is skipped.
    const std::string name = base::CleanPath("/" + member).substr(1);
    if (name.empty()) return nullptr;
    auto wrote = writeStagedMember(stage, "home/" + name, h, body);
    if (!wrote) return wrote.error();
    sum.files += wrote->files;
    sum.bytes += wrote->bytes;
    return nullptr;
  });
  if (err) return base::Fail(err);
  opreg::Logf(ctx, "expanded the nested home archive: %d file(s)", sum.files);
  return sum;
}

}  // namespace kelvra::foreign
