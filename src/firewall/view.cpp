/*
 * Builds the firewall view that show, apply and protect all return, and renders it as text for the
 * terminal. firewallView combines two sources: the node record, which gives roles, agent and
 * expected ports, and the provider's live reading, which gives lists, protections and ruleset. The
 * changing handlers require root, load the record, apply it and only then build the view, so the
 * answer shows the machine after the change. Errors from any of these steps end the handler at
 * once.
 */
#include "firewall/view.hpp"

#include <sys/stat.h>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/time.hpp"
#include "firewall/desired.hpp"
#include "firewall/machine.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"

namespace kelvra::firewall {
namespace {

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

// Lists the expected openings with readable labels, in a fixed order by role. These lines are for
// display: they carry a service name after the port and are not port tokens.
std::vector<std::string> openPortsFor(const state::NodeState& node) {
  std::vector<std::string> out = {sshPortSpec(node) + "/tcp ssh"};
  if (node.HasRole("web")) {
    out.insert(out.end(), {"80/tcp http", "443/tcp https"});
    // HTTP/3 runs over QUIC, which uses UDP, so it needs a line of its own beside 443/tcp. It
    // appears only for LiteSpeed with QUIC enabled.
    if (node.Webserver == "litespeed" && node.LiteSpeed.QUICEnabled()) out.push_back("443/udp http3");
  }
  if (node.HasRole("mail"))
    out.insert(out.end(), {"25/tcp smtp", "465/tcp submissions", "587/tcp submission", "993/tcp imaps", "995/tcp pop3s",
                           "4190/tcp managesieve"});
  if (node.HasRole("dns")) out.insert(out.end(), {"53/tcp dns", "53/udp dns"});
  if (node.HasRole("ftp")) {
    out.push_back(base::Sprintf("%d/tcp ftps (explicit TLS)", int64_t{21}));
    out.push_back(base::Sprintf("%d-%d/tcp ftps passive", int64_t{49152}, int64_t{50000}));
  }
  // The database port is listed only when there are peer addresses to open it for; the role alone
  // is not enough. An unset port falls back to 3306, so one peer reads "3306/tcp database (1 peer
  // machine)".
  if (node.HasRole("db") && !node.DBPeerAddresses().empty()) {
    auto peers = static_cast<int64_t>(node.Database.Peers.size());
    out.push_back(base::Sprintf("%d/tcp database (%d peer machine%s)", node.Database.Port > 0 ? node.Database.Port : 3306,
                                peers, peers == 1 ? "" : "s"));
  }
  if (node.Agent.Enabled) out.push_back(base::Sprintf("%d/tcp agent (panel only)", node.Agent.AgentPort()));
  auto addons = node.AddonOpenPorts();
  out.insert(out.end(), addons.begin(), addons.end());
  return out;
}

// Counts the elements in a country's nft file without loading it. A file that cannot be read
// counts as zero, the same as one with no ranges.
int64_t countryRanges(const std::string& path) {
  auto text = Machine().ReadFile(path);
  if (!text) return 0;
  int64_t n = 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t brace = line.find('{');
    if (!line.starts_with("add element") || brace == std::string_view::npos) continue;
    std::string_view items = base::ascii::TrimSpace(line.substr(brace + 1));
    if (items.ends_with("}")) items.remove_suffix(1);
    while (true) {
      size_t comma = items.find(',');
      // Blank pieces are skipped, so an empty set or a comma after the last element adds nothing.
      if (!base::ascii::TrimSpace(items.substr(0, comma)).empty()) n++;
      if (comma == std::string_view::npos) break;
      items.remove_prefix(comma + 1);
    }
  }
  return n;
}

std::vector<NodeFirewallCountry> firewallCountryRows(const Caps& caps, const std::vector<std::string>& codes) {
  std::vector<NodeFirewallCountry> out;
  for (const auto& code : codes) {
    NodeFirewallCountry row{.Code = code};
    // A provider that does not render has no range files of ours to count, so its listed countries
    // are reported as blocked, with zero ranges and no sync time.
    if (!caps.Renders) {
      row.Blocked = true;
      out.push_back(row);
      continue;
    }
    std::string v4 = countryFile(code, "v4");
    row.Ranges = countryRanges(v4) + countryRanges(countryFile(code, "v6"));
    struct stat st{};
    // The sync time is the modification time of the IPv4 file. Without that file the field stays
    // empty, even if IPv6 ranges were counted.
    if (::stat(v4.c_str(), &st) == 0) row.Synced = base::Time::Unix(st.st_mtim.tv_sec).UTC().RFC3339();
    // A country can be on the list and still not be blocked: with no ranges on disk there is
    // nothing to match, and the row says so.
    row.Blocked = row.Ranges > 0;
    out.push_back(row);
  }
  return out;
}

// Asks the provider once for its live state and fills the view from that single reading, so
// counts, protections and ruleset belong to the same moment. If the reading fails there is no
// partial view.
base::Result<NodeFirewall> firewallView(const state::NodeState& node) {
  auto provider = firewallProviderFor(node);
  if (!provider) return base::Fail(provider.error());
  Caps caps = (*provider)->Caps();
  auto live = (*provider)->Read();
  if (!live) return base::Fail(live.error());
  NodeFirewall v;
  v.Roles = node.Roles;
  v.Provider = (*provider)->Name();
  v.AgentPort = node.Agent.AgentPort();
  // Without an enabled agent the list stays empty and the text says that nobody is allowed,
  // although the agent's port is still shown.
  if (node.Agent.Enabled) v.PanelIPs = node.Agent.PanelIPs;
  v.OpenPorts = openPortsFor(node);
  v.Renders = caps.Renders;
  v.Present = live->Present;
  v.PortsEnforced = live->PortsEnforced;
  v.Ports = live->Ports;
  v.Watcher = caps.Watcher;
  v.Gaps = firewallGaps(caps);
  v.Allow = static_cast<int64_t>(live->Allow.size());
  v.Deny = static_cast<int64_t>(live->Deny.size());
  v.Temp = static_cast<int64_t>(live->Temp.size());
  const Protections& p = live->Protections;
  // Each protection is given twice: as a sentence here and as raw numbers below. Any limit that is
  // zero or negative reads "off", so an unlimited -1 does too.
  v.SynFlood = p.SynFloodRate > 0 ? base::Sprintf("%d/second, burst %d", p.SynFloodRate, p.SynFloodBurst) : "off";
  v.ConnLimit = p.ConnLimit > 0 ? base::Sprintf("%d connections per source", p.ConnLimit) : "off";
  // A probe of a closed port needs no handshake, so its source may be forged:
  // the ruleset logs a scan and bans nobody for one.
  v.PortScan = p.PortScanRate >= 1 && p.PortScanBan > 0
                   ? base::Sprintf("%d dropped packets/minute, then logged (no ban: a probe's source can be forged)",
                                   p.PortScanRate)
                   : "off";
  v.SynFloodRate = p.SynFloodRate;
  v.SynFloodBurst = p.SynFloodBurst;
  v.ConnLimitMax = p.ConnLimit;
  v.PortScanRate = p.PortScanRate;
  v.PortScanBan = p.PortScanBan;
  v.Countries = firewallCountryRows(caps, live->Countries);
  v.FullMeters = live->FullMeters;
  v.Ruleset = live->Ruleset;
  return v;
}

std::string NodeFirewall::Text() const {
  std::string out = base::Sprintf("provider    %s%s\n", Provider,
                                  Renders ? "" : " \xE2\x80\x94 Kelvra has withdrawn; this backend answers");
  // This warning needs both conditions: a foreign backend is in charge and it does not enforce the
  // ports.
  if (!Renders && !PortsEnforced) out += "            WARNING: the port model is not being enforced\n";
  out += base::Sprintf("roles       %s\n", textfmt::joinOr(Roles, "(none)"));
  out += base::Sprintf("open ports  %s\n", textfmt::joinOr(OpenPorts, "(none)"));
  out += base::Sprintf("agent       %d, allowed from %s\n", AgentPort,
                       textfmt::joinOr(PanelIPs, "(nobody \xE2\x80\x94 not joined)"));
  out += base::Sprintf("lists       %d allowed, %d denied, %d temporary\n", Allow, Deny, Temp);
  out += base::Sprintf("synflood    %s\nconnlimit   %s\nportscan    %s\n", SynFlood, ConnLimit, PortScan);
  // Only the first row carries the label. The padding to 11 columns keeps the following rows
  // aligned under it; the gaps below work the same way.
  for (size_t i = 0; i < FullMeters.size(); i++)
    out += base::Sprintf("%-11s %s\n", i == 0 ? "meters" : "", FullMeters[i]);
  if (!Countries.empty()) {
    std::vector<std::string> rows;
    for (const auto& c : Countries) rows.push_back(base::Sprintf("%s (%d ranges)", c.Code, c.Ranges));
    out += base::Sprintf("countries   %s\n", Join(rows));
  }
  for (size_t i = 0; i < Gaps.size(); i++) out += base::Sprintf("%-11s %s\n", i == 0 ? "gaps" : "", Gaps[i].Text);
  // The ruleset goes last, after a blank line, because it can be long. The trailing newlines are
  // then stripped, whether they come from the ruleset or from the rows above.
  if (!Ruleset.empty()) out += "\n" + Ruleset;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Reads only, so unlike the two handlers below it does not ask for root itself.
base::Result<NodeFirewall> nodeFirewallShow(opreg::Ctx&, const NodeFirewallShowParams&) {
  auto node = Machine().LoadNode();
  if (!node) return base::Fail(node.error());
  return firewallView(*node);
}

base::Result<NodeFirewall> nodeFirewallApply(opreg::Ctx& ctx, const NodeFirewallApplyParams&) {
  firewallMachine& m = Machine();
  if (base::Error e = m.RequireRoot()) return base::Fail(e);
  auto node = m.LoadNode();
  if (!node) return base::Fail(node.error());
  // The view is built after this succeeds. A failed load returns its error without the success
  // line in the log.
  if (auto r = ApplyFirewall(&ctx, *node); !r) return base::Fail(r.error());
  ctx.Logf("firewall rendered and loaded (%s)", Join(openPortsFor(*node)));
  return firewallView(*node);
}

base::Result<NodeFirewall> nodeFirewallProtect(opreg::Ctx& ctx, const NodeFirewallProtectParams& p) {
  firewallMachine& m = Machine();
  if (base::Error e = m.RequireRoot()) return base::Fail(e);
  auto node = m.LoadNode();
  if (!node) return base::Fail(node.error());
  // Parsed before the record is touched, so a bad duration is refused with nothing changed or
  // saved. The optional keeps "not given" apart from a parsed value.
  std::optional<int64_t> ban;
  if (!p.PortScanBan.empty()) {
    auto seconds = ParseDuration(p.PortScanBan);
    if (!seconds) return base::Fail(opreg::Fail("invalid_ttl", "portscan_ban", seconds.error().Message()));
    ban = *seconds;
  }
  state::FirewallProtections& pr = node->Firewall.Protections;
  // Being on is stored as an empty string, so "on" clears the field and "off" writes the word. Any
  // other value, including an empty one for a parameter not given, leaves the setting as it was.
  auto toggle = [](std::string& stored, const std::string& want) {
    if (want == "on") stored.clear();
    if (want == "off") stored = "off";
  };
  toggle(pr.SynFlood, p.SynFlood);
  toggle(pr.PortScan, p.PortScan);
  for (auto [want, stored] : {std::pair{p.SynFloodRate, &pr.SynFloodRate}, std::pair{p.SynFloodBurst, &pr.SynFloodBurst},
                              std::pair{p.ConnLimit, &pr.ConnLimit}, std::pair{p.PortScanRate, &pr.PortScanRate}})
    if (want != 0) *stored = want;
  if (ban) pr.PortScanBan = *ban;
  // Saved before it is applied, so the record is the source of what gets loaded. If applying then
  // fails, the new settings stay in the record and a later apply picks them up.
  if (base::Error e = m.SaveNode(*node)) return base::Fail(e);
  if (auto r = ApplyFirewall(&ctx, *node); !r) return base::Fail(r.error());
  ctx.Logf("firewall protections applied");
  return firewallView(*node);
}

}  // namespace kelvra::firewall
