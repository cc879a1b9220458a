/*
 * Measures one database through information_schema and keeps the result as a JSON file that
 * answers later requests for ten minutes. dbDetail runs the sequence: role, ownership and
 * existence checks, then the cached view unless a refresh is asked for, else a new measurement
 * that is written back. The cache is only a shortcut: a file that can't be read or used leads to
 * measuring again, and a failed write is not reported. Measuring, reading the cache and printing
 * an age all take the time from detailClock, so they agree on it.
 */
#include "db/detail.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "db/client.hpp"
#include "dbserver/sqlquote.hpp"
#include "opreg/registry.hpp"
#include "state/errors.hpp"
#include "textfmt/text.hpp"

namespace kelvra::db {

using dbserver::sqlStr;

namespace {
base::Time systemNow() { return base::Time::Now().UTC(); }
constexpr int64_t kMiB = 1048576;
constexpr int64_t kFreshSeconds = 600;

// Only the engine is lowered, so the names given must already be lower case: "MyISAM" matches
// "myisam".
bool oneOf(const std::string& engine, std::initializer_list<std::string_view> names) {
  std::string e = base::ascii::ToLower(engine);
  return std::find(names.begin(), names.end(), e) != names.end();
}
}  // namespace

// A replaceable function pointer: pointing it at a fixed time fixes both the stamps and the ages
// computed from them.
base::Time (*detailClock)() = systemNow;

// Text that is no number counts as 0, so one odd column doesn't fail the whole measurement; "
// 42\n" gives 42.
int64_t parseInt64(std::string_view s) {
  auto n = base::ParseInt(base::ascii::TrimSpace(s));
  return n ? *n : 0;
}

// True from 1 MiB free upwards when the free space is at least a fifth of data and free space
// together. With 1 MiB free, a size of 4 MiB passes (5 >= 5) and one of 5 MiB does not (5 >= 6).
bool fragmented(int64_t size, int64_t free) {
  // In 128 bits, so no count the engine reports can overflow the comparison.
  return free >= kMiB && static_cast<__int128>(free) * 5 >= static_cast<__int128>(free) + size;
}

std::string DBDetailView::Text() const {
  std::string s = "DATABASE " + Name;
  if (!Account.empty()) s += "\n  account    " + Account;
  s += "\n  collation  " + Collation;
  std::string when = "measured now";
  if (Cached) {
    when = "just now";
    if (auto at = base::ParseRFC3339(MeasuredAt)) {
      int64_t ns = detailClock().Sub(*at).ns;
      // Rounds to the nearest whole second, halves away from zero, because integer division alone
      // would cut 89.6 s to 89 instead of 90. The sign is tested first so that a negative age
      // rounds the same way.
      int64_t sec = (ns >= 0 ? ns + base::Duration::Second / 2 : ns - base::Duration::Second / 2) / base::Duration::Second;
      when = "measured " + base::Duration(sec * base::Duration::Second).String() + " ago";
    }
  }
  s += base::Sprintf("\n  size       %s (%s)", textfmt::humanBytes(SizeBytes), when);
  if (FreeBytes > 0) s += base::Sprintf("\n  free       %s (reclaimable with optimize)", textfmt::humanBytes(FreeBytes));
  s += base::Sprintf("\n  contents   %d table(s), %d view(s), %d routine(s), %d trigger(s), %d event(s)", Tables, Views,
                     Routines, Triggers, Events);
  if (!Engines.empty()) s += "\n  engines    " + textfmt::joinOr(Engines, "");
  s += std::string("\n  repair     ") + (RepairSupported ? "yes" : "no (no table on an engine that supports REPAIR TABLE)");
  if (FragmentedTables > 0)
    s += base::Sprintf("\n  health     %d table(s) with space an optimize would reclaim", FragmentedTables);
  if (!NoPrimaryKeyTables.empty())
    s += base::Sprintf("\n  health     %d table(s) without a primary key: %s",
                       static_cast<int64_t>(NoPrimaryKeyTables.size()), textfmt::joinOr(NoPrimaryKeyTables, ""));
  if (LegacyEngineTables > 0)
    s += base::Sprintf("\n  health     %d table(s) still on MyISAM/Aria (InnoDB is the modern choice)", LegacyEngineTables);
  if (!TableList.empty()) {
    s += base::Sprintf("\n\n  %-40s %-10s %10s %10s", "TABLE", "ENGINE", "ROWS", "SIZE");
    for (const DBTableView& t : TableList)
      s += base::Sprintf("\n  %-40s %-10s %10d %10s", t.Name, t.Type == "view" ? "view" : t.Engine, t.Rows,
                         textfmt::humanBytes(t.SizeBytes));
  }
  return s;
}

base::Result<DBDetailView> measureDBDetail(std::string_view name) {
  DBDetailView v{.Name = std::string(name), .MeasuredAt = detailClock().UTC().RFC3339()};
  // Quoted once here and reused in every query below; the bare name must not be joined into SQL.
  std::string lit = sqlStr(name);
  auto cs = mysqlRows("SELECT default_character_set_name, default_collation_name FROM information_schema.schemata "
                      "WHERE schema_name=" + lit + ";");
  if (!cs) return base::Fail(cs.error());
  if (!cs->empty() && (*cs)[0].size() >= 2) {
    v.Charset = (*cs)[0][0];
    v.Collation = (*cs)[0][1];
  }
  auto tables = mysqlRows(
      "SELECT table_name, table_type, IFNULL(engine,''), IFNULL(table_rows,0), "
      "IFNULL(data_length,0)+IFNULL(index_length,0), IFNULL(data_free,0), IFNULL(table_collation,'') FROM "
      "information_schema.tables WHERE table_schema=" + lit + " ORDER BY table_name;");
  if (!tables) return base::Fail(tables.error());
  std::set<std::string> engines;
  for (const auto& r : *tables) {
    if (r.size() < 7) continue;
    // Filled by position, so the column order of the SELECT and the field order of DBTableView
    // must change together.
    DBTableView t{r[0], "table", r[2], parseInt64(r[3]), parseInt64(r[4]), parseInt64(r[5]), r[6]};
    if (base::ascii::EqualFold(r[1], "VIEW")) {
      t.Type = "view";
      t.Engine.clear();
      // Views stay in the list but add nothing to the sizes, engines or table count.
      t.Rows = t.SizeBytes = t.DataFree = 0;
      v.Views++;
    } else {
      v.Tables++;
      v.SizeBytes += t.SizeBytes;
      v.FreeBytes += t.DataFree;
      if (fragmented(t.SizeBytes, t.DataFree)) v.FragmentedTables++;
      if (!t.Engine.empty()) {
        engines.insert(t.Engine);
        // CSV can be repaired but is not counted as a legacy engine, hence two separate lists.
        if (oneOf(t.Engine, {"aria", "myisam", "csv"})) t.Repairable = v.RepairSupported = true;
        if (oneOf(t.Engine, {"myisam", "aria"})) v.LegacyEngineTables++;
      }
    }
    v.TableList.push_back(std::move(t));
  }
  // The set leaves each engine once, in sorted order.
  v.Engines.assign(engines.begin(), engines.end());
  v.SizeMB = v.SizeBytes / kMiB;
  // The tables of this database that hold a primary key, asked of this
  // database alone: a join would read every database's constraints, and
  // wait on whatever lock another account holds.
  auto keyed = mysqlRows("SELECT table_name FROM information_schema.table_constraints WHERE table_schema=" + lit +
                         " AND constraint_type='PRIMARY KEY';");
  // From here on a failed query is tolerated: without the key list no table is flagged, rather
  // than all of them, and a count that can't be read keeps its initial value.
  if (keyed) {
    std::set<std::string> withKey;
    for (const auto& r : *keyed)
      if (!r.empty()) withKey.insert(r[0]);
    for (DBTableView& t : v.TableList)
      if (t.Type == "table" && !withKey.contains(t.Name)) {
        t.NoPrimaryKey = true;
        v.NoPrimaryKeyTables.push_back(t.Name);
      }
  }
  const std::pair<const char*, int64_t*> counts[] = {
      {"SELECT COUNT(*) FROM information_schema.routines WHERE routine_schema=", &v.Routines},
      {"SELECT COUNT(*) FROM information_schema.triggers WHERE event_object_schema=", &v.Triggers},
      {"SELECT COUNT(*) FROM information_schema.events WHERE event_schema=", &v.Events}};
  for (const auto& [query, into] : counts)
    if (auto n = mysqlQuery(query + lit + ";")) *into = parseInt64(*n);
  return v;
}

std::optional<DBDetailView> readDBDetailCache(std::string_view name) {
  auto path = dbDetailPath(name);
  if (!path) return std::nullopt;
  auto text = base::ReadFile(*path);
  if (!text) return std::nullopt;
  DBDetailView v;
  // The stored name must match the one asked for, so a file holding another database's view is
  // never served.
  if (!base::UnmarshalJSON(*text, v) || v.Name != name) return std::nullopt;
  auto at = base::ParseRFC3339(v.MeasuredAt);
  // An age of exactly 600 seconds still counts as fresh.
  if (!at || detailClock().Sub(*at).ns > kFreshSeconds * base::Duration::Second) return std::nullopt;
  v.Cached = true;
  return v;
}

void writeDBDetailCache(const DBDetailView& view) {
  auto path = dbDetailPath(view.Name);
  if (!path) return;
  if (base::MkdirAll(paths::At("/var/cache/kelvra/db-detail"), 0700)) return;
  auto json = base::TryMarshalJSON(base::RefOf(view));
  if (!json) return;
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const char* p = json->data();
  size_t left = json->size();
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop moves on by what was taken. If it stops
    // early, the cut-off JSON doesn't parse and the next reader measures again.
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

base::Result<DBDetailView> dbDetail(opreg::Ctx&, const DBDetailParams& p) {
  if (base::Error err = requireDBRole()) return base::Fail(err);
  auto owner = dbOwned("name", p.Name, p.Account);
  if (!owner) return base::Fail(owner.error());
  auto exists = dbExists(p.Name);
  if (!exists) return base::Fail(exists.error());
  // Checked before the cache, or a database dropped within the last ten minutes would still be
  // answered from its file.
  if (!*exists) {
    forgetDBDetail(p.Name);
    return base::Fail(state::NotFound("database %q does not exist", p.Name));
  }
  if (!p.Refresh)
    if (auto cached = readDBDetailCache(p.Name)) {
      // The owner comes from the check just made, not from the file, whose stored account may be
      // out of date.
      cached->Account = owner->Username;
      return *cached;
    }
  auto v = measureDBDetail(p.Name);
  if (!v) return v;
  v->Account = owner->Username;
  writeDBDetailCache(*v);
  return v;
}

void registerDBDetail() {
  opreg::Register<DBDetailParams, DBDetailView>(
      {.Name = "db.detail", .Summary = "One database in detail: size, contents and its tables", .Method = "GET",
       .Path = "/v1/databases/{name}/detail", .CLI = "db detail", .Roles = {"user"}},
      dbDetail);
}

}  // namespace kelvra::db
