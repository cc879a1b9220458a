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

namespace kelvra::sys {

namespace {


bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string parent_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates a fresh temporary file next to `path`; returns its descriptor.
int create_temp(const std::string& path, std::string& tmp) {
  std::random_device rd;
  std::string dir = parent_of(path);
  std::string base = path.substr(path.find_last_of('/') + 1);
  for (int i = 0; i < 100; ++i) {
    tmp = dir + "/." + base + ".tmp" + std::to_string(rd());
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
    if (trees && ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
      if (ec) return {res.changed, base::PathError("unlinkat", p, ec.value())};
    } else if (::unlink(p.c_str()) != 0) {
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

namespace {

// WriteFileIfChanged's body; with `owner` the new file belongs to it, else
// to the owner of the file it replaces.
ChangeResult writeIfChanged(const std::string& path_in, std::string_view content, unsigned mode,
                            const UnixIDs* owner) {
  if (auto old = base::ReadFile(path_in); old && *old == content) return {};

  // A link is followed, so the file it names is what changes.
  std::string path = path_in;
  struct stat lst;
  if (::lstat(path_in.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = ::realpath(path_in.c_str(), nullptr)) {
      path = real;
      std::free(real);
    }
  }
  if (base::Error err = base::MkdirAll(parent_of(path), 0755)) return {false, err};

  std::string tmp;
  int fd = create_temp(path, tmp);
  if (fd < 0) return {false, base::PathError("open", path, errno)};
  auto fail = [&](const char* op, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return ChangeResult{false, base::PathError(op, op == std::string_view("rename") ? path : tmp, e)};
  };
  struct stat st, mine;
  if (owner) {
    if (::fchown(fd, owner->uid, owner->gid) != 0) return fail("chown", errno);
  } else if (::stat(path.c_str(), &st) == 0 && ::fstat(fd, &mine) == 0 &&
             (st.st_uid != mine.st_uid || st.st_gid != mine.st_gid)) {
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) return fail("chown", errno);
  }
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (!write_all(fd, content)) return fail("write", errno);
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  ::close(fd);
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

}  // namespace kelvra::sys
