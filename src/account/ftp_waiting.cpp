#include "account/ftp_waiting.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "account/ftp.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "homedoor/door.hpp"
#include "sys/account.hpp"
#include "sys/run.hpp"

namespace kelvra::account {
namespace {

// How long a holder stays refused unless the mover says so again, and how
// often it does (the mover passes at least every 15 s).
constexpr int kGateLapseSeconds = 40;
constexpr int kGateRewriteSeconds = 10;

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
// command's closing parenthesis (the command itself may hold any); none for
// a process that has ended and waits for its parent (a zombie), which holds
// no connection any more.
std::optional<uint64_t> StartTime(std::string_view stat) {
  const size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> f = base::ascii::Fields(stat.substr(paren + 1));
  // After the parenthesis: state (3), ppid (4), ... starttime (22).
  if (f.size() < 20 || f[0] == "Z" || f[0] == "X") return std::nullopt;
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

// The sessions logged in beside the waiting connections: the daemon's other
// forks (its children, wherever the mover put them; all of them count
// against MaxInstances). The daemon is the waiting connections' parent.
template <typename Waiting>
int LoggedIn(const Waiting& waiting) {
  std::map<int64_t, int> parents;
  for (const auto& [pid, w] : waiting) parents[w.parent]++;
  if (parents.empty()) return 0;
  const int64_t master =
      std::max_element(parents.begin(), parents.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  homedoor::Fd dir(::open(("/proc/" + std::to_string(master)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string name = "task/" + std::to_string(master) + "/children";
  const std::optional<std::string> children = dir.get() < 0 ? std::nullopt : readProcFile(dir.get(), name.c_str());
  if (!children) return 0;
  int others = 0;
  for (std::string_view child : base::ascii::Fields(*children)) {
    auto pid = base::ParseInt(child, 32);
    if (pid && !waiting.contains(pid_t(*pid))) others++;
  }
  return others;
}

}  // namespace

int waitingBound(int loggedIn) {
  return std::clamp(kFTPMaxInstances - kFTPRoomForLogins - loggedIn, kFTPWaitingFloor, kFTPWaitingNodeWide);
}

waitingVerdict waitingToDrop(std::vector<waitingSession> sessions, int perCaller, int nodeWide,
                             const waitingHolders& before) {
  std::sort(sessions.begin(), sessions.end(), [](const waitingSession& a, const waitingSession& b) {
    return a.started != b.started ? a.started < b.started : a.pid < b.pid;
  });
  // Each holder's connections, oldest first; one of unknown origin is a
  // holder of its own, "#<pid>".
  using Holder = std::pair<std::optional<uid_t>, std::string>;
  std::map<Holder, std::vector<size_t>> held;
  for (size_t i = 0; i < sessions.size(); i++) {
    const waitingSession& w = sessions[i];
    const bool known = w.caller || !w.source.empty();
    held[known ? Holder{w.caller, w.caller ? "" : w.source} : Holder{std::nullopt, "#" + std::to_string(w.pid)}]
        .push_back(i);
  }
  std::vector<bool> dropped(sessions.size(), false);
  std::set<Holder> lost;
  // Kept: each holder's connections still there, oldest first.
  std::map<Holder, std::deque<size_t>> kept;
  size_t left = 0;
  for (auto& [h, list] : held) {
    const size_t past = list.size() > size_t(perCaller) ? list.size() - size_t(perCaller) : 0;
    for (size_t k = 0; k < past; k++) dropped[list[k]] = true;
    if (past > 0) lost.insert(h);
    kept[h].assign(list.begin() + ptrdiff_t(past), list.end());
    left += list.size() - past;
  }
  // The node past its bound: the heaviest holder's oldest, a connection at
  // a time.
  while (left > size_t(nodeWide)) {
    std::pair<const Holder, std::deque<size_t>>* heaviest = nullptr;
    for (auto& entry : kept) {
      const std::deque<size_t>& list = entry.second;
      if (!list.empty() && (!heaviest || list.size() > heaviest->second.size() ||
                            (list.size() == heaviest->second.size() && list.front() < heaviest->second.front())))
        heaviest = &entry;
    }
    dropped[heaviest->second.front()] = true;
    heaviest->second.pop_front();
    lost.insert(heaviest->first);
    left--;
  }
  size_t most = 0;
  for (const auto& [h, list] : kept) most = std::max(most, list.size());
  // The node at its bound: those that keep most may open no more either,
  // unless that is one (a login under way is never refused its next).
  const size_t bound =
      left >= size_t(nodeWide) ? std::clamp(most, std::min<size_t>(2, size_t(perCaller)), size_t(perCaller))
                               : size_t(perCaller);
  const auto heldBefore = [&before](const Holder& h) {
    return h.first ? std::binary_search(before.callers.begin(), before.callers.end(), *h.first)
                   : std::binary_search(before.sources.begin(), before.sources.end(), h.second);
  };
  waitingVerdict v;
  for (size_t i = 0; i < sessions.size(); i++)
    if (dropped[i]) v.dropped.push_back(sessions[i].pid);
  for (const auto& [h, list] : kept) {
    if (h.second.starts_with("#")) continue;
    if (!lost.contains(h) && list.size() < bound && (list.empty() || !heldBefore(h))) continue;
    if (h.first)
      v.held.callers.push_back(*h.first);
    else
      v.held.sources.push_back(h.second);
  }
  return v;
}

std::string waitingGateRuleset(const waitingHolders& held) {
  const std::string table = base::Sprintf("inet %s", kFTPWaitingTable);
  std::string out = base::Sprintf("table %s {}\ndelete table %s\n", table, table);
  if (held.empty()) return out;
  std::vector<std::string> callers, v4, v6;
  for (uid_t uid : held.callers) callers.push_back(std::to_string(uid));
  for (const std::string& s : held.sources) {
    if (s.ends_with("/64"))
      v6.push_back(s.substr(0, s.size() - 3));
    else
      v4.push_back(s);
  }
  // Entries lapse unless written again.
  const auto set = [](std::string_view name, std::string_view type, const std::vector<std::string>& elements) {
    std::string line = base::Sprintf("  set %s { %s; flags timeout; timeout %ds;", name, type, kGateLapseSeconds);
    for (size_t i = 0; i < elements.size(); i++) line += (i == 0 ? " elements = { " : ", ") + elements[i];
    if (!elements.empty()) line += " };";
    return line + " }\n";
  };
  const std::string syn = base::Sprintf("tcp dport %d tcp flags & (syn | ack) == syn", kFTPPort);
  out += "table " + table + " {\n";
  out += set("callers", "typeof meta skuid", callers);
  out += set("sources4", "type ipv4_addr", v4);
  out += set("sources6", "type ipv6_addr", v6);
  out += "  chain input {\n    type filter hook input priority filter - 10; policy accept;\n";
  out += "    " + syn + " ip saddr @sources4 reject with tcp reset\n";
  out += "    " + syn + " ip6 saddr & ffff:ffff:ffff:ffff:: @sources6 reject with tcp reset\n  }\n";
  out += "  chain output {\n    type filter hook output priority filter - 10; policy accept;\n";
  out += "    " + syn + " fib daddr type local meta skuid @callers reject with tcp reset\n  }\n}\n";
  return out;
}

void waitingGate::pass() { going_.swap(wentBefore_), going_.clear(); }

bool waitingGate::going(pid_t pid, uint64_t started) {
  if (!wentBefore_.contains({pid, started})) return false;
  going_.insert({pid, started});
  return true;
}

void waitingGate::dropped(pid_t pid, uint64_t started) { going_.insert({pid, started}); }

std::optional<std::string> waitingGate::keep(const waitingHolders& held, bool dropping) {
  held_ = held;
  const std::string text = waitingGateRuleset(held);
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t age = now.tv_sec - writtenAt_;
  // While connections are dropped the same table is written again at most
  // once a second: not one nft run for each connection a churn brings.
  const bool due = !held.empty() && (age >= kGateRewriteSeconds || (dropping && age >= 1));
  if (written_ == text && !due) return std::nullopt;
  if (auto done = sys::RunInput(text, "nft", {"-f", "-"}); !done) {
    const std::string line = base::Sprintf("kelvctl: ftp-slices: the kernel does not hold FTP's waiting bounds: %s",
                                           base::ascii::TrimSpace(done.error().Message()));
    if (line == failed_) return std::nullopt;
    failed_ = line;
    return line + "\n";
  }
  written_ = text, writtenAt_ = now.tv_sec, failed_.clear();
  return std::nullopt;
}

std::vector<std::string> dropWaitingSessions(const sessionDaemon& d, waitingGate& gate) {
  std::vector<std::string> lines;
  const auto hold = [&](const waitingHolders& held, bool dropping = false) {
    if (auto failed = gate.keep(held, dropping)) lines.push_back(std::move(*failed));
  };
  auto daemon = sys::userIDs(kFTPDaemonUser);
  const std::string procs = daemonProcs(d);
  std::optional<std::string> text;
  if (daemon && !procs.empty())
    if (auto read = base::ReadFile(procs)) text = std::move(*read);
  if (!text) {
    hold({});
    return lines;
  }
  const uid_t daemonUID = uid_t(daemon->uid);
  gate.pass();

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
  // the group is. One dropped by an earlier pass is on its way out.
  std::erase_if(waiting, [&](const auto& w) {
    return !group.contains(w.second.parent) || gate.going(w.first, w.second.started);
  });
  // Fewer than a holder's share, and no one held: no one is at a bound.
  if (waiting.empty() || (waiting.size() < size_t(std::min(kFTPWaitingPerCaller, kFTPWaitingFloor)) &&
                          gate.held().empty())) {
    hold({});
    return lines;
  }
  const int bound = waitingBound(LoggedIn(waiting));

  const Sockets sockets = ReadSockets();
  std::vector<waitingSession> sessions;
  for (auto& [pid, w] : waiting) {
    sessions.push_back({.pid = pid, .started = w.started});
    OriginOf(w.dir.get(), sockets, sessions.back());
  }
  const waitingVerdict v = waitingToDrop(sessions, kFTPWaitingPerCaller, bound, gate.held());
  // Held first: a holder's dropped connection reopened at once is refused.
  hold(v.held, !v.dropped.empty());
  for (pid_t pid : v.dropped) {
    const int dir = waiting.at(pid).dir.get();
    // The descriptor pins this very process: signalled through it, a pid
    // given to another meanwhile is never hit, and one that has logged in
    // since is left alone.
    if (!StillWaiting(dir, daemonUID)) continue;
    if (::syscall(SYS_pidfd_send_signal, dir, SIGTERM, nullptr, 0) != 0) continue;
    gate.dropped(pid, waiting.at(pid).started);
    lines.push_back(base::Sprintf("[kelvra] %s %d dropped: it had not logged in, and %d connections were waiting "
                                  "(%d kept on the node)\n",
                                  d.session, int64_t(pid), int64_t(waiting.size()), int64_t(bound)));
  }
  return lines;
}

}  // namespace kelvra::account
