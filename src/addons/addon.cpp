/*
 * Keeps the table of addon drivers and turns a driver, together with the node's record of its
 * addon, into views that can be printed. A driver found by name supplies the live answers, the
 * record supplies what was saved at install time, and a view rendered as text shows the two
 * merged. Allowlist text is checked item by item before it is handed back. The node-wide reconcile
 * runs the drivers' steps in a fixed order and stops at the first error returned. The registry is
 * the only state shared between calls.
 */
#include "addons/addon.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "addons/cpguard.hpp"
#include "addons/installatron.hpp"
#include "addons/jetbackup.hpp"
#include "addons/preflight.hpp"
#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"

namespace kelvra::addons {

namespace {

using base::Sprintf;

// Being a local static, the map is built on first use, so a registration cannot come before its
// construction. The transparent comparator lets find take a string_view without making a string,
// and the key order is what sorts addonNames.
std::map<std::string, std::unique_ptr<addonDriver>, std::less<>>& registry() {
  static std::map<std::string, std::unique_ptr<addonDriver>, std::less<>> drivers;
  return drivers;
}

bool isAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool isCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  std::string addr(s.substr(0, slash));
  std::string_view bits = s.substr(slash + 1);
  // One to three digits and nothing else: this bound keeps stoi from throwing and refuses signs,
  // spaces and an empty prefix length.
  if (bits.empty() || bits.size() > 3 || !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  int n = std::stoi(std::string(bits));
  unsigned char buf[16];
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) return n <= 32;
  if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) return n <= 128;
  return false;
}

}  // namespace

void registerAddonDriver(std::unique_ptr<addonDriver> driver) {
  std::string name = driver->Name();
  // A second driver of the same name replaces and destroys the first, which ends the life of
  // pointers already handed out for it.
  registry()[name] = std::move(driver);
}

std::vector<std::string> addonNames() {
  std::vector<std::string> out;
  for (const auto& [name, d] : registry()) out.push_back(name);
  return out;
}

base::Result<addonDriver*> addonDriverFor(std::string_view name) {
  auto it = registry().find(name);
  if (it == registry().end())
    return base::Fail(opreg::Fail("not_found", "addon",
                                  Sprintf("unknown addon %q (known: %s)", name, textfmt::Join(addonNames(), ", "))));
  // The registry keeps ownership; callers borrow the pointer.
  return it->second.get();
}

AddonView addonViewOf(const state::NodeState& node, const addonDriver& driver, bool withPreflight) {
  AddonView v{.Name = driver.Name(), .Summary = driver.Summary()};
  const Addon* record = node.FindAddon(v.Name);
  v.Installed = record != nullptr;
  if (!record) {
    // Only the addon's name is filled in, so the rows describe an install with default parameters.
    if (withPreflight) v.Preflight = driver.Preflight(node, AddonInstallParams{.Addon = v.Name});
    return v;
  }
  AddonRuntime live = driver.Runtime(node, *record);
  v.Version = live.Version.empty() ? record->Version : live.Version;
  v.InstalledAt = record->Installed;
  v.Service = live.Service;
  v.Running = live.Running;
  v.Detail = live.Detail;
  v.Settings = record->Settings;
  for (const AddonPort& p : record->Ports)
    v.Ports.push_back({.Port = p.Port, .Proto = p.Protocol(), .Label = p.Label, .Listening = portListening(p),
                       .AllowFrom = p.AllowFrom});
  // Health follows the service alone; a port that is not listening does not make the addon
  // degraded.
  v.Healthy = v.Running;
  return v;
}

std::string AddonView::Text() const {
  std::string out = Sprintf("addon      %s \xE2\x80\x94 %s\n", Name, Summary);
  if (Installed) {
    out += Sprintf("version    %s\n", Version.empty() ? "-" : Version);
    out += Sprintf("installed  %s\n", InstalledAt.empty() ? "-" : InstalledAt);
    if (!Service.empty()) out += Sprintf("service    %s (%s)\n", Service, Running ? "running" : "not running");
    for (const AddonPortStatus& p : Ports)
      out += Sprintf("port       %d/%s %s \xE2\x80\x94 %s, reachable from %s\n", p.Port, p.Proto, p.Label,
                     p.Listening ? "listening" : "not listening",
                     textfmt::joinOr(p.AllowFrom, "closed (no allowlist)"));
    for (const auto& [key, value] : Settings) out += Sprintf("%-10s %s\n", key, value);
    if (!Detail.empty()) out += Sprintf("\n%s\n", Detail);
  } else {
    out += "state      not installed\n";
    for (const AddonCheck& c : Preflight) out += Sprintf("[%s] %-18s %s\n", c.OK ? " ok " : "FAIL", c.Name, c.Detail);
  }
  return textfmt::trimTrailingNewlines(std::move(out));
}

std::string AddonList::Text() const {
  constexpr std::string_view kRow = "%-14s %-10s %-9s %-22s %s\n";
  std::string out = Sprintf(kRow, "NAME", "STATE", "VERSION", "PORTS", "SUMMARY");
  for (const AddonView& v : Addons) {
    std::string state = !v.Installed ? "available" : v.Healthy ? "installed" : "degraded";
    std::vector<std::string> ports;
    for (const AddonPortStatus& p : v.Ports) ports.push_back(Sprintf("%d/%s", p.Port, p.Proto));
    // Clipping to the column widths keeps long names, versions and port lists from pushing later
    // columns out of line.
    out += Sprintf(kRow, textfmt::clip(v.Name, 14), state, textfmt::clip(v.Version.empty() ? "-" : v.Version, 9),
                   textfmt::clip(textfmt::joinOr(ports, "-"), 22), v.Summary);
  }
  return textfmt::trimTrailingNewlines(std::move(out));
}

base::Result<std::vector<std::string>> parseAllowlist(std::string_view text) {
  std::vector<std::string> items = textfmt::splitList(text);
  for (const std::string& item : items)
    if (!isAddress(item) && !isCIDR(item))
      return base::Fail(opreg::Fail("invalid_parameter", "allow", Sprintf("%q is not an IP address or CIDR", item)));
  return items;
}

base::Error reconcileAddons(opreg::Ctx& ctx, state::NodeState& node, const std::vector<state::Account>& accounts) {
  // Without records none of the drivers' steps is called.
  if (node.Addons.empty()) return nullptr;
  if (base::Error err = reconcileJetBackup(ctx, node)) return err;
  if (base::Error err = reconcileCPGuard(ctx, node)) return err;
  cpguardWatchMail(ctx, node, accounts);
  return reconcileInstallatron(ctx, node);
}

}  // namespace kelvra::addons
