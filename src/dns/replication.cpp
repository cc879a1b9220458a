#include "dns/replication.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "dns/api.hpp"
#include "dns/credentials.hpp"
#include "dns/dns_serial.hpp"
#include "dns/model.hpp"
#include "dns/query.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::dns {

namespace {

std::string normalise(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return base::ascii::ToLower(name);
}

bool isIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// The key name trimmed and lower-cased; not_found when the store lacks it.
base::Result<std::string> checkedKey(std::string_view given) {
  std::string key = base::ascii::ToLower(base::ascii::TrimSpace(given));
  if (!key.empty() && !TSIGStore().Has(key))
    return base::Fail(opreg::Fail(
        "not_found", "tsig_key",
        base::Sprintf("no TSIG key named %q on this node — store it first (kelvctl dns tsig set %s --secret-stdin)",
                      key, key)));
  return key;
}

base::Error save(DNSRole& role) {
  if (auto r = role.dns.Save(); !r) return r.error();
  return nullptr;
}

// Drops every entry of that host; false when there was none.
template <class Entry>
bool dropHost(std::vector<Entry>& list, const std::string& host) {
  size_t before = list.size();
  std::erase_if(list, [&](const Entry& e) { return base::ascii::EqualFold(e.Host, host); });
  return list.size() != before;
}

base::Error reconcileNode(opreg::Ctx& ctx, DNSRole& role) { return lifecycle::reconcile(ctx, role.node); }

}  // namespace

std::string DNSSecondaryList::Text() const {
  if (empty()) return "no secondaries — this zone data exists on one machine only";
  std::string s = base::Sprintf("%-30s %-30s %-12s %-16s %s\n", "HOST", "IPS", "TRANSPORT", "GUARD", "TSIG");
  for (const DNSSecondaryView& v : *this)
    s += base::Sprintf("%-30s %-30s %-12s %-16s %s\n", v.Host, Join(v.IPs, ","), v.Catalog ? "catalog" : "notify-only",
                       v.CheckDomain ? "check-domain" : "last-change-wins", v.TSIGKey.empty() ? "(address only)" : v.TSIGKey);
  s.pop_back();
  return s;
}

std::string DNSPrimaryList::Text() const {
  if (empty()) return "no primaries";
  std::string s = base::Sprintf("%-30s %-30s %-28s %s\n", "HOST", "IPS", "CATALOG", "TSIG");
  for (const DNSPrimaryView& v : *this)
    s += base::Sprintf("%-30s %-30s %-28s %s\n", v.Host, Join(v.IPs, ","), v.Catalog.empty() ? "(autoprimary only)" : v.Catalog,
                       v.TSIGKey.empty() ? "(unsigned)" : v.TSIGKey);
  s.pop_back();
  return s;
}

std::string DNSJoinCommand::Text() const {
  std::string first = Install.empty() ? "  <install kelvctl from your package source first>\n" : "  " + Install + "\n";
  return base::Sprintf("%s  %s\n\nOn a secondary that already serves other primaries, add this one instead:\n  %s", first,
                       Setup, Add);
}

base::Result<std::vector<std::string>> resolveOrSplit(std::string_view host, std::string_view ips) {
  std::vector<std::string> out = textfmt::splitList(ips);
  if (out.empty()) {
    auto found = lookupHost(std::string(host));
    if (!found)
      return base::Fail(opreg::Fail("unresolvable_host", "host",
                                    base::Sprintf("%s does not resolve — pass --ip: %v", host, found.error())));
    out = *found;
  }
  for (const std::string& ip : out)
    if (!isIP(ip)) return base::Fail(opreg::Fail("invalid_parameter", "ips", base::Sprintf("%q is not an IP address", ip)));
  return out;
}

DNSJoinCommand joinCommandFor(const state::NodeState& node, const state::DNSState& st) {
  std::string addrs = node.IPv4;
  if (!node.IPv6.empty()) addrs += "," + node.IPv6;
  DNSJoinCommand j;
  std::string installer(base::ascii::TrimSpace(node.Updates.Repo.Installer));
  if (!installer.empty()) j.Install = "curl -fsSL " + installer + " | bash";
  j.Setup = base::Sprintf("kelvctl setup --roles dns --dns-mode secondary --primary %s --primary-host %s --primary-catalog %s",
                          addrs, node.Hostname, st.Catalog);
  j.Add = base::Sprintf("kelvctl dns primary add %s --ip %s --catalog %s", node.Hostname, addrs, st.Catalog);
  return j;
}

