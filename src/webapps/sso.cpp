/*
 * Issues one-time webmail sign-ons and picks the host they point at. webmailSSO checks the node,
 * the mailbox, its domain and the host before it makes any secret, then stores a master user with
 * the password's hash in the mail database, writes the clear password to a ticket file and returns
 * the ticket's text. webappsSiteFor makes the choice of host, and webappsHostFor gives its name
 * alone. Errors go back to the caller at the first step that fails.
 */
#include "webapps/sso.hpp"

#include <ctime>

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "ca/openssl.hpp"
#include "db/client.hpp"
#include "dbserver/nodestore.hpp"
#include "mailbox/mail_role.hpp"
#include "mailbox/maildb.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"
#include "webapps/settings.hpp"

namespace kelvra::webapps {

namespace {

// Ties a refusal to the address parameter, an account mismatch included. Failures that concern the
// node as a whole pass an empty string in that place instead.
base::Error addressFailure(std::string code, std::string message) {
  return opreg::Fail(std::move(code), "address", std::move(message));
}

// Refuses a domain that has its own outside webmail or none at all. A mail
// domain without a domain record takes the node's webmail.
base::Error checkDomainWebmail(const state::NodeState& node, const std::string& domain) {
  auto d = state::LoadDomain(domain);
  if (!d) return nullptr;
  // The outside address is tested before the switched-off case, so a domain with a webmail of its
  // own gets the message that names it and not the advice to switch webmail on.
  if (std::string url = node.WebmailURLFor(&*d); !url.empty())
    return addressFailure("webmail_external",
                          base::Sprintf("%s is served by a webmail this platform does not run (%s); there is no single "
                                        "sign-on for it",
                                        domain, url));
  if (node.WebmailFor(&*d).empty())
    return addressFailure("webmail_domain_off", base::Sprintf("webmail is switched off for %s (kelvctl webmail domain "
                                                              "set %s default)",
                                                              domain, domain));
  return nullptr;
}

// The account that owns the mailbox, once it exists, is active and belongs
// to `account`.
base::Error checkMailbox(const std::string& address, const std::string& account) {
  // mailStr makes the address an SQL literal; it must not be put into the statement bare.
  auto rows = mailbox::mailRows("SELECT account, active FROM mailboxes WHERE email=" + mailbox::mailStr(address));
  if (!rows) return rows.error();
  if (rows->empty()) return addressFailure("not_found", base::Sprintf("mailbox %s does not exist", address));
  const std::vector<std::string>& row = rows->front();
  const std::string owner = row.empty() ? "" : row[0];
  // Activity is tested before ownership, so an inactive mailbox is reported as such even when the
  // account is wrong as well. A row with fewer than two columns is refused here too, which keeps
  // row[1] within bounds.
  if (row.size() < 2 || row[1] != "1")
    return addressFailure("mailbox_inactive", base::Sprintf("mailbox %s is inactive; its account is suspended", address));
  if (owner != account)
    return addressFailure("account_mismatch",
                          base::Sprintf("mailbox %s belongs to %s, not to %s", address, owner, account));
  return nullptr;
}

}  // namespace

std::string rfc3339(int64_t unix) { return base::Time::Unix(unix).RFC3339(); }

// The name is 24 characters long, the 8 of the prefix and 16 hex digits, for example
// kvr_sso_0123456789abcdef.
base::Result<std::string> newSSOMasterUser() {
  auto raw = ca::RandomBytes(8);
  if (!raw) return base::Fail(raw.error());
  return std::string(kSSOPrefix) + ca::HexLower(*raw);
}

base::Result<webappSite> webappsSiteFor(const state::NodeState& node, std::string_view account,
                                        std::string_view domain, bool webmailOnly) {
  auto records = loadSiteRecords();
  if (!records) return base::Fail(records.error());
  // A reference into records, which has to stay alive for as long as the lambda below is in use.
  const std::vector<state::Domain>& domains = records->Domains;

  std::vector<webappSite> sites;
  // The order of webappsSites is kept, and the last loop depends on it when it takes the first
  // match.
  for (webappSite& s : webappsSites(node, domains, records->Accounts))
    if (!webmailOnly || !s.Webmail.empty()) sites.push_back(std::move(s));
  // The domain's own webmail host wins when it has a certificate; account plays no part in this
  // first choice. Without a certificate the search goes on below, so webmail.a.example without one
  // can still end at another host of the same account.
  if (!domain.empty()) {
    const std::string own = "webmail." + std::string(domain);
    for (const webappSite& s : sites)
      if (s.SSL && s.Host == own) return s;
  }
  // A site knows its domain but not the account, so the owner is looked up in the domain records.
  // A site whose domain has no record belongs to nobody.
  auto ownedByAccount = [&](const webappSite& s) {
    for (const state::Domain& d : domains)
      if (d.Name == s.Domain && d.Account == account) return true;
    return false;
  };
  // The node's own name serves any account. Otherwise ann is sent to a host of one of her own
  // domains, never to one that belongs to another account. Sites without a certificate are passed
  // over throughout.
  for (const webappSite& s : sites)
    if (s.SSL && (account.empty() || s.Host == node.Hostname || ownedByAccount(s))) return s;
  return base::Fail(opreg::Fail("no_secure_host", "",
                                "none of the names this node serves the webapps on has a certificate yet; issue one for "
                                "webmail.<domain> (kelvctl ssl issue <domain>) and try again"));
}

base::Result<std::string> webappsHostFor(const state::NodeState& node, std::string_view account,
                                         std::string_view domain) {
  // With the filter off, a host that serves phpMyAdmin but no webmail can be chosen as well.
  auto site = webappsSiteFor(node, account, domain, false);
  if (!site) return base::Fail(site.error());
  return site->Host;
}

// The order matters: the checks come first, then the secrets, then the database row, then the
// ticket, and last the two log entries, so that "issued" is not recorded for a sign-on that
// failed.
base::Result<SignonTicket> webmailSSO(opreg::Ctx& ctx, const WebmailSSOParams& p) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  // No webmail chosen and a webmail chosen but not served are told apart, because the second can
  // give the reasons why.
  if (node->Webapps.Webmail.empty())
    return base::Fail(opreg::Fail("webmail_disabled", "",
                                  "this node does not serve webmail (kelvctl webapps set --webmail snappymail)"));
  if (!webappsServed(*node))
    return base::Fail(opreg::Fail(
        "webmail_not_served", "",
        "webmail is configured but this node does not serve it: " + textfmt::Join(webappsUnservedReasons(*node), "; ")));
  if (auto mail = mailbox::requireMailRole(); !mail) return base::Fail(mail.error());
  auto parts = mailbox::splitAddress(p.Address);
  if (!parts) return base::Fail(parts.error());
  const std::string address = parts->local + "@" + parts->domain;
  if (base::Error e = checkMailbox(address, p.Account)) return base::Fail(e);
  // From here on the mailbox's owner is the account given.
  const std::string& account = p.Account;
  if (base::Error e = checkDomainWebmail(*node, parts->domain)) return base::Fail(e);
  auto site = webappsSiteFor(*node, account, parts->domain, true);
  if (!site) return base::Fail(site.error());

