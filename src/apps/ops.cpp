/*
 * Finds application installations on the node's websites, keeps the recipes' stores of managed
 * ones in step with the disk, measures them and puts restore points back. Lookups by id mostly run
 * through appVisibleRows, which scopes the account, gathers the stores' records and matches the
 * id; appResolve and appVisibleNamed build on it and turn an empty match into not_found. appScan
 * compares those stores with what appFindUnder detects on disk. Scan, attach, detach, inspect and
 * restore require root before they do anything else, while the plain listings do not. The Text
 * methods only format finished results.
 */
#include "apps/ops.hpp"

#include "apps/snapshot.hpp"

#include <algorithm>
#include <set>

#include "appengine/poolcode.hpp"
#include "apps/engine.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "homedoor/watch.hpp"
#include "lifecycle/node_step.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"
#include "wp/registry.hpp"
#include "wp/site.hpp"
#include "wp/sites.hpp"

namespace kelvra::apps {

namespace {

// Puts a dot after the first digit: "74" becomes "7.4" and "810" becomes "8.10". A text of one
// character or none comes back as it is.
std::string dotted(std::string_view series) {
  if (series.size() <= 1) return std::string(series);
  return std::string(series.substr(0, 1)) + "." + std::string(series.substr(1));
}

bool byID(const AppRecord& a, const AppRecord& b) { return a.ID < b.ID; }

std::string listLine(const AppRecord& r) {
  // Without a card there is no version, update count or depth to show, so placeholders keep the
  // columns aligned and the last one reads "never".
  if (!r.Card)
    return base::Sprintf("  %-40s %-10s upd:%-4s %-15s %-10s %s\n", r.ID, "?", "-", "-", r.Account, "never");
  const int64_t n = UpdateCount(r.Card);
  return base::Sprintf("  %-40s %-10s upd:%-4s %-15s %-10s %s\n", r.ID, r.Card->Version,
                       n == 0 ? std::string("-") : std::to_string(n), r.Card->Depth, r.Account,
                       textfmt::humanAge(r.Card->CheckedAt));
}

std::string listText(const std::vector<AppRecord>& rows) {
  if (rows.empty()) return "APPLICATIONS\n  (none managed — run `kelvctl app scan`)";
  std::string out = "APPLICATIONS\n";
  for (const AppRecord& r : rows) out += listLine(r);
  return textfmt::trimTrailingNewlines(std::move(out));
}

// The rows whose id is the typed one: exact, else lowered, else the one
// equal ignoring case.
std::vector<AppRecord> matchID(std::vector<AppRecord> rows, std::string_view typed) {
  // Each step runs only when the one before found nothing, so an id typed in its stored case wins
  // over another that differs in case. "PHPBB:Example.com" is tried as typed, then as
  // "phpbb:example.com", then ignoring case.
  const std::string exact(base::ascii::TrimSpace(typed));
  const std::string lower = base::ascii::ToLower(exact);
  for (const std::string& want : {exact, lower}) {
    std::vector<AppRecord> out;
    // Rows are copied, not moved, because a later step may have to look through them again.
    for (AppRecord& r : rows)
      if (r.ID == want) out.push_back(r);
    if (!out.empty()) return out;
  }
  std::vector<AppRecord> out;
  for (AppRecord& r : rows)
    if (base::ascii::EqualFold(r.ID, exact)) out.push_back(r);
  // Several ids equal but for case are ambiguous. The answer is then empty, so callers report
  // nothing found instead of acting on one picked at random.
  if (out.size() > 1) out.clear();
  return out;
}

base::Error notInstanceID(std::string_view typed, std::string_view field) {
  return opreg::Fail("invalid_parameter", std::string(field),
                     base::Sprintf("%q is not an installation id; they look like `wordpress:example.com` or "
                                   "`phpbb:example.com/forum`",
                                   typed));
}

}  // namespace

std::string appPHPRange(std::string_view min, std::string_view max) {
  if (!min.empty() && !max.empty()) return "PHP " + dotted(min) + "-" + dotted(max);
  if (!min.empty()) return "PHP " + dotted(min) + "+";
  if (!max.empty()) return "PHP <=" + dotted(max);
  return "any PHP";
}

std::string AppRecipeList::Text() const {
  if (empty()) return "APPLICATIONS\n  (this build has no recipes)";
  std::string out = "APPLICATIONS THIS NODE CAN INSTALL\n";
  for (const AppRecipeMeta& m : *this) {
    out += base::Sprintf("  %-12s %-12s %-14s %-12s card: %s\n", m.Slug, m.Name, m.NeedsDB ? "database" : "no database",
                         appPHPRange(m.MinPHP, m.MaxPHP), m.CardDepth);
    out += base::Sprintf("               %s\n", m.Summary);
    if (m.InstallDepth == "setup-pending")
      out += "               install: this platform places it; the application's own wizard is finished in a browser\n";
    if (m.Upgrade == "owner")
      out += "               updates: owned by whoever wrote the application, not by this platform\n";
  }
  return textfmt::trimTrailingNewlines(std::move(out));
}

// Null records and an empty list give the same text; the difference shows only in the written
// record.
std::string AppList::Text() const { return listText(Records ? *Records : std::vector<AppRecord>{}); }

std::string AppInspectResult::Text() const { return listText(Measured); }

// NotExamined is left out of this text; appScan has already warned of each of those while it ran.
std::string AppScanResult::Text() const {
  std::vector<wp::ScanLine> lines;
  if (Found)
    for (const AppFound& f : *Found) lines.push_back({f.Attached, f.ID, f.Version, f.Account});
  return wp::installScanText("APPLICATION SCAN", lines, Attached.size(), Already.size(), Pruned.size(), Missing,
                             "kelvctl app scan --prune");
}

std::string AppAttachResult::Text() const {
  if (Added) return base::Sprintf("[kelvra] %s is now managed (%s, account %s)", Instance.ID, Instance.Label, Instance.Account);
  return base::Sprintf("[kelvra] %s was already managed", Instance.ID);
}

std::string AppDetachResult::Text() const {
  if (Detached) return base::Sprintf("[kelvra] %s is no longer managed. Nothing inside the installation was touched.", Instance);
  return base::Sprintf("[kelvra] %s was not managed; nothing to do", Instance);
}

std::string AppSnapshotList::Text() const {
  std::string out = "RESTORE POINTS";
  if (empty()) return out + "\n  (none)";
  for (const AppSnapshot& s : *this)
    out += base::Sprintf("\n  %-46s %-12s %-9s %-8s %s", s.ID, s.Reason, s.Database.empty() ? "files" : "files+db",
                         textfmt::humanBytes(s.Bytes), textfmt::humanAge(s.CreatedAt));
  return out;
}

std::string AppRestoreResult::Text() const {
  return base::Sprintf("[kelvra] %s: restored %s from %s", Instance, Database ? "files and database" : "files", Snapshot);
}

// ---- shared functions ----

base::Result<std::vector<AppRecord>> appVisibleRows(const opreg::Ctx& ctx, std::string_view account,
                                                    std::string_view slug, std::string_view id) {
  // The stores are asked with the scoped account, not the one the caller typed, so the rows below
  // already respect what the caller may see.
  auto scoped = wp::wpScopeAccount(ctx, account);
  if (!scoped) return base::Fail(scoped.error());
  const std::string_view want_slug = base::ascii::TrimSpace(slug);
  std::vector<AppRecord> rows;
  for (const appRecipe* r : appRecipeList()) {
    if (!want_slug.empty() && !base::ascii::EqualFold(r->meta().Slug, want_slug)) continue;
    auto list = r->instances(*scoped);
    // One store that cannot be listed fails the whole call; a shorter list would look like a
    // complete one.
    if (!list) return base::Fail(list.error());
    for (AppRecord& rec : *list) rows.push_back(std::move(rec));
  }
  // Matching runs over the rows of all the chosen recipes together, so the check for ambiguous ids
  // covers them too. A blank id keeps the rows as they are.
  if (!base::ascii::TrimSpace(id).empty()) rows = matchID(std::move(rows), id);
  // Each recipe adds its own block, so the joined list may be out of order. The stable sort keeps
  // equal ids in recipe order.
  if (!std::is_sorted(rows.begin(), rows.end(), byID)) std::stable_sort(rows.begin(), rows.end(), byID);
  return rows;
}

// The recipe is chosen from the lowered id, while the id goes on as typed so that matchID can
// still prefer an exact match. The empty account leaves the choice of scope to wpScopeAccount, and
// an installation outside it gives the same not_found as one that does not exist.
base::Result<std::pair<AppRecord, const appRecipe*>> appResolve(const opreg::Ctx& ctx, std::string_view id) {
  const std::string lower = base::ascii::ToLower(base::ascii::TrimSpace(id));
  auto [slug, site] = SplitAppInstanceID(lower);
  if (slug.empty()) return base::Fail(notInstanceID(id, "instance"));
  auto recipe = appRecipeFor(slug);
  if (!recipe) return base::Fail(recipe.error());
  auto rows = appVisibleRows(ctx, "", slug, id);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty())
    return base::Fail(opreg::Fail(
        "not_found", "instance",
        base::Sprintf("%s is not a managed application; `kelvctl app list` shows them and `kelvctl app scan` finds "
                      "new ones",
                      lower)));
  // The record is copied out of the list, which ends with this function; the recipe is passed on
  // as a pointer.
  return std::pair<AppRecord, const appRecipe*>{rows->front(), *recipe};
}

