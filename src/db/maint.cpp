/*
 * Runs CHECK, OPTIMIZE or REPAIR TABLE over the chosen tables of one database and reports on each.
 * The three operations share runDBMaint, which checks role, owner and existence, measures the
 * database, settles the selection, and then works through the tables one by one. A table that
 * fails is recorded and the run goes on, while a selection with nothing to do is refused before
 * the work starts. Afterwards the database is measured again to renew the cached detail and, for
 * optimize, to work out the space reclaimed.
 */
#include "db/maint.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "db/client.hpp"
#include "dbserver/sqlquote.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/errors.hpp"
#include "textfmt/text.hpp"

namespace kelvra::db {

namespace {

// Only the two names are quoted as identifiers. The verb goes into the SQL as it is, so it must be
// one of the fixed words the callers here pass, in either case.
std::string statement(std::string_view verb, std::string_view database, std::string_view table) {
  return base::ascii::ToUpper(verb) + " TABLE " + dbserver::sqlIdent(database) + "." + dbserver::sqlIdent(table) + ";";
}

// The separator is added once s holds text, so {"a", "b"} with "; " gives "a; b" and an empty list
// gives "".
std::string joinWith(const std::vector<std::string>& v, std::string_view sep) {
  std::string s;
  for (const std::string& x : v) s += (s.empty() ? "" : std::string(sep)) + x;
  return s;
}

}  // namespace

// Skipped is tested before OK because skipped results carry OK = true and would otherwise be shown
// as "ok".
std::string DBMaintView::Text() const {
  std::string s = base::Sprintf("%s %s\n", base::ascii::ToUpper(Operation), Database);
  for (const DBMaintTableResult& t : Tables)
    s += base::Sprintf("  %-4s %-40s %s\n", t.Status == "skipped" ? "--" : t.OK ? "ok" : "FAIL", t.Table, t.Message);
  s += base::Sprintf("  %d table(s) run, %d failed, %d skipped, %.1fs", Ran, Failed, Skipped, Duration);
  if (Operation == "optimize") s += base::Sprintf(", %s reclaimed", textfmt::humanBytes(FreedBytes));
  return s;
}

// Turns the caller's list of names into tables. No names means the whole list, and the empty
// sel.names later tells runDBMaint that nothing was picked by hand. One unknown name refuses the
// entire request.
base::Result<MaintSelection> dbMaintSelect(const std::vector<DBTableView>& list, std::string_view tables,
                                           std::string_view database) {
  MaintSelection sel;
  // Repeated names are dropped, so a table is not run twice: b, a, b becomes b, a.
  for (const std::string& n : textfmt::splitList(tables))
    if (std::find(sel.names.begin(), sel.names.end(), n) == sel.names.end()) sel.names.push_back(n);
  if (sel.names.empty()) {
    sel.tables = list;
    return sel;
  }
  for (const std::string& n : sel.names)
    if (std::none_of(list.begin(), list.end(), [&](const DBTableView& t) { return t.Name == n; }))
      return base::Fail(opreg::Fail("no_such_table", "tables", base::Sprintf("%s has no table called %q", database, n)));
  // Walking the database's list rather than the names keeps the database's order, so names b, a
  // run as a, b if the list has them that way.
  for (const DBTableView& t : list)
    if (std::find(sel.names.begin(), sel.names.end(), t.Name) != sel.names.end()) sel.tables.push_back(t);
  return sel;
}

// An empty result means the table is to be run. Views can be checked but not optimized or
// repaired, and repair also needs an engine marked Repairable. The verb must be lower case, as it
// is compared exactly.
std::string dbMaintSkipReason(std::string_view verb, const DBTableView& table) {
  if (table.Type == "view" && verb != "check") return "a view has no storage to " + std::string(verb);
  if (verb == "repair" && !table.Repairable)
    return (table.Engine.empty() ? std::string("this engine") : table.Engine) + " repairs itself; REPAIR TABLE does not apply";
  return "";
}

// One runnable table is enough for false. When all are skipped, the first table's reason stands
// for the rest, and the empty test comes first so that chosen[0] exists.
std::pair<bool, std::string> dbMaintAllSkipped(std::string_view verb, const std::vector<DBTableView>& chosen) {
  if (chosen.empty()) return {true, "the selection is empty"};
  for (const DBTableView& t : chosen)
    if (dbMaintSkipReason(verb, t).empty()) return {false, ""};
  return {true, chosen[0].Name + ": " + dbMaintSkipReason(verb, chosen[0])};
}

// Reduces the server's rows for one statement to a single result, reading the message type from
// the third column and its text from the fourth. An error row wins at once and drops everything
// gathered so far. Otherwise the last status row decides, with the other messages added as notes:
// a note "recreated" and a status "OK" give "OK (recreated)".
DBMaintTableResult foldMaintRows(const std::vector<std::vector<std::string>>& rows) {
  DBMaintTableResult r;
  bool haveStatus = false;
  std::vector<std::string> notes;
  for (const auto& row : rows) {
    if (row.size() < 4) continue;
    std::string type = base::ascii::ToLower(row[2]);
    if (type == "error") {
      r.Status = "error";
      r.Message = row[3];
      r.OK = false;
      return r;
    }
    if (type == "status") {
      haveStatus = true;
      r.Status = "status";
      r.Message = row[3];
      r.OK = base::ascii::EqualFold(base::ascii::TrimSpace(row[3]), "OK");
    } else {
      notes.push_back(row[3]);
    }
  }
  // Without a status row no error was reported either, so the result counts as OK, even when the
  // server sent no rows at all.
  if (!haveStatus) {
    r.Status = "note";
    r.OK = true;
    r.Message = notes.empty() ? "nothing to do" : joinWith(notes, "; ");
  } else if (!notes.empty()) {
    r.Message += " (" + joinWith(notes, "; ") + ")";
  }
  return r;
}

// A statement that fails as a whole becomes an error result instead of a returned error, so the
// caller's loop can go on to the next table.
DBMaintTableResult runDBMaintTable(std::string_view database, std::string_view verb, const DBTableView& table) {
  DBMaintTableResult r;
  auto rows = mysqlRows(statement(verb, database, table.Name));
  if (!rows) {
    r.Status = "error";
    r.Message = textfmt::firstLine(rows.error().Message());
    r.OK = false;
  } else {
    r = foldMaintRows(*rows);
  }
  // These fields are set last because foldMaintRows replaces the whole result and does not know
  // the table.
  r.Table = table.Name;
  r.Op = base::ascii::ToLower(verb);
  r.Engine = table.Engine;
  return r;
}

// Sums the size change of the tables that finished. With one going from 100 to 60 and another from
// 50 to 55, the result is 40 - 5 = 35. A table that grew lowers the sum, and a negative total is
// reported as 0.
int64_t dbMaintFreed(const std::vector<std::string>& ok, const DBDetailView& before, const DBDetailView& after) {
  std::map<std::string, int64_t> b, a;
  for (const DBTableView& t : before.TableList) b[t.Name] = t.SizeBytes;
  for (const DBTableView& t : after.TableList) a[t.Name] = t.SizeBytes;
  int64_t sum = 0;
  // The map's operator[] gives 0 for a name missing from one of the measurements.
  for (const std::string& n : ok) sum += b[n] - a[n];
  return sum < 0 ? 0 : sum;
}

// Errors are returned only from the steps before the first table. Once the loop starts, the result
// is always a view, with failures counted inside it.
base::Result<DBMaintView> runDBMaint(opreg::Ctx& ctx, std::string_view database, std::string_view account,
                                     std::string_view tables, std::string_view verb) {
  if (base::Error err = requireDBRole()) return base::Fail(err);
  auto owner = dbOwned("name", database, account);
  if (!owner) return base::Fail(owner.error());
  auto exists = dbExists(database);
  if (!exists) return base::Fail(exists.error());
  if (!*exists) return base::Fail(state::NotFound("database %q does not exist", database));
  auto before = measureDBDetail(database);
  if (!before) return base::Fail(before.error());
  auto sel = dbMaintSelect(before->TableList, tables, database);
  if (!sel) return base::Fail(sel.error());
  std::string db(database);
  // Repair needs at least one table that can be repaired, whether or not names were given. An
  // empty database is refused here too, as none_of is true for an empty list.
  if (verb == "repair" && std::none_of(sel->tables.begin(), sel->tables.end(), [](const DBTableView& t) {
        return t.Type != "view" && t.Repairable;
      }))
    return base::Fail(opreg::Fail(
        "repair_unsupported", "name",
        base::Sprintf("no table in %s runs on an engine that supports REPAIR TABLE (engines here: %s); InnoDB tables "
                      "are repaired by the server itself, and `kelvctl db check %s --account %s` is the operation that "
                      "reports on them",
                      sel->names.empty() ? db : "the tables chosen in " + db, textfmt::joinOr(before->Engines, "none"), db,
                      owner->Username)));
  // Applies only to tables picked by name. Repair has already been proved to have a runnable table
  // and check skips nothing, so this catches an optimize where every chosen name is a view.
  if (!sel->names.empty())
    if (auto [all, reason] = dbMaintAllSkipped(verb, sel->tables); all)
      return base::Fail(opreg::Fail("nothing_to_do", "tables",
                                    base::Sprintf("%s would not touch any of the tables chosen in %s: %s", verb, db, reason)));
  // Statistics are refreshed before the baseline is taken, so the reclaimed space compares fresh
  // figures with fresh figures. A failed ANALYZE only warns, since it affects the measurement and
  // not the optimize itself.
  if (verb == "optimize") {
    bool analysed = false;
    for (const DBTableView& t : sel->tables) {
      if (t.Type == "view") continue;
      auto r = mysqlRows(statement("analyze", db, t.Name));
      if (!r)
        ctx.Warnf("warning: %s: could not refresh the statistics of %s before measuring: %s", db, t.Name,
                  textfmt::firstLine(r.error().Message()));
      else
        analysed = true;
    }
    // If the second measurement fails, the first one remains the baseline.
    if (analysed)
      if (auto again = measureDBDetail(database)) before = std::move(again);
  }

  // The clock starts after the ANALYZE statements, so Duration leaves them out. A steady clock is
  // not moved by changes to the system time.
  auto start = std::chrono::steady_clock::now();
  int64_t n = static_cast<int64_t>(sel->tables.size());
  if (!sel->names.empty())
    ctx.Logf("%s %s: %d of %d object(s), chosen by the caller", verb, db, n,
             static_cast<int64_t>(before->TableList.size()));
  else
    ctx.Logf("%s %s: %d object(s) to consider", verb, db, n);
  DBMaintView view{.Database = db, .Account = owner->Username, .Operation = std::string(verb), .Selected = sel->names};
  std::vector<std::string> finished;
  int64_t i = 0;
  for (const DBTableView& t : sel->tables) {
    // The position counts skipped objects too, so the progress numbers reach n at the end.
    i++;
    if (std::string reason = dbMaintSkipReason(verb, t); !reason.empty()) {
      view.Skipped++;
      // A skipped object is stored with OK = true and is counted in Skipped, not in Ran or Failed.
      view.Tables.push_back({t.Name, std::string(verb), "skipped", reason, t.Engine, true});
      ctx.Logf("[%d/%d] %s — skipped: %s", i, n, t.Name, reason);
      continue;
    }
    DBMaintTableResult r = runDBMaintTable(db, verb, t);
    view.Ran++;
    if (r.OK) {
      finished.push_back(t.Name);
    } else {
      view.Failed++;
      ctx.Warnf("warning: %s: %s %s: %s", db, verb, t.Name, r.Message);
    }
    ctx.Logf("[%d/%d] %s — %s: %s", i, n, t.Name, r.Status, r.Message);
    // The result is moved into the view last because the log lines above still read it.
    view.Tables.push_back(std::move(r));
  }
  view.OK = view.Failed == 0;
  view.Duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // The run has changed or examined the tables by now, so a failed measurement does not fail the
  // operation. The cached detail is dropped instead of being left with old figures, and FreedBytes
  // keeps its initial value.
  auto after = measureDBDetail(database);
  if (!after) {
    forgetDBDetail(database);
  } else {
    // measureDBDetail is given only the database name, so the owner is filled in before the detail
    // is cached.
    after->Account = owner->Username;
    writeDBDetailCache(*after);
    if (verb == "optimize") view.FreedBytes = dbMaintFreed(finished, *before, *after);
  }
  if (verb == "optimize")
    ctx.Logf("%s finished: %d run, %d failed, %s reclaimed", verb, view.Ran, view.Failed,
             textfmt::humanBytes(view.FreedBytes));
  else
    ctx.Logf("%s finished: %d run, %d failed, %d skipped", verb, view.Ran, view.Failed, view.Skipped);
  return view;
}

// The verbs are passed in lower case because runDBMaint and dbMaintSkipReason compare them
// exactly.
base::Result<DBMaintView> dbCheck(opreg::Ctx& ctx, const DBMaintParams& p) {
  return runDBMaint(ctx, p.Name, p.Account, p.Tables, "check");
}
base::Result<DBMaintView> dbOptimize(opreg::Ctx& ctx, const DBMaintParams& p) {
  return runDBMaint(ctx, p.Name, p.Account, p.Tables, "optimize");
}
base::Result<DBMaintView> dbRepair(opreg::Ctx& ctx, const DBMaintParams& p) {
  return runDBMaint(ctx, p.Name, p.Account, p.Tables, "repair");
}

// All three operations share the parameter and result types and the same flags. They differ in
// name, path, command and handler, and check is marked as mutating like the others.
void registerDBMaint() {
  const std::vector<std::string> user{"user"};
  opreg::Register<DBMaintParams, DBMaintView>(
      {.Name = "db.check", .Summary = "Check a database's tables, reporting each as it finishes", .Method = "POST",
       .Path = "/v1/databases/{name}/check", .CLI = "db check", .Mutates = true, .Roles = user, .Unlocked = true},
      dbCheck);
  opreg::Register<DBMaintParams, DBMaintView>(
      {.Name = "db.optimize", .Summary = "Optimize a database's tables, reclaiming unused space", .Method = "POST",
       .Path = "/v1/databases/{name}/optimize", .CLI = "db optimize", .Mutates = true, .Roles = user, .Unlocked = true},
      dbOptimize);
  opreg::Register<DBMaintParams, DBMaintView>(
      {.Name = "db.repair", .Summary = "Repair the tables of a database whose engine supports it", .Method = "POST",
       .Path = "/v1/databases/{name}/repair", .CLI = "db repair", .Mutates = true, .Roles = user, .Unlocked = true},
      dbRepair);
}

}  // namespace kelvra::db
