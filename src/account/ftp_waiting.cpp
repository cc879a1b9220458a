#include "account/ftp_waiting.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <set>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "homedoor/door.hpp"
#include "sys/account.hpp"

namespace kelvra::account {
namespace {

// One end of a TCP connection as /proc/net/tcp{,6} writes it, an IPv4
// address as its v4-mapped IPv6 form so that both files agree.
using Endpoint = std::array<uint8_t, 18>;

std::optional<uint32_t> Hex32(std::string_view s) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// "0100007F:0015" or 32 hex digits and a port: each group of eight digits
// is one 32-bit word as the kernel holds it.
std::optional<Endpoint> ParseEndpoint(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view addr = text.substr(0, colon);
  auto port = Hex32(text.substr(colon + 1));
  if (!port || *port > 0xffff || (addr.size() != 8 && addr.size() != 32)) return std::nullopt;
  Endpoint e{};
  if (addr.size() == 8) {
    e[10] = e[11] = 0xff;
    auto w = Hex32(addr);
    if (!w) return std::nullopt;
    std::memcpy(e.data() + 12, &*w, 4);
  } else {
    for (size_t i = 0; i < 4; i++) {
      auto w = Hex32(addr.substr(8 * i, 8));
      if (!w) return std::nullopt;
      std::memcpy(e.data() + 4 * i, &*w, 4);
    }
  }
  e[16] = uint8_t(*port >> 8), e[17] = uint8_t(*port);
  return e;
}

bool Unspecified(const Endpoint& e) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const bool v4 = std::memcmp(e.data(), kMapped, 12) == 0;
  for (size_t i = v4 ? 12 : 0; i < 16; i++)
    if (e[i] != 0) return false;
  return true;
}

// The source a stranger's connections are counted by: its IPv4 address,
// or the /64 its IPv6 address lies in (one party holds a whole prefix).
std::string SourceOf(const Endpoint& e) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(e.data(), kMapped, 12) == 0) return base::Sprintf("%d.%d.%d.%d", e[12], e[13], e[14], e[15]);
  std::string out;
  for (size_t i = 0; i < 8; i += 2) out += base::Sprintf("%x:", (e[i] << 8) | e[i + 1]);
  return out + ":/64";
}

// What the two tables say: each socket's remote end by its inode, and each
// local end's owner.
struct Sockets {
  std::map<uint64_t, Endpoint> remoteOf;
  std::map<Endpoint, uid_t> ownerOf;
};

Sockets ReadSockets() {
  Sockets out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = base::ReadFile(table);
    if (!text) continue;
    size_t at = text->find('\n');  // past the heading
    while (at != std::string::npos && at + 1 < text->size()) {
      const size_t end = text->find('\n', at + 1);
      const std::string_view line = std::string_view(*text).substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
      at = end;
      // sl local remote st queues timer retransmits uid timeout inode ...
      const std::vector<std::string_view> f = base::ascii::Fields(line);
      if (f.size() < 10) continue;
      auto local = ParseEndpoint(f[1]), remote = ParseEndpoint(f[2]);
      auto uid = base::ParseUint(f[7], 32);
      auto inode = base::ParseUint(f[9], 64);
      if (!local || !remote || !uid || !inode) continue;
      out.ownerOf[*local] = uid_t(*uid);
      if (*inode != 0) out.remoteOf[*inode] = *remote;
    }
  }
  return out;
}

// Who is at the other end of a waiting connection: the local user who
// owns its client socket, whatever address of the node it came from; else
// a stranger, counted by source.
void OriginOf(int dir, const Sockets& sockets, waitingSession& w) {
  int fds = ::openat(dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fds < 0) return;
  DIR* d = ::fdopendir(fds);
  if (!d) {
    ::close(fds);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    char link[64];
    const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, link, sizeof link - 1);
    if (n <= 0) continue;
    const std::string_view text(link, size_t(n));
    if (!text.starts_with("socket:[") || !text.ends_with("]")) continue;
    auto inode = base::ParseUint(text.substr(8, text.size() - 9), 64);
    if (!inode) continue;
    auto remote = sockets.remoteOf.find(*inode);
    if (remote == sockets.remoteOf.end() || Unspecified(remote->second)) continue;
    if (auto owner = sockets.ownerOf.find(remote->second); owner != sockets.ownerOf.end()) {
      w.caller = owner->second;
      w.source.clear();
      break;
    }
    w.source = SourceOf(remote->second);
  }
  ::closedir(d);
}

