#include "account/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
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
      : visit_(std::move(visit)), place_(std::move(place)) {}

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
    for (const std::string& s : starts) {
      if (cut_) break;
      start(s, false, s == root ? -1 : 0);
    }
    for (const char* spool : kSpools) {
      if (cut_) break;
      start(paths::At(spool), true, kScanDepth - 2);
    }
  }
  bool cut() const { return cut_; }
  size_t entries() const { return entries_; }

 private:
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

  void walk(int fd, const std::string& path, dev_t dev, bool shared, int depth) {
    if (shared && place_) place_(path.empty() ? "/" : path);
    const int listing = ::dup(fd);
    if (listing < 0) return;
    DIR* d = ::fdopendir(listing);
    if (!d) {
      ::close(listing);
      return;
    }
    while (const struct dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (++entries_ > kScanEntries) {
        cut_ = true;
        break;
      }
      const bool maybeDir = e->d_type == DT_DIR || e->d_type == DT_UNKNOWN;
      if (!shared && !maybeDir) continue;
      struct stat st {};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const bool dir = S_ISDIR(st.st_mode);
      const bool mountPoint = dir && st.st_dev != dev;
      const std::string at = path + "/" + name;
      if ((shared || (dir && st.st_uid != 0)) && visit_({fd, name, at, st, mountPoint})) continue;
      if (!dir || mountPoint || depth + 1 >= kScanDepth || !(st.st_mode & S_IXOTH)) continue;
      if (!seen_.insert({st.st_dev, st.st_ino}).second) continue;
      homedoor::Fd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat opened {};
      if (sub.get() < 0 || ::fstat(sub.get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != dev)
        continue;  // swapped meanwhile
      walk(sub.get(), at, dev, worldWritable(opened), depth + 1);
      if (cut_) break;
    }
    ::closedir(d);
  }

  std::function<bool(const Spot&)> visit_;
  std::function<void(const std::string&)> place_;
  std::set<std::pair<dev_t, ino_t>> seen_;  // directories walked: a bind mount shows one twice
  size_t entries_ = 0;
  bool cut_ = false;
};

std::string cutNote(const Search& s) {
  return base::Sprintf(
      "the search of the places every user can write to stopped at its bound (%d entries, %d levels) and did not "
      "look at all of them",
      s.entries() > kScanEntries ? kScanEntries : s.entries(), kScanDepth);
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

std::vector<std::string> removeFilesOf(uid_t uid) {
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
  if (s.cut()) note(cutNote(s));
  for (const SysVObject& o : sysvObjects())
    if (o.uid == uid || o.cuid == uid)
      if (base::Error err = removeSysV(o)) note(err.Message());
  // A segment still attached somewhere stays until its last user lets go.
  for (const SysVObject& o : sysvObjects())
    if (o.uid == uid || o.cuid == uid) note(o.Name() + ": still in use");
  return left;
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
