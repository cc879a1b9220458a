/*
 * Turns stored firewall and SSH settings into values ready for use and edits the lists they hold.
 * The firewall lists are searched by text, while the SSH allow list is checked by parsed address
 * and range. The deadline helpers judge a pending port change against a time the caller passes in.
 * List edits change the record in memory; SSH settings are stored by loading them with
 * LoadSSHAllow, changing its Config and passing that to SaveSSHAllow with the same Where, so they
 * return to the file they came from.
 */
#include "state/firewall.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "state/addresses.hpp"
#include "state/node.hpp"
#include "state/store.hpp"
#include "base/ascii.hpp"

namespace kelvra::state {
namespace {

bool Matches(const FirewallEntry& e, std::string_view address) { return base::ascii::EqualFold(e.Address, address); }

// Whether `cidr` is a range ("addr/bits") of the address's family holding it.
bool RangeHolds(std::string_view cidr, const std::array<uint8_t, 16>& ip) {
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  auto net = ParseIP(cidr.substr(0, slash));
  if (!net) return false;
  std::string_view bits_text = cidr.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  // The whole text after the slash must be a number, so "24x" and an empty length are refused;
  // "-1" parses and falls to the range check below.
  if (ec != std::errc() || end != bits_text.data() + bits_text.size() || bits_text.empty()) return false;
  bool net4 = cidr.substr(0, slash).find(':') == std::string_view::npos;
  if (bits < 0 || bits > (net4 ? 32 : 128)) return false;
  bool ip4 = !IsV6(FormatIP(ip));
  if (net4 != ip4) return false;
  if (net4) bits += 96;
  for (int i = 0; i < bits; i++) {
    // Picks bit i counted from the high end of its byte, the order in which prefix lengths count.
    uint8_t m = static_cast<uint8_t>(0x80 >> (i % 8));
    if (((*net)[i / 8] & m) != (ip[i / 8] & m)) return false;
  }
  return true;
}

}  // namespace

// ---- firewall ----

Protections FirewallProtections::Resolved() const {
  // A stored 0 means unset and takes the default, so it cannot switch a protection off; "off" and
  // -1 do that below, after the defaults are filled in.
  auto or_default = [](int64_t v, int64_t d) { return v == 0 ? d : v; };
  Protections p{or_default(SynFloodRate, 60), or_default(SynFloodBurst, 120), or_default(ConnLimit, 100),
                or_default(PortScanRate, 20), or_default(PortScanBan, 900)};
  if (SynFlood == "off") p.SynFloodRate = p.SynFloodBurst = 0;
  if (ConnLimit == -1) p.ConnLimit = 0;
  if (PortScan == "off") p.PortScanRate = p.PortScanBan = 0;
  return p;
}

state::Watch FirewallWatch::Resolved() const {
  // The type is qualified because the member Watch hides it inside this class.
  return state::Watch{.Enabled = Watch != "off",
                      .BanTime = BanTime == 0 ? 3600 : BanTime,
                      .FindTime = FindTime == 0 ? 600 : FindTime,
                      .MaxRetry = MaxRetry == 0 ? 5 : MaxRetry,
                      .IgnoreIP = IgnoreIP,
                      .Jails = {}};
}

bool FirewallWatch::JailOff(std::string_view jail) const {
  return std::any_of(Disabled.begin(), Disabled.end(),
                     [&](const std::string& d) { return base::ascii::EqualFold(base::ascii::TrimSpace(d), jail); });
}

bool FirewallWatch::SelfServiceUnblockEnabled() const {
  return base::ascii::EqualFold(base::ascii::TrimSpace(SelfServiceUnblock), "on");
}

FirewallConfig::FoundEntry FirewallConfig::Find(std::string_view address) const {
  for (const auto& e : Allow)
    if (Matches(e, address)) return {e, false, true};
  for (const auto& e : Deny)
    if (Matches(e, address)) return {e, true, true};
  return {};
}

void FirewallConfig::Set(bool deny, const FirewallEntry& entry) {
  FirewallEntry copy = entry;  // the entry may live in one of the lists
  Remove(copy.Address);
  (deny ? Deny : Allow).push_back(std::move(copy));
}

bool FirewallConfig::Remove(std::string_view address) {
  // Copied because the view may point into an entry that erase_if overwrites or destroys while
  // later entries are still being compared.
  std::string addr(address);
  size_t before = Allow.size() + Deny.size();
  std::erase_if(Allow, [&](const FirewallEntry& e) { return Matches(e, addr); });
  std::erase_if(Deny, [&](const FirewallEntry& e) { return Matches(e, addr); });
  return Allow.size() + Deny.size() < before;
}

void FirewallConfig::RemoveSource(std::string_view source) {
  std::string tag(source);
  std::erase_if(Allow, [&](const FirewallEntry& e) { return e.Source == tag; });
  std::erase_if(Deny, [&](const FirewallEntry& e) { return e.Source == tag; });
}

bool FirewallConfig::AddCountry(std::string_view code) {
  // " DE" is stored as "de"; the duplicate check relies on stored codes having this form.
  std::string c = base::ascii::ToLower(base::ascii::TrimSpace(code));
  if (std::find(Countries.begin(), Countries.end(), c) != Countries.end()) return false;
  Countries.push_back(std::move(c));
  return true;
}

bool FirewallConfig::RemoveCountry(std::string_view code) {
  std::string c = base::ascii::ToLower(base::ascii::TrimSpace(code));
  return std::erase(Countries, c) > 0;
}

// ---- SSH ----

base::Result<base::Time> DeadlineTime(const std::optional<SSHPortChange>& change) {
  if (!change) return base::Fail(base::New("no port change is in flight"));
  return base::ParseRFC3339(change->Deadline);
}

bool DeadlinePassed(std::string_view deadline, base::Time now) {
  auto t = base::ParseRFC3339(deadline);
  // An unreadable deadline counts as passed, so a damaged record cannot keep a change pending for
  // ever. The exact moment of the deadline counts as passed too.
  return !t || !now.Before(*t);
}

int64_t DeadlineSecondsLeft(std::string_view deadline, base::Time now) {
  auto t = base::ParseRFC3339(deadline);
  if (!t) return 0;
  int64_t ns = t->Sub(now).ns;
  if (ns <= 0) return 0;
  // Adding half a second rounds to the nearest: 90.5 s gives 91, but 0.4 s gives 0 although
  // DeadlinePassed is still false. Use that function to decide expiry.
  return (ns + base::Duration::Second / 2) / base::Duration::Second;
}

bool Lapsed(const std::optional<SSHPortChange>& change, base::Time now) {
  return change && DeadlinePassed(change->Deadline, now);
}

int64_t SecondsLeft(const std::optional<SSHPortChange>& change, base::Time now) {
  return change ? DeadlineSecondsLeft(change->Deadline, now) : 0;
}

base::Result<void> ValidSSHPort(int64_t port) {
  if (port <= 0 || port > 65535) return base::Fail(base::Errorf("a port is a number between 1 and 65535; got %d", port));
  // 22 is the one port below 1024 let through: 2222 passes, 80 is refused.
  if (port == 22 || port >= 1024) return base::Ok();
  return base::Fail(
      base::Errorf("port %d is a well-known port that belongs to another service; choose %d or a port above 1023", port,
                   22));
}

std::vector<std::string> SSHDConfig::SSHAllowFrom() const {
  std::vector<std::string> out;
  for (const auto& e : AllowFrom)
    if (auto a = base::ascii::TrimSpace(e.Address); !a.empty()) out.emplace_back(a);
  return out;
}

void SSHDConfig::SetSSHAllow(const FirewallEntry& entry) {
  // Copied first, since the entry may be an element of the list that is about to be erased.
  FirewallEntry copy = entry;
  std::erase_if(AllowFrom, [&](const FirewallEntry& e) { return Matches(e, copy.Address); });
  AllowFrom.push_back(std::move(copy));
  std::stable_sort(AllowFrom.begin(), AllowFrom.end(),
                   [](const FirewallEntry& a, const FirewallEntry& b) { return a.Address < b.Address; });
}

bool SSHDConfig::RemoveSSHAllow(std::string_view address) {
  std::string addr(address);
  return std::erase_if(AllowFrom, [&](const FirewallEntry& e) { return Matches(e, addr); }) > 0;
}

bool SSHDConfig::SSHAllowCovers(std::string_view address) const {
  auto ip = ParseIP(base::ascii::TrimSpace(address));
  if (!ip) return false;
  // An empty list lets in any address that parses; an unreadable one was refused above. A list
  // whose entries are all unreadable is not empty and covers nothing.
  if (AllowFrom.empty()) return true;
  for (const auto& e : AllowFrom) {
    std::string_view entry = base::ascii::TrimSpace(e.Address);
    if (RangeHolds(entry, *ip)) return true;
    // An entry without a slash is a single address, compared by its bytes, so two spellings of one
    // IPv6 address match.
    if (auto single = ParseIP(entry); single && *single == *ip) return true;
  }
  return false;
}

int64_t NodeState::SSHPort() const { return SSHD.Port > 0 ? SSHD.Port : 22; }

std::vector<int64_t> NodeState::SSHListenPorts() const {
  // While a change is pending both ports are listed, the new one first: from 22 to 2222 gives
  // 2222, 22. A change with a missing port or two equal ones falls back to SSHPort.
  if (const auto& c = SSHD.Change; c && c->To > 0 && c->From > 0 && c->To != c->From) return {c->To, c->From};
  return {SSHPort()};
}

bool NodeState::SSHPortPending() const { return SSHD.Change.has_value(); }

std::vector<std::string> NodeState::SSHAllowFrom() const { return SSHD.SSHAllowFrom(); }

base::Result<SSHAllowSource> LoadSSHAllow() {
  std::string node_path = paths::Etc() + "/node.yaml";
  struct stat st{};
  // A node.yaml that exists but cannot be loaded is an error, as is any stat failure but ENOENT;
  // falling back to sshd.yaml then could apply the wrong access rules. A node not yet set up does
  // fall through.
  if (::stat(node_path.c_str(), &st) == 0) {
    auto node = LoadNode();
    if (!node) return base::Fail(node.error());
    if (node->IsSetUp()) return SSHAllowSource{node->SSHD, "node"};
  } else if (errno != ENOENT) {
    std::string why = std::strerror(errno);
    if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
    return base::Fail(base::Errorf("stat %s: %s", node_path, why));
  }
  SSHAllowSource host{{}, "host"};
  if (auto r = loadYAML(paths::Etc() + "/sshd.yaml", host.Config); !r) {
    if (!IsMissing(r.error())) return base::Fail(r.error());
    // A missing file leaves the defaults: port 22 and no source restriction.
    host.Config = {};
  }
  return host;
}

base::Result<void> SaveSSHAllow(const SSHDConfig& config, std::string_view where) {
  if (where == "node") {
    // The node is read afresh and its SSHD section alone replaced, so the other sections keep what
    // is on disk. Any other value of where writes sshd.yaml.
    auto node = LoadNode();
    if (!node) return base::Fail(node.error());
    node->SSHD = config;
    return node->Save();
  }
  return saveYAML(paths::Etc() + "/sshd.yaml", config);
}

}  // namespace kelvra::state
