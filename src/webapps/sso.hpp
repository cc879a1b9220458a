// Sign-on into the node's web applications: what phpMyAdmin keeps for a
// hosting account.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::webapps {

// /etc/kelvra/secrets/webapps/pma-<account>.pass: the password of the
// account's phpMyAdmin sign-on login.
std::string pmaPasswordFile(std::string_view account);

// Deletes the account's phpMyAdmin password file (a failure there is
// ignored), then drops its sign-on login `<account>_pma`@`localhost` and
// flushes privileges in one `mysql --protocol=socket -e` call; the runner's
// error.
base::Error webappsDropAccount(std::string_view account);

}  // namespace kelvra::webapps
