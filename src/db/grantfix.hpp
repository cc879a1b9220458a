// The one-time repair of database grants written before grants were exact.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"

namespace kelvra::db {

// The privilege a mysql.db column stands for ("Create_tmp_table_priv" is
// "CREATE TEMPORARY TABLES"); "GRANT OPTION" for "Grant_priv".
std::string privilegeOfColumn(std::string_view column);

// Every database-level grant stored as the bare name of an existing customer
// database holding "_" or "%" (a pattern that also matches other databases:
// `ali_e_wp` reaches `alice_wp`) becomes the exact grant of the same
// privileges: granted exact first, then the bare one revoked, so the login
// keeps its access throughout; one log line each. Grants of the node's own
// databases and logins stay as they are. Nothing to do on a second run.
base::Error repairBareGrants(const opreg::Ctx& ctx, const std::vector<state::Account>& accounts);

// Every database-level grant that reaches one of the node's own schemas
// (kelvra_mail, kelvra_dns, kelvra_roundcube: by name or by a pattern that
// matches it) and is held by a login other than the schema's own login or
// the engine's is revoked, with everything it grants; one log line each. An
// account named before the node kept its names may hold such grants.
base::Error revokeForeignNodeGrants(const opreg::Ctx& ctx);

}  // namespace kelvra::db