std::vector<AppFound> appFindUnder(const appRecipe& recipe, const state::Domain& site) {
  const std::string slug = recipe.meta().Slug;
  const std::string root = site.Docroot();
  std::vector<AppFound> out;
  // Called for the document root and for each candidate directory below it; path is the part below
  // the root that goes into the id and the URL.
  auto look = [&](const std::string& dir, const std::string& path) {
    // Must exist before detect runs, since it collects the refusals met during that call. A new
    // one for each directory keeps one directory's refusal from being blamed on the next.
    homedoor::RefusalWatch watch;
    auto [version, found] = recipe.detect(dir);
    // Not found and nothing refused means there is no such application here. Not found with a
    // refusal means nobody can tell, so the entry is kept with the first refusal as its reason and
    // appScan can avoid taking it for gone.
    if (!found && watch.refusals().empty()) return;
    out.push_back({.ID = AppInstanceID(slug, site.Name, path),
                   .App = slug,
                   .Domain = site.Name,
                   .Account = site.Account,
                   .Path = path,
                   .URL = appURLFor(site.Name, path),
                   .Version = version,
                   .Dir = dir,
                   .Refused = found ? "" : watch.refusals().front()});
  };
  wp::wpEachInstallDir(root, look);
  return out;
}

// No account scoping happens here, so a caller acting for an account user has to check the
// record's account itself. The id is compared as given, without trimming or lowering.
base::Result<std::optional<AppRecord>> appFindInstance(std::string_view id) {
  auto [slug, site] = SplitAppInstanceID(id);
  if (slug.empty()) return base::Fail(notInstanceID(id, "app"));
  auto recipe = appRecipeFor(slug);
  if (!recipe) return base::Fail(recipe.error());
  auto list = (*recipe)->instances("");
  if (!list) return base::Fail(list.error());
  for (AppRecord& rec : *list)
    if (rec.ID == id) return std::optional<AppRecord>(std::move(rec));
  // No match is a success with an empty value; errors are kept for a bad id, an unknown recipe or
  // a store that cannot be read.
  return std::optional<AppRecord>();
}

