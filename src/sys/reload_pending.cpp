/*
 * Records an outstanding reload as one empty file per daemon: existence alone carries the state,
 * so marking or clearing twice ends the same way.
 */
#include "sys/reload_pending.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"

namespace kelvra::sys {

std::string reloadPendingPath(std::string_view daemon) {
  return paths::VarLib() + "/mail/reload-pending/" + std::string(daemon);
}

bool reloadPending(std::string_view daemon) {
  struct stat st {};
  // lstat does not follow a symbolic link, so even a dangling one counts; a failed lstat reads as
  // no marker.
  return ::lstat(reloadPendingPath(daemon).c_str(), &st) == 0;
}

base::Error markReloadPending(std::string_view daemon) {
  auto r = base::WriteFileAtomic(reloadPendingPath(daemon), "", 0644, {.dir_mode = 0755});
  return r ? base::Error{} : r.error();
}

base::Error clearReloadPending(std::string_view daemon) {
  std::string path = reloadPendingPath(daemon);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", path, errno);
  return {};
}

}  // namespace kelvra::sys
