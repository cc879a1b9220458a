#include "php/overrides.hpp"

#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "php/policy_ops.hpp"
#include "state/errors.hpp"
#include "sys/host.hpp"

namespace kelvra::php {

namespace {

bool startupSetting(const std::string& name) { return name.starts_with("opcache.") || name.starts_with("zend."); }

}  // namespace

PHPOverrideView overrideViewOf(const state::Domain& site, const state::PHPPolicy& policy) {
  PHPOverrideView v;
  v.Domain = site.Name;
  v.Account = site.Account;
  v.PHP = site.PHP;
  v.Pool = site.PHPPoolName();
  v.Dedicated = v.Pool != site.Account;
  v.Extensions = site.PHPExtensions;
  for (const auto& [name, value] : site.PHPOverrides) {
    state::PHPCheck c = policy.Check(name, value);
    if (c.err)
      v.Refused[name] = c.err.Message();
    else
      (startupSetting(name) ? v.Startup : v.Settings)[name] = value;
  }
  return v;
}

std::string PHPOverrideList::Text() const {
  std::string out = "PHP OVERRIDES\n";
  for (const PHPOverrideView& v : Views) {
    out += base::Sprintf("\n%s (account %s, PHP %s, pool %s — %s)\n", v.Domain, v.Account, v.PHP, v.Pool,
                         v.Dedicated ? "own interpreter" : "shared with the account");
    if (v.Settings.empty() && v.Startup.empty() && v.Extensions.empty()) {
      out += "  (none — the build's own php.ini and the account pool defaults)\n";
      continue;
    }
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

base::Result<PHPOverrideList> phpOverrideList(opreg::Ctx&, const PHPOverrideListParams& p) {
  auto policy = state::LoadPHPPolicy();
  if (!policy) return base::Fail(policy.error());
  auto sites = state::ListDomains();
  if (!sites) return base::Fail(sites.error());
  PHPOverrideList out;
  for (const state::Domain& d : *sites)
    if (p.Domain.empty() || d.Name == p.Domain) out.Views.push_back(overrideViewOf(d, *policy));
  if (!p.Domain.empty() && out.Views.empty())
    return base::Fail(state::NotFound("domain %q does not exist", p.Domain));
  return out;
}

base::Result<PHPOverrideView> phpOverrideSet(opreg::Ctx& ctx, const PHPOverrideSetParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto site = state::LoadDomain(p.Domain);
  if (!site) return base::Fail(site.error());
  auto policy = state::LoadPHPPolicy();
  if (!policy) return base::Fail(policy.error());
  if (state::PHPCheck c = policy->Check(p.Key, p.Value); c.err)
    return base::Fail(opreg::Fail("php_override_refused", "key", c.err.Message()));
  const bool wasShared = site->PHPPoolName() == site->Account;
  site->PHPOverrides[p.Key] = p.Value;
  if (auto saved = site->Save(); !saved) return base::Fail(saved.error());
  if (base::Error err = reconcilePHPPolicy(ctx)) return base::Fail(err);
  ctx.Logf("%s: %s = %s", site->Name, p.Key, p.Value);
  if (wasShared)
    ctx.Logf("%s now runs in its own PHP pool (%s) — an interpreter of its own, inside the same account limits",
             site->Name, site->PHPPoolName());
  return overrideViewOf(*site, *policy);
}

base::Result<PHPOverrideView> phpOverrideUnset(opreg::Ctx& ctx, const PHPOverrideUnsetParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto site = state::LoadDomain(p.Domain);
  if (!site) return base::Fail(site.error());
  auto policy = state::LoadPHPPolicy();
  if (!policy) return base::Fail(policy.error());
  if (!site->PHPOverrides.erase(p.Key)) {
    ctx.Logf("%s does not set %s", site->Name, p.Key);
    return overrideViewOf(*site, *policy);
  }
  if (auto saved = site->Save(); !saved) return base::Fail(saved.error());
  if (base::Error err = reconcilePHPPolicy(ctx)) return base::Fail(err);
  ctx.Logf("%s no longer overrides %s", site->Name, p.Key);
  if (site->PHPOverrides.empty() && site->PHPExtensions.empty())
    ctx.Logf("%s is back on the %s pool — it no longer needs an interpreter of its own", site->Name, site->Account);
  return overrideViewOf(*site, *policy);
}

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
}

}  // namespace kelvra::php
