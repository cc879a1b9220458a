#include "ca/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace kelvra::ca {

const base::Error ErrNotExist = base::New("file does not exist");

namespace {

class PathErrorValue : public base::ErrorValue {
 public:
  PathErrorValue(std::string op, std::string path, int err) : op_(std::move(op)), path_(std::move(path)), err_(err) {}
  std::string Message() const override {
    std::string text = std::strerror(err_);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
      text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return op_ + " " + path_ + ": " + text;
  }
  bool Is(const base::Error& target) const override { return err_ == ENOENT && target == ErrNotExist; }
  std::string_view TypeName() const override { return "*fs.PathError"; }

 private:
  std::string op_, path_;
  int err_;
};

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string random_suffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::to_string(gen() % 1000000000000ULL);
}

// Writes data to the new file `tmp` (which must not exist), flushes it and
// renames it over path; the temporary is removed on any failure.
base::Result<void> write_and_rename(const std::string& tmp, const std::string& path, std::string_view data,
                                    mode_t mode) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return base::Fail(PathError("open", tmp, errno));
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(PathError(op, tmp, err));
  };
  // The creation mode is filtered by the umask; set it exactly before any
  // byte is written.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(PathError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(PathError("rename", tmp, err));
  }
  // Make the rename itself durable; a failure here leaves the new file in place.
  int dfd = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return base::Ok();
}

}  // namespace

base::Error PathError(std::string_view op, std::string_view path, int err) {
  return base::MakeError<PathErrorValue>(std::string(op), std::string(path), err);
}

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(PathError("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    std::string tmp = dir_of(path) + "/." + base_of(path) + "." + random_suffix();
    auto r = write_and_rename(tmp, path, data, mode);
    if (r || attempt >= 5) return r;
    // Only a name clash with another writer's temporary is worth a retry.
    if (::access(tmp.c_str(), F_OK) != 0) return r;
  }
}

base::Result<void> WriteFileVia(const std::string& tmp, const std::string& path, std::string_view data,
                                mode_t mode) {
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return base::Fail(PathError("remove", tmp, errno));
  return write_and_rename(tmp, path, data, mode);
}

base::Result<void> MakeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(PathError("mkdir", path, ENOTDIR));
  }
  std::string parent = dir_of(path);
  if (parent != path && parent != "/" && parent != ".") {
    if (auto r = MakeDirs(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return base::Fail(PathError("mkdir", path, errno));
  return base::Ok();
}

base::Result<FileLock> FileLock::Acquire(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(PathError("open", path, errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return base::Fail(PathError("flock", path, err));
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

}  // namespace kelvra::ca
