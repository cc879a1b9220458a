#include "appengine/copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.hpp"
#include "base/oserror.hpp"

namespace kelvra::appengine {

namespace {

struct Copier {
  const std::set<std::string>& skip;
  std::string base;
  bool hardlink;
  CopyResult res;

  bool skipped(const std::string& path) const {
    if (skip.empty() || !path.starts_with(base)) return false;
    std::string rel = path.substr(base.size());
    while (rel.starts_with('/')) rel.erase(0, 1);
    return skip.contains(rel);
  }

  base::Error copyFile(const std::string& from, const std::string& to, const struct stat& st) {
    ::unlink(to.c_str());
    if (hardlink) {
      if (::link(from.c_str(), to.c_str()) != 0) return base::PathError("link", to, errno);
      ++res.files;
      res.bytes += st.st_size;
      return nullptr;
    }
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return base::PathError("open", from, errno);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777);
    if (out < 0) {
      int e = errno;
      ::close(in);
      return base::PathError("open", to, e);
    }
    base::Error err;
    off_t left = st.st_size;
    while (left > 0) {
      ssize_t n = ::sendfile(out, in, nullptr, static_cast<size_t>(std::min<off_t>(left, 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = base::PathError("write", to, errno);
        break;
      }
      if (n == 0) break;
      left -= n;
    }
    if (!err && ::fchown(out, st.st_uid, st.st_gid) != 0 && errno != EPERM) err = base::PathError("chown", to, errno);
    if (!err && ::fchmod(out, st.st_mode & 07777) != 0) err = base::PathError("chmod", to, errno);
    ::close(in);
    if (::close(out) != 0 && !err) err = base::PathError("close", to, errno);
    if (err) return err;
    ++res.files;
    res.bytes += st.st_size;
    return nullptr;
  }

  base::Error copyDir(const std::string& from, const std::string& to, const struct stat& st) {
    if (::mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) return base::PathError("mkdir", to, errno);
    auto entries = base::ReadDir(from);
    if (!entries) return entries.error();
    for (const base::DirEntry& e : *entries) {
      if (base::Error err = copy(from + "/" + e.name, to + "/" + e.name)) return err;
    }
    if (::lchown(to.c_str(), st.st_uid, st.st_gid) != 0 && errno != EPERM) return base::PathError("chown", to, errno);
    if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return base::PathError("chmod", to, errno);
    return nullptr;
  }

  base::Error copy(const std::string& from, const std::string& to) {
    if (skipped(from)) return nullptr;
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return base::PathError("lstat", from, errno);
    if (S_ISDIR(st.st_mode)) return copyDir(from, to, st);
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4095) + 1);
      ssize_t n = ::readlink(from.c_str(), buf.data(), buf.size());
      if (n < 0) return base::PathError("readlink", from, errno);
      ::unlink(to.c_str());
      if (::symlink(std::string(buf.data(), static_cast<size_t>(n)).c_str(), to.c_str()) != 0)
        return base::PathError("symlink", to, errno);
      if (::lchown(to.c_str(), st.st_uid, st.st_gid) != 0 && errno != EPERM)
        return base::PathError("chown", to, errno);
      return nullptr;
    }
    if (S_ISREG(st.st_mode)) return copyFile(from, to, st);
    return nullptr;  // devices, sockets and pipes are no part of an application
  }
};

}  // namespace

CopyResult appCopyTree(const std::string& src, const std::string& dst, const std::set<std::string>& skip,
                       const std::string& base, bool hardlink) {
  Copier c{skip, base, hardlink, {}};
  c.res.err = c.copy(src, dst);
  return c.res;
}

}  // namespace kelvra::appengine