base::Result<DNSSecondaryList> dnsSecondaryList(opreg::Ctx&, const DNSSecondaryListParams&) {
  auto role = requireDNSRole();
  if (!role) return base::Fail(role.error());
  DNSSecondaryList out;
  for (const state::DNSSecondary& s : role->dns.Secondaries) out.push_back(secondaryView(s));
  return out;
}

base::Result<DNSSecondaryView> dnsSecondaryAdd(opreg::Ctx& ctx, const DNSSecondaryAddParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto role = requireDNSRole();
  if (!role) return base::Fail(role.error());
  std::string host = normalise(p.Host);
  auto ips = resolveOrSplit(host, p.IP);
  if (!ips) return base::Fail(ips.error());
  auto key = checkedKey(p.TSIGKey);
  if (!key) return base::Fail(key.error());
  if (p.TSIGOnly && p.NoTSIGOnly)
    return base::Fail(opreg::Fail("invalid_parameter", "tsig_only", "--tsig-only and --no-tsig-only ask for opposite things"));
  if (p.TSIGOnly && key->empty())
    return base::Fail(opreg::Fail("invalid_parameter", "tsig_only",
                                  "--tsig-only without a key would lock this secondary out entirely; pass --tsig-key"));
  bool tsigOnly = p.TSIGOnly;
  if (!p.NoTSIGOnly)
    for (const state::DNSSecondary& s : role->dns.Secondaries)
      if (base::ascii::EqualFold(s.Host, host) && s.TSIGOnly) tsigOnly = true;
  if (tsigOnly && key->empty())
    return base::Fail(opreg::Fail(
        "invalid_parameter", "tsig_key",
        base::Sprintf("%s is registered as tsig-only and this call names no key, which would lock it out entirely — "
                      "pass --tsig-key, or --no-tsig-only to give it its addresses back",
                      host)));
  role->dns.AddSecondary(host, *ips, !p.NoCatalog, !p.NoCheck, *key, tsigOnly);
  if (base::Error err = save(*role)) return base::Fail(err);
  if (key->empty())
    ctx.Logf("secondary %s (%s) registered, authorised by address", host, Join(*ips, ", "));
  else
    ctx.Logf("secondary %s (%s) registered, authorised by TSIG key %s", host, Join(*ips, ", "), *key);
  if (base::Error err = reconcileNode(ctx, *role)) return base::Fail(err);
  if (p.NoCatalog)
    ctx.Logf("%s is registered as notify-only. Configure it to transfer zones from %s.", host, role->node.IPv4);
  else
    ctx.Logf("run this on the secondary to subscribe it:\n%s", joinCommandFor(role->node, role->dns).Text());
  return DNSSecondaryView{host, *ips, !p.NoCatalog, !p.NoCheck, *key, tsigOnly};
}

base::Result<DNSSecondaryView> dnsSecondaryRemove(opreg::Ctx& ctx, const DNSSecondaryRemoveParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto role = requireDNSRole();
  if (!role) return base::Fail(role.error());
  std::string host = normalise(p.Host);
  if (!dropHost(role->dns.Secondaries, host))
    return base::Fail(opreg::Fail("not_found", "host", base::Sprintf("%s is not a registered secondary", host)));
  if (base::Error err = save(*role)) return base::Fail(err);
  ctx.Logf("secondary %s removed — it keeps serving until its zones expire", host);
  if (base::Error err = reconcileNode(ctx, *role)) return base::Fail(err);
  return DNSSecondaryView{.Host = host};
}

base::Result<DNSJoinCommand> dnsSecondaryJoinCommand(opreg::Ctx&, const DNSJoinCommandParams&) {
  auto role = requireDNSRole();
  if (!role) return base::Fail(role.error());
  return joinCommandFor(role->node, role->dns);
}

base::Result<DNSPrimaryList> dnsPrimaryList(opreg::Ctx&, const DNSPrimaryListParams&) {
  auto role = requireDNSRole();
  if (!role) return base::Fail(role.error());
  DNSPrimaryList out;
  for (const state::DNSPrimary& s : role->dns.Primaries) out.push_back(primaryView(s));
  return out;
}

