// The node's roles: the one table of role names a role list may name, and the
// parser of a comma-separated role list (node setup, profiles and the join
// preflight all read role lists through it). The table is a constant; any
// thread may read it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kelvra::lifecycle {

// Role name and a one-line summary of what the role carries, in the order the
// roles are listed to users.
const std::vector<std::pair<std::string, std::string>>& knownRoles();
bool isKnownRole(std::string_view role);

// The sorted, distinct roles a comma-separated text names. Refuses an unknown
// role with invalid_parameter and a list naming none with parameter_required,
// both on the field "roles".
base::Result<std::vector<std::string>> parseRoleList(std::string_view text);

}  // namespace kelvra::lifecycle
