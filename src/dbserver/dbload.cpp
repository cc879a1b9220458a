#include "dbserver/dbload.hpp"

#include <algorithm>

#include "base/fmt.hpp"
#include "dbserver/socket.hpp"
#include "dbserver/sqlquote.hpp"
#include "textfmt/text.hpp"

namespace kelvra::dbserver {

namespace {

constexpr std::string_view kNodeOwn[] = {"mysql", "kelvra_mail", "kelvra_dns", "kelvra_roundcube"};

// One part of outsideOf: its name, the table it reads, the columns that
// make a row and, where the table holds the database's own rows too, the
// column naming their database.
struct outsidePart {
  const char* name;
  const char* table;
  const char* columns;
  const char* schema;
};
constexpr outsidePart kParts[] = {
    {"logins", "mysql.user", "User, Host", nullptr},
    {"global grants", "information_schema.USER_PRIVILEGES", "GRANTEE, PRIVILEGE_TYPE, IS_GRANTABLE", nullptr},
    {"database grants", "information_schema.SCHEMA_PRIVILEGES", "GRANTEE, TABLE_SCHEMA, PRIVILEGE_TYPE, IS_GRANTABLE",
     nullptr},
    {"table grants", "information_schema.TABLE_PRIVILEGES",
     "GRANTEE, TABLE_SCHEMA, TABLE_NAME, PRIVILEGE_TYPE, IS_GRANTABLE", nullptr},
    {"column grants", "information_schema.COLUMN_PRIVILEGES",
     "GRANTEE, TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME, PRIVILEGE_TYPE, IS_GRANTABLE", nullptr},
    {"routine grants", "mysql.procs_priv", "User, Host, Db, Routine_name, Routine_type, Proc_priv", nullptr},
    {"proxy grants", "mysql.proxies_priv", "User, Host, Proxied_user, Proxied_host, With_grant", nullptr},
    {"databases", "information_schema.SCHEMATA", "SCHEMA_NAME", "SCHEMA_NAME"},
    {"tables and views", "information_schema.TABLES", "TABLE_SCHEMA, TABLE_NAME", "TABLE_SCHEMA"},
    {"routines", "information_schema.ROUTINES", "ROUTINE_SCHEMA, ROUTINE_NAME, ROUTINE_TYPE, DEFINER",
     "ROUTINE_SCHEMA"},
    {"events", "information_schema.EVENTS", "EVENT_SCHEMA, EVENT_NAME, DEFINER", "EVENT_SCHEMA"},
    {"triggers", "information_schema.TRIGGERS", "TRIGGER_SCHEMA, TRIGGER_NAME, DEFINER", "TRIGGER_SCHEMA"},
};

std::string_view partName(std::string_view line) { return line.substr(0, line.find('\t')); }

}  // namespace

bool nodeOwnDatabase(std::string_view database) {
  return std::find(std::begin(kNodeOwn), std::end(kNodeOwn), database) != std::end(kNodeOwn);
}

limitedLoader& limitedLoad() {
  static limitedLoader load;
  return load;
}

base::Result<std::vector<std::string>> outsideOf(std::string_view database) {
  // Names compared byte for byte: a database differing from hers in case
  // only is another database.
  const std::string db = "CAST(" + sqlStr(database) + " AS BINARY)";
  std::string sql;
  for (const outsidePart& p : kParts) {
    sql += base::Sprintf("SELECT '%s', COUNT(*), IFNULL(BIT_XOR(CRC32(CONCAT_WS(0x00, %s))), 0) FROM %s", p.name,
                         p.columns, p.table);
    if (p.schema) sql += base::Sprintf(" WHERE CAST(%s AS BINARY) <> %s", p.schema, db);
    sql += ";\n";
  }
  auto rows = engineGuardedRows(sql);
  if (!rows) return base::Fail(rows.error());
  std::vector<std::string> out;
  for (const std::vector<std::string>& r : *rows) out.push_back(textfmt::Join(r, "\t"));
  if (out.size() != std::size(kParts))
    return base::Fail(base::Errorf("the server answered %d of the %d questions about what lies outside %s",
                                   static_cast<int64_t>(out.size()), static_cast<int64_t>(std::size(kParts)),
                                   database));
  return out;
}

std::vector<std::string> changedParts(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::vector<std::string> changed;
  for (const std::string& line : after)
    if (std::find(before.begin(), before.end(), line) == before.end()) changed.emplace_back(partName(line));
  for (const std::string& line : before) {
    const std::string_view name = partName(line);
    const bool seen = std::any_of(after.begin(), after.end(), [&](const std::string& a) { return partName(a) == name; });
    if (!seen && std::find(changed.begin(), changed.end(), name) == changed.end()) changed.emplace_back(name);
  }
  return changed;
}

base::Result<outsideWatch> outsideWatch::Before(std::string database) {
  auto before = outsideOf(database);
  if (!before) return base::Fail(base::Errorf("read what lies outside it: %w", before.error()));
  outsideWatch w;
  w.database_ = std::move(database);
  w.before_ = std::move(*before);
  return w;
}

void outsideWatch::After(const opreg::Ctx& ctx, std::vector<std::string>& warnings) const {
  auto after = outsideOf(database_);
  if (!after) {
    warnings.push_back(base::Sprintf("what lies outside %s was not read again after its load: %s", database_,
                                     textfmt::firstLine(after.error().Message())));
  } else if (std::vector<std::string> changed = changedParts(before_, *after); !changed.empty()) {
    warnings.push_back(base::Sprintf("while %s was loaded, what lies outside it changed (%s): a login, grant or "
                                     "object it may not reach appeared, or another change of the node's came "
                                     "between; look at them",
                                     database_, textfmt::Join(changed, ", ")));
    ctx.Warnf("warning: %s", warnings.back());
  }
}

}  // namespace kelvra::dbserver
