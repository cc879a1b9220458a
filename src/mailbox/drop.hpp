// What the mail database keeps for a hosting account.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace kelvra::mailbox {

// Deletes the account's rows from the mail database. Until the mail
// database is built on this node, it says so as an error.
base::Error mailDropAccount(std::string_view account);

}  // namespace kelvra::mailbox
