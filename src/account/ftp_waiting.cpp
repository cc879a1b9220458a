#include "account/ftp_waiting.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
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
#include "state/account.hpp"
#include "state/node_text.hpp"
#include "sys/account.hpp"
#include "sys/sockdiag.hpp"
#include "sys/run.hpp"

namespace kelvra::account {
namespace {

// How long a holder stays refused unless the mover says so again, and how
// often it does (the mover passes at least every 15 s).
constexpr int kGateLapseSeconds = 40;
constexpr int kGateRewriteSeconds = 10;
// How long a held source or prefix that spent its pace, and a source that
// spent its share within its prefix, count as over it: about the time the
// pace or share takes to come back.
constexpr int kOverSeconds = 1;
constexpr int kShareSeconds = 60 / kFTPSharePerMinute;

// One end of a TCP connection, an IPv4 address as its v4-mapped IPv6 form
// so that sockets of both families agree: the address, then the port.
using Endpoint = std::array<uint8_t, 18>;

constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsV4(const uint8_t* addr) { return std::memcmp(addr, kMapped, 12) == 0; }

Endpoint EndpointOf(int family, const __be32 addr[4], __be16 port) {
  Endpoint e{};
  if (family == AF_INET) {
    std::memcpy(e.data(), kMapped, 12);
    std::memcpy(e.data() + 12, addr, 4);
  } else {
    std::memcpy(e.data(), addr, 16);
  }
  std::memcpy(e.data() + 16, &port, 2);
  return e;
}

bool Unspecified(const Endpoint& e) {
  for (size_t i = IsV4(e.data()) ? 12 : 0; i < 16; i++)
    if (e[i] != 0) return false;
  return true;
}

// The source a stranger's connections are counted by: its IPv4 address,
// or the /64 its IPv6 address lies in (one party holds a whole prefix).
std::string SourceOf(const Endpoint& e) {
  if (IsV4(e.data())) return base::Sprintf("%d.%d.%d.%d", e[12], e[13], e[14], e[15]);
  std::string out;
  for (size_t i = 0; i < 8; i += 2) out += base::Sprintf("%x:", (e[i] << 8) | e[i + 1]);
  return out + ":/64";
}

// An address or a prefix ("192.0.2.1", "2001:db8::/32"), in the mapped
// form of Endpoint, with its length in bits of that form.
struct Net {
  std::array<uint8_t, 16> addr{};
  int bits = 0;
  bool contains(const uint8_t* a) const {
    for (int i = 0; i < bits; i++)
      if (((addr[size_t(i / 8)] ^ a[i / 8]) >> (7 - i % 8)) & 1) return false;
    return true;
  }
};

std::optional<Net> ParseNet(std::string_view text) {
  const size_t slash = text.find('/');
  const std::string address(text.substr(0, slash));
  Net n;
  int most = 128;
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    std::memcpy(n.addr.data(), kMapped, 12);
    std::memcpy(n.addr.data() + 12, &v4, 4);
    most = 32;
  } else if (::inet_pton(AF_INET6, address.c_str(), n.addr.data()) != 1) {
    return std::nullopt;
  }
  int bits = most;
  if (slash != std::string_view::npos) {
    auto v = base::ParseUint(text.substr(slash + 1), 32);
    if (!v || *v > uint64_t(most)) return std::nullopt;
    bits = int(*v);
  }
  n.bits = bits + (128 - most);
  return n;
}

// Formats the first `bits` of an address of the mapped form as a prefix.
std::string PrefixText(const uint8_t* a, int bits) {
  std::array<uint8_t, 16> masked{};
  for (int i = 0; i < bits; i++) masked[size_t(i / 8)] |= uint8_t(a[i / 8] & (0x80 >> (i % 8)));
  char text[INET6_ADDRSTRLEN];
  if (IsV4(a)) {
    ::inet_ntop(AF_INET, masked.data() + 12, text, sizeof text);
    return base::Sprintf("%s/%d", text, int64_t(bits - 96));
  }
  ::inet_ntop(AF_INET6, masked.data(), text, sizeof text);
  return base::Sprintf("%s/%d", text, int64_t(bits));
}

// What the kernel's socket tables say of the TCP connections of this
// network namespace (sock_diag, established ones, both families): each
// port-21 socket's remote end, by the socket's inode, and each local end's
// owner; and the connections port 21's listeners hold that the daemon has
// not taken yet.
struct Sockets {
  std::map<uint64_t, Endpoint> remoteOf;
  std::map<Endpoint, uid_t> ownerOf;
  int queued = 0;
};

void DumpFamily(uint8_t family, Sockets& out) {
  // Any state a connection's process may still hold it in, but the
  // time-wait's; and the listener, whose receive queue is its connections
  // not taken yet.
  using namespace sys;
  const uint32_t states = StateBit(TCPEstablished) | StateBit(TCPFinWait1) | StateBit(TCPFinWait2) |
                          StateBit(TCPCloseWait) | StateBit(TCPLastAck) | StateBit(TCPListen) | StateBit(TCPClosing);
  EachTCPSocket(family, states, [&](const inet_diag_msg& m) {
    if (m.idiag_state == TCPListen) {
      if (ntohs(m.id.idiag_sport) == kFTPPort) out.queued += int(std::min<uint32_t>(m.idiag_rqueue, 1 << 16));
      return;
    }
    const Endpoint local = EndpointOf(m.idiag_family, m.id.idiag_src, m.id.idiag_sport);
    out.ownerOf[local] = uid_t(m.idiag_uid);
    if (ntohs(m.id.idiag_sport) != kFTPPort || m.idiag_inode == 0) return;
    out.remoteOf[m.idiag_inode] = EndpointOf(m.idiag_family, m.id.idiag_dst, m.id.idiag_dport);
  });
}

Sockets ReadSockets() {
  Sockets out;
  DumpFamily(AF_INET, out);
  DumpFamily(AF_INET6, out);
  return out;
}

// Who is at the other end of a waiting connection: the local user who
// owns its client socket, whatever address of the node it came from; else
// a stranger, counted by source, or a peer of the node's.
void OriginOf(int dir, const Sockets& sockets, const std::vector<Net>& peers, waitingSession& w) {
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
    w.peer = std::any_of(peers.begin(), peers.end(), [&](const Net& n) { return n.contains(remote->second.data()); });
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

// Clock ticks since boot now, as /proc/<pid>/stat counts a start; and the
// ticks of the slowest round trip to expect.
uint64_t BootTicks() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const uint64_t hz = uint64_t(::sysconf(_SC_CLK_TCK));
  return uint64_t(now.tv_sec) * hz + uint64_t(now.tv_nsec) * hz / 1'000'000'000;
}
uint64_t YoungTicks() { return uint64_t(::sysconf(_SC_CLK_TCK)) * kFTPSlowestRoundTripMs / 1000; }

// The party a local user belongs to: her account's reseller, or her own
// account; none for a user that is no account's.
std::string PartyOf(uid_t uid) {
  char buf[4096];
  passwd pw{}, *found = nullptr;
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || !found) return "";
  auto account = state::LoadAccount(found->pw_name);
  if (!account) return "";
  return account->Owner.empty() ? account->Username : account->Owner;
}

