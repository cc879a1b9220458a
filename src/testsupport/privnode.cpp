#include "testsupport/privnode.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fmt.hpp"
#include "base/paths_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::testing {

namespace {

bool fail(std::string& reason, const std::string& what) {
  reason = what + ": " + std::strerror(errno);
  return false;
}

bool tmpfsOn(const std::string& dir, const char* mode, std::string& reason) {
  ::mkdir(dir.c_str(), 0755);
  return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, mode) == 0 || fail(reason, "tmpfs on " + dir);
}

bool enter(const std::vector<std::string>& extra, std::string& reason) {
  if (::geteuid() != 0) {
    reason = "needs root for a private mount namespace";
    return false;
  }
  if (::unshare(CLONE_NEWNS) != 0) return fail(reason, "unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail(reason, "private /");
  char scratch[] = "/tmp/kelvra-node-XXXXXX";
  if (!::mkdtemp(scratch)) return fail(reason, "mkdtemp");
  // The overlays hold mounts of their own of the upper and work layers, so
  // the scratch tmpfs is detached and its mount point removed once they are
  // made (or have failed): the directory would otherwise stay behind in the
  // machine's /tmp, empty, after every process.
  struct Scratch {
    const char* dir;
    ~Scratch() {
      ::umount2(dir, MNT_DETACH);
      ::rmdir(dir);
    }
  } cleanup{scratch};
  if (!tmpfsOn(scratch, "mode=0700", reason)) return false;
  const std::string s = scratch;
  for (const char* d : {"/etc-up", "/etc-work", "/var-up", "/var-work", "/usr-up", "/usr-work", "/run-up", "/run-work"})
    ::mkdir((s + d).c_str(), 0755);
  for (const std::string top : {"etc", "var", "usr", "run"}) {
    std::string opts = "lowerdir=/" + top + ",upperdir=" + s + "/" + top + "-up,workdir=" + s + "/" + top + "-work";
    if (::mount("overlay", ("/" + top).c_str(), "overlay", 0, opts.c_str()) != 0)
      return fail(reason, "overlay on /" + top);
  }
  ::mkdir("/var/log", 0755);
  std::vector<std::string> dirs = {"/home", "/etc/kelvra", "/var/lib/kelvra", "/run/kelvra", "/var/log/journal"};
  dirs.insert(dirs.end(), extra.begin(), extra.end());
  for (const std::string& d : dirs)
    if (!tmpfsOn(d, "mode=0755", reason)) return false;
  ::umask(022);
  paths::SetRootForTesting("");
  return true;
}

}  // namespace

bool EnterPrivateNode(const std::vector<std::string>& extraTmpfs, std::string& reason) {
  static std::string firstReason;
  static const bool entered = enter(extraTmpfs, firstReason);
  reason = firstReason;
  return entered;
}

void AddNodeUsers(std::initializer_list<NodeUser> users) {
  std::string passwd, group, shadow;
  for (const NodeUser& u : users) {
    passwd += base::Sprintf("%s:x:%d:%d::/home/%s:/bin/sh\n", u.name, u.uid, u.uid, u.name);
    if (u.uid) group += base::Sprintf("%s:x:%d:\n", u.name, u.uid);
    shadow += base::Sprintf("%s:*:19000:0:99999:7:::\n", u.name);
    ::mkdir(homeOf(u).c_str(), 0700);
    (void)!::chown(homeOf(u).c_str(), u.uid, u.uid);
  }
  for (auto [file, extra] : {std::pair{"/etc/passwd", &passwd}, {"/etc/group", &group}, {"/etc/shadow", &shadow}})
    WriteFile(file, ReadFile(file) + *extra);
  ::chmod("/etc/passwd", 0644);
  ::chmod("/etc/group", 0644);
  ::chmod("/etc/shadow", 0640);
}

}  // namespace kelvra::testing
