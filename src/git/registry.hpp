// The git deployment registry: repositories, deploy keys and tokens of the
// hosting accounts.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace kelvra::git {

// Drops every repository, deploy key and token of the account and saves the
// registry when something was dropped. No registry exists on this node yet,
// so there is nothing to drop.
base::Error GitDropAccount(std::string_view account);

}  // namespace kelvra::git
