// phpMyAdmin for databases on a peer database server. Two nodes take part,
// the panel carries the credential between them:
//   - on the database server, phpmyadmin.grant mints a temporary login that
//     may connect from the web server's addresses (a registered database
//     peer) and returns it with its password;
//   - on the web server, webapps.pma.remote writes a one-time phpMyAdmin
//     ticket whose host is the database server.
// The database server writes no ticket; the web server holds no database
// state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"
#include "webapps/signon.hpp"

namespace kelvra::webapps {

struct PMAGrantParams {
  std::string Account;
  std::string Database;
  std::string Peer;
};
KV_RECORD(PMAGrantParams,
          KV_FIELD(Account, R"~(json:"account" arg:"1" validate:"username" doc:"Account whose databases the login may reach")~"),
          KV_FIELD(Database, R"~(json:"database" cli:"database" default:"" doc:"Grant on this database only")~"),
          KV_FIELD(Peer, R"~(json:"peer" cli:"peer" validate:"domain" required:"--peer is required" doc:"The web server that serves phpMyAdmin (a registered database peer)")~"));

struct PMAGrant {
  std::string User;
  std::string Password;
  std::string Host;
  std::string ExpiresAt;
  std::string Text() const;
};
KV_RECORD(PMAGrant, KV_FIELD(User, R"(json:"user")"), KV_FIELD(Password, R"(json:"password")"),
          KV_FIELD(Host, R"(json:"host")"), KV_FIELD(ExpiresAt, R"(json:"expires_at")"));

struct PMARemoteParams {
  std::string Account;
  std::string DBHost;
  std::string DBUser;
  std::string DBPassword;
  std::string ClientIP;
};
KV_RECORD(PMARemoteParams,
          KV_FIELD(Account, R"~(json:"account" arg:"1" validate:"username" doc:"Account to sign in as")~"),
          KV_FIELD(DBHost, R"~(json:"db_host" cli:"db-host" validate:"domain" required:"--db-host is required" doc:"The database server")~"),
          KV_FIELD(DBUser, R"~(json:"db_user" cli:"db-user" required:"--db-user is required" doc:"The temporary login the database server minted")~"),
          KV_FIELD(DBPassword, R"~(json:"db_password" cli:"db-password" secret:"true" doc:"Its password (the panel sends it in the body)")~"),
          KV_FIELD(ClientIP, R"~(json:"client_ip" cli:"client-ip" default:"" doc:"Address the browser will redeem the ticket from")~"));

// The single addresses (no ranges) of the named database peer, in their
// stored order. not_found when it is no peer, invalid_state when it has no
// single address, both on `peer`.
base::Result<std::vector<std::string>> peerAddressesFor(const state::NodeState& node, std::string_view peer);

base::Result<PMAGrant> pmaGrant(opreg::Ctx& ctx, const PMAGrantParams& p);
base::Result<SignonTicket> pmaRemote(opreg::Ctx& ctx, const PMARemoteParams& p);

// Registers phpmyadmin.grant and webapps.pma.remote, in that order.
void registerPMARemote();

}  // namespace kelvra::webapps
