/*
 * Turns the raw service settings of the node record into the values the rest of the program acts
 * on. Most accessors compare the stored text exactly and fall back to a default for anything
 * unknown, so a misspelt value changes behaviour without an error; the Valid functions are where
 * such a value is refused. Domain-level choices are combined with the node's own. The addon
 * methods keep a name-sorted list and hand out pointers into it.
 */
#include "state/services.hpp"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "base/ascii.hpp"

namespace kelvra::state {

// ---- LiteSpeed ----

std::string LiteSpeedConfig::MainConfigFile() const {
  return Enterprise() ? "/usr/local/lsws/conf/httpd_config.xml" : "/usr/local/lsws/conf/httpd_config.conf";
}

bool LiteSpeedInstalled() { return ::access(paths::At("/usr/local/lsws/bin/lswsctrl").c_str(), F_OK) == 0; }

std::string LiteSpeedVersion() {
  // The "e" flag opens the file close-on-exec, so a child process does not inherit it.
  FILE* f = ::fopen(paths::At("/usr/local/lsws/VERSION").c_str(), "re");
  if (!f) return "";
  std::string data;
  char buf[256];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  // Read before fclose, after which the stream may no longer be used. A read error discards what
  // was collected, so a partial version is not returned.
  bool failed = ::ferror(f);
  ::fclose(f);
  if (failed) return "";
  return std::string(base::ascii::TrimSpace(data));
}

// ---- WAF ----

int WAFModeRank(std::string_view mode) {
  // The numbers order the modes by strength, which WAFModeFor relies on to compare them.
  if (mode == "off") return 0;
  if (mode == "detect") return 1;
  if (mode == "block") return 2;
  return -1;
}

std::string WAFConfig::WAFMode() const { return WAFModeRank(Mode) >= 0 ? Mode : "off"; }

bool NodeState::WAFEnabled() const { return WAF.Enabled(); }

std::string NodeState::WAFModeFor(const Domain* d) const {
  std::string node = WAF.WAFMode();
  if (!d) return node;
  // A domain can weaken the node's mode but not strengthen it. With the node on block, a domain's
  // detect wins; with the node on detect, a domain's block stays detect. An unknown or empty mode
  // ranks -1 and follows the node.
  int own = WAFModeRank(d->WAF.Mode);
  if (own >= 0 && own <= WAFModeRank(node)) return d->WAF.Mode;
  return node;
}

// ---- Web applications ----

namespace {
bool IsWebmail(std::string_view p) { return p == "roundcube" || p == "snappymail"; }
}  // namespace

bool NodeState::WebmailEnabled() const { return !Webapps.Webmail.empty(); }
bool NodeState::PHPMyAdminEnabled() const { return Webapps.PHPMyAdmin; }
bool NodeState::WebappsEnabled() const { return WebmailEnabled() || PHPMyAdminEnabled(); }

std::string NodeState::WebmailFor(const Domain* d) const {
  // The node setting gates everything: without it, a domain naming a provider still gets none.
  if (!WebmailEnabled() || !d) return "";
  const std::string& p = d->Webmail.Provider;
  if (p == "off" || p == "external") return "";
  if (IsWebmail(p)) return p;
  // Reached for an empty or unknown provider, which follows the node's choice.
  return Webapps.Webmail;
}

std::string NodeState::WebmailURLFor(const Domain* d) const {
  return d && d->Webmail.Provider == "external" ? d->Webmail.URL : "";
}

std::vector<std::string> NodeState::WebmailProvidersInUse(const std::vector<Domain>& domains) const {
  std::vector<std::string> out;
  if (!WebmailEnabled()) return out;
  auto in_use = [&](std::string_view name) {
    return Webapps.Webmail == name ||
           std::any_of(domains.begin(), domains.end(), [&](const Domain& d) { return d.Webmail.Provider == name; });
  };
  // The result has this fixed order whatever the order of the domains. The node's default counts
  // as used even when no domain follows it, and a default outside these two names is not listed.
  for (const char* name : {"snappymail", "roundcube"})
    if (in_use(name)) out.emplace_back(name);
  return out;
}

std::string NodeState::WebappsPHP() const { return !Webapps.PHP.empty() ? Webapps.PHP : DefaultPHP; }
int64_t NodeState::WebmailSessionHours() const { return Webapps.SessionHours > 0 ? Webapps.SessionHours : 12; }
std::string NodeState::SSOIPCheck() const {
  const std::string& v = Webapps.SSOIPCheck;
  return v == "off" || v == "loose" || v == "strict" ? v : "loose";
}

// ---- Platform ----

std::string PlatformConfig::GuestAgentMode() const {
  return QemuGuestAgent == "on" || QemuGuestAgent == "off" ? QemuGuestAgent : "auto";
}
std::string PlatformConfig::FSTrimSchedule() const { return FSTrim == "off" || FSTrim == "daily" ? FSTrim : "weekly"; }
bool PlatformConfig::GuestAgentWanted(bool detected) const {
  std::string mode = GuestAgentMode();
  // Detection matters only in "auto"; "on" and "off" overrule it.
  return mode == "on" ? true : mode == "off" ? false : detected;
}

std::string NodeState::GuestAgentMode() const { return Platform.GuestAgentMode(); }
std::string NodeState::FSTrimSchedule() const { return Platform.FSTrimSchedule(); }
bool NodeState::GuestAgentWanted(bool detected) const { return Platform.GuestAgentWanted(detected); }

base::Result<void> ValidGuestAgentMode(std::string_view mode) {
  // Empty is accepted because GuestAgentMode reads it as "auto".
  if (mode.empty() || mode == "on" || mode == "off" || mode == "auto") return base::Ok();
  return base::Fail(base::Errorf("guest-agent is %s, %s or %s; got %q", "auto", "on", "off", mode));
}

base::Result<void> ValidFSTrimSchedule(std::string_view schedule) {
  if (schedule.empty() || schedule == "off" || schedule == "daily" || schedule == "weekly") return base::Ok();
  return base::Fail(base::Errorf("fstrim is %s, %s or %s; got %q", "weekly", "daily", "off", schedule));
}

// ---- Store and isolation ----

std::string NodeState::StoreMajor() const {
  const std::string& m = Store.Major;
  // One to three digits without a leading zero: "16" and "9" pass, "017" and "1234" give 18. The
  // empty check must come first, since m[0] is read after it.
  bool ok = !m.empty() && m.size() <= 3 && m[0] != '0' &&
            std::all_of(m.begin(), m.end(), [](char c) { return c >= '0' && c <= '9'; });
  return ok ? m : "18";
}
std::string NodeState::NodeStore() const { return Store.Backend == "postgres" ? "postgres" : "customer-engine"; }
bool NodeState::StoreMigrated() const { return NodeStore() == "postgres"; }
std::string NodeState::IsolationMode() const {
  return Isolation == "full" || Isolation == "basic" ? Isolation : "off";
}
bool NodeState::IsolationEnabled() const { return IsolationMode() != "off"; }

// ---- Addons ----

Addon::FoundPort Addon::Port(std::string_view label) const {
  // The port is returned as a copy, so changing it does not touch the addon. An empty label finds
  // the first port without one.
  for (const auto& p : Ports)
    if (p.Label == label) return {p, true};
  return {};
}

std::string Addon::Setting(const std::string& key) const {
  auto it = Settings.find(key);
  return it == Settings.end() ? "" : it->second;
}

const Addon* NodeState::FindAddon(std::string_view name) const {
  // The pointer refers into Addons and is valid only until an addon is added or removed, as both
  // can move the elements.
  for (const auto& a : Addons)
    if (a.Name == name) return &a;
  return nullptr;
}
Addon* NodeState::FindAddon(std::string_view name) {
  // Casting const away is allowed because this overload runs only on a non-const node.
  return const_cast<Addon*>(std::as_const(*this).FindAddon(name));
}
bool NodeState::HasAddon(std::string_view name) const { return FindAddon(name) != nullptr; }

std::vector<std::string> NodeState::AddonOpenPorts() const {
  std::vector<std::string> out;
  for (const auto& a : Addons) {
    for (const auto& p : a.Ports) {
      std::string who = p.Label.empty() ? a.Name : a.Name + " " + p.Label;
      std::string from;
      for (const auto& f : p.AllowFrom) from += (from.empty() ? "" : ", ") + f;
      // One line per port, such as "2/udp b sync (closed, no allowlist)" for addon b with port 2
      // labelled sync.
      out.push_back(base::Sprintf("%d/%s %s (%s)", p.Port, p.Protocol(), who,
                                  from.empty() ? std::string("closed, no allowlist") : "allowlist: " + from));
    }
  }
  return out;
}

std::vector<std::string> NodeState::DBPeerAddresses() const {
  std::set<std::string> all;
  for (const auto& p : Database.Peers)
    for (const auto& a : p.Addresses)
      if (auto t = base::ascii::TrimSpace(a); !t.empty()) all.emplace(t);
  return {all.begin(), all.end()};
}

void NodeState::SetAddon(const Addon& addon) {
  // An existing entry is replaced as a whole; ports and settings that the new value lacks are
  // gone, not merged. This also keeps names unique.
  if (Addon* have = FindAddon(addon.Name))
    *have = addon;
  else
    Addons.push_back(addon);
  std::sort(Addons.begin(), Addons.end(), [](const Addon& a, const Addon& b) { return a.Name < b.Name; });
}

bool NodeState::RemoveAddon(std::string_view name) {
  auto it = std::find_if(Addons.begin(), Addons.end(), [&](const Addon& a) { return a.Name == name; });
  if (it == Addons.end()) return false;
  // Erasing keeps the remaining entries in name order, so no sort is needed.
  Addons.erase(it);
  return true;
}

}  // namespace kelvra::state
