/*
 * Corrects stored database-level grants by reading rows of mysql.db and issuing GRANT and REVOKE
 * statements for the ones that match. The two passes do not depend on each other: one narrows
 * customers' pattern grants, the other takes away grants that reach the node's own schemas. Each
 * reads its rows in full, then runs one script per row and logs it. The first script that fails
 * ends the pass with an error naming the grantee, so rows before it stay changed and rows after it
 * stay as they were.
 */
#include "db/grantfix.hpp"

#include <algorithm>

#include "base/fmt.hpp"
#include "db/client.hpp"
#include "dbserver/sqlquote.hpp"
#include "state/reserved.hpp"

namespace kelvra::db {

using dbserver::sqlIdent;
using dbserver::sqlStr;

std::string privilegeOfColumn(std::string_view column) {
  // The min keeps the subtraction from wrapping round on a name shorter than the suffix, which
  // then gives an empty result. "Lock_tables_priv" has 16 characters, so 11 are kept and the loop
  // below turns "Lock_tables" into "LOCK TABLES". The two names tested first are those whose
  // privilege is not simply the column's words.
  std::string_view name = column.substr(0, column.size() - std::min(column.size(), std::string_view("_priv").size()));
  if (name == "Grant") return "GRANT OPTION";
  if (name == "Create_tmp_table") return "CREATE TEMPORARY TABLES";
  std::string out;
  for (char c : name) out += c == '_' ? ' ' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return out;
}

namespace {

bool customerGrant(std::string_view database, std::string_view user, const std::vector<state::Account>& accounts) {
  // The system's schemas and the node's own logins drop out before the owner is looked for. After
  // that the part of the database name that accountPart returns must equal an account's name
  // exactly, case included.
  if (systemSchema(database) || reservedDBUser(user) || user.starts_with("kelvra_")) return false;
  std::string owner = accountPart(database);
  return std::any_of(accounts.begin(), accounts.end(), [&](const state::Account& a) { return a.Username == owner; });
}

}  // namespace

base::Error repairBareGrants(const opreg::Ctx& ctx, const std::vector<state::Account>& accounts) {
  // The privilege columns of this engine's mysql.db (MariaDB has some MySQL lacks).
  auto columns = mysqlRows(
      "SELECT column_name FROM information_schema.columns WHERE table_schema='mysql' AND table_name='db' AND "
      "column_name LIKE '%!_priv' ESCAPE '!' ORDER BY ordinal_position;");
  if (!columns) return columns.error();
  std::string select;
  // The columns are selected in the order of this list, which is what lets r[3 + i] be read below
  // as the value of column i.
  for (const auto& c : *columns) select += ", d." + sqlIdent(c[0]);
  // Only a stored pattern that is an existing database's name exactly, as
  // bytes: a wildcard that names no database is no customer's grant.
  auto rows = mysqlRows(
      "SELECT d.host, d.user, d.db" + select +
      " FROM mysql.db d JOIN information_schema.schemata s ON BINARY s.schema_name = BINARY d.db WHERE d.host <> '' "
      "AND (d.db LIKE '%!_%' ESCAPE '!' OR d.db LIKE '%!%%' ESCAPE '!') ORDER BY d.db, d.user, d.host;");
  if (!rows) return rows.error();
  for (const auto& r : *rows) {
    // Guards the r[3 + i] reads below, which need the host, user and database fields plus one
    // field for each privilege column.
    if (r.size() != 3 + columns->size()) continue;
    std::string host = dbserver::unescapeField(r[0]), user = dbserver::unescapeField(r[1]),
                database = dbserver::unescapeField(r[2]);
    if (database.find('\\') != std::string::npos || !customerGrant(database, user, accounts)) continue;
    std::string privileges;
    bool grantOption = false;
    for (size_t i = 0; i < columns->size(); i++) {
      if (r[3 + i] != "Y") continue;
      std::string p = privilegeOfColumn((*columns)[i][0]);
      if (p == "GRANT OPTION")
        grantOption = true;
      else
        privileges += (privileges.empty() ? "" : ", ") + p;
    }
    if (privileges.empty() && !grantOption) continue;
    std::string to = sqlStr(user) + "@" + sqlStr(host);
    std::string sql;
    // A row with Select_priv, Insert_priv and Grant_priv set yields GRANT SELECT, INSERT with the
    // grant option, then both revokes. A row holding the grant option alone has no privilege to
    // list, so USAGE carries the option instead.
    if (!privileges.empty())
      sql += base::Sprintf("GRANT %s ON %s.* TO %s%s;", privileges, dbserver::sqlGrantDB(database), to,
                           grantOption ? " WITH GRANT OPTION" : "");
    else
      sql += base::Sprintf("GRANT USAGE ON %s.* TO %s WITH GRANT OPTION;", dbserver::sqlGrantDB(database), to);
    // The bare pattern goes only once the exact grant stands.
    if (!privileges.empty()) sql += base::Sprintf("REVOKE ALL PRIVILEGES ON %s.* FROM %s;", sqlIdent(database), to);
    // REVOKE ALL PRIVILEGES leaves the grant option in place, so it takes a statement of its own.
    if (grantOption) sql += base::Sprintf("REVOKE GRANT OPTION ON %s.* FROM %s;", sqlIdent(database), to);
    if (base::Error err = mysqlExec(sql)) return base::Errorf("grant of %s on %s: %w", to, database, err);
    ctx.Logf("db grant of %s@%s on %s made exact (it also matched other databases)", user, host, database);
  }
  return {};
}

base::Error revokeForeignNodeGrants(const opreg::Ctx& ctx) {
  // The LIKE runs the other way round from usual: each schema name is the text and the stored d.db
  // is the pattern. A row stored as kelvra_% is found because 'kelvra_mail' matches it.
  std::string reaches;
  for (std::string_view s : state::NodeSchemas())
    reaches += (reaches.empty() ? "" : " OR ") + sqlStr(std::string(s)) + " LIKE d.db";
  auto rows = mysqlRows("SELECT d.host, d.user, d.db, d.grant_priv FROM mysql.db d WHERE d.host <> '' AND (" + reaches +
                        ") ORDER BY d.db, d.user, d.host;");
  if (!rows) return rows.error();
  const auto& engine = state::EngineLogins();
  for (const auto& r : *rows) {
    if (r.size() != 4) continue;
    std::string host = dbserver::unescapeField(r[0]), user = dbserver::unescapeField(r[1]),
                pattern = dbserver::unescapeField(r[2]);
    // The engine's own logins keep what they hold, whatever the host of the row.
    if (std::find(engine.begin(), engine.end(), user) != engine.end()) continue;
    // A schema's own login holds the grant written with the schema's name.
    if (state::NodeSchema(user) && pattern == user) continue;
    std::string from = sqlStr(user) + "@" + sqlStr(host);
    std::string sql = base::Sprintf("REVOKE ALL PRIVILEGES ON %s.* FROM %s;", sqlIdent(pattern), from);
    if (r[3] == "Y") sql += base::Sprintf("REVOKE GRANT OPTION ON %s.* FROM %s;", sqlIdent(pattern), from);
    if (base::Error err = mysqlExec(sql))
      return base::Errorf("grant of %s on %s: %w", from, pattern, err);
    ctx.Logf("db grant of %s@%s on %s revoked: it reached the node's own databases", user, host, pattern);
  }
  return {};
}

}  // namespace kelvra::db
