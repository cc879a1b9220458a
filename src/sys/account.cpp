#include "sys/account.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <mutex>
#include <vector>

#include "base/ascii.hpp"
#include "base/fields.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/oserror.hpp"
#include "sys/run.hpp"

namespace kelvra::sys {

namespace {

// A name that keys a path: never empty, ".", "..", nor holding "/" or NUL.
bool safe_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// "unix user <name> not found: <cause>", the cause "user: unknown user
// <name>" when the name service knows no such user.
std::unexpected<base::Error> unknownUser(std::string_view name, base::Error cause) {
  if (!cause) cause = base::Errorf("user: unknown user %s", name);
  return base::Fail(base::Errorf("unix user %s not found: %w", name, cause));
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
  if (!found) return unknownUser(name, rc != 0 && rc != ENOENT && rc != ESRCH ? base::Errno(rc) : base::Error());
  return UnixIDs{static_cast<int>(pw.pw_uid), static_cast<int>(pw.pw_gid)};
}

base::Result<std::string> userName(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw, *found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 24)) {
    buf.resize(buf.size() * 2);
  }
  if (!found || !pw.pw_name || !*pw.pw_name)
    return base::Fail(base::Errorf("uid %d has no user account on this node", int64_t(uid)));
  return std::string(pw.pw_name);
}

namespace {

// The sources of the one passwd line of nsswitch.conf; nullopt when there
// is none or more than one.
std::optional<std::vector<std::string_view>> passwdSources(std::string_view nsswitch) {
  std::optional<std::vector<std::string_view>> out;
  int lines = 0;
  for (size_t at = 0; at < nsswitch.size();) {
    const size_t end = std::min(nsswitch.find('\n', at), nsswitch.size());
    std::string_view line = nsswitch.substr(at, end - at);
    at = end + 1;
    line = line.substr(0, line.find('#'));
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos ||
        !base::ascii::EqualFold(base::ascii::TrimSpace(line.substr(0, colon)), "passwd"))
      continue;
    lines++;
    out = base::ascii::Fields(line.substr(colon + 1));
  }
  if (lines != 1) return std::nullopt;
  return out;
}

// The services nss-systemd asks that list all the users they answer.
constexpr std::array<std::string_view, 4> kListingServices{"io.systemd.DynamicUser", "io.systemd.Home",
                                                           "io.systemd.Multiplexer", "io.systemd.NameServiceSwitch"};

// The names in /run/systemd/userdb; none when it is not there.
std::optional<std::vector<std::string>> userdbServices() {
  std::vector<std::string> out;
  DIR* dir = ::opendir("/run/systemd/userdb");
  if (!dir) {
    if (errno == ENOENT) return out;
    return std::nullopt;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(dir);
  return out;
}

}  // namespace

ReadThroughCover::ReadThroughCover(std::string_view nsswitch,
                                   const std::optional<std::vector<std::string>>& userdbServices) {
  const auto sources = passwdSources(nsswitch);
  if (!sources || sources->empty()) return;
  for (std::string_view source : *sources) {
    if (source == "systemd") systemd_ = true;
    else if (source != "files") return;
  }
  if (systemd_) {
    if (!userdbServices) return;
    for (const std::string& service : *userdbServices) {
      if (service == "io.systemd.Machine") machine_ = true;
      else if (std::find(kListingServices.begin(), kListingServices.end(), service) == kListingServices.end()) return;
    }
  }
  any_ = true;
}

bool ReadThroughCover::Covers(std::string_view name) const {
  if (!any_) return false;
  if (systemd_ && (name == "root" || name == "nobody" || (machine_ && name.starts_with("vu-")))) return false;
  return true;
}

UserDirectory::UserDirectory() {
  // The enumeration's position is the process's own: one pass at a time.
  static std::mutex enumerating;
  std::lock_guard lock(enumerating);
  std::vector<char> buf(16384);
  struct passwd pw, *found = nullptr;
  ::setpwent();
  for (;;) {
    const int rc = ::getpwent_r(&pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 24)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // Stopping early only leaves more names to userIDs.
    if (rc != 0 || !found) {
      if (rc == ENOENT || rc == 0)
        cover_.emplace(base::ReadFile("/etc/nsswitch.conf").value_or(""), userdbServices());
      break;
    }
    listed_.try_emplace(pw.pw_name, UnixIDs{static_cast<int>(pw.pw_uid), static_cast<int>(pw.pw_gid)});
  }
  ::endpwent();
}

