#include "testsupport/privnode.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sstream>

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

// The machine's /proc is shared by every private node, and userdel refuses a
// user while any process of its uid runs, in this node or another. So each
// process claims a range of uids of its own for the users its tests add: a
// slot is an abstract socket name, held until the process ends.
constexpr int kUIDSlots = 400, kUIDsPerSlot = 100, kFirstSlotUID = 20000;

int claimUIDSlot() {
  for (int slot = 0; slot < kUIDSlots; slot++) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string name = base::Sprintf("kelvra-test-uids-%d", slot);
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    // A bound socket stays open, and the slot claimed, until the process ends.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) return slot;
    ::close(fd);
  }
  return -1;
}

// Points useradd and groupadd of this node at the process's own range.
bool ownUIDRange(std::string& reason) {
  const int slot = claimUIDSlot();
  if (slot < 0) return fail(reason, "no free range of uids for the node's users");
  std::istringstream in(ReadFile("/etc/login.defs"));
  std::string defs, line;
  while (std::getline(in, line)) {
    bool range = false;
    for (const char* key : {"UID_MIN", "UID_MAX", "GID_MIN", "GID_MAX"})
      range = range || (line.rfind(key, 0) == 0 && line.size() > std::strlen(key) &&
                        std::isspace(static_cast<unsigned char>(line[std::strlen(key)])));
    if (!range) defs += line + "\n";
  }
  const int first = kFirstSlotUID + slot * kUIDsPerSlot, last = first + kUIDsPerSlot - 1;
  defs += base::Sprintf("UID_MIN %d\nUID_MAX %d\nGID_MIN %d\nGID_MAX %d\n", first, last, first, last);
  WriteFile("/etc/login.defs", defs);
  return true;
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
  if (!ownUIDRange(reason)) return false;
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
