#include "account/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <linux/keyctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>
#include <set>
#include <sstream>
#include <utility>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "homedoor/door.hpp"

namespace kelvra::account {

namespace {

constexpr size_t kMaxNamed = 10;
constexpr size_t kListing = 32 * 1024;  // the bytes of directory entries read at once
constexpr size_t kUnlookedNamed = 3;

// The spools that set-group-id programs (crontab, at, Postfix's postdrop)
// and the mail delivery write files of the user's own into, although no
// user may write there herself.
constexpr const char* kSpools[] = {
    "/var/spool/cron/crontabs", "/var/spool/cron/atjobs", "/var/spool/at", "/var/spool/postfix/maildrop", "/var/mail",
    "/var/spool/mail"};

// File systems that hold no user's files (the kernel's views, the control
// groups) or are not this node's own (network and user-space file systems).
const std::set<std::string, std::less<>>& notLocal() {
  static const std::set<std::string, std::less<>> types = {
      "proc",       "sysfs",      "cgroup",    "cgroup2",  "devpts",  "debugfs",     "tracefs",
      "securityfs", "pstore",     "bpf",       "configfs", "fusectl", "binfmt_misc", "autofs",
      "efivarfs",   "rpc_pipefs", "nsfs",      "nfs",      "nfs4",    "cifs",        "smb3",
      "smbfs",      "ceph",       "glusterfs", "9p",       "afs",     "squashfs",    "iso9660"};
  return types;
}

bool localType(std::string_view type) {
  if (type == "fuse" || type.starts_with("fuse.")) return false;
  return !notLocal().contains(type);
}

// "\040" and the other octal escapes of /proc/self/mountinfo.
std::string unescapeMount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    const bool octal = s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
                       s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7';
    if (octal) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The mount points of local file systems, in the table's order.
std::vector<std::string> localMounts() {
  std::vector<std::string> out;
  auto table = base::ReadFile("/proc/self/mountinfo");
  if (!table) return out;
  std::istringstream lines(*table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::vector<std::string> fields;
    for (std::string w; f >> w;) fields.push_back(std::move(w));
    size_t dash = 0;
    while (dash < fields.size() && fields[dash] != "-") dash++;
    if (fields.size() < 5 || dash + 1 >= fields.size()) continue;
    if (localType(fields[dash + 1])) out.push_back(unescapeMount(fields[4]));
  }
  return out;
}

bool worldWritable(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_mode & S_IWOTH) && (st.st_mode & S_IXOTH);
}

// One entry the search met that the uid may have left: anything in a place
// any user can write to, or a directory some user owns.
struct Spot {
  int dirfd;
  const std::string& name;
  const std::string& path;
  const struct stat& st;
  bool mountPoint;  // a directory another file system is mounted on
};

// The search: `visit` sees every spot and says whether it took it (then
// nothing below it is looked at); `place`, when given, every shared place
// as it is entered.
class Search {
 public:
  explicit Search(std::function<bool(const Spot&)> visit, std::function<void(const std::string&)> place = nullptr)
      : visit_(std::move(visit)), place_(std::move(place)), share_(leftoverShare()) {}

  void run() {
    std::string root = paths::At("/");
    while (root.size() > 1 && root.ends_with('/')) root.pop_back();
    std::vector<std::string> starts{root};
    for (std::string& m : localMounts()) {
      if (root == "/") {
        starts.push_back(std::move(m));
      } else if (m.starts_with(root + "/")) {
        starts.push_back(std::move(m));
      }
    }
    for (const std::string& s : starts) start(s, false, s == root ? -1 : 0);
    for (const char* spool : kSpools) start(paths::At(spool), true, kScanDepth - 2);
  }
  bool cut() const { return !beyond_.empty(); }
  // Whether `uid`'s share ran out, and the first of its entries not taken.
  const std::string* cutOf(uid_t uid) const {
    auto it = beyond_.find(uid);
    return it == beyond_.end() ? nullptr : &it->second;
  }
  size_t share() const { return share_; }
  // Where the search could not look, when somewhere: the first few such
  // places with why, and how many more.
  std::string notSearched() const {
    std::string out;
    for (const std::string& u : unlooked_) out += (out.empty() ? "" : ", ") + u;
    if (unlookedMore_ > 0) out += base::Sprintf(", and %d more place(s)", static_cast<int64_t>(unlookedMore_));
    return out;
  }

