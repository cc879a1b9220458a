/*
 * Moves the node's PostgreSQL cluster to a newer major and proves the move by counting table rows
 * on both sides. nodeStoreUpgrade runs the checks that change nothing, takes the first census,
 * installs the packages, stops the readers and hands over to moveCluster, which runs the tool and
 * checks the cluster that then answers. The view carries state along the way: Before is filled
 * ahead of the move, After and Equal once it is checked. A check that fails after the new major is
 * recorded goes through storeUpgradeBack, which restores the record, the port and the old cluster.
 * The readers stay down from storeStopReaders until storeStartReaders, so no return may be added
 * between those two calls.
 */
#include "dbserver/nodestore_upgrade.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <tuple>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "dbserver/nodestore.hpp"
#include "dbserver/nodestore_source.hpp"
#include "dbserver/nodestore_tables.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"
#include "update/packages.hpp"

namespace kelvra::dbserver {

namespace {

// Failure code shared by the tool's own failure and by both outcomes of the way back, so a caller
// tells them apart by the message.
constexpr const char* kFailed = "store_upgrade_failed";
const char* const kReaders[] = {"postfix", "dovecot", "pdns"};

// Accepts one to three digits with no leading zero: "19" passes, while "", "019" and "16.2" do
// not. The empty test comes first because m[0] is read after it. The accepted text goes into
// package names, a directory path and command arguments.
bool majorSyntax(std::string_view m) {
  return !m.empty() && m.size() <= 3 && m[0] != '0' &&
         std::all_of(m.begin(), m.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The plain path, as shown to the user: "17" gives /var/lib/postgresql/17/main. Code that looks at
// the disk passes it through paths::At first.
std::string dataDir(std::string_view major) { return base::Sprintf("/var/lib/postgresql/%s/main", major); }

// stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
// examined counts as not a directory.
bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Ties the failure to the "to" parameter, the one input that the checks in nodeStoreUpgrade can
// reject.
base::Error badTo(const std::string& message) { return opreg::Fail("invalid_value", "to", message); }

// Sets store.major and saves node.yaml.
base::Error saveMajor(state::NodeState& node, const std::string& major) {
  // The record in memory changes before the save, so it holds the new major even when writing the
  // file fails.
  node.Store.Major = major;
  auto saved = node.Save();
  return saved ? base::Error{} : saved.error();
}

}  // namespace

// ---- census ----

std::vector<StoreCensusRow> storeCountTables() {
  std::vector<StoreCensusRow> rows;
  for (const auto& t : mailStoreTables()) rows.push_back({"kelvra_mail", t.Table, 0});
  for (const auto& t : dnsStoreTables()) rows.push_back({"kelvra_dns", t.Table, 0});
  // Sorting puts the tables of one database side by side, which storeCensus needs to look each
  // database up once, and gives both censuses the same order, which storeCensusEqual needs to
  // compare by position.
  std::sort(rows.begin(), rows.end(), [](const StoreCensusRow& a, const StoreCensusRow& b) {
    return std::tie(a.Database, a.Table) < std::tie(b.Database, b.Table);
  });
  return rows;
}

// Asks through the "postgres" database, because connecting to a missing database would be an error
// and not an answer. The query prints "1" or nothing, so a missing database is false and only a
// failed query is an error.
base::Result<bool> storeDatabaseExists(std::string_view database) {
  auto r = psqlRead("postgres", "SELECT 1 FROM pg_database WHERE datname = " + pgStr(database) + ";");
  if (!r) return base::Fail(base::Errorf("looking for the %s database: %w", database, r.error()));
  return base::ascii::TrimSpace(*r) == "1";
}

// The name is quoted twice: pgIdent makes it an identifier and may refuse it, then pgStr makes
// that a string literal. to_regclass gives NULL for an unknown relation instead of raising an
// error, so psql prints "t" or "f" in both normal cases.
base::Result<bool> storeTableExists(std::string_view database, std::string_view table) {
  auto id = pgIdent(table);
  if (!id) return base::Fail(id.error());
  auto r = psqlRead(database, "SELECT to_regclass(" + pgStr(*id) + ") IS NOT NULL;");
  if (!r) return base::Fail(base::Errorf("looking for %s.%s: %w", database, table, r.error()));
  return base::ascii::TrimSpace(*r) == "t";
}

base::Result<std::vector<StoreCensusRow>> storeCensus() {
  std::vector<StoreCensusRow> out;
  std::string lastDB;
  bool dbExists = false;
  // The row is a copy with a zero count; it is filled in below and kept only if its table exists.
  for (StoreCensusRow row : storeCountTables()) {
    // lastDB starts empty and the database names are not, so the first row triggers a lookup.
    // After that dbExists holds until the name changes.
    if (row.Database != lastDB) {
      auto e = storeDatabaseExists(row.Database);
      if (!e) return base::Fail(e.error());
      lastDB = row.Database;
      dbExists = *e;
    }
    if (!dbExists) continue;
    auto t = storeTableExists(row.Database, row.Table);
    if (!t) return base::Fail(t.error());
    // A missing table is left out and not listed with 0 rows. A table lost in the move therefore
    // shortens the second census and makes the comparison fail, even if it had been empty.
    if (!*t) continue;
    auto n = storeRowCount(row.Database, row.Table);
    if (!n) return base::Fail(base::Errorf("counting %s.%s: %w", row.Database, row.Table, n.error()));
    row.Rows = *n;
    out.push_back(row);
  }
  // Two empty censuses would compare as equal and prove nothing, so finding no table is a failure
  // here.
  if (out.empty())
    return base::Fail(opreg::Fail("not_configured", "",
                                  "the node store holds none of the tables this release knows, so there is nothing to "
                                  "count and nothing this operation can prove it moved"));
  return out;
}

// Compares position by position and stops at the first difference, relying on both lists having
// the order of storeCountTables. With t at 5 rows before and 4 after, the reason reads "t held 5
// row(s) and now holds 4", with the database name in front of the table.
std::pair<bool, std::string> storeCensusEqual(const std::vector<StoreCensusRow>& before,
                                              const std::vector<StoreCensusRow>& after) {
  if (before.size() != after.size())
    return {false, base::Sprintf("%d table(s) before and %d after", before.size(), after.size())};
  for (size_t i = 0; i < before.size(); i++) {
    const StoreCensusRow &b = before[i], &a = after[i];
    if (b.Database != a.Database || b.Table != a.Table)
      return {false, base::Sprintf("the census changed shape at %s.%s", b.Database, b.Table)};
    if (b.Rows != a.Rows)
      return {false, base::Sprintf("%s.%s held %d row(s) and now holds %d", b.Database, b.Table, b.Rows, a.Rows)};
  }
  return {true, ""};
}

// Asks the running server and not the node record, so it can reveal that a different cluster is
// answering. The number holds the major above the last four digits: 170004 / 10000 gives "17".
// Text that is not a positive number is an error.
base::Result<std::string> storeLiveMajor() {
  auto r = psqlRead("postgres", "SHOW server_version_num;");
  if (!r) return base::Fail(r.error());
  std::string_view text = base::ascii::TrimSpace(*r);
  auto n = base::ParseInt(text);
  if (!n || *n <= 0) return base::Fail(base::Errorf("the cluster reported %q as its version number", text));
  return std::to_string(*n / 10000);
}

// An empty result means the port is unknown, whether the command failed or printed something other
// than digits. storeUpgradeBack then leaves the port setting alone.
std::string storeClusterPort(std::string_view major) {
  sys::Captured out = sys::Output("pg_conftool", {"-s", std::string(major), "main", "show", "port"});
  if (out.err || out.text.empty() ||
      !std::all_of(out.text.begin(), out.text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "";
  return out.text;
}

// ---- readers ----

std::vector<std::string> storeStopReaders(const opreg::Ctx& ctx) {
  std::vector<std::string> stopped;
  for (const char* unit : kReaders) {
    // An error here means the unit is not active. It is skipped and not recorded, so a daemon that
    // was down before the move is not started after it.
    if (sys::Systemctl({"is-active", "--quiet", unit})) continue;
    if (base::Error err = sys::Systemctl({"stop", unit})) {
      ctx.Warnf("warning: could not stop %s before the move (%v); it will write to the old cluster until it is "
                "restarted",
                unit, err);
      continue;
    }
    // Only a unit that was really stopped is recorded. With postfix and pdns running and dovecot
    // down, the result is postfix and pdns.
    stopped.emplace_back(unit);
  }
  return stopped;
}

// A unit that fails to start gives a warning and the loop goes on to the next, so the outcome of
// the move is still what the caller reports.
void storeStartReaders(const opreg::Ctx& ctx, const std::vector<std::string>& units) {
  for (const std::string& unit : units)
    if (base::Error err = sys::Systemctl({"start", unit}))
      ctx.Warnf("warning: %s did not start again after the move (%v)", unit, err);
}

// ---- the way back ----

base::Error storeUpgradeBack(const opreg::Ctx& ctx, state::NodeState& node, const std::string& oldMajor,
                             const std::string& oldPort, const std::string& reason, const NodeStoreUpgradeView& view) {
  // The steps below only warn when they fail, so that one failure does not keep the later ones
  // from being tried. The verdict comes at the end from the cluster that answers.
  const std::string& target = view.To;
  if (base::Error err = saveMajor(node, oldMajor))
    ctx.Warnf("warning: the node record could not be put back on PostgreSQL %s (%v) — edit store.major in "
              "/etc/kelvra/node.yaml by hand",
              oldMajor, err);
  // The new cluster has to stop first: it took over the old one's port during the move, and two
  // clusters cannot listen on the same one.
  if (base::Error err = sys::RunQ("pg_ctlcluster", {target, "main", "stop"}))
    ctx.Warnf("warning: the %s cluster could not be stopped (%v)", target, err);
  // The port has to be set before the start below, since a cluster reads it only when it starts.
  if (!oldPort.empty())
    if (base::Error err = sys::RunQ("pg_conftool", {oldMajor, "main", "set", "port", oldPort}))
      ctx.Warnf("warning: the %s cluster could not be put back on port %s (%v)", oldMajor, oldPort, err);
  if (base::Error err = sys::RunQ("pg_ctlcluster", {oldMajor, "main", "start"}))
    ctx.Warnf("warning: the %s cluster did not start again (%v)", oldMajor, err);
  // Success is judged by the major that answers and not by the exit codes above. A failed query
  // leaves liveMajor empty, and the second message then shows it as "".
  auto live = storeLiveMajor();
  std::string liveMajor = live ? *live : "";
  if (liveMajor == oldMajor)
    return opreg::Fail(kFailed, "",
                       base::Sprintf("%s. The node store has been put back on PostgreSQL %s, which still holds the data "
                                     "and answers on port %s again; the %s cluster is stopped and on disk, and can be "
                                     "inspected",
                                     reason, oldMajor, oldPort, target));
  return opreg::Fail(
      kFailed, "",
      base::Sprintf("%s. Putting the node store back on PostgreSQL %s did NOT succeed: the cluster that answers reports "
                    "%q. The %s data directory is intact at /var/lib/postgresql/%s/main; stop the %s cluster, give %s "
                    "back port %s (pg_conftool %s main set port %s) and start it",
                    reason, oldMajor, liveMajor, oldMajor, oldMajor, target, oldMajor, oldPort, oldMajor, oldPort));
}

// ---- the operation ----

namespace {

// Steps 14 to 26, with the readers stopped; the caller starts them again.
base::Result<NodeStoreUpgradeView> moveCluster(opreg::Ctx& ctx, state::NodeState& node, NodeStoreUpgradeView view) {
  const std::string current = view.From, target = view.To;
  // Read before the tool runs, because pg_upgradecluster hands the old cluster's port to the new
  // one and the old configuration would then show another.
  std::string oldPort = storeClusterPort(current);
  ctx.Logf("pg_upgradecluster -v %s -m upgrade %s main (PostgreSQL's own pg_upgrade, through Debian's wrapper)", target,
           current);
  if (base::Error err = sys::RunTimeout(base::Duration(base::Duration::Hour), "pg_upgradecluster",
                                        {"-v", target, "-m", "upgrade", current, "main"})) {
    (void)sys::RunQ("pg_ctlcluster", {current, "main", "start"});
    // storeUpgradeBack is not used here: node.yaml still names the old major, so there is no
    // record to put back.
    return base::Fail(opreg::Fail(kFailed, "",
                                  base::Sprintf("pg_upgradecluster failed (%v). The node store still runs PostgreSQL %s "
                                                "and has been started again; nothing was written to node.yaml",
                                                err, current)));
  }
  if (base::Error err = saveMajor(node, target)) return base::Fail(err);
  // The checks below fail through this helper, so the record, the port and the clusters are turned
  // back together. It captures by reference and must not outlive this function.
  auto back = [&](const std::string& reason) {
    return base::Fail(storeUpgradeBack(ctx, node, current, oldPort, reason, view));
  };
  // The new cluster may still be starting, so it gets up to 60 seconds before the move counts as
  // failed.
  if (base::Error err = storeWait(std::chrono::seconds(60)))
    return back(base::Sprintf("the %s cluster did not accept a connection after the move (%v)", target, err));
  auto live = storeLiveMajor();
  if (!live) return back(base::Sprintf("the major of the cluster that answers could not be read (%v)", live.error()));
  // An accepted connection proves only that some cluster answers. Counting on the old one would
  // compare it with itself and match.
  if (*live != target)
    return back(base::Sprintf("the cluster that answers reports PostgreSQL %s, not the %s this move asked for", *live,
                              target));
  if (base::Error err = storeWriteConf())
    return back(base::Sprintf("the %s cluster's Kelvra configuration could not be written (%v)", target, err));
  auto after = storeCensus();
  if (!after) return back(base::Sprintf("the %s cluster could not be counted (%v)", target, after.error()));
  view.After = *after;
  // Before was counted on the old cluster and After on the new one, so equal lists show that the
  // known tables arrived with the same number of rows.
  auto [equal, why] = storeCensusEqual(view.Before, view.After);
  if (!equal) return back("the row counts do not match after the move: " + why);
  // Equal turns true only here. A dry run returns its view with Equal still false, because nothing
  // was compared.
  view.Equal = true;
  view.OldCluster = dataDir(current);
  return view;
}

}  // namespace

// The order keeps the outage short: refusals and package installation happen while the readers
// still run, and only the move itself happens with them stopped. A dry run needs root as well,
// since that check comes first.
base::Result<NodeStoreUpgradeView> nodeStoreUpgrade(opreg::Ctx& ctx, const NodeStoreUpgradeParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto loaded = state::LoadNode();
  if (!loaded) return base::Fail(loaded.error());
  state::NodeState& node = *loaded;
  if (!node.StoreMigrated())
    return base::Fail(opreg::Fail("not_configured", "",
                                  "this node keeps Kelvra's own schemas in the customer database engine, so there is no "
                                  "PostgreSQL cluster to upgrade (kelvctl node store status)"));
  std::string current = node.StoreMajor();
  std::string target(base::ascii::TrimSpace(p.To));
  // The syntax is checked before any comparison, so the version tests and the paths below see
  // plain digits only.
  if (!majorSyntax(target))
    return base::Fail(badTo(base::Sprintf("%q is not a PostgreSQL major release such as 19", p.To)));
  if (target == current) return base::Fail(badTo(base::Sprintf("the node store already runs PostgreSQL %s", current)));
  // An equal major has been refused already, so this catches only older ones, such as 16 on a node
  // that runs 17.
  if (update::CompareVersions(target, current) < 0)
    return base::Fail(badTo(base::Sprintf(
        "PostgreSQL does not downgrade a cluster in place: %s is older than the %s this node runs. Going back means "
        "restoring the dumps into a %s cluster (kelvctl node store restore)",
        target, current, target)));

  NodeStoreUpgradeView view{.From = current, .To = target, .DryRun = p.DryRun};
  // storePing returns an error when the cluster does not answer, so a true value here means it is
  // down.
  if (storePing())
    return base::Fail(
        opreg::Fail("not_configured", "", "the node store's cluster is not running, so it cannot be counted or moved"));
  auto before = storeCensus();
  if (!before) return base::Fail(before.error());
  view.Before = *before;
  std::string targetDir = dataDir(target);
  // The disk is checked through paths::At, while the message shows the plain path that an operator
  // would type.
  if (isDir(paths::At(targetDir)))
    return base::Fail(badTo(base::Sprintf(
        "%s already exists: this node already has a %s main cluster, and pg_upgradecluster would have nowhere to put "
        "the upgraded one. Remove it deliberately (pg_dropcluster %s main) if it is a leftover",
        targetDir, target, target)));
  std::vector<std::string> packages = {"postgresql-" + target, "postgresql-client-" + target};
  // The dry run stops after the checks and the first census, so it shows real counts and refuses
  // the same targets as a real run.
  if (p.DryRun) {
    view.Note = base::Sprintf(
        "would install %s, run `pg_upgradecluster -v %s -m upgrade %s main`, count the same %d table(s) again and "
        "write PostgreSQL %s into node.yaml only if every count matches",
        packages[0] + " and " + packages[1], target, current, view.Before.size(), target);
    return view;
  }
  if (base::Error err = ensurePGSource(ctx)) return base::Fail(err);
  ctx.Logf("installing PostgreSQL %s beside %s", target, current);
  if (base::Error err = sys::AptInstall(packages)) return base::Fail(err);

  // From here to storeStartReaders nothing returns early; a failed move is carried in moved and
  // returned at the end.
  std::vector<std::string> stopped = storeStopReaders(ctx);
  auto moved = moveCluster(ctx, node, view);
  // moved holds a value only after the counts matched, so the old cluster is not dropped after a
  // failed check. OldCluster is cleared only when the drop succeeds; if it fails, the note below
  // still tells where the old data is.
  if (moved && p.DropOld) {
    ctx.Logf("removing the old %s cluster", current);
    if (base::Error err = sys::RunQ("pg_dropcluster", {current, "main"}))
      ctx.Warnf("warning: the old cluster could not be removed (%v); it is stopped and harmless", err);
    else
      moved->OldCluster.clear();
  }
  if (moved && !moved->OldCluster.empty())
    moved->Note = base::Sprintf(
        "the %s cluster is stopped and still on disk; it is the way back. Remove it with `pg_dropcluster %s main` once "
        "the new one has served for a while — or pass --drop-old to the next move to have it removed as part of the "
        "move itself",
        current, current);
  if (moved)
    ctx.Logf("the node store runs PostgreSQL %s; %d table(s) counted equal on both sides", target, moved->Before.size());
  // Runs after a failed move too, when the readers come back to whatever cluster storeUpgradeBack
  // left running.
  storeStartReaders(ctx, stopped);
  return moved;
}

std::string NodeStoreUpgradeView::Text() const {
  std::string out = base::Sprintf(DryRun ? "NODE STORE UPGRADE (dry run) — PostgreSQL %s -> %s\n"
                                         : "NODE STORE UPGRADE — PostgreSQL %s -> %s\n",
                                  From, To);
  for (const StoreCensusRow& b : Before) {
    std::string name = b.Database + "." + b.Table;
    if (DryRun) {
      out += base::Sprintf("  %-34s %8d\n", name, b.Rows);
      continue;
    }
    // The matching row is searched by name, so a table absent from After stays null and prints as
    // MISMATCH (0).
    const StoreCensusRow* a = nullptr;
    for (const StoreCensusRow& r : After)
      if (r.Database == b.Database && r.Table == b.Table) a = &r;
    std::string status = a && a->Rows == b.Rows ? std::string("ok") : base::Sprintf("MISMATCH (%d)", a ? a->Rows : 0);
    out += base::Sprintf("  %-34s %8d  %s\n", name, b.Rows, status);
  }
  if (!OldCluster.empty()) out += "\nThe old cluster is still on disk and stopped: " + OldCluster + "\n";
  if (!Note.empty()) out += "\n" + Note + "\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Trailing newlines are gone by now, so the text ends on its last printed line.
  return out;
}

// One descriptor binds the HTTP route and the command line words to the same handler.
void registerNodeStoreUpgrade() {
  opreg::Register<NodeStoreUpgradeParams, NodeStoreUpgradeView>(
      {.Name = "node.store.upgrade", .Summary = "Move the node store to a new PostgreSQL major release",
       .Method = "POST", .Path = "/v1/node/store/upgrade", .CLI = "node store upgrade", .Mutates = true,
       .AIHidden = true},
      nodeStoreUpgrade);
}

}  // namespace kelvra::dbserver