base::Result<DNSPrimaryView> dnsPrimaryAdd(opreg::Ctx& ctx, const DNSPrimaryAddParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto role = requireDNSRole();
  if (!role) return base::Fail(role.error());
  if (role->dns.Mode != "secondary")
    return base::Fail(opreg::Fail("not_a_secondary", "",
                                  "this node is a dns primary; register secondaries instead (kelvctl dns secondary add)"));
  std::string host = normalise(p.Host);
  auto ips = resolveOrSplit(host, p.IP);
  if (!ips) return base::Fail(ips.error());
  auto key = checkedKey(p.TSIGKey);
  if (!key) return base::Fail(key.error());
  std::string catalog = p.Catalog;
  if (catalog.ends_with('.')) catalog.pop_back();
  role->dns.AddPrimary(host, *ips, catalog, *key);
  if (base::Error err = save(*role)) return base::Fail(err);
  ctx.Logf("primary %s (%s) registered", host, Join(*ips, ", "));
  if (base::Error err = reconcileNode(ctx, *role)) return base::Fail(err);
  return DNSPrimaryView{host, *ips, catalog, *key};
}

base::Result<DNSPrimaryView> dnsPrimaryRemove(opreg::Ctx& ctx, const DNSPrimaryRemoveParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto role = requireDNSRole();
  if (!role) return base::Fail(role.error());
  std::string host = normalise(p.Host);
  if (!dropHost(role->dns.Primaries, host))
    return base::Fail(opreg::Fail("not_found", "host", base::Sprintf("%s is not a registered primary", host)));
  if (base::Error err = save(*role)) return base::Fail(err);
  ctx.Logf("primary %s removed (its zones stay until removed with dns zone remove)", host);
  if (base::Error err = reconcileNode(ctx, *role)) return base::Fail(err);
  return DNSPrimaryView{.Host = host};
}

std::string DNSSyncResult::Text() const {
  if (Updated > 0) return base::Sprintf("[kelvra] %s: %d rrsets updated", Zone, Updated);
  return base::Sprintf("[kelvra] %s is up to date", Zone);
}

ZoneSyncHooks& zoneSyncHooks() {
  static ZoneSyncHooks hooks;
  return hooks;
}

std::vector<RRSet> apexAuthorityRemoved(std::string_view zone, const std::vector<RRSet>& sets) {
  std::string apex = FQDN(zone);
  std::vector<RRSet> out;
  for (const RRSet& s : sets)
    if (!((s.Type == "SOA" || s.Type == "NS") && base::ascii::EqualFold(FQDN(s.Name), apex))) out.push_back(s);
  return out;
}

namespace {

base::Result<const ZoneSyncHooks*> syncHooks() {
  const ZoneSyncHooks& h = zoneSyncHooks();
  if (!h.surface || !h.backend || !h.templateFor) return base::Fail(base::Errorf("DNS zones are not available"));
  return &h;
}

}  // namespace

base::Result<DNSSyncResult> dnsSync(opreg::Ctx& ctx, const DNSSyncParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  std::string zone = normalise(p.Domain);
  auto hooks = syncHooks();
  if (!hooks) return base::Fail(hooks.error());
  auto surface = (*hooks)->surface();
  if (!surface) return base::Fail(surface.error());
  const state::DNSState& st = surface->dns;
  auto backend = (*hooks)->backend(ctx, zone);
  if (!backend) return base::Fail(backend.error());
  Provider& provider = **backend;
  bool local = provider.Name() == "powerdns";
  if (local && st.Mode != "primary")
    return base::Fail(opreg::Fail(
        "not_a_primary", "",
        base::Sprintf("this node is a dns secondary; its zones are transferred from %s and cannot be edited here",
                      Join(st.PrimaryIPs(), ", "))));
  auto templateOf = (*hooks)->templateFor(surface->node, st, zone);
  if (!templateOf) return base::Fail(templateOf.error());
  auto current = provider.GetZone(zone);
  if (!current) return base::Fail(current.error());

  DNSSyncResult out;
  out.Zone = zone;
  if (local) {
    auto client = pdnsAPI(st);
    if (!client) return base::Fail(client.error());
    ensureSOAEditAPI(ctx, *client, zone);
    if (auto raised = repairSerial(ctx, *client, st, zone); !raised)
      ctx.Warnf("[kelvra] warning: serial not repaired: %v", raised.error());
    else
      out.SerialRaised = *raised;
  }
  std::vector<RRSet> sets = (*templateOf)(current->Serial);
  if (provider.ManagesApex()) sets = apexAuthorityRemoved(zone, sets);
  std::vector<RRSet> write;
  for (RRSet& want : sets) {
    if (want.Type == "SOA") continue;
    const RRSet* have = current->Find(want.Name, want.Type);
    if (!have) {
      write.push_back(std::move(want));
    } else if (SameRecords(have->Records, want.Records)) {
      continue;
    } else if (p.Force) {
      want.Proxied = have->Proxied;
      write.push_back(std::move(want));
    } else {
      std::string name = unfqdn(want.Name);
      ctx.Logf("keeping %s %s (changed by hand; --force overwrites)", name, want.Type);
      out.Kept.push_back(name + " " + want.Type);
    }
  }
  if (write.empty()) return out;
  if (auto r = provider.Apply(zone, write); !r) return base::Fail(r.error());
  out.Updated = static_cast<int64_t>(write.size());
  if (provider.SupportsNotify())
    if (auto r = provider.Notify(zone); !r) return base::Fail(r.error());
  return out;
}

