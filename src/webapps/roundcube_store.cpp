#include "webapps/roundcube_store.hpp"

#include <unistd.h>

#include <set>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "dbserver/nodestore.hpp"
#include "dbserver/socket.hpp"
#include "dbserver/sqlite.hpp"
#include "dbserver/sqlquote.hpp"
#include "state/node.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"
#include "webapps/configure.hpp"

namespace kelvra::webapps {

namespace {

// The trimmed, non-empty lines of a client's output.
std::vector<std::string> lines(std::string_view out) {
  std::vector<std::string> list;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = base::ascii::TrimSpace(out.substr(0, nl));
    if (!line.empty()) list.emplace_back(line);
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return list;
}

std::string liveStore() { return paths::At(kRoundcubeSQLite); }

}  // namespace

const std::vector<std::string>& roundcubeCarriedTables() {
  static const std::vector<std::string> tables = {"users",      "identities",          "contactgroups",
                                                  "contacts",   "contactgroupmembers", "collected_addresses",
                                                  "dictionary", "searches",            "responses"};
  return tables;
}

bool roundcubeNeverCarried(std::string_view table) {
  static const std::set<std::string_view> never = {"session",        "cache",           "cache_shared",
                                                   "cache_index",    "cache_thread",    "cache_messages",
                                                   "system",         "sqlite_sequence", "filestore"};
  return never.contains(table);
}

std::vector<std::string> sqliteIdents(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    std::string q = "\"";
    for (char c : name) {
      if (c == '"') q += '"';
      q += c;
    }
    out.push_back(q + "\"");
  }
  return out;
}

base::Result<std::vector<std::string>> roundcubeSharedColumns(const std::string& table) {
  auto local = sqliteRun(liveStore(), "SELECT name FROM pragma_table_info(" + dbserver::pgStr(table) + ");\n");
  if (!local) return base::Fail(local.error());
  std::vector<std::string> columns = lines(*local);
  if (columns.empty()) return columns;
  auto legacy = dbserver::engineRows(base::Sprintf(
      "SELECT column_name FROM information_schema.columns WHERE table_schema=%s AND table_name=%s;",
      dbserver::sqlStr(kRoundcubeDB), dbserver::sqlStr(table)));
  if (!legacy) return base::Fail(legacy.error());
  std::set<std::string> there;
  for (const auto& row : *legacy)
    if (auto name = base::ascii::TrimSpace(row[0]); !name.empty()) there.insert(base::ascii::ToLower(name));
  std::erase_if(columns, [&](const std::string& c) { return !there.contains(base::ascii::ToLower(c)); });
  return columns;
}

base::Result<std::vector<RoundcubeRow>> roundcubeReadLegacy(const std::string& table,
                                                          const std::vector<std::string>& columns) {
  std::vector<std::string> select;
  for (const std::string& c : columns) {
    select.push_back("IFNULL(" + dbserver::sqlIdent(c) + ", '')");
    select.push_back("(" + dbserver::sqlIdent(c) + " IS NULL)");
  }
  const std::string db(kRoundcubeDB);
  const std::string query = "SELECT " + textfmt::Join(select, ", ") + " FROM " + dbserver::sqlIdent(table) + ";\n";
  auto out = sys::RunInput(query, "mysql", {"--protocol=socket", db, "-N", "-B"});
  if (!out) return base::Fail(base::Errorf("reading %s.%s: %w", db, table, out.error()));
  std::vector<RoundcubeRow> rows;
  for (const auto& fields : dbserver::splitRows(*out)) {
    if (fields.size() != select.size())
      return base::Fail(base::Errorf("%s.%s: a row has %d field(s) where %d were selected", db, table, fields.size(),
                                     select.size()));
    RoundcubeRow row;
    for (size_t i = 0; i < fields.size(); i += 2)
      row.push_back({dbserver::mysqlBatchUnescape(fields[i]), dbserver::mysqlBatchUnescape(fields[i + 1]) == "1"});
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string roundcubeInsertScript(const std::string& table, const std::vector<std::string>& columns,
                                  const std::vector<RoundcubeRow>& rows) {
  const std::string names = textfmt::Join(sqliteIdents(columns), ", ");
  std::string script = "PRAGMA foreign_keys=OFF;\nBEGIN;\n";
  for (const RoundcubeRow& row : rows) {
    std::string values;
    for (const RoundcubeField& f : row) {
      if (!values.empty()) values += ",";
      values += f.Null ? "NULL" : dbserver::pgStr(f.Value);
    }
    script += base::Sprintf("INSERT OR REPLACE INTO %s (%s) VALUES (%s);\n", table, names, values);
  }
  return script + "COMMIT;\n";
}

base::Result<int64_t> roundcubeStoreMigrate(opreg::Ctx& ctx, const std::string& dir) {
  auto tables = dbserver::engineQuery(base::Sprintf("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=%s;",
                                         dbserver::sqlStr(kRoundcubeDB)));
  if (!tables || *tables == "0") return 0;
  if (base::Error err = roundcubeStoreEnsure(ctx, dir)) return base::Fail(err);
  int64_t total = 0;
  for (const std::string& table : roundcubeCarriedTables()) {
    if (roundcubeNeverCarried(table)) continue;
    auto columns = roundcubeSharedColumns(table);
    if (!columns) return base::Fail(columns.error());
    if (columns->empty()) continue;
    auto rows = roundcubeReadLegacy(table, *columns);
    if (!rows) return base::Fail(rows.error());
    if (rows->empty()) continue;
    if (auto done = sqliteRun(liveStore(), roundcubeInsertScript(table, *columns, *rows)); !done)
      return base::Fail(base::Errorf("copying roundcube.%s: %w", table, done.error()));
    ctx.Logf("webmail: carried %d row(s) of %s", rows->size(), table);
    total += static_cast<int64_t>(rows->size());
  }
  if (auto node = state::LoadNode())
    if (base::Error err = configureRoundcube(ctx, *node, dir))
      return base::Fail(base::Errorf("rewriting the webmail configuration: %w", err));
  return total;
}

base::Error roundcubeStoreRestore(opreg::Ctx& ctx, const std::string& copy) {
  const std::string live = liveStore();
  if (base::Error err = base::MkdirAll(live.substr(0, live.rfind('/')), 0750)) return err;
  if (base::Error err = dbserver::sqliteCopy(copy, live)) return base::Errorf("restoring the webmail database: %w", err);
  if (base::Error err = dbserver::sqliteExec(live, "PRAGMA journal_mode=WAL;")) return err;
  if (base::Error err = roundcubeStoreOwn(ctx, live)) return err;
  ctx.Logf("restored the webmail database from %s", copy);
  return nullptr;
}

}  // namespace kelvra::webapps
