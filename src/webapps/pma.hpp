// phpMyAdmin sign-on through temporary database logins.
//
// Every sign-on mints a login "kvr_sso_<minute>_<12 hex>" (the minute of
// minting as 8 hex digits of Unix minutes) with a random password and all
// privileges on the account's databases, or on one of them, and hands it to
// phpMyAdmin in a one-time ticket. Logins are never dropped after use: each
// mint first drops those 16 hours old or older, and account removal drops an
// account's logins on every host they exist on.
//
// Statements that carry a password go to `mysql --protocol=socket` on
// standard input; the others with -e. Names and hosts read back from the
// server are written into statements through sqlQuoteHost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"
#include "webapps/signon.hpp"

namespace kelvra::webapps {

// How long a temporary login lives: from then on the next prune drops it.
inline constexpr int64_t kTempDBUserSeconds = 16 * 3600;

struct PMASignonParams {
  std::string Account;
  std::string Database;
  std::string ClientIP;
};
KV_RECORD(PMASignonParams,
          KV_FIELD(Account, R"~(json:"account" arg:"1" validate:"username" doc:"Account to sign in as")~"),
          KV_FIELD(Database, R"~(json:"database" cli:"database" default:"" doc:"Grant the temporary login on this database only")~"),
          KV_FIELD(ClientIP, R"~(json:"client_ip" cli:"client-ip" default:"" doc:"Address the browser will redeem the ticket from")~"));

// "kvr_sso_" + the Unix minute of `now` (8 hex digits) + "_" + 12 hex digits
// of 6 random bytes; the random source's error.
base::Result<std::string> newTempDBUser(int64_t now);
// The minting time (Unix seconds) of a temporary login's name; nothing for
// any other name, webmail master users included.
std::optional<int64_t> tempDBUserMintedAt(std::string_view name);
// Whether the name is `<account>_<something>` free of the characters that
// could leave a quoted name or act as a pattern.
bool dbBelongsTo(std::string_view database, std::string_view account);
// The database name as a grant pattern that stands for itself: backquotes
// and backslashes doubled, `_` and `%` escaped.
std::string grantPattern(std::string_view database);
// Text to stand between single quotes in a statement: backslashes doubled,
// single quotes doubled.
std::string sqlQuoteHost(std::string_view text);
// '<user>'@'<host>', both through sqlQuoteHost.
std::string sqlLogin(std::string_view user, std::string_view host);

// What a login is granted on: the backquoted pattern with ".*", and the
// label shown for it. not_found on `database` for a name of another account;
// forbidden on `account` for a name the node keeps (its pattern would hold
// the node's own schemas).
struct GrantTarget {
  std::string Target;
  std::string Label;
};
base::Result<GrantTarget> grantTargetFor(std::string_view account, std::string_view database);

// Drops the temporary logins minted 16 hours or more before `now`, and
// logins with the prefix that are not of the temporary form. Never fails.
void pruneTempDBUsers(int64_t now);
// The temporary logins holding a grant on the account's databases, in the
// order the server lists them; empty when the server cannot be read.
std::vector<std::string> tempDBUsersGrantedOn(std::string_view account);
// "localhost", then every other host the login exists at.
std::vector<std::string> tempDBUserHosts(std::string_view login);
// Account removal: the account's password file and `<account>_pma` login,
// then its temporary logins at every host, in one client call; its error.
base::Error webappsDropAccount(std::string_view account);

// Refuses unless phpMyAdmin is on and the web applications are served.
base::Error requirePMAServed(const state::NodeState& node);
// Loads the account; account_suspended unless it is active.
base::Error requireActiveAccount(std::string_view account);

base::Result<SignonTicket> pmaSignon(opreg::Ctx& ctx, const PMASignonParams& p);

}  // namespace kelvra::webapps
