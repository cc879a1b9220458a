/*
 * Gates the dns operations on the node's role, judges where a nameserver name points, and gathers
 * the answer to dns.status. dnsStatus starts from the node record and DNS state that
 * requireDNSRole loads, asks systemd and the PowerDNS API for the live part, and fills one
 * DNSStatus. The mode decides which half of that record is filled, and Text makes the same split
 * when it renders it. No state is kept between calls.
 */
#include "dns/status.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "dns/api.hpp"
#include "dns/model.hpp"
#include "dns/query.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::dns {

namespace {


// Compares addresses as plain text, so two spellings of one IPv6 address do not match. An empty
// list on either side gives false.
bool anyIn(const std::vector<std::string>& have, const std::vector<std::string>& among) {
  return std::any_of(have.begin(), have.end(),
                     [&](const std::string& a) { return std::find(among.begin(), among.end(), a) != among.end(); });
}

base::Result<DNSStatus> dnsStatusOp(opreg::Ctx&, const DNSStatusParams&) { return dnsStatus(); }

}  // namespace

// The initialiser is positional and must follow the field order of DNSSecondaryView. Swapping two
// of the bools would still compile and report the wrong flags.
DNSSecondaryView secondaryView(const state::DNSSecondary& s) {
  return {s.Host, s.IPs, s.Catalog, s.CheckDomain, s.TSIGKey, s.TSIGOnly};
}

DNSPrimaryView primaryView(const state::DNSPrimary& p) { return {p.Host, p.IPs, p.Catalog, p.TSIGKey}; }

// Load errors pass through unchanged; only the missing role gets its own code, role_required.
base::Result<DNSRole> requireDNSRole() {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (!node->HasRole("dns"))
    return base::Fail(opreg::Fail("role_required", "", "this node does not have the dns role (kelvctl role add dns)"));
  // Read after the role check, so a node without the role is told so instead of getting an error
  // about its DNS state.
  auto st = state::LoadDNS(*node);
  if (!st) return base::Fail(st.error());
  return DNSRole{std::move(*node), std::move(*st)};
}

// Does a live lookup, then leaves the verdict to classifyNameserver. A failed lookup and an empty
// answer give the same warning, so a resolver problem never fails the caller.
std::pair<std::string, std::string> nameserverCheck(const state::NodeState& node, const state::DNSState& st,
                                                    const std::string& name) {
  auto addrs = lookupHost(name);
  if (!addrs || addrs->empty()) return {"", base::Sprintf("%s does not resolve yet", name)};
  return classifyNameserver(node, st, name, *addrs);
}

std::pair<std::string, std::string> classifyNameserver(const state::NodeState& node, const state::DNSState& st,
                                                       const std::string& name, const std::vector<std::string>& addrs) {
  for (const std::string& a : addrs)
    if (a == node.IPv4 || (!node.IPv6.empty() && a == node.IPv6)) return {};
  std::string kind, host;
  for (const state::DNSSecondary& s : st.Secondaries)
    if (anyIn(s.IPs, addrs)) {
      kind = "secondary", host = s.Host;
      break;
    }
  // Primaries are searched only when no secondary matched, so an address registered as both is
  // reported as a secondary.
  if (kind.empty())
    for (const state::DNSPrimary& p : st.Primaries)
      if (anyIn(p.IPs, addrs)) {
        kind = "primary", host = p.Host;
        break;
      }
  std::string joined = Join(addrs, ",");
  if (!kind.empty()) {
    if (base::ascii::EqualFold(host, name)) return {base::Sprintf("%s = the configured %s, on %s", name, kind, joined), ""};
    return {base::Sprintf("%s = configured %s %s on %s", name, kind, host, joined), ""};
  }
  return {"", base::Sprintf("%s resolves to %s, which is neither this node nor a registered secondary — register it "
                            "(kelvctl dns secondary add %s) or correct the address",
                            name, joined, name)};
}