base::Result<UnixIDs> UserDirectory::IDs(std::string_view user) const {
  auto it = listed_.find(user);
  if (it != listed_.end()) return it->second;
  if (cover_ && cover_->Covers(user)) return unknownUser(user, nullptr);
  return userIDs(user);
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

namespace {

// The hierarchies an account's slice can be in: the unified one first (at
// the top on a cgroup2 host, beside v1 on a hybrid one), then the v1
// controllers that carry the slices' limits. cpuset is not among them: a v1
// cpuset group takes no process before its cpus and mems are set.
constexpr std::array<std::string_view, 8> kHierarchies{"",     "/unified", "/memory",      "/pids",
                                                       "/cpu", "/cpuacct", "/cpu,cpuacct", "/blkio"};

// A run's group is made in systemd's own hierarchy too, where a hybrid
// host's systemd tracks the processes of its units: so no unit of the
// node's counts a process of hers.
constexpr std::array<std::string_view, 9> kRunHierarchies{"",     "/unified", "/memory",      "/pids",  "/cpu",
                                                          "/cpuacct", "/cpu,cpuacct", "/blkio", "/systemd"};

std::string sliceIn(std::string_view hierarchy, std::string_view account) {
  return paths::At(base::Sprintf("/sys/fs/cgroup%s/kelvra.slice/kelvra-%s.slice", hierarchy, account));
}

// A group below a slice, made when missing: its cgroup.procs.
base::Result<std::string> workerGroup(const std::string& slice, std::string_view name = "kelvra-userbackup") {
  const std::string dir = slice + "/" + std::string(name);
  int rc;
  do {
    rc = ::mkdir(dir.c_str(), 0755);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EEXIST) return base::Fail(base::PathError("mkdir", dir, errno));
  return dir + "/cgroup.procs";
}

base::Error placeIn(const std::string& slice, pid_t pid) {
  auto group = workerGroup(slice);
  if (!group) return group.error();
  const std::string& procs = *group;
  int fd = ::open(procs.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::PathError("open", procs, errno);
  const std::string text = std::to_string(pid);
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) return base::PathError("write", procs, n < 0 ? err : EIO);
  return nullptr;
}

}  // namespace

bool startAccountSlice(std::string_view account) {
  if (!safe_name(account)) return false;
  for (std::string_view h : kHierarchies)
    if (struct stat st {}; ::stat(sliceIn(h, account).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  const std::string unit = base::Sprintf("kelvra-%s.slice", account);
  if (::access(paths::At("/etc/systemd/system/" + unit).c_str(), F_OK) != 0 || RunQ("systemctl", {"start", unit}))
    return false;
  for (std::string_view h : {std::string_view(), std::string_view("/unified")})
    if (struct stat st {}; ::stat(sliceIn(h, account).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  return false;
}

base::Error placeInAccountSlice(pid_t pid, std::string_view account) {
  if (!safe_name(account)) return base::Errorf("%q is no account name", account);
  bool unified = false, other = false, any = false;
  base::Error first;
  for (std::string_view h : kHierarchies) {
    const std::string slice = sliceIn(h, account);
    struct stat st {};
    if (::stat(slice.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    any = true;
    base::Error err = placeIn(slice, pid);
    if (h.empty() || h == "/unified") {
      if (!err) unified = true;
      else if (!first) first = err;
    } else {
      other = other || !err;
    }
  }
  if (unified) return nullptr;
  if (first) return first;
  if (other) return base::Errorf("the slice kelvra-%s.slice has no group on the unified hierarchy", account);
  // A slice systemd has not started yet (nothing of hers ran in it so far)
  // has no group: it is started, and the process moved into it then.
  if (!any && startAccountSlice(account)) return placeInAccountSlice(pid, account);
  return nullptr;  // the account has no slice: there is nothing to move into
}

std::vector<std::string> accountSliceProcs(std::string_view account) {
  std::vector<std::string> out;
  if (!safe_name(account)) return out;
  for (std::string_view h : kHierarchies) {
    const std::string slice = sliceIn(h, account);
    struct stat st {};
    if (::stat(slice.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (auto group = workerGroup(slice)) out.push_back(std::move(*group));
  }
  return out;
}

std::vector<std::string> accountRunGroupProcs(std::string_view account, std::string_view group) {
  std::vector<std::string> out;
  if (!safe_name(account) || !safe_name(group) || group == "kelvra-userbackup") return out;
  for (std::string_view h : kRunHierarchies) {
    const std::string slice = sliceIn(h, account);
    struct stat st {};
    if (::stat(slice.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (auto procs = workerGroup(slice, group)) out.push_back(std::move(*procs));
  }
  return out;
}

namespace {

// The processes a group's cgroup.procs lists.
std::vector<pid_t> groupProcs(const std::string& dir) {
  std::vector<pid_t> out;
  auto text = base::ReadFile(dir + "/cgroup.procs");
  if (!text) return out;
  for (std::string_view line : base::ascii::Fields(*text)) {
    pid_t pid = 0;
    for (char c : line) {
      if (c < '0' || c > '9' || pid > 100000000) {
        pid = 0;
        break;
      }
      pid = pid * 10 + (c - '0');
    }
    if (pid > 0) out.push_back(pid);
  }
  return out;
}

// Kills what the group holds until it holds nothing or `until` passes,
// then removes it: true once it is gone or was never there.
bool endGroup(const std::string& dir, std::chrono::steady_clock::time_point until) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return true;
  // cgroup2 kills the whole group at once, what forks meanwhile included.
  if (const int fd = ::open((dir + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
    (void)!::write(fd, "1", 1);
    ::close(fd);
  }
  for (;;) {
    const std::vector<pid_t> left = groupProcs(dir);
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    if (left.empty() && (::rmdir(dir.c_str()) == 0 || errno == ENOENT)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    ::usleep(left.empty() ? 10000 : 1000);
  }
}

}  // namespace

bool endAccountRunGroup(std::string_view account, std::string_view group, base::Duration within) {
  if (!safe_name(account) || !safe_name(group) || group == "kelvra-userbackup") return false;
  const auto until = std::chrono::steady_clock::now() + within.Chrono();
  bool all = true;
  for (std::string_view h : kRunHierarchies) all = endGroup(sliceIn(h, account) + "/" + std::string(group), until) && all;
  return all;
}

bool accountRunGroupEmpty(std::string_view account, std::string_view group) {
  if (!safe_name(account) || !safe_name(group)) return true;
  for (std::string_view h : kRunHierarchies)
    if (!groupProcs(sliceIn(h, account) + "/" + std::string(group)).empty()) return false;
  return true;
}

void endAccountRunGroups(std::string_view prefix, base::Duration within) {
  if (prefix.empty()) return;
  for (std::string_view h : kRunHierarchies) {
    DIR* top = ::opendir(paths::At(base::Sprintf("/sys/fs/cgroup%s/kelvra.slice", h)).c_str());
    if (!top) continue;
    while (dirent* s = ::readdir(top)) {
      std::string_view slice = s->d_name;
      if (!slice.starts_with("kelvra-") || !slice.ends_with(".slice")) continue;
      const std::string account(slice.substr(7, slice.size() - 13));
      DIR* in = ::opendir(sliceIn(h, account).c_str());
      if (!in) continue;
      std::vector<std::string> groups;
      while (dirent* g = ::readdir(in))
        if (std::string_view(g->d_name).starts_with(prefix)) groups.emplace_back(g->d_name);
      ::closedir(in);
      for (const std::string& g : groups) (void)endAccountRunGroup(account, g, within);
    }
    ::closedir(top);
  }
}

void removeAccountSliceScope(std::string_view account) {
  if (!safe_name(account)) return;
  for (std::string_view h : kHierarchies) ::rmdir((sliceIn(h, account) + "/kelvra-userbackup").c_str());
}

}  // namespace kelvra::sys
