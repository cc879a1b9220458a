/*
 * Backs the site-level PHP override and extension commands: it reads a website's stored record,
 * judges it against the node's policy, edits it and has the node converge on the result. Each
 * changing operation first checks for root, then alters a loaded copy of the record, saves that
 * copy and only then starts a reconcile. The reconcile calls are not handed the record, so saving
 * has to come first. Views are computed on request from the record and the current policy, which
 * is why an override accepted earlier can later show up as refused.
 */
#include "php/overrides.hpp"

#include <algorithm>
#include <optional>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "php/policy_ops.hpp"
#include "php/requirements.hpp"
#include "state/node.hpp"
#include "state/php.hpp"
#include "state/errors.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::php {

namespace {

// The match is on a case-sensitive prefix including the dot: opcache.memory_consumption counts as
// a startup setting, memory_limit does not.
bool startupSetting(const std::string& name) { return name.starts_with("opcache.") || name.starts_with("zend."); }

std::string listOr(const std::vector<std::string>& list, std::string_view none) {
  return list.empty() ? std::string(none) : textfmt::Join(list, ", ");
}

// The website's installed build of the node's SAPI, or nothing.
std::optional<state::PHPVersion> siteBuild(const state::NodeState& node, const state::Domain& site) {
  // Only the exact webserver value "litespeed" selects the lsphp builds; every other value, nginx
  // included, looks among the fpm ones.
  auto builds = state::PHPRegistryFor(node.Webserver == "litespeed" ? "lsphp" : "fpm");
  auto it = builds.find(site.PHP);
  if (it == builds.end()) return std::nullopt;
  return it->second;
}

// Holds both by value. Callers bind references into the loaded result, so that result must stay in
// scope for as long as site or policy is used.
struct SiteAndPolicy {
  state::Domain site;
  state::PHPPolicy policy;
};

// The domain is loaded first, so when both loads would fail the caller sees the domain's error.
base::Result<SiteAndPolicy> loadSiteAndPolicy(const std::string& name) {
  auto site = state::LoadDomain(name);
  if (!site) return base::Fail(site.error());
  auto policy = state::LoadPHPPolicy();
  if (!policy) return base::Fail(policy.error());
  return SiteAndPolicy{std::move(*site), std::move(*policy)};
}

// Shared by the listing, which shows it as a note, and by enabling, which fails with it, so both
// word it alike.
std::string notInstalled(const state::Domain& site) { return base::Sprintf("PHP %s is not installed on this node", site.PHP); }

// Saves before reconciling because the reconcile receives only the context and the node. When the
// save fails nothing is reconciled; when the reconcile fails the record is already stored.
base::Error saveAndConverge(opreg::Ctx& ctx, const state::Domain& site, state::NodeState& node) {
  if (auto saved = site.Save(); !saved) return saved.error();
  return lifecycle::reconcile(ctx, node);
}

}  // namespace

// Puts each stored override into exactly one of three maps: Refused with the policy's message, or
// else Startup or Settings with its value.
PHPOverrideView overrideViewOf(const state::Domain& site, const state::PHPPolicy& policy) {
  PHPOverrideView v;
  v.Domain = site.Name;
  v.Account = site.Account;
  v.PHP = site.PHP;
  v.Pool = site.PHPPoolName();
  // A pool named after the account is the shared one. With account alice, pool "alice" gives false
  // and "alice.a.example" gives true.
  v.Dedicated = v.Pool != site.Account;
  v.Extensions = site.PHPExtensions;
  for (const auto& [name, value] : site.PHPOverrides) {
    // Checked again on every view, since the policy may have narrowed after the value was stored:
    // a memory_limit of 512M accepted once is refused after the max drops to 256M.
    state::PHPCheck c = policy.Check(name, value);
    if (c.err)
      v.Refused[name] = c.err.Message();
    else
      (startupSetting(name) ? v.Startup : v.Settings)[name] = value;
  }
  return v;
}

