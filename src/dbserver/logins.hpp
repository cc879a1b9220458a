// Login rows of the engine and the schema grants they hold, read as root over
// the local socket, and re-creating a login at another host with the same
// stored authentication and grants.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "state/account.hpp"

namespace kelvra::dbserver {

// One schema grant: a schema (or pattern, as the engine reports it) and the
// privilege names in the order read.
struct schemaGrant {
  std::string Schema;
  std::vector<std::string> Privileges;
};

// One login row of the engine.
struct dbUser {
  std::string User;
  std::string Host;
  std::string Plugin;
  std::string Auth;  // the stored authentication string; empty for NULL

  // The statements that make this row on `engine` ("mariadb" or "mysql")
  // with the given grants: CREATE USER IF NOT EXISTS with the stored hash
  // (or the engine's socket plugin), then one GRANT per schema that carries
  // a grantable privilege.
  std::vector<std::string> createStatements(std::string_view engine, const std::vector<schemaGrant>& grants) const;
  // Whether the credentials can live on either engine: a 41-character
  // native hash, or a socket login (the other engine's socket plugin takes
  // over). The target does not change the answer.
  bool portableTo(std::string_view engine) const;
  // Runs createStatements one client run each, the statement on standard
  // input (they carry password hashes); stops at the first failure.
  base::Error create(std::string_view engine, const std::vector<schemaGrant>& grants) const;
};

// The engine's own logins, never carried or re-created ("root",
// "mariadb.sys", ..., the anonymous login, and every "mysql." name).
bool systemLogin(std::string_view user);

// Every login row but the system logins, ordered by user, then host.
base::Result<std::vector<dbUser>> dbUsers();

// The node's own logins, which never get or lose peer twins: kelvra_mail,
// kvr_sso_*, *_pma.
bool panelLogin(std::string_view user);
// The hosting account a login or database `<account>_<name>` belongs to;
// invalid_parameter on `field` for the node's own schemas and for a name
// whose account part the node keeps for itself (state/reserved.hpp),
// whatever records exist, and for a name without an account part; the
// account store's error when no such account exists.
base::Result<state::Account> dbPrefixAccount(std::string_view field, std::string_view full);

// The login's row at that host; "database user %q does not exist at %s"
// without one.
base::Result<dbUser> dbUserRow(std::string_view user, std::string_view host);

// "<user>@<host>" -> that login's grants, one per schema, schemas ascending.
base::Result<std::map<std::string, std::vector<schemaGrant>>> dbSchemaGrants();

// The grants of <user>@localhost, for a twin of a customer's login at
// another host. A bare "_" in a stored pattern is the underscore of a name
// written before names were escaped (`ali_e_wp`, which also matches
// `alice_wp`): the twin gets it escaped. Escapes and a "%" someone wrote on
// purpose stay as they are.
std::vector<schemaGrant> twinGrants(const std::map<std::string, std::vector<schemaGrant>>& grants,
                                    std::string_view user);

// The clause for one schema's privilege names ("ALL PRIVILEGES" when all 18
// schema privileges are there, else the present ones in canonical order;
// empty when none is) and whether GRANT OPTION is among them.
std::pair<std::string, bool> grantClause(const std::vector<std::string>& privileges);

}  // namespace kelvra::dbserver