  auto master = newSSOMasterUser();
  if (!master) return base::Fail(master.error());
  auto password = db::randPassword();
  if (!password) return base::Fail(password.error());
  // The hash goes to the database and the clear password to the ticket file; neither place holds
  // both.
  auto hash = mailbox::hashPassword(*password);
  if (!hash) return base::Fail(hash.error());
  const bool pg = mailbox::mailOnStore();
  // The first statement clears expired rows of all mailboxes, so each sign-on tidies up after
  // earlier ones. The expiry is worked out by the database, whose NOW() it is later compared with.
  const std::string sql = base::Sprintf(
      "DELETE FROM sso_master_users WHERE expires_at < NOW(); INSERT INTO sso_master_users (master_user, email, "
      "account, password, expires_at) VALUES (%s, %s, %s, %s, %s);",
      mailbox::mailStr(*master), mailbox::mailStr(address), mailbox::mailStr(account), mailbox::mailStr(*hash),
      dbserver::sqlAfter(pg, webappsSessionHours(*node), "HOUR"));
  // The row goes in before the ticket is written, so a ticket that can be redeemed already has its
  // master user.
  if (base::Error e = mailbox::mailExec(sql)) return base::Fail(e);

  auto ticket = newTicket();
  if (!ticket) return base::Fail(ticket.error());
  const std::string clientIP = validClientIP(p.ClientIP);
  // Taken once for both the ticket file and the returned ExpiresAt, so the two cannot differ.
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  if (base::Error e = writeTicket(paths::At(kWebmailTickets), *ticket,
                                  {{"email", address},
                                   {"login", address + "*" + *master},
                                   {"master_user", *master},
                                   {"password", *password},
                                   {"provider", site->Webmail}},
                                  clientIP, now))
    return base::Fail(e);
  ctx.Logf("webmail sign-on issued for %s on %s (%s)", address, site->Host, site->Webmail);
  // The audit entry names the master user, by which a later login can be traced to this sign-on,
  // but holds neither the password nor the ticket.
  ssoAudit({{"event", "issued"},
            {"app", "webmail"},
            {"subject", address},
            {"account", account},
            {"master_user", *master},
            {"host", site->Host},
            {"provider", site->Webmail},
            {"client_ip", clientIP}});
  // The ticket expires after kTicketSeconds, while the master user behind it lasts for the node's
  // session hours. ExpiresAt tells the first of the two.
  return SignonTicket{.URL = "https://" + site->Host + "/kelvra/sso.php", .Ticket = ticket->Text,
                      .ExpiresAt = rfc3339(now + kTicketSeconds), .Subject = address};
}

}  // namespace kelvra::webapps