 private:
  void unlooked(const std::string& at, std::string_view why) {
    if (unlooked_.size() < kUnlookedNamed)
      unlooked_.push_back(at + " (" + std::string(why) + ")");
    else
      unlookedMore_++;
  }

  // Whether an account could have left something below the directory `st`
  // that the walk does not enter: it is not root's own closed tree.
  static bool reachable(const struct stat& st) { return st.st_uid != 0 || (st.st_mode & S_IWOTH); }
  // Walks the directory `path` from its top. A mount point other than the
  // root is walked only when others may enter it; a spool always is.
  void start(const std::string& path, bool spool, int depth) {
    homedoor::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return;
    if (!spool && depth >= 0 && !(st.st_mode & S_IXOTH)) return;
    if (!spool && !seen_.insert({st.st_dev, st.st_ino}).second) return;
    walk(fd.get(), path == "/" ? "" : path, st.st_dev, spool || worldWritable(st), depth < 0 ? 0 : depth);
  }

  // Counts the entry against its owner's share; false once that share has
  // run out (the entry is then not taken). A further name of an inode
  // already counted costs nothing.
  bool charge(const struct stat& st, const std::string& at) {
    if (st.st_uid == 0) return true;
    if (beyond_.contains(st.st_uid)) return false;
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1 && !linked_.insert({st.st_dev, st.st_ino}).second) return true;
    if (++charged_[st.st_uid] <= share_) return true;
    beyond_.emplace(st.st_uid, at);
    return false;
  }

  // Walks the directory open at `fd`. Its entries are read straight from
  // `fd` into a buffer of the level's own (no second descriptor and no
  // stream: two system calls fewer a directory, of some ten), while `fd`
  // serves the calls on its entries.
  void walk(int fd, const std::string& path, dev_t dev, bool shared, int depth) {
    if (shared && place_) place_(path.empty() ? "/" : path);
    std::vector<char>& buf = listings_[depth];
    if (buf.empty()) buf.resize(kListing);
    for (;;) {
      const ssize_t n = ::getdents64(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct dirent64*>(buf.data() + at);
        at += e->d_reclen;
        entry(fd, path, dev, shared, depth, e->d_name, e->d_type);
      }
    }
  }

  // One entry of the directory `path` (open at `fd`) the walk met.
  void entry(int fd, const std::string& path, dev_t dev, bool shared, int depth, const char* entryName,
             unsigned char type) {
    const std::string name = entryName;
    if (name == "." || name == "..") return;
    const bool maybeDir = type == DT_DIR || type == DT_UNKNOWN;
    if (!shared && !maybeDir) return;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    const bool dir = S_ISDIR(st.st_mode);
    const bool mountPoint = dir && st.st_dev != dev;
    const std::string at = path + "/" + name;
    if (shared || (dir && st.st_uid != 0)) {
      if (!charge(st, at)) {
        // Past its owner's share the entry is not taken; a directory is
        // still walked, since others may have left things below it.
        if (!dir) return;
      } else if (visit_({fd, name, at, st, mountPoint})) {
        return;
      }
    }
    if (!dir || mountPoint) return;
    if (!(st.st_mode & S_IXOTH)) {
      // Closed to others by its mode, but an access list may open it to
      // some: a place the walk does not go, and says so.
      if (st.st_uid != 0 && ::lgetxattr(at.c_str(), "system.posix_acl_access", nullptr, 0) > 0)
        unlooked(at, "a directory others enter through its access list");
      return;
    }
    if (depth + 1 >= kScanDepth) {
      if (reachable(st)) unlooked(at, base::Sprintf("more than %d levels below its mount point", kScanDepth));
      return;
    }
    if (!seen_.insert({st.st_dev, st.st_ino}).second) return;
    homedoor::Fd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) {
      if (errno != ENOENT) unlooked(at, base::ErrnoText(errno));
      return;
    }
    struct stat opened {};
    if (::fstat(sub.get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != dev)
      return;  // swapped meanwhile
    walk(sub.get(), at, dev, worldWritable(opened), depth + 1);
  }

