/*
 * Moves one installation to another release, checks the result and puts the restore point back
 * when a check fails. appSafeUpgrade takes the installation's lock, goes through the refusals and
 * then hands over to the recipe's own pipeline, whose run must pass appEnforceContract, or to
 * appGenericUpgrade. The generic path probes the site, takes a restore point, stages the release,
 * upgrades, and compares fresh probes and logs with those from before; the order matters, because
 * the baseline and the restore point must show the old state. One AppRun record travels through
 * these steps and is saved at whichever point the generic pipeline ends. A red verdict is a result
 * and not an error, so callers have to read both the run and the error.
 */
#include "apps/engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "appengine/copy.hpp"
#include "appengine/poolcode.hpp"
#include "appengine/stage.hpp"
#include "apps/merge.hpp"
#include "apps/snapshot.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "lifecycle/node_step.hpp"
#include "opreg/failure.hpp"
#include "state/errors.hpp"
#include "sys/account.hpp"
#include "textfmt/text.hpp"

namespace kelvra::apps {

namespace {

using appengine::appProbeResult;

// A line of the run: kept in its log and written to the operation's.
template <class... A>
void logRun(const opreg::Ctx& ctx, AppRun& run, std::string_view format, const A&... args) {
  // Formatted once for both places. The operation's log gets the line first because the move into
  // the run's log empties it.
  std::string line = base::Sprintf(format, args...);
  if (ctx.Log) ctx.Log(line);
  run.Log.push_back(std::move(line));
}

base::Error finish(AppRun& run) {
  // The end time has to be set before saving, or the stored record would lack it.
  run.FinishedAt = base::Time::Now().UTC();
  return SaveAppRun(run);
}

// A run that stopped on the way: saved (a failure to save it is not the
// news), returned with the error of the step that stopped it.
appUpgradeOutcome blocked(AppRun& run, std::string_view why, base::Error err) {
  // The reason and the error are joined without a separator, so callers end the reason with ": ".
  // The run is moved out, so the caller must return at once and not use it again.
  run.Verdict = "blocked";
  run.RollbackDetail = std::string(why) + textfmt::shortErr(err);
  (void)finish(run);
  return {std::move(run), std::move(err)};
}

// A run that ends here; only a failure to save it is an error.
appUpgradeOutcome saved(AppRun& run) {
  // Saved before the move, since the record is empty afterwards.
  base::Error err = finish(run);
  return {std::move(run), std::move(err)};
}

// The installation's pool serves the files as they are now, before they are
// checked; the error when it may not.
base::Error serveCurrentCode(const opreg::Ctx& ctx, const appInstance& inst, AppRun& run) {
  // The error goes back to the caller as well as into the log: after an upgrade it becomes a
  // failed check, while rollBack goes on without it.
  base::Error err = appengine::appServeCurrentCode(ctx, inst.dom);
  if (err) logRun(ctx, run, "warning: %v; the checks may meet the code as it was", err);
  return err;
}

std::string joined(const std::vector<std::string>& names) { return textfmt::Join(names, ", "); }

// Removes the staging directory however the pipeline returns.
struct StageCloser {
  // A reference, so the staged release has to outlive the closer. appGenericUpgrade declares the
  // closer after the release, and locals are destroyed in reverse order.
  appengine::appStagedRelease& staged;
  ~StageCloser() { staged.close(); }
};

// Puts the restore point back after a red verdict and says how it went.
appUpgradeOutcome rollBack(opreg::Ctx& ctx, appInstance& inst, const appRecipe& recipe, const appChangeOptions& opts,
                           const std::optional<AppSnapshot>& snap, AppRun& run) {
  // The verdict stays red and RolledBack false, but RollbackDetail is filled in, so the record
  // says what became of the rollback.
  if (!snap) {
    run.RollbackDetail = "there was no restore point, so nothing could be put back; this installation needs a person";
    (void)finish(run);
    return {std::move(run), {}};
  }
  // The database goes back unless the caller chose "never" or the restore point holds none. With
  // "never", only the files return and the data stays as the upgrade left it.
  const bool database = opts.DBRollback != "never" && !snap->Database.empty();
  // A failed restore is told in the record and not as an error. RolledBack stays false, and To
  // keeps the version that was aimed at.
  if (base::Error err = appRestoreSnapshot(ctx, inst, *snap, database)) {
    run.RollbackDetail =
        "restoring restore point " + snap->ID + " failed (" + textfmt::shortErr(err) + "); this installation needs a person";
    (void)finish(run);
    return {std::move(run), {}};
  }
  run.RolledBack = true;
  run.RollbackDetail =
      base::Sprintf("restored %s from restore point %s", database ? "files and database" : "files", snap->ID);
  // Read from the restored files: a failed move from 4.1 to 4.2 ends with To at 4.1 again, not at
  // the release that was tried.
  run.To = recipe.detect(inst.dir).first;
  (void)serveCurrentCode(ctx, inst, run);
  const std::string url = inst.probeBase() + "/";
  const appProbeResult p = appengine::appSettledProbe(url);
  // A 404 or a login page's 401 still shows that the site answers; 0 and anything from 500 up
  // count as failure. The check does not alter the verdict, which is already red.
  if (p.Status >= 1 && p.Status <= 499)
    run.Checks.push_back({"after-rollback", "pass", base::Sprintf("%s answers %d after the rollback", url, p.Status),
                          p.Millis});
  else
    run.Checks.push_back({"after-rollback", "fail",
                          base::Sprintf("%s still answers %d after the rollback — this installation needs a person", url,
                                        p.Status),
                          p.Millis});
  return saved(run);
}

}  // namespace

std::string appShownVersion(std::string_view version) {
  // Blank includes text made of spaces only. Any other version is returned as it is, without
  // trimming.
  if (base::ascii::TrimSpace(version).empty()) return "an unknown version";
  return std::string(version);
}

// Waits for the node lock, then compares the stored site with the copy in inst, which was loaded
// earlier and may be out of date after the wait. The lock is a local of this function, so the long
// upgrade that follows does not keep other changes on the node waiting.
base::Error appSiteTurn(const opreg::Ctx& ctx, std::string_view op, const appInstance& inst) {
  auto lock = lifecycle::nodeLockFor(ctx, std::string(op), lifecycle::firstTurnWait(ctx));
  if (!lock) return lock.error();
  const std::string& id = inst.rec->ID;
  auto site = state::LoadDomain(inst.dom.Name);
  // Tested ahead of the general error return, so that a removed site gets a clear answer instead
  // of a bare load error.
  if (!site && base::Is(site.error(), state::ErrNotFound))
    return opreg::Fail("not_found", "instance",
                       base::Sprintf("the site %s of %s was removed; nothing was changed", inst.dom.Name, id));
  if (!site) return site.error();
  auto acc = state::LoadAccount(site->Account);
  if (!acc) return acc.error();
  // Later steps rely on these values. The PHP version, for instance, is part of the error log's
  // path, so after a switch from one version to another the checks would read the log of the wrong
  // one.
  if (site->Account != inst.dom.Account || site->PHP != inst.dom.PHP || site->Docroot() != inst.dom.Docroot() ||
      acc->State != inst.acc.State)
    return opreg::Fail(
        "conflict", "instance",
        base::Sprintf("the site %s changed (its account, PHP version, document root or state) before %s began; "
                      "nothing was changed — run it again",
                      inst.dom.Name, id));
  return {};
}

// The refusals below return no run record, so a refused upgrade leaves nothing in the run list.
// Those that need no turn on the node come first, and a caller must not already hold this
// installation's lock.
appUpgradeOutcome appSafeUpgrade(opreg::Ctx& ctx, appInstance& inst, const appRecipe& recipe,
                                 const appChangeOptions& opts) {
  // The run goes beside the node write lock (the recipe's tools are the
  // site's own code); one change of an installation at a time.
  auto held = appLockInstallation(inst.rec->ID);
  if (!held) return {std::nullopt, held.error()};
  const AppRecipeMeta meta = recipe.meta();
  // The drill's fault goes away only by the restore point's return: without
  // one the site would stay broken.
  if (opts.Drill && !opts.Snapshot)
    return {std::nullopt,
            opreg::Fail("invalid_parameter", "drill",
                        "a rollback drill needs a restore point to take its fault away; run it without --snapshot off")};
  // Comes before the search for a pipeline of the recipe's own, so "owner" wins even when the
  // recipe has one.
  if (meta.Upgrade == "owner") {
    const std::string note =
        meta.UpgradeNote.empty() ? std::string("this platform does not move its releases") : meta.UpgradeNote;
    return {std::nullopt,
            opreg::Fail("not_supported", "app",
                        base::Sprintf("%s: %s. Kelvra still takes restore points for it (`kelvctl app snapshots`) and "
                                      "still puts it back (`kelvctl app restore`)",
                                      meta.Name, note))};
  }
  // Blocking, gating and an own pipeline are optional interfaces. A recipe that does not implement
  // one gives a null cast, and that step is passed over.
  if (const auto* b = dynamic_cast<const appUpdateBlocker*>(&recipe))
    if (std::string why = b->notUpdatable(inst); !why.empty())
      return {std::nullopt, opreg::Fail("setup_pending", "app", base::Sprintf("%s: %s", inst.rec->ID, why))};
  // A release that cannot be selected is no refusal at this point: appGenericUpgrade selects again
  // and records the error in a blocked run.
  if (const auto* g = dynamic_cast<const appReleaseGate*>(&recipe))
    if (auto release = appengine::appSelectRelease(meta.Slug, opts.Version))
      if (std::string why = g->refuseRelease(inst, *release); !why.empty())
        return {std::nullopt, opreg::Fail("upgrade_refused", "app", base::Sprintf("%s: %s", inst.rec->ID, why))};
  // A dry run changes nothing, so it neither waits for the node lock nor compares the site's
  // state.
  if (!opts.DryRun)
    if (base::Error err = appSiteTurn(ctx, "app.update", inst)) return {std::nullopt, err};
  if (const auto* own = dynamic_cast<const appSafeUpgrader*>(&recipe)) {
    appUpgradeOutcome out = own->safeUpgrade(ctx, inst, opts);
    // The pipeline's own error takes precedence; the contract is checked only when it reported
    // success.
    if (!out.Err) out.Err = appEnforceContract(out.Run, opts);
    return out;
  }
  return appGenericUpgrade(ctx, inst, recipe, opts);
}

// Holds a recipe's own pipeline to what the generic one promises: a record, a verdict, a restore
// point for a change and a word about the rollback after red. Other verdicts, such as "amber" or
// "blocked", need no restore point and pass.
base::Error appEnforceContract(const std::optional<AppRun>& run, const appChangeOptions& opts) {
  auto broken = [](std::string message) { return opreg::Fail("engine_contract", "", std::move(message)); };
  if (!run) return broken("the recipe's own pipeline returned no run record; nothing about this change can be verified");
  const AppRun& r = *run;
  if (r.Verdict.empty())
    return broken(base::Sprintf(
        "run %s reached no verdict; the change is not reported as safe because nothing said it was", r.ID));
  // With snapshots on and no dry run, a "green" run whose Snapshot is empty fails here. With
  // snapshots off, the same run passes.
  if (opts.Snapshot && !opts.DryRun && (r.Verdict == "green" || r.Verdict == "red") && r.Snapshot.empty())
    return broken(base::Sprintf("run %s changed %s without a restore point; the rollback guarantee was not kept", r.ID,
                                r.Instance));
  // A rollback that failed is acceptable as long as the record says so; silence is not.
  if (r.Verdict == "red" && !r.RolledBack && r.RollbackDetail.empty())
    return broken(base::Sprintf("run %s went red and says nothing about a rollback", r.ID));
  return {};
}

appUpgradeOutcome appGenericUpgrade(opreg::Ctx& ctx, appInstance& inst, const appRecipe& recipe,
                                    const appChangeOptions& opts) {
  const AppRecord& rec = *inst.rec;
  const AppRecipeMeta meta = recipe.meta();
  auto id = appSnapshotID(rec.ID);
  // No record exists yet, so this error travels alone. From here on a stop goes through blocked,
  // which saves the run.
  if (!id) return {std::nullopt, id.error()};
  // "green" is only the starting value. Each path that ends otherwise overwrites it before saving,
  // and a new early return has to do the same.
  AppRun run{.ID = "run-" + *id, .Instance = rec.ID, .App = rec.App, .Account = rec.Account, .Action = "upgrade",
             .StartedAt = base::Time::Now().UTC(), .Targets = 1, .Verdict = "green", .DryRun = opts.DryRun};
  // Taken from the files on disk rather than from the registry record, which may be older.
  run.From = recipe.detect(inst.dir).first;

  auto release = appengine::appSelectRelease(meta.Slug, opts.Version);
  if (!release) return blocked(run, "no release could be chosen: ", release.error());
  run.To = release->Version;
  // Stops only when no version was asked for. An installation on 4.3 ends here by default, but
  // asking for 4.3 by name installs it again, and an unknown current version always goes on.
  if (!run.From.empty() && run.From == release->Version && base::ascii::TrimSpace(opts.Version).empty()) {
    run.Verdict = "nothing-to-do";
    logRun(ctx, run, "%s is already on %s", rec.ID, run.From);
    return saved(run);
  }
  if (opts.DryRun) {
    // Shares its verdict with "already up to date"; the log line and the DryRun flag tell them
    // apart. This run is saved too.
    run.Verdict = "nothing-to-do";
    logRun(ctx, run, "dry run: %s would move from %s to %s", rec.ID, appShownVersion(run.From), release->Version);
    return saved(run);
  }

  // Probed before anything is touched, so that a page that was already broken can be told from one
  // the upgrade broke.
  const std::vector<appProbeResult> baseline = appProbeInstance(ctx, inst, recipe);
  logRun(ctx, run, "baseline: %d probe(s)", baseline.size());
  // Both logs are marked before the change, which lets the later check leave out errors that were
  // there already.
  const appengine::appLogMark phpLog =
      appengine::appMarkLog(paths::At(base::Sprintf("/home/%s/logs/php-%s.error.log", inst.dom.Account, inst.dom.PHP)));
  const appengine::appLogMark siteLog =
      appengine::appMarkLog(paths::At(base::Sprintf("/home/%s/logs/%s.error.log", inst.dom.Account, inst.dom.Name)));

  std::optional<AppSnapshot> snap;
  if (opts.Snapshot) {
    const AppSnapshotSpec spec = recipe.snapshotSpec(rec);
    auto taken = appTakeSnapshot(ctx, inst, spec, "update", base::Sprintf("before %s %s", meta.Slug, release->Version));
    // When a restore point was asked for and cannot be taken, the run stops while the installation
    // is still untouched.
    if (!taken) return blocked(run, "no restore point could be taken, so nothing was changed: ", taken.error());
    snap = std::move(*taken);
    run.Snapshot = snap->ID;
    logRun(ctx, run, "restore point %s (%d files, %s)", snap->ID, snap->Files, textfmt::humanBytes(snap->Bytes));
  } else {
    logRun(ctx, run, "no restore point was taken; this change cannot be undone by the engine");
  }

  appengine::AppUnwrapFn unwrap;
  // The lambda keeps a plain pointer to the recipe, which stays valid because the caller's
  // reference outlives this call. Without the interface, unwrap stays an empty function.
  if (const auto* u = dynamic_cast<const appReleaseUnwrapper*>(&recipe))
    unwrap = [u](const std::string& stripped) { return u->unwrapRelease(stripped); };
  // Staged ahead of the upgrade, so a download or unpacking that fails leaves the installation as
  // it was.
  auto staged = appengine::appStageRelease(ctx, meta.Slug, unwrap, *release, "");
  if (!staged) return blocked(run, "the release could not be staged, so nothing was changed: ", staged.error());
  StageCloser closeStage{*staged};

  logRun(ctx, run, "upgrading %s from %s to %s", rec.ID, appShownVersion(run.From), release->Version);
  // An error does not return here, because the files may be half replaced by now. The run
  // continues to the checks and reaches rollBack through the failed "upgrade" entry.
  base::Error upgradeErr = recipe.upgrade(ctx, inst, *release, staged->Dir);
  if (upgradeErr) logRun(ctx, run, "the upgrade step failed: %s", textfmt::shortErr(upgradeErr));
  if (opts.Drill) {
    if (base::Error err = appInjectDrillFault(inst, recipe))
      return blocked(run, "the drill could not break the entry point: ", err);
    logRun(ctx, run, "drill: %s has been made to fail on purpose; the checks below are real", recipe.entryPoint());
  }

  // Must come before the checks; otherwise a pool that still holds the old code could answer well
  // for a broken release.
  base::Error stale = serveCurrentCode(ctx, inst, run);
  run.Checks = appRunChecks(ctx, inst, recipe, baseline, phpLog, siteLog);
  // Checks that may have met the old code prove nothing about the new.
  if (stale)
    run.Checks.push_back({"fresh-code", "fail",
                          "the installation's PHP pool may still serve the code as it was: " + textfmt::shortErr(stale), 0});
  std::vector<std::string> failed;
  // Names are gathered before the entries for the upgrade and the drill are added, so those two
  // add themselves to the list where needed.
  for (const AppCheck& c : run.Checks)
    if (c.Failed()) failed.push_back(c.Name);
  if (upgradeErr) {
    failed.push_back("upgrade");
    run.Checks.push_back({"upgrade", "fail", textfmt::shortErr(upgradeErr), 0});
  }
  // A drill ends red either way: a caught fault leaves failed names in the list, and an uncaught
  // one puts "drill" there. Both lead to rollBack, which takes the fault away again.
  if (opts.Drill) {
    if (!failed.empty()) {
      run.Checks.push_back({"drill", "pass", "the injected fault was caught by: " + joined(failed), 0});
    } else {
      failed = {"drill"};
      run.Checks.push_back({"drill", "fail",
                            "the entry point was made to fail and every check still passed — the verification cannot "
                            "see this installation (does its address resolve, and does the web server serve it?)",
                            0});
    }
  }

  if (!failed.empty()) {
    run.Verdict = "red";
    logRun(ctx, run, "verdict red (%s) — rolling back", joined(failed));
    return rollBack(ctx, inst, recipe, opts, snap, run);
  }
  // Read back from the files, so the record shows what the installation now reports and not just
  // the release that was chosen.
  run.To = recipe.detect(inst.dir).first;
  logRun(ctx, run, "verdict green — %s is on %s", rec.ID, appShownVersion(run.To));
  return saved(run);
}

std::vector<appProbeResult> appProbeInstance(opreg::Ctx& ctx, appInstance& inst, const appRecipe& recipe) {
  std::vector<std::string> urls;
  std::set<std::string> seen;
  // Trims each address and keeps the first of any duplicates, in order. If the recipe names the
  // front page again, it is still fetched once.
  auto add = [&](std::string_view url) {
    std::string u(base::ascii::TrimSpace(url));
    if (u.empty() || !seen.insert(u).second) return;
    urls.push_back(std::move(u));
  };
  // Without this test an empty base would add "/" as an address of its own.
  if (const std::string base(base::ascii::TrimSpace(inst.probeBase())); !base.empty()) add(base + "/");
  for (const std::string& u : recipe.probes(ctx, inst)) add(u);
  std::vector<appProbeResult> out;
  out.reserve(urls.size());
  for (const std::string& u : urls) {
    appProbeResult p = appengine::appFetch(u);
    // A failed probe is logged and kept, so the comparison afterwards knows that the page did not
    // answer before the change either.
    if (!p.Err.empty()) ctx.Logf("probe %s: %s", u, p.Err);
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<AppCheck> appRunChecks(opreg::Ctx& ctx, appInstance& inst, const appRecipe& recipe,
                                   const std::vector<appProbeResult>& baseline, const appengine::appLogMark& phpLog,
                                   const appengine::appLogMark& siteLog) {
  std::map<std::string, appProbeResult> after;
  // Fetches exactly the addresses of the baseline and does not ask the recipe again, since its
  // list might differ after the upgrade and leave pages with nothing to compare. An empty baseline
  // gives no fetches.
  for (const appProbeResult& b : baseline) after[b.URL] = appengine::appFetch(b.URL);
  std::vector<AppCheck> out;
  const appengine::appHTTPVerdictResult http = appengine::appHTTPVerdict(baseline, after);
  out.push_back({"http", http.Status, http.Detail, http.Slowest});
  // Read after the fetches, because those requests are what makes the new code run and write its
  // errors.
  const appengine::appVerdict logs = appengine::appLogVerdict({phpLog, siteLog});
  out.push_back({"php-error-log", logs.Status, logs.Detail, 0});
  const appengine::appVerdict dom = appengine::appDOMVerdict(baseline, after, recipe.domMarkers());
  out.push_back({"dom", dom.Status, dom.Detail, 0});
  for (AppCheck& c : recipe.checks(ctx, inst)) out.push_back(std::move(c));
  return out;
}

// Overwrites the entry point with PHP that throws, so that the checks have a real fault to find.
// The old content is not kept here: only the restore point brings it back, which is why
// appSafeUpgrade refuses a drill without one.
base::Error appInjectDrillFault(const appInstance& inst, const appRecipe& recipe) {
  const std::string entry = recipe.entryPoint();
  const std::string& id = inst.rec->ID;
  if (entry.empty())
    return opreg::Fail("not_supported", "drill",
                       base::Sprintf("%s has no single entry point, so the rollback drill has nothing to break",
                                     recipe.meta().Name));
  // Any ".." is refused, even inside a file name, which keeps the test simple at the cost of a few
  // odd names.
  if (entry.find("..") != std::string::npos || entry.starts_with('/'))
    return opreg::Fail("not_supported", "drill", base::Sprintf("%q is not an installation-relative file", entry));
  // "public/index.php" gives the name "index.php" and the sub-path "/public"; a plain "index.php"
  // gives an empty sub-path, which means the installation's own directory.
  const size_t slash = entry.rfind('/');
  const std::string name = slash == std::string::npos ? entry : entry.substr(slash + 1);
  const std::string sub = slash == std::string::npos ? "" : "/" + entry.substr(0, slash);
  auto notThere = [&] {
    return opreg::Fail("not_found", "drill", base::Sprintf("%s has no %s to break", id, entry));
  };
  // The directories on the way are the account's: reached from its home
  // without a link leading out of it.
  auto dir = appOpenTree(paths::At(inst.dir + sub));
  if (!dir || name.empty()) return notThere();
  appengine::AppFd dirFd(*dir);
  struct stat st {};
  // Looks at the entry itself and not at what a link points to, so a symbolic link is turned down
  // by the regular-file test that follows.
  if (::fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return notThere();
  if (!S_ISREG(st.st_mode))
    return opreg::Fail("not_supported", "drill",
                       base::Sprintf("%s is not a regular file at %s; the drill does not write through it", entry, id));
  // Without O_CREAT the drill cannot make a new file. O_NOFOLLOW fails if the entry became a link
  // since the test above, and O_NONBLOCK avoids hanging if it became a pipe. O_TRUNC empties the
  // file at this moment, before any byte is written.
  const int fd = ::openat(dirFd.get(), name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return opreg::Fail("not_supported", "drill",
                       base::Sprintf("%s at %s could not be opened for the drill: %v", entry, id,
                                     base::PathError("open", inst.dir + "/" + entry, errno)));
  const std::string text = "<?php\n"
                           "// kelvra-rollback-drill — written by `kelvctl app update --drill`.\n"
                           "// The engine put this here on purpose and its own rollback removes it.\n"
                           "throw new Error(" +
                           appengine::phpStringLiteral("kelvra-rollback-drill") + ");\n";
  base::Error err;
  // write may take only part of the text or be interrupted by a signal, so the loop goes on from
  // the bytes already done.
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::PathError("write", inst.dir + "/" + entry, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on closing. An earlier write error is kept, since
  // it came first.
  if (::close(fd) != 0 && !err) err = base::PathError("close", inst.dir + "/" + entry, errno);
  if (err) return err;
  // Gives the file to the account's user and group without following a link. The call is repeated
  // only after an interruption; another failure ends the loop and does not fail the drill.
  if (auto ids = sys::userIDs(inst.acc.Username)) {
    while (::fchownat(dirFd.get(), name.c_str(), ids->uid, ids->gid, AT_SYMLINK_NOFOLLOW) != 0 && errno == EINTR) {
    }
  }
  return {};
}

}  // namespace kelvra::apps
