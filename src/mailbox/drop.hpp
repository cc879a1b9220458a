// What the mail database keeps for a hosting account.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace kelvra::mailbox {

// Deletes the account's rows from the mail database. Until the mail
// database is built on this node, it says so as an error.
base::Error mailDropAccount(std::string_view account);

// Deletes a domain's rows from the mail database: its mailboxes, aliases,
// autoresponders, sender rules, the domain row, alias domains on either
// side and the sign-on users of its addresses, stopping at the first failing
// statement. A node without the mail database has none of them.
base::Error mailDropDomain(std::string_view domain);

}  // namespace kelvra::mailbox
