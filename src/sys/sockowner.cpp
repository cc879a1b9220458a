/*
 * Finds out which user or process is behind a TCP port or at the other end of a connection, and
 * words an error when it is not an expected one. Sockets come from the text tables under
 * /proc/net, processes from the descriptor links under /proc, and Unix socket peers from the
 * kernel's recorded credentials. Ends of connections are compared as text, so the functions that
 * format an address must agree to the letter. The require functions return an empty error when the
 * check passes. Nothing is cached: each question reads the tables again, and the answer holds only
 * for that moment.
 */
#include "sys/sockowner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "sys/account.hpp"

namespace kelvra::sys {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "0100007F:1F91" (the kernel's words of the address, each printed in host
// order) as "127.0.0.1:8081"; "" when it is not one.
std::string procAddress(std::string_view field) {
  const size_t colon = field.find(':');
  if (colon == std::string_view::npos) return "";
  std::string_view hex = field.substr(0, colon), portHex = field.substr(colon + 1);
  if (hex.size() != 8 && hex.size() != 32) return "";
  unsigned char raw[16];
  // An IPv4 address is one word of eight digits, an IPv6 address four. On a little-endian machine
  // "0100007F" becomes the number 0x0100007F, whose bytes in memory are 7F 00 00 01, which
  // inet_ntop reads as 127.0.0.1.
  for (size_t w = 0; w < hex.size() / 8; w++) {
    uint32_t word = 0;
    for (size_t i = 0; i < 8; i++) {
      int d = hexDigit(hex[w * 8 + i]);
      if (d < 0) return "";
      word = word << 4 | static_cast<uint32_t>(d);
    }
    std::memcpy(raw + w * 4, &word, 4);  // the kernel printed the word of memory as a host integer
  }
  // The port is printed as a plain number and needs no byte swap: 1F91 is 8081.
  int port = 0;
  for (char c : portHex) {
    int d = hexDigit(c);
    if (d < 0) return "";
    port = port << 4 | d;
  }
  char text[INET6_ADDRSTRLEN] = {0};
  if (hex.size() == 8) {
    ::inet_ntop(AF_INET, raw, text, sizeof text);
    return base::Sprintf("%s:%d", text, port);
  }
  // An IPv4 client of an IPv6 socket shows as ::ffff:a.b.c.d.
  ::inet_ntop(AF_INET6, raw, text, sizeof text);
  return base::Sprintf("[%s]:%d", text, port);
}

// Appends the sockets of one table to `out`. A file that cannot be read adds nothing, so a system
// without the IPv6 table still gets its IPv4 sockets.
void readTable(const std::string& path, std::vector<TCPSocket>& out) {
  auto text = base::ReadFile(path);
  if (!text) return;
  std::string_view rest = *text;
  bool header = true;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    // On a last line without a line feed `nl` is npos, and substr then takes all that is left.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string_view> f;
    // Columns are padded with a varying number of blanks, so each round skips a run of them and
    // then takes one field. The fields are views into `text` and are copied before they go into
    // the socket.
    for (std::string_view l = line; !l.empty();) {
      const size_t start = l.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      l = l.substr(start);
      const size_t sp = l.find_first_of(" \t");
      f.push_back(l.substr(0, sp));
      l = sp == std::string_view::npos ? std::string_view() : l.substr(sp);
    }
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (f.size() < 10) continue;
    TCPSocket s;
    s.local = procAddress(f[1]);
    s.remote = procAddress(f[2]);
    // 0A is 10, the kernel's number for the listen state.
    s.listening = f[3] == "0A";
    s.uid = static_cast<uid_t>(std::strtoul(std::string(f[7]).c_str(), nullptr, 10));
    s.inode = std::strtoull(std::string(f[9]).c_str(), nullptr, 10);
    // A line whose local address cannot be parsed is dropped; an unparsed remote address just
    // stays empty.
    if (!s.local.empty()) out.push_back(std::move(s));
  }
}

int portOf(const std::string& address) {
  // The last colon is the one before the port, even in "[::1]:80", which gives 80. Text without a
  // colon gives -1, which matches no real port.
  const size_t colon = address.rfind(':');
  return colon == std::string::npos ? -1 : std::atoi(address.c_str() + colon + 1);
}

std::string hostOf(const std::string& address) {
  const size_t colon = address.rfind(':');
  std::string h = colon == std::string::npos ? address : address.substr(0, colon);
  // "[::1]" becomes "::1", so hosts compare without their brackets.
  if (h.size() > 1 && h.front() == '[') h = h.substr(1, h.size() - 2);
  return h;
}

// Wildcard addresses count too, because a listener on them also takes connections made to
// loopback.
bool loopbackOrAny(const std::string& host) {
  return host.starts_with("127.") || host == "::1" || host == "0.0.0.0" || host == "::" ||
         host.starts_with("::ffff:127.");
}

// The process holding socket `inode`: its pid and name, pid 0 when /proc
// shows none.
struct holderProcess {
  pid_t pid = 0;
  std::string comm;
};
holderProcess processOf(uint64_t inode) {
  auto procs = base::ReadDir("/proc");
  if (!procs) return {};
  // A descriptor that is a socket shows as a link reading "socket:[12345]", with the inode number
  // from the table.
  const std::string want = base::Sprintf("socket:[%d]", static_cast<int64_t>(inode));
  for (const base::DirEntry& p : *procs) {
    // Only the entries of /proc named entirely in digits are processes.
    if (p.name.empty() || p.name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto fds = base::ReadDir("/proc/" + p.name + "/fd");
    // The process may have ended since the listing, or its descriptors may be closed to this user;
    // the search goes on with the next one.
    if (!fds) continue;
    for (const base::DirEntry& fd : *fds) {
      char target[64];
      const std::string link = "/proc/" + p.name + "/fd/" + fd.name;
      // readlink adds no terminating zero, so the comparison goes by the length it returns. A
      // longer target is cut at 63 bytes and cannot equal the much shorter `want`.
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0 || std::string_view(target, static_cast<size_t>(n)) != want) continue;
      auto comm = base::ReadFile("/proc/" + p.name + "/comm");
      // The first process found is the answer, even if others share the socket. The name is "?"
      // when the process's comm file cannot be read.
      return {static_cast<pid_t>(std::atoi(p.name.c_str())),
              comm ? std::string(base::ascii::TrimSpace(*comm)) : "?"};
    }
  }
  return {};
}

std::string ownerText(uid_t uid) {
  const std::string name = userName(uid).value_or("");
  return name.empty() ? base::Sprintf("uid %d", static_cast<int64_t>(uid))
                      : base::Sprintf("uid %d (%s)", static_cast<int64_t>(uid), name);
}

base::Error judge(std::optional<uid_t> owner, const std::string& address, const std::vector<std::string>& users,
                  std::string_view what) {
  // Only a known owner other than root can be refused; when no owner was found, the result is no
  // error.
  if (!owner || *owner == 0) return {};
  // A name that userIDs cannot resolve matches nobody and is passed over.
  for (const std::string& u : users)
    if (auto ids = userIDs(u); ids && static_cast<uid_t>(ids->uid) == *owner) return {};
  std::string want = "root";
  // With users "a" and "b" the text reads "root or a or b".
  for (const std::string& u : users) want += " or " + u;
  return base::Errorf("%s is answered by %s, not by %s: %s is not sent", address, ownerText(*owner), want,
                      std::string(what));
}

std::string joinHostPort(const std::string& ip, int port) {
  // This has to give the same form as procAddress, brackets round IPv6 included, or tcpSocketOwner
  // finds no match.
  return ip.find(':') == std::string::npos ? base::Sprintf("%s:%d", ip, port) : base::Sprintf("[%s]:%d", ip, port);
}

std::string sockaddrText(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return joinHostPort(text, ntohs(in->sin_port));
  }
  if (a.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    return joinHostPort(text, ntohs(in->sin6_port));
  }
  return "";
}

}  // namespace