// The daemon's forks (its children, wherever the mover put them; all of
// them count against MaxInstances), and the sessions logged in beside the
// `waiting` connections: the other forks (those dropped before and still
// going hold an instance too). The daemon is the waiting connections'
// parent.
struct Forks {
  std::set<pid_t> all;
  int loggedIn = 0;
};
template <typename Waiting>
Forks ForksOf(const Waiting& waiting) {
  std::map<int64_t, int> parents;
  for (const auto& [pid, w] : waiting) parents[w.parent]++;
  if (parents.empty()) return {};
  const int64_t master =
      std::max_element(parents.begin(), parents.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  homedoor::Fd dir(::open(("/proc/" + std::to_string(master)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string name = "task/" + std::to_string(master) + "/children";
  const std::optional<std::string> children = dir.get() < 0 ? std::nullopt : readProcFile(dir.get(), name.c_str());
  if (!children) return {};
  Forks f;
  for (std::string_view child : base::ascii::Fields(*children)) {
    auto pid = base::ParseInt(child, 32);
    if (!pid) continue;
    f.all.insert(pid_t(*pid));
    if (!waiting.contains(pid_t(*pid))) f.loggedIn++;
  }
  return f;
}

}  // namespace

int waitingBound(int loggedIn) {
  return std::clamp(kFTPMaxInstances - kFTPRoomForLogins - loggedIn, kFTPWaitingFloor, kFTPWaitingNodeWide);
}

int waitingRoom(int forks) { return std::clamp(kFTPMaxInstances - kFTPRoomForLogins - forks, 0, kFTPHeldRoom); }

std::vector<std::string> widerPrefixes(std::string_view source) {
  const bool v6 = source.ends_with("/64");
  auto n = ParseNet(v6 ? source : std::string(source) + "/32");
  if (!n || (v6 ? n->bits != 64 : n->bits != 128)) return {};
  if (!v6) return {PrefixText(n->addr.data(), 120)};
  return {PrefixText(n->addr.data(), 48), PrefixText(n->addr.data(), 32)};
}

namespace {

// The holders, prefixes and parties of a pass, a tree under the node: a
// holder's connections, oldest first (judged ones and young ones apart); a
// group's parts.
struct Group {
  std::string key;  // "#<pid>" unknown, "uid:<n>", "party:<name>", a source or a prefix
  std::optional<uid_t> caller;
  size_t bound = 0;      // 0: the node's alone
  size_t kept = 0;       // connections kept below it
  std::deque<size_t> judged, young;
  std::vector<Group*> parts;
  Group* whole = nullptr;  // the group it is a part of
  bool holder = false, mayHold = true, party = false;
  bool heldBefore = false;  // held at the last pass: it weighs one more while it keeps any
  size_t fresh = 0;         // connections the pass before did not find
  size_t reopened = 0;      // connections it opened again of those it lost: one more each while it keeps any
  size_t weight() const { return kept + (kept > 0 ? (heldBefore ? 1 : 0) + reopened : 0); }
};

using Sessions = std::vector<waitingSession>;

// The connection a group gives up next: its heaviest part's (of two
// weighing as much, the one giving up a judged connection, then the one
// whose is older), down to a holder's oldest judged one, else its oldest
// young one. The path to it is left in `path`, the group first.
size_t NextOf(Group* g, const Sessions& s, std::vector<Group*>& path) {
  path.push_back(g);
  if (g->holder) return g->judged.empty() ? g->young.front() : g->judged.front();
  Group* best = nullptr;
  size_t bestNext = 0;
  std::vector<Group*> bestPath;
  for (Group* p : g->parts) {
    if (p->kept == 0) continue;
    std::vector<Group*> subPath;
    const size_t next = NextOf(p, s, subPath);
    bool better = !best;
    if (best && p->weight() != best->weight()) better = p->weight() > best->weight();
    else if (best && s[next].young != s[bestNext].young) better = !s[next].young;
    else if (best) better = next < bestNext;
    if (better) best = p, bestNext = next, bestPath = std::move(subPath);
  }
  path.insert(path.end(), bestPath.begin(), bestPath.end());
  return bestNext;
}

// Drops what `g` gives up next; its holder and every group it is a part
// of keep one less, and those that may be held count it in `lost`. The
// way to it, `g` first.
std::vector<Group*> DropNext(Group* g, const Sessions& s, std::vector<bool>& dropped,
                             std::map<std::string, int>& lost) {
  std::vector<Group*> path;
  const size_t i = NextOf(g, s, path);
  dropped[i] = true;
  (s[i].young ? path.back()->young : path.back()->judged).pop_front();
  for (Group* p = path.back(); p; p = p->whole) {
    p->kept--;
    if (p->whole && p->mayHold) lost[p->key]++;
  }
  return path;
}

// A prefix's length ("192.0.2.0/24": 24).
size_t PrefixBits(std::string_view key) {
  const size_t slash = key.rfind('/');
  if (slash == std::string_view::npos) return 0;
  auto v = base::ParseUint(key.substr(slash + 1), 32);
  return v ? size_t(*v) : 0;
}

}  // namespace

waitingVerdict waitingToDrop(std::vector<waitingSession> sessions, int perCaller, int perPrefix, int nodeWide,
                             const waitingHolders& before, const std::map<uid_t, std::string>& partyBefore,
                             const waitingHistory& history) {
  std::sort(sessions.begin(), sessions.end(), [](const waitingSession& a, const waitingSession& b) {
    return a.started != b.started ? a.started < b.started : a.pid < b.pid;
  });
  const auto callerBefore = [&before](uid_t uid) {
    return std::binary_search(before.callers.begin(), before.callers.end(), uid);
  };
  std::map<std::string, Group> groups;
  Group node;
  // The group of `key`, made under `parent` when new.
  const auto groupOf = [&](const std::string& key, Group* parent, size_t bound) {
    auto [it, made] = groups.try_emplace(key);
    if (made) {
      it->second.key = key, it->second.bound = bound, it->second.whole = parent;
      it->second.heldBefore = std::binary_search(before.sources.begin(), before.sources.end(), key);
      parent->parts.push_back(&it->second);
    }
    return &it->second;
  };
  std::vector<Group*> holders;
  for (size_t i = 0; i < sessions.size(); i++) {
    const waitingSession& w = sessions[i];
    // Outside in: the widest prefix (or the party) first, the holder last.
    std::vector<std::string> chain;
    std::vector<size_t> bounds;
    bool mayHold = true;
    if (w.caller) {
      if (!w.owner.empty()) chain.push_back("party:" + w.owner), bounds.push_back(size_t(perPrefix));
      chain.push_back(base::Sprintf("uid:%d", int64_t(*w.caller)));
    } else if (w.source.empty()) {
      chain = {"#" + std::to_string(w.pid)};
      mayHold = false;
    } else if (w.peer) {
      chain = {"peer:" + w.source};
      mayHold = false;
    } else {
      std::vector<std::string> wider = widerPrefixes(w.source);
      chain.assign(wider.rbegin(), wider.rend());
      // A wider level holds more than one narrower part of it can keep.
      bounds.assign(chain.size(), size_t(perPrefix));
      if (chain.size() > 1) bounds.front() = size_t(perPrefix + perPrefix / 2);
      chain.push_back(w.source);
    }
    bounds.push_back(size_t(perCaller));
    Group* at = &node;
    node.kept++;
    for (size_t k = 0; k < chain.size(); k++) {
      at = groupOf(chain[k], at, bounds[k]);
      at->kept++;
      if (chain[k].starts_with("party:")) {
        at->party = true;
        at->heldBefore = at->heldBefore || callerBefore(*w.caller);
      }
    }
    at->holder = true, at->caller = w.caller, at->mayHold = mayHold;
    if (w.caller) at->heldBefore = callerBefore(*w.caller);
    (w.young ? at->young : at->judged).push_back(i);
    if (at->kept == 1) holders.push_back(at);
    if (w.fresh)
      for (Group* g = at; g != &node; g = g->whole) g->fresh++;
  }
  // What a group opens while it owes connections it lost is what it opened
  // again of them.
  waitingVerdict v;
  const auto countOf = [](const std::map<std::string, int>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? size_t(0) : size_t(std::max(it->second, 0));
  };
  for (auto& [key, g] : groups) {
    if (!g.mayHold) continue;
    const size_t now = std::min(g.fresh, countOf(history.owed, key));
    g.reopened = countOf(history.reopened, key) + now;
    if (now > 0) v.added.reopened[key] = int(now);
  }
  std::vector<bool> dropped(sessions.size(), false);
  std::set<const Group*> lost;
  // Each holder past its bound, then each prefix and party, narrowest
  // first: a group's bound is weighed once its parts are within theirs.
  std::vector<Group*> prefixes;
  for (auto& [key, g] : groups)
    if (!g.holder) prefixes.push_back(&g);
  std::stable_sort(prefixes.begin(), prefixes.end(),
                   [](const Group* a, const Group* b) { return PrefixBits(a->key) > PrefixBits(b->key); });
  std::vector<Group*> order = holders;
  order.insert(order.end(), prefixes.begin(), prefixes.end());
  for (Group* g : order)
    while (g->kept > g->bound) {
      DropNext(g, sessions, dropped, v.added.owed);
      lost.insert(g);
    }
  // The node past its bound: the heaviest's, a connection at a time; the
  // widest group it came from has lost it.
  while (node.kept > size_t(nodeWide)) lost.insert(DropNext(&node, sessions, dropped, v.added.owed)[1]);
  // The node at its bound: the widest that keep most may open no more
  // either, unless that is one (a login under way is never refused its
  // next).
  size_t most = 0;
  for (const Group* g : node.parts) most = std::max(most, g->kept);
  const bool full = node.kept >= size_t(nodeWide) && most >= 2;
  for (size_t i = 0; i < sessions.size(); i++)
    if (dropped[i]) v.dropped.push_back(sessions[i].pid);
  for (const auto& [key, g] : groups) {
    if (!g.mayHold) continue;
    const bool top = std::find(node.parts.begin(), node.parts.end(), &g) != node.parts.end();
    if (!lost.contains(&g) && g.kept < g.bound && !(full && top && g.kept == most) && (g.kept == 0 || !g.heldBefore))
      continue;
    if (g.party) {
      // A party held holds each of its users, those who lost all too, and
      // those it held before, whose connections went at an earlier pass.
      for (const Group* p : g.parts) v.held.callers.push_back(*p->caller);
      for (uid_t uid : before.callers)
        if (auto it = partyBefore.find(uid); it != partyBefore.end() && "party:" + it->second == key)
          v.held.callers.push_back(uid);
    } else if (g.caller) {
      v.held.callers.push_back(*g.caller);
    } else {
      v.held.sources.push_back(key);
    }
  }
  std::sort(v.held.callers.begin(), v.held.callers.end());
  v.held.callers.erase(std::unique(v.held.callers.begin(), v.held.callers.end()), v.held.callers.end());
  std::sort(v.held.sources.begin(), v.held.sources.end());
  return v;
}

namespace {

// The table's sets of strangers held: each kind's name, the element type,
// the key of a connection's source, and the element's form of a held
// source (its address, masked); for a prefix, its common pace beyond its
// sources' own.
struct HeldKind {
  std::string_view name, type, key;
  bool v6;
  size_t bits;  // of the prefix; 0: an IPv4 address
  int rate = 0, burst = 0;  // 0: a source, paced by its own share alone
};
constexpr HeldKind kHeldKinds[] = {
    {"sources4", "ipv4_addr", "ip saddr", false, 0},
    {"prefixes4", "ipv4_addr", "ip saddr & 255.255.255.0", false, 24, kFTPPrefixPacePerSecond, kFTPPrefixPaceBurst},
    {"sources6", "ipv6_addr", "ip6 saddr & ffff:ffff:ffff:ffff::", true, 64},
    {"prefixes6_48", "ipv6_addr", "ip6 saddr & ffff:ffff:ffff::", true, 48, kFTPPrefixPacePerSecond,
     kFTPPrefixPaceBurst},
    {"prefixes6_32", "ipv6_addr", "ip6 saddr & ffff:ffff::", true, 32, 2 * kFTPPrefixPacePerSecond,
     2 * kFTPPrefixPaceBurst},
};

// What the table keys a handshake the node answered by, in each family:
// the source, its port and the high half of the SYN-ACK's sequence number,
// as the SYN-ACK going out and the final ACK coming in say them (the final
// ACK acknowledges the number plus one, which moves the high half only
// once in 65,536 handshakes: such a one is not paced).
struct AnsweredKey {
  std::string_view digit, type, out, in, own;
};
constexpr AnsweredKey kAnsweredKeys[] = {
    {"4", "ip saddr . tcp sport . tcp sequence", "ip daddr . tcp dport . tcp sequence & 0xffff0000",
     "ip saddr . tcp sport . tcp ackseq & 0xffff0000", "ip saddr"},
    {"6", "ip6 saddr . tcp sport . tcp sequence", "ip6 daddr . tcp dport . tcp sequence & 0xffff0000",
     "ip6 saddr . tcp sport . tcp ackseq & 0xffff0000", "ip6 saddr & ffff:ffff:ffff:ffff::"},
};
const AnsweredKey& AnsweredOf(const HeldKind& h) { return kAnsweredKeys[h.v6 ? 1 : 0]; }

// Each kind's elements of who is held.
std::vector<std::vector<std::string>> HeldElements(const waitingHolders& held) {
  std::vector<std::vector<std::string>> out(std::size(kHeldKinds));
  for (const std::string& s : held.sources) {
    const size_t slash = s.rfind('/');
    const size_t bits = slash == std::string::npos ? 0 : PrefixBits(s);
    const bool v6 = s.find(':') != std::string::npos;
    for (size_t k = 0; k < std::size(kHeldKinds); k++)
      if (kHeldKinds[k].v6 == v6 && kHeldKinds[k].bits == bits) out[k].push_back(s.substr(0, slash));
  }
  return out;
}

// The room's placeholders, which take what is not free of it: no
// handshake comes from port 0.
std::vector<std::string> RoomTaken(int room) {
  std::vector<std::string> out;
  for (int i = 1; i <= kFTPHeldRoom - std::clamp(room, 0, kFTPHeldRoom); i++) out.push_back(base::Sprintf("0 . %d", i));
  return out;
}

std::string Joined(const std::vector<std::string>& elements) {
  std::string out;
  for (size_t i = 0; i < elements.size(); i++) out += (i == 0 ? "" : ", ") + elements[i];
  return out;
}

}  // namespace

std::string waitingGateRuleset(const waitingHolders& held, const std::vector<std::string>& peers, int room) {
  const std::string table = base::Sprintf("inet %s", kFTPWaitingTable);
  std::string out = base::Sprintf("table %s {}\ndelete table %s\n", table, table);
  if (held.empty()) return out;
  std::vector<std::string> callers, peers4, peers6;
  for (uid_t uid : held.callers) callers.push_back(std::to_string(uid));
  for (const std::string& p : peers) {
    auto n = ParseNet(p);
    if (!n) continue;
    const bool v4 = IsV4(n->addr.data());
    (v4 ? peers4 : peers6).push_back(PrefixText(n->addr.data(), n->bits));
  }
  // Held entries lapse unless written again; a pacing meter's, once their
  // source is quiet; a handshake's, once the node would no longer take it.
  const auto set = [](std::string_view name, std::string_view type, std::string_view flags, int timeout,
                      const std::vector<std::string>& elements) {
    std::string line = base::Sprintf("  set %s { %s; flags %s;", name, type, flags);
    if (timeout > 0) line += base::Sprintf(" timeout %ds;", timeout);
    if (!elements.empty()) line += " elements = { " + Joined(elements) + " };";
    return line + " }\n";
  };
  const std::vector<std::vector<std::string>> elements = HeldElements(held);
  out += "table " + table + " {\n";
  out += set("callers", "typeof meta skuid", "timeout", kGateLapseSeconds, callers);
  out += set("peers4", "type ipv4_addr", "interval", 0, peers4);
  out += set("peers6", "type ipv6_addr", "interval", 0, peers6);
  for (const AnsweredKey& a : kAnsweredKeys) {
    out += set(base::Sprintf("answered%s", a.digit), base::Sprintf("typeof %s; size %d", a.type, kFTPAnsweredSize),
               "dynamic,timeout", kFTPAnsweredSeconds, {});
    out += set(base::Sprintf("own%s", a.digit), base::Sprintf("type ipv%s_addr; size 65535", a.digit),
               "dynamic,timeout", kGateLapseSeconds, {});
    out += set(base::Sprintf("over_own%s", a.digit), base::Sprintf("type ipv%s_addr; size 65535", a.digit),
               "dynamic,timeout", kOverSeconds, {});
    out += set(base::Sprintf("share%s", a.digit), base::Sprintf("type ipv%s_addr; size 65535", a.digit),
               "dynamic,timeout", kGateLapseSeconds, {});
    out += set(base::Sprintf("over_share%s", a.digit), base::Sprintf("type ipv%s_addr; size 65535", a.digit),
               "dynamic,timeout", kShareSeconds, {});
  }
  out += set("room", base::Sprintf("typeof tcp sport . tcp ackseq; size %d", kFTPHeldRoom), "dynamic", 0,
             RoomTaken(room));
  for (size_t k = 0; k < std::size(kHeldKinds); k++) {
    const HeldKind& h = kHeldKinds[k];
    out += set(h.name, base::Sprintf("type %s", h.type), "timeout", kGateLapseSeconds, elements[k]);
    out += set(base::Sprintf("answering_%s", h.name), base::Sprintf("type %s; size 65535", h.type), "dynamic,timeout",
               kGateLapseSeconds, {});
    if (h.rate > 0) {
      out += set(base::Sprintf("pace_%s", h.name), base::Sprintf("type %s; size 65535", h.type), "dynamic,timeout",
                 kGateLapseSeconds, {});
      out += set(base::Sprintf("over_%s", h.name), base::Sprintf("type %s; size 65535", h.type), "dynamic,timeout",
                 kOverSeconds, {});
      out += set(base::Sprintf("shares_%s", h.name), base::Sprintf("type %s; size 65535", h.type), "dynamic,timeout",
                 kGateLapseSeconds, {});
      out += set(base::Sprintf("over_shares_%s", h.name), base::Sprintf("type %s; size 65535", h.type),
                 "dynamic,timeout", kOverSeconds, {});
    }
  }
  // A held stranger's final ACK that answers the node's SYN-ACK is counted
  // once (the handshake is then forgotten, so the connection's later
  // packets pass) against its source's pace, its source's share within its
  // prefix, and its held prefixes' paces; each one spent marks its source
  // or prefix over it for a while (kOverSeconds, kShareSeconds). A held
  // stranger's SYN is dropped unanswered, so that its client's own retry
  // comes again, while its source is over its pace, or while its prefix is
  // over the prefix's pace and the source over its share: the loudest
  // sources of a prefix take the prefix's pace, and each other still finds
  // its own turn; and while its sources' shares are spent too, as many
  // again as the prefix's pace. A SYN spends nothing: no forged or bare one
  // takes a visitor's turn.
  //
  // Only handshakes the node answered for those held are in the answered
  // sets: each one's final ACK first takes a place in the room (again the
  // same one, when it comes once more), or is dropped while there is none,
  // so that the node's resent SYN-ACK brings it back later; one dropped
  // spends no pace.
  const std::string ack = base::Sprintf("tcp dport %d tcp flags & (fin | syn | rst | ack) == ack", kFTPPort);
  const std::string syn = base::Sprintf("tcp dport %d tcp flags & (syn | ack) == syn", kFTPPort);
  out += "  chain admit {\n    tcp sport . tcp ackseq @room return\n"
         "    add @room { tcp sport . tcp ackseq } return\n    drop\n  }\n";
  // A held stranger's SYN that would be answered goes on the share of the
  // narrowest held that its source lies in, and is dropped past it: SYNs
  // forged in one held name fill the answered set only as far as that
  // name's share, and others held keep their own.
  out += "  chain answering {\n";
  for (const HeldKind& h : kHeldKinds)
    out += base::Sprintf("    %s @%s update @answering_%s { %s limit rate over %d/second burst %d packets } drop\n"
                         "    %s @%s return\n",
                         h.key, h.name, h.name, h.key, kFTPAnsweredPerSecond, kFTPAnsweredBurst, h.key, h.name);
  out += "  }\n";
  out += "  chain input {\n    type filter hook input priority filter - 10; policy accept;\n";
  out += "    tcp dport " + std::to_string(kFTPPort) + " ip saddr @peers4 accept\n";
  out += "    tcp dport " + std::to_string(kFTPPort) + " ip6 saddr @peers6 accept\n";
  for (const AnsweredKey& a : kAnsweredKeys)
    out += base::Sprintf("    %s %s @answered%s jump admit\n", ack, a.in, a.digit);
  for (const AnsweredKey& a : kAnsweredKeys) {
    out += base::Sprintf("    %s %s @answered%s update @own%s { %s limit rate over %d/second burst %d packets } add "
                         "@over_own%s { %s }\n",
                         ack, a.in, a.digit, a.digit, a.own, kFTPPacePerSecond, kFTPPaceBurst, a.digit, a.own);
    out += base::Sprintf("    %s %s @answered%s update @share%s { %s limit rate over %d/minute burst %d packets } add "
                         "@over_share%s { %s }\n",
                         ack, a.in, a.digit, a.digit, a.own, kFTPSharePerMinute, kFTPShareBurst, a.digit, a.own);
  }
  for (const HeldKind& h : kHeldKinds)
    if (h.rate > 0)
      out += base::Sprintf("    %s %s @%s %s @answered%s update @pace_%s { %s limit rate over %d/second burst %d "
                           "packets } add @over_%s { %s }\n",
                           ack, h.key, h.name, AnsweredOf(h).in, AnsweredOf(h).digit, h.name, h.key, h.rate, h.burst,
                           h.name, h.key);
  // What a prefix over its pace lets in on its sources' shares counts
  // against the prefix once more: its sources together take no more than
  // its pace again, however many they are.
  for (const HeldKind& h : kHeldKinds)
    if (h.rate > 0)
      out += base::Sprintf("    %s %s @%s %s @over_%s %s @answered%s update @shares_%s { %s limit rate over %d/second "
                           "burst %d packets } add @over_shares_%s { %s }\n",
                           ack, h.key, h.name, h.key, h.name, AnsweredOf(h).in, AnsweredOf(h).digit, h.name, h.key,
                           h.rate, h.burst, h.name, h.key);
  for (const AnsweredKey& a : kAnsweredKeys)
    out += base::Sprintf("    %s %s @answered%s delete @answered%s { %s }\n", ack, a.in, a.digit, a.digit, a.in);
  for (const HeldKind& h : kHeldKinds)
    out += base::Sprintf("    %s %s @%s %s @over_own%s drop\n", syn, h.key, h.name, AnsweredOf(h).own,
                         AnsweredOf(h).digit);
  for (const HeldKind& h : kHeldKinds)
    if (h.rate > 0)
      out += base::Sprintf("    %s %s @%s %s @over_%s %s @over_share%s drop\n", syn, h.key, h.name, h.key, h.name,
                           AnsweredOf(h).own, AnsweredOf(h).digit);
  for (const HeldKind& h : kHeldKinds)
    if (h.rate > 0)
      out += base::Sprintf("    %s %s @%s %s @over_shares_%s drop\n", syn, h.key, h.name, h.key, h.name);
  out += "    " + syn + " jump answering\n  }\n";
  // The node's SYN-ACKs to those held, and local users' connections. A
  // SYN-ACK the answered set has no room for (six held parties' shares
  // of SYNs, forged ones too) is dropped: its handshake would come in past
  // the room and every pace. Those held then wait, their clients resending
  // the SYN, until the set has room; whoever is not held is not touched.
  const std::string synAck = base::Sprintf("tcp sport %d tcp flags & (fin | syn | rst | ack) == syn | ack", kFTPPort);
  const auto daddr = [](const HeldKind& h) {
    std::string key(h.key);
    return key.replace(key.find("saddr"), 5, "daddr");
  };
  out += "  chain output {\n    type filter hook output priority filter - 10; policy accept;\n";
  for (const HeldKind& h : kHeldKinds)
    out += base::Sprintf("    %s %s @%s update @answered%s { %s } accept\n", synAck, daddr(h), h.name,
                         AnsweredOf(h).digit, AnsweredOf(h).out);
  for (const HeldKind& h : kHeldKinds) out += base::Sprintf("    %s %s @%s drop\n", synAck, daddr(h), h.name);
  out += "    " + syn + " fib daddr type local meta skuid @callers reject with tcp reset\n  }\n}\n";
  return out;
}

std::string waitingGateEntries(const waitingHolders& held, int room) {
  std::vector<std::string> callers;
  for (uid_t uid : held.callers) callers.push_back(std::to_string(uid));
  const std::vector<std::vector<std::string>> elements = HeldElements(held);
  std::string out;
  const auto replace = [&out](std::string_view set, const std::vector<std::string>& list) {
    out += base::Sprintf("flush set inet %s %s\n", kFTPWaitingTable, set);
    if (!list.empty()) out += base::Sprintf("add element inet %s %s { %s }\n", kFTPWaitingTable, set, Joined(list));
  };
  replace("callers", callers);
  for (size_t k = 0; k < std::size(kHeldKinds); k++) replace(kHeldKinds[k].name, elements[k]);
  replace("room", RoomTaken(room));
  return out;
}

std::vector<std::string> waitingPeers(const state::NodeState& node) {
  std::vector<std::string> out = node.Agent.PanelIPs;
  for (const std::string& a : node.DBPeerAddresses()) out.push_back(a);
  std::erase_if(out, [](const std::string& a) { return !ParseNet(base::ascii::TrimSpace(a)); });
  for (std::string& a : out) a = std::string(base::ascii::TrimSpace(a));
  return out;
}

void waitingGate::pass() { going_.swap(wentBefore_), going_.clear(); }

bool waitingGate::going(pid_t pid, uint64_t started) {
  if (!wentBefore_.contains({pid, started})) return false;
  going_.insert({pid, started});
  return true;
}

void waitingGate::dropped(pid_t pid, uint64_t started) { going_.insert({pid, started}); }

waitingHistory waitingGate::history() const {
  waitingHistory h;
  for (const auto& [key, l] : losses_) {
    if (l.owed > 0) h.owed[key] = l.owed;
    if (l.reopened > 0) h.reopened[key] = l.reopened;
  }
  return h;
}

void waitingGate::remember(const waitingHistory& added) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  for (const auto& [key, n] : added.reopened) {
    Losses& l = losses_[key];
    l.owed = std::max(l.owed - n, 0), l.reopened += n;
  }
  for (const auto& [key, n] : added.owed) {
    Losses& l = losses_[key];
    l.owed += n, l.at = now.tv_sec;
  }
  std::erase_if(losses_, [&](const auto& l) { return now.tv_sec - l.second.at > kFTPReopenedSeconds; });
}

bool waitingGate::seen(std::set<pid_t> forks) {
  const bool fresh = std::ranges::any_of(forks, [this](pid_t pid) { return !seen_.contains(pid); });
  seen_ = std::move(forks);
  return fresh;
}

std::optional<std::string> waitingGate::keep(const waitingHolders& held, bool dropping, int room, bool fresh) {
  held_ = held;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t age = now.tv_sec - writtenAt_;
  // While connections are dropped the same entries are written again at
  // most once a second: not one nft run for each connection a churn brings.
  // The room of strangers held is renewed whenever the daemon forked since
  // the last pass (a connection that came may have taken some).
  const bool due = !held.empty() && (age >= kGateRewriteSeconds || (dropping && age >= 1) ||
                                     (fresh && !held.sources.empty()));
  // The whole table when it is not there as these peers want it, else its
  // entries alone, so that the pacing meters keep what they counted.
  // With no one held, the table's removal is all there is to write.
  const std::optional<std::string> table = held.empty() ? std::nullopt : std::optional(Joined(peers_));
  const std::string entries = held.empty() ? waitingGateRuleset({}) : waitingGateEntries(held, room);
  if (written_ == entries && writtenTable_ == table && !due) return std::nullopt;
  base::Result<std::string> done = std::string();
  if (!table || writtenTable_ != table || !(done = sys::RunInput(entries, "nft", {"-f", "-"})))
    done = sys::RunInput(held.empty() ? entries : waitingGateRuleset(held, peers_, room), "nft", {"-f", "-"});
  if (!done) {
    written_.reset(), writtenTable_.reset();
    const std::string line = base::Sprintf("kelvctl: ftp-slices: the kernel does not hold FTP's waiting bounds: %s",
                                           base::ascii::TrimSpace(done.error().Message()));
    if (line == failed_) return std::nullopt;
    failed_ = line;
    return line + "\n";
  }
  written_ = entries, writtenTable_ = table, writtenAt_ = now.tv_sec, failed_.clear();
  return std::nullopt;
}

const std::vector<std::string>& waitingGate::peers() {
  if (auto text = state::ReadNodeText(); text && *text != nodeText_) {
    nodeText_ = std::move(*text);
    if (auto node = state::DecodeNode(nodeText_)) peers_ = waitingPeers(*node);
  }
  return peers_;
}

std::vector<std::string> dropWaitingSessions(const sessionDaemon& d, waitingGate& gate) {
  std::vector<std::string> lines;
  const auto hold = [&](const waitingHolders& held, bool dropping = false, int room = kFTPHeldRoom,
                        bool fresh = false) {
    if (auto failed = gate.keep(held, dropping, room, fresh)) lines.push_back(std::move(*failed));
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
  // the group is. One dropped by an earlier pass is on its way out: still
  // there, it is killed (it holds one of the daemon's instances as long as
  // it lives).
  std::erase_if(waiting, [&](const auto& w) {
    if (!group.contains(w.second.parent)) return true;
    if (!gate.going(w.first, w.second.started)) return false;
    (void)::syscall(SYS_pidfd_send_signal, w.second.dir.get(), SIGKILL, nullptr, 0);
    return true;
  });
  // Fewer than a holder's share, and no one held: no one is at a bound.
  if (waiting.empty() || (waiting.size() < size_t(std::min(kFTPWaitingPerCaller, kFTPWaitingFloor)) &&
                          gate.held().empty())) {
    hold({});
    return lines;
  }
  const Forks forks = ForksOf(waiting);
  const int bound = waitingBound(forks.loggedIn);

  const Sockets sockets = ReadSockets();
  std::vector<Net> peers;
  for (const std::string& p : gate.peers())
    if (auto n = ParseNet(p)) peers.push_back(*n);
  // A connection is judged once it has waited longer than the slowest
  // round trip to expect; a local user counts with her party.
  const uint64_t youngFrom = BootTicks() - YoungTicks();
  std::map<uid_t, std::string> parties;
  std::vector<waitingSession> sessions;
  for (auto& [pid, w] : waiting) {
    sessions.push_back({.pid = pid, .started = w.started, .young = w.started > youngFrom, .fresh = gate.fresh(pid)});
    OriginOf(w.dir.get(), sockets, peers, sessions.back());
    if (auto uid = sessions.back().caller) {
      if (!parties.contains(*uid)) parties[*uid] = PartyOf(*uid);
      sessions.back().owner = parties[*uid];
    }
  }
  std::map<uid_t, std::string> partyBefore;
  for (uid_t uid : gate.held().callers) {
    if (!parties.contains(uid)) parties[uid] = PartyOf(uid);
    if (!parties[uid].empty()) partyBefore[uid] = parties[uid];
  }
  const waitingVerdict v = waitingToDrop(sessions, kFTPWaitingPerCaller, kFTPWaitingPerPrefix, bound, gate.held(),
                                         partyBefore, gate.history());
  gate.remember(v.added);
  // Held first: a holder's dropped connection reopened at once is refused
  // or paced.
  // The room counts what the daemon has not taken yet with its forks.
  hold(v.held, !v.dropped.empty(), waitingRoom(int(forks.all.size()) + sockets.queued), gate.seen(forks.all));
  std::map<pid_t, const waitingSession*> byPid;
  for (const waitingSession& w : sessions) byPid[w.pid] = &w;
  for (pid_t pid : v.dropped) {
    const int dir = waiting.at(pid).dir.get();
    // The descriptor pins this very process: signalled through it, a pid
    // given to another meanwhile is never hit, and one that has logged in
    // since is left alone.
    if (!StillWaiting(dir, daemonUID)) continue;
    if (::syscall(SYS_pidfd_send_signal, dir, SIGTERM, nullptr, 0) != 0) continue;
    gate.dropped(pid, waiting.at(pid).started);
    const waitingSession& w = *byPid.at(pid);
    const std::string from = w.caller ? base::Sprintf(" of local user %d", int64_t(*w.caller))
                             : w.source.empty() ? std::string()
                                                : " from " + w.source;
    lines.push_back(base::Sprintf("[kelvra] %s %d%s dropped: it had not logged in, and %d connections were waiting "
                                  "(%d kept on the node)\n",
                                  d.session, int64_t(pid), from, int64_t(waiting.size()), int64_t(bound)));
  }
  return lines;
}

}  // namespace kelvra::account