// The start time in /proc/<pid>/stat: the 22nd field, counted after the
// command's closing parenthesis (the command itself may hold any).
std::optional<uint64_t> StartTime(std::string_view stat) {
  const size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> f = base::ascii::Fields(stat.substr(paren + 1));
  // After the parenthesis: state (3), ppid (4), ... starttime (22).
  if (f.size() < 20) return std::nullopt;
  auto v = base::ParseUint(f[19], 64);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<int64_t> ParentOf(std::string_view status) {
  for (size_t at = 0; at < status.size();) {
    const size_t end = std::min(status.find('\n', at), status.size());
    const std::string_view line = status.substr(at, end - at);
    if (line.starts_with("PPid:")) {
      auto v = base::ParseInt(base::ascii::TrimSpace(line.substr(5)), 32);
      if (v) return *v;
      return std::nullopt;
    }
    at = end + 1;
  }
  return std::nullopt;
}

// Whether the process behind `dir` still runs as the daemon's user alone
// (with root kept): it has not logged in.
bool StillWaiting(int dir, uid_t daemonUID) {
  const std::optional<std::string> status = readProcFile(dir, "status");
  const std::optional<procUIDs> ids = status ? parseStatusUIDs(*status) : std::nullopt;
  const std::optional<uid_t> uid = ids ? sessionUID(*ids, true) : std::nullopt;
  return uid && *uid == daemonUID;
}

}  // namespace

std::vector<pid_t> waitingToDrop(std::vector<waitingSession> sessions, int perCaller, int nodeWide) {
  std::sort(sessions.begin(), sessions.end(), [](const waitingSession& a, const waitingSession& b) {
    return a.started != b.started ? a.started < b.started : a.pid < b.pid;
  });
  std::vector<bool> dropped(sessions.size(), false);
  // Each caller, and each stranger's source, keeps its newest `perCaller`.
  std::map<uid_t, int> kept;
  std::map<std::string, int> keptFrom;
  for (size_t i = sessions.size(); i-- > 0;) {
    const waitingSession& w = sessions[i];
    if (w.caller ? ++kept[*w.caller] > perCaller : !w.source.empty() && ++keptFrom[w.source] > perCaller)
      dropped[i] = true;
  }
  int left = 0;
  for (bool d : dropped) left += d ? 0 : 1;
  for (size_t i = 0; i < sessions.size() && left > nodeWide; i++)
    if (!dropped[i]) dropped[i] = true, left--;
  std::vector<pid_t> out;
  for (size_t i = 0; i < sessions.size(); i++)
    if (dropped[i]) out.push_back(sessions[i].pid);
  return out;
}

std::vector<std::string> dropWaitingSessions(const sessionDaemon& d) {
  std::vector<std::string> lines;
  auto daemon = sys::userIDs(kFTPDaemonUser);
  const std::string procs = daemonProcs(d);
  if (!daemon || procs.empty()) return lines;
  auto text = base::ReadFile(procs);
  if (!text) return lines;
  const uid_t daemonUID = uid_t(daemon->uid);

  struct Seen {
    homedoor::Fd dir;
    int64_t parent = 0;
    uint64_t started = 0;
  };
  std::map<pid_t, Seen> waiting;
  std::set<int64_t> group;
  for (std::string_view line : base::ascii::Fields(*text)) {
    auto pid = base::ParseInt(line, 32);
    if (!pid || *pid <= 1) continue;
    group.insert(*pid);
    homedoor::Fd dir(::open(("/proc/" + std::to_string(*pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || !StillWaiting(dir.get(), daemonUID)) continue;
    const std::optional<std::string> status = readProcFile(dir.get(), "status");
    const std::optional<std::string> stat = readProcFile(dir.get(), "stat");
    auto parent = status ? ParentOf(*status) : std::nullopt;
    auto started = stat ? StartTime(*stat) : std::nullopt;
    if (!parent || !started) continue;
    waiting.emplace(pid_t(*pid), Seen{std::move(dir), *parent, *started});
  }
  // The daemon itself is no connection: only a fork of another process of
  // the group is.
  std::erase_if(waiting, [&](const auto& w) { return !group.contains(w.second.parent); });
  if (waiting.size() <= size_t(std::min(kFTPWaitingPerCaller, kFTPWaitingNodeWide))) return lines;

  const Sockets sockets = ReadSockets();
  std::vector<waitingSession> sessions;
  for (auto& [pid, w] : waiting) {
    sessions.push_back({.pid = pid, .started = w.started});
    OriginOf(w.dir.get(), sockets, sessions.back());
  }
  for (pid_t pid : waitingToDrop(sessions, kFTPWaitingPerCaller, kFTPWaitingNodeWide)) {
    const int dir = waiting.at(pid).dir.get();
    // The descriptor pins this very process: signalled through it, a pid
    // given to another meanwhile is never hit, and one that has logged in
    // since is left alone.
    if (!StillWaiting(dir, daemonUID)) continue;
    if (::syscall(SYS_pidfd_send_signal, dir, SIGTERM, nullptr, 0) != 0) continue;
    lines.push_back(base::Sprintf("[kelvra] %s %d dropped: it had not logged in, and %d connections were waiting\n",
                                  d.session, int64_t(pid), int64_t(waiting.size())));
  }
  return lines;
}

}  // namespace kelvra::account
