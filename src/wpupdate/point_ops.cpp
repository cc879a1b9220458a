/*
 * Checks the requests of the restore point operations, settles which account and site they may
 * touch, and hands the work to the functions of points.hpp. Creating, restoring and removing
 * demand root before anything else is decided; listing does not, and narrows its result to the
 * caller's account instead. A restore goes from the typed id to the stored record, from there to
 * the managed site, and ends by refreshing the code being served and the site's card. The Text
 * methods turn each result into what the command line prints.
 */
#include "wpupdate/point_ops.hpp"

#include <sys/stat.h>


#include "appengine/copy.hpp"
#include "appengine/poolcode.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"
#include "wp/card.hpp"
#include "wp/runner.hpp"
#include "wp/sites.hpp"
#include "wpupdate/points.hpp"

namespace kelvra::wpupdate {

namespace {

// Shows the text as typed, before trimming, and quoted, so stray blanks stay visible.
base::Error notAnID(std::string_view typed) {
  return opreg::Fail("invalid_parameter", "snapshot", base::Sprintf("%q is not a restore point id", typed));
}

// Also the answer when a point exists but its site is outside the given account and no site was
// named.
base::Error noSuchPoint(std::string_view id) {
  return opreg::Fail("not_found", "snapshot",
                     base::Sprintf("there is no restore point %s; `kelvctl wp snapshots` lists them", id));
}

// The site's card measured again and stored with the screenshot kept; a
// failure changes nothing.
void refreshCard(const opreg::Ctx& ctx, const std::string& site) {
  auto sel = wp::wpSiteRecords(ctx, "", site);
  if (!sel || sel->recs.empty()) return;
  const std::string id = sel->recs.front()->ID;
  // Measured before the registry is opened for writing, so the lock is not held meanwhile. The
  // record is therefore looked up again by id, and a site that has gone by then is left out.
  wp::WPCard card = wp::wpMeasure(ctx, *sel->recs.front());
  (void)wp::wpRegistryUpdate([&](wp::WPRegistry& reg) -> base::Error {
    if (wp::WPRecord* rec = reg.Get(id)) wp::wpStoreCard(*rec, card);
    return {};
  });
}

}  // namespace

std::string WPSnapshotList::Text() const {
  std::string out = "RESTORE POINTS";
  if (empty()) return out + "\n  (none)";
  for (const WPSnapshot& s : *this)
    out += base::Sprintf("\n  %-44s %-22s %-14s %6s %-9s %s", s.ID, s.Site, s.Reason, s.Database.empty() ? "-" : "db",
                         textfmt::humanBytes(s.Bytes), textfmt::humanAge(s.CreatedAt));
  return out;
}

std::string WPRestoreResult::Text() const {
  // With Files set and Database not, the line ends in "(files)"; with neither set, the text stays
  // empty and the next line answers instead.
  std::string what = Files && Database ? "files and database" : Files ? "files" : Database ? "database" : "";
  if (what.empty()) return base::Sprintf("[kelvra] %s restored on %s (nothing: no files, database off)", Snapshot, Site);
  return base::Sprintf("[kelvra] %s restored on %s (%s)", Snapshot, Site, what);
}

std::string WPSnapshotRemoveResult::Text() const {
  if (Removed) return base::Sprintf("[kelvra] restore point %s removed", Snapshot);
  return base::Sprintf("[kelvra] there is no restore point %s", Snapshot);
}

// Only the exact word "off" switches a part off; any other value counts as on. Account limits
// which site wp::wpOneSite may pick.
base::Result<WPSnapshot> wpSnapshotCreate(opreg::Ctx& ctx, const WPSnapshotParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  if (p.Files == "off" && p.Database == "off")
    return base::Fail(opreg::Fail("invalid_parameter", "files",
                                  "a restore point with neither files nor a database would restore nothing"));
  auto sel = wp::wpOneSite(ctx, p.Account, p.Site);
  if (!sel) return base::Fail(sel.error());
  auto site = wp::wpOpenSite(ctx, *sel->recs.front());
  if (!site) return base::Fail(site.error());
  // "full" copies the WordPress directory without uploads and caches, while "none" copies no files
  // and leaves a point with only the database.
  return wpTakeSnapshot(ctx, *site, "manual", p.Files == "off" ? "none" : "full", {}, p.Database != "off",
                        base::ascii::TrimSpace(p.Note));
}

base::Result<WPSnapshotList> wpSnapshotList(opreg::Ctx& ctx, const WPSnapshotListParams& p) {
  // The account socket names the caller's account already; the scope here
  // keeps an account user to its own restore points however it is called.
  auto scoped = wp::wpScopeAccount(ctx, p.Account);
  if (!scoped) return base::Fail(scoped.error());
  auto list = ListWPSnapshots(base::ascii::ToLower(base::ascii::TrimSpace(p.Site)));
  if (!list) return base::Fail(list.error());
  const std::string account(base::ascii::TrimSpace(*scoped));
  WPSnapshotList out;
  // An empty account after scoping means no restriction. The entries are moved out, so the loaded
  // list is not usable afterwards.
  for (WPSnapshot& s : *list)
    if (account.empty() || s.Account == account) out.push_back(std::move(s));
  return out;
}

base::Result<WPRestoreResult> wpSnapshotRestore(opreg::Ctx& ctx, const WPRestoreParams& p) {
  const std::string id(base::ascii::TrimSpace(p.Snapshot));
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  // The id becomes a directory name below the snapshots root, so it is checked before any path is
  // built from it.
  if (!wpSafeID(id)) return base::Fail(notAnID(p.Snapshot));
  const std::string filter = base::ascii::ToLower(base::ascii::TrimSpace(p.Site));
  if (!filter.empty()) {
    // A named site is looked up before the point is loaded, so a wrong site or account is reported
    // as such and not as a missing point.
    if (auto sel = wp::wpSiteRecords(ctx, p.Account, filter); !sel) return base::Fail(sel.error());
  }
  auto snap = LoadWPSnapshot(id);
  if (!snap) return base::Fail(noSuchPoint(id));
  if (!filter.empty() && !base::ascii::EqualFold(snap->Site, filter))
    return base::Fail(opreg::Fail("not_found", "snapshot", base::Sprintf("there is no restore point %s on %s", id, filter)));
  // The site to restore comes from the point's own record, never from the request, and must still
  // be managed within the given account.
  auto sel = wp::wpSiteRecords(ctx, p.Account, snap->Site);
  if (!sel) return base::Fail(filter.empty() ? noSuchPoint(id) : sel.error());
  auto site = wp::wpOpenSite(ctx, *sel->recs.front());
  if (!site) return base::Fail(site.error());
  // The result reports this value too: a point without a dump gives Database false even when "on"
  // was asked for.
  const bool database = p.Database != "off" && !snap->Database.empty();
  if (base::Error err = wpRestoreSnapshot(ctx, *site, *snap, database)) return base::Fail(err);
  // Files and database are already back here, so a failure only warns and does not turn the
  // restore into an error.
  if (base::Error err = appengine::appServeCurrentCode(ctx, site->dom))
    ctx.Warnf("warning: %v; the site may answer from the code as it was for a while", err);
  site->close();
  // Comes last because the card has to describe the site as restored.
  refreshCard(ctx, snap->Site);
  return WPRestoreResult{.Snapshot = snap->ID, .Site = snap->Site, .Files = !snap->Paths.empty(), .Database = database};
}

base::Result<WPSnapshotRemoveResult> wpSnapshotRemove(opreg::Ctx& ctx, const WPSnapshotRemoveParams& p) {
  const std::string id(base::ascii::TrimSpace(p.Snapshot));
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  if (!wpSafeID(id)) return base::Fail(notAnID(p.Snapshot));
  const std::string dir = snapshotsRoot() + "/" + id;
  struct stat st {};
  // Nothing under that id is an answer, not an error: removing the same point twice succeeds, the
  // second time with Removed false.
  if (::lstat(dir.c_str(), &st) != 0) return WPSnapshotRemoveResult{.Snapshot = id};
  if (base::Error err = appengine::appRemovePath(dir)) return base::Fail(err);
  ctx.Logf("removed restore point %s", id);
  return WPSnapshotRemoveResult{.Snapshot = id, .Removed = true};
}

}  // namespace kelvra::wpupdate
