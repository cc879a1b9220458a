/*
 * Splits a phpMyAdmin sign-on across two servers. pmaGrant runs where the databases are and
 * creates one temporary login per address of the peer web server; pmaRemote runs on that web
 * server and puts the login it is given into a ticket. The grant's user, password and host are
 * what the second call takes as its database parameters. Account checks, grant patterns and
 * pruning are shared with the single-server sign-on.
 */
#include "webapps/pma_remote.hpp"

#include <ctime>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "db/client.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"
#include "webapps/pma.hpp"
#include "webapps/sso.hpp"

namespace kelvra::webapps {

namespace {

// A name as the node record and the ticket write it: trimmed, one trailing
// dot dropped, lower case.
std::string hostName(std::string_view given) {
  // Trimming comes first so that a trailing dot is really the last character: " DB1.Example.COM. "
  // becomes "db1.example.com".
  std::string_view s = base::ascii::TrimSpace(given);
  if (s.ends_with('.')) s.remove_suffix(1);
  return base::ascii::ToLower(s);
}

}  // namespace

// Leaves the password out of the text form; it is in the record's Password field.
std::string PMAGrant::Text() const { return base::Sprintf("temporary login %s on %s, until %s", User, Host, ExpiresAt); }

base::Result<std::vector<std::string>> peerAddressesFor(const state::NodeState& node, std::string_view peer) {
  const std::string name = hostName(peer);
  const state::DBPeer* found = nullptr;
  // Only the given name is normalized; the stored one is compared as it is. The pointer refers
  // into `node`, which outlives it here.
  for (const state::DBPeer& p : node.Database.Peers)
    if (p.Node == name) found = &p;
  if (!found)
    return base::Fail(opreg::Fail(
        "not_found", "peer",
        base::Sprintf("%s is not a database peer of this server (kelvctl db peer add); phpMyAdmin there cannot reach it",
                      name)));
  std::vector<std::string> out;
  for (const std::string& a : found->Addresses)
    if (a.find('/') == std::string::npos) out.push_back(a);
  if (out.empty())
    return base::Fail(opreg::Fail("invalid_state", "peer",
                                  base::Sprintf("%s is a peer of this server without a single address to grant on", name)));
  return out;
}

base::Result<PMAGrant> pmaGrant(opreg::Ctx& ctx, const PMAGrantParams& p) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  if (base::Error e = db::requireDBRole()) return base::Fail(e);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  // The peer is resolved before the account is loaded or anything is created, so an unknown web
  // server is refused without touching the database.
  auto addresses = peerAddressesFor(*node, p.Peer);
  if (!addresses) return base::Fail(addresses.error());
  if (base::Error e = requireActiveAccount(p.Account)) return base::Fail(e);
  auto grant = grantTargetFor(p.Account, p.Database);
  if (!grant) return base::Fail(grant.error());
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  pruneTempDBUsers(now);
  auto user = newTempDBUser(now);
  if (!user) return base::Fail(user.error());
  auto password = db::randPassword();
  if (!password) return base::Fail(password.error());

  std::string sql;
  // The server treats the same user at two hosts as two logins, so each address gets its own
  // CREATE and GRANT. They share one name and password, so the credential works from whichever
  // address the web server connects.
  for (const std::string& a : *addresses) {
    const std::string at = sqlLogin(*user, a);
    sql += "CREATE USER " + at + " " + db::dbIdentified(*password, true) + "; GRANT ALL PRIVILEGES ON " +
           grant->Target + " TO " + at + "; ";
  }
  // The statements run in turn, so an error at the second address can come after the first login
  // was made. The cleanup therefore goes through every address, and IF EXISTS covers those not
  // reached.
  if (base::Error e = db::mysqlExecInput(sql + "FLUSH PRIVILEGES;")) {
    // A failed create leaves no login behind at any address.
    for (const std::string& a : *addresses)
      (void)db::mysqlExec("DROP USER IF EXISTS " + sqlLogin(*user, a) + ";");
    return base::Fail(e);
  }
  ctx.Logf("phpMyAdmin login %s for %s on %s, from %s", *user, p.Account, grant->Label,
           textfmt::Join(*addresses, ", "));
  // Records which peer the login was minted for, without the password.
  ssoAudit({{"event", "granted"},
            {"app", "phpmyadmin"},
            {"subject", p.Account},
            {"account", p.Account},
            {"db_user", *user},
            {"grant", grant->Label},
            {"peer", p.Peer}});
  // The host returned is this server's own name, which the web server then needs as its database
  // host. The expiry is the login's 16 hours, not that of a ticket, since none exists yet.
  return PMAGrant{.User = *user, .Password = *password, .Host = node->Hostname,
                  .ExpiresAt = rfc3339(now + kTempDBUserSeconds)};
}

