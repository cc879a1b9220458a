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
// make a row, the column naming the account's login it belongs to (or that
// defines it) and, where the table also holds the database's own rows, the
// column naming their database. Every table here is a grant table, a view
// of the grants the server keeps in memory, or the routine and event
// tables: nothing opens a table of any database.
struct outsidePart {
  const char* name;
  const char* table;
  const char* columns;
  const char* login;
  const char* schema;
};
constexpr outsidePart kParts[] = {
    {"logins", "mysql.user", "User, Host", "User", nullptr},
    {"global grants", "information_schema.USER_PRIVILEGES", "GRANTEE, PRIVILEGE_TYPE, IS_GRANTABLE", "GRANTEE",
     nullptr},
    {"database grants", "information_schema.SCHEMA_PRIVILEGES", "GRANTEE, TABLE_SCHEMA, PRIVILEGE_TYPE, IS_GRANTABLE",
     "GRANTEE", "TABLE_SCHEMA"},
    {"table grants", "information_schema.TABLE_PRIVILEGES",
     "GRANTEE, TABLE_SCHEMA, TABLE_NAME, PRIVILEGE_TYPE, IS_GRANTABLE", "GRANTEE", "TABLE_SCHEMA"},
    {"column grants", "information_schema.COLUMN_PRIVILEGES",
     "GRANTEE, TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME, PRIVILEGE_TYPE, IS_GRANTABLE", "GRANTEE", "TABLE_SCHEMA"},
    {"routine grants", "mysql.procs_priv", "User, Host, Db, Routine_name, Routine_type, Proc_priv", "User", "Db"},
    {"proxy grants", "mysql.proxies_priv", "User, Host, Proxied_user, Proxied_host, With_grant", "User", nullptr},
    {"routines", "information_schema.ROUTINES", "ROUTINE_SCHEMA, ROUTINE_NAME, ROUTINE_TYPE, DEFINER", "DEFINER",
     "ROUTINE_SCHEMA"},
    {"events", "information_schema.EVENTS", "EVENT_SCHEMA, EVENT_NAME, DEFINER", "DEFINER", "EVENT_SCHEMA"},
};

// The LIKE pattern (escaped by "!") of a login of `account`'s, as `column`
// names it: a grantee is written 'user'@'host'.
std::string loginPattern(std::string_view account, std::string_view column) {
  std::string p = column == "GRANTEE" ? "'" : "";
  for (char c : account) {
    if (c == '!' || c == '_' || c == '%') p += '!';
    p += c;
  }
  return p + "!_%";
}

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
  // only is another database, a login named in capitals another login.
  const std::string db = "CAST(" + sqlStr(database) + " AS BINARY)";
  const size_t cut = database.find('_');
  const std::string account(database.substr(0, cut == std::string_view::npos ? 0 : cut));
  std::string sql;
  for (const outsidePart& p : kParts) {
    sql += base::Sprintf("SELECT '%s', COUNT(*), IFNULL(BIT_XOR(CRC32(CONCAT_WS(0x00, %s))), 0) FROM %s WHERE ", p.name,
                         p.columns, p.table);
    // A database named for no account has no logins of its own to watch.
    if (account.empty()) sql += "FALSE";
    else sql += base::Sprintf("CAST(%s AS BINARY) LIKE CAST(%s AS BINARY) ESCAPE '!'", p.login,
                              sqlStr(loginPattern(account, p.login)));
    if (p.schema) sql += base::Sprintf(" AND CAST(%s AS BINARY) <> %s", p.schema, db);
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
    warnings.push_back(base::Sprintf("while %s was loaded, what lies outside it changed (%s): a login of its "
                                     "account's, or a grant or object of one beyond this database, appeared or "
                                     "changed; look at them",
                                     database_, textfmt::Join(changed, ", ")));
    ctx.Warnf("warning: %s", warnings.back());
  }
}

}  // namespace kelvra::dbserver
