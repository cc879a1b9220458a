// Password-protected folders of a website: the folder paths in their one
// normal form, and where each folder's password file lives.
//
// A folder's logins and their bcrypt hashes live in one htpasswd file per
// folder below /home/<account>/.kelvra/protected/<domain>; the website
// record holds only the logins.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::state {

// "/" for the whole site, else "/a/b": white space trimmed, backslashes as
// "/", cleaned. Refuses control characters, a double quote and "..".
base::Result<std::string> NormalizeProtectedPath(std::string_view path);
// "admin-84a04c24.htpasswd": the path's safe letters and a digest of it.
std::string HtpasswdName(std::string_view path);
// /home/<account>/.kelvra/protected/<domain>.
std::string ProtectedDomainDir(std::string_view account, std::string_view domain);
// "protected_" and the password file's name without ".htpasswd".
std::string ProtectedContextName(std::string_view path);
// Login to hash from a password file; an unreadable file is empty.
std::map<std::string, std::string> htpasswdUsers(const std::string& file);
// The same from a password file's text.
std::map<std::string, std::string> parseHtpasswd(std::string_view text);

}  // namespace kelvra::state
