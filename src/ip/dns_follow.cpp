/*
 * Brings the DNS records of a site into line with the addresses it is now served from.
 * syncDomainDNSIPs finds the zone and its provider through holdingBackend, reads the zone once,
 * works out the wanted addresses and SPF text, and sends all changes in a single Apply. It
 * rewrites record sets that exist and creates none, and it leaves A and AAAA sets alone when they
 * point outside this node. Failures end as warnings and a false result, not as an error for the
 * caller.
 */
#include "ip/dns_follow.hpp"

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "mail/mail_gateway.hpp"
#include "opreg/ctx.hpp"
#include "state/addresses.hpp"
#include "state/ip_ladder.hpp"
#include "zone/provider.hpp"
#include "zone/zone_life.hpp"

namespace kelvra::ip {
namespace {

// One outside address disqualifies the whole set, because a change replaces the set and would drop
// that address with it.
bool owns(const state::NodeState& node, const dns::RRSet& set) {
  for (const auto& r : set.Records)
    if (!nodeOwnedAddress(node, r.Content)) return false;
  return true;
}

std::string unfqdn(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

void warn(const opreg::Ctx* ctx, std::string_view what, const base::Error& e) {
  opreg::Warnf(ctx, "[kelvra] warning: DNS records for %s were not updated: %v", what, e);
}

}  // namespace

// There are three outcomes: an error, a provider to edit with, or neither, which means there is
// nothing to edit from here. The zone stays filled in when only the provider fails, so the
// caller's warning can name it.
HoldingBackend holdingBackend(const opreg::Ctx* ctx, std::string_view name) {
  // The local server's backend keeps the context it was built with.
  static const opreg::Ctx quiet;
  const opreg::Ctx& c = ctx ? *ctx : quiet;
  HoldingBackend out;
  auto surface = zone::dnsSurface();
  if (!surface) {
    out.error = surface.error();
    return out;
  }
  out.zone = zone::holdingZoneFor(ctx, surface->node, surface->dns, name);
  if (out.zone.empty()) return out;
  auto b = zone::providerForZone(c, out.zone);
  if (!b) {
    out.error = b.error();
    return out;
  }
  // A DNS secondary does not edit the zones of its own server.
  if (b->provider->Name() == "powerdns" && surface->dns.Mode != "primary") return out;
  // Has to come before the move below, which leaves b->provider empty.
  zone::rememberZoneID(b->provider.get(), b->binding ? &*b->binding : nullptr);
  out.provider = std::move(b->provider);
  return out;
}

std::string spfFor(const state::NodeState& node, const AccountMap& accounts, const state::Domain* site) {
  const state::IPLadder ladder{&node, &accounts};
  std::string out = "v=spf1 a mx";
  if (site) {
    if (std::string v4 = ladder.Effective(*site, false); !v4.empty()) out += " ip4:" + v4;
    if (std::string v6 = ladder.Effective(*site, true); !v6.empty()) out += " ip6:" + v6;
  }
  if (!node.Mail.RelayClients.empty() && !node.Hostname.empty()) out += " a:" + node.Hostname;
  for (const auto& mx : mail::mailMXHostsFor(node, site))
    if (mx.Host != node.Hostname) out += " a:" + mx.Host;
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

// Normalizing first lets different spellings of one address match. Text that is not an address
// counts as not owned.
bool nodeOwnedAddress(const state::NodeState& node, std::string_view address) {
  auto n = state::NormalizeIP(address);
  if (!n) return false;
  return *n == node.IPv4 || *n == node.IPv6 || node.FindIP(*n) != nullptr;
}

// True means that the records are as wanted, whether or not a write was needed. False also covers
// a site without local DNS, a missing backend and any set left alone.
bool syncDomainDNSIPs(const opreg::Ctx* ctx, const state::NodeState& node, const AccountMap& accounts,
                      const state::Domain& site) {
  if (site.DNS != "local") return false;
  std::string name = base::ascii::ToLower(unfqdn(site.Name));
  HoldingBackend backend = holdingBackend(ctx, name);
  if (backend.error) {
    warn(ctx, backend.zone.empty() ? name : backend.zone, backend.error);
    return false;
  }
  if (!backend.provider) return false;
  dns::Provider& be = *backend.provider;
  const std::string& zone = backend.zone;
  auto z = be.GetZone(zone);
  if (!z) {
    warn(ctx, zone, z.error());
    return false;
  }
  const state::IPLadder ladder{&node, &accounts};
  std::vector<dns::RRSet> changes;
  std::vector<std::string> leftAlone;
  const std::string names[] = {name, "www." + name};
  for (const auto& [type, v6] : {std::pair{"A", false}, std::pair{"AAAA", true}}) {
    const std::string addr = ladder.Effective(site, v6);
    // A family without an address is skipped, so its existing records stay and are not deleted.
    if (addr.empty()) continue;
    for (const std::string& n : names) {
      const dns::RRSet* set = z->Find(n, type);
      if (!set) continue;
      // Tested before ownership, so a record that is already right causes neither a write nor a
      // message.
      if (set->Records.size() == 1 && set->Records[0].Content == addr) continue;
      if (!owns(node, *set)) {
        leftAlone.push_back(base::Sprintf("%s %s", n, type));
        continue;
      }
      // The set shrinks to one record with the effective address, keeping its TTL and proxy
      // setting.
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
      // The set is written back whole, so unrelated TXT values travel along unchanged.
      for (auto& r : next.Records) {
        std::string_view bare = r.Content;
        while (!bare.empty() && bare.front() == '"') bare.remove_prefix(1);
        while (!bare.empty() && bare.back() == '"') bare.remove_suffix(1);
        // Only SPF texts that begin as spfFor writes them are replaced; "v=spf1 mx -all" stays.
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
    warn(ctx, zone, r.error());
    return false;
  }
  // The records are already changed here, so a failed notify warns without altering the result.
  if (be.SupportsNotify())
    if (auto r = be.Notify(zone); !r)
      opreg::Warnf(ctx, "[kelvra] warning: notifying the secondaries of %s failed: %v", zone, r.error());
  std::string list;
  for (const auto& c : changes) list += (list.empty() ? "" : ", ") + base::Sprintf("%s %s", unfqdn(c.Name), c.Type);
  opreg::Logf(ctx, "DNS updated on %s: %s", be.Name(), list);
  return leftAlone.empty();
}

}  // namespace kelvra::ip