base::Result<DNSZoneView> dnsNotify(opreg::Ctx& ctx, const DNSNotifyParams& p) {
  std::string zone = normalise(p.Domain);
  auto hooks = syncHooks();
  if (!hooks) return base::Fail(hooks.error());
  auto backend = (*hooks)->backend(ctx, zone);
  if (!backend) return base::Fail(backend.error());
  Provider& provider = **backend;
  if (provider.SupportsNotify()) {
    if (auto r = provider.Notify(zone); !r) return base::Fail(r.error());
    ctx.Logf("NOTIFY sent for %s", zone);
  } else {
    ctx.Logf("%s serves %s from its own network; there is no NOTIFY to send", provider.Name(), zone);
  }
  return DNSZoneView{.Zone = zone, .Provider = provider.Name()};
}

void registerDNSReplication() {
  opreg::Register<DNSSecondaryListParams, DNSSecondaryList>(
      {.Name = "dns.secondary.list", .Summary = "List the secondaries this primary notifies", .Method = "GET",
       .Path = "/v1/dns/secondaries", .CLI = "dns secondary list"},
      dnsSecondaryList);
  opreg::Register<DNSSecondaryAddParams, DNSSecondaryView>(
      {.Name = "dns.secondary.add", .Summary = "Register a secondary nameserver", .Method = "POST",
       .Path = "/v1/dns/secondaries", .CLI = "dns secondary add", .Mutates = true, .AIHidden = true},
      dnsSecondaryAdd);
  opreg::Register<DNSSecondaryRemoveParams, DNSSecondaryView>(
      {.Name = "dns.secondary.remove", .Summary = "Remove a secondary nameserver", .Method = "DELETE",
       .Path = "/v1/dns/secondaries/{host}", .CLI = "dns secondary remove", .Mutates = true, .AIHidden = true},
      dnsSecondaryRemove);
  opreg::Register<DNSJoinCommandParams, DNSJoinCommand>(
      {.Name = "dns.secondary.join-command", .Summary = "Show the command that subscribes a new secondary",
       .Method = "GET", .Path = "/v1/dns/secondaries/join-command", .CLI = "dns secondary join-command"},
      dnsSecondaryJoinCommand);
  opreg::Register<DNSPrimaryListParams, DNSPrimaryList>(
      {.Name = "dns.primary.list", .Summary = "List the primaries this secondary serves", .Method = "GET",
       .Path = "/v1/dns/primaries", .CLI = "dns primary list"},
      dnsPrimaryList);
  opreg::Register<DNSPrimaryAddParams, DNSPrimaryView>(
      {.Name = "dns.primary.add", .Summary = "Register a primary to transfer zones from", .Method = "POST",
       .Path = "/v1/dns/primaries", .CLI = "dns primary add", .Mutates = true, .AIHidden = true},
      dnsPrimaryAdd);
  opreg::Register<DNSPrimaryRemoveParams, DNSPrimaryView>(
      {.Name = "dns.primary.remove", .Summary = "Remove a primary", .Method = "DELETE",
       .Path = "/v1/dns/primaries/{host}", .CLI = "dns primary remove", .Mutates = true, .AIHidden = true},
      dnsPrimaryRemove);
  opreg::Register<DNSSyncParams, DNSSyncResult>(
      {.Name = "dns.sync", .Summary = "Re-apply the zone template to a zone", .Method = "POST",
       .Path = "/v1/dns/zones/{domain}/sync", .CLI = "dns sync", .Mutates = true},
      dnsSync);
  opreg::Register<DNSNotifyParams, DNSZoneView>(
      {.Name = "dns.notify", .Summary = "Send a NOTIFY for a zone", .Method = "POST",
       .Path = "/v1/dns/zones/{domain}/notify", .CLI = "dns notify", .Mutates = true},
      dnsNotify);
}

}  // namespace kelvra::dns