// Makes no database call of its own: the login and password go into the ticket as given, and a
// wrong password is not noticed here.
base::Result<SignonTicket> pmaRemote(opreg::Ctx& ctx, const PMARemoteParams& p) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (!node->HasRole("web"))
    return base::Fail(opreg::Fail("role_required", "",
                                  "phpMyAdmin for another server is served by a web server (kelvctl role add web)"));
  if (base::Error e = requirePMAServed(*node)) return base::Fail(e);
  // Accepts only names with the temporary prefix, so an account's ordinary database login cannot
  // be passed on this way. Quotes, backslashes and spaces are refused as well.
  if (!p.DBUser.starts_with(kSSOPrefix) || p.DBUser.find_first_of("'\"\\ ") != std::string::npos)
    return base::Fail(
        opreg::Fail("invalid_parameter", "db_user", base::Sprintf("%q is not a temporary phpMyAdmin login", p.DBUser)));
  // The parameter's record does not mark it as required, so an empty password is caught here.
  if (p.DBPassword.empty())
    return base::Fail(opreg::Fail("parameter_required", "db_password", "the login's password is required"));
  if (base::Error e = requireActiveAccount(p.Account)) return base::Fail(e);
  auto host = webappsHostFor(*node, p.Account, "");
  if (!host) return base::Fail(host.error());
  auto ticket = newTicket();
  if (!ticket) return base::Fail(ticket.error());
  // Normalized once, so the ticket, its label, the log and the audit record all show the same
  // spelling.
  const std::string dbHost = hostName(p.DBHost);
  const std::string clientIP = validClientIP(p.ClientIP);
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  // The label names both sides, as in "ann @ db1.example.com". If the write fails there is no
  // login to drop here, since the database server made it.
  if (base::Error e = writeTicket(paths::At(kPMATickets), *ticket,
                                  {{"user", p.DBUser},
                                   {"password", p.DBPassword},
                                   {"host", dbHost},
                                   {"label", p.Account + " @ " + dbHost}},
                                  clientIP, now))
    return base::Fail(e);
  ctx.Logf("phpMyAdmin sign-on issued for %s on %s, database server %s", p.Account, *host, dbHost);
  ssoAudit({{"event", "issued"},
            {"app", "phpmyadmin"},
            {"subject", p.Account},
            {"account", p.Account},
            {"db_user", p.DBUser},
            {"db_host", dbHost},
            {"host", *host},
            {"client_ip", clientIP}});
  return SignonTicket{.URL = "https://" + *host + "/kelvra/pma-signon.php", .Ticket = ticket->Text,
                      .ExpiresAt = rfc3339(now + kTicketSeconds), .Subject = p.Account};
}

// Both operations are marked as changing state and as returning a secret: the first result holds a
// password, the second a ticket. They share a limit of 30 seconds.
void registerPMARemote() {
  const base::Duration limit = base::Duration(base::Duration::Second * 30);
  opreg::Register<PMAGrantParams, PMAGrant>(
      {.Name = "phpmyadmin.grant",
       .Summary = "Mint a temporary database login for phpMyAdmin on a peer web server",
       .Method = "POST", .Path = "/v1/webapps/phpmyadmin/grant", .CLI = "phpmyadmin grant", .Mutates = true,
       .MaxRuntime = limit, .AIHidden = true, .ReturnsSecret = true},
      pmaGrant);
  opreg::Register<PMARemoteParams, SignonTicket>(
      {.Name = "webapps.pma.remote", .Summary = "Issue a phpMyAdmin sign-on for a database on another server",
       .Method = "POST", .Path = "/v1/webapps/phpmyadmin/remote", .CLI = "webapps pma-remote", .Mutates = true,
       .MaxRuntime = limit, .AIHidden = true, .ReturnsSecret = true},
      pmaRemote);
}

}  // namespace kelvra::webapps
