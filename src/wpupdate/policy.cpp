/*
 * Stores what each site may update by itself, and carries those policies out. A policy lives in
 * the site's registry record; a record without one gets its values from EffectivePolicy. Setting
 * merges the given words into the current policy inside one registry update, then switches off
 * WordPress's own updater for whatever the policy covers. Applying walks the selected sites one
 * after another, runs a safe update on each, and stores the new cards together at the end. A site
 * that cannot be opened or updated is noted in Skipped and the others go on.
 */
#include "wpupdate/policy.hpp"

#include <algorithm>
#include <map>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"
#include "wp/card.hpp"
#include "wp/remediate.hpp"
#include "wp/sites.hpp"
#include "wpupdate/policyselect.hpp"
#include "wpupdate/safeupdate.hpp"
#include "wpupdate/snapshot.hpp"

namespace kelvra::wpupdate {

namespace {

// One plugin with a verb other than "none" is enough to make this false, even when core, plugins
// and themes are all "none". With no per-plugin entries the three general verbs decide alone.
bool updatesNothing(const WPPolicy& p) {
  if (p.Core != "none" || p.Plugins != "none" || p.Themes != "none") return false;
  return std::all_of(p.PerPlugin.begin(), p.PerPlugin.end(), [](const auto& kv) { return kv.second == "none"; });
}

// Default tells that the record holds no policy of its own; a stored policy equal to the default
// still counts as set.
WPPolicyRow rowOf(const wp::WPRecord& rec) {
  return {.Site = rec.ID, .Account = rec.Account, .Policy = EffectivePolicy(&rec), .Default = !rec.Policy};
}

}  // namespace

base::Result<WPPolicyList> wpPolicyListOp(opreg::Ctx& ctx, const WPPolicyGetParams& p) {
  auto sel = wp::wpSiteRecords(ctx, p.Account, p.Site);
  if (!sel) return base::Fail(sel.error());
  WPPolicyList out;
  for (const wp::WPRecord* rec : sel->recs) out.push_back(rowOf(*rec));
  return out;
}

// Returns "" when there is nothing to report, else one warning with all failures joined. A failed
// call does not stop the ones after it. An unsafe policy leaves WordPress's own settings as they
// are.
std::string wpSyncWordPressAutoUpdates(const opreg::Ctx& ctx, wp::wpSite& site, const WPPolicy& policy) {
  if (policy.Unsafe) return "";
  std::vector<std::string> notes;
  // --raw writes the bare word false into the configuration; as a quoted string it would count as
  // true in PHP.
  if (policy.Core != "none")
    if (auto set = site.wp({"config", "set", "WP_AUTO_UPDATE_CORE", "false", "--raw", "--type=constant"}); !set)
      notes.push_back("WP_AUTO_UPDATE_CORE: " + textfmt::shortErr(set.error()));
  const wp::wpNote quiet = [](const std::string&) {};
  // A kind the policy never updates is not listed: none of its components
  // would be touched.
  const bool pluginsUpdated =
      policy.Plugins != "none" ||
      std::any_of(policy.PerPlugin.begin(), policy.PerPlugin.end(), [](const auto& kv) { return kv.second != "none"; });
  for (std::string_view kind : {"plugin", "theme"}) {
    // With Plugins "none" but one plugin set to another verb, plugins are still walked, and the
    // verb check below passes over the rest.
    if (!(kind == "plugin" ? pluginsUpdated : policy.Themes != "none")) continue;
    for (const wp::WPComponent& c : wp::wpComponents(ctx, *site.r, kind, quiet)) {
      // A plugin's own entry can differ from the general verb, so it is asked for by slug; themes
      // share a single verb.
      const std::string verb = kind == "plugin" ? PluginVerb(policy, c.Slug) : policy.Themes;
      // Components whose auto-update is already off need no WP-CLI call, so repeating the sync
      // costs little more than the listing.
      if (verb == "none" || !c.AutoUpdate) continue;
      if (auto off = site.wp({std::string(kind), "auto-updates", "disable", c.Slug}); !off)
        notes.push_back(base::Sprintf("%s %s: %s", kind, c.Slug, textfmt::shortErr(off.error())));
    }
  }
  if (notes.empty()) return "";
  return "WordPress's own auto-updates could not all be switched off on " + site.rec->ID +
         " (Kelvra and WordPress may both update these): " + textfmt::Join(notes, "; ");
}

base::Result<WPPolicyRow> wpPolicySetOp(opreg::Ctx& ctx, const WPPolicySetParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  // True when exactly one of the two is given.
  if (p.Plugin.empty() != p.Verb.empty())
    return base::Fail(opreg::Fail("invalid_parameter", "plugin",
                                  "--plugin and --verb go together: name the slug and what should happen to it"));
  auto sel = wp::wpOneSite(ctx, "", p.Site);
  if (!sel) return base::Fail(sel.error());
  // Only the id is kept; both branches look the record up again inside the registry update, where
  // it may have disappeared meanwhile.
  const std::string id = sel->recs.front()->ID;

  if (p.Reset) {
    // Verb needs no test of its own, because the check above has tied it to Plugin.
    if (!p.Core.empty() || !p.Plugins.empty() || !p.Themes.empty() || !p.Plugin.empty() || !p.Safe.empty())
      return base::Fail(opreg::Fail("invalid_parameter", "reset",
                                    "--reset forgets the whole policy; naming a verb in the same call says two "
                                    "different things"));
    WPPolicyRow row;
    base::Error err = wp::wpRegistryUpdate([&](wp::WPRegistry& reg) -> base::Error {
      wp::WPRecord* rec = reg.Get(id);
      if (!rec) return opreg::Fail("not_found", "site", base::Sprintf("%s is not a managed WordPress site", id));
      rec->Policy.reset();
      // Filled after the policy is dropped, so the row shows the default values with Default true.
      // WordPress's own auto-update settings are not changed by a reset.
      row = rowOf(*rec);
      return {};
    });
    if (err) return base::Fail(err);
    ctx.Logf("auto-update policy for %s reset to the platform default", id);
    return row;
  }

  // Worked out on the record as stored now, under the registry lock, so a
  // change made meanwhile by another writer is the starting point.
  std::optional<wp::WPRecord> stored;
  base::Error err = wp::wpRegistryUpdate([&](wp::WPRegistry& reg) -> base::Error {
    wp::WPRecord* rec = reg.Get(id);
    if (!rec) return opreg::Fail("not_found", "site", base::Sprintf("%s is not a managed WordPress site", id));
    // Starting from the effective policy means the first change on a site also stores the
    // default's other values: setting only core writes the plugins and themes verbs into the
    // record as well.
    WPPolicy pol = EffectivePolicy(rec);
    if (!p.Core.empty()) pol.Core = p.Core;
    if (!p.Plugins.empty()) pol.Plugins = p.Plugins;
    if (!p.Themes.empty()) pol.Themes = p.Themes;
    // The flag is stored inverted: "off" sets Unsafe, any other given word clears it, and leaving
    // it out keeps the present value.
    if (!p.Safe.empty()) pol.Unsafe = p.Safe == "off";
    if (!p.Plugin.empty()) {
      const std::string slug = base::ascii::ToLower(base::ascii::TrimSpace(p.Plugin));
      if (!wp::wpSlugOK(slug))
        return opreg::Fail("invalid_parameter", "plugin", base::Sprintf("%q is not a plugin slug", p.Plugin));
      // "clear" drops the entry so that the plugin follows the general verb again, whereas "none"
      // is kept as an entry of its own. Clearing a slug without an entry changes nothing.
      if (p.Verb == "clear")
        pol.PerPlugin.erase(slug);
      else
        pol.PerPlugin[slug] = p.Verb;
    }
    if (pol.Core != "none" && pol.Core != "minor" && pol.Core != "all")
      return opreg::Fail("invalid_parameter", "core", base::Sprintf("%q is not a core policy", pol.Core));
    pol.UpdatedAt = base::Time::Now().UTC();
    pol.UpdatedBy = ctx.Actor;
    // Assigned only after the checks have passed, so a refused value leaves the record's policy as
    // it was.
    rec->Policy = std::move(pol);
    // This copy serves the steps after the registry update, so they work with exactly what was
    // stored.
    stored = *rec;
    return {};
  });
  if (err) return base::Fail(err);
  const WPPolicy& pol = *stored->Policy;
  ctx.Logf("auto-update policy for %s: core=%s plugins=%s themes=%s", id, pol.Core, pol.Plugins, pol.Themes);

  // The policy is already stored, so trouble here only warns, and a site that does not open skips
  // the sync.
  if (auto site = wp::wpOpenSite(ctx, *stored)) {
    if (std::string warning = wpSyncWordPressAutoUpdates(ctx, *site, pol); !warning.empty()) ctx.Warnf("%s", warning);
    site->close();
  }
  return WPPolicyRow{.Site = id, .Account = stored->Account, .Policy = pol, .Default = false};
}

base::Result<WPPolicyApplyResult> wpPolicyApplyOp(opreg::Ctx& ctx, const WPPolicyApplyParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  if (p.Site.empty() && p.Account.empty() && p.All != "on")
    return base::Fail(opreg::Fail("invalid_parameter", "site",
                                  "name --site, --account or --all: a bulk update has to say what it covers"));
  auto sel = wp::wpSiteRecords(ctx, p.Account, p.Site);
  if (!sel) return base::Fail(sel.error());
  const bool dry = p.DryRun == "on";

  WPPolicyApplyResult out;
  std::map<std::string, wp::WPCard> cards;
  const wpFeedOncePerRun feedOnce;  // the security selections of every site read one feed
  for (size_t i = 0; i < sel->recs.size(); i++) {
    wp::WPRecord& rec = *sel->recs[i];
    // The limit counts places in the selection, not updated sites. With a limit of 2 the sites at
    // index 0 and 1 are considered, even if one of them is skipped, and index 2 onwards is "not
    // reached". Zero or less means no limit.
    if (p.Limit >= 1 && static_cast<int64_t>(i) >= p.Limit) {
      out.Skipped[rec.ID] = base::Sprintf("not reached: --limit %d", p.Limit);
      continue;
    }
    const WPPolicy pol = EffectivePolicy(&rec);
    if (updatesNothing(pol)) {
      out.Skipped[rec.ID] = "its policy updates nothing";
      continue;
    }
    auto site = wp::wpOpenSite(ctx, rec);
    if (!site) {
      out.Skipped[rec.ID] = textfmt::shortErr(site.error());
      continue;
    }
    // A restore point is asked for unless the policy is marked unsafe.
    const wpSafeRequest req{.Policy = true, .Snapshot = !pol.Unsafe, .DBRollback = "auto", .DryRun = dry};
    WPRunOutcome ran = wpRunSafeUpdate(ctx, *site, req);
    site->close();
    // A run that failed part way may still carry its record, so a site can appear in both Skipped
    // and Runs. Its card is not measured again.
    if (ran.err) {
      out.Skipped[rec.ID] = textfmt::shortErr(ran.err);
      if (ran.run) out.Runs.push_back(std::move(*ran.run));
      continue;
    }
    // Refers into ran, whose run is moved away at the end of this pass, so everything read from it
    // has to come before that.
    const WPRun& run = *ran.run;
    out.Updated += std::count_if(run.Targets.begin(), run.Targets.end(), [](const WPRunTarget& t) { return t.Changed; });
    if (run.RolledBack) out.Failed++;
    // A dry run changes nothing, so its cards stay as stored.
    if (!dry) cards[rec.ID] = wp::wpMeasure(ctx, rec);
    out.Runs.push_back(std::move(*ran.run));
  }
  if (!dry) {
    base::Error err = wp::wpRegistryUpdate([&](wp::WPRegistry& reg) -> base::Error {
      // All cards go in with one registry update; a site removed while the runs were going on is
      // passed over.
      for (auto& [id, card] : cards)
        if (wp::WPRecord* stored = reg.Get(id)) wp::wpStoreCard(*stored, std::move(card));
      return {};
    });
    if (err) return base::Fail(err);
  }
  return out;
}

std::string WPPolicyList::Text() const {
  if (empty()) return "AUTO-UPDATE POLICY\n  (no managed sites)";
  std::string out = "AUTO-UPDATE POLICY\n";
  out += base::Sprintf("  %-30s %-8s %-10s %-10s %-8s %s\n", "SITE", "CORE", "PLUGINS", "THEMES", "SAFE", "SOURCE");
  for (const WPPolicyRow& r : *this) {
    out += base::Sprintf("  %-30s %-8s %-10s %-10s %-8s %s\n", r.Site, r.Policy.Core, r.Policy.Plugins,
                         r.Policy.Themes, r.Policy.Unsafe ? "NO" : "yes", r.Default ? "default" : "set");
    // Per-plugin entries follow their site as indented rows, in the order of the policy's map.
    for (const auto& [slug, verb] : r.Policy.PerPlugin) out += base::Sprintf("      plugin %-24s %s\n", slug, verb);
  }
  return textfmt::trimTrailingNewlines(std::move(out));
}

std::string WPPolicyApplyResult::Text() const {
  // Counts runs, including those that ended in an error but left a record; sites without a run
  // appear only in the skipped rows.
  std::string out = base::Sprintf("[kelvra] auto-update policy applied to %d site(s)\n", Runs.size());
  for (const WPRun& r : Runs) {
    const int64_t changed = std::count_if(r.Targets.begin(), r.Targets.end(), [](const WPRunTarget& t) { return t.Changed; });
    out += base::Sprintf("  %-30s %-14s %d updated%s\n", r.Site, r.Verdict, changed,
                         r.RolledBack ? "  ROLLED BACK: " + r.RollbackDetail : std::string());
  }
  for (const auto& [site, why] : Skipped) out += base::Sprintf("  %-30s skipped: %s\n", site, why);
  out += base::Sprintf("  %d component(s) updated, %d site(s) rolled back", Updated, Failed);
  return out;
}

}  // namespace kelvra::wpupdate
