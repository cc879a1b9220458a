// Removing a domain's or an account's rows from the mail database, for the
// domain and account removals. Mailing lists stay (their rows and spools
// are the lists' own to remove), as do mail files on disk. Each statement
// runs on its own; the first failure ends the drop and is returned, the
// tables before it already cleared, so running it again finishes the work.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace kelvra::mailbox {

// mailboxes, aliases, autoresponders, sender_rules, domains, then
// alias_domains (as domain and as alias), then the sign-on logins of every
// address at the domain.
base::Error mailDropDomain(std::string_view domain);
// Every row of the account in mailboxes, aliases, autoresponders,
// sender_rules, sso_master_users, domains and alias_domains.
base::Error mailDropAccount(std::string_view account);

}  // namespace kelvra::mailbox
