/*
 * Lists, applies and takes back hardening measures on one site, each operation working from a
 * fresh catalogue and an opened site. Bad selections are refused before the site is opened, and
 * any restore point is taken before the first measure runs. A measure that fails becomes a line of
 * the result and does not fail the operation, so the others in a set still get their turn. What
 * succeeded is written to the opened record and then to the stored registry, whose entry later
 * answers for measures that detection cannot judge.
 */
#include "wp/hardenops.hpp"

#include <functional>
#include <map>
#include <optional>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"
#include "wp/harden.hpp"
#include "wp/hooks.hpp"
#include "wp/sites.hpp"

namespace kelvra::wp {

namespace {

constexpr const char* kNeedsYes = "irreversible; re-run with --yes to apply it (a restore point is taken first)";


// The pointer leads into the caller's vector, so the caller has to keep the catalogue in a
// variable for as long as it uses the result; passing wpHardenSpecs() directly would leave it
// dangling.
const wpHardenSpec* findSpec(const std::vector<wpHardenSpec>& specs, std::string_view id) {
  for (const wpHardenSpec& s : specs)
    if (s.ID == id) return &s;
  return nullptr;
}

base::Error unknownMeasure(std::string_view measure, std::string_view site) {
  return opreg::Fail("invalid_parameter", "measure",
                     base::Sprintf("%q is not a hardening measure; `kelvctl wp harden %s` lists them", measure, site));
}

// Whether the measure is in place: detection when it can tell, else the record.
bool inPlace(const wpHardenSpec& s, wpSite& site) {
  // A known answer wins over the record in both directions: a block removed by hand counts as not
  // in place even though the record still has its entry.
  auto [applied, known] = s.detect(site);
  if (known) return applied;
  return site.rec->Hardening.contains(s.ID);
}


// Saves the registry with the change made to the site's record as it is
// stored now (a site detached meanwhile stays detached).
base::Error saveHardening(const std::string& id, const std::function<void(WPRecord&)>& change) {
  return wpRegistryUpdate([&](WPRegistry& reg) -> base::Error {
    // A site that is no longer registered is no error: nothing is changed and the update still
    // succeeds.
    if (WPRecord* stored = reg.Get(id)) change(*stored);
    return {};
  });
}

}  // namespace

std::string WPHardenList::Text() const {
  std::string out = base::Sprintf("HARDENING %s\n", Site);
  out += base::Sprintf("  critical %d/%d applied · recommended %d/%d applied\n\n", CriticalApplied, Critical,
                       RecommendedApplied, Recommended);
  for (const WPHardenState& m : Measures)
    out += base::Sprintf("  %s %-20s %-12s %s%s\n", !m.Known ? "[?]" : m.Applied ? "[x]" : "[ ]", m.ID, m.Class,
                         m.Title, m.Reversible ? "" : "  (irreversible)");
  return textfmt::trimTrailingNewlines(std::move(out));
}

std::string WPHardenResult::Text() const {
  std::string out = base::Sprintf("[kelvra] %s %s\n", DryRun ? "hardening (dry run)" : "hardening", Site);
  if (!Snapshot.empty()) out += base::Sprintf("  restore point: %s\n", Snapshot);
  for (const WPHardenChange& c : Changes) {
    // The order matters: an error outranks a skip, and both outrank Changed, which is false in
    // those cases and would otherwise read as "already in place".
    if (!c.Error.empty()) out += base::Sprintf("  !  %-20s %s\n", c.ID, c.Error);
    else if (!c.Skipped.empty()) out += base::Sprintf("  -  %-20s skipped: %s\n", c.ID, c.Skipped);
    else if (reverted) out += base::Sprintf(c.Changed ? "  ok %-20s taken back\n" : "  =  %-20s was not in place\n", c.ID);
    else out += base::Sprintf(c.Changed ? "  ok %-20s applied\n" : "  =  %-20s already in place\n", c.ID);
  }
  return textfmt::trimTrailingNewlines(std::move(out));
}

base::Result<WPHardenList> wpHardenList(opreg::Ctx& ctx, const WPHardenListParams& p) {
  WPHardenList out{.Site = wpSiteKey(p.Site)};
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  WPOpened o;
  if (base::Error err = wpOpenOne(ctx, p.Account, out.Site, o)) return base::Fail(err);
  wpSite& site = *o.site;
  for (const wpHardenSpec& s : wpHardenSpecs()) {
    WPHardenState st{.ID = s.ID, .Title = s.Title, .Class = s.Class, .Why = s.Why, .Reversible = s.Reversible,
                     .Snapshot = s.Snapshot};
    auto [applied, known] = s.detect(site);
    auto entry = site.rec->Hardening.find(s.ID);
    const bool recorded = entry != site.rec->Hardening.end();
    if (known) {
      st.Applied = applied;
      st.Known = true;
    } else {
      // The record can only confirm. With an entry the measure is applied and known; without one
      // it stays unknown and is shown as [?], not as missing.
      st.Applied = st.Known = recorded;
    }
    // The time is given only when both agree. A measure put in place by hand has no entry, and one
    // that was recorded but has since gone is not applied.
    if (st.Applied && recorded) st.AppliedAt = entry->second;
    const bool critical = s.Class == "critical";
    (critical ? out.Critical : out.Recommended)++;
    if (st.Applied) (critical ? out.CriticalApplied : out.RecommendedApplied)++;
    out.Measures.push_back(std::move(st));
  }
  return out;
}

base::Result<WPHardenResult> wpHardenApply(opreg::Ctx& ctx, const WPHardenApplyParams& p) {
  WPHardenResult out{.Site = wpSiteKey(p.Site), .DryRun = p.DryRun};
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  const std::string measure(base::ascii::TrimSpace(p.Measure));
  const std::string set(base::ascii::TrimSpace(p.Set));
  // Equal emptiness covers both refusals at once: neither given (true and true) and both given
  // (false and false).
  if (measure.empty() == set.empty())
    return base::Fail(opreg::Fail(
        "invalid_parameter", "measure",
        base::Sprintf("name exactly one of --measure <id> or --set critical|recommended|all; `kelvctl wp harden %s` "
                      "lists the measures",
                      out.Site)));
  std::vector<wpHardenSpec> selected;
  for (wpHardenSpec& s : wpHardenSpecs())
    if (measure.empty() ? (set == "all" || s.Class == set) : s.ID == measure) selected.push_back(std::move(s));
  if (!measure.empty() && selected.empty()) return base::Fail(unknownMeasure(measure, out.Site));
  WPOpened o;
  if (base::Error err = wpOpenOne(ctx, "", out.Site, o)) return base::Fail(err);
  wpSite& site = *o.site;

  // What the look for a restore point found holds until the first measure
  // is applied: the restore point leaves the site as it is.
  std::map<std::string, bool> seen;
  // Without --yes these measures are skipped later, so no point is needed. The search stops at the
  // first one not in place: if admin-user is in place and salts is not, seen holds true and false
  // for them and table-prefix is left for the main loop.
  bool needPoint = false;
  if (p.Yes)
    for (const wpHardenSpec& s : selected)
      if (s.Snapshot && !(seen[s.ID] = inPlace(s, site))) {
        needPoint = true;
        break;
      }
  if (needPoint && !p.DryRun) {
    // Runs before the main loop, so the one point also precedes the reversible changes of a set.
    // If it cannot be taken the whole run is refused with the site unchanged, reversible measures
    // included.
    const auto& take = kHooks().TakeSnapshot;
    if (!take)
      return base::Fail(opreg::Fail("unavailable", "",
                                    "this node cannot take restore points, so no irreversible measure is applied"));
    auto id = take(ctx, site, "hardening", "full", {}, true, "before an irreversible hardening measure");
    if (!id) return base::Fail(id.error());
    out.Snapshot = *id;
  }

  std::map<std::string, base::Time> appliedNow;
  for (const wpHardenSpec& s : selected) {
    WPHardenChange c{.ID = s.ID};
    auto found = seen.find(s.ID);
    if (found != seen.end() ? found->second : inPlace(s, site)) {
      c.Applied = true;
    } else if (s.Snapshot && !p.Yes) {
      c.Skipped = kNeedsYes;
    } else if (p.DryRun) {
      c.Skipped = "dry run";
    } else {
      // Applying one measure may alter what another detects, so the earlier findings are dropped
      // and the remaining measures are detected again.
      seen.clear();
      ctx.Logf("applying hardening measure %s to %s", s.ID, site.rec->ID);
      auto changed = s.apply(site);
      if (!changed) {
        c.Error = textfmt::shortErr(changed.error());
      } else {
        c.Applied = true;
        c.Changed = *changed;
        // Only measures applied in this run get a time; those found in place keep the entry they
        // had, or none. The copy in appliedNow is what gets merged into the stored record below.
        site.rec->Hardening[s.ID] = appliedNow[s.ID] = base::Time::Now().UTC();
      }
    }
    out.Changes.push_back(std::move(c));
  }
  if (p.DryRun) return out;
  auto record = [&](WPRecord& rec) {
    for (const auto& [id, at] : appliedNow) rec.Hardening[id] = at;
  };
  // Reached even when some measures failed, so that those which succeeded are still recorded.
  if (base::Error err = saveHardening(site.rec->ID, record)) return base::Fail(err);
  return out;
}

base::Result<WPHardenResult> wpHardenRevert(opreg::Ctx& ctx, const WPHardenRevertParams& p) {
  WPHardenResult out{.Site = wpSiteKey(p.Site), .reverted = true};
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  const std::vector<wpHardenSpec> specs = wpHardenSpecs();
  const wpHardenSpec* s = findSpec(specs, base::ascii::TrimSpace(p.Measure));
  if (!s) return base::Fail(unknownMeasure(p.Measure, out.Site));
  // Checked before the site is opened, so an irreversible measure is refused whatever state the
  // site is in.
  if (!s->Reversible || !s->revert)
    return base::Fail(
        opreg::Fail("conflict", "measure", base::Sprintf("%s cannot be taken back: %s", s->ID, s->Why)));
  WPOpened o;
  if (base::Error err = wpOpenOne(ctx, "", out.Site, o)) return base::Fail(err);
  wpSite& site = *o.site;
  ctx.Logf("reverting hardening measure %s on %s", s->ID, site.rec->ID);
  WPHardenChange c{.ID = s->ID};
  auto changed = s->revert(site);
  if (!changed) {
    // The failure is reported in the result and the record keeps its entry, since the measure may
    // still be in place.
    c.Error = textfmt::shortErr(changed.error());
    out.Changes.push_back(std::move(c));
    return out;
  }
  c.Changed = *changed;
  out.Changes.push_back(std::move(c));
  // The entry goes even when the revert found nothing to change; left behind, it would keep a
  // measure that detection cannot judge listed as applied.
  site.rec->Hardening.erase(s->ID);
  const std::string id = s->ID;
  if (base::Error err = saveHardening(site.rec->ID, [&](WPRecord& rec) { rec.Hardening.erase(id); }))
    return base::Fail(err);
  return out;
}

std::vector<std::string> wpApplyCriticalHardening(const opreg::Ctx&, wpSite& site) {
  std::vector<std::string> warnings;
  const std::vector<wpHardenSpec> specs = wpHardenSpecs();
  for (const std::string& id : wpCriticalIDs()) {
    const wpHardenSpec* s = findSpec(specs, id);
    auto [applied, known] = s->detect(site);
    // Skips by Snapshot and not by Reversible, so permissions is still applied although it cannot
    // be taken back, while admin-user is left out. A measure whose detection cannot tell is
    // applied, as the record is not consulted here.
    if ((known && applied) || s->Snapshot) continue;
    if (auto changed = s->apply(site); !changed)
      warnings.push_back(
          base::Sprintf("hardening measure %q was not applied: %s", id, textfmt::shortErr(changed.error())));
  }
  return warnings;
}

}  // namespace kelvra::wp
