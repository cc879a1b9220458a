/*
 * Creates, fills and removes DNS zones for hosted domains through the provider that a zone name
 * resolves to, and writes into a parent zone when a site has none of its own. autoCreateZoneFor
 * and removeLocalZone mirror each other: both work on the site's own zone or on its records in the
 * parent. For a new zone the order is createZone, bindZone, then delegation, because delegation
 * needs the nameservers that createZone returns. Record changes are sent as whole sets, so code
 * that shares a set with other records reads the zone first and carries the rest over.
 */
#include "zone/zone_life.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "dns/query.hpp"
#include "opreg/failure.hpp"
#include "state/names.hpp"
#include "zone/accounts.hpp"
#include "zone/powerdns.hpp"
#include "zone/provider.hpp"
#include "zone/signing.hpp"
#include "zone/template.hpp"

namespace kelvra::zone {

namespace {

// A powerdns server that is not in "primary" mode must not be written to from here, so callers
// return early when this is true. Other providers pass whatever the mode is.
bool localOnSecondary(const dns::Provider& p, const state::DNSState& st) {
  return p.Name() == "powerdns" && st.Mode != "primary";
}

base::Result<state::DNSState> loadDNSFor(const state::NodeState& node) { return state::LoadDNS(node); }

// An unreadable account table becomes an empty one, so record building goes on without any
// account-level settings instead of failing.
account::AccountTable accountsOrNone() {
  auto a = accountsByName();
  return a ? std::move(*a) : account::AccountTable{};
}

// Decides by the wording of the error message, so it depends on the texts the client produces.
// removeLocalZone uses it to tell a missing zone from a server that could not answer.
bool apiNotFound(const base::Error& err) {
  std::string m = err.Message();
  return m.find("Could not find") != std::string::npos || m.find("404") != std::string::npos;
}

}  // namespace

// One holder from a different account is enough for true, even if the given account holds the name
// as well. A name with no holder gives false. Only the argument is normalised here; stored names
// are compared as they are.
bool zoneOfAnotherAccount(std::string_view zone, std::string_view account) {
  auto holders = state::ListNameHolders();
  // Unreadable records: the owner cannot be told, so nothing is written.
  if (!holders) return true;
  const std::string z = normZone(zone);
  for (const state::NameHolder& h : *holders)
    if (h.Name == z && h.Account != account) return true;
  return false;
}

// The most specific setting wins: the domain's own list, then its account's, then each owner up
// the chain, then the server-wide list. If the domain's account has no list but its Owner does,
// the owner's list is returned. kChainSteps bounds the walk, so accounts that own each other in a
// circle cannot loop forever. The result can be empty, which callers must handle.
std::vector<std::string> nameserverSet(const state::Domain& d, const account::AccountTable& accounts,
                                       const state::DNSState& st) {
  if (!d.Nameservers.empty()) return d.Nameservers;
  std::string name = d.Account;
  for (int seen = 0; seen < kChainSteps && !name.empty(); seen++) {
    auto it = accounts.find(name);
    if (it == accounts.end()) break;
    if (!it->second.Nameservers.empty()) return it->second.Nameservers;
    name = it->second.Owner;
  }
  return st.Nameservers;
}

// Returns the nameservers the zone should be delegated to, which need not be the configured ones.
// An empty configured set is accepted only from a provider that manages the apex itself.
base::Result<std::vector<std::string>> createZone(const opreg::Ctx& ctx, const state::NodeState& node,
                                                  const state::DNSState& st, dns::Provider& p,
                                                  const state::Domain& d, const account::AccountTable& accounts,
                                                  const std::vector<dns::RRSet>& extra, bool takeover, bool sign) {
  std::vector<std::string> ns = nameserverSet(d, accounts, st);
  if (ns.empty() && !p.ManagesApex())
    return base::Fail(opreg::Fail("no_nameservers", "",
                                  "no nameservers configured — run: kelvctl dns nameserver set ns1.example.com "
                                  "ns2.example.com"));
  uint32_t serial = initialSerial();
  bool local = p.Name() == "powerdns";
  // The conflict check and the serial adjustment apply only to the local server. A takeover skips
  // the check, since an existing zone is then expected, but the serial goes through takeoverSerial
  // either way.
  if (local) {
    if (!takeover)
      if (base::Error err = dns::checkZoneConflict(st, d.Name, ns)) return base::Fail(err);
    serial = dns::takeoverSerial(st, d.Name, serial);
  }
  std::vector<dns::RRSet> sets = zoneTemplate(node, accounts, st, d, ns, serial);
  if (!extra.empty()) sets = mergeRRsets(sets, extra);
  auto z = p.CreateZone({.Name = d.Name, .Account = d.Account, .RRsets = sets, .Sign = sign, .Takeover = takeover});
  if (!z) return base::Fail(z.error());
  ctx.Logf("zone %s created on %s (%d rrsets, serial %d, ns %s)", d.Name, p.Name(), static_cast<int64_t>(sets.size()),
           static_cast<int64_t>(serial), dns::Join(ns, " "));
  if (local && takeover) dns::warnTakeoverIncomplete(ctx, st, d.Name, ns);
  // A provider that manages the apex assigns its own nameservers, so those replace the configured
  // set for the caller's delegation step.
  if (p.ManagesApex() && !z->Nameservers.empty()) {
    ctx.Logf("%s serves %s from %s", p.Name(), d.Name, dns::Join(z->Nameservers, " "));
    return z->Nameservers;
  }
  return ns;
}

// Best effort: it returns nothing, so a failure here does not stop the caller. Failures before the
// existence check end it without a message from this function; later ones are logged, some with
// the command to finish by hand.
void autoCreateZoneFor(opreg::Ctx& ctx, const state::NodeState& node, state::Domain& site,
                       const account::AccountTable& accounts, bool save) {
  auto st = loadDNSFor(node);
  if (!st) return;
  auto b = providerForZone(ctx, site.Name);
  if (!b) return;
  dns::Provider& p = *b->provider;
  if (localOnSecondary(p, *st)) return;
  // A failed query is treated like an existing zone: nothing is created while the answer is
  // unknown.
  auto exists = p.ZoneExists(site.Name);
  if (!exists || *exists) return;
  // The site is marked even when save is false; in that case storing it is left to the caller.
  auto saveSite = [&] {
    site.DNS = "local";
    if (save)
      if (auto r = site.Save(); !r) ctx.Warnf("[kelvra] warning: %v", r.error());
  };

  // The parent is tried before a new zone is made, so a site below a zone already in use gets
  // records there and needs no delegation. A failed parent lookup counts as no parent and leads on
  // to createZone.
  if (auto parent = parentProviderFor(ctx, site.Name); parent && !parent->zone.empty()) {
    if (zoneOfAnotherAccount(parent->zone, site.Account)) {
      ctx.Warnf("[kelvra] DNS records of %s not added to %s: that zone belongs to another account", site.Name,
                parent->zone);
      return;
    }
    if (base::Error err = addSubdomainRecords(ctx, node, *st, *parent->provider, site, parent->zone)) {
      std::string rel = site.Name;
      // Gives the name relative to the parent for the suggested command: "blog.example.com" under
      // "example.com" loses the 12 characters of ".example.com" and leaves "blog".
      if (std::string suffix = "." + parent->zone; rel.ends_with(suffix)) rel.resize(rel.size() - suffix.size());
      ctx.Warnf("[kelvra] DNS records not added to %s: %v", parent->zone, err);
      ctx.Warnf("[kelvra] add them later with: kelvctl dns record add %s %s A %s", parent->zone, rel, node.IPv4);
      return;
    }
    saveSite();
    ctx.Logf("%s resolves from the %s zone — no delegation needed", site.Name, parent->zone);
    return;
  }

  auto ns = createZone(ctx, node, *st, p, site, accounts, {}, false, st->DNSSEC);
  if (!ns) {
    ctx.Warnf("[kelvra] DNS zone not created: %v", ns.error());
    ctx.Warnf("[kelvra] create it later with: kelvctl dns zone add %s --from-domain", site.Name);
    return;
  }
  saveSite();
  bindZone(ctx, p, b->binding ? &*b->binding : nullptr, site.Name, site.Account, "");
  std::vector<std::string> ds;
  // The DS data is fetched before delegating because publishDelegation and registrarStep both take
  // it. If it cannot be read, ds stays empty and delegation goes ahead without it.
  if (st->DNSSEC) {
    if (auto sec = p.DNSSEC(site.Name)) {
      ds = sec->DS;
      ctx.Logf("%s", dsText(site.Name, ds));
    } else {
      ctx.Warnf("[kelvra] warning: %v", sec.error());
    }
  }
  // Three outcomes: an error is warned about, false means the delegation was not published here
  // and the registrar step follows, and true needs nothing more.
  auto del = publishDelegation(ctx, site.Name, *ns, ds);
  if (!del)
    ctx.Warnf("[kelvra] warning: %s was created but not delegated: %v", site.Name, del.error());
  else if (!*del)
    registrarStep(ctx, site.Name, *ns, ds);
}

// Falls back to "default" when the DNS settings or the accounts cannot be read. A missing binding
// or domain is not a failure: it is passed on as null and the remaining sources decide.
std::string resolvedCredential(std::string_view zone) {
  std::string name = normZone(zone);
  auto s = dnsSurface();
  if (!s) return "default";
  auto accounts = accountsByName();
  if (!accounts) return "default";
  auto binding = state::LoadDNSZone(name);
  auto domain = state::LoadDomain(name);
  return resolveProvider(binding ? &*binding : nullptr, domain ? &*domain : nullptr, *accounts, s->dns).credential;
}

void bindZone(const opreg::Ctx& ctx, dns::Provider& p, const state::DNSZone* existing, std::string_view zone,
              std::string_view account, std::string_view credential) {
  state::DNSZone b;
  // Starting from a copy keeps the fields not set below, such as CreatedAt, when a zone is bound
  // again.
  if (existing)
    b = *existing;
  else
    b = {.Zone = std::string(zone), .CreatedAt = nowStamp()};
  b.Provider = p.Name();
  // Order of choice: none for powerdns, then the credential passed in, then the one already
  // stored, and only then a resolved one. An empty argument therefore never erases a stored
  // credential.
  if (b.Provider == "powerdns")
    b.Credential.clear();
  else if (!credential.empty())
    b.Credential = credential;
  else if (b.Credential.empty())
    b.Credential = resolvedCredential(zone);
  if (!account.empty()) b.Account = account;
  if (auto r = b.Save(); !r) {
    ctx.Warnf("[kelvra] warning: provider binding for %s not saved: %v", zone, r.error());
    return;
  }
  // Reached only once the binding has been saved.
  rememberZoneID(&p, &b);
}

void removeLocalZone(opreg::Ctx& ctx, const state::NodeState& node, const std::string& name) {
  auto st = loadDNSFor(node);
  if (!st) return;
  auto b = providerForZone(ctx, name);
  if (!b) return;
  dns::Provider& p = *b->provider;
  if (localOnSecondary(p, *st)) return;
  auto exists = p.ZoneExists(name);
  if (!exists) return;
  if (*exists) {
    // The stored binding and the delegation are dropped only after the provider has deleted the
    // zone. If deletion fails, both stay in place and still describe a zone that exists.
    if (auto r = p.DeleteZone(name); !r) {
      ctx.Warnf("[kelvra] warning: DNS zone not removed: %v", r.error());
      return;
    }
    (void)state::RemoveDNSZone(normZone(name));
    ctx.Logf("DNS zone %s removed", name);
    if (auto w = withdrawDelegation(ctx, name); !w) ctx.Warnf("[kelvra] warning: delegation not withdrawn: %v", w.error());
    return;
  }
  // The local server answers "no" also when it cannot be asked: tell the two
  // apart, so a zone that is still served is not passed over in silence.
  if (auto* local = dynamic_cast<powerdnsProvider*>(&p))
    if (auto z = local->client().getZone(name); !z && !apiNotFound(z.error())) {
      ctx.Warnf("[kelvra] warning: DNS zone not removed: %v", z.error());
      return;
    }
  // The name has no zone of its own, so its records can only be in a parent zone.
  auto parent = parentProviderFor(ctx, name);
  if (!parent || parent->zone.empty()) return;
  if (base::Error err = removeSubdomainRecords(ctx, *parent->provider, name, parent->zone))
    ctx.Warnf("[kelvra] warning: DNS records not removed from %s: %v", parent->zone, err);
}

std::string holdingZoneFor(const opreg::Ctx*, const state::NodeState& node, const state::DNSState& st,
                           std::string_view name) {
  // The API client is built only on a node with the "dns" role. Without the role, or if building
  // it fails, zoneHolding gets null and has to work without the local server.
  std::optional<dns::pdnsClient> c;
  if (std::find(node.Roles.begin(), node.Roles.end(), "dns") != node.Roles.end())
    if (auto made = dns::pdnsAPI(st)) c = std::move(*made);
  return zoneHolding(c ? &*c : nullptr, name);
}

// Three cases: local mail with a filter writes only the matching sets, local mail without one
// writes the full set, and non-local mail removes the records. Having no zone to write to, or one
// held by another account, returns success without a write.
base::Error applyMailZoneRecords(const opreg::Ctx& ctx, const state::NodeState& node, const state::Domain& d,
                                 const RRSetFilter& filter) {
  auto st = loadDNSFor(node);
  if (!st) return st.error();
  std::string zone = holdingZoneFor(&ctx, node, *st, d.Name);
  if (zone.empty()) return nullptr;
  if (zoneOfAnotherAccount(zone, d.Account)) {
    ctx.Warnf("[kelvra] mail records of %s not written to %s: that zone belongs to another account", d.Name, zone);
    return nullptr;
  }
  auto b = providerForZone(ctx, zone);
  if (!b) return b.error();
  dns::Provider& p = *b->provider;
  if (localOnSecondary(p, *st)) return nullptr;
  rememberZoneID(&p, b->binding ? &*b->binding : nullptr);
  auto current = p.GetZone(zone);
  if (!current) return current.error();
  // A filter selects among records to write, so it has no meaning when mail is not local;
  // returning here also keeps a filtered call from reaching the removal branch.
  if (filter && d.Mail != "local") return nullptr;

  std::string apex = dns::FQDN(d.Name);
  std::vector<dns::RRSet> changes;
  if (d.Mail == "local" && filter) {
    for (dns::RRSet& s : mailRRsets(node, accountsOrNone(), *st, d))
      if (filter(s)) changes.push_back(std::move(s));
  } else if (d.Mail != "local") {
    changes = mailRRsetNames(d);
    // The apex TXT set can also hold strings unrelated to mail. With one SPF string and one
    // verification string, the set is rewritten with the verification string alone; with only SPF
    // in it, the whole set is deleted.
    if (const dns::RRSet* txt = current->Find(d.Name, "TXT");
        txt && std::any_of(txt->Records.begin(), txt->Records.end(),
                           [](const dns::Record& r) { return isSPF(r.Content); })) {
      dns::RRSet keep{.Name = apex, .Type = "TXT", .TTL = txt->TTL};
      for (const dns::Record& r : txt->Records)
        if (!isSPF(r.Content)) keep.Records.push_back(r);
      if (keep.Records.empty()) keep.ChangeType = "DELETE";
      changes.push_back(std::move(keep));
    }
    // Deletions of sets the zone does not hold are dropped, so repeating a removal can end with
    // nothing to send.
    std::erase_if(changes, [&](const dns::RRSet& s) { return s.Deleted() && !current->Find(s.Name, s.Type); });
  } else {
    // The deletions go first: the server refuses the mail host's A beside a
    // CNAME that is still there when the A comes earlier in the request.
    changes = mailHostDeletes(*current, d);
    for (dns::RRSet& s : mailRRsets(node, accountsOrNone(), *st, d)) {
      // Writing the apex TXT replaces the whole set, so the new SPF string is merged with the
      // strings already there.
      if (s.Type == "TXT" && base::ascii::EqualFold(s.Name, apex) && !s.Records.empty())
        s.Records = mergeAPEXTXT(current->Find(d.Name, "TXT"), s.Records.front().Content);
      changes.push_back(std::move(s));
    }
  }
  if (changes.empty()) return nullptr;
  // Zero means no TTL was chosen, and the zone default fills it in. Deletions are left as they
  // are.
  for (dns::RRSet& s : changes)
    if (s.TTL == 0 && !s.Deleted()) s.TTL = zoneTTL(*st);
  // Secondaries are notified only after the change is in. A failed notify is returned as an error
  // although the records are already written.
  if (auto r = p.Apply(zone, changes); !r) return r.error();
  if (p.SupportsNotify())
    if (auto r = p.Notify(zone); !r) return r.error();
  return nullptr;
}

// Compares content without regard to order or letter case, but duplicates count: {a, a, b} and {a,
// b, b} have equal sizes and still differ.
bool sameRecords(const std::vector<dns::Record>& a, const std::vector<dns::Record>& b) {
  if (a.size() != b.size()) return false;
  std::vector<std::string> x, y;
  for (const dns::Record& r : a) x.push_back(base::ascii::ToLower(r.Content));
  for (const dns::Record& r : b) y.push_back(base::ascii::ToLower(r.Content));
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

base::Error applyZoneStructure(const dns::pdnsClient& client, const state::NodeState&, const state::DNSState& st,
                               const state::Domain& d, const account::AccountTable& accounts) {
  // An empty set means nothing is configured, and the zone's present NS records are left alone.
  std::vector<std::string> ns = nameserverSet(d, accounts, st);
  if (ns.empty()) return nullptr;
  auto z = client.getZone(d.Name);
  if (!z) return z.error();
  std::string apex = dns::FQDN(d.Name);
  std::vector<dns::Record> want;
  for (const std::string& n : ns) want.push_back({dns::FQDN(n), false});
  std::vector<dns::RRSet> changes;
  const dns::RRSet* cur = z->findRRset(d.Name, "NS");
  if (!cur || !sameRecords(cur->Records, want))
    changes.push_back({.Name = apex, .Type = "NS", .TTL = zoneTTL(st), .Records = want});
  // An SOA has seven fields, the first being the primary nameserver. Only that field is replaced,
  // by the first entry of the set; the others, the serial included, and the TTL are sent back as
  // read. An SOA with another shape is not touched.
  if (const dns::RRSet* soa = z->findRRset(d.Name, "SOA"); soa && soa->Records.size() == 1) {
    std::vector<std::string> f = dns::Fields(soa->Records[0].Content);
    if (f.size() == 7 && f[0] != dns::FQDN(ns.front())) {
      f[0] = dns::FQDN(ns.front());
      changes.push_back({.Name = apex, .Type = "SOA", .TTL = soa->TTL, .Records = {{dns::Join(f, " "), false}}});
    }
  }
  if (changes.empty()) return nullptr;
  if (auto r = client.patchRRsets(d.Name, changes); !r) return r.error();
  return nullptr;
}

// ---- subdomain sites -----------------------------------------------------------------

std::vector<dns::RRSet> subdomainRRsets(const state::NodeState& node, const account::AccountTable& accounts,
                                        const state::DNSState& st, const state::Domain& d) {
  std::vector<dns::RRSet> out;
  int64_t ttl = zoneTTL(st);
  std::string apex = dns::FQDN(d.Name);
  // An address family without an address yields no set. With only an IPv4 address the loop adds
  // two A sets, one for the name and one for its www form, and no AAAA.
  std::string v4 = effectiveIP(node, accounts, d, false), v6 = effectiveIP(node, accounts, d, true);
  for (const std::string& name : {apex, "www." + apex}) {
    if (!v4.empty()) out.push_back({.Name = name, .Type = "A", .TTL = ttl, .Records = {{v4, false}}});
    if (!v6.empty()) out.push_back({.Name = name, .Type = "AAAA", .TTL = ttl, .Records = {{v6, false}}});
  }
  for (dns::RRSet& s : mailRRsets(node, accounts, st, d)) out.push_back(std::move(s));
  return out;
}

base::Error addSubdomainRecords(const opreg::Ctx& ctx, const state::NodeState& node, const state::DNSState& st,
                                dns::Provider& p, const state::Domain& d, std::string_view parent) {
  std::vector<dns::RRSet> sets = subdomainRRsets(node, accountsOrNone(), st, d);
  if (sets.empty()) return nullptr;
  // The sets carry full names, so they can go into the parent zone unchanged.
  if (auto r = p.Apply(parent, sets); !r) return r.error();
  ctx.Logf("DNS: %s added to the %s zone (%d rrsets)", d.Name, parent, static_cast<int64_t>(sets.size()));
  if (p.SupportsNotify())
    if (auto r = p.Notify(parent); !r) return r.error();
  return nullptr;
}

base::Error removeSubdomainRecords(const opreg::Ctx& ctx, dns::Provider& p, std::string_view site,
                                   std::string_view parent) {
  auto z = p.GetZone(parent);
  if (!z) return z.error();
  std::string s = dns::FQDN(site);
  // Covers site and mail names alike. A record kind newly written for subdomains must be added
  // here too, or it stays in the parent after the site is gone. Matching is by name and type, so a
  // set goes as a whole, whoever added its records.
  const std::pair<std::string, const char*> rows[] = {
      {s, "A"},
      {s, "AAAA"},
      {"www." + s, "A"},
      {"www." + s, "AAAA"},
      {s, "MX"},
      {s, "TXT"},
      {"_dmarc." + s, "TXT"},
      {"mail." + s, "CNAME"},
      {"kelvra._domainkey." + s, "TXT"},
      {"mail." + s, "A"},
      {"mail." + s, "AAAA"},
      {"webmail." + s, "CNAME"},
      {"_smtp._tls." + s, "TXT"},
      {"_mta-sts." + s, "TXT"},
      {"mta-sts." + s, "A"},
      {"mta-sts." + s, "AAAA"},
  };
  std::vector<dns::RRSet> dels;
  // The names end in a dot, which is cut off for the lookup but kept in the deletion. Only sets
  // found in the zone are deleted, and if there are none, no request is sent.
  for (const auto& [name, type] : rows)
    if (z->Find(name.substr(0, name.size() - 1), type))
      dels.push_back({.Name = name, .Type = type, .ChangeType = "DELETE"});
  if (dels.empty()) return nullptr;
  if (auto r = p.Apply(parent, dels); !r) return r.error();
  ctx.Logf("DNS: %s removed from the %s zone", site, parent);
  if (p.SupportsNotify())
    if (auto r = p.Notify(parent); !r) return r.error();
  return nullptr;
}

}  // namespace kelvra::zone