// Renders one block per site. Trailing newlines are stripped at the end, so an empty list yields
// just the heading.
std::string PHPOverrideList::Text() const {
  std::string out = "PHP OVERRIDES\n";
  for (const PHPOverrideView& v : Views) {
    out += base::Sprintf("\n%s (account %s, PHP %s, pool %s — %s)\n", v.Domain, v.Account, v.PHP, v.Pool,
                         v.Dedicated ? "own interpreter" : "shared with the account");
    if (v.Settings.empty() && v.Startup.empty() && v.Extensions.empty()) {
      out += "  (none — the build's own php.ini and the account pool defaults)\n";
      continue;
    }
    // The widths are minimums that line up the columns; a longer name or value pushes its row out
    // and is not cut.
    for (const auto& [name, value] : v.Settings) out += base::Sprintf("  %-32s %-24s per request\n", name, value);
    for (const auto& [name, value] : v.Startup)
      out += base::Sprintf("  %-32s %-24s at interpreter startup\n", name, value);
    if (!v.Extensions.empty()) {
      std::string list;
      for (const std::string& e : v.Extensions) list += (list.empty() ? "" : ", ") + e;
      out += base::Sprintf("  %-32s %s\n", "extensions", list);
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Needs no root. The policy is loaded once and applied to every listed site, so all views in one
// answer are judged alike.
base::Result<PHPOverrideList> phpOverrideList(opreg::Ctx&, const PHPOverrideListParams& p) {
  auto policy = state::LoadPHPPolicy();
  if (!policy) return base::Fail(policy.error());
  auto sites = state::ListDomains();
  if (!sites) return base::Fail(sites.error());
  PHPOverrideList out;
  for (const state::Domain& d : *sites)
    if (p.Domain.empty() || d.Name == p.Domain) out.Views.push_back(overrideViewOf(d, *policy));
  // An empty result is an error only when a domain was asked for; a node without sites gives an
  // empty list.
  if (!p.Domain.empty() && out.Views.empty())
    return base::Fail(state::NotFound("domain %q does not exist", p.Domain));
  return out;
}

base::Result<PHPOverrideView> phpOverrideSet(opreg::Ctx& ctx, const PHPOverrideSetParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto loaded = loadSiteAndPolicy(p.Domain);
  if (!loaded) return base::Fail(loaded.error());
  // These are references into loaded, so the edit below, the save and the returned view all work
  // on the same copy.
  auto& [site, policy] = *loaded;
  // The refusal comes before anything is changed or written, so a rejected value leaves the record
  // as it was.
  if (state::PHPCheck c = policy.Check(p.Key, p.Value); c.err)
    return base::Fail(opreg::Fail("php_override_refused", "key", c.err.Message()));
  // Must be read before the override is added: a stored override changes the pool name, for
  // example from alice to alice.a.example, and the later message depends on the earlier state.
  const bool wasShared = site.PHPPoolName() == site.Account;
  // Setting a key that is already present replaces its value.
  site.PHPOverrides[p.Key] = p.Value;
  if (auto saved = site.Save(); !saved) return base::Fail(saved.error());
  if (base::Error err = reconcilePHPPolicy(ctx)) return base::Fail(err);
  ctx.Logf("%s: %s = %s", site.Name, p.Key, p.Value);
  if (wasShared)
    ctx.Logf("%s now runs in its own PHP pool (%s) — an interpreter of its own, inside the same account limits",
             site.Name, site.PHPPoolName());
  return overrideViewOf(site, policy);
}

// Does not ask the policy about the key, so an override the policy now refuses can still be
// dropped.
base::Result<PHPOverrideView> phpOverrideUnset(opreg::Ctx& ctx, const PHPOverrideUnsetParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto loaded = loadSiteAndPolicy(p.Domain);
  if (!loaded) return base::Fail(loaded.error());
  auto& [site, policy] = *loaded;
  // A key the site does not store is a success without effect: nothing is saved or reconciled, and
  // the current view is returned.
  if (!site.PHPOverrides.erase(p.Key)) {
    ctx.Logf("%s does not set %s", site.Name, p.Key);
    return overrideViewOf(site, policy);
  }
  if (auto saved = site.Save(); !saved) return base::Fail(saved.error());
  if (base::Error err = reconcilePHPPolicy(ctx)) return base::Fail(err);
  ctx.Logf("%s no longer overrides %s", site.Name, p.Key);
  // Both collections must be empty before the site returns to the shared pool; one remaining
  // extension keeps it on its own.
  if (site.PHPOverrides.empty() && site.PHPExtensions.empty())
    ctx.Logf("%s is back on the %s pool — it no longer needs an interpreter of its own", site.Name, site.Account);
  return overrideViewOf(site, policy);
}

// Works in two passes. If the policy allows foo and redis, the build can load both and only redis
// is in the catalogue, the result is redis, then foo.
OfferedExtensions offeredExtensions(const std::vector<std::string>& allowed, const std::vector<std::string>& loadable) {
  OfferedExtensions out;
  for (const state::PHPExtension& e : state::PHPExtensionCatalogue()) {
    if (phpInFold(allowed, e.Name) && phpInFold(loadable, e.Name)) {
      out.Names.push_back(e.Name);
      out.Catalogue.push_back(e);
    }
  }
  auto catalogue = state::PHPExtensionCatalogue();
  for (const std::string& a : allowed) {
    // Catalogue names were settled by the first pass, whether taken or left out, so they are
    // skipped here in any letter case to avoid listing them twice.
    if (std::any_of(catalogue.begin(), catalogue.end(),
                    [&](const state::PHPExtension& e) { return base::ascii::EqualFold(e.Name, a); }))
      continue;
    if (!phpInFold(loadable, a)) continue;
    out.Names.push_back(a);
    // Adds an entry with only the name set, so Names and Catalogue stay the same length and match
    // by index.
    out.Catalogue.push_back({.Name = a});
  }
  return out;
}

std::string PHPExtView::Text() const {
  std::string out = base::Sprintf("EXTENSIONS — %s (PHP %s)\n", Domain, PHP);
  out += "  enabled here   " + listOr(Enabled, "(none)") + "\n";
  out += "  loaded by pool " + listOr(Pool, "(none)") + "\n";
  out += "  this build has " + listOr(Available, "(none — nothing loadable)") + "\n";
  out += "  policy allows  " + listOr(Allowed, "(none)") + "\n";
  out += "  offered here   " + listOr(Offered, "(none)") + "\n";
  if (!BuiltIn.empty()) out += "  already inside " + textfmt::Join(BuiltIn, ", ") + "\n";
  if (!Note.empty()) out += "\n" + Note + "\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Also produces the answer of enable and disable, so it loads the record afresh and shows what was
// saved.
base::Result<PHPExtView> phpExtList(opreg::Ctx&, const PHPExtListParams& p) {
  auto loaded = loadSiteAndPolicy(p.Domain);
  if (!loaded) return base::Fail(loaded.error());
  auto& [site, policy] = *loaded;
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  PHPExtView v{.Domain = site.Name, .PHP = site.PHP, .Enabled = site.PHPExtensions, .Allowed = policy.Extensions};
  auto build = siteBuild(*node, site);
  // A missing build is reported as a note, not an error. The view then carries only the stored and
  // allowed extensions, and Pool stays empty.
  if (!build) {
    v.Note = notInstalled(site);
    return v;
  }
  v.Available = state::PHPBuildExtensions(*build);
  if (v.Available.empty())
    v.Note = base::Sprintf("the %s build ships no loadable extensions — everything it has is compiled in (see "
                           "docs/build-infra.md)",
                           build->Package);
  OfferedExtensions offered = offeredExtensions(v.Allowed, v.Available);
  v.Offered = std::move(offered.Names);
  v.Catalogue = std::move(offered.Catalogue);
  // If the interpreter's modules cannot be determined, BuiltIn stays empty and the listing still
  // succeeds. Allowed names are lower-cased for the lookup, and those available as loadable files
  // are left out.
  if (auto bare = phpBareModules(nullptr, *build)) {
    for (const std::string& a : v.Allowed)
      if (!phpInFold(v.Available, a) && bare->contains(base::ascii::ToLower(a))) v.BuiltIn.push_back(a);
    std::sort(v.BuiltIn.begin(), v.BuiltIn.end());
  }
  // Copied from the record, not measured in a running interpreter.
  v.Pool = site.PHPExtensions;
  return v;
}

base::Result<PHPExtView> phpExtEnable(opreg::Ctx& ctx, const PHPExtParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto loaded = loadSiteAndPolicy(p.Domain);
  if (!loaded) return base::Fail(loaded.error());
  auto& [site, policy] = *loaded;
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  // Normalised once for all checks and for storage, so " Redis " is handled and saved as "redis".
  const std::string name = base::ascii::ToLower(base::ascii::TrimSpace(p.Ext));
  // The policy is asked before the build, so a name that is not allowed gets this refusal whether
  // or not the build has it.
  if (!phpInFold(policy.Extensions, name))
    return base::Fail(opreg::Fail(
        "php_extension_refused", "ext",
        base::Sprintf("extension %q is not one an account may enable on this node (allowed: %s — an administrator "
                      "widens the list in %s)",
                      name, textfmt::Join(policy.Extensions, ", "), state::kPHPPolicyFile)));
  auto build = siteBuild(*node, site);
  if (!build) return base::Fail(opreg::Fail("php_not_installed", "ext", notInstalled(site)));
  const std::vector<std::string> loadable = state::PHPBuildExtensions(*build);
  if (phpInFold(loadable, name)) {
    // Enabling twice returns early, without a save or a reconcile.
    if (phpInFold(site.PHPExtensions, name)) {
      ctx.Logf("%s already has %s", site.Name, name);
      return phpExtList(ctx, {site.Name});
    }
    site.PHPExtensions.push_back(name);
    // Keeps the stored order independent of the order of enabling: adding intl to redis stores
    // intl, redis.
    std::sort(site.PHPExtensions.begin(), site.PHPExtensions.end());
    if (base::Error err = saveAndConverge(ctx, site, *node)) return base::Fail(err);
    ctx.Logf("%s: %s loaded (pool %s, restarted — an extension only loads when the interpreter starts)", site.Name,
             name, site.PHPPoolName());
    return phpExtList(ctx, {site.Name});
  }
  // Reached only when the build has no loadable file of that name. If the module lookup fails,
  // control falls through to the "does not ship" error below.
  if (auto bare = phpBareModules(nullptr, *build); bare && bare->contains(name))
    return base::Fail(opreg::Fail(
        "php_extension_built_in", "ext",
        base::Sprintf("PHP %s on this node has %s built into the interpreter, so there is nothing to switch on — it "
                      "is already loaded for every site on this series",
                      build->Dot, name)));
  return base::Fail(opreg::Fail(
      "php_extension_missing", "ext",
      base::Sprintf("%s does not ship %s.so, so PHP %s on this node cannot load it. This build offers: %s. Extensions "
                    "come from the build, not from the node — see docs/build-infra.md",
                    build->Package, name, build->Dot, listOr(loadable, "nothing loadable (everything is compiled in)"))));
}

// Consults neither policy nor build, so an extension can be removed after it was disallowed or its
// PHP build was uninstalled.
base::Result<PHPExtView> phpExtDisable(opreg::Ctx& ctx, const PHPExtParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto site = state::LoadDomain(p.Domain);
  if (!site) return base::Fail(site.error());
  const std::string name = base::ascii::ToLower(base::ascii::TrimSpace(p.Ext));
  // Removes every spelling of the name, so a hand-written "OPcache" goes when "opcache" is
  // disabled.
  std::erase_if(site->PHPExtensions, [&](const std::string& e) { return base::ascii::EqualFold(e, name); });
  // So far only the copy in memory has changed; a failure here leaves the stored record untouched.
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (base::Error err = saveAndConverge(ctx, *site, *node)) return base::Fail(err);
  ctx.Logf("%s: %s no longer loaded (pool %s)", site->Name, name, site->PHPPoolName());
  return phpExtList(ctx, {site->Name});
}

// Operations on the same path are told apart by their HTTP method. The four that change the record
// are marked Mutates; the two listings are not. The override listing has no domain in its path
// because its domain is optional.
void registerPHPOverrideOps() {
  opreg::Register<PHPOverrideListParams, PHPOverrideList>(
      {.Name = "php.override.list", .Summary = "List the php.ini overrides of a domain", .Method = "GET",
       .Path = "/v1/php/overrides", .CLI = "php override list", .Aliases = {"php override show"}},
      phpOverrideList);
  opreg::Register<PHPOverrideSetParams, PHPOverrideView>(
      {.Name = "php.override.set", .Summary = "Set a php.ini directive for a domain", .Method = "PUT",
       .Path = "/v1/domains/{domain}/php/overrides", .CLI = "php override set", .Mutates = true},
      phpOverrideSet);
  opreg::Register<PHPOverrideUnsetParams, PHPOverrideView>(
      {.Name = "php.override.unset", .Summary = "Drop a php.ini override from a domain", .Method = "DELETE",
       .Path = "/v1/domains/{domain}/php/overrides", .CLI = "php override unset", .Mutates = true},
      phpOverrideUnset);
  opreg::Register<PHPExtListParams, PHPExtView>(
      {.Name = "php.ext.list", .Summary = "List the PHP extensions a domain has and its build offers",
       .Method = "GET", .Path = "/v1/domains/{domain}/php/extensions", .CLI = "php ext list"},
      phpExtList);
  opreg::Register<PHPExtParams, PHPExtView>(
      {.Name = "php.ext.enable", .Summary = "Enable a PHP extension for a domain's account pool", .Method = "POST",
       .Path = "/v1/domains/{domain}/php/extensions", .CLI = "php ext enable", .Mutates = true},
      phpExtEnable);
  opreg::Register<PHPExtParams, PHPExtView>(
      {.Name = "php.ext.disable", .Summary = "Disable a PHP extension for a domain", .Method = "DELETE",
       .Path = "/v1/domains/{domain}/php/extensions", .CLI = "php ext disable", .Mutates = true},
      phpExtDisable);
}

}  // namespace kelvra::php