// ---- operations ----

base::Result<AppRecipeList> appRecipes(opreg::Ctx& ctx, const AppRecipesParams& p) {
  if (auto scoped = wp::wpScopeAccount(ctx, p.Account); !scoped) return base::Fail(scoped.error());
  AppRecipeList out;
  for (const appRecipe* r : appRecipeList()) out.push_back(r->meta());
  return out;
}

base::Result<AppList> appListOp(opreg::Ctx& ctx, const AppListParams& p) {
  auto rows = appVisibleRows(ctx, p.Account, p.App, p.Instance);
  if (!rows) return base::Fail(rows.error());
  AppList out;
  // Records stays null when no row matched, and is then written as null.
  if (!rows->empty()) out.Records = std::move(*rows);
  return out;
}

// Goes through each recipe twice: first from disk to store, attaching what is new, then from store
// to disk, naming what was not seen and detaching it if asked. A failed attach is logged and the
// scan goes on.
base::Result<AppScanResult> appScan(opreg::Ctx& ctx, const AppScanParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto scopedR = wp::wpScopeAccount(ctx, p.Account);
  if (!scopedR) return base::Fail(scopedR.error());
  // Empty here means the node's whole set of accounts, both for the domain filter and for the
  // store listing below.
  const std::string scoped(base::ascii::TrimSpace(*scopedR));
  auto domains = state::ListDomains();
  if (!domains) return base::Fail(domains.error());

  AppScanResult res;
  std::vector<AppFound> found;
  std::set<std::string> seen;
  for (const appRecipe* recipe : appRecipeList()) {
    const AppRecipeMeta meta = recipe->meta();
    // What the recipe's store holds before this scan, of every account; a
    // listing that fails counts as holding nothing.
    std::set<std::string> held;
    if (auto all = recipe->instances("")) {
      for (const AppRecord& r : *all) held.insert(r.ID);
    }
    for (const state::Domain& site : *domains) {
      if (!scoped.empty() && site.Account != scoped) continue;
      for (AppFound& f : appFindUnder(*recipe, site)) {
        // Recorded before the refusal check. A refused installation thus counts as seen, and the
        // second half neither reports it as missing nor prunes it.
        seen.insert(f.ID);
        if (!f.Refused.empty()) {
          ctx.Warnf("warning: %s was not examined: %s", f.ID, f.Refused);
          res.NotExamined.push_back(f.ID + ": " + f.Refused);
          continue;
        }
        if (held.contains(f.ID)) {
          f.Attached = true;
          res.Already.push_back(f.ID);
        } else if (p.Attach) {
          auto r = recipe->attach(ctx, site, f.Path, "production", "scan");
          if (!r) {
            ctx.Logf("%s could not be attached: %s", f.ID, textfmt::shortErr(r.error()));
          } else {
            f.Attached = true;
            // Keeps held in step with the store, so an id met again in this scan counts as already
            // managed.
            held.insert(r->rec.ID);
            if (r->added) {
              res.Attached.push_back(r->rec.ID);
              ctx.Logf("attached %s (%s %s, account %s)", r->rec.ID, meta.Name, f.Version, r->rec.Account);
            } else {
              // The store had the record although held did not, as can happen when the listing
              // above failed. attach then reports added as false and the id is counted as known,
              // not new.
              res.Already.push_back(r->rec.ID);
            }
          }
        }
        // Also reached when attaching was switched off or failed; such an entry is listed with
        // Attached still false.
        found.push_back(std::move(f));
      }
    }
    // Read again after attaching and limited to the scanned account. The limit matters: records of
    // accounts whose domains were skipped above were never seen and would otherwise look missing.
    // Unlike the first listing, a failure here ends the scan.
    auto listed = recipe->instances(scoped);
    if (!listed) return base::Fail(listed.error());
    for (const AppRecord& rec : *listed) {
      if (seen.contains(rec.ID)) continue;
      // A record whose domain is no longer on the node ends up here too, as no loop above visits
      // it. The id stays in Missing when it is pruned as well; Pruned holds just those for which
      // detach reported a removal.
      res.Missing.push_back(rec.ID);
      if (!p.Prune) continue;
      auto removed = recipe->detach(ctx, rec.ID);
      if (removed && *removed) res.Pruned.push_back(rec.ID);
    }
  }
  // Findings arrive by recipe and then by domain, so they are put in id order before they are
  // returned.
  std::stable_sort(found.begin(), found.end(), [](const AppFound& a, const AppFound& b) { return a.ID < b.ID; });
  if (!found.empty()) res.Found = std::move(found);
  for (auto* list : {&res.Attached, &res.Already, &res.Missing, &res.Pruned}) std::sort(list->begin(), list->end());
  return res;
}

