/*
 * Issues phpMyAdmin sign-ons by creating a short-lived database login and handing its credentials
 * over in a ticket. The login's name carries its minting minute, so pruning works from the
 * server's user table alone and keeps no record of its own. pmaSignon checks everything it can
 * before it creates the login, and drops the login again if the ticket cannot be written. The name
 * does not tell the account, so account removal finds the logins through their grants.
 */
#include "webapps/pma.hpp"

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "ca/openssl.hpp"
#include "db/client.hpp"
#include "dbserver/sqlquote.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "state/reserved.hpp"
#include "state/store.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"
#include "webapps/settings.hpp"
#include "webapps/sso.hpp"

namespace kelvra::webapps {

namespace {

// Every login whose name starts with "kvr_sso_" (the escape keeps the second
// underscore literal, whatever the server's sql_mode).
constexpr std::string_view kTempLike = "'kvr_sso!_%' ESCAPE '!'";

std::string dropUser(std::string_view user, std::string_view host) {
  return "DROP USER IF EXISTS " + sqlLogin(user, host) + ";";
}

// The client's batch fields of a row as the server holds them.
std::string field(const std::vector<std::string>& row, size_t i) { return dbserver::unescapeField(row[i]); }

std::string pmaPasswordFile(std::string_view account) {
  return paths::Secrets() + "/webapps/pma-" + std::string(account) + ".pass";
}

}  // namespace

base::Result<std::string> newTempDBUser(int64_t now) {
  auto raw = ca::RandomBytes(6);
  if (!raw) return base::Fail(raw.error());
  // Whole minutes are kept: at 1700000000 the minute is 28333333, written as 01b05515. The zero
  // padding matters, since tempDBUserMintedAt accepts exactly 8 digits.
  return base::Sprintf("%s%08x_%s", kSSOPrefix, now / 60, ca::HexLower(*raw));
}

std::optional<int64_t> tempDBUserMintedAt(std::string_view name) {
  if (!name.starts_with(kSSOPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kSSOPrefix.size());
  // Without a second underscore the whole rest is taken as the minute. What follows the minute is
  // not looked at.
  std::string_view minute = rest.substr(0, rest.find('_'));
  if (minute.size() != 8) return std::nullopt;
  int64_t n = 0;
  for (char c : minute) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return std::nullopt;
    // Eight hex digits stay below 2^32, so neither this nor the product with 60 can overflow.
    n = n * 16 + digit;
  }
  // The seconds were dropped at minting, so a login can look up to 59 seconds older than it is.
  return n * 60;
}

bool dbBelongsTo(std::string_view database, std::string_view account) {
  // The underscore belongs to the prefix, so account ann does not match anna_shop. The size test
  // below refuses the bare "ann_".
  const std::string prefix = std::string(account) + "_";
  return database.starts_with(prefix) && database.size() > prefix.size() &&
         database.find_first_of("`'\"\\ %") == std::string_view::npos;
}

std::string grantPattern(std::string_view database) { return dbserver::grantPattern(database); }

std::string sqlQuoteHost(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Each of the two characters is written twice: a'b becomes a''b.
    if (c == '\\' || c == '\'') out += c;
    out += c;
  }
  return out;
}

std::string sqlLogin(std::string_view user, std::string_view host) {
  return "'" + sqlQuoteHost(user) + "'@'" + sqlQuoteHost(host) + "'";
}

