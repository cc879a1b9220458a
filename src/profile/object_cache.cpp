#include "profile/object_cache.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "resp/resp.hpp"
#include "state/cache_migration.hpp"
#include "sys/run.hpp"

namespace kelvra::profile {

namespace {

const base::Duration kCacheTimeout(30 * base::Duration::Second);

// The installed version of a package, "" when it is not installed.
std::string packageVersion(const std::string& package) {
  auto out = sys::Output("dpkg-query", {"-W", "-f", "${Status}\t${Version}", package});
  if (out.err) return "";
  const size_t tab = out.text.find('\t');
  if (tab == std::string::npos || !std::string_view(out.text).substr(0, tab).ends_with(" installed")) return "";
  return out.text.substr(tab + 1);
}

const char* fileType(mode_t m) {
  if (S_ISDIR(m)) return "directory";
  if (S_ISFIFO(m)) return "named pipe";
  if (S_ISSOCK(m)) return "socket";
  if (S_ISCHR(m)) return "character device";
  if (S_ISBLK(m)) return "block device";
  if (S_ISLNK(m)) return "symbolic link";
  return "special file";
}

opreg::Message detailMsg(const char* key, const std::string& text, std::map<std::string, std::string> args = {}) {
  return opreg::Message{.Key = key, .Args = std::move(args), .Text = text};
}

}  // namespace

std::string cacheServerName(const std::string& address) {
  auto conn = resp::Conn::Dial(address, kCacheTimeout);
  if (!conn) return "";
  auto [v, err] = (*conn)->Cmd("INFO", {"server"});
  (*conn)->Close();
  if (err) return "";
  const std::string text = v.Text();
  if (text.find("valkey_version:") != std::string::npos) return "valkey";
  if (text.find("redis_version:") != std::string::npos) return "redis";
  return "";
}

base::Error keepLegacyCacheConfReadable(const std::string& path, const std::string& group) {
  std::vector<char> buf(16384);
  struct group gr{};
  struct group* found = nullptr;
  while (::getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1 << 20))
    buf.resize(buf.size() * 4);
  if (!found) return {};
  const std::string gidText = std::to_string(found->gr_gid);
  auto gid = base::ParseInt(gidText);
  if (!gid) return base::Errorf("group %s has gid %q", group, gidText);
  int fd = ::open(paths::At(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return base::Errorf("not opened as a plain file, so left as it is: %w", base::Errno(errno));
  }
  struct stat st{};
  base::Error err;
  if (::fstat(fd, &st) != 0) {
    err = base::Errno(errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = base::Errorf("is a %s, not a regular file; left as it is", fileType(st.st_mode));
  } else if (::fchown(fd, 0, static_cast<gid_t>(*gid)) != 0) {
    err = base::Errorf("could not be made root:%s: %w", group, base::Errno(errno));
  } else if (::fchmod(fd, 0640) != 0) {
    err = base::Errorf("could not be made 0640: %w", base::Errno(errno));
  }
  ::close(fd);
  return err;
}

advisor::NodeCheck checkCacheMigration(const state::NodeState& node) {
  advisor::NodeCheck c{.Name = "object-cache", .OK = true};
  const bool wanted = node.HasRole("mail") || node.HasTool("valkey") || node.HasTool("redis");
  if (!wanted) {
    c.addDetail({detailMsg("check.detail.cache-none", "this server runs no object cache")});
    return c;
  }
  auto record = state::LoadCacheMigration();
  if (!record) {
    c.OK = false;
    c.addDetail({detailMsg("check.detail.cache-record-unreadable",
                           base::Sprintf("the migration record could not be read: %v", record.error()),
                           {{"error", record.error().Message()}})});
    return c;
  }
  const std::string version = packageVersion("valkey-server");
  if (sys::RunQ("systemctl", {"is-active", "--quiet", "valkey-server"})) {
    c.OK = false;
    c.addDetail({detailMsg("check.detail.cache-down",
                           base::Sprintf("valkey-server %s is not running; the spam filter has no memory and "
                                         "WordPress has no object cache",
                                         version),
                           {{"version", version}})});
    return c;
  }
  if (!record->has_value()) {
    c.Detail = base::Sprintf("Valkey %s", version);
    return c;
  }
  const auto& m = **record;
  const auto& b = m.Bayes;
  const std::string date = m.At.UTC().Format("2006-01-02");
  if (b.Present && (b.Retrained || b.LearnsAfter < b.LearnsBefore)) {
    c.Warn = true;
    c.addDetail({detailMsg("check.detail.cache-bayes-retrained",
                           base::Sprintf("Valkey %s — the spam filter was retrained when this server moved off Redis "
                                         "(%s). It learns again from live mail; the old data is in %s",
                                         version, b.Reason, m.RestorePoint),
                           {{"version", version}, {"reason", b.Reason}, {"path", m.RestorePoint}})});
  } else if (b.Present) {
    c.addDetail({detailMsg("check.detail.cache-moved-learns",
                           base::Sprintf("Valkey %s — moved off Redis on %s with all %d learns", version, date,
                                         b.LearnsAfter),
                           {{"version", version}, {"date", date}, {"learns", std::to_string(b.LearnsAfter)}})});
  } else {
    c.addDetail({detailMsg("check.detail.cache-moved", base::Sprintf("Valkey %s — moved off Redis on %s", version, date),
                           {{"version", version}, {"date", date}})});
  }
  return c;
}

}  // namespace kelvra::profile
