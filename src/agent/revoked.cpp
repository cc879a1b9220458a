#include "agent/revoked.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fmt.hpp"
#include "base/time.hpp"

namespace kelvra::agent {
namespace {

void log_unreadable(const std::string& path, const std::string& why) {
  base::Time t = base::Time::Now();
  std::string line = base::Sprintf(
      "%04d/%02d/%02d %02d:%02d:%02d [kelvra] the revocation list %s could not be read (%s); keeping the last one\n",
      t.Year(), t.Month(), t.Day(), t.Hour(), t.Minute(), t.Second(), path, why);
  (void)!::write(2, line.data(), line.size());
}

}  // namespace

bool RevocationList::Contains(std::string_view serial) {
  if (path_.empty()) return false;
  // The metadata is looked at before the lock, so lookups on many
  // connections do not queue behind one another's stat.
  struct stat st {};
  const bool stat_ok = ::stat(path_.c_str(), &st) == 0;
  const int stat_errno = errno;
  const std::string wanted = normalise_(serial);
  std::lock_guard l(mu_);
  if (!stat_ok) {
    if (stat_errno == ENOENT || stat_errno == ENOTDIR) {
      set_.clear();
      loaded_ = false;  // a list that comes back is read whatever its time
    } else {
      log_unreadable(path_, base::Sprintf("stat %s: %s", path_, std::strerror(stat_errno)));
    }
  } else if (!loaded_ || st.st_mtim.tv_sec != mod_.tv_sec || st.st_mtim.tv_nsec != mod_.tv_nsec ||
             st.st_size != size_ || st.st_ino != ino_ || st.st_dev != dev_) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    std::string content;
    bool ok = fd >= 0;
    struct stat fst {};
    if (ok) {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) content.append(buf, size_t(n));
      ok = n == 0 && ::fstat(fd, &fst) == 0;
    }
    std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    if (!ok) {
      log_unreadable(path_, base::Sprintf("open %s: %s", path_, why));
    } else {
      auto serials = parse_(content);
      set_ = std::set<std::string, std::less<>>(serials.begin(), serials.end());
      // The identity of what was read, so a rename racing the read is seen next time.
      loaded_ = true;
      mod_ = fst.st_mtim;
      size_ = fst.st_size;
      ino_ = fst.st_ino;
      dev_ = fst.st_dev;
    }
  }
  return set_.count(wanted) != 0;
}

}  // namespace kelvra::agent
