// The names the node keeps for itself, so that no hosting account is ever
// named like them. A customer database or login is `<account>_<name>`, a PHP
// pool socket `<account>-<series>.sock`, and several tools take the part of
// a name before its first separator as its account; an account named like
// the node's own schemas, logins, sockets or daemon users would own them by
// that rule alone. One rule serves `account add`, imports and moves.
//
// Pure: tables and string work only, no file access.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvra::state {

// The node's own schemas on the customer engine: kelvra_mail, kelvra_dns,
// kelvra_roundcube.
const std::vector<std::string_view>& NodeSchemas();
// The engine's own schemas: information_schema, performance_schema, mysql,
// sys.
const std::vector<std::string_view>& EngineSchemas();
// The engine's own logins: root, mariadb.sys, mysql.sys, mysql.session,
// mysql.infoschema, debian-sys-maint, mysql.
const std::vector<std::string_view>& EngineLogins();
// Whether the schema is the node's or the engine's own (exact name).
bool NodeSchema(std::string_view name);

// The node's own name that `name`, as an account, would be the account part
// of (its schemas, logins, sockets and system users, the daemons' users and
// "www", and the shared web applications), or empty when an account may be
// named so.
std::string ReservedAccountName(std::string_view name);
// invalid_parameter on "account" when ReservedAccountName finds one: `"%q is
// kept for the node's own names (%s)"`; nil otherwise.
base::Error RefuseReservedAccountName(std::string_view name);

}  // namespace kelvra::state
