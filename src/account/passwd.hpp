// The account lines of /etc/passwd: the login shells of account users.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::account {

// The seventh field of the first line of /etc/passwd that begins with the
// user name and a colon; empty when the file cannot be read, there is no
// such line, or the line has fewer than seven fields.
std::string userShell(std::string_view user);

// The first line of /etc/passwd that begins with the user name and a colon,
// without its line break; "no passwd entry for <user>" when there is none.
base::Result<std::string> passwdLine(std::string_view user);

// The second field of the user's first line in /etc/shadow (the password
// hash); empty when the file cannot be read or holds no such line.
std::string shadowHash(std::string_view user);

// The uids useradd gives accounts: UID_MIN to UID_MAX of login.defs, or
// its own 1000 and 60000 for what the file does not say (or says in no
// number, or out of order).
struct UIDRange {
  int64_t Min = 1000;
  int64_t Max = 60000;
  bool Holds(int64_t uid) const { return uid >= Min && uid <= Max; }
};
UIDRange UIDRangeOf(std::string_view loginDefs);
// The node's range, from /etc/login.defs.
UIDRange AccountUIDRange();

// The users of passwd text by uid (the third field of each line with at
// least four fields; the first line of a uid wins).
std::map<int64_t, std::string> passwdUsersByUID(std::string_view text);

// The same answer for many users from one reading of the file, for callers
// that walk every account.
class PasswdShells {
 public:
  // Reads /etc/passwd now; an unreadable file answers empty for everyone.
  static PasswdShells Read();
  // Parses passwd text.
  static PasswdShells Parse(std::string_view text);
  std::string Of(std::string_view user) const;

 private:
  std::map<std::string, std::string, std::less<>> shells_;
};

}  // namespace kelvra::account