base::Result<GrantTarget> grantTargetFor(std::string_view account, std::string_view database) {
  // `<name>_%` of a name the node keeps holds the node's own schemas.
  if (!state::ReservedAccountName(account).empty())
    return base::Fail(opreg::Fail("forbidden", "account",
                                  base::Sprintf("%s is a name the node keeps for its own databases", account)));
  std::string_view db = base::ascii::TrimSpace(database);
  // No database named means all of the account's: for ann the pattern is `ann\_%`.*. Unescaped,
  // the underscore would match any single character, and the grant would also cover a database
  // such as annab.
  if (db.empty()) return GrantTarget{"`" + grantPattern(account) + "\\_%`.*", std::string(account) + "\\_%"};
  if (!dbBelongsTo(db, account))
    return base::Fail(
        opreg::Fail("not_found", "database", base::Sprintf("database %s does not belong to %s", db, account)));
  // The target has its wildcards escaped, as in `ann\_shop`.*, while the label keeps the plain
  // name for the log and the audit record.
  return GrantTarget{"`" + grantPattern(db) + "`.*", std::string(db)};
}

void pruneTempDBUsers(int64_t now) {
  auto rows = db::mysqlRows("SELECT user, host FROM mysql.user WHERE user LIKE " + std::string(kTempLike));
  // A failed read skips the pruning without an error, so it does not stop the sign-on that called
  // it.
  if (!rows) return;
  std::string sql;
  for (const auto& row : *rows) {
    if (row.size() < 2) continue;
    const std::string user = field(row, 0);
    if (!user.starts_with(kSSOPrefix)) continue;
    std::optional<int64_t> minted = tempDBUserMintedAt(user);
    // At 57600 seconds, a login minted at 0 is kept at 57599 and dropped at 57600. A name with the
    // prefix but no readable minute has no age and is dropped at once.
    if (minted && now - *minted < kTempDBUserSeconds) continue;
    sql += dropUser(user, field(row, 1)) + " ";
  }
  if (sql.empty()) return;
  (void)db::mysqlExec(sql + "FLUSH PRIVILEGES;");
}

std::vector<std::string> tempDBUsersGrantedOn(std::string_view account) {
  std::vector<std::string> out;
  auto rows = db::mysqlRows("SELECT DISTINCT user, db FROM mysql.db WHERE user LIKE " + std::string(kTempLike));
  if (!rows) return out;
  const std::string prefix = std::string(account) + "_";
  for (const auto& row : *rows) {
    if (row.size() < 2) continue;
    const std::string user = field(row, 0);
    // The query returns one row per login and database, so a login with grants on several
    // databases shows up more than once; it is listed once.
    if (!user.starts_with(kSSOPrefix) || std::find(out.begin(), out.end(), user) != out.end()) continue;
    // Grants are stored as patterns with escapes, and the client's batch output doubles each
    // backslash. Erasing them all undoes both, so ann\\_shop compares as ann_shop.
    std::string db = row[1];
    std::erase(db, '\\');
    if (db == prefix + "%" || db.starts_with(prefix)) out.push_back(user);
  }
  return out;
}

std::vector<std::string> tempDBUserHosts(std::string_view user) {
  // localhost is listed even if the login does not exist there or the query fails; the caller
  // drops with IF EXISTS, so the extra entry does no harm.
  std::vector<std::string> out = {"localhost"};
  // The name goes into the query below as it stands, so one that could end or escape the quoted
  // text is not looked up.
  if (!user.starts_with(kSSOPrefix) || user.find_first_of("'\\") != std::string_view::npos) return out;
  auto rows = db::mysqlRows("SELECT host FROM mysql.user WHERE user='" + std::string(user) + "'");
  if (!rows) return out;
  for (const auto& row : *rows) {
    std::string host = field(row, 0);
    if (!host.empty() && host != "localhost") out.push_back(host);
  }
  return out;
}

base::Error webappsDropAccount(std::string_view account) {
  // The name becomes part of a file path and of a login name below, so it is checked before either
  // is built.
  if (auto ok = state::CheckName("account", account); !ok) return ok.error();
  (void)::unlink(pmaPasswordFile(account).c_str());
  std::string sql = dropUser(std::string(account) + "_pma", "localhost");
  // Logins minted for a peer web server exist at that server's addresses, not at localhost, so the
  // hosts are looked up for each login. This has to come before the drop, because dropping a login
  // removes the grants that tie it to the account.
  for (const std::string& user : tempDBUsersGrantedOn(account))
    for (const std::string& host : tempDBUserHosts(user)) sql += " " + dropUser(user, host);
  return db::mysqlExec(sql + " FLUSH PRIVILEGES;");
}

