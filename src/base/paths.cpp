/*
 * Prefixes system paths with one process-wide root and resets the modes of the shared state
 * directories. The named helpers go through At, which reads the root on each call, so a path built
 * before SetRootForTesting keeps the old prefix. SharedDirMode decides the mode that
 * RepairSharedDirs applies.
 */
#include "base/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/oserror.hpp"
#include "base/paths_testing.hpp"
#include "base/shared_dirs.hpp"

namespace kelvra::paths {

namespace {
std::string& root() {
  static std::string r;
  return r;
}
}  // namespace

const std::string& Root() { return root(); }
void SetRootForTesting(std::string r) {
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  root() = std::move(r);
}

std::string At(std::string_view absolute) {
  std::string out = root();
  out.append(absolute);
  return out;
}

std::string Etc() { return At("/etc/kelvra"); }
std::string VarLib() { return At("/var/lib/kelvra"); }
std::string Run() { return At("/run/kelvra"); }
std::string Tasks() { return At("/var/lib/kelvra/tasks"); }
std::string TemplatesCustom() { return At("/etc/kelvra/templates/custom"); }
std::string Secrets() { return At("/etc/kelvra/secrets"); }
std::string AgentDir() { return At("/etc/kelvra/agent"); }

unsigned SharedDirMode(std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  for (const std::string& shared : {VarLib(), Run()})
    if (dir == shared) return 0755;
  return 0;
}

base::Error RepairSharedDirs() {
  for (const std::string& dir : {VarLib(), Run()}) {
    // O_NOFOLLOW keeps the chmod off a symlink's target, and using the descriptor ties the check
    // and the change to one directory.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
      return base::PathError("open", dir, errno);
    }
    struct stat st {};
    const mode_t want = SharedDirMode(dir);
    base::Error err;
    // A directory not owned by root is left alone. The 07777 mask includes setuid, setgid and
    // sticky, so 01755 differs too and becomes 0755.
    if (::fstat(fd, &st) != 0)
      err = base::PathError("stat", dir, errno);
    else if (st.st_uid == 0 && (st.st_mode & 07777) != want && ::fchmod(fd, want) != 0)
      err = base::PathError("chmod", dir, errno);
    ::close(fd);
    if (err) return err;
  }
  return {};
}

}  // namespace kelvra::paths
