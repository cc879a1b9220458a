// Deep trees and a low descriptor limit, for the tests of walks that must
// hold a bounded number of descriptors however deep a tree is: a chain of
// directories whose path is longer than the kernel takes at once, made and
// read by descriptors, and a soft RLIMIT_NOFILE for a scope.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kelvra::testing {

// The descriptors this process has open now.
inline int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n - 1;  // the listing's own
}

// A soft limit on descriptors for the scope: what is open now and `spare`.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    struct rlimit l = old_;
    l.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + spare);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &l) == 0;
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  bool ok() const { return ok_; }

 private:
  struct rlimit old_ {};
  bool ok_ = false;
};

// A chain root/d/d/... of `depth` directories below root (made when
// missing), and at every level that `fileEvery` divides a file "f" holding
// the level's number. False (errno set) when a step fails.
inline bool MakeChain(const std::string& root, int depth, int fileEvery) {
  if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) return false;
  int cur = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; cur >= 0; level++) {
    if (fileEvery > 0 && level % fileEvery == 0) {
      const int f = ::openat(cur, "f", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const std::string text = std::to_string(level);
      const bool wrote = f >= 0 && ::write(f, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (f >= 0) ::close(f);
      if (!wrote) break;
    }
    if (level == depth) {
      ::close(cur);
      return true;
    }
    const int next = ::mkdirat(cur, "d", 0755) == 0 ? ::openat(cur, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(cur);
    cur = next;
  }
  if (cur >= 0) ::close(cur);
  return false;
}

// The path below a chain's root of its level `level`, and of `leaf` there.
inline std::string ChainRel(int level, const std::string& leaf = "") {
  std::string rel;
  for (int i = 0; i < level; i++) rel += (rel.empty() ? "" : "/") + std::string("d");
  if (!leaf.empty()) rel += (rel.empty() ? "" : "/") + leaf;
  return rel;
}

// The directory rel below root, a path of any length, opened by
// descriptors one component at a time without following a link; -1 when
// it cannot be.
inline int OpenDeep(const std::string& root, const std::string& rel) {
  int cur = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t at = 0; cur >= 0 && at < rel.size();) {
    size_t slash = rel.find('/', at);
    if (slash == std::string::npos) slash = rel.size();
    const std::string part = rel.substr(at, slash - at);
    at = slash + 1;
    const int next = ::openat(cur, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(cur);
    cur = next;
  }
  return cur;
}

// Writes `content` into the file `leaf` of the directory rel below root.
inline bool WriteDeep(const std::string& root, const std::string& rel, const std::string& leaf,
                      const std::string& content) {
  const int dir = OpenDeep(root, rel);
  if (dir < 0) return false;
  const int f = ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::close(dir);
  if (f < 0) return false;
  bool ok = true;
  for (size_t at = 0; ok && at < content.size();) {
    const ssize_t n = ::write(f, content.data() + at, content.size() - at);
    ok = n > 0;
    at += ok ? static_cast<size_t>(n) : 0;
  }
  ::close(f);
  return ok;
}

// The content of the file rel below root, a path of any length, reached by
// descriptors one component at a time; "(missing)" when it is not there.
inline std::string ReadDeep(const std::string& root, const std::string& rel) {
  int cur = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t at = 0;
  while (cur >= 0) {
    const size_t slash = rel.find('/', at);
    const std::string part = rel.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (slash == std::string::npos) {
      const int f = ::openat(cur, part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      ::close(cur);
      if (f < 0) break;
      std::string out;
      char buf[4096];
      for (ssize_t n; (n = ::read(f, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
      ::close(f);
      return out;
    }
    const int next = ::openat(cur, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(cur);
    cur = next;
    at = slash + 1;
  }
  return "(missing)";
}

}  // namespace kelvra::testing
