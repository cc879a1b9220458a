/*
 * Brings home directories to one group and mode, for a single account or for a whole list. The
 * list pass filters out accounts with no usable home, then hands the rest to the single-account
 * step, which repeats the ownership check on an open descriptor. Values already right are not
 * written again, so repeated runs change nothing.
 */
#include "account/homes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "state/store.hpp"

namespace kelvra::account {

std::string_view webServerGroupFor(std::string_view webserver) {
  return webserver == "litespeed" ? "nogroup" : "www-data";
}

base::Error secureHome(const std::string& user, const sys::UnixIDs& ids, std::string_view webserver) {
  const std::string home = "/home/" + user;
  const base::Fd fd(::open(paths::At(home).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::PathError("open", home, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::PathError("stat", home, errno);
  // Compared on the descriptor, so fchown and fchmod below act on the very directory checked here,
  // even if the path is replaced meanwhile.
  if (static_cast<int>(st.st_uid) != ids.uid)
    return base::Errorf("%s belongs to uid %d, not to %s", home, int64_t(st.st_uid), user);
  auto group = sys::groupID(webServerGroupFor(webserver));
  const gid_t gid = static_cast<gid_t>(group ? *group : ids.gid);
  // Uid -1 leaves the owner alone. The group goes first: if this fails, the return comes before
  // 0710 could give the old group passage.
  if (st.st_gid != gid && ::fchown(fd.get(), static_cast<uid_t>(-1), gid) != 0)
    return base::PathError("chown", home, errno);
  // The mask includes setuid, setgid and sticky, so 02710 counts as different and is reset to
  // 0710.
  if ((st.st_mode & 07777) != kHomeMode && ::fchmod(fd.get(), kHomeMode) != 0)
    return base::PathError("chmod", home, errno);
  return nullptr;
}

void reconcileHomes(const opreg::Ctx& ctx, const state::NodeState& node, const std::vector<state::Account>& accounts) {
  for (const state::Account& a : accounts) {
    // The name becomes part of a path below, so it is checked first.
    if (!state::CheckName("account", a.Username)) continue;
    auto ids = sys::userIDs(a.Username);
    if (!ids) continue;  // no unix user yet or any more: no home to keep
    // Only root writes /home: a home that is missing or not the account's
    // own directory was made so by the administrator and is left alone.
    struct stat st {};
    // secureHome would return an error for these cases; skipping them here avoids a warning on
    // each run.
    if (::lstat(paths::At("/home/" + a.Username).c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        static_cast<int>(st.st_uid) != ids->uid)
      continue;
    if (base::Error err = secureHome(a.Username, *ids, node.Webserver))
      ctx.Warnf("[kelvra] warning: the home of %s keeps its owner and mode: %v\n", a.Username, err);
  }
}

}  // namespace kelvra::account
