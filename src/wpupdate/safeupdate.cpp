/*
 * Takes one WordPress site through an update that is undone when it goes wrong, and turns command
 * parameters and saved records into such runs and their text. wpSafeUpdateOp builds a
 * wpSafeRequest and hands it to the clone-based path or to wpRunSafeUpdate. The WPRun record is
 * the state the steps share: targets, log lines, checks and verdict gather in it until finish
 * saves it. Order matters: the baseline, the log marks and the restore point come before the first
 * change, and the maintenance hold ends before the checks. The card is measured again once the run
 * is over.
 */
#include "wpupdate/safeupdate.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>

#include "appengine/checks.hpp"
#include "appengine/poolcode.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"
#include "wp/card.hpp"
#include "wp/remediate.hpp"
#include "wp/sites.hpp"
#include "wp/toggle.hpp"
#include "wp/version.hpp"
#include "wpupdate/checks.hpp"
#include "wpupdate/cloneupdate.hpp"
#include "wpupdate/core.hpp"
#include "wpupdate/points.hpp"
#include "wpupdate/policyselect.hpp"

namespace kelvra::wpupdate {

namespace {

std::string lowered(std::string_view s) { return base::ascii::ToLower(base::ascii::TrimSpace(s)); }

// What the site has installed, each kind read at most once in a run: the
// core version and the plugin and theme lists. A component list that cannot
// be read offers nothing.
class installedComponents {
 public:
  // Keeps references only, so the object must not outlive the context or the opened site.
  installedComponents(const opreg::Ctx& ctx, wp::wpSite& site) : ctx_(ctx), site_(site) {}
  const std::string& coreVersion() {
    // The optional tells "not read yet" from "read and empty", so an empty version is not asked
    // for again.
    if (!core_) core_ = wp::wpCurrentVersion(ctx_, *site_.r, "core", kWPCoreApp);
    return *core_;
  }
  // The reference stays valid while other kinds are read, because inserting into a std::map does
  // not move its existing entries.
  const std::vector<wp::WPComponent>& list(const std::string& type) {
    auto it = lists_.find(type);
    if (it == lists_.end()) it = lists_.emplace(type, wp::wpComponents(ctx_, *site_.r, type, quiet)).first;
    return it->second;
  }
  // The available updates of one kind: core from the signed catalogue, a
  // plugin or theme with an update on offer.
  std::vector<WPRunTarget> updates(const std::string& type) {
    std::vector<WPRunTarget> out;
    if (type == "core") {
      if (auto core = wpCoreUpdateTarget(coreVersion())) out.push_back(*core);
      return out;
    }
    for (const wp::WPComponent& c : list(type))
      if (!c.Update.empty()) out.push_back({.Type = type, .Slug = c.Slug, .From = c.Version, .To = c.Update});
    return out;
  }