base::Result<AppAttachResult> appAttach(opreg::Ctx& ctx, const AppAttachParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto recipe = appRecipeFor(p.App);
  if (!recipe) return base::Fail(recipe.error());
  auto site = state::LoadDomain(p.Domain);
  if (!site) return base::Fail(site.error());
  // The permission check uses the account that owns the domain, not the one in the request, which
  // is why the domain is loaded first.
  if (auto scoped = wp::wpScopeAccount(ctx, site->Account); !scoped) return base::Fail(scoped.error());
  const std::string_view asked = base::ascii::TrimSpace(p.Account);
  // The optional account is a cross-check and never a choice of owner: naming another account than
  // the domain's is refused, and leaving it blank accepts the owner.
  if (!asked.empty() && asked != site->Account)
    return base::Fail(opreg::Fail(
        "account_mismatch", "account",
        base::Sprintf("%s is served by account %s, so an installation in it can only be adopted under %s — not under %s",
                      site->Name, site->Account, site->Account, asked)));
  auto path = wp::wpSubdir(p.Path);
  if (!path) return base::Fail(path.error());
  auto r = (*recipe)->attach(ctx, *site, *path, p.Label, "scan");
  if (!r) return base::Fail(r.error());
  // Added is false when the record already existed, which Text reports as already managed.
  return AppAttachResult{.Instance = std::move(r->rec), .Added = r->added};
}

