#include "testsupport/privnode.hpp"

#include <fcntl.h>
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
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "base/fmt.hpp"
#include "base/paths_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::testing {

namespace {

// This process's node: whether it tried, how that went, and the mount
// namespace it left (for children that want a node of their own).
struct Entered {
  bool tried = false, entered = false;
  std::string reason;
  int outside = -1;
};
Entered& node() {
  static Entered e;
  return e;
}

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

// The kernel stacks overlays only so deep (two on Linux today), and a
// machine whose root is an overlay already, as in most containers, has used
// one level before any test runs. So the node lays overlays over `dir` until
// the kernel refuses one more: its directories stand at the greatest depth
// on every machine, and a test that lays an overlay of its own over them
// fails here ("wrong fs type") as it would there, instead of only in a
// container. What a test changes gets a copy or a tmpfs of its own instead.
constexpr int kMostLayers = 4;

bool layer(const std::string& dir, const std::string& scratch, std::string& reason) {
  for (int n = 0; n < kMostLayers; n++) {
    const std::string l = base::Sprintf("%s%s-%d", scratch, dir, n);
    for (const std::string& d : {l, l + "/up", l + "/work"}) ::mkdir(d.c_str(), 0755);
    const std::string opts = "lowerdir=" + dir + ",upperdir=" + l + "/up,workdir=" + l + "/work";
    if (::mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) == 0) continue;
    // EINVAL past the first layer: the stacking depth is reached.
    if (n > 0 && errno == EINVAL) return true;
    return fail(reason, "overlay on " + dir);
  }
  return true;
}

bool enter(const std::vector<std::string>& extra, std::string& reason) {
  if (::geteuid() != 0) {
    reason = "needs root for a private mount namespace";
    return false;
  }
  node().outside = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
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
  for (const std::string top : {"etc", "var", "usr", "run"})
    if (!layer("/" + top, scratch, reason)) return false;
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
  Entered& e = node();
  if (!e.tried) {
    e.tried = true;
    e.entered = enter(extraTmpfs, e.reason);
  }
  reason = e.reason;
  return e.entered;
}

ChildResult RunInOwnNode(const std::vector<std::string>& extraTmpfs, const std::function<std::string()>& body) {
  return RunInChild([&] {
    // A child of a process with a node goes back to the mount namespace that
    // process left, and its working directory, before it enters its own.
    if (Entered& e = node(); e.tried) {
      const std::string cwd = std::filesystem::current_path().string();
      if (e.outside < 0 || ::setns(e.outside, CLONE_NEWNS) != 0 || ::chdir(cwd.c_str()) != 0)
        throw std::runtime_error(std::string("leaving this process's node: ") + std::strerror(errno));
      ::close(e.outside);
      e = {};
    }
    std::string reason;
    if (!EnterPrivateNode(extraTmpfs, reason)) throw std::runtime_error("no private node: " + reason);
    return body();
  });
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
