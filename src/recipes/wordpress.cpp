/*
 * Presents the sites of the WordPress registry as application records and carries the engine's
 * requests back to the WordPress code. Records, cards and runs are translated on the way out; on
 * the way in, wpRecordFor rebuilds the site id from a record's domain and path and looks it up in
 * a freshly loaded registry. An update goes from safeUpgrade, which opens and closes the site, to
 * wpUpgradeOpened, which builds the request, runs the pipeline and saves the translated run.
 * Nothing is kept between calls, so a site detached in the meantime is reported as gone.
 */
#include "recipes/wordpress.hpp"

#include <chrono>

#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"
#include "wp/card.hpp"
#include "wp/site.hpp"
#include "wp/toggle.hpp"

namespace kelvra::recipes {

namespace {

// Instance ids, records, runs and meta() all take the slug from here, so they agree on it.
constexpr std::string_view kSlug = "wordpress";

// The verbs of the effective policy: core, plugins, themes, then every
// per-plugin one.
std::vector<std::string> policyVerbs(const wp::WPPolicy& p) {
  std::vector<std::string> out = {p.Core, p.Plugins, p.Themes};
  for (const auto& [slug, verb] : p.PerPlugin) out.push_back(verb);
  return out;
}

// An empty result means that no check was made, while a word not listed here becomes "unknown", so
// a new state is never reported as "ok" by accident.
std::string integrityOf(std::string_view wp) {
  if (wp.empty()) return "not-checked";
  if (wp == "ok" || wp == "fileset") return "ok";
  if (wp == "modified") return "modified";
  return "unknown";
}

// The id comes from Domain and Path, not from rec.ID, which carries the application's slug as
// well.
std::string siteIDOf(const apps::AppRecord& rec) { return wp::WPSiteID(rec.Domain, rec.Path); }

}  // namespace

// ---- translations ----

apps::AppPolicy wpPolicyToApp(const wp::WPRecord& rec) {
  // The effective policy is used rather than the fields of rec, so the summary shows what updates
  // will really go by.
  const wp::WPPolicy eff = wpupdate::EffectivePolicy(&rec);
  bool all = false, security = false;
  for (const std::string& v : policyVerbs(eff)) {
    all = all || v == "all";
    security = security || v == "security" || v == "minor";
  }
  // The widest verb wins: core "minor" with plugins "all" gives "all", while core "minor" with
  // everything else "none" gives "security".
  return {.Updates = all ? "all" : security ? "security" : "none",
          .Unsafe = eff.Unsafe,
          .UpdatedAt = eff.UpdatedAt,
          .UpdatedBy = eff.UpdatedBy};
}

apps::AppCard wpCardToApp(const wp::WPCard& c) {
  apps::AppCard out{.CheckedAt = c.CheckedAt,
                    .Depth = "full",
                    .Version = c.CoreVersion,
                    .Update = c.CoreUpdate,
                    .Security = false,
                    .Integrity = integrityOf(c.Integrity),
                    .PHP = c.PHP,
                    .SSL = c.SSL,
                    .SSLDays = c.SSLDays,
                    .Errors = c.Errors};
  // The file list is passed on only with the verdict "modified"; for the other verdicts it stays
  // empty.
  if (out.Integrity == "modified") out.IntegrityFiles = c.IntegrityFiles;
  // Pointers keep the two component lists from being copied into the pairs. Plugins come first,
  // then themes, each in the order of the site card.
  for (const auto& [kind, list] : {std::pair{"plugin", &c.Plugins}, std::pair{"theme", &c.Themes}})
    for (const wp::WPComponent& w : *list)
      out.Components.push_back(
          {.Kind = kind, .Slug = w.Slug, .Name = w.Name, .Status = w.Status, .Version = w.Version, .Update = w.Update});
  return out;
}

apps::AppRecord wpToAppRecord(const wp::WPRecord& rec) {
  apps::AppRecord out{.ID = apps::AppInstanceID(kSlug, rec.Domain, rec.Path),
                      .App = std::string(kSlug),
                      .Domain = rec.Domain,
                      .Account = rec.Account,
                      .Path = rec.Path,
                      .URL = rec.URL,
                      .Source = rec.Source,
                      .Label = rec.Label,
                      .AttachedAt = rec.AttachedAt,
                      .Policy = wpPolicyToApp(rec)};
  // A site that has no card yet gives a record without one, not a record with an empty card.
  if (rec.Card) out.Card = wpCardToApp(*rec.Card);
  return out;
}

std::optional<apps::AppRun> appRunFromWP(std::string_view instance, const std::optional<wpupdate::WPRun>& run) {
  if (!run) return std::nullopt;
  // The engine's run id is the pipeline's with "app-" in front, and Delegate keeps the pipeline's
  // own id, so "run-1" becomes "app-run-1" and can be traced back.
  apps::AppRun out{.ID = "app-" + run->ID,
                   .Instance = std::string(instance),
                   .App = std::string(kSlug),
                   .Account = run->Account,
                   .Action = "upgrade",
                   .StartedAt = run->StartedAt,
                   .FinishedAt = run->FinishedAt,
                   .Snapshot = run->Snapshot,
                   .Targets = static_cast<int64_t>(run->Targets.size()),
                   .Verdict = run->Verdict,
                   .RolledBack = run->RolledBack,
                   .RollbackDetail = run->RollbackDetail,
                   .DryRun = run->DryRun,
                   .Delegate = run->ID,
                   .Log = run->Log};
  // From and To describe the core only. A run that moved just plugins or themes leaves both empty
  // and shows its size in Targets.
  for (const wpupdate::WPRunTarget& t : run->Targets)
    if (t.Type == "core") {
      out.From = t.From;
      out.To = t.To;
    }
  for (const wpupdate::WPCheck& c : run->Checks)
    out.Checks.push_back({.Name = c.Name, .Status = c.Status, .Detail = c.Detail, .Millis = c.Millis});
  return out;
}

// Loads the whole registry on every call. The caller must keep the returned WPFound alive for as
// long as it uses site, which points into its reg.
base::Result<WPFound> wpRecordFor(const apps::AppRecord& rec) {
  auto reg = wp::LoadWPRegistry();
  if (!reg) return base::Fail(reg.error());
  WPFound out{.reg = std::move(*reg)};
  // The lookup runs on out.reg, after the move, so that the pointer refers to the registry being
  // handed back and not to the local one.
  out.site = out.reg.Get(siteIDOf(rec));
  if (!out.site)
    return base::Fail(
        opreg::Fail("not_found", "app", base::Sprintf("%s is not in the WordPress registry any more", rec.ID)));
  return out;
}

// ---- the update ----

base::Result<wpupdate::wpSafeRequest> wpUpgradeRequest(const apps::appChangeOptions& opts) {
  // Without a version, everything on offer is asked for. With one, such as "6.2", All is false and
  // the single core target below is the whole request.
  wpupdate::wpSafeRequest req{.All = opts.Version.empty(),
                              .Policy = false,
                              .Snapshot = opts.Snapshot,
                              .DBRollback = opts.DBRollback.empty() ? "auto" : opts.DBRollback,
                              .DryRun = opts.DryRun};
  if (!opts.Version.empty())
    req.Targets.push_back({.Type = "core", .To = opts.Version, .Why = "asked for by version"});
  // A policy run leaves the choice to the site's own policy, so All is switched off again although
  // no version was given.
  if (opts.Reason == "policy") {
    req.Policy = true;
    req.All = false;
  }
  // Building the request has no side effects, so refusing the drill here still comes before the
  // site is changed.
  if (opts.Drill)
    return base::Fail(opreg::Fail(
        "not_supported", "drill",
        "the rollback drill is not run against WordPress: its own pipeline owns the restore point and the rollback, "
        "and breaking a live WordPress to exercise somebody else's code path would be a risk taken for no "
        "measurement"));
  return req;
}

apps::appUpgradeOutcome wpUpgradeOpened(const opreg::Ctx& ctx, const apps::appInstance& inst, wp::wpSite& site,
                                        const apps::appChangeOptions& opts, const WPPipeline& pipeline) {
  auto req = wpUpgradeRequest(opts);
  if (!req) return {.Err = req.error()};
  // A caller can hand in its own pipeline, which lets the translation and saving around it run
  // without the real update.
  wpupdate::WPRunOutcome ran =
      pipeline ? pipeline(ctx, site, *req) : wpupdate::wpRunSafeUpdate(ctx, site, *req);
  // The run is translated before the error is looked at, so a failed update still returns whatever
  // run the pipeline produced. Without a record the instance id is empty.
  apps::appUpgradeOutcome out{.Run = appRunFromWP(inst.rec ? inst.rec->ID : "", ran.run)};
  if (ran.err) {
    out.Err = ran.err;
    return out;
  }
  // Reached only when the pipeline reported no error. If saving fails, the caller gets both the
  // run and the save error.
  if (out.Run) out.Err = apps::SaveAppRun(*out.Run);
  return out;
}

// ---- the contract ----

base::Result<apps::appAttached> wordPressRecipe::attach(opreg::Ctx& ctx, const state::Domain& site,
                                                        std::string_view path, std::string_view label,
                                                        std::string_view source) const {
  const std::string dir = apps::appDirFor(site, path);
  // The version file is the proof of an installation and is checked before the registry is
  // touched, so a wrong path registers nothing.
  if (!wp::wpVersionAt(dir).second)
    return base::Fail(opreg::Fail(
        "not_found", "app",
        base::Sprintf("there is no WordPress installation at %s (no readable wp-includes/version.php)", dir)));
  // A caller that names no source is recorded as "scan", and a site without a label becomes
  // "production".
  wp::WPRecord rec{.ID = wp::WPSiteID(site.Name, path),
                   .Domain = site.Name,
                   .Account = site.Account,
                   .Path = std::string(path),
                   .URL = apps::appURLFor(site.Name, path),
                   .Source = source.empty() ? "scan" : std::string(source),
                   .Label = label.empty() ? "production" : std::string(label)};
  apps::appAttached out;
  base::Error err = wp::wpRegistryUpdate([&](wp::WPRegistry& reg) -> base::Error {
    // The answer is built from the stored record, not from rec, and inside the callback, because
    // stored belongs to the registry being updated.
    auto [stored, added] = reg.Attach(rec, base::Time::Now().UTC());
    out = {wpToAppRecord(*stored), added};
    return {};
  });
  if (err) return base::Fail(err);
  // Attaching a site that was already registered is not an error, but it is not logged as an
  // attachment either.
  if (out.added) ctx.Logf("attached %s", rec.ID);
  return out;
}

base::Result<apps::AppCard> wordPressRecipe::card(opreg::Ctx& ctx, const apps::AppRecord& rec) const {
  auto found = wpRecordFor(rec);
  if (!found) return base::Fail(found.error());
  // Measuring works on the registry loaded above and outside the update below, so the registry is
  // not held while the site is being measured.
  wp::wpStoreCard(*found->site, wp::wpMeasure(ctx, *found->site));
  const wp::WPCard measured = *found->site->Card;
  const std::string id = found->site->ID;
  // The card is the answer whether or not it could be stored: a site
  // detached meanwhile stays detached, and a failed save only loses the copy.
  (void)wp::wpRegistryUpdate([&](wp::WPRegistry& reg) -> base::Error {
    // The site is looked up again by id, since this is another load of the registry and the
    // earlier pointer does not refer to it.
    wp::WPRecord* fresh = reg.Get(id);
    if (!fresh) return base::New("detached meanwhile");
    wp::wpStoreCard(*fresh, measured);
    return {};
  });
  return wpCardToApp(measured);
}

// Gives one "boot" check in every case. "skipped" means that the question could not be asked (no
// record, or the site would not open), while "fail" means that WordPress was asked and did not
// load.
std::vector<apps::AppCheck> wordPressRecipe::checks(opreg::Ctx& ctx, apps::appInstance& inst) const {
  auto found = wpRecordFor(*inst.rec);
  if (!found) return {{.Name = "boot", .Status = "skipped", .Detail = textfmt::shortErr(found.error())}};
  auto site = wp::wpOpenSite(ctx, *found->site);
  if (!site) return {{.Name = "boot", .Status = "skipped", .Detail = textfmt::shortErr(site.error())}};
  // The clock starts after the site is opened, so Millis covers the WP-CLI call alone.
  const auto start = std::chrono::steady_clock::now();
  auto loaded = site->wp({"core", "is-installed"});
  const int64_t millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // Closed before the result is judged, so both the failing and the passing return leave the site
  // closed.
  site->close();
  if (!loaded)
    return {{.Name = "boot",
             .Status = "fail",
             .Detail = "WordPress cannot load: " + textfmt::shortErr(loaded.error()),
             .Millis = millis}};
  return {{.Name = "boot", .Status = "pass", .Detail = "WordPress loads and reaches its database", .Millis = millis}};
}

base::Result<bool> wordPressRecipe::detach(opreg::Ctx& ctx, std::string_view id) const {
  const std::string siteID = apps::SplitAppInstanceID(id).second;
  // The id arrives lower-cased, but a site id keeps the capitals of its
  // path: the site of exactly that id, else the one site equal to it
  // ignoring case (none when several are). An unknown id writes nothing.
  auto reg = wp::LoadWPRegistry();
  if (!reg) return base::Fail(reg.error());
  if (siteID.empty() || reg->Resolve(siteID).empty()) return false;
  bool detached = false;
  base::Error err = wp::wpRegistryUpdate([&](wp::WPRegistry& r) -> base::Error {
    // The id is resolved a second time because the registry may have changed since the load above;
    // what Detach answers here is what the caller gets.
    detached = r.Detach(r.Resolve(siteID));
    return {};
  });
  if (err) return base::Fail(err);
  if (detached) ctx.Logf("detached %s", id);
  return detached;
}

// The same version test attach relies on, so a directory detected here also passes the check
// there.
std::pair<std::string, bool> wordPressRecipe::detect(const std::string& dir) const { return wp::wpVersionAt(dir); }

std::vector<std::string> wordPressRecipe::domMarkers() const {
  // Both phrases are in lower case and come from the pages WordPress itself shows for a fatal
  // error and for a lost database.
  return {"there has been a critical error", "error establishing a database connection"};
}

std::string wordPressRecipe::entryPoint() const { return "index.php"; }

base::Result<std::vector<apps::AppRecord>> wordPressRecipe::instances(std::string_view account) const {
  auto reg = wp::LoadWPRegistry();
  if (!reg) return base::Fail(reg.error());
  std::vector<apps::AppRecord> out;
  for (const wp::WPRecord* rec : reg->List(account)) out.push_back(wpToAppRecord(*rec));
  return out;
}

apps::AppRecipeMeta wordPressRecipe::meta() const {
  return {.Slug = std::string(kSlug),
          .Name = "WordPress",
          .Summary = "The content management system most of the web runs on, with Kelvra's own toolkit on top.",
          .NeedsDB = true,
          .DBStem = "wp",
          .CardDepth = "full",
          .MinPHP = "74",
          .MaxPHP = "",
          .Extensions = {"json", "mysqli"},
          .InstallDepth = "full",
          .Upgrade = "platform",
          .UpgradeNote = "",
          .Docs = "docs/wordpress.md",
          .Maintenance = {.Supported = true,
                          .How = "WordPress's own `.maintenance` flag plus Kelvra's drop-in page, so a visitor reads "
                                 "a sentence instead of a blank 503",
                          .Title = true,
                          .Message = true},
          .Components = {.Kind = "plugin", .Reads = true, .MovedBy = "toolkit", .Where = "wordpress"}};
}

std::vector<std::string> wordPressRecipe::probes(opreg::Ctx&, apps::appInstance& inst) const {
  const std::string base = inst.probeBase();
  // The login page is a real PHP file, while the sitemap has no file of its own and is produced by
  // WordPress through index.php, so the two take different ways into the site.
  return {base + "/wp-login.php", base + "/wp-sitemap.xml"};
}

apps::AppSnapshotSpec wordPressRecipe::snapshotSpec(const apps::AppRecord&) const {
  // The whole directory is taken except these parts, so the snapshot does not contain the media
  // library under uploads.
  return {.Paths = {"."},
          .Excluded = {"wp-content/uploads", "wp-content/cache", "wp-content/upgrade", "wp-content/upgrade-temp-backup",
                       "wp-content/backups"},
          .Database = true};
}

// Refuses whatever release it is given; updates of a WordPress site go through safeUpgrade.
base::Error wordPressRecipe::upgrade(opreg::Ctx&, apps::appInstance&, const appengine::AppRelease&,
                                     const std::string&) const {
  return opreg::Fail("not_supported", "app",
                     "WordPress is updated through its own pipeline (`kelvctl wp update`), which this engine "
                     "delegates to; the generic file-swap upgrade is not used for it");
}

// ---- the optional capabilities ----

base::Result<bool> wordPressRecipe::readMaintenance(opreg::Ctx& ctx, apps::appInstance& inst) const {
  auto found = wpRecordFor(*inst.rec);
  if (!found) return base::Fail(found.error());
  auto toggles = wp::wpTogglesOp(ctx, {.Site = found->site->ID});
  if (!toggles) return base::Fail(toggles.error());
  return toggles->Maintenance;
}

base::Error wordPressRecipe::setMaintenance(opreg::Ctx& ctx, apps::appInstance& inst, bool on,
                                            const apps::appMaintenanceNote& note) const {
  auto found = wpRecordFor(*inst.rec);
  if (!found) return found.error();
  // Either text is enough for a page: a note with only the title "Back soon" asks for one, while
  // an empty note sets the switch alone.
  const bool page = !note.Title.empty() || !note.Message.empty();
  auto done = wp::wpMaintenanceOp(ctx, {.Site = found->site->ID,
                                        .State = on ? "on" : "off",
                                        .Title = note.Title,
                                        .Message = note.Message,
                                        .Page = page ? "on" : "off"});
  return done ? base::Error() : done.error();
}

// An empty answer means that there may be unattended work; any other text is the reason why there
// is none.
std::string wordPressRecipe::unattendedWork(const apps::AppRecord& rec) const {
  auto found = wpRecordFor(rec);
  if (!found) return "it is not in the WordPress registry any more";
  // One verb other than "none" is enough, so core "minor" beside plugins "none" and themes "none"
  // still gives the empty answer.
  for (const std::string& v : policyVerbs(wpupdate::EffectivePolicy(found->site)))
    if (v != "none") return "";
  return "its policy updates nothing";
}

apps::appUpgradeOutcome wordPressRecipe::safeUpgrade(opreg::Ctx& ctx, apps::appInstance& inst,
                                                     const apps::appChangeOptions& opts) const {
  auto found = wpRecordFor(*inst.rec);
  if (!found) return {.Err = found.error()};
  auto site = wp::wpOpenSite(ctx, *found->site);
  if (!site) return {.Err = site.error()};
  // The outcome is kept in a variable so that the site can be closed before returning, whether the
  // update worked or not.
  apps::appUpgradeOutcome out = wpUpgradeOpened(ctx, inst, *site, opts);
  site->close();
  return out;
}

}  // namespace kelvra::recipes
