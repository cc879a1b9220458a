/*
 * Turns a resolved profile and its plan into changes on the node, reaching the other subsystems
 * through one table of function pointers. The node record is built up in memory and passed from
 * step to step, and the first error ends the run. Role installation comes before the profile's
 * name is set, so a failed install does not mark the node as switched. A machine's setup gets the
 * same path as a callback that plans first.
 */
#include "profile/apply.hpp"

#include <algorithm>

#include "firewall/desired.hpp"
#include "lifecycle/reconcile.hpp"
#include "profile/dropin_store.hpp"
#include "profile/dropin_targets.hpp"
#include "state/php_policy.hpp"
#include "textfmt/text.hpp"
#include "web/webserver_switch.hpp"

namespace kelvra::profile {

// Returned by reference to one static table, so a test's assignment redirects later applies until
// the table is put back.
ApplySeams& applySeams() {
  static ApplySeams seams{
      .ensureWebserverPackages = web::ensureWebserverPackages,
      .addRole = lifecycle::addRole,
      .applyFirewall =
          [](opreg::Ctx& ctx, const state::NodeState& node) {
            auto r = firewall::ApplyFirewall(&ctx, node);
            return r ? base::Error() : r.error();
          },
      .reconcile = lifecycle::reconcile,
      .webserverServing = web::webserverServing,
      .cleanupWebserverProvider = web::cleanupWebserverProvider,
  };
  return seams;
}

base::Error applyProfile(opreg::Ctx& ctx, state::NodeState& node, const NodeProfile& p, const ProfilePlan& plan) {
  const ApplySeams& s = applySeams();
  // Set before the packages and roles are handled, because those steps receive this record and
  // should see the new provider.
  if (!plan.Webserver.empty()) node.Webserver = plan.Webserver;
  if (p.LSCache) {
    node.LiteSpeed.LSCache = *p.LSCache;
    if (node.LiteSpeed.Edition.empty()) node.LiteSpeed.Edition = "ols";
  }
  if (!plan.Webserver.empty()) {
    if (base::Error err = s.ensureWebserverPackages(ctx, node, node.Webserver)) return err;
  }
  for (const std::string& role : plan.RolesAdd) {
    ctx.Logf("profile %s: installing the %s role", p.Name, role);
    if (base::Error err = s.addRole(ctx, node, role, {})) return err;
  }
  if (!plan.RolesRemove.empty()) {
    std::erase_if(node.Roles, [&](const std::string& r) {
      return std::find(plan.RolesRemove.begin(), plan.RolesRemove.end(), r) != plan.RolesRemove.end();
    });
    ctx.Logf("profile %s: this node no longer serves %s — the packages stay installed", p.Name,
             textfmt::Join(plan.RolesRemove, ", "));
  }
  // Just an explicit false is stored. A role with no placement entry, or one that leaves Placeable
  // unset, counts as placeable and loses its old entry.
  for (const std::string& role : p.Roles) {
    auto it = p.Placement.find(role);
    if (it == p.Placement.end() || it->second.Placeable.value_or(true))
      node.Placement.erase(role);
    else
      node.Placement[role] = state::RolePlacement{.Placeable = false};
  }
  // Replaces the list after the roles are installed, so a tool added by a role install stays only
  // if the profile names it too.
  node.Tools = p.Tools;
  std::sort(node.Tools.begin(), node.Tools.end());
  if (p.WordPress) node.WordPress = *p.WordPress;
  if (p.AppUpdates) {
    node.Apps.Auto = p.AppUpdates->Auto;
    node.Apps.Window = p.AppUpdates->Window;
  }
  if (p.DBLimits) node.Database.Limits = *p.DBLimits;
  node.Profile = p.Name;
  if (auto saved = node.Save(); !saved) return saved.error();

  if (!p.PHPPolicy.empty()) {
    auto policy = state::LoadPHPPolicy();
    if (!policy) return policy.error();
    // Merges by name: directives the profile doesn't mention keep their current values.
    for (const auto& [name, directive] : p.PHPPolicy) policy->Directives[name] = directive;
    if (auto saved = policy->Save(); !saved) return saved.error();
  }
  for (const auto& [name, text] : p.Dropins) {  // std::map: sorted by target
    auto target = LookupDropinTarget(name);
    if (!target) return target.error();
    auto changed = SaveDropin(text, *target);
    if (!changed) return changed.error();
    if (*changed)
      ctx.Logf("profile %s: the %s drop-in is this profile's; the previous version is kept (kelvctl dropin history %s)",
               p.Name, name, name);
  }
  if (base::Error err = s.applyFirewall(ctx, node)) return err;
  if (base::Error err = s.reconcile(ctx, node)) return err;
  // An empty provider in the plan means no change, so there is nothing to probe or clean up.
  if (plan.Webserver.empty()) return {};
  // A provider that isn't serving yet gives a warning and a successful result; returning here
  // keeps the old provider available.
  if (base::Error err = s.webserverServing(node)) {
    ctx.Warnf(
        "the new provider is not serving yet (%v) — the previous provider's packages and configuration were left in "
        "place; run `kelvctl webserver set %s` once it does",
        err, node.Webserver);
    return {};
  }
  return s.cleanupWebserverProvider(ctx, node, false);
}

base::Result<lifecycle::SetupProfile> setupProfileFor(const std::string& name) {
  auto p = loadProfileFor(name);
  if (!p) return base::Fail(p.error());
  lifecycle::SetupProfile out{.Name = p->Name, .Roles = p->Roles, .Webserver = p->Webserver, .LSCache = p->LSCache};
  // The profile is moved into the callback after the fields above were copied from it; moving it
  // earlier would leave them empty. The plan is made when the callback runs, against the node as
  // it is then.
  out.Apply = [profile = std::move(*p)](opreg::Ctx& ctx, state::NodeState& node) -> base::Error {
    auto plan = planProfile(node, profile);
    if (!plan) return plan.error();
    if (!plan->Blocking.empty()) return blockedByBindings(*plan);
    return applyProfile(ctx, node, profile, *plan);
  };
  return out;
}

}  // namespace kelvra::profile