base::Result<DNSStatus> dnsStatus() {
  auto role = requireDNSRole();
  if (!role) return base::Fail(role.error());
  const state::DNSState& st = role->dns;
  DNSStatus out;
  // RunQ yields an error, which tests true, when the unit is not active; hence "not running" comes
  // first.
  out.Service = sys::RunQ("systemctl", {"is-active", "--quiet", "pdns"}) ? "not running" : "running";
  out.Mode = st.Mode;
  out.APIPort = st.APIPort;
  out.DNSSECDefault = st.DNSSEC;
  auto client = pdnsAPI(st);
  if (!client) return base::Fail(client.error());
  auto zones = client->listZones();
  // An API that does not answer is part of the status, not a failure of it: the message is kept,
  // the counts stay 0 and the rest is still filled.
  if (!zones) {
    out.APIError = zones.error().Message();
  } else {
    for (const pdnsZone& z : *zones) {
      // Zones of one Master, one Native, one Slave and one Producer count as 2, 1 and 1. A kind
      // not named here is counted nowhere.
      if (z.Kind == "Master" || z.Kind == "Native") ++out.ZonesPrimary;
      else if (z.Kind == "Slave") ++out.ZonesTransferred;
      else if (z.Kind == "Producer" || z.Kind == "Consumer") ++out.ZonesCatalog;
    }
  }
  if (st.Mode == "primary") {
    out.Nameservers = st.Nameservers;
    out.Catalog = st.Catalog;
    // Each name costs a live lookup, so a slow resolver slows the whole status.
    for (const std::string& ns : st.Nameservers) {
      auto [info, warn] = nameserverCheck(role->node, st, ns);
      if (!info.empty()) out.NameserverInfo.push_back(info);
      if (!warn.empty()) out.NameserverWarn.push_back(warn);
    }
    for (const state::DNSSecondary& s : st.Secondaries) out.Secondaries.push_back(secondaryView(s));
  } else {
    for (const state::DNSPrimary& p : st.Primaries) out.Primaries.push_back(primaryView(p));
  }
  return out;
}

std::string DNSStatus::Text() const {
  std::vector<std::string> lines;
  lines.push_back(base::Sprintf("mode          %s", Mode));
  lines.push_back(base::Sprintf("service       %s", Service));
  // The counts are printed only when the API answered; otherwise their zeros would read as a
  // server without zones.
  if (!APIError.empty()) {
    lines.push_back(base::Sprintf("api           unreachable: %s", APIError));
  } else {
    lines.push_back(base::Sprintf("api           ok (127.0.0.1:%d)", APIPort));
    lines.push_back(base::Sprintf("zones         %d authoritative, %d transferred, %d catalog", ZonesPrimary,
                                  ZonesTransferred, ZonesCatalog));
  }
  if (Mode == "primary") {
    lines.push_back(base::Sprintf("nameservers   %s", textfmt::joinOr(Nameservers, "(none set)")));
    for (const std::string& i : NameserverInfo) lines.push_back(base::Sprintf("              %s", i));
    for (const std::string& w : NameserverWarn) lines.push_back(base::Sprintf("              ! %s", w));
    lines.push_back(base::Sprintf("catalog       %s", Catalog.empty() ? "(none)" : Catalog));
    lines.push_back(base::Sprintf("dnssec        new zones are %s",
                                  DNSSECDefault ? "signed" : "not signed (kelvctl dns dnssec default on)"));
    if (Secondaries.empty()) lines.push_back("secondaries   (none) — this zone data exists on one machine only");
    for (const DNSSecondaryView& s : Secondaries) {
      std::string auth = "address-authorised";
      // A key k1 gives "tsig k1 + address", or "tsig k1 only" with TSIGOnly. Without a key
      // TSIGOnly has no effect on the text.
      if (!s.TSIGKey.empty()) auth = "tsig " + s.TSIGKey + (s.TSIGOnly ? " only" : " + address");
      lines.push_back(base::Sprintf("secondary     %-28s %-24s %s, %s, %s", s.Host, Join(s.IPs, ","),
                                    s.Catalog ? "catalog" : "notify-only",
                                    s.CheckDomain ? "check-domain" : "no-check-domain (last change wins)", auth));
    }
  } else {
    for (const DNSPrimaryView& p : Primaries)
      lines.push_back(base::Sprintf("primary       %-28s %-24s catalog %s, %s", p.Host, Join(p.IPs, ","),
                                    p.Catalog.empty() ? "(autoprimary only)" : p.Catalog,
                                    p.TSIGKey.empty() ? "unsigned" : "tsig " + p.TSIGKey));
  }
  std::string out;
  // The newline goes between lines, so the text ends without one.
  for (const std::string& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

void registerDNSStatus() {
  opreg::Register<DNSStatusParams, DNSStatus>(
      {.Name = "dns.status", .Summary = "Show what the dns role is serving", .Method = "GET", .Path = "/v1/dns",
       .CLI = "dns status"},
      dnsStatusOp);
}

}  // namespace kelvra::dns