base::Result<AppDetachResult> appDetach(opreg::Ctx& ctx, const AppDetachParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto resolved = appResolve(ctx, p.Instance);
  if (!resolved) return base::Fail(resolved.error());
  auto& [rec, recipe] = *resolved;
  // Uses the stored id, not the typed one, so an id typed in another case still removes the right
  // record. If the record vanished since the lookup, detach can answer false, and the result says
  // so without an error.
  auto removed = recipe->detach(ctx, rec.ID);
  if (!removed) return base::Fail(removed.error());
  return AppDetachResult{.Instance = rec.ID, .Detached = *removed};
}

base::Result<AppInspectResult> appInspect(opreg::Ctx& ctx, const AppInspectParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto rows = appVisibleRows(ctx, p.Account, "", p.Instance);
  if (!rows) return base::Fail(rows.error());
  AppInspectResult out;
  // Works on a copy of each row, whose card is replaced below before it joins the reply.
  for (AppRecord rec : *rows) {
    auto recipe = appRecipeFor(rec.App);
    if (!recipe) continue;
    auto card = (*recipe)->card(ctx, rec);
    if (!card) {
      // A failed measurement still yields a row: this card exists only in the reply, with the
      // error in it. It is not saved, so whatever card the store holds stays as it was.
      rec.Card = AppCard{.CheckedAt = base::Time::Now().UTC(),
                         .Depth = "installed-only",
                         .Errors = {textfmt::shortErr(card.error())}};
    } else {
      // Only recipes built on appRecordStore can save a card; for others the measurement is
      // returned without being stored.
      if (const auto* store = dynamic_cast<const appRecordStore*>(*recipe)) {
        // The measuring ran the site's own tools beside the node write
        // lock; only storing the card takes it, for as long as that lasts.
        auto lock = lifecycle::nodeLockFor(ctx, "app.inspect", lifecycle::kNodeLockWait);
        // Saving comes before the card is moved into rec. A lock that could not be had or a failed
        // save is only logged, because the measurement itself is still good to return.
        base::Error err = lock ? store->saveCard(rec, *card) : lock.error();
        if (err) ctx.Logf("%s: the card was measured but not stored: %s", rec.ID, textfmt::shortErr(err));
      }
      rec.Card = std::move(*card);
    }
    out.Measured.push_back(std::move(rec));
  }
  return out;
}

