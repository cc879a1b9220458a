/*
 * Answers two operations on the node's MariaDB series, one listing the catalogue and one changing
 * it; on success both return seriesView, which joins the catalogue with the node's recorded state.
 * A change takes one of two paths. If the requested series is already the recorded one, the
 * install is confirmed or finished in place. Otherwise the node must hold no user database, and
 * the engine is stopped, its data directory moved aside, the new series recorded and installed.
 * The refusals all come before the stop, and a failure from the stop through the install goes to
 * undo.
 */
#include "dbserver/series.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "dbserver/change.hpp"
#include "dbserver/engine.hpp"
#include "dbserver/switch.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "sys/host.hpp"

namespace kelvra::dbserver {

DBSeriesView seriesView(const state::NodeState& node) {
  // The clock is read once, so every row's support and note are judged at the same instant.
  base::Time now = base::Time::Now().UTC();
  DBSeriesView v;
  v.Engine = state::DBEngine(node);
  v.Series = state::DBSeries(node);
  for (const state::DBSeriesSpec& s : state::DBSeriesList()) {
    // Serving here means the series recorded in the node's state, not what the engine answers;
    // dbSeriesSet asks servingDBSeries for that. On an engine other than mariadb no row is marked
    // and the view's Support stays empty.
    DBSeriesEntry e{s, state::DBSeriesSupport(now, s), state::DBSeriesSupportNote(now, s),
                    s.ID == v.Series && v.Engine == "mariadb"};
    // This has to read the entry before the next line moves it into the list.
    if (e.Serving) v.Support = e.Support;
    v.Entries.push_back(std::move(e));
  }
  return v;
}

std::string DBSeriesView::Text() const {
  std::string out = base::Sprintf("engine     %s\nseries     %s (%s)\n\n", Engine, Series, Support);
  out += base::Sprintf("  %-3s %-8s %-12s %-12s %s\n", "", "series", "support", "end of life", "installable here");
  const DBSeriesEntry* serving = nullptr;
  for (const DBSeriesEntry& e : Entries) {
    if (e.Serving) serving = &e;
    out += base::Sprintf("%s %-8s %-12s %-12s %s\n", e.Serving ? "->" : "  ", e.Spec.ID, e.Support, e.Spec.EOL,
                         e.Spec.Installable ? std::string("yes") : "no — " + e.Spec.Why);
  }
  if (serving) out += "\n" + serving->Note + "\n";
  out += "\nA series is changed by moving the account to a node of that series,\n"
         "never in place: kelvctl db series set is refused while this node holds a database.\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The checks run in a fixed order and the first that fails names the reason: a row that is both
// not installable and past its end of life is refused as not installable.
base::Result<state::DBSeriesSpec> requireInstallableSeries(std::string_view name, base::Time now) {
  std::string n(base::ascii::TrimSpace(name));
  std::string ids = joined(state::DBSeriesIDs(), ", ");
  if (n.empty()) return base::Fail(opreg::Fail("parameter_required", "series", "name a series — one of: " + ids));
  const state::DBSeriesSpec* row = state::FindDBSeries(n);
  if (!row)
    return base::Fail(opreg::Fail("invalid_parameter", "series",
                                  base::Sprintf("unknown MariaDB series %q — one of: %s", opreg::Clip(n), ids)));
  if (!row->Installable)
    return base::Fail(
        opreg::Fail("unsupported", "series", base::Sprintf("%s cannot run on this node: %s", row->Label, row->Why)));
  // The time is taken in UTC, as in seriesView, so the list and this refusal judge a row's support
  // on the same clock.
  if (state::DBSeriesSupport(now.UTC(), *row) == "end-of-life")
    return base::Fail(opreg::Fail(
        "unsupported", "series",
        base::Sprintf("%s reached its end of life on %s — Kelvra does not put a node on a series upstream no longer fixes",
                      row->Label, row->EOL)));
  return *row;
}

base::Error seriesHeldRefusal(const state::NodeState& node, const std::vector<std::string>& databases,
                              const state::DBSeriesSpec& target) {
  // At most six names are spelled out, and the min keeps the end iterator inside a shorter list.
  // With 9 databases the text shows six names and "and 3 more"; with 6 it shows all of them and no
  // tail.
  std::vector<std::string> shown(databases.begin(), databases.begin() + std::min<size_t>(databases.size(), 6));
  if (databases.size() > 6) shown.push_back(base::Sprintf("and %d more", static_cast<int64_t>(databases.size() - 6)));
  std::string msg = base::Sprintf(
      "this node holds %d database(s) (%s) and changing its series replaces the data directory. MariaDB does not "
      "support downgrading between majors in place; move the accounts to a node that already serves %s instead (the "
      "panel's service move), and run this on a node that holds nothing",
      static_cast<int64_t>(databases.size()), joined(shown, ", "), target.Label);
  if (node.Store.Backend != "postgres")
    msg += ". This node's own tables are still in the customer engine as well — `kelvctl node store migrate` moves "
           "them out, and a db node should not carry them";
  return opreg::Fail("conflict", "series", msg);
}

base::Result<DBSeriesView> dbSeriesList(opreg::Ctx&, const DBSeriesListParams&) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  return seriesView(*node);
}

base::Result<DBSeriesView> dbSeriesSet(opreg::Ctx& ctx, const DBSeriesSetParams& p) {
  auto loaded = loadDBNodeAsRoot();
  if (!loaded) return base::Fail(loaded.error());
  // A reference into the loaded state, so the series assigned further down is seen by every later
  // step that is given node.
  state::NodeState& node = *loaded;
  if (state::DBEngine(node) == "mysql")
    return base::Fail(opreg::Fail(
        "conflict", "series",
        base::Sprintf("this node runs %s, and Kelvra offers that engine in one branch. The series axis is MariaDB's "
                      "(kelvctl db engine set mariadb)",
                      state::DBSpec(node).Label)));
  // This runs before the comparison with the recorded series, so even a request for the node's
  // current series is refused once that series is past its end of life.
  auto row = requireInstallableSeries(p.Series);
  if (!row) return base::Fail(row.error());

  // Nothing is moved or stopped by this function on this path, so it does not ask whether the node
  // holds databases.
  if (row->ID == state::DBSeries(node)) {
    state::DBEngineSpec spec = state::DBSpecFor(state::DBEngine(node), row->ID);
    // Source and pin are ensured before the engine is asked what it serves, so they are put in
    // place even when the call then returns early.
    if (base::Error err = ensureDBSource(ctx, spec)) return base::Fail(err);
    if (base::Error err = ensureDBPin(ctx, spec)) return base::Fail(err);
    std::string serving = servingDBSeries(spec);
    if (serving == row->ID) {
      ctx.Logf("this node already serves %s", spec.Label);
      return seriesView(node);
    }
    // Trimmed for the log line only; the comparison above used the answer as it came. A blank
    // answer is logged as "nothing".
    std::string shown(base::ascii::TrimSpace(serving));
    ctx.Logf("this node is set to %s and is serving %s — finishing the install", row->ID,
             shown.empty() ? std::string("nothing") : shown);
    if (base::Error err = installEngine(ctx, node, spec)) return base::Fail(err);
    if (base::Error err = lifecycle::reconcile(ctx, node)) return base::Fail(err);
    ctx.Logf("this node now serves %s", spec.Label);
    return seriesView(node);
  }

  // A failed read refuses the change: not knowing what the node holds must never pass for holding
  // nothing, because the data directory is about to be moved.
  auto databases = userDatabases();
  if (!databases) return base::Fail(base::Errorf("reading what this node holds: %w", databases.error()));
  if (!databases->empty()) return base::Fail(seriesHeldRefusal(node, *databases, *row));
  // Copied before node.Database.Series is overwritten, since the old name is still needed for the
  // log and for the name of the kept directory.
  std::string old = state::DBSeries(node);
  state::DBEngineSpec spec = state::DBSpecFor(state::DBEngine(node), row->ID);
  ctx.Logf("putting this node on %s (was %s)", spec.Label, old);
  // Leftover schemas of the node's own do not block the change; they only cause a warning that
  // says where the old data is kept.
  std::vector<std::string> left = storeSchemasInCustomerEngine();
  if (!left.empty()) {
    const char* verb = left.size() == 1 ? "is" : "are";
    ctx.Warnf("[kelvra] %s %s still in the customer engine and %s not carried across:\n"
              "         the whole data directory is kept under %s, and this node's own tables\n"
              "         are served from the node store (kelvctl node store status).\n",
              joined(left, " and "), verb, verb, "/var/lib/kelvra/db-migrate");
  }
  std::string dataDir = runningDataDir();
  std::string dir = dbMigrateDir() + "/" + utcStamp();
  // The directory is made while the engine still runs, so a failure here needs no undo. The chmod
  // that follows sets 0700 even if the directory was already there with another mode.
  if (base::Error err = base::MkdirAll(dir, 0700)) return base::Fail(err);
  ::chmod(dir.c_str(), 0700);
  // From the stop on, a step that fails puts the old series back, running.
  engineChange change(ctx, node, dataDir);
  if (base::Error err = change.stop()) return base::Fail(change.undo(err));
  const std::string dataPath = paths::At(dataDir);
  struct stat st;
  // A data directory that is not there is no error; there is nothing to keep, and the change goes
  // on. The check uses the path below the configured root, while messages show the plain one.
  if (::stat(dataPath.c_str(), &st) == 0) {
    // With old "10.11" the directory becomes <stamp>/datadir-10.11, so the kept data says which
    // series wrote it.
    std::string target = dir + "/datadir-" + old;
    ctx.Logf("keeping the %s data directory (%s) at %s", old, dataDir, target);
    if (base::Error err = change.moveAside(target))
      return base::Fail(change.undo(base::Errorf("move %s aside: %w", dataDir, err)));
  }
  // Set before change.record(), which is given no series of its own, and only after the old data
  // is out of the way.
  node.Database.Series = row->ID;
  if (base::Error err = change.record()) return base::Fail(change.undo(err));
  if (base::Error err = installEngine(ctx, node, spec)) return base::Fail(change.undo(err));
  // The new series is recorded and installed by now, so this error is returned without undo;
  // asking for the same series again takes the path that finishes the install.
  if (base::Error err = lifecycle::reconcile(ctx, node)) return base::Fail(err);
  ctx.Logf("this node now serves %s", spec.Label);
  return seriesView(node);
}

void registerDBSeries() {
  opreg::Register<DBSeriesListParams, DBSeriesView>(
      {.Name = "db.series.list", .Summary = "Show the MariaDB series catalogue and the one this node serves",
       .Method = "GET", .Path = "/v1/database/series", .CLI = "db series list"},
      dbSeriesList);
  // Shares its path with the list operation; the HTTP method tells them apart.
  opreg::Register<DBSeriesSetParams, DBSeriesView>(
      {.Name = "db.series.set", .Summary = "Put this node on a MariaDB series (refused while it holds a database)",
       .Method = "PUT", .Path = "/v1/database/series", .CLI = "db series set", .Mutates = true, .AIHidden = true},
      dbSeriesSet);
}

}  // namespace kelvra::dbserver
