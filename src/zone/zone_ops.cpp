/*
 * Lists, shows, exports, compares, adds and removes DNS zones, and registers these operations for
 * the API and the command line. Apart from the list, each operation normalises the zone name, lets
 * providerForZone find the backend, and then works through the dns::Provider interface, so local
 * PowerDNS zones and hosted ones share one path. Adding and removing need root and are refused for
 * the local PowerDNS of a secondary. The two keep three things in step: the zone on its backend,
 * the binding that says where it lives, and the "local" mark in the record of a website of that
 * name. The Text methods turn the results into terminal output.
 */
#include "zone/zone_ops.hpp"

#include <algorithm>
#include <set>

#include "base/fmt.hpp"
#include "dns/api.hpp"
#include "dns/model.hpp"
#include "dns/query.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/names.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"
#include "zone/accounts.hpp"
#include "zone/provider.hpp"
#include "zone/signing.hpp"
#include "zone/zone_import.hpp"
#include "zone/zone_life.hpp"

namespace kelvra::zone {

namespace {

// Strips every newline at the end, not just one, as an exported body may end in several. An empty
// string is left as it is.
void trimNewlines(std::string& s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
}

// Only the local server is barred: a zone at a hosted provider can still be edited from a
// secondary. Any mode other than "primary" counts as secondary, an empty one included.
bool localOnSecondary(std::string_view provider, const state::DNSState& st) {
  return provider == "powerdns" && st.Mode != "primary";
}

// The provider of a reading operation, its zone id kept when it changed.
base::Result<ZoneBackend> readBackend(const opreg::Ctx& ctx, std::string_view zone) {
  auto b = providerForZone(ctx, zone);
  if (!b) return base::Fail(b.error());
  // Gets a pointer to the binding inside b, or null when the zone has none.
  rememberZoneIDRead(b->provider.get(), b->binding ? &*b->binding : nullptr);
  return b;
}

// Appended to a diff only when the other side was scanned, not transferred. It opens with a
// newline to stand apart from the text before it.
const char* kScanNote =
    "\nThis comparison is based on a scan, not a zone transfer: a record with an\n"
    "unusual name exists at the old provider without showing up here. Ask them for\n"
    "a zone export or AXFR access if this zone matters (kelvctl dns zone add\n"
    "--import-file), and keep the old zone in place for a few days after switching.";

// Empties the website record's "local" DNS; a record that does not load, or
// names anything else, is left alone.
base::Error clearDomainDNS(std::string_view zone) {
  auto d = state::LoadDomain(zone);
  // Most callers' zones need no website, so a failed load is not an error. A null error means
  // success here, and only a failed save is reported.
  if (!d || d->DNS != "local") return nullptr;
  d->DNS.clear();
  if (auto r = d->Save(); !r) return r.error();
  return nullptr;
}

}  // namespace

// Only builds the error; callers test localOnSecondary first. It names the primaries' addresses,
// which is where the edit has to be made.
base::Error notAPrimary(const state::DNSState& st) {
  return opreg::Fail("not_a_primary", "",
                     base::Sprintf("this node is a dns secondary; its zones are transferred from %s and cannot be "
                                   "edited here",
                                   textfmt::Join(st.PrimaryIPs(), ", ")));
}

// ---- reading ------------------------------------------------------------------------

base::Result<DNSZoneList> dnsZoneList(opreg::Ctx&, const DNSZoneListParams&) {
  // Joins two sources: local zones as the PowerDNS API reports them now, and hosted ones from the
  // stored bindings. No hosted provider is contacted, so one that cannot be reached does not hold
  // up the list.
  auto s = dnsSurface();
  if (!s) return base::Fail(s.error());
  DNSZoneList out;
  std::set<std::string> local;
  if (s->node.HasRole("dns")) {
    auto c = dns::pdnsAPI(s->dns);
    if (!c) return base::Fail(c.error());
    auto zones = c->listZones();
    if (!zones) return base::Fail(zones.error());
    for (const dns::pdnsZone& z : *zones) {
      out.push_back({dns::DropDot(z.Name), "powerdns", z.Kind, z.Serial, z.DNSSEC, z.Account});
      // Kept in normalised form, like the lookup below, so that a difference in spelling does not
      // list a zone twice.
      local.insert(normZone(z.Name));
    }
  }
  auto bindings = state::ListDNSZones();
  if (!bindings) return base::Fail(bindings.error());
  // A binding to the local server adds no row, as the server's own answer above already covers
  // those zones. A hosted binding is skipped as well when the local server holds a zone of the
  // same name.
  for (const state::DNSZone& b : *bindings) {
    // An empty provider is the local server too.
    if (b.Provider.empty() || b.Provider == "powerdns" || local.contains(normZone(b.Zone))) continue;
    // Serial 0 and DNSSEC false mean "not asked" for a hosted zone; the text form prints both as
    // "-".
    out.push_back({b.Zone, b.Provider, "hosted", 0, false, b.Account});
  }
  // The hosted rows were appended after the local ones, so the order by name has to be made once
  // both are in.
  std::stable_sort(out.begin(), out.end(), [](const DNSZoneView& a, const DNSZoneView& b) { return a.Zone < b.Zone; });
  return out;
}

base::Result<DNSZoneDetail> dnsZoneShow(opreg::Ctx& ctx, const DNSZoneShowParams& p) {
  std::string zone = normZone(p.Domain);
  auto b = readBackend(ctx, zone);
  if (!b) return base::Fail(b.error());
  // The contents come from the backend on each call; the binding only decides which backend is
  // asked.
  auto z = b->provider->GetZone(zone);
  if (!z) return base::Fail(z.error());
  DNSZoneDetail out{.Zone = z->Name, .Provider = b->provider->Name(), .Kind = z->Kind, .Serial = z->Serial,
                    .DNSSEC = z->DNSSEC, .Catalog = z->Catalog, .Nameservers = z->Nameservers};
  out.Records = recordViews(z->RRsets);
  return out;
}

base::Result<DNSZoneExport> dnsZoneExport(opreg::Ctx& ctx, const DNSZoneExportParams& p) {
  std::string zone = normZone(p.Domain);
  auto b = readBackend(ctx, zone);
  if (!b) return base::Fail(b.error());
  // The body is whatever the backend exports, not a text built from the records here.
  auto body = b->provider->Export(zone);
  if (!body) return base::Fail(body.error());
  return DNSZoneExport{zone, std::move(*body)};
}

base::Result<DNSZoneDiffResult> dnsZoneDiff(opreg::Ctx& ctx, const DNSZoneDiffParams& p) {
  std::string zone = normZone(p.Domain);
  auto s = dnsSurface();
  if (!s) return base::Fail(s.error());
  auto b = readBackend(ctx, zone);
  if (!b) return base::Fail(b.error());
  std::string server = p.Server;
  // A server named by the caller is used as given. Otherwise the first address of the zone's
  // authoritative servers is taken and logged, so the reader knows what the result refers to.
  if (server.empty()) {
    auto ns = dns::authoritativeServers(zone);
    if (!ns) return base::Fail(ns.error());
    // Names can be found without any of them having an address. This check also keeps the front()
    // below off an empty list.
    if (ns->addresses.empty())
      return base::Fail(
          opreg::Fail("no_nameservers", "domain", base::Sprintf("could not resolve the nameservers of %s", zone)));
    server = ns->addresses.front();
    ctx.Logf("comparing against %s (%s)", ns->names.front(), server);
  }
  // The known names matter when the server is scanned, since a scan finds only the names it asks
  // for.
  auto diff = zoneDiff(*b->provider, zone, server, knownNames(s->node, s->dns));
  if (!diff) return base::Fail(diff.error());
  // Complete is true only after a transfer. It decides whether the text form adds the warning
  // about scans.
  DNSZoneDiffResult out{.Zone = zone, .ComparedTo = server, .Complete = diff->Transferred};
  // The entries are moved from, so diff->Entries must not be read after this loop.
  for (diffEntry& e : diff->Entries)
    out.Diffs.push_back({dns::DropDot(e.Name), std::move(e.Type), std::move(e.Ours), std::move(e.Theirs)});
  return out;
}

// ---- add and remove -------------------------------------------------------------------

base::Result<DNSZoneCreated> dnsZoneAdd(opreg::Ctx& ctx, const DNSZoneAddParams& p) {
  // The checks and the import all come before createZone, so a refusal or a failed import leaves
  // no half-made zone on the backend.
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  std::string zone = normZone(p.Domain);
  auto s = dnsSurface();
  if (!s) return base::Fail(s.error());
  // An empty provider passes: the choice is then left to providerForZone.
  if (!p.Provider.empty() && p.Provider != "powerdns" && p.Provider != "cloudflare")
    return base::Fail(opreg::Fail("invalid_parameter", "provider",
                                  base::Sprintf("unknown DNS provider %q (one of: %s)", p.Provider,
                                                "powerdns, cloudflare")));
  auto b = providerForZone(ctx, zone, p.Provider, p.Credential);
  if (!b) return base::Fail(b.error());
  dns::Provider& prov = *b->provider;
  // Points into b, which has to outlive the bindZone call below. Null means that the zone is not
  // bound here yet.
  const state::DNSZone* binding = b->binding ? &*b->binding : nullptr;
  // Can only be decided once the backend is known, because the same node may add a hosted zone.
  if (localOnSecondary(prov.Name(), s->dns)) return base::Fail(notAPrimary(s->dns));
  auto exists = prov.ZoneExists(zone);
  if (!exists) return base::Fail(exists.error());
  // An existing local zone is refused, bound or not. An existing hosted zone is refused only if it
  // is already bound; unbound, it goes on and is adopted. For example, a zone made by hand at
  // Cloudflare passes both checks, and a second add of it fails on the binding.
  if (*exists && prov.Name() == "powerdns")
    return base::Fail(opreg::Fail("zone_exists", "domain",
                                  base::Sprintf("zone %s already exists here (kelvctl dns zone show %s)", zone, zone)));
  if (*exists && binding)
    return base::Fail(opreg::Fail(
        "zone_exists", "domain",
        base::Sprintf("zone %s is already managed here on %s (kelvctl dns zone show %s)", zone, binding->Provider,
                      zone)));
  auto accounts = accountsByName();
  if (!accounts) return base::Fail(accounts.error());

  state::Domain d;
  // Remembers whether d is a stored website or a bare domain made up for this call. Only a stored
  // one is saved later, so adding a zone never creates a website record.
  bool loaded = false;
  if (auto got = state::LoadDomain(zone)) {
    d = std::move(*got);
    loaded = true;
  } else if (p.FromDomain) {
    // With --from-domain the website record must load. Without the flag a failed load just means
    // going on with the bare name.
    return base::Fail(base::Errorf("--from-domain: %w", got.error()));
  } else {
    d.Name = zone;
  }
  // The domain's own set comes first in nameserverSet, so this overrides the sets of the account
  // and the node. If the domain is a stored website, the save below makes the set permanent.
  if (!p.NS.empty()) d.Nameservers = textfmt::splitList(p.NS);
  // The zone's owner: the named account, else that of the domain of the
  // same name; with neither it is the administrator's own. Either way it
  // takes no name another account holds, as a website would not.
  if (!p.Account.empty()) {
    // The account must exist, and it cannot take over a website's name: with shop.test stored
    // under u1, naming u2 ends in account_mismatch. Only a bare domain takes its owner from here.
    auto owner = state::LoadAccount(p.Account);
    if (!owner) return base::Fail(owner.error());
    if (loaded && d.Account != p.Account)
      return base::Fail(opreg::Fail("account_mismatch", "account",
                                    base::Sprintf("%s is a domain of %s, not of %s", zone, d.Account, p.Account)));
    d.Account = p.Account;
  }
  if (base::Error err = state::RefuseForeignName(ctx, "domain", zone, d.Account, p.AllowForeignParent))
    return base::Fail(err);

  // The first source given wins, in the order transfer, file, scan; a file named next to a
  // transfer is not read. The records of an existing hosted zone are read only when no source is
  // given.
  std::vector<dns::RRSet> imported;
  if (!p.ImportAXFR.empty()) {
    auto sets = importViaAXFR(p.ImportAXFR, zone);
    if (!sets) return base::Fail(sets.error());
    imported = std::move(*sets);
  } else if (!p.ImportFile.empty()) {
    auto sets = importFromFile(p.ImportFile, zone);
    if (!sets) return base::Fail(sets.error());
    imported = std::move(*sets);
  } else if (p.ImportScan) {
    auto ns = dns::authoritativeServers(zone);
    if (!ns) return base::Fail(ns.error());
    auto sets = importViaScan(ns->addresses, zone, knownNames(s->node, s->dns));
    if (!sets) return base::Fail(sets.error());
    imported = std::move(*sets);
  } else if (*exists) {
    auto z = prov.GetZone(zone);
    if (!z) return base::Fail(z.error());
    imported = std::move(z->RRsets);
    ctx.Logf("adopting the existing %s zone at %s (%d rrsets)", zone, prov.Name(),
             static_cast<int64_t>(imported.size()));
  }

  // The opt-out beats both the node's default and the request to sign: with DNSSEC on for the node
  // and NoDNSSEC set, the result is false.
  bool sign = (s->dns.DNSSEC || p.DNSSEC) && !p.NoDNSSEC;
  // Merges the imported sets over the template and returns the nameservers the zone is served
  // from, which the delegation below publishes.
  auto ns = createZone(ctx, s->node, s->dns, prov, d, *accounts, imported, p.Takeover, sign);
  if (!ns) return base::Fail(ns.error());
  if (loaded) {
    d.DNS = "local";
    if (auto r = d.Save(); !r) return base::Fail(r.error());
  }
  // Gets the old binding so that its creation time, and its credential when none is given, can
  // carry over. It returns nothing, since a failed save is only a warning.
  bindZone(ctx, prov, binding, zone, d.Account, p.Credential);

  DNSZoneCreated out{.Zone = zone, .Provider = prov.Name(), .Nameservers = *ns, .Signed = sign,
                     .Imported = static_cast<int64_t>(imported.size())};
  if (sign) {
    // The zone already stands, so a failed read is only a warning. DS then stays empty, the
    // delegation is published without it, and the text form prints nothing.
    if (auto st = prov.DNSSEC(zone)) {
      out.DS = st->DS;
      out.KeyManager = st->KeyManager;
    } else {
      ctx.Warnf("[kelvra] warning: %v", st.error());
    }
  } else {
    ctx.Logf("%s is not signed — enable it per domain once the registrar can take a DS: kelvctl dns dnssec enable %s",
             zone, zone);
  }
  // Runs after the DS records are read, since they go out along with the nameservers. There are
  // three outcomes: an error is a warning because the zone itself is in place, a value names the
  // parent zone that was changed, and an empty value leaves the step to the registrar.
  auto del = publishDelegation(ctx, zone, out.Nameservers, out.DS);
  if (!del) {
    ctx.Warnf("[kelvra] warning: %s was created but not delegated: %v", zone, del.error());
    ctx.Warnf("[kelvra] until it is, only its nameservers answer for it");
  } else if (*del) {
    out.DelegatedFrom = (*del)->Parent;
  } else {
    registrarStep(ctx, zone, out.Nameservers, out.DS);
  }
  if (!imported.empty() && prov.Name() == "powerdns")
    ctx.Logf("verify before switching the delegation: kelvctl dns zone diff %s", zone);
  return out;
}

base::Result<DNSZoneView> dnsZoneRemove(opreg::Ctx& ctx, const DNSZoneRemoveParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  std::string zone = normZone(p.Domain);
  auto s = dnsSurface();
  if (!s) return base::Fail(s.error());
  auto b = providerForZone(ctx, zone);
  // Without a usable backend the zone can still be let go here: the binding and the website's mark
  // are cleared, while the zone and its delegation stay as they are. The returned view names no
  // provider.
  if (!b) {
    ctx.Warnf("[kelvra] warning: %s: %v", zone, b.error());
    ctx.Logf("detaching %s here; nothing was deleted at the provider", zone);
    if (auto r = state::RemoveDNSZone(zone); !r) return base::Fail(r.error());
    if (base::Error err = clearDomainDNS(zone)) return base::Fail(err);
    return DNSZoneView{.Zone = zone};
  }
  dns::Provider& prov = *b->provider;
  std::string name = prov.Name();
  if (localOnSecondary(name, s->dns)) return base::Fail(notAPrimary(s->dns));
  rememberZoneID(&prov, b->binding ? &*b->binding : nullptr);
  // Comes before the deletion, so that the parent does not go on sending resolvers to servers that
  // no longer hold the zone. A failure does not stop the removal.
  if (auto w = withdrawDelegation(ctx, zone); !w) ctx.Warnf("[kelvra] warning: delegation not withdrawn: %v", w.error());
  // A local zone is always deleted. A hosted one stays with its provider unless the purge is asked
  // for, and then only the link to this node goes.
  if (name == "powerdns" || p.Purge) {
    // Returning here keeps the binding, so the removal can be run again against the same backend.
    if (auto r = prov.DeleteZone(zone); !r) return base::Fail(r.error());
    if (name == "powerdns")
      ctx.Logf("zone %s removed — secondaries drop it with the catalog", zone);
    else
      ctx.Logf("zone %s deleted at %s", zone, name);
  } else {
    ctx.Logf("zone %s detached from this node — it stays in the %s account", zone, name);
    ctx.Logf("delete it there as well with: kelvctl dns zone remove %s --purge", zone);
  }
  if (auto r = state::RemoveDNSZone(zone); !r) return base::Fail(r.error());
  if (base::Error err = clearDomainDNS(zone)) return base::Fail(err);
  return DNSZoneView{.Zone = zone, .Provider = name};
}

// ---- text forms -----------------------------------------------------------------------

std::string DNSZoneList::Text() const {
  if (empty()) return "no zones";
  // Header and rows share this format, which keeps the columns in line; a change of width here
  // moves both. The account comes last and unpadded, so a long name shifts nothing.
  const char* row = "%-36s %-11s %-10s %-12s %-8s %s\n";
  std::string s = base::Sprintf(row, "ZONE", "PROVIDER", "KIND", "SERIAL", "DNSSEC", "ACCOUNT");
  for (const DNSZoneView& z : *this)
    s += base::Sprintf(row, z.Zone, z.Provider, z.Kind, z.Serial > 0 ? base::Sprintf("%d", z.Serial) : "-",
                       z.DNSSEC ? "signed" : "-", z.Account);
  trimNewlines(s);
  return s;
}

std::string DNSZoneDetail::Text() const {
  return base::Sprintf("zone     %s\nprovider %s\nkind     %s\nserial   %d\ndnssec   %v\ncatalog  %s\nns       %s\n\n%s",
                       Zone, Provider, Kind, Serial, DNSSEC, Catalog.empty() ? "-" : Catalog,
                       textfmt::joinOr(Nameservers, "-"), Records.Text());
}

std::string DNSZoneExport::Text() const {
  // Works on a copy: the method is const, and Body keeps its final newlines for other readers of
  // the result.
  std::string s = Body;
  trimNewlines(s);
  return s;
}

std::string DNSZoneDiffResult::Text() const {
  const char* note = Complete ? "" : kScanNote;
  // An empty list after a scan is weaker than after a transfer, which is why the note is added to
  // this message too.
  if (Diffs.empty())
    return base::Sprintf(
        "[kelvra] no differences found — switching the delegation of %s changes no answer we could check%s", Zone,
        note);
  std::string s = base::Sprintf("\n%-40s %-8s %s\n", "NAME", "TYPE", "DIFFERENCE");
  // An empty side means the set is missing there. If both have values they differ, and the second
  // line leaves name and type blank so that the two values stand below each other. "missing here:"
  // and "only here:" are padded to the same 14 characters, to line up their values.
  for (const DNSDiffEntry& e : Diffs) {
    if (e.Ours.empty())
      s += base::Sprintf("%-40s %-8s missing here: %s\n", e.Name, e.Type, textfmt::Join(e.Theirs, " | "));
    else if (e.Theirs.empty())
      s += base::Sprintf("%-40s %-8s only here:    %s\n", e.Name, e.Type, textfmt::Join(e.Ours, " | "));
    else
      s += base::Sprintf("%-40s %-8s here: %s\n%-40s %-8s there: %s\n", e.Name, e.Type, textfmt::Join(e.Ours, " | "),
                         "", "", textfmt::Join(e.Theirs, " | "));
  }
  s += base::Sprintf("\n%d difference(s). Records only present at the old provider are the ones to worry about.\n",
                     static_cast<int64_t>(Diffs.size()));
  // After a transfer the note is empty, and the trim then removes the newline that ends the count
  // line.
  s += note;
  trimNewlines(s);
  return s;
}

std::string DNSZoneCreated::Text() const {
  // DS records are the one thing the operator still has to copy from this result. Without them the
  // text is empty, as the log lines have already told the rest.
  if (Signed && !DS.empty()) return dsText(Zone, DS);
  return "";
}

// ---- registration ---------------------------------------------------------------------

void registerDNSZones() {
  // The command words given here also appear in messages above, such as "kelvctl dns zone diff",
  // so a renamed command has to be changed in both places.
  opreg::Register<DNSZoneListParams, DNSZoneList>(
      {.Name = "dns.zone.list", .Summary = "List zones on this node", .Method = "GET", .Path = "/v1/dns/zones",
       .CLI = "dns zone list"},
      dnsZoneList);
  opreg::Register<DNSZoneShowParams, DNSZoneDetail>(
      {.Name = "dns.zone.show", .Summary = "Show a zone and its records", .Method = "GET",
       .Path = "/v1/dns/zones/{domain}", .CLI = "dns zone show"},
      dnsZoneShow);
  opreg::Register<DNSZoneAddParams, DNSZoneCreated>(
      {.Name = "dns.zone.add", .Summary = "Create a zone, optionally importing an existing one", .Method = "POST",
       .Path = "/v1/dns/zones", .CLI = "dns zone add", .Mutates = true},
      dnsZoneAdd);
  // Shares its path with the show operation and differs from it by the method. It is the only one
  // here marked destructive, since a local zone's records are deleted with it.
  opreg::Register<DNSZoneRemoveParams, DNSZoneView>(
      {.Name = "dns.zone.remove", .Summary = "Remove a zone", .Method = "DELETE", .Path = "/v1/dns/zones/{domain}",
       .CLI = "dns zone remove", .Aliases = {"dns zone delete"}, .Mutates = true, .Destructive = true},
      dnsZoneRemove);
  opreg::Register<DNSZoneExportParams, DNSZoneExport>(
      {.Name = "dns.zone.export", .Summary = "Export a zone as a BIND master file", .Method = "GET",
       .Path = "/v1/dns/zones/{domain}/export", .CLI = "dns zone export"},
      dnsZoneExport);
  opreg::Register<DNSZoneDiffParams, DNSZoneDiffResult>(
      {.Name = "dns.zone.diff", .Summary = "Compare a zone against the provider currently serving it",
       .Method = "GET", .Path = "/v1/dns/zones/{domain}/diff", .CLI = "dns zone diff"},
      dnsZoneDiff);
}

}  // namespace kelvra::zone
