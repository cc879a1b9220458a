// One-time sign-on into webmail, and the choice of the web-application host a
// sign-on points the browser at (the phpMyAdmin sign-ons use it too).
//
// webmail.sso mints a Dovecot master user that opens one mailbox only: a row
// of sso_master_users in the mail database with the hash of a random
// password and an expiry of the node's session hours. The password in clear
// travels only in the ticket; the webmail signs in as
// "<mailbox>*<master user>".
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"
#include "webapps/served.hpp"
#include "webapps/signon.hpp"

namespace kelvra::webapps {

// The prefix of every master user and temporary database login.
inline constexpr std::string_view kSSOPrefix = "kvr_sso_";

struct WebmailSSOParams {
  std::string Address;
  std::string Account;
  std::string ClientIP;
};
KV_RECORD(WebmailSSOParams,
          KV_FIELD(Address, R"~(json:"address" arg:"1" doc:"Mailbox to sign in as (user@domain)")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" required:"--account is required" doc:"Account the mailbox belongs to")~"),
          KV_FIELD(ClientIP, R"~(json:"client_ip" cli:"client-ip" default:"" doc:"Address the browser will redeem the ticket from")~"));

// "kvr_sso_" and 16 hex digits of 8 random bytes; the random source's error.
base::Result<std::string> newSSOMasterUser();

// The host a sign-on points at: `webmail.<domain>` when it has a
// certificate, else the first certified host in name order that is the
// node's own name or serves a domain of `account` (any host without an
// account). `webmailOnly` keeps only hosts with a webmail client.
// no_secure_host when none qualifies; the store's errors.
base::Result<webappSite> webappsSiteFor(const state::NodeState& node, std::string_view account,
                                        std::string_view domain, bool webmailOnly);
// webappsSiteFor without the webmail filter: the chosen host's name.
base::Result<std::string> webappsHostFor(const state::NodeState& node, std::string_view account,
                                         std::string_view domain);

// The UTC RFC 3339 text of Unix seconds, as sign-on results carry expiries.
std::string rfc3339(int64_t unix);

base::Result<SignonTicket> webmailSSO(opreg::Ctx& ctx, const WebmailSSOParams& p);

}  // namespace kelvra::webapps
