#include "ca/firewall.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "ca/ca.hpp"
#include "ca/files.hpp"

extern char** environ;

namespace kelvra::ca {

const base::Error ErrNoAdmissionAddress = base::New(
    "this certificate service admits only the servers it invites: name the address the new server connects from");

namespace {

using base::ascii::ToLower;

// An IPv4-mapped IPv6 address as its 4 IPv4 bytes; others unchanged.
std::string unmap(std::string raw) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (raw.size() == 16 && std::memcmp(raw.data(), prefix, 12) == 0) return raw.substr(12);
  return raw;
}

bool is_loopback(const std::string& raw) {
  if (raw.size() == 4) return static_cast<unsigned char>(raw[0]) == 127;
  static const std::string one = std::string(15, '\0') + '\1';
  return raw == one;
}

// Unspecified, loopback, multicast and link-local unicast.
bool not_a_source(const std::string& raw) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(raw[i]); };
  if (is_loopback(raw)) return true;
  if (raw.size() == 4)
    return raw == std::string(4, '\0') || (b(0) & 0xf0) == 0xe0 || (b(0) == 169 && b(1) == 254);
  return raw == std::string(16, '\0') || b(0) == 0xff || (b(0) == 0xfe && (b(1) & 0xc0) == 0x80);
}

bool is_link_local_unicast(const std::string& raw) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(raw[i]); };
  if (raw.size() == 4) return b(0) == 169 && b(1) == 254;
  return b(0) == 0xfe && (b(1) & 0xc0) == 0x80;
}

// Parses an address with an optional zone; the zone is returned apart.
bool parse_zoned(std::string_view text, std::string& raw, bool& zoned) {
  size_t pct = text.find('%');
  zoned = pct != std::string_view::npos;
  std::string_view addr = text.substr(0, pct);
  if (zoned && (addr.find(':') == std::string_view::npos || pct + 1 == text.size())) return false;
  return ParseIP(addr, raw);
}

// Runs `nft -f path` with output collected; default signal dispositions,
// /dev/null as standard input, every other descriptor closed on exec.
base::Result<void> run_nft(const std::string& path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(PathError("pipe", "nft", errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const char* argv[] = {"nft", "-f", path.c_str(), nullptr};
  pid_t pid = -1;
  int err = ::posix_spawnp(&pid, "nft", &fa, &attr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  std::string output;
  std::string failure;
  if (err != 0) {
    ::close(fds[0]);
    failure = base::Sprintf("exec: \"nft\": %s", std::strerror(err));
  } else {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) failure = base::Sprintf("exit status %d", WEXITSTATUS(status));
    else if (WIFSIGNALED(status)) failure = base::Sprintf("signal: %s", ::strsignal(WTERMSIG(status)));
  }
  if (failure.empty()) return base::Ok();
  return base::Fail(base::Errorf("nft -f %s: %v: %s", path, failure, base::ascii::Trimmed(output)));
}

}  // namespace

base::Result<std::string> ParseAdmissionAddress(std::string_view text) {
  std::string t = base::ascii::Trimmed(text);
  std::string raw;
  bool zoned = false;
  if (!parse_zoned(t, raw, zoned)) return base::Fail(base::Errorf("%q is not an IP address", t));
  if (zoned) return base::Fail(base::Errorf("%q carries an interface zone; give the address alone", t));
  raw = unmap(raw);
  std::string canon = IPText(raw);
  if (not_a_source(raw)) return base::Fail(base::Errorf("%s is not an address a server connects from", canon));
  return canon;
}

std::vector<std::string> localIPs() {
  std::vector<std::string> out{"127.0.0.1"};
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr) continue;
    std::string raw;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      raw.assign(reinterpret_cast<const char*>(&sin->sin_addr), 4);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      raw = unmap(std::string(reinterpret_cast<const char*>(&sin6->sin6_addr), 16));
    } else {
      continue;
    }
    if (is_loopback(raw) || is_link_local_unicast(raw)) continue;
    out.push_back(IPText(raw));
  }
  ::freeifaddrs(list);
  return out;
}

bool matchesMachine(std::string_view a, std::string_view b) {
  if (ToLower(std::string(a)) == ToLower(std::string(b))) return true;
  return a.find('.') == std::string_view::npos && a == firstLabel(b);
}

bool sameMachine(std::string_view a, std::string_view b) { return matchesMachine(a, b) || matchesMachine(b, a); }