 private:
  // Passed to wpComponents as its callback; it drops the text it is given.
  static void quiet(const std::string&) {}
  const opreg::Ctx& ctx_;
  wp::wpSite& site_;
  std::optional<std::string> core_;
  std::map<std::string, std::vector<wp::WPComponent>> lists_;
};

// One line to the operation's log and, in the same words, to the run's.
template <class... A>
void note(const opreg::Ctx& ctx, WPRun& run, std::string_view format, const A&... args) {
  // Formatted once, then logged through "%s": a percent sign inside an argument, such as "100%",
  // is not read as a format again.
  std::string line = base::Sprintf(format, args...);
  ctx.Logf("%s", line);
  run.Log.push_back(std::move(line));
}

bool hasCore(const std::vector<WPRunTarget>& targets) {
  return std::any_of(targets.begin(), targets.end(), [](const WPRunTarget& t) { return t.Type == "core"; });
}

std::string trimmed(std::string_view s) { return std::string(base::ascii::TrimSpace(s)); }

// The site's pool serves the files as they are now, before they are checked;
// the error when it may not.
base::Error serveCurrentCode(const opreg::Ctx& ctx, WPRun& run, const wp::wpSite& site) {
  base::Error err = appengine::appServeCurrentCode(ctx, site.dom);
  // The run goes on after this warning; the caller turns the returned error into a failed check.
  if (err) note(ctx, run, "warning: %v; the checks may meet the code as it was", err);
  return err;
}

// Saves the finished record; its error is the run's.
WPRunOutcome finish(WPRun& run, base::Error err) {
  run.FinishedAt = base::Time::Now().UTC();
  base::Error saved = SaveWPRun(run);
  // The record is moved out, so the caller must not use its run afterwards. An error passed in
  // wins over a failed save; a green run whose record cannot be saved therefore still returns an
  // error.
  return {std::move(run), err ? err : saved};
}

}  // namespace

base::Result<std::vector<WPRunTarget>> wpSelectTargets(const opreg::Ctx& ctx, wp::wpSite& site,
                                                       const wpSafeRequest& req) {
  installedComponents installed(ctx, site);
  if (!req.Targets.empty()) {
    std::vector<WPRunTarget> out = req.Targets;
    for (WPRunTarget& t : out) {
      // The version installed now, which the update starts from: a caller's
      // From (the copy's, in a clone-based update) is not this site's. A
      // plugin or theme whose update is on offer comes with it in the list;
      // one the list lacks (a must-use plugin) is asked for by name.
      t.From.clear();
      // A version the caller named is kept as it is. Otherwise it comes from the offer: with 1.0
      // installed and 1.1 on offer, From becomes 1.0 and To 1.1.
      if (t.To.empty()) {
        for (const WPRunTarget& a : installed.updates(t.Type))
          if (a.Slug == t.Slug) {
            t.From = a.From;
            t.To = a.To;
            break;
          }
        if (t.From.empty() && t.Type != "core")
          for (const wp::WPComponent& c : installed.list(t.Type))
            if (c.Slug == t.Slug) {
              // Listed, but with no update on offer: From is known without another call for this
              // one component, and To stays empty, which later asks for an update without a
              // version.
              t.From = c.Version;
              break;
            }
      }
      if (t.From.empty())
        t.From = t.Type == "core" ? installed.coreVersion() : wp::wpCurrentVersion(ctx, *site.r, t.Type, t.Slug);
    }
    // Explicit targets are returned even when nothing newer is on offer, so such a run is not
    // reported as nothing-to-do.
    return out;
  }
  std::vector<WPRunTarget> available;
  // This order is also the order of the updates, since the run goes through its targets as listed.
  for (const char* type : {"core", "plugin", "theme"}) {
    std::vector<WPRunTarget> some = installed.updates(type);
    available.insert(available.end(), some.begin(), some.end());
  }
  if (req.All) {
    for (WPRunTarget& t : available) t.Why = "all";
    return available;
  }
  return wpPolicySelect(*site.rec, available, EffectivePolicy(site.rec));
}

wpSnapshotRequest wpSnapshotRequestFor(const std::vector<WPRunTarget>& targets, std::string_view dbRollback) {
  wpSnapshotRequest out{.Reason = "safe-update", .Database = dbRollback != "never"};
  // One core target among many is enough for the full scope; Paths then stays empty.
  if (hasCore(targets)) {
    out.Scope = "full";
    out.Note = "before a core update";
    return out;
  }
  out.Scope = "component";
  // The directory is the type with an "s": plugin "breaker" gives wp-content/plugins/breaker. This
  // holds because core has already returned above.
  for (const WPRunTarget& t : targets) out.Paths.push_back("wp-content/" + t.Type + "s/" + t.Slug);
  std::sort(out.Paths.begin(), out.Paths.end());
  out.Note = base::Sprintf("before updating %d component(s)", targets.size());
  return out;
}

std::function<void()> wpHoldMaintenance(const opreg::Ctx& ctx, wp::wpSite& site) {
  if (wp::wpInSite(site, ".maintenance")) return [] {};
  // WordPress reads $upgrading as the start of the maintenance and ignores the file once it is ten
  // minutes old, so a hold left by a killed process ends by itself.
  const std::string content = base::Sprintf("<?php $upgrading = %d; ?>", static_cast<int64_t>(std::time(nullptr)));
  // A failed write is only a warning: the update goes on with the site open to visitors, and there
  // is nothing to take off later.
  if (base::Error err = wp::wpWriteAsAccount(site, ".maintenance", content, 0644)) {
    ctx.Warnf("maintenance mode could not be set on %s: %v", site.rec->ID, err);
    return [] {};
  }
  // The function refers to the caller's context and site, so it must be called while both still
  // exist.
  return [&ctx, &site] {
    if (base::Error err = wp::wpRemoveInSite(site, ".maintenance"))
      ctx.Warnf("maintenance mode is still on for %s: %v", site.rec->ID, err);
  };
}

WPRunOutcome wpRunSafeUpdate(const opreg::Ctx& ctx, wp::wpSite& site, const wpSafeRequest& req) {
  const wp::WPRecord& rec = *site.rec;
  auto id = wpSnapshotID(rec.ID);
  if (!id) return {std::nullopt, id.error()};
  // The verdict starts as green and each other ending overwrites it, so a new early exit has to
  // set its own.
  WPRun run{.ID = "run-" + *id, .Site = rec.ID, .Account = rec.Account,
            .Mode = req.Mode.empty() ? "in-place" : req.Mode, .StartedAt = base::Time::Now().UTC(),
            .Verdict = "green", .DryRun = req.DryRun};
  // For endings before the first change to the site: the reason goes into RollbackDetail although
  // nothing is rolled back.
  auto blocked = [&](std::string detail, base::Error err) {
    run.Verdict = "blocked";
    run.RollbackDetail = std::move(detail);
    return finish(run, err);
  };

  // One safe update of a site at a time: a second waits here.
  if (base::Error err = base::MkdirAll(runsRoot(), 0750)) return blocked(textfmt::shortErr(err), err);
  // The lock lives until the function returns, so it also covers the rollback and the probe after
  // it.
  auto lock = base::FileLock::Acquire(runsRoot() + "/" + WPSiteSlug(rec.ID) + ".lock");
  if (!lock) return blocked(textfmt::shortErr(lock.error()), lock.error());

  // Selected under the lock: a run that waited while another took a plugin from 1.0 to 1.1 starts
  // from 1.1.
  auto targets = wpSelectTargets(ctx, site, req);
  if (!targets) return blocked(textfmt::shortErr(targets.error()), targets.error());
  run.Targets = std::move(*targets);
  if (run.Targets.empty()) {
    run.Verdict = "nothing-to-do";
    return finish(run, {});
  }
  // Leaves after selection, before any probe, restore point or hold. The verdict is the same as
  // for an empty selection; DryRun and the filled Targets tell them apart.
  if (req.DryRun) {
    run.Verdict = "nothing-to-do";
    note(ctx, run, "dry run: %d component(s) would be updated", run.Targets.size());
    return finish(run, {});
  }

  // Must be measured before the files change, because the checks are given it as the state before
  // the update.
  const std::vector<appengine::appProbeResult> baseline = wpProbeSite(ctx, site);
  note(ctx, run, "baseline: %d probe(s)", baseline.size());
  // Both marks are set before the update, so that the checks get the logs' positions from before
  // it.
  const appengine::appLogMark phpLog = appengine::appMarkLog(site.home() + "/logs/php-" + site.dom.PHP + ".error.log");
  const appengine::appLogMark webLog =
      appengine::appMarkLog(paths::At("/var/log/kelvra/domains/" + rec.Domain + ".apache.error.log"));

  std::optional<WPSnapshot> snap;
  if (req.Snapshot) {
    const wpSnapshotRequest sr = wpSnapshotRequestFor(run.Targets, req.DBRollback);
    // Nothing on the site has been updated yet, so a failure here can end the run without a
    // rollback.
    auto taken = wpTakeSnapshot(ctx, site, sr.Reason, sr.Scope, sr.Paths, sr.Database, sr.Note);
    if (!taken)
      return blocked("no restore point could be taken, so nothing was updated: " + textfmt::shortErr(taken.error()),
                     taken.error());
    snap = std::move(*taken);
    run.Snapshot = snap->ID;
    note(ctx, run, "restore point %s (%d files, %s)", snap->ID, snap->Files, textfmt::humanBytes(snap->Bytes));
  } else {
    note(ctx, run, "no restore point was taken; a rollback can only use --version");
  }

  // Staged archives go on every way out from here.
  std::vector<std::string> staged;
  // Holds a reference to the list, so archives staged later are covered too. It is declared after
  // the list and therefore destroyed before it.
  struct Cleanup {
    wp::wpSite& site;
    std::vector<std::string>& names;
    ~Cleanup() {
      for (const std::string& n : names) site.r->removeFile(n);
    }
  } cleanup{site, staged};

  bool coreVerified = false;
  {
    // The hold lasts for this block only. WordPress answers 503 in maintenance mode, so checks
    // made under the hold would meet that page instead of the updated site.
    std::function<void()> release = wpHoldMaintenance(ctx, site);
    struct Release {
      std::function<void()>& fn;
      ~Release() { fn(); }
    } releaseOnExit{release};
    // Another version may stand in only where the version was not asked for by the user. A failed
    // "--version 1.2" stays an error, while the same failure under --all is tried again without a
    // version.
    const bool fallback = req.FromTrial || req.All || req.Policy;
    // Each target's From was read from this site after the lock was taken.
    for (WPRunTarget& t : run.Targets) {
      // Kept apart because t.To is later overwritten with the version found on the site.
      const std::string aim = trimmed(t.To);
      std::vector<std::string> cmd = wp::wpUpdateCommand(t.Type, t.Slug, aim);
      if (t.Type == "core") {
        auto archive = wpFetchCoreArchive(ctx, site, aim, wpCoreLocale(ctx, site));
        // Without an aimed-at version the newest release is fetched; on a
        // site newer than the catalogue that would be a downgrade.
        if (archive && aim.empty() && !t.From.empty() && wp::wpVersionCompare(archive->rel.Version, t.From) < 0) {
          // This archive is not in the staged list yet, so the cleanup would miss it.
          site.r->removeFile(archive->name);
          archive = base::Fail(opreg::Fail("conflict", "version",
                                           base::Sprintf("the catalogue's newest WordPress %s is older than the "
                                                         "installed %s; nothing was applied",
                                                         archive->rel.Version, t.From)));
        }
        if (!archive) {
          t.Error = textfmt::shortErr(archive.error());
          // Skipped keeps this error out of the rollback reasons: core was not touched, so a run
          // with core as its one target can end green with the error in its record.
          t.Skipped = true;
          note(ctx, run, "core %s was not applied: %s", aim, t.Error);
          continue;
        }
        // Listed before WP-CLI runs, so the archive is removed even when the update fails.
        staged.push_back(archive->name);
        coreVerified = true;
        // Replaces the usual command so that WP-CLI installs the fetched archive. The constant
        // makes WordPress's own HTTP functions refuse requests to other hosts meanwhile.
        cmd = {"core", "update", archive->path, "--version=" + t.To, "--force",
               "--exec=define(\"WP_HTTP_BLOCK_EXTERNAL\", true);"};
      }
      note(ctx, run, "wp %s", textfmt::Join(cmd, " "));
      auto ran = site.r->run(ctx, cmd);
      if (!ran && !aim.empty() && t.Type != "core" && fallback) {
        note(ctx, run, "%s %s is not installable by version; taking the advertised update instead", t.Type, t.Slug);
        ran = site.r->run(ctx, wp::wpUpdateCommand(t.Type, t.Slug, ""));
      }
      if (!ran) {
        // The remaining targets are still tried; this error becomes an "update:" reason after the
        // checks and turns the run red.
        t.Error = textfmt::shortErr(ran.error());
        continue;
      }
      // The site is asked again instead of relying on the exit status: a command that succeeds but
      // leaves 1.0 at 1.0 counts as unchanged, and so does a version that reads as empty.
      t.To = wp::wpCurrentVersion(ctx, *site.r, t.Type, t.Slug);
      t.Changed = !t.To.empty() && t.To != t.From;
      if (!aim.empty() && fallback && t.To != aim)
        note(ctx, run, "warning: %s %s is now %s and the trial ran against %s", t.Type, t.Slug, t.To, aim);
    }
  }

  base::Error stale = serveCurrentCode(ctx, run, site);
  run.Checks = wpRunChecks(ctx, site, baseline, phpLog, webLog, run.Targets, coreVerified);
  // Checks that may have met the old code prove nothing about the new.
  if (stale)
    run.Checks.push_back({.Name = "fresh-code", .Status = "fail",
                          .Detail = "the site's PHP pool may still serve the code as it was: " + textfmt::shortErr(stale)});
  // Failed checks and failed updates count alike, as in "http, update:breaker"; a single one is
  // enough for a rollback.
  std::vector<std::string> reasons;
  for (const WPCheck& c : run.Checks)
    if (c.Failed()) reasons.push_back(c.Name);
  for (const WPRunTarget& t : run.Targets)
    if (!t.Error.empty() && !t.Skipped) reasons.push_back("update:" + t.Slug);
  if (reasons.empty()) {
    note(ctx, run, "verdict green");
    return finish(run, {});
  }
  run.Verdict = "red";
  note(ctx, run, "verdict red (%s) — rolling back", textfmt::Join(reasons, ", "));
  // Without a restore point the rollback gets a null pointer and relies on each target's From to
  // pin the old version back.
  run.RollbackDetail = wpRollback(ctx, site, run, snap ? &*snap : nullptr, reasons, req.DBRollback);
  run.RolledBack = true;
  (void)serveCurrentCode(ctx, run, site);
  const appengine::appProbeResult after = appengine::appSettledProbe(rec.URL);
  WPCheck check{.Name = "after-rollback", .Millis = after.Millis};
  // Status 0 counts as no answer and fails, as does 500 and above; a 404 passes, since the site is
  // answering. The verdict stays red either way.
  if (after.Status != 0 && after.Status < 500) {
    check.Status = "pass";
    check.Detail = base::Sprintf("%s answers %d after the rollback", rec.URL, after.Status);
  } else {
    check.Status = "fail";
    check.Detail = base::Sprintf("%s still answers %d after the rollback — this site needs a person", rec.URL,
                                 after.Status);
  }
  run.Checks.push_back(std::move(check));
  return finish(run, {});
}

base::Error wpSafeUpdateChoice(const WPSafeUpdateParams& p) {
  // Each condition adds one: --type with --all gives 2 and no choice gives 0, and both are
  // refused.
  const int named = (!p.Type.empty()) + (p.All == "on") + (p.Policy == "on");
  if (named == 1) return {};
  return opreg::Fail("invalid_parameter", "type", "name exactly one of --type <core|plugin|theme>, --all, or --policy");
}

base::Result<wpSafeRequest> wpSafeRequestFor(const WPSafeUpdateParams& p, std::string_view site) {
  wpSafeRequest req{.Snapshot = p.Snapshot != "off", .DBRollback = p.DBRollback, .DryRun = p.DryRun == "on",
                    .Mode = "in-place"};
  // Relies on wpSafeUpdateChoice having passed: without a type, whatever is not --all must be
  // --policy.
  if (p.Type.empty()) {
    req.All = p.All == "on";
    req.Policy = !req.All;
    return req;
  }
  // For core the given slug is ignored and replaced by the fixed name.
  std::string slug = lowered(p.Slug);
  if (p.Type == "core")
    slug = std::string(kWPCoreApp);
  else if (!wp::wpSlugOK(slug))
    return base::Fail(opreg::Fail(
        "invalid_parameter", "slug",
        base::Sprintf("a %s update needs a slug; `kelvctl wp updates --site %s` lists what is available", p.Type,
                      site)));
  // From is left out because wpSelectTargets reads it from the site; an empty version lets it take
  // the one on offer.
  req.Targets.push_back({.Type = p.Type, .Slug = slug, .To = trimmed(p.Version), .Why = "requested"});
  return req;
}

base::Result<WPRunResult> wpSafeUpdateOp(opreg::Ctx& ctx, const WPSafeUpdateParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  if (base::Error err = wpSafeUpdateChoice(p)) return base::Fail(err);
  auto sel = wp::wpOneSite(ctx, p.Account, p.Site);
  if (!sel) return base::Fail(sel.error());
  // Points into sel, which must stay alive for the rest of the operation.
  wp::WPRecord& rec = *sel->recs.front();
  auto built = wpSafeRequestFor(p, rec.ID);
  if (!built) return base::Fail(built.error());
  const wpSafeRequest& req = *built;

  // The record is looked up again by its ID because a run can take long. The slow measuring
  // happens before the registry update, which only stores the card; a site gone by then is passed
  // over, and errors here do not change the operation's result.
  auto remeasure = [&ctx](const std::string& id) {
    auto again = wp::wpOneSite(ctx, "", id);
    if (!again) return;
    wp::WPCard card = wp::wpMeasure(ctx, *again->recs.front());
    (void)wp::wpRegistryUpdate([&](wp::WPRegistry& reg) -> base::Error {
      if (wp::WPRecord* stored = reg.Get(id)) wp::wpStoreCard(*stored, std::move(card));
      return {};
    });
  };

  if (p.Mode == "clone") {
    WPRunOutcome out = wpRunCloneUpdate(ctx, rec, p, req);
    // Measured even when the clone-based run returns an error, as long as it left a record.
    if (out.run) remeasure(rec.ID);
    if (out.err) return base::Fail(out.err);
    return WPRunResult{out.run ? std::move(*out.run) : WPRun{}};
  }

  auto site = wp::wpOpenSite(ctx, rec);
  if (!site) return base::Fail(site.error());
  WPRunOutcome out = wpRunSafeUpdate(ctx, *site, req);
  // Closed before the error is looked at, so both outcomes release the site.
  site->close();
  if (out.err) return base::Fail(out.err);
  remeasure(rec.ID);
  // The run is present here: the one outcome without a record carries an error and has already
  // returned.
  return WPRunResult{std::move(*out.run)};
}

base::Result<WPRunList> wpRunListOp(opreg::Ctx& ctx, const WPRunListParams& p) {
  const std::string site = lowered(p.Site);
  // An account user sees the runs of its own sites only.
  auto account = wp::wpScopeAccount(ctx, p.Account);
  if (!account) return base::Fail(account.error());
  // Read without a site or limit and filtered below, so that Limit counts matching runs: a limit
  // of 5 gives five runs of the asked-for site, not the matches among five runs of all sites.
  auto runs = ListWPRuns("", 0);
  if (!runs) return base::Fail(runs.error());
  WPRunList out;
  for (WPRun& r : *runs) {
    if (!site.empty() && base::ascii::ToLower(r.Site) != site) continue;
    if (!account->empty() && r.Account != *account) continue;
    out.push_back(std::move(r));
    // Zero or a negative limit means no limit.
    if (p.Limit > 0 && static_cast<int64_t>(out.size()) >= p.Limit) break;
  }
  return out;
}

std::string wpRunText(const WPRun& run) {
  std::string out = "[kelvra] safe update of " + run.Site + (run.DryRun ? " (dry run)" : "") + "\n";
  if (run.Targets.empty()) out += "  nothing to update\n";
  for (const WPRunTarget& t : run.Targets) {
    // The error is tested first, so a target that has one is never shown as updated or current.
    if (!t.Error.empty())
      out += base::Sprintf("  !  %s %s: %s\n", t.Type, t.Slug, t.Error);
    else if (t.Changed)
      out += base::Sprintf("  →  %s %s %s → %s   (%s)\n", t.Type, t.Slug, t.From, t.To, t.Why);
    else
      out += base::Sprintf("  =  %s %s %s (already current)\n", t.Type, t.Slug, t.From);
  }
  if (!run.Snapshot.empty()) out += base::Sprintf("  restore point: %s\n", run.Snapshot);
  for (const WPCheck& c : run.Checks) {
    // The labels are padded to four characters to keep the columns aligned; a status other than
    // the three named shows as ok.
    const char* label = c.Status == "fail" ? "FAIL" : c.Status == "warn" ? "warn" : c.Status == "skipped" ? "--  " : "ok  ";
    out += base::Sprintf("  %s %-16s %s\n", label, c.Name, c.Detail);
  }
  out += base::Sprintf("  verdict: %s", run.Verdict);
  if (run.RolledBack) out += base::Sprintf("\n  ROLLED BACK: %s", run.RollbackDetail);
  return textfmt::trimTrailingNewlines(std::move(out));
}

std::string WPRunResult::Text() const { return wpRunText(Run); }

std::string WPRunList::Text() const {
  // Each run below adds its own leading line break, so the text ends without one.
  if (empty()) return "SAFE UPDATE RUNS\n  (none)";
  std::string out = "SAFE UPDATE RUNS";
  for (const WPRun& r : *this)
    out += base::Sprintf("\n  %-40s %-22s %-14s %d target(s)  %s", r.ID, r.Site,
                         r.Verdict + (r.RolledBack ? " rolled-back" : ""), r.Targets.size(), textfmt::humanAge(r.StartedAt));
  return out;
}

}  // namespace kelvra::wpupdate
