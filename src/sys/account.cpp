#include "sys/account.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/oserror.hpp"

namespace kelvra::sys {

namespace {

// A name that keys a path: never empty, ".", "..", nor holding "/" or NUL.
bool safe_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

base::Result<UnixIDs> userIDs(std::string_view user) {
  std::string name(user);
  std::vector<char> buf(16384);
  struct passwd pw, *found = nullptr;
  int rc;
  while ((rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 24)) {
    buf.resize(buf.size() * 2);
  }
  if (!found) {
    base::Error cause = rc != 0 && rc != ENOENT && rc != ESRCH ? base::Errno(rc) : base::Errorf("user: unknown user %s", name);
    return base::Fail(base::Errorf("unix user %s not found: %w", name, cause));
  }
  return UnixIDs{static_cast<int>(pw.pw_uid), static_cast<int>(pw.pw_gid)};
}

base::Result<int> groupID(std::string_view group) {
  std::string name(group);
  std::vector<char> buf(16384);
  struct group gr, *found = nullptr;
  int rc;
  while ((rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 24)) {
    buf.resize(buf.size() * 2);
  }
  if (!found) {
    base::Error cause = rc != 0 && rc != ENOENT && rc != ESRCH ? base::Errno(rc) : base::Errorf("group: unknown group %s", name);
    return base::Fail(base::Errorf("unix group %s not found: %w", name, cause));
  }
  return static_cast<int>(gr.gr_gid);
}

std::string accountScopeDir(std::string_view account) {
  return paths::At(base::Sprintf("/sys/fs/cgroup/kelvra.slice/kelvra-%s.slice/kelvra-userbackup", account));
}

void placeInAccountSlice(pid_t pid, std::string_view account) {
  if (!safe_name(account)) return;
  std::string dir = accountScopeDir(account);
  int rc;
  do {
    rc = ::mkdir(dir.c_str(), 0755);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EEXIST) return;
  int fd = ::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text = std::to_string(pid);
  [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

void removeAccountSliceScope(std::string_view account) {
  if (!safe_name(account)) return;
  ::rmdir(accountScopeDir(account).c_str());
}

}  // namespace kelvra::sys