std::string renderFragment(const std::vector<Admission>& list) {
  std::vector<std::string> v4, v6;
  std::set<std::string> seen;
  for (auto& a : list) {
    std::string raw;
    bool zoned = false;
    if (!parse_zoned(a.Address, raw, zoned) || zoned) continue;
    std::string canon = IPText(raw);
    if (!seen.insert(canon).second) continue;
    (raw.size() == 4 ? v4 : v6).push_back(canon);
  }
  std::sort(v4.begin(), v4.end());
  std::sort(v6.begin(), v6.end());
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (auto& x : v) s += (s.empty() ? "" : ", ") + x;
    return s;
  };
  std::string out =
      "# Kelvra \xE2\x80\x94 written by the panel's certificate service (kelvctl ca). Do not edit by hand.\n"
      "# Which servers may reach it on this machine. Change it with:\n"
      "#   kelvctl ca firewall admit --name <server> --address <ip>\n"
      "#   kelvctl ca firewall forget --address <ip>\n"
      "flush set inet filter kelvra_ca_v4\n"
      "flush set inet filter kelvra_ca_v6\n";
  if (!v4.empty()) out += "add element inet filter kelvra_ca_v4 { " + join(v4) + " }\n";
  if (!v6.empty()) out += "add element inet filter kelvra_ca_v6 { " + join(v6) + " }\n";
  return out;
}

bool pruneAdmissions(std::vector<Admission>& list, base::Time now) {
  size_t before = list.size();
  std::erase_if(list, [&](const Admission& a) {
    if (!a.Pending()) return false;
    auto exp = base::ParseRFC3339(a.Expires);
    return !exp || !exp->After(now);
  });
  return list.size() != before;
}

void upsertAdmission(std::vector<Admission>& list, Admission entry) {
  for (auto& old : list) {
    if (old.Address != entry.Address || !sameMachine(old.Name, entry.Name)) continue;
    if (!old.Pending()) entry.Expires.clear();
    if (entry.Name.find('.') == std::string::npos && old.Name.find('.') != std::string::npos) entry.Name = old.Name;
    old = std::move(entry);
    return;
  }
  list.push_back(std::move(entry));
}

// ---- the CA's operations --------------------------------------------------------

base::Result<std::string> CA::FirewallFragment() const {
  std::string path = dir_ + "/firewall.json";
  auto text = ReadFile(path);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist())) return std::string();
    return base::Fail(base::Errorf("%s: %w", path, text.error()));
  }
  firewallConfig cfg;
  if (auto r = base::UnmarshalJSON(*text, cfg); !r)
    return base::Fail(base::Errorf("%s is not readable configuration: %w", path, r.error()));
  std::string fragment = base::ascii::Trimmed(cfg.Fragment);
  if (cfg.Off && !fragment.empty())
    return base::Fail(base::Errorf("%s says both off and a fragment; run `kelvctl ca firewall on` or `off`", path));
  if (cfg.Off) return std::string();
  if (fragment.empty())
    return base::Fail(base::Errorf("%s names no fragment; run `kelvctl ca firewall on` or `off`", path));
  if (fragment[0] != '/') return base::Fail(base::Errorf("%s: fragment %q is not an absolute path", path, fragment));
  return fragment;
}

base::Result<void> CA::SetFirewall(std::string fragment) const {
  fragment = base::ascii::Trimmed(fragment);
  if (!fragment.empty() && fragment[0] != '/')
    return base::Fail(base::Errorf("the fragment must be an absolute path, not %q", fragment));
  firewallConfig cfg;
  if (fragment.empty()) cfg.Off = true;
  else cfg.Fragment = fragment;
  if (auto r = WriteFileAtomic(dir_ + "/firewall.json", base::ToJSON(cfg, {.indent = 2}) + "\n", 0600); !r) return r;
  if (fragment.empty()) return base::Ok();
  return RenderFirewall();
}

base::Result<void> CA::withAdmissions(
    bool write, const std::function<base::Result<bool>(std::vector<Admission>&)>& change) const {
  auto lock = FileLock::Acquire(dir_ + "/admitted.lock");
  if (!lock) return base::Fail(lock.error());
  std::string path = dir_ + "/admitted.json";
  std::vector<Admission> list;
  if (auto text = ReadFile(path)) {
    if (auto r = base::UnmarshalJSON(*text, list); !r) return base::Fail(base::Errorf("%s: %w", path, r.error()));
  } else if (!base::Is(text.error(), base::ErrNotExist())) {
    return base::Fail(text.error());
  }
  auto changed = change(list);
  if (!changed) return base::Fail(changed.error());
  if (!write) return base::Ok();
  bool pruned = pruneAdmissions(list, clock());
  if (!*changed && !pruned) return base::Ok();
  std::stable_sort(list.begin(), list.end(), [](const Admission& a, const Admission& b) {
    return a.Name != b.Name ? a.Name < b.Name : a.Address < b.Address;
  });
  // Never null: an empty list is written as [].
  std::string data = list.empty() ? "[]\n" : base::ToJSON(list, {.indent = 2}) + "\n";
  if (auto r = WriteFileAtomic(path, data, 0600); !r) return r;
  auto fragment = FirewallFragment();
  if (!fragment) return base::Fail(fragment.error());
  if (fragment->empty()) return base::Ok();
  size_t slash = fragment->rfind('/');
  std::string dir = slash == 0 ? "/" : fragment->substr(0, slash);
  if (auto r = MakeDirs(dir, 0750); !r) return base::Fail(base::Errorf("writing %s: %w", *fragment, r.error()));
  if (auto r = WriteFileAtomic(*fragment, renderFragment(list), 0600); !r)
    return base::Fail(base::Errorf("writing %s: %w", *fragment, r.error()));
  return applyFragment ? applyFragment(*fragment) : run_nft(*fragment);
}