base::Result<std::vector<TCPSocket>> tcpSockets() {
  std::vector<TCPSocket> out;
  // readTable keeps silent about a file it cannot read, so this probe is what tells an unreadable
  // table from an empty one.
  if (auto probe = base::ReadFile("/proc/net/tcp"); !probe) return base::Fail(probe.error());
  readTable("/proc/net/tcp", out);
  readTable("/proc/net/tcp6", out);
  return out;
}

// Here `local` is the end of the socket being looked for, not of the caller. To find who is at the
// other end of a connection, pass the peer's address first and one's own second.
std::optional<uid_t> tcpSocketOwner(const std::string& local, const std::string& remote) {
  auto all = tcpSockets();
  if (!all) return std::nullopt;
  // An IPv4 connection to an IPv6 socket lists its ends as ::ffff:a.b.c.d.
  auto mapped = [](const std::string& a) {
    return a.find('[') == std::string::npos ? "[::ffff:" + hostOf(a) + "]:" + std::to_string(portOf(a)) : a;
  };
  for (const TCPSocket& s : *all)
    if (!s.listening && ((s.local == local && s.remote == remote) ||
                         (s.local == mapped(local) && s.remote == mapped(remote))))
      return s.uid;
  return std::nullopt;
}

std::optional<PortListener> tcpPortListener(int port) {
  auto all = tcpSockets();
  if (!all) return std::nullopt;
  for (const TCPSocket& s : *all) {
    // The first match wins, and IPv4 sockets come before IPv6 ones. A listener bound only to some
    // other address of the machine does not count.
    if (!s.listening || portOf(s.local) != port || !loopbackOrAny(hostOf(s.local))) continue;
    // This walks the descriptors of every process it may read, so it runs only for the socket that
    // matched.
    holderProcess proc = processOf(s.inode);
    return PortListener{s.local, s.uid, proc.pid, std::move(proc.comm)};
  }
  return std::nullopt;
}

