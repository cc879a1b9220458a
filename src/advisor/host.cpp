/*
 * Reads the machine's release, init system, processors, memory, disk and host name, and turns each
 * into a pass or fail row. Most checks come in two halves: one fetches the figure from the system,
 * the other judges it without touching the system. A failed read becomes a failing row that
 * carries the error text, so one unreadable figure does not stop the others. hostRows runs the six
 * checks in order and converts each result to a NodeCheck.
 */
#include "advisor/host.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "base/cpus.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "sys/host.hpp"

namespace kelvra::advisor {

namespace {

bool global(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return (a >> 24) != 127 && (a >> 16) != 0xa9fe;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    return !IN6_IS_ADDR_LOOPBACK(&a) && !IN6_IS_ADDR_LINKLOCAL(&a) && !IN6_IS_ADDR_UNSPECIFIED(&a);
  }
  return false;
}

// The value of an os-release line: after the first "=", double quotes at
// either end taken off.
std::string osValue(std::string_view line) {
  std::string_view v = line.substr(line.find('=') + 1);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

check osRow(std::string_view text) {
  std::string pretty, id, version;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline empties the text. Adding 1 to npos would wrap to 0, remove
    // nothing and loop forever.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // The "=" is part of each prefix, so ID_LIKE= is not taken for ID=. A repeated key overwrites
    // the earlier value.
    if (line.starts_with("PRETTY_NAME=")) pretty = osValue(line);
    else if (line.starts_with("ID=")) id = osValue(line);
    else if (line.starts_with("VERSION_ID=")) version = osValue(line);
  }
  return check{"operating system", id == "ubuntu" && version == "26.04", pretty, {}};
}

check checkOS() {
  auto text = base::ReadFile(paths::At("/etc/os-release"));
  if (!text) return check{"operating system", false, text.error().Message(), {}};
  return osRow(*text);
}

check checkSystemd() {
  struct stat st{};
  // Existence is enough; the type of the entry is not looked at.
  const bool ok = ::stat(paths::At("/run/systemd/system").c_str(), &st) == 0;
  return check::of("systemd", ok, {opreg::New("doctor.detail.initSystem", "init system")});
}

check cpuRow(int64_t cores) { return check{"cpu", cores >= 2, base::Sprintf("%d cores", cores), {}}; }

check checkCPU() {
  // The static keeps the first count for the life of the process, unlike the other figures, which
  // are fetched on each call.
  static const int64_t cores = base::UsableCPUs();
  return cpuRow(cores);
}

// 0 stands for a failed read and gets its own message. The limit applies to the unrounded figure:
// 1535 MiB is 1.499 GB and fails although it prints as "1.5 GB", while 1536 passes.
check memoryRow(int64_t mib) {
  if (mib == 0) return failingCheck("memory", opreg::New("doctor.detail.meminfoUnreadable", "/proc/meminfo could not be read"));
  const double gb = static_cast<double>(mib) / 1024;
  return check{"memory", gb >= 1.5, base::Sprintf("%.1f GB", gb), {}};
}

check checkMemory() { return memoryRow(sys::MemTotalMB()); }

base::Result<double> diskFree() {
  struct statvfs vfs{};
  if (::statvfs(paths::At("/").c_str(), &vfs) != 0) return base::Fail(base::Errno(errno));
  return static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_bsize);
}

// The limit is tested before rounding, so 9.6 GB fails while the detail shows "10 GB free on /".
check diskRow(double freeBytes) {
  const double gb = freeBytes / (1024.0 * 1024.0 * 1024.0);
  const std::string shown = base::Sprintf("%.0f", gb);
  return check::of("disk", gb >= 10,
                   {opreg::New("doctor.detail.diskFree", shown + " GB free on /").With({{"free", shown}})});
}

check checkDisk() {
  auto free = diskFree();
  if (!free) return check{"disk", false, free.error().Message(), {}};
  return diskRow(*free);
}

// Tries the text as IPv4, then as IPv6. Anything else, the empty string included, returns empty
// without asking the resolver.
std::string reverseName(const std::string& address) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (::inet_pton(AF_INET, address.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
    ss.ss_family = AF_INET;
    len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, address.c_str(), &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) == 1) {
    ss.ss_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    return "";
  }
  char host[NI_MAXHOST] = {};
  // NI_NAMEREQD makes the call fail when there is no name; without it the numeric address would
  // come back, and its dots would pass for a full host name.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
    return "";
  std::string name = host;
  // A dot left at the end would let a single-label name such as "localhost." pass the dot test in
  // hostnameRow.
  if (name.ends_with('.')) name.pop_back();
  return name;
}

// The lookup is a parameter so that the rule can be tried without a resolver. It is called just
// for names without a dot.
check hostnameRow(std::string name, ReverseLookup lookup) {
  if (name.find('.') == std::string::npos) {
    if (std::string full = lookup(firstGlobalIP()); !full.empty()) name = std::move(full);
  }
  // Tested again after the lookup, since the reverse name may itself have no dot. It also has to
  // come before name is moved into the row.
  const bool ok = name.find('.') != std::string::npos;
  return check{"hostname", ok, std::move(name), {}};
}

check checkHostname() {
  // The zeroed buffer and the size less one keep a terminator in the last byte even if the name is
  // cut short.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return check{"hostname", false, base::Errno(errno).Message(), {}};
  return hostnameRow(buf, reverseName);
}

// The loop stops at the first address written to out, so the list is freed in one place whether or
// not one was found.
std::string firstGlobalIP() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* it = list; it && out.empty(); it = it->ifa_next) {
    // An interface can be listed without an address, so the pointer is tested before global reads
    // its family.
    if (!it->ifa_addr || !global(it->ifa_addr)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = it->ifa_addr->sa_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr);
    if (::inet_ntop(it->ifa_addr->sa_family, raw, text, sizeof text)) out = text;
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<NodeCheck> hostRows() {
  std::vector<NodeCheck> rows;
  for (check (*c)() : {checkOS, checkSystemd, checkCPU, checkMemory, checkDisk, checkHostname})
    rows.push_back(c().toNodeCheck());
  return rows;
}

}  // namespace kelvra::advisor
