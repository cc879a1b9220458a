#include "testsupport/privnode.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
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
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/fd.hpp"
#include "base/fmt.hpp"
#include "base/paths_testing.hpp"
#include "sys/unit_path.hpp"
#include "testsupport/source_dir.hpp"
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

// The checkout and its build tree, wherever they lie: opened before the node
// lays anything, and bound back at their own paths once it has, so what the
// tests read, write and run there stays the real tree also under a tmpfs of
// the node (/home, /root) or an overlay (/var, /usr), whose writes would
// otherwise land in a copy.
struct Tree {
  std::string path;
  base::Fd fd;
};

std::vector<Tree> openTrees() {
  std::set<std::string> found;
  for (const std::string& dir : {std::string(SourceDir()), BuildDir()}) {
    char real[PATH_MAX];
    if (::realpath(dir.c_str(), real) && std::string_view(real) != "/") found.insert(real);
  }
  std::vector<Tree> trees;
  for (const std::string& p : found) {
    // A tree inside another comes with the outer one's bind.
    bool inner = false;
    for (const Tree& t : trees) inner = inner || p.starts_with(t.path + "/");
    if (inner) continue;
    trees.push_back({p, base::Fd(::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))});
  }
  return trees;
}

bool bindBack(std::vector<Tree>& trees, std::string& reason) {
  bool ok = true;
  for (Tree& t : trees) {
    if (!t.fd) continue;
    std::error_code ec;
    std::filesystem::create_directories(t.path, ec);
    const std::string from = "/proc/self/fd/" + std::to_string(t.fd.get());
    if (ok && ::mount(from.c_str(), t.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      ok = fail(reason, "binding the tree " + t.path + " into the node");
    t.fd.reset();
  }
  return ok;
}

// A unit search path of the node's own: each directory of it that exists
// gets a tmpfs holding only the machine's targets and slices (what a unit's
// default dependencies name, for systemd-analyze), so no service, socket,
// timer or path unit the machine's packages installed (an nginx, a
// proftpd) shows there: a test meets the units it lays itself
// (sys::StandIns::Units) on every machine.
bool ownUnitPath(std::string& reason) {
  std::set<std::string> done;
  for (const char* dir : sys::kUnitSearchPath) {
    char real[PATH_MAX];
    struct stat st{};
    if (!::realpath(dir, real) || ::stat(real, &st) != 0 || !S_ISDIR(st.st_mode) || !done.insert(real).second)
      continue;
    // The kept entries, read before the tmpfs covers them: a file's text or
    // a link's target.
    std::vector<std::pair<std::string, std::string>> files, links;
    if (DIR* d = ::opendir(real)) {
      while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name, path = std::string(real) + "/" + name;
        if (!name.ends_with(".target") && !name.ends_with(".slice")) continue;
        char target[PATH_MAX];
        struct stat lst{};
        if (::lstat(path.c_str(), &lst) != 0) continue;
        if (S_ISLNK(lst.st_mode)) {
          ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
          if (n > 0) links.emplace_back(name, std::string(target, static_cast<size_t>(n)));
        } else if (S_ISREG(lst.st_mode)) {
          files.emplace_back(name, ReadFile(path));
        }
      }
      ::closedir(d);
    }
    if (::mount("tmpfs", real, "tmpfs", 0, "mode=0755") != 0) return fail(reason, std::string("tmpfs on ") + real);
    for (const auto& [name, text] : files) WriteFile(std::string(real) + "/" + name, text);
    for (const auto& [name, target] : links) (void)!::symlink(target.c_str(), (std::string(real) + "/" + name).c_str());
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
  std::vector<Tree> trees = openTrees();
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
  if (!ownUnitPath(reason) || !bindBack(trees, reason)) return false;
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

namespace {

// In a forked child of a process with a node: back to the mount namespace
// that process left, and its working directory.
void leaveNode() {
  if (Entered& e = node(); e.tried) {
    const std::string cwd = std::filesystem::current_path().string();
    if (e.outside < 0 || ::setns(e.outside, CLONE_NEWNS) != 0 || ::chdir(cwd.c_str()) != 0)
      throw std::runtime_error(std::string("leaving this process's node: ") + std::strerror(errno));
    ::close(e.outside);
    e = {};
  }
}

}  // namespace

ChildResult RunOutsideNode(const std::function<std::string()>& body) {
  return RunInChild([&] {
    leaveNode();
    return body();
  });
}

ChildResult RunInOwnNode(const std::vector<std::string>& extraTmpfs, const std::function<std::string()>& body) {
  return RunInChild([&] {
    // A child of a process with a node leaves it before it enters its own.
    leaveNode();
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