base::Result<std::vector<AppRecord>> appVisibleNamed(const opreg::Ctx& ctx, std::string_view account,
                                                     std::string_view id) {
  auto rows = appVisibleRows(ctx, account, "", id);
  if (!rows) return rows;
  // An empty result is an error only when an id was asked for; without one, an account that has no
  // installations gets an empty list.
  if (!base::ascii::TrimSpace(id).empty() && rows->empty())
    return base::Fail(opreg::Fail("not_found", "instance", base::Sprintf("%s is not a managed application", id)));
  return rows;
}

base::Result<AppSnapshotList> appSnapshots(opreg::Ctx& ctx, const AppSnapshotsParams& p) {
  auto rows = appVisibleNamed(ctx, p.Account, p.Instance);
  if (!rows) return base::Fail(rows.error());
  AppSnapshotList out;
  for (const AppRecord& rec : *rows) {
    auto points = ListAppSnapshots(rec.ID);
    if (!points) return base::Fail(points.error());
    for (AppSnapshot& s : *points) out.push_back(std::move(s));
  }
  // Points were gathered one installation after another, so they are sorted across all of them: a
  // point from 10:00 comes before one from 09:00 whichever site it belongs to.
  std::stable_sort(out.begin(), out.end(),
                   [](const AppSnapshot& a, const AppSnapshot& b) { return a.CreatedAt.After(b.CreatedAt); });
  return out;
}

base::Result<AppRestoreResult> appRestore(opreg::Ctx& ctx, const AppRestoreParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto resolved = appResolve(ctx, p.Instance);
  if (!resolved) return base::Fail(resolved.error());
  auto& [rec, recipe] = *resolved;
  // Restore points are looked up by id across the node, so finding one does not show that it
  // belongs to the installation named; the next check does that. Without it, one site's files
  // could be put into another.
  auto snap = LoadAppSnapshot(base::ascii::TrimSpace(p.Snapshot));
  if (!snap)
    return base::Fail(
        opreg::Fail("not_found", "snapshot", base::Sprintf("%s is not a restore point on this node", p.Snapshot)));
  if (!base::ascii::EqualFold(snap->Instance, rec.ID))
    return base::Fail(opreg::Fail("not_found", "snapshot",
                                  base::Sprintf("restore point %s does not belong to %s", snap->ID, rec.ID)));
  // Beside the node write lock, one change of the installation at a time.
  auto held = appLockInstallation(rec.ID);
  // held stays in scope until the function returns, so opening, restoring and the refresh of the
  // served code all happen under it.
  if (!held) return base::Fail(held.error());
  auto inst = appOpenInstance(ctx, rec);
  if (!inst) return base::Fail(inst.error());
  if (base::Error err = appSiteTurn(ctx, "app.restore", *inst)) return base::Fail(err);
  // The database is put back only when the point holds one and the caller did not say "off".
  // Database in the result is this outcome, not the request: "on" with a files-only point gives
  // false.
  const bool withDB = p.Database != "off" && !snap->Database.empty();
  if (base::Error err = appRestoreSnapshot(ctx, *inst, *snap, withDB)) return base::Fail(err);
  // By now the files are already back, so a failure here is a warning and the restore still counts
  // as done.
  if (base::Error err = appengine::appServeCurrentCode(ctx, inst->dom))
    ctx.Warnf("warning: %v; the site may answer from the code as it was for a while", err);
  return AppRestoreResult{.Snapshot = snap->ID, .Instance = snap->Instance, .Database = withDB};
}

}  // namespace kelvra::apps
