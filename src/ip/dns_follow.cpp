#include "ip/dns_follow.hpp"

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "dns/api.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "state/addresses.hpp"
#include "state/ip_ladder.hpp"

namespace kelvra::ip {
namespace {

// The MX host names the site publishes: its inbound gateway's hosts, or the
// node's own host name.
std::vector<std::string> mxHostNames(const state::NodeState& node, const state::Domain* site) {
  if (site && !site->Gateway.Inbound.empty())
    for (const auto& g : node.Mail.Gateways)
      if (g.ID == site->Gateway.Inbound && !g.Hosts.empty()) {
        std::vector<std::string> out;
        for (const auto& h : g.Hosts) out.push_back(h.Host);
        return out;
      }
  return {node.Hostname};
}

bool owns(const state::NodeState& node, const dns::RRSet& set) {
  for (const auto& r : set.Records)
    if (!nodeOwnedAddress(node, r.Content)) return false;
  return true;
}

std::string unfqdn(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

// The node's own PowerDNS server as a zone backend: what the follow-up reads
// and writes of a zone. The other calls of the contract are not this
// layer's business.
class localPowerDNS final : public dns::Provider {
 public:
  explicit localPowerDNS(dns::pdnsClient c) : c_(std::move(c)) {}
  base::Result<void> Apply(std::string_view zone, const std::vector<dns::RRSet>& sets) override {
    std::vector<dns::RRSet> out = sets;
    for (auto& s : out)
      if (s.ChangeType.empty()) s.ChangeType = "REPLACE";
    return c_.patchRRsets(zone, out);
  }
  base::Result<dns::Zone> GetZone(std::string_view zone) override {
    auto z = c_.getZone(zone);
    if (!z) return base::Fail(z.error());
    return dns::Zone{.Name = unfqdn(z->Name), .Provider = "powerdns", .Kind = z->Kind, .RRsets = z->RRsets};
  }
  base::Result<bool> ZoneExists(std::string_view zone) override { return c_.zoneExists(zone); }
  std::string Name() const override { return "powerdns"; }
  base::Result<void> Notify(std::string_view zone) override { return c_.notify(zone); }
  bool SupportsNotify() const override { return true; }
  bool ManagesApex() const override { return true; }
  bool SupportsProxied() const override { return false; }
  base::Result<dns::Zone> CreateZone(const dns::NewZone&) override { return unsupported(); }
  base::Result<dns::DNSSECState> DNSSEC(std::string_view) override { return unsupported(); }
  base::Result<void> DeleteZone(std::string_view) override { return unsupported(); }
  base::Result<std::string> Export(std::string_view) override { return unsupported(); }
  base::Result<std::vector<dns::Zone>> ListZones() override { return unsupported(); }
  base::Result<dns::DNSSECState> SetDNSSEC(std::string_view, bool, bool) override { return unsupported(); }

 private:
  static std::unexpected<base::Error> unsupported() { return base::Fail(base::New("not available to the DNS follow-up")); }
  dns::pdnsClient c_;
};

base::Result<std::pair<state::NodeState, state::DNSState>> localSurface() {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto st = state::LoadDNS(*node);
  if (!st) return base::Fail(st.error());
  bool hosted = false;
  if (auto zones = state::ListDNSZones())
    for (const auto& z : *zones)
      if (!z.Provider.empty() && z.Provider != "powerdns") hosted = true;
  if (!node->HasRole("dns") && !hosted)
    return base::Fail(opreg::Fail("role_required", "",
                                  "this node has no dns role (kelvctl role add dns) and no zone on a hosted DNS provider"));
  return std::pair{std::move(*node), std::move(*st)};
}

std::string localHoldingZone(const opreg::Ctx*, const state::NodeState& node, const state::DNSState& st,
                             std::string_view name) {
  std::optional<dns::pdnsClient> api;
  if (node.HasRole("dns"))
    if (auto c = dns::pdnsAPI(st)) api = std::move(*c);
  std::string_view n = name;
  while (!n.empty()) {
    if (state::LoadDNSZone(n)) return std::string(n);
    if (api && api->zoneExists(n)) return std::string(n);
    size_t dot = n.find('.');
    if (dot == std::string_view::npos) break;
    n.remove_prefix(dot + 1);
  }
  return "";
}

base::Result<std::unique_ptr<dns::Provider>> localProvider(const opreg::Ctx*, std::string_view zone) {
  if (auto rec = state::LoadDNSZone(zone); rec && !rec->Provider.empty() && rec->Provider != "powerdns")
    return base::Fail(base::Errorf("zone %s is on %s, which this node cannot edit yet", zone, rec->Provider));
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (!node->HasRole("dns"))
    return base::Fail(opreg::Fail("role_required", "",
                                  "this node has no dns role (kelvctl role add dns) and no zone on a hosted DNS provider"));
  auto st = state::LoadDNS(*node);
  if (!st) return base::Fail(st.error());
  auto c = dns::pdnsAPI(*st);
  if (!c) return base::Fail(c.error());
  return std::unique_ptr<dns::Provider>(std::make_unique<localPowerDNS>(std::move(*c)));
}

}  // namespace

std::string spfFor(const state::NodeState& node, const AccountMap& accounts, const state::Domain* site) {
  const state::IPLadder ladder{&node, &accounts};
  std::string out = "v=spf1 a mx";
  if (site) {
    if (std::string v4 = ladder.Effective(*site, false); !v4.empty()) out += " ip4:" + v4;
    if (std::string v6 = ladder.Effective(*site, true); !v6.empty()) out += " ip6:" + v6;
  }
  if (!node.Mail.RelayClients.empty() && !node.Hostname.empty()) out += " a:" + node.Hostname;
  for (const auto& host : mxHostNames(node, site))
    if (host != node.Hostname) out += " a:" + host;
  if (site && !site->Gateway.Outbound.empty())
    for (const auto& g : node.Mail.Gateways) {
      if (g.ID != site->Gateway.Outbound) continue;
      auto add = [&](const std::string& term) {
        if (out.find(term) == std::string::npos) out += term;
      };
      for (const auto& h : g.Hosts) {
        add(" a:" + h.Host);
        for (const auto& ip : h.IPs) add((ip.find(':') != std::string::npos ? " ip6:" : " ip4:") + ip);
      }
      break;
    }
  return out + " -all";
}

bool nodeOwnedAddress(const state::NodeState& node, std::string_view address) {
  auto n = state::NormalizeIP(address);
  if (!n) return false;
  return *n == node.IPv4 || *n == node.IPv6 || node.FindIP(*n) != nullptr;
}

ZoneLayer localZoneLayer() {
  return ZoneLayer{.surface = localSurface,
                   .holdingZone = localHoldingZone,
                   .provider = localProvider,
                   .rememberZoneID = [](dns::Provider&, std::string_view) {}};
}

ZoneLayer& zoneLayer() {
  static ZoneLayer layer = localZoneLayer();
  return layer;
}

bool syncDomainDNSIPs(const opreg::Ctx* ctx, const state::NodeState& node, const AccountMap& accounts,
                      const state::Domain& site) {
  if (site.DNS != "local") return false;
  std::string name = base::ascii::ToLower(unfqdn(site.Name));
  const ZoneLayer& zl = zoneLayer();
  auto warn = [&](std::string_view what, const base::Error& e) {
    opreg::Warnf(ctx, "[kelvra] warning: DNS records for %s were not updated: %v\n", what, e);
  };
  auto surface = zl.surface();
  if (!surface) {
    warn(name, surface.error());
    return false;
  }
  const std::string zone = zl.holdingZone(ctx, surface->first, surface->second, name);
  if (zone.empty()) return false;
  auto backend = zl.provider(ctx, zone);
  if (!backend) {
    warn(zone, backend.error());
    return false;
  }
  dns::Provider& be = **backend;
  if (be.Name() == "powerdns" && surface->second.Mode != "primary") return false;
  zl.rememberZoneID(be, zone);
  auto z = be.GetZone(zone);
  if (!z) {
    warn(zone, z.error());
    return false;
  }
  const state::IPLadder ladder{&node, &accounts};
  std::vector<dns::RRSet> changes;
  std::vector<std::string> leftAlone;
  const std::string names[] = {name, "www." + name};
  for (const auto& [type, v6] : {std::pair{"A", false}, std::pair{"AAAA", true}}) {
    const std::string addr = ladder.Effective(site, v6);
    if (addr.empty()) continue;
    for (const std::string& n : names) {
      const dns::RRSet* set = z->Find(n, type);
      if (!set) continue;
      if (set->Records.size() == 1 && set->Records[0].Content == addr) continue;
      if (!owns(node, *set)) {
        leftAlone.push_back(base::Sprintf("%s %s", n, type));
        continue;
      }
      changes.push_back(dns::RRSet{.Name = dns::FQDN(n), .Type = type, .TTL = set->TTL, .Records = {{addr, false}},
                                   .Proxied = set->Proxied});
    }
  }
  if (site.Mail == "local")
    if (const dns::RRSet* txt = z->Find(name, "TXT")) {
      const std::string spf = dns::QuoteTXT(spfFor(node, accounts, &site));
      dns::RRSet next{.Name = dns::FQDN(name), .Type = "TXT", .TTL = txt->TTL, .Records = txt->Records,
                      .Proxied = txt->Proxied};
      bool replaced = false;
      for (auto& r : next.Records) {
        std::string_view bare = r.Content;
        while (!bare.empty() && bare.front() == '"') bare.remove_prefix(1);
        while (!bare.empty() && bare.back() == '"') bare.remove_suffix(1);
        if (bare.size() >= 12 && bare.starts_with("v=spf1 a mx ") && r.Content != spf) {
          r = dns::Record{spf, false};
          replaced = true;
        }
      }
      if (replaced) changes.push_back(std::move(next));
    }
  for (const auto& l : leftAlone) opreg::Logf(ctx, "%s points somewhere other than this node and was left alone", l);
  if (changes.empty()) return leftAlone.empty();
  if (auto r = be.Apply(zone, changes); !r) {
    warn(zone, r.error());
    return false;
  }
  if (be.SupportsNotify())
    if (auto r = be.Notify(zone); !r)
      opreg::Warnf(ctx, "[kelvra] warning: notifying the secondaries of %s failed: %v\n", zone, r.error());
  std::string list;
  for (const auto& c : changes) list += (list.empty() ? "" : ", ") + base::Sprintf("%s %s", unfqdn(c.Name), c.Type);
  opreg::Logf(ctx, "DNS updated on %s: %s", be.Name(), list);
  return leftAlone.empty();
}

}  // namespace kelvra::ip