// Keeps two cases apart: phpMyAdmin switched off, and switched on while something else stops the
// node from serving it. The second lists the reasons. pmaRemote uses the same check.
base::Error requirePMAServed(const state::NodeState& node) {
  if (!node.Webapps.PHPMyAdmin)
    return opreg::Fail("phpmyadmin_disabled", "",
                       "this node does not serve phpMyAdmin (kelvctl webapps set --phpmyadmin on)");
  if (!webappsServed(node))
    return opreg::Fail("phpmyadmin_not_served", "",
                       "phpMyAdmin is configured but this node does not serve it: " +
                           textfmt::Join(webappsUnservedReasons(node), "; "));
  return nullptr;
}

base::Error requireActiveAccount(std::string_view name) {
  auto account = state::LoadAccount(name);
  if (!account) return account.error();
  if (account->State != "active")
    return opreg::Fail("account_suspended", "account", base::Sprintf("account %s is suspended", name));
  return nullptr;
}

base::Result<SignonTicket> pmaSignon(opreg::Ctx& ctx, const PMASignonParams& p) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (base::Error e = requirePMAServed(*node)) return base::Fail(e);
  if (base::Error e = db::requireDBRole()) return base::Fail(e);
  if (base::Error e = requireActiveAccount(p.Account)) return base::Fail(e);
  auto grant = grantTargetFor(p.Account, p.Database);
  if (!grant) return base::Fail(grant.error());
  // One clock reading serves the pruning, the login's name, the ticket and the reported expiry, so
  // they agree with each other.
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  pruneTempDBUsers(now);
  // The host is settled before the login exists, so a failure here leaves nothing to undo.
  auto host = webappsHostFor(*node, p.Account, "");
  if (!host) return base::Fail(host.error());

  auto ticket = newTicket();
  if (!ticket) return base::Fail(ticket.error());
  auto user = newTempDBUser(now);
  if (!user) return base::Fail(user.error());
  auto password = db::randPassword();
  if (!password) return base::Fail(password.error());
  const std::string at = sqlLogin(*user, "localhost");
  if (base::Error e = db::mysqlExecInput("CREATE USER " + at + " " + db::dbIdentified(*password, true) +
                                         "; GRANT ALL PRIVILEGES ON " + grant->Target + " TO " + at +
                                         "; FLUSH PRIVILEGES;"))
    return base::Fail(e);

  const std::string clientIP = validClientIP(p.ClientIP);
  if (base::Error e = writeTicket(
          paths::At(kPMATickets), *ticket,
          {{"user", *user}, {"password", *password}, {"host", "localhost"}, {"label", p.Account}}, clientIP, now)) {
    // A ticket that cannot be written costs no login.
    (void)db::mysqlExec(dropUser(*user, "localhost") + " FLUSH PRIVILEGES;");
    return base::Fail(e);
  }
  ctx.Logf("phpMyAdmin sign-on issued for %s on %s (temporary login %s on %s)", p.Account, *host, *user, grant->Label);
  // The audit record names the login and its grant but leaves out the password and the ticket
  // text.
  ssoAudit({{"event", "issued"},
            {"app", "phpmyadmin"},
            {"subject", p.Account},
            {"account", p.Account},
            {"db_user", *user},
            {"grant", grant->Label},
            {"host", *host},
            {"client_ip", clientIP}});
  // The expiry given is the ticket's, kTicketSeconds from now; the login behind it lives on until
  // a prune finds it 16 hours old.
  return SignonTicket{.URL = "https://" + *host + "/kelvra/pma-signon.php", .Ticket = ticket->Text,
                      .ExpiresAt = rfc3339(now + kTicketSeconds), .Subject = p.Account};
}

}  // namespace kelvra::webapps
