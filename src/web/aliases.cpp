/*
 * Adds, removes, changes and lists the extra names of a website, which live in the Aliases of its
 * stored record. Each change loads that record, edits it in memory and saves it before the DNS
 * zone and the web server configuration are brought in line, so the later steps work from what is
 * stored. A certificate re-issue comes last, on add and on a changed redirect, and its failure is
 * only a warning. The zone step writes its outcome back into the alias's Zone flag, which later
 * removals and updates rely on to know whether there is a zone to take down.
 */
#include "web/aliases.hpp"

#include <thread>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "sys/host.hpp"
#include "state/names.hpp"
#include "web/register.hpp"
#include "web/webserver.hpp"
#include "zone/accounts.hpp"

namespace kelvra::web {

namespace {

constexpr base::Duration kAliasDNSWait = base::Duration(45 * base::Duration::Second);
constexpr base::Duration kAliasDNSPoll = base::Duration(3 * base::Duration::Second);

// Drops one trailing dot and lowercases, so "Shop.Test." is compared and stored as "shop.test".
std::string normalised(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return base::ascii::ToLower(name);
}

base::Error aliasFail(const char* code, std::string message) { return opreg::Fail(code, "alias", std::move(message)); }

base::Error notAnAlias(const std::string& alias, const std::string& site) {
  return aliasFail("alias_not_found", base::Sprintf("%s is not an alias of %s", alias, site));
}

// Builds the certificate name set for a single view; domainAliasList calls aliasViewOf directly so
// that it builds the set once per site, not once per alias.
DomainAliasView viewNow(const state::Domain& site, const state::DomainAlias& alias) {
  return aliasViewOf(site, alias, certificateNameSet(site));
}

}  // namespace

// One set of calls for the whole process, built on first use and returned by reference, so a
// replacement assigned through it stays in force for later waits. The lambdas capture nothing,
// which is what lets them convert to the plain function pointers of the struct.
AliasWaitCalls& aliasWaitCalls() {
  static AliasWaitCalls calls{[] { return base::Time::Now(); },
                              [](base::Duration d) { std::this_thread::sleep_for(d.Chrono()); }, ResolvesHere};
  return calls;
}

// The flag name is used only for the error: " ON " gives true, an empty value gives `current`, and
// "maybe" for mail fails with "--mail takes on or off".
base::Result<bool> aliasToggle(const std::string& flag, const std::string& value, bool current) {
  const std::string v = base::ascii::ToLower(base::ascii::TrimSpace(value));
  if (v.empty()) return current;
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  return base::Fail(opreg::Fail("invalid_value", flag, base::Sprintf("--%s takes on or off, not %q", flag, value)));
}

// The zone code works on a website record, so the alias is dressed up as one that borrows the
// site's account, addresses and nameservers. That record is never saved; it only carries the
// answer back through DNSLocal(). False means that no local zone came of it, and the caller then
// has nothing to wait for.
bool aliasEnsureZone(opreg::Ctx& ctx, const state::NodeState& node, state::Domain& site, const std::string& alias) {
  if (!node.HasRole("dns")) return false;
  const state::DomainAlias* entry = site.Alias(alias);
  if (!entry) return false;
  auto accounts = zone::accountsByName();
  if (!accounts) return false;
  state::Domain transient;
  transient.Name = entry->Name;
  transient.Account = site.Account;
  transient.PHP = site.PHP;
  transient.IPv4 = site.IPv4;
  transient.IPv6 = site.IPv6;
  transient.Nameservers = site.Nameservers;
  // Mail is local only if both the alias's switch and the site's own mail say so: an alias with
  // mail on under a site with remote mail still gets "remote".
  transient.Mail = entry->MailEnabled() && site.MailLocal() ? "local" : "remote";
  transient.CreatedAt = base::Time::Now().RFC3339();
  domainCalls().autoCreateZoneFor(ctx, node, transient, *accounts, false);
  if (!transient.DNSLocal()) return false;
  state::DomainAlias* again = site.Alias(transient.Name);
  if (!again) return true;
  again->Zone = true;
  // The zone exists by now, so a failed save is a warning and the result stays true.
  if (auto saved = site.Save(); !saved) ctx.Warnf("[kelvra] warning: %v", saved.error());
  return true;
}

// Asks before looking at the clock, so a name that already resolves returns without a sleep.
// Running out of time is logged, not returned as an error, and the caller goes on to request the
// certificate.
void waitForAliasDNS(opreg::Ctx& ctx, const state::NodeState& node, const std::string& name) {
  const AliasWaitCalls& calls = aliasWaitCalls();
  const base::Time deadline = calls.now().Add(kAliasDNSWait);
  for (;;) {
    if (calls.resolvesHere(node, name)) return;
    if (calls.now().After(deadline)) {
      ctx.Logf("%s does not answer here yet; the certificate is requested without it and picks it up on the next issue",
               name);
      return;
    }
    calls.sleep(kAliasDNSPoll);
  }
}

// Returns nothing because the alias is already stored and configured when this runs; a certificate
// problem must not turn that change into a failure. An uploaded certificate is left alone, since
// issuing would replace it.
void aliasReissue(opreg::Ctx& ctx, state::NodeState& node, state::Domain& site) {
  if (site.CertSource == "custom") {
    ctx.Warnf("[kelvra] %s serves an uploaded certificate, so the new name is not added to it.\n"
              "         Upload a certificate that covers it, or switch to Let's Encrypt with `kelvctl ssl issue %s`.",
              site.Name, site.Name);
    return;
  }
  if (base::Error err = domainCalls().sslIssueOpts(ctx, node, site, false, false))
    ctx.Warnf("[kelvra] the certificate of %s was not re-issued: %v\n"
              "         The site keeps the certificate it has; run `kelvctl ssl issue %s` once DNS is right.",
              site.Name, err, site.Name);
}

// All refusals come before the first save, so a rejected name leaves the record as it was. After
// that save an error is returned with the alias already stored.
base::Result<DomainAliasView> domainAliasAdd(opreg::Ctx& ctx, const DomainAliasAddParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto site = state::LoadDomain(p.Domain);
  if (!site) return base::Fail(site.error());
  const std::string alias = normalised(p.Alias);
  if (alias == base::ascii::ToLower(site->Name))
    return base::Fail(aliasFail("alias_is_domain", base::Sprintf("%s is the website itself, not an alias of it", alias)));
  if (site->Alias(alias))
    return base::Fail(aliasFail("alias_exists", base::Sprintf("%s is already an alias of %s", alias, site->Name)));
  if (state::LoadDomain(alias))
    return base::Fail(aliasFail("alias_is_a_website",
                                base::Sprintf("%s is a website on this node; remove it first, or point it here with a "
                                              "redirect of its own",
                                              alias)));
  // Looks for the name among the other websites' aliases; the site itself is skipped because its
  // own were checked above.
  auto all = state::ListDomains();
  if (!all) return base::Fail(all.error());
  for (const state::Domain& other : *all)
    if (other.Name != site->Name && other.Alias(alias))
      return base::Fail(aliasFail("alias_taken", base::Sprintf("%s is already an alias of %s", alias, other.Name)));
  if (base::Error err = state::RefuseForeignName(ctx, "alias", alias, site->Account, p.AllowForeignParent))
    return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  state::DomainAlias entry{.Name = alias, .Redirect = p.Redirect, .Mail = !p.NoMail,
                           .CreatedAt = base::Time::Now().RFC3339()};
  // The entry must be in the record before aliasEnsureZone runs, as that function looks the alias
  // up in the site and gives up if it is absent.
  site->Aliases.push_back(entry);
  if (auto saved = site->Save(); !saved) return base::Fail(saved.error());
  // Only a zone made here makes the wait below worthwhile; with NoDNS, or on a node without the
  // dns role, the certificate is requested at once.
  const bool zoneMade = !p.NoDNS && aliasEnsureZone(ctx, *node, *site, alias);
  if (base::Error err = reconcileForSite(ctx, *node, site->Name)) return base::Fail(err);
  ctx.Logf("%s is now an alias of %s", alias, site->Name);
  if (!p.NoSSL) {
    if (zoneMade) waitForAliasDNS(ctx, *node, alias);
    aliasReissue(ctx, *node, *site);
  }
  // The view is taken from the stored record, which the steps above may have changed, with the
  // copy in memory as the fallback.
  state::Domain now = *site;
  if (auto reloaded = state::LoadDomain(site->Name)) now = std::move(*reloaded);
  if (const state::DomainAlias* found = now.Alias(alias)) return viewNow(now, *found);
  return viewNow(now, entry);
}

base::Result<DomainAliasView> domainAliasRemove(opreg::Ctx& ctx, const DomainAliasRemoveParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto site = state::LoadDomain(p.Domain);
  if (!site) return base::Fail(site.error());
  const state::DomainAlias* found = site->Alias(p.Alias);
  if (!found) return base::Fail(notAnAlias(p.Alias, site->Name));
  // The view, the name and the zone flag are copied out first because `found` points into Aliases,
  // and the erase below invalidates it. The caller thus gets the alias as it was before removal.
  const DomainAliasView view = viewNow(*site, *found);
  const std::string name = found->Name;
  const bool hadZone = found->Zone;
  std::erase_if(site->Aliases, [&](const state::DomainAlias& a) { return base::ascii::EqualFold(a.Name, name); });
  if (auto saved = site->Save(); !saved) return base::Fail(saved.error());
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  // A zone is removed only if the alias was recorded as having one, so one that was not made for
  // the alias is left in place.
  if (hadZone && !p.KeepZone && node->HasRole("dns")) domainCalls().removeLocalZone(ctx, *node, name);
  if (base::Error err = lifecycle::reconcile(ctx, *node)) return base::Fail(err);
  ctx.Logf("%s is no longer an alias of %s (%s itself is untouched)", name, site->Name, site->Name);
  return view;
}

// All three switches are parsed before anything is written, so a valid mail value beside a bad
// zone value changes nothing. An empty switch falls back to the alias's present setting.
base::Result<DomainAliasView> domainAliasUpdate(opreg::Ctx& ctx, const DomainAliasUpdateParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto site = state::LoadDomain(p.Domain);
  if (!site) return base::Fail(site.error());
  state::DomainAlias* found = site->Alias(p.Alias);
  if (!found) return base::Fail(notAnAlias(p.Alias, site->Name));
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto mail = aliasToggle("mail", p.Mail, found->MailEnabled());
  if (!mail) return base::Fail(mail.error());
  auto redirect = aliasToggle("redirect", p.Redirect, found->Redirect);
  if (!redirect) return base::Fail(redirect.error());
  auto zoneOn = aliasToggle("zone", p.Zone, found->Zone);
  if (!zoneOn) return base::Fail(zoneOn.error());
  const std::string name = found->Name;
  // Kept because the field is overwritten two lines down, and the re-issue at the end depends on
  // whether it changed.
  const bool oldRedirect = found->Redirect;
  found->SetMail(*mail);
  found->Redirect = *redirect;
  if (auto saved = site->Save(); !saved) return base::Fail(saved.error());
  // Acts only on a difference between the wanted and the recorded state; asking for a zone that is
  // already on does nothing. The new mail setting is in the record by now, so a zone made here
  // follows it.
  if (*zoneOn && !found->Zone) {
    aliasEnsureZone(ctx, *node, *site, name);
  } else if (!*zoneOn && found->Zone) {
    // Without the dns role no zone is removed, but the flag is still cleared.
    if (node->HasRole("dns")) domainCalls().removeLocalZone(ctx, *node, name);
    found->Zone = false;
    if (auto saved = site->Save(); !saved) return base::Fail(saved.error());
  }
  if (base::Error err = reconcileForSite(ctx, *node, site->Name)) return base::Fail(err);
  // Switching mail or the zone alone does not request a new certificate.
  if (!p.NoSSL && *redirect != oldRedirect) aliasReissue(ctx, *node, *site);
  state::Domain now = *site;
  if (auto reloaded = state::LoadDomain(site->Name)) now = std::move(*reloaded);
  const state::DomainAlias* after = now.Alias(name);
  if (!after) return base::Fail(aliasFail("alias_not_found", base::Sprintf("%s is gone", name)));
  return viewNow(now, *after);
}

// A domain that matches no website gives an empty list, not an error.
base::Result<DomainAliasList> domainAliasList(opreg::Ctx&, const DomainAliasListParams& p) {
  auto all = state::ListDomains();
  if (!all) return base::Fail(all.error());
  DomainAliasList out;
  for (const state::Domain& site : *all) {
    if (!p.Domain.empty() && !base::ascii::EqualFold(site.Name, p.Domain)) continue;
    const std::set<std::string> names = certificateNameSet(site);
    for (const state::DomainAlias& a : site.Aliases) out.Aliases.push_back(aliasViewOf(site, a, names));
  }
  return out;
}

std::string DomainAliasList::Text() const {
  if (Aliases.empty()) return "no aliases";
  // The header and the rows share one format, which keeps the columns aligned.
  constexpr const char* kRow = "%-32s %-32s %-9s %-5s %-5s %s\n";
  std::string out = base::Sprintf(kRow, "DOMAIN", "ALIAS", "KIND", "MAIL", "ZONE", "SSL");
  for (const DomainAliasView& v : Aliases)
    out += base::Sprintf(kRow, v.Domain, v.Alias, v.Kind, v.Mail ? "on" : "off", v.Zone ? "on" : "off", v.SSL);
  // Drops the last newline; the header row guarantees there is one.
  out.pop_back();
  return out;
}

// Mutates marks the three operations that write; the listing leaves it out because it only reads.
void registerDomainAliases() {
  opreg::Register<DomainAliasAddParams, DomainAliasView>(
      {.Name = "domain.alias.add", .Summary = "Add an extra name to a website", .Method = "POST",
       .Path = "/v1/domains/{domain}/aliases", .CLI = "domain alias add", .Mutates = true},
      domainAliasAdd);
  opreg::Register<DomainAliasRemoveParams, DomainAliasView>(
      {.Name = "domain.alias.remove", .Summary = "Remove an extra name from a website", .Method = "DELETE",
       .Path = "/v1/domains/{domain}/aliases/{alias}", .CLI = "domain alias remove", .Mutates = true,
       .Destructive = true},
      domainAliasRemove);
  opreg::Register<DomainAliasUpdateParams, DomainAliasView>(
      {.Name = "domain.alias.update", .Summary = "Change what an alias does", .Method = "PATCH",
       .Path = "/v1/domains/{domain}/aliases/{alias}", .CLI = "domain alias set", .Mutates = true},
      domainAliasUpdate);
  opreg::Register<DomainAliasListParams, DomainAliasList>(
      {.Name = "domain.alias.list", .Summary = "List the extra names of a website", .Method = "GET",
       .Path = "/v1/domains/{domain}/aliases", .CLI = "domain alias list"},
      domainAliasList);
}

}  // namespace kelvra::web