  std::function<bool(const Spot&)> visit_;
  std::function<void(const std::string&)> place_;
  const size_t share_;
  std::set<std::pair<dev_t, ino_t>> seen_;    // directories walked: a bind mount shows one twice
  std::set<std::pair<dev_t, ino_t>> linked_;  // inodes of several names already counted
  std::map<uid_t, size_t> charged_;
  std::map<uid_t, std::string> beyond_;  // uids past their share, with the first entry not taken
  std::vector<std::string> unlooked_;    // the first places not searched, with why
  size_t unlookedMore_ = 0;
  std::vector<std::vector<char>> listings_ = std::vector<std::vector<char>>(kScanDepth);  // a buffer a level
};

std::string cutNote(const Search& s, uid_t uid) {
  const std::string* first = s.cutOf(uid);
  return base::Sprintf(
      "the search of the places every user can write to took the first %d of uid %d's files and left the rest, "
      "beginning with %s",
      s.share(), static_cast<int64_t>(uid), first ? *first : "?");
}

base::Error removeSysV(const SysVObject& o) {
  int r = 0;
  if (o.kind == "shm") r = ::shmctl(o.id, IPC_RMID, nullptr);
  if (o.kind == "msg") r = ::msgctl(o.id, IPC_RMID, nullptr);
  if (o.kind == "sem") r = ::semctl(o.id, 0, IPC_RMID);
  if (r == 0 || errno == EINVAL || errno == EIDRM) return nullptr;
  return base::Errorf("%s: %s", o.Name(), base::ErrnoText(errno));
}

}  // namespace

size_t& leftoverShare() {
  static size_t share = kScanEntries;
  return share;
}

std::string SysVObject::Name() const {
  const char* what = kind == "shm" ? "shared memory" : kind == "msg" ? "message queue" : "semaphore set";
  return base::Sprintf("System V %s %d", what, id);
}

std::vector<SysVObject> parseSysV(const std::string& kind, const std::string& table) {
  std::vector<SysVObject> out;
  std::istringstream lines(table);
  std::string header;
  if (!std::getline(lines, header)) return out;
  std::istringstream h(header);
  std::vector<std::string> names;
  for (std::string w; h >> w;) names.push_back(std::move(w));
  auto column = [&](std::string_view n) {
    for (size_t i = 0; i < names.size(); i++)
      if (names[i] == n) return static_cast<int>(i);
    return -1;
  };
  const int id = column(kind == "shm" ? "shmid" : kind == "msg" ? "msqid" : "semid");
  const int uid = column("uid"), cuid = column("cuid");
  if (id < 0 || uid < 0 || cuid < 0) return out;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::vector<std::string> fields;
    for (std::string w; f >> w;) fields.push_back(std::move(w));
    const size_t need = static_cast<size_t>(std::max({id, uid, cuid}));
    if (fields.size() <= need) continue;
    try {
      out.push_back({.kind = kind,
                     .id = std::stoi(fields[id]),
                     .uid = static_cast<uid_t>(std::stoul(fields[uid])),
                     .cuid = static_cast<uid_t>(std::stoul(fields[cuid]))});
    } catch (const std::exception&) {
    }
  }
  return out;
}

std::vector<SysVObject> sysvObjects() {
  std::vector<SysVObject> out;
  for (const char* kind : {"shm", "msg", "sem"}) {
    auto table = base::ReadFile(std::string("/proc/sysvipc/") + kind);
    if (!table) continue;
    for (SysVObject& o : parseSysV(kind, *table)) out.push_back(std::move(o));
  }
  return out;
}

std::vector<std::string> sharedPlaces() {
  std::vector<std::string> out;
  Search s([](const Spot&) { return false; }, [&](const std::string& place) { out.push_back(place); });
  s.run();
  return out;
}

