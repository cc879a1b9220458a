#include "dbserver/logins.hpp"

#include <algorithm>
#include <array>

#include <re2/re2.h>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "dbserver/socket.hpp"
#include "opreg/failure.hpp"
#include "dbserver/sqlquote.hpp"
#include "state/reserved.hpp"
#include "sys/run.hpp"

namespace kelvra::dbserver {

namespace {

constexpr std::array<std::string_view, 18> kSchemaPrivileges = {
    "SELECT",      "INSERT",      "UPDATE",         "DELETE",        "CREATE", "DROP",
    "REFERENCES",  "INDEX",       "ALTER",          "CREATE TEMPORARY TABLES", "LOCK TABLES",
    "EXECUTE",     "CREATE VIEW", "SHOW VIEW",      "CREATE ROUTINE", "ALTER ROUTINE", "EVENT",
    "TRIGGER"};

}  // namespace

bool systemLogin(std::string_view user) {
  for (std::string_view s : state::EngineLogins())
    if (user == s) return true;
  return user.empty() || user.starts_with("mysql.");
}

base::Result<std::vector<dbUser>> dbUsers() {
  auto rows = engineRows("SELECT user, host, plugin, authentication_string FROM mysql.user ORDER BY user, host;");
  if (!rows) return base::Fail(rows.error());
  std::vector<dbUser> out;
  for (const auto& r : *rows) {
    if (r.size() < 3 || systemLogin(r[0])) continue;
    out.push_back(dbUser{unescapeField(r[0]), unescapeField(r[1]), r[2], r.size() > 3 && r[3] != "NULL" ? r[3] : ""});
  }
  return out;
}

bool dbUser::portableTo(std::string_view) const {
  static const RE2 kNativeHash(R"(^\*[0-9A-Fa-f]{40}$)");
  if (Plugin == "mysql_native_password") return RE2::FullMatch(Auth, kNativeHash);
  return Plugin == "unix_socket" || Plugin == "auth_socket";
}

bool panelLogin(std::string_view user) {
  return user == "kelvra_mail" || user.starts_with("kvr_sso_") || user.ends_with("_pma");
}

base::Result<state::Account> dbPrefixAccount(std::string_view field, std::string_view full) {
  size_t u = full.find('_');
  if (u == std::string_view::npos || u == 0)
    return base::Fail(opreg::Fail("invalid_parameter", std::string(field),
                                  base::Sprintf("%q must have the form <account>_<name>", full)));
  // The node's own schemas and logins, and whatever bears a name the node
  // keeps, belong to no account, even one a record names so.
  std::string_view account = full.substr(0, u);
  if (state::NodeSchema(full) || !state::ReservedAccountName(account).empty())
    return base::Fail(opreg::Fail("invalid_parameter", std::string(field),
                                  base::Sprintf("%s belongs to the node, not to an account", full)));
  return state::LoadAccount(account);
}

base::Result<dbUser> dbUserRow(std::string_view user, std::string_view host) {
  auto rows = engineRows(base::Sprintf("SELECT user, host, plugin, authentication_string FROM mysql.user WHERE user=%s AND host=%s;",
                                       sqlStr(user), sqlStr(host)));
  if (!rows) return base::Fail(rows.error());
  for (const auto& r : *rows) {
    if (r.size() < 3) continue;
    dbUser u{r[0], r[1], r[2], r.size() > 3 && r[3] != "NULL" ? r[3] : ""};
    return u;
  }
  return base::Fail(base::Errorf("database user %q does not exist at %s", user, host));
}

base::Result<std::map<std::string, std::vector<schemaGrant>>> dbSchemaGrants() {
  // The engines report the grant option as IS_GRANTABLE of each privilege,
  // not as a privilege of its own: it is read back as "GRANT OPTION".
  auto rows = engineRows(
      "SELECT grantee, table_schema, privilege_type, is_grantable FROM information_schema.schema_privileges ORDER BY "
      "grantee, table_schema, privilege_type;");
  if (!rows) return base::Fail(rows.error());
  std::map<std::string, std::map<std::string, std::vector<std::string>>> byKey;
  for (const auto& r : *rows) {
    if (r.size() < 3) continue;
    std::string grantee;
    for (char c : r[0])
      if (c != '\'') grantee += c;
    size_t at = grantee.find('@');
    if (at == std::string::npos) continue;
    std::string user = grantee.substr(0, at);
    if (systemLogin(user)) continue;
    std::vector<std::string>& privs = byKey[user + "@" + grantee.substr(at + 1)][unescapeField(r[1])];
    privs.push_back(r[2]);
    if (r.size() > 3 && r[3] == "YES" && std::find(privs.begin(), privs.end(), "GRANT OPTION") == privs.end())
      privs.push_back("GRANT OPTION");
  }
  std::map<std::string, std::vector<schemaGrant>> out;
  for (auto& [key, schemas] : byKey)
    for (auto& [schema, privs] : schemas) out[key].push_back(schemaGrant{schema, std::move(privs)});
  return out;
}

std::vector<schemaGrant> twinGrants(const std::map<std::string, std::vector<schemaGrant>>& grants,
                                    std::string_view user) {
  auto it = grants.find(std::string(user) + "@localhost");
  if (it == grants.end()) return {};
  std::vector<schemaGrant> out = it->second;
  for (schemaGrant& g : out) {
    std::string exact;
    for (size_t i = 0; i < g.Schema.size(); i++) {
      char c = g.Schema[i];
      if (c == '\\' && i + 1 < g.Schema.size()) {
        exact += c;
        exact += g.Schema[++i];
        continue;
      }
      if (c == '_') exact += '\\';
      exact += c;
    }
    g.Schema = std::move(exact);
  }
  return out;
}

std::pair<std::string, bool> grantClause(const std::vector<std::string>& privileges) {
  std::array<bool, kSchemaPrivileges.size()> have{};
  bool grantOption = false;
  for (const std::string& p : privileges) {
    std::string name(base::ascii::TrimSpace(p));
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (name == "GRANT OPTION") grantOption = true;
    for (size_t i = 0; i < kSchemaPrivileges.size(); i++)
      if (name == kSchemaPrivileges[i]) have[i] = true;
  }
  size_t n = static_cast<size_t>(std::count(have.begin(), have.end(), true));
  if (n == have.size()) return {"ALL PRIVILEGES", grantOption};
  std::string clause;
  for (size_t i = 0; i < have.size(); i++)
    if (have[i]) clause += (clause.empty() ? "" : ", ") + std::string(kSchemaPrivileges[i]);
  return {clause, grantOption};
}

std::vector<std::string> dbUser::createStatements(std::string_view engine,
                                                  const std::vector<schemaGrant>& grants) const {
  std::string ident;
  if (Plugin == "unix_socket" || Plugin == "auth_socket")
    ident = std::string("IDENTIFIED WITH ") + (engine == "mysql" ? "auth_socket" : "unix_socket");
  else if (engine == "mariadb")
    ident = "IDENTIFIED VIA mysql_native_password USING " + sqlStr(Auth);
  else
    ident = "IDENTIFIED WITH mysql_native_password AS " + sqlStr(Auth);
  std::vector<std::string> out{base::Sprintf("CREATE USER IF NOT EXISTS %s@%s %s;", sqlStr(User), sqlStr(Host), ident)};
  for (const schemaGrant& g : grants) {
    auto [clause, option] = grantClause(g.Privileges);
    if (clause.empty()) continue;
    out.push_back(base::Sprintf("GRANT %s ON %s.* TO %s@%s%s;", clause, sqlIdent(g.Schema), sqlStr(User), sqlStr(Host),
                                option ? " WITH GRANT OPTION" : ""));
  }
  return out;
}

base::Error dbUser::create(std::string_view engine, const std::vector<schemaGrant>& grants) const {
  for (const std::string& stmt : createStatements(engine, grants)) {
    if (base::Error err = engineExecInput(stmt)) return err;
  }
  return {};
}

}  // namespace kelvra::dbserver
