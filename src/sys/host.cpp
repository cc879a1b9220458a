/*
 * Answers questions about the machine and the caller: the effective user, the host's name, its
 * memory and what names resolve to. Name lookups all pass through ResolveHost, where the test
 * override is consulted first; LookupHost drops its error, and ResolvesTo compares the remaining
 * addresses.
 */
#include "sys/host.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include <sstream>
#include <string>

#include "base/paths.hpp"
#include "base/strconv.hpp"
#include <cstdio>

namespace kelvra::sys {

base::Error RequireRoot() {
  if (::geteuid() == 0) return nullptr;
  return base::New("this command requires root");
}

namespace {

LookupFn lookupOverride = nullptr;

}  // namespace

void SetLookupForTesting(LookupFn fn) { lookupOverride = fn; }

base::Result<std::vector<std::string>> ResolveHost(const std::string& name) {
  if (lookupOverride) return lookupOverride(name);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo lists an address once for each type; the search below drops
  // repeats that remain.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res); rc != 0)
    return base::Fail(base::New("lookup " + name + ": " + ::gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0 &&
        std::find(out.begin(), out.end(), text) == out.end())
      out.emplace_back(text);
  }
  ::freeaddrinfo(res);
  return out;
}

std::vector<std::string> LookupHost(const std::string& name) { return ResolveHost(name).value_or(std::vector<std::string>{}); }

// A failed lookup gives an empty list and so the same false as a name that points elsewhere.
bool ResolvesTo(const std::string& name, std::string_view ipv4, std::string_view ipv6) {
  for (const std::string& addr : LookupHost(name))
    if ((!ipv4.empty() && addr == ipv4) || (!ipv6.empty() && addr == ipv6)) return true;
  return false;
}

std::string Hostname() {
  // The last byte is kept from gethostname and stays zero, so even a cut name is terminated.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

int64_t MemTotalMB() {
  FILE* f = std::fopen(paths::At("/proc/meminfo").c_str(), "re");
  if (!f) return 0;
  char buf[512];
  int64_t mb = 0;
  while (std::fgets(buf, sizeof buf, f)) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.size() <= 8 || !line.starts_with("MemTotal:")) continue;
    std::istringstream fields(line);
    std::string name, kb;
    if (fields >> name >> kb) {
      // kB to MiB, rounded down: 1048575 gives 1023. Text that is no number leaves 0.
      if (auto n = base::ParseInt(kb)) mb = *n / 1024;
    }
    break;
  }
  std::fclose(f);
  return mb;
}

}  // namespace kelvra::sys
