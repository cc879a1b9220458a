#include "web/weblogs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <unordered_set>

#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "sys/account.hpp"
#include "sys/files.hpp"

namespace kelvra::web {

namespace {

const RE2& logNameRE() {
  static const RE2 re(R"(^(.+)\.(?:nginx|apache|litespeed)\.(?:access|error)\.log(?:\.[0-9]+)?(?:\.gz)?$)");
  return re;
}

// The servers whose logs the node's web server writes itself (LiteSpeed
// makes and rolls its own, so only its existing ones are put right).
std::vector<std::string> serversOf(const state::NodeState& node) {
  if (node.Webserver == "apache") return {"apache"};
  if (node.Webserver == "nginx_apache") return {"nginx", "apache"};
  if (node.Webserver == "litespeed") return {};
  return {"nginx"};
}

// Puts one entry of the directory right: a regular file keeps its owner and
// gets `gid` and mode 0640, through its descriptor; anything else is left.
// A regular file already so is not opened.
base::Error settle(int dir, const std::string& name, gid_t gid, bool create) {
  if (struct stat now{}; ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode) &&
                         now.st_gid == gid && (now.st_mode & 07777) == 0640)
    return nullptr;
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (create) flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const int fd = ::openat(dir, name.c_str(), flags, 0640);
  const std::string shown = std::string(kSiteLogDir) + "/" + name;
  if (fd < 0) return errno == ELOOP ? base::Error() : base::PathError("open", shown, errno);
  struct stat st{};
  base::Error err;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (st.st_gid != gid && ::fchown(fd, static_cast<uid_t>(-1), gid) != 0)
      err = base::PathError("chown", shown, errno);
    else if ((st.st_mode & 07777) != 0640 && ::fchmod(fd, 0640) != 0)
      err = base::PathError("chmod", shown, errno);
  }
  ::close(fd);
  return err;
}

}  // namespace

std::string siteOfLog(const std::string& name, const std::vector<state::Domain>& domains) {
  std::string site;
  if (!RE2::FullMatch(name, logNameRE(), &site)) return "";
  for (const state::Domain& d : domains)
    if (d.Name == site) return site;
  return "";
}

base::Error reconcileWebLogs(const state::NodeState& node, const std::vector<state::Domain>& domains) {
  const std::string path = paths::At(kSiteLogDir);
  int dir = -1;
  if (base::Error err = sys::EnsureListlessDir(path, &dir)) return err;
  base::Error err;

  std::map<std::string, gid_t> groupOf;  // site -> its account's group
  std::map<std::string, std::optional<gid_t>, std::less<>> accountGroup;  // one look-up per account
  const sys::UserDirectory users;
  for (const state::Domain& d : domains) {
    auto [known, fresh] = accountGroup.try_emplace(d.Account);
    if (fresh)
      if (auto ids = users.IDs(d.Account)) known->second = static_cast<gid_t>(ids->gid);
    if (known->second) groupOf[d.Name] = *known->second;
  }
  std::unordered_set<std::string> settled;  // the current logs put right here, which the walk passes over
  for (const state::Domain& d : domains) {
    auto g = groupOf.find(d.Name);
    if (err || g == groupOf.end()) continue;
    for (const std::string& server : serversOf(node))
      for (const char* kind : {"access", "error"}) {
        std::string name = base::Sprintf("%s.%s.%s.log", d.Name, server, kind);
        if (base::Error e = settle(dir, name, g->second, true)) err = e;
        else settled.insert(std::move(name));
      }
  }
  if (!err) {
    const int walk = ::dup(dir);
    DIR* entries = walk < 0 ? nullptr : ::fdopendir(walk);
    if (!entries && walk >= 0) ::close(walk);
    while (entries) {
      const dirent* e = ::readdir(entries);
      if (!e) break;
      const std::string name = e->d_name;
      if (name == "." || name == ".." || settled.count(name)) continue;
      // Only the node's sites are in groupOf: another name's logs get group 0.
      std::string site;
      if (!RE2::FullMatch(name, logNameRE(), &site)) continue;
      auto g = groupOf.find(site);
      if (base::Error se = settle(dir, name, g == groupOf.end() ? 0 : g->second, false); se && !err) err = se;
    }
    if (entries) ::closedir(entries);
  }
  ::close(dir);
  return err;
}

}  // namespace kelvra::web
