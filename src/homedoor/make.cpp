/*
 * Walks a relative name one component at a time, reopening the path so far through the door after
 * each step, so the next mkdirat starts from a directory the door has accepted.
 */
#include "homedoor/make.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/oserror.hpp"

namespace kelvra::homedoor {

base::Result<Fd> MakeDirs(const Door& door, std::string_view rel, int uid, int gid, mode_t mode) {
  auto cur = door.OpenDir("");
  if (!cur) return cur;
  // An absolute name or a ".." anywhere: the door's own refusal.
  if (rel.starts_with('/')) return door.OpenDir(rel);
  std::string done;
  // An empty rel runs once, skips its empty name and yields the door's own directory; "a//b" gives
  // "a", "", "b".
  for (size_t start = 0; start <= rel.size();) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string name(rel.substr(start, slash - start));
    start = slash + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return door.OpenDir(rel);
    // Made closed to everybody until it is the account's.
    const bool made = ::mkdirat(cur->get(), name.c_str(), 0700) == 0;
    // EEXIST passes because OpenDir below judges whatever already holds the name.
    if (!made && errno != EEXIST) return base::Fail(base::PathError("mkdir", door.PathOf(Below(done, name)), errno));
    done = Below(done, name);
    auto next = door.OpenDir(done);
    if (!next) return next;
    // Mode comes last, so 0700 holds until ownership has changed; fchmod also ignores the umask.
    if (made && (::fchown(next->get(), uid, gid) != 0 || ::fchmod(next->get(), mode & 07777) != 0))
      return base::Fail(base::PathError("chown", door.PathOf(done), errno));
    cur = std::move(next);
  }
  return cur;
}

}  // namespace kelvra::homedoor