std::string PortListener::Holder() const {
  // Without a pid only the user is known, as in "uid 33 (name)"; otherwise the pid and process
  // name follow.
  return pid == 0 ? ownerText(uid) : base::Sprintf("%s, pid %d (%s)", ownerText(uid), static_cast<int64_t>(pid), comm);
}

std::string unitOfProcess(pid_t pid) {
  auto text = base::ReadFile(base::Sprintf("/proc/%d/cgroup", static_cast<int64_t>(pid)));
  if (!text) return "";
  // "0::/system.slice/apache2.service" on the unified hierarchy, and
  // "1:name=systemd:/system.slice/apache2.service" where systemd keeps its
  // own beside the v1 controllers: the unit is the path's last part.
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Lines of the other v1 controllers are skipped, as their paths need not name the unit.
    if (!line.starts_with("0::") && line.find(":name=systemd:") == std::string_view::npos) continue;
    const size_t slash = line.rfind('/');
    std::string_view unit = slash == std::string_view::npos ? std::string_view() : line.substr(slash + 1);
    // A path that ends in something else, such as a slice, does not settle it; a later line may
    // still name the unit.
    if (unit.ends_with(".service") || unit.ends_with(".scope")) return std::string(unit);
  }
  return "";
}

base::Error requireUnitListens(int port, std::string_view unit) {
  std::optional<PortListener> l = tcpPortListener(port);
  if (!l) return base::Errorf("nothing listens on port %d", static_cast<int64_t>(port));
  // When the process could not be found, its unit cannot be confirmed, and the port counts as held
  // by someone else.
  if (l->pid != 0 && unitOfProcess(l->pid) == unit) return {};
  return base::Errorf("%s is held by %s, not by %s", l->local, l->Holder(), std::string(unit));
}

namespace {

// The listener on `port`, unless nobody or one of `except` holds it.
std::optional<PortListener> heldAway(int port, const std::vector<std::string>& except) {
  // An empty result covers both a free port and one held by an excepted user, so the callers
  // cannot tell the two apart.
  std::optional<PortListener> l = tcpPortListener(port);
  if (!l) return l;
  for (const std::string& u : except)
    if (auto ids = userIDs(u); ids && static_cast<uid_t>(ids->uid) == l->uid) return std::nullopt;
  return l;
}

}  // namespace

std::string tcpPortHolder(int port, const std::vector<std::string>& except) {
  std::optional<PortListener> l = heldAway(port, except);
  return l ? l->Holder() : "";
}

base::Error withPortHolder(base::Error err, int port, const std::vector<std::string>& except) {
  std::optional<PortListener> l = heldAway(port, except);
  // With no holder to name, the caller's error goes back unchanged.
  if (!l) return err;
  return base::Errorf("%w; %s is held by %s", err, l->local, l->Holder());
}

std::optional<uid_t> peerOwner(int fd) {
  sockaddr_storage self{}, peer{};
  socklen_t selfLen = sizeof self, peerLen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0) return std::nullopt;
  // For a Unix socket the kernel keeps the peer's credentials itself, so no table is searched.
  if (self.ss_family == AF_UNIX) {
    struct ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred.uid;
  }
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) return std::nullopt;
  const std::string remote = sockaddrText(peer), local = sockaddrText(self);
  // The socket of a peer on another machine is not in this machine's tables.
  if (remote.empty() || !loopbackOrAny(hostOf(remote))) return std::nullopt;
  // The answering socket's local end is our peer and its remote end is us.
  return tcpSocketOwner(remote, local);
}

base::Error requirePeerOwner(int fd, const std::vector<std::string>& users, std::string_view what) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  // This wording stays for a Unix socket, which has no address and port to show, and when the
  // peer's address cannot be read.
  std::string address = "the socket";
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.ss_family != AF_UNIX)
    address = sockaddrText(peer);
  return judge(peerOwner(fd), address, users, what);
}

base::Error requireTCPPeerOwner(const std::string& peerIP, int peerPort, const std::string& localIP, int localPort,
                                const std::vector<std::string>& users, std::string_view what) {
  // Ownership is only looked up for peers on loopback or wildcard addresses; others pass without
  // an error.
  if (!loopbackOrAny(peerIP)) return {};
  const std::string peer = joinHostPort(peerIP, peerPort);
  // The peer's end goes first, because the socket being looked up is the peer's and not ours.
  return judge(tcpSocketOwner(peer, joinHostPort(localIP, localPort)), peer, users, what);
}

}  // namespace kelvra::sys