base::Result<void> CA::Admit(std::string name, const std::vector<std::string>& addresses, base::Time expiry,
                             const std::string& source) const {
  name = ToLower(base::ascii::Trimmed(name));
  if (name.empty()) return base::Fail(base::Errorf("an admission needs a machine name"));
  if (name.find('.') == std::string::npos || name.find_first_of(" \t/") != std::string::npos || hasControl(name))
    return base::Fail(base::Errorf("name the server by its full name (web1.example.com), not %q", name));
  std::vector<std::string> canon;
  for (auto& a : addresses) {
    auto c = ParseAdmissionAddress(a);
    if (!c) return base::Fail(c.error());
    canon.push_back(*c);
  }
  if (canon.empty()) return base::Fail(ErrNoAdmissionAddress);
  std::string expires = expiry.IsZero() ? "" : stampSeconds(expiry);
  std::string added = stampSeconds(clock());
  return withAdmissions(true, [&](std::vector<Admission>& list) -> base::Result<bool> {
    for (auto& c : canon) upsertAdmission(list, Admission{name, c, expires, added, source});
    return true;
  });
}

base::Result<void> CA::Settle(std::string name, std::string_view peer) const {
  name = ToLower(base::ascii::Trimmed(name));
  std::string added = stampSeconds(clock());
  return withAdmissions(true, [&](std::vector<Admission>& list) -> base::Result<bool> {
    bool changed = false;
    for (auto& a : list) {
      if (!matchesMachine(a.Name, name)) continue;
      if (!a.Pending() && a.Name == name) continue;
      a.Expires.clear();
      a.Name = name;
      changed = true;
    }
    auto addr = ParseAdmissionAddress(peer);
    if (!addr) return changed;
    size_t before = list.size();
    upsertAdmission(list, Admission{name, *addr, "", added, "join"});
    return changed || list.size() != before;
  });
}

base::Result<int> CA::Withdraw(std::string name, bool pending_only) const {
  name = ToLower(base::ascii::Trimmed(name));
  if (name.empty()) return base::Fail(base::Errorf("name the machine whose admissions are withdrawn"));
  bool bare = name.find('.') == std::string::npos;
  int removed = 0;
  auto r = withAdmissions(true, [&](std::vector<Admission>& list) -> base::Result<bool> {
    size_t before = list.size();
    std::erase_if(list, [&](const Admission& a) {
      bool belongs = bare ? firstLabel(a.Name) == name : matchesMachine(a.Name, name);
      return belongs && (!pending_only || a.Pending());
    });
    removed = static_cast<int>(before - list.size());
    return removed > 0;
  });
  if (!r) return base::Fail(r.error());
  return removed;
}

base::Result<int> CA::Forget(std::string_view address) const {
  auto canon = ParseAdmissionAddress(address);
  if (!canon) return base::Fail(canon.error());
  int removed = 0;
  auto r = withAdmissions(true, [&](std::vector<Admission>& list) -> base::Result<bool> {
    size_t before = list.size();
    std::erase_if(list, [&](const Admission& a) { return a.Address == *canon; });
    removed = static_cast<int>(before - list.size());
    return removed > 0;
  });
  if (!r) return base::Fail(r.error());
  return removed;
}

base::Result<std::vector<Admission>> CA::Admissions() const {
  std::vector<Admission> copy;
  auto r = withAdmissions(false, [&](std::vector<Admission>& list) -> base::Result<bool> {
    copy = list;
    return false;
  });
  if (!r) return base::Fail(r.error());
  pruneAdmissions(copy, clock());
  return copy;
}

bool CA::Admitted(std::string_view peer) const {
  auto state = FirewallFragment();
  if (state && state->empty()) return true;
  std::string raw;
  bool zoned = false;
  if (!parse_zoned(base::ascii::Trimmed(peer), raw, zoned)) return false;
  raw = unmap(raw);
  std::string canon = IPText(raw);
  if (is_loopback(raw)) return true;
  if (isLocalAddress) {
    if (isLocalAddress(canon)) return true;
  } else {
    auto local = localIPs();
    if (std::find(local.begin(), local.end(), canon) != local.end()) return true;
  }
  if (!state) return false;
  auto list = Admissions();
  if (!list) return false;
  return std::any_of(list->begin(), list->end(), [&](const Admission& a) { return a.Address == canon; });
}

base::Result<void> CA::RenderFirewall() const {
  return withAdmissions(true, [](std::vector<Admission>&) -> base::Result<bool> { return true; });
}

base::Result<void> CA::PruneFirewall() const {
  return withAdmissions(true, [](std::vector<Admission>&) -> base::Result<bool> { return false; });
}

}  // namespace kelvra::ca
