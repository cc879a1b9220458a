#include "state/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fmt.hpp"
#include "yaml/yaml.hpp"

namespace kelvra::state {
namespace {

// A failed system call on a path, in Go's *PathError form: "open /x: no such
// file or directory".
class PathError : public base::ErrorValue {
 public:
  PathError(std::string op, std::string path, int err) : op_(std::move(op)), path_(std::move(path)), errno_(err) {}
  std::string Message() const override {
    std::string text = std::strerror(errno_);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
      text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return op_ + " " + path_ + ": " + text;
  }
  std::string_view TypeName() const override { return "*fs.PathError"; }
  int Errno() const { return errno_; }

 private:
  std::string op_, path_;
  int errno_;
};

base::Error SysErr(std::string op, const std::string& path, int err = errno) {
  return base::MakeError<PathError>(std::move(op), path, err);
}

base::Result<std::string> ReadAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SysErr("open", path));
  std::string data;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Fail(SysErr("read", path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

base::Result<void> MkdirAll(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(SysErr("mkdir", dir, ENOTDIR));
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MkdirAll(dir.substr(0, slash)); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return base::Fail(SysErr("mkdir", dir));
  return base::Ok();
}

uint64_t RandomNumber() {
  uint64_t v = 0;
  if (::getrandom(&v, sizeof v, 0) != sizeof v) v = static_cast<uint64_t>(::getpid()) * 2654435761u ^ ::time(nullptr);
  return v;
}

}  // namespace

bool IsMissing(const base::Error& err) {
  auto* p = base::As<PathError>(err);
  return p && p->Errno() == ENOENT;
}

base::Result<void> loadYAML(const std::string& path, void* record, const base::TypeDesc* type) {
  auto data = ReadAll(path);
  if (!data) return base::Fail(data.error());
  return yaml::Unmarshal(*data, record, type);
}

base::Result<void> saveYAML(const std::string& path, base::Ref record) {
  auto text = yaml::Marshal(record);
  if (!text) return base::Fail(text.error());

  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string base_name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (auto r = MkdirAll(dir); !r) return r;

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    tmp = dir + "/." + base_name + "." + std::to_string(RandomNumber() % 10'000'000'000ull);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return base::Fail(SysErr("open", tmp));
  }
  if (fd < 0) return base::Fail(SysErr("open", tmp, EEXIST));

  auto fail = [&](base::Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(std::move(err));
  };
  if (::fchmod(fd, 0600) != 0) return fail(SysErr("chmod", tmp));
  const char* p = text->data();
  size_t left = text->size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(SysErr("write", tmp));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(SysErr("sync", tmp));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(SysErr("close", tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(SysErr("rename", tmp));

  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    int synced = ::fsync(dfd);
    int e = errno;
    ::close(dfd);
    if (synced != 0 && e != EINVAL) return base::Fail(SysErr("sync", dir, e));
  }
  return base::Ok();
}

base::Result<void> CheckName(std::string_view what, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return base::Fail(base::New(std::string(what) + " name " + base::Sprintf("%q", name) + " is not a valid file name"));
  return base::Ok();
}

base::Result<std::vector<std::string>> ListYAMLNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return names;
    return base::Fail(SysErr("open", dir));
  }
  ::fcntl(::dirfd(d), F_SETFD, FD_CLOEXEC);
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() > 5 && n.ends_with(".yaml")) names.emplace_back(n);
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return base::Fail(SysErr("readdirent", dir, e));
  std::sort(names.begin(), names.end());
  for (auto& n : names) n.resize(n.size() - 5);
  return names;
}

}  // namespace kelvra::state
