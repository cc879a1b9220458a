/*
 * Builds batched CHECKSUM TABLE statements from a table list, read from information_schema when
 * the caller gives none, and folds the answers into one map keyed by bare table name. Entries
 * whose name ends in "options" then get a row checksum from a separate query. Names are checked
 * before they go between backticks. A failed listing or batch ends the run with its error, while a
 * failed options query leaves the server's value in place.
 */
#include "wpupdate/tables.hpp"

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "db/client.hpp"
#include "dbserver/sqlquote.hpp"
#include "textfmt/text.hpp"

namespace kelvra::wpupdate {

namespace {

constexpr size_t kBatch = 50;

// Option names WordPress rewrites by itself, as LIKE patterns.
constexpr std::string_view kTransientOptions[] = {
    R"(\_transient\_%)", R"(\_site\_transient\_%)", R"(\_wp\_session\_%)", "cron", "_lastpostmodified",
    "recently_activated", "rewrite_rules"};

}  // namespace

bool wpTableNameOK(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
          c == '-'))
      return false;
  return true;
}

base::Result<std::vector<std::string>> wpDatabaseTables(const std::string& database) {
  auto rows = db::mysqlRows(base::Sprintf(
      "SELECT table_name FROM information_schema.tables WHERE table_schema = %s AND table_type = 'BASE TABLE' "
      "ORDER BY table_name;",
      dbserver::sqlStr(database)));
  if (!rows) return base::Fail(rows.error());
  std::vector<std::string> out;
  for (const auto& row : *rows)
    if (!row.empty() && !row[0].empty()) out.push_back(row[0]);
  return out;
}

std::vector<std::string> wpChecksumStatements(const std::string& database, const std::vector<std::string>& tables) {
  std::vector<std::string> out;
  for (size_t start = 0; start < tables.size(); start += kBatch) {
    std::vector<std::string> names;
    // Batches are cut by position before names are filtered, so ten unfit names among the first
    // fifty give a statement of forty, not one topped up from the next batch.
    for (size_t i = start; i < tables.size() && i < start + kBatch; i++)
      if (wpTableNameOK(tables[i])) names.push_back(dbserver::sqlIdent(database) + ".`" + tables[i] + "`");
    if (!names.empty()) out.push_back("CHECKSUM TABLE " + textfmt::Join(names, ", ") + ";");
  }
  return out;
}

base::Result<WPChecksums> wpTableChecksums(const std::string& database, const std::vector<std::string>& tables) {
  std::vector<std::string> list = tables;
  if (list.empty()) {
    auto all = wpDatabaseTables(database);
    if (!all) return base::Fail(all.error());
    list = std::move(*all);
  }
  WPChecksums out;
  for (const std::string& sql : wpChecksumStatements(database, list)) {
    auto rows = db::mysqlRows(sql);
    if (!rows) return base::Fail(rows.error());
    for (const auto& row : *rows) {
      if (row.size() < 2) continue;
      // The server answers with database.table. Accepted table names hold no dot, so the last dot
      // is the separator even when the database name has some. Without a dot, npos + 1 wraps to 0
      // and keeps the whole text.
      const std::string key = row[0].substr(row[0].rfind('.') + 1);
      out[key] = row[1] == "NULL" ? "" : row[1];
    }
  }
  for (auto& [table, sum] : out)
    if (table.size() >= 7 && table.ends_with("options"))
      if (auto own = wpOptionsChecksum(database, table)) sum = *own;
  return out;
}

std::optional<std::string> wpOptionsChecksum(const std::string& database, const std::string& table) {
  // Both names go between plain backticks below with no escaping, so the database name has to fit
  // the pattern too.
  if (!wpTableNameOK(database) || !wpTableNameOK(table)) return std::nullopt;
  std::vector<std::string> conditions;
  for (std::string_view pattern : kTransientOptions)
    conditions.push_back("option_name NOT LIKE " + dbserver::sqlStr(pattern));
  // One CRC32 per row, summed, makes the result independent of row order. With no rows left SUM is
  // NULL and would turn the whole CONCAT into NULL; COALESCE makes it 0, giving opt:0:0.
  auto out = db::mysqlQuery(base::Sprintf(
      "SELECT CONCAT(COUNT(*), ':', COALESCE(SUM(CRC32(CONCAT(option_name, '=', CRC32(option_value)))), 0)) "
      "FROM `%s`.`%s` WHERE %s;",
      database, table, textfmt::Join(conditions, " AND ")));
  if (!out) return std::nullopt;
  const std::string_view text = base::ascii::TrimSpace(*out);
  if (text.empty() || text == "NULL") return std::nullopt;
  return "opt:" + std::string(text);
}

}  // namespace kelvra::wpupdate
