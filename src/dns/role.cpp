#include "dns/role.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "db/client.hpp"
#include "dbserver/sqlquote.hpp"
#include "dns/api.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"

namespace kelvra::dns {

namespace {

constexpr const char* kMySQLSocket = "/run/mysqld/mysqld.sock";
constexpr const char* kMySQLSchema = "/usr/share/pdns-backend-mysql/schema/schema.mysql.sql";

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::vector<std::string> defaultNameservers(const state::NodeState& node) {
  size_t dot = node.Hostname.find('.');
  if (dot == std::string::npos || dot + 1 >= node.Hostname.size()) return {};
  std::string parent = node.Hostname.substr(dot + 1);
  return {"ns1." + parent, "ns2." + parent};
}

base::Result<std::string> dnsDBPassword() {
  // Replaced only when missing or empty: a passing read error must not give a
  // running server's backend login a new password.
  return readOrCreateSecret(paths::Secrets() + "/dns-db.pass", db::randPassword);
}

bool dnsStorePG() {
  auto node = state::LoadNode();
  return node && node->Store.Backend == "postgres";
}

base::Error installRoleDNS(const opreg::Ctx& ctx, const state::NodeState& node, std::string_view mode,
                           const std::vector<state::DNSPrimary>& primaries) {
  ctx.Logf("role dns: installing PowerDNS (%s)", mode);
  if (base::Error err = ensurePDNSSource(ctx, node)) return err;
  if (!exists(paths::At(kMySQLSocket))) {
    ctx.Logf("role dns: MariaDB is required for the backend, installing it");
    if (base::Error err = sys::AptInstall({"mariadb-server", "mariadb-client"})) return err;
    if (base::Error err = sys::EnableNow({"mariadb"})) return err;
  }
  if (base::Error err = sys::AptInstall({"pdns-server", "pdns-backend-mysql"})) return err;
  std::string bind = paths::At("/etc/powerdns/pdns.d/bind.conf");
  if (::unlink(bind.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", bind, errno);
  auto st = state::LoadDNS(node);
  if (!st) return st.error();
  st->Mode = std::string(mode);
  for (const state::DNSPrimary& p : primaries) st->AddPrimary(p.Host, p.IPs, p.Catalog, p.TSIGKey);
  if (mode == "secondary" && st->Primaries.empty())
    ctx.Logf(
        "role dns: secondary with no primaries yet — nothing will be accepted until one is registered (kelvctl dns "
        "primary add, or the panel's nameserver set)");
  if (mode == "primary" && st->Nameservers.empty()) st->Nameservers = defaultNameservers(node);
  if (auto r = st->Save(); !r) return r.error();
  return nullptr;
}

base::Error dnsDBEnsure(const opreg::Ctx& ctx) {
  if (dnsStorePG()) return dnsStoreEnsure(ctx);
  return dnsDBEnsureMySQL(ctx);
}

base::Error dnsDBEnsureMySQL(const opreg::Ctx& ctx) {
  auto pass = dnsDBPassword();
  if (!pass) return pass.error();
  if (base::Error err = db::mysqlExec(base::Sprintf(
          "CREATE DATABASE IF NOT EXISTS `%s` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;", kDNSDatabase)))
    return err;
  std::string ident = db::dbIdentified(*pass, true);
  std::string login = base::Sprintf("'%s'@'localhost'", kDNSDatabase);
  std::string sql = base::Sprintf(
      "CREATE USER IF NOT EXISTS %s %s;\nALTER USER %s %s;\nGRANT SELECT, INSERT, UPDATE, DELETE ON `%s`.* TO %s;\n"
      "FLUSH PRIVILEGES;\n",
      login, ident, login, ident, kDNSDatabase, login);
  if (base::Error err = db::mysqlExecInput(sql)) return err;
  auto tables = db::mysqlQuery(base::Sprintf(
      "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=%s AND table_name='domains';",
      dbserver::sqlStr(kDNSDatabase)));
  if (!tables) return tables.error();
  if (*tables != "0") return nullptr;
  auto schema = base::ReadFile(paths::At(kMySQLSchema));
  if (!schema)
    return base::Errorf("PowerDNS schema not found (%s): is pdns-backend-mysql installed? %w", kMySQLSchema,
                        schema.error());
  if (base::Error err = db::mysqlExecInput(base::Sprintf("USE `%s`;\n", kDNSDatabase) + *schema))
    return base::Errorf("applying the PowerDNS schema: %w", err);
  ctx.Logf("PowerDNS schema created in %s", kDNSDatabase);
  return nullptr;
}

base::Error dnsStoreEnsure(const opreg::Ctx&) {
  // The node store (its PostgreSQL cluster, roles and grants) is not part of
  // this node program yet; the DNS backend stays on the customer engine.
  return base::New("the node store is not available on this node yet; the DNS backend lives in the database engine");
}

}  // namespace kelvra::dns