std::vector<std::string> removeFilesOf(uid_t uid, std::string* notSearched) {
  std::vector<std::string> left;
  auto note = [&](std::string what) {
    if (left.size() < kMaxNamed) left.push_back(std::move(what));
  };
  Search s([&](const Spot& spot) {
    if (spot.st.st_uid != uid) return false;
    // A file system on a directory of hers (her runtime directory, say)
    // goes with the directory; the flag keeps a link at its name unfollowed.
    if (spot.mountPoint && ::umount2(spot.path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) {
      note(base::PathError("umount", spot.path, errno).Message());
      return true;
    }
    if (base::Error err = homedoor::RemoveAt(spot.dirfd, spot.name, spot.path)) note(err.Message());
    return true;
  });
  s.run();
  if (notSearched) *notSearched = s.notSearched();
  if (s.cutOf(uid)) note(cutNote(s, uid));
  for (const SysVObject& o : sysvObjects())
    if (o.uid == uid || o.cuid == uid)
      if (base::Error err = removeSysV(o)) note(err.Message());
  // A segment still attached somewhere stays until its last user lets go.
  for (const SysVObject& o : sysvObjects())
    if (o.uid == uid || o.cuid == uid) note(o.Name() + ": still in use");
  return left;
}

namespace {

long keyctl(int op, long a = 0, long b = 0) { return ::syscall(SYS_keyctl, op, a, b); }

// Empties the user and user-session keyrings of the process's own uid,
// without making them when there are none. Runs in the forked child: raw
// system calls only.
int clearOwnUserKeyrings() {
  int failed = 0;
  for (long spec : {static_cast<long>(KEY_SPEC_USER_KEYRING), static_cast<long>(KEY_SPEC_USER_SESSION_KEYRING)}) {
    const long id = keyctl(KEYCTL_GET_KEYRING_ID, spec, 0);
    if (id < 0) continue;
    if (keyctl(KEYCTL_CLEAR, id) != 0) failed = errno;
  }
  return failed;
}

}  // namespace

base::Error clearKeyringsOf(uid_t uid) {
  // A kernel without keyrings, or a filter that keeps them from us, keeps
  // them from the account too.
  if (keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 0) < 0 && (errno == ENOSYS || errno == EPERM)) return {};
  const long persistent = keyctl(KEYCTL_GET_PERSISTENT, static_cast<long>(uid), KEY_SPEC_PROCESS_KEYRING);
  if (persistent >= 0) {
    if (keyctl(KEYCTL_CLEAR, persistent) != 0)
      return base::Errorf("the persistent keyring of uid %d: %v", static_cast<int64_t>(uid), base::Errno(errno));
    (void)keyctl(KEYCTL_INVALIDATE, persistent);
  } else if (errno != EOPNOTSUPP && errno != ENOSYS) {
    return base::Errorf("the persistent keyring of uid %d: %v", static_cast<int64_t>(uid), base::Errno(errno));
  }

  const pid_t child = ::fork();
  if (child < 0) return base::Errorf("the user keyrings of uid %d: fork: %v", static_cast<int64_t>(uid), base::Errno(errno));
  if (child == 0) {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, uid, uid, uid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0)
      ::_exit(120);
    ::_exit(clearOwnUserKeyrings() == 0 ? 0 : 121);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(child, &status, WNOHANG);
    if (got == child) break;
    if (got < 0 && errno != EINTR) return base::Errorf("the user keyrings of uid %d: %v", static_cast<int64_t>(uid), base::Errno(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return base::Errorf("the user keyrings of uid %d were not emptied within 5s", static_cast<int64_t>(uid));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return base::Errorf("the user keyrings of uid %d could not be emptied", static_cast<int64_t>(uid));
  return {};
}

std::map<uid_t, std::string> uidsHoldingFiles(bool* cut) {
  std::map<uid_t, std::string> out;
  Search s([&](const Spot& spot) {
    out.try_emplace(spot.st.st_uid, spot.path);
    return false;
  });
  s.run();
  if (cut) *cut = s.cut();
  for (const SysVObject& o : sysvObjects()) {
    out.try_emplace(o.uid, o.Name());
    out.try_emplace(o.cuid, o.Name());
  }
  const std::string homes = paths::At("/home");
  if (auto door = homedoor::Door::Open(homes, homedoor::kAnyOwner))
    if (auto names = door->List(""))
      for (const base::DirEntry& n : *names)
        if (auto st = door->Lstat(n.name)) out.try_emplace(st->st_uid, homes + "/" + n.name);
  return out;
}

}  // namespace kelvra::account
